#!/usr/bin/env bash
# The library from the keyboard and the mouse on the real window (run it
# through desktop_session.sh with DESKTOP_SCREEN=1366x768):
# - photos picked in the file dialog: the import options take the keyboard
#   when they open, and Return alone starts the import;
# - the grid keeps its place (the same first items in view) after returning
#   from the settings, after leaving the map and after a lock and an unlock;
# - after returning from the settings and from the map the arrow keys reach
#   the tiles at once (Right selects one);
# - the first click after a file dialog closes lands (it opens the settings).
#
# Usage: library_keyboard_test.sh ORLIMAR_BINARY
set -uo pipefail
app_binary=${1:?usage: library_keyboard_test.sh ORLIMAR_BINARY}
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=wait_until.sh
source "$(dirname "$0")/wait_until.sh"
for tool in convert import compare; do
  command -v "$tool" >/dev/null || { echo "library_keyboard_test: ImageMagick is not installed (scripts/bootstrap)" >&2; exit 1; }
done
password="correct horse battery 42"
photos=60

# Numbered square photos, one hour apart.
mkdir "$work/pics"
for i in $(seq -w 1 "$photos"); do
  convert -size 240x240 "xc:hsl($((10#$i * 37 % 360)),60%,50%)" -gravity center -pointsize 90 -fill white \
    -annotate 0 "$i" "$work/pics/p$i.jpg" || exit 1
  touch -d "@$((1704067200 + 10#$i * 3600))" "$work/pics/p$i.jpg"
done

app_window() {
  window=$(xdotool search --onlyvisible --pid "$pid" --name '^Orlimar$' 2>/dev/null | tail -n 1)
  [ -n "$window" ]
}
active_is() { [ "$(xdotool getactivewindow getwindowname 2>/dev/null)" = "$1" ]; }
# Clicks at a point of the main window's client area.
click_at() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
away() {
  xdotool mousemove 0 0
  sleep 1
}
shot() { import -window "$window" "$work/$1.png"; }
# The part of a picture the grid fills, inside its focus mark.
grid() { convert "$work/$1.png" -crop 1000x560+240+110 +repage "$work/$1-grid.png"; }
bar() { convert "$work/$1.png" -crop 700x50+230+25 +repage "$work/$1-bar.png"; }
# The number of pixels that differ between two pictures.
differing() { compare -metric AE -fuzz 8% "$work/$1.png" "$work/$2.png" null: 2>&1 | cut -d' ' -f1; }
objects() { find "$work/vault/objects" -name '*.pvf' 2>/dev/null | wc -l; }
imported() { [ "$(objects)" -ge $((before + photos)) ]; }
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
ok() { echo "ok   $*"; }

LANGUAGE=en LANG=C.UTF-8 ORLIMAR_TEST_VAULT="$work/vault" "$app_binary" >"$work/app.log" 2>&1 &
pid=$!
wait_until 30 app_window || { echo "FAIL: no window appeared"; cat "$work/app.log"; exit 1; }
xdotool windowactivate --sync "$window" >/dev/null 2>&1
wait_until 10 active_is Orlimar
sleep 2
xdotool type --clearmodifiers "$password"; xdotool key --clearmodifiers Return
xdotool type --clearmodifiers "$password"; xdotool key --clearmodifiers Return
wait_until 30 test -s "$work/vault/vault.pvlt" || { echo "FAIL: the vault was not created"; exit 1; }
sleep 5
before=$(objects)

# The import: +, Import Photos, the photos typed into the file dialog.
click_at 1247 53
sleep 2
click_at 1137 109
wait_until 15 active_is "Import Photos" || { echo "FAIL: no file dialog"; exit 1; }
sleep 1
xdotool type "$work/pics/"; xdotool key Return
sleep 1
names=""
for i in $(seq -w 1 "$photos"); do names+="\"p$i.jpg\" "; done
xdotool type --delay 4 "$names"; xdotool key Return
wait_until 15 active_is Orlimar
sleep 3
shot options
# Return alone, without a Tab or a click first.
xdotool key Return
if wait_until 60 imported; then
  ok "Return in the import options started the import ($(($(objects) - before)) objects)"
