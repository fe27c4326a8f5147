#!/usr/bin/env bash
# Quits the application every way a person would, under a real window
# manager (run it through desktop_session.sh): each way must end the process
# with status 0 within the time limit.
#
# Usage: quit_test.sh ORLIMAR_BINARY
set -uo pipefail
app_binary=${1:?usage: quit_test.sh ORLIMAR_BINARY}
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=wait_until.sh
source "$(dirname "$0")/wait_until.sh"
running() { kill -0 "$pid" 2>/dev/null; }
stopped() { ! running; }
app_window() {
  window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | tail -n 1)
  [ -n "$window" ]
}

failed=0
check() {
  local way=$1
  shift
  ORLIMAR_TEST_VAULT="$work/vault-$way" "$app_binary" >"$work/$way.log" 2>&1 &
  pid=$!
  if ! wait_until 30 app_window; then
    echo "FAIL $way: no window appeared"
    failed=1
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return
  fi
  xdotool windowactivate --sync "$window" >/dev/null 2>&1
  # The window manager may take a moment to hand over the keyboard.
  wait_until 10 eval '[ "$(xdotool getactivewindow 2>/dev/null)" = "$window" ]'
  # On a loaded machine the first key can reach the window before the
  # program listens for it: the way is tried up to three times, 10 s apart.
  for _ in 1 2 3; do
    "$@"
    wait_until 10 stopped && break
  done
  if stopped; then
    wait "$pid"
    local status=$?
    if [ "$status" -eq 0 ]; then
      echo "ok   $way"
    else
      echo "FAIL $way: exit status $status"
      failed=1
    fi
  else
    echo "FAIL $way: still running"
    failed=1
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  pid=""
}

press() { xdotool key --clearmodifiers "$@"; }

check ctrl-q press ctrl+q
check ctrl-w press ctrl+w
# Openbox closes the window on Alt+F4 as on its title-bar button: by
# WM_DELETE_WINDOW.
check alt-f4 press alt+F4

if [ "$failed" -ne 0 ]; then
  for log in "$work"/*.log; do
    echo "--- $(basename "$log")"
    tail -n 20 "$log"
  done
fi
exit "$failed"
