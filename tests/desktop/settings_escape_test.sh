#!/usr/bin/env bash
# A settings page opened with the mouse closes with Escape (run it through
# desktop_session.sh with DESKTOP_SCREEN=1366x768): the vault is created from
# the keyboard, Settings and then Display are clicked, Escape is pressed, and
# the screen must show the settings list again as it was before Display was
# opened.
#
# Usage: settings_escape_test.sh ORLIMAR_BINARY
set -uo pipefail
app_binary=${1:?usage: settings_escape_test.sh ORLIMAR_BINARY}
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=wait_until.sh
source "$(dirname "$0")/wait_until.sh"
for tool in import compare; do
  command -v "$tool" >/dev/null || { echo "settings_escape_test: ImageMagick is not installed (scripts/bootstrap)" >&2; exit 1; }
done
app_window() {
  window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | tail -n 1)
  [ -n "$window" ]
}
# Clicks at a point of the window's client area, then moves the pointer out
# of the way so that no hover colours the pictures.
click_at() {
  xdotool mousemove --window "$window" "$1" "$2" click 1
  sleep 2
  xdotool mousemove 0 0
  sleep 1
}
shot() { import -window "$window" "$work/$1.png"; }
# The number of pixels that differ between two pictures.
differing() { compare -metric AE -fuzz 8% "$work/$1.png" "$work/$2.png" null: 2>&1 | cut -d' ' -f1; }

LANGUAGE=en LANG=C.UTF-8 ORLIMAR_TEST_VAULT="$work/vault" "$app_binary" >"$work/app.log" 2>&1 &
pid=$!
wait_until 30 app_window || { echo "FAIL: no window appeared"; cat "$work/app.log"; exit 1; }
xdotool windowactivate --sync "$window" >/dev/null 2>&1
wait_until 10 eval '[ "$(xdotool getactivewindow 2>/dev/null)" = "$window" ]'
sleep 2
xdotool type --clearmodifiers "correct horse battery 42"; xdotool key --clearmodifiers Return
xdotool type --clearmodifiers "correct horse battery 42"; xdotool key --clearmodifiers Return
wait_until 30 test -s "$work/vault/vault.pvlt" || { echo "FAIL: the vault was not created"; exit 1; }
sleep 5

failed=0
# The wide layout: the side bar's Settings entry, then the Display row of the
# settings list (both at fixed places from the window's top left corner).
click_at 83 292
shot list
click_at 556 249
shot page
xdotool key --clearmodifiers Escape
sleep 2
shot back
opened=$(differing list page)
closed=$(differing list back)
stayed=$(differing page back)
total=$(identify -format '%[fx:w*h]' "$work/list.png")
# The focus mark on the row that opened the page may differ; the rest not.
if [ "$opened" -lt $((total / 100)) ]; then
  echo "FAIL: clicking Display changed only $opened of $total pixels: no page opened"
  failed=1
elif [ "$closed" -ge $((stayed / 2)) ]; then
  echo "FAIL: after Escape $closed pixels differ from the settings list and $stayed from the page: the page stayed"
  failed=1
else
  echo "ok   Escape closed the page opened by the mouse ($closed pixels from the list, $stayed from the page)"
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
pid=""
[ "$failed" -eq 0 ] || { tail -n 20 "$work/app.log"; [ -n "${KEEP_PICTURES:-}" ] && cp "$work"/*.png "$KEEP_PICTURES"/; }
exit "$failed"