else
  fail "Return in the import options did not start the import ($(($(objects) - before)) of $photos)"
  # The rest needs the photos: Start import with the mouse.
  click_at 750 547
  wait_until 60 imported || { echo "FAIL: no import"; exit 1; }
fi
sleep 5

# A place away from the newest photos.
away
shot end
xdotool mousemove --window "$window" 737 369
for _ in $(seq 6); do
  xdotool click 4
  sleep 0.1
done
away
shot place
grid end
grid place
moved=$(differing end-grid place-grid)
[ "$moved" -gt 100000 ] || fail "the wheel did not move the grid ($moved pixels)"

# Keeps its place: compares the grid with the place it had, and with the
# newest photos the first opening shows.
kept() {
  local name=$1 what=$2 same newest
  grid "$name"
  same=$(differing place-grid "$name-grid")
  newest=$(differing end-grid "$name-grid")
  if [ "$same" -lt 20000 ]; then
    ok "the grid kept its place $what ($same pixels differ)"
  else
    fail "the grid moved $what: $same pixels differ from its place, $newest from the newest photos"
  fi
}
# The arrow keys reach the tiles: Right selects one, and the bar says so;
# Escape leaves the selection again.
arrows_reach_tiles() {
  local what=$1 changed
  shot "$2-keys-before"
  xdotool key Right
  sleep 1
  shot "$2-keys-after"
  bar "$2-keys-before"
  bar "$2-keys-after"
  changed=$(differing "$2-keys-before-bar" "$2-keys-after-bar")
  if [ "$changed" -gt 500 ]; then
    ok "Right reached the tiles $what ($changed pixels of the bar changed)"
  else
    fail "Right did not reach the tiles $what"
  fi
  xdotool key Escape
  sleep 1
  away
}

# The settings, opened and closed with the mouse.
click_at 84 292
sleep 2
click_at 25 49
sleep 2
away
shot from-settings
kept from-settings "after the settings"
arrows_reach_tiles "after the settings" settings

# The map, opened and left with the mouse.
click_at 1069 53
sleep 3
click_at 243 49
sleep 2
away
shot from-map
kept from-map "after the map"
arrows_reach_tiles "after the map" map

# A lock (the window minimised) and an unlock.
xdotool windowminimize "$window"
sleep 3
hidden=$(xdotool search --pid "$pid" --name '^Orlimar$' 2>/dev/null | tail -n 1)
xdotool windowmap "$hidden" windowactivate "$hidden" 2>/dev/null
sleep 3
app_window
xdotool type --clearmodifiers "$password"; xdotool key --clearmodifiers Return
sleep 6
away
shot from-unlock
kept from-unlock "after a lock and an unlock"

# The first click after a file dialog closes: the settings open at once.
shot grid-before-dialog
click_at 1195 53
sleep 2
click_at 1087 109
wait_until 15 active_is "Import Photos" || fail "no file dialog the second time"
sleep 1
xdotool key Escape
click_at 84 292
sleep 2
away
shot after-dialog
opened=$(differing grid-before-dialog after-dialog)
total=$(identify -format '%[fx:w*h]' "$work/after-dialog.png")
if [ "$opened" -gt $((total / 4)) ]; then
  ok "the first click after the file dialog closed opened the settings"
else
  fail "the first click after the file dialog closed was lost ($opened of $total pixels changed)"
fi

kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
pid=""
if [ "$failed" -ne 0 ]; then
  tail -n 20 "$work/app.log"
  [ -n "${KEEP_PICTURES:-}" ] && cp "$work"/*.png "$KEEP_PICTURES"/
fi
exit "$failed"
