#!/usr/bin/env bash
# Opens the program on a 1366x768 screen (run it through desktop_session.sh
# with DESKTOP_SCREEN=1366x768) at the scale factors people use there, under
# the real window manager: at each the window with its frame must lie inside
# the screen, and the smallest size it asks the window manager for must fit
# the screen too, so that no button of the first screen is out of reach; and
# the first screen creates the vault from the keyboard alone.
# WINDOW_SCALES lists the factors tried (1, 1.5 and 2 unless given).
#
# Usage: window_scale_test.sh ORLIMAR_BINARY
set -uo pipefail
app_binary=${1:?usage: window_scale_test.sh ORLIMAR_BINARY}
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=wait_until.sh
source "$(dirname "$0")/wait_until.sh"
for tool in xprop xwininfo; do
  command -v "$tool" >/dev/null || { echo "window_scale_test: $tool is not installed (scripts/bootstrap)" >&2; exit 1; }
done
read -r screen_w screen_h < <(xdotool getdisplaygeometry)

app_window() {
  window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | tail -n 1)
  [ -n "$window" ]
}
framed() { xprop -id "$window" _NET_FRAME_EXTENTS 2>/dev/null | grep -q '= '; }
# The frame's outer rectangle as "left top right bottom" in screen pixels:
# the client's place on the screen as xwininfo gives it, widened by the
# frame's extents. (xdotool's geometry of a framed window counts the frame's
# offset twice: under openbox it puts the client 20 px lower than it is.)
outer() {
  local X Y W H l r t b
  read -r X Y W H < <(xwininfo -id "$window" | awk -F: '
    /Absolute upper-left X/ {x = $2} /Absolute upper-left Y/ {y = $2}
    /^ *Width/ {w = $2} /^ *Height/ {h = $2}
    END {print x + 0, y + 0, w + 0, h + 0}')
  read -r l r t b < <(xprop -id "$window" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
  echo "$((X - l)) $((Y - t)) $((X + W + r)) $((Y + H + b))"
}
inside() {
  local left top right bottom
  read -r left top right bottom < <(outer)
  [ "$left" -ge 0 ] && [ "$top" -ge 0 ] && [ "$right" -le "$screen_w" ] && [ "$bottom" -le "$screen_h" ]
}

failed=0
for scale in ${WINDOW_SCALES:-1 1.5 2}; do
  QT_SCALE_FACTOR=$scale ORLIMAR_TEST_VAULT="$work/vault-$scale" "$app_binary" >"$work/$scale.log" 2>&1 &
  pid=$!
  if ! wait_until 30 app_window || ! wait_until 10 framed; then
    echo "FAIL scale $scale: no framed window appeared"
    failed=1
  else
    # The program moves and shrinks its first frame into the screen once the
    # window manager has framed it.
    if wait_until 10 inside; then
      echo "ok   scale $scale: frame $(outer) inside ${screen_w}x${screen_h}"
    else
      echo "FAIL scale $scale: frame $(outer) is not inside ${screen_w}x${screen_h}"
      failed=1
    fi
    minimum=$(xprop -id "$window" WM_NORMAL_HINTS | sed -n 's/.*minimum size: \([0-9]*\) by \([0-9]*\).*/\1 \2/p')
    read -r min_w min_h <<<"${minimum:-0 0}"
    if [ -n "$minimum" ] && [ "$min_w" -le "$screen_w" ] && [ "$min_h" -le "$screen_h" ]; then
      echo "ok   scale $scale: minimum ${min_w}x${min_h} fits"
    else
      echo "FAIL scale $scale: minimum '${minimum}' does not fit ${screen_w}x${screen_h}"
      failed=1
    fi
    # The first screen works from the keyboard alone: the password, Return,
    # the confirmation, Return creates the vault.
    xdotool windowactivate --sync "$window" >/dev/null 2>&1
    wait_until 10 eval '[ "$(xdotool getactivewindow 2>/dev/null)" = "$window" ]'
    sleep 1
    for key in "type correct horse battery 42" "key Return" "type correct horse battery 42" "key Return"; do
      # shellcheck disable=SC2086
      xdotool ${key%% *} --clearmodifiers "${key#* }"
    done
    if wait_until 30 test -s "$work/vault-$scale/vault.pvlt"; then
      echo "ok   scale $scale: the vault was created from the keyboard"
    else
      echo "FAIL scale $scale: no vault after typing the password and Return twice"
      failed=1
    fi
  fi
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
done

if [ "$failed" -ne 0 ]; then
  for log in "$work"/*.log; do
    echo "--- $(basename "$log")"
    tail -n 20 "$log"
  done
fi
exit "$failed"
