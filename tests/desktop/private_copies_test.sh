#!/usr/bin/env bash
# No decrypted copy outlives the window: a photo shared with "Copy" leaves a
# decrypted copy for the clipboard while the program runs, and none of it is
# left under HOME, XDG_RUNTIME_DIR or the temporary folders once the program
# quits (Ctrl+Q), nor, in a second run, once the vault locks (the screen
# saver starts and the cover's "Use master password" closes the vault). Run
# it through desktop_session.sh.
#
# Usage: private_copies_test.sh ORLIMAR_BINARY VAULT_HELPER
#   VAULT_HELPER: runner_temporaries_test, which makes the vault with the photo.
set -uo pipefail
app_binary=${1:?usage: private_copies_test.sh ORLIMAR_BINARY VAULT_HELPER}
helper=${2:?usage: private_copies_test.sh ORLIMAR_BINARY VAULT_HELPER}
work=$(mktemp -d)
pid=""
mock=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  [ -n "$mock" ] && kill "$mock" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=wait_until.sh
source "$(dirname "$0")/wait_until.sh"
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/program.log" ] && tail -n 30 "$work/program.log" >&2
  [ -n "${SHOTS:-}" ] && import -window root "$SHOTS/failed.png" 2>/dev/null
  exit 1
}
shot() { [ -n "${SHOTS:-}" ] && import -window root "$SHOTS/$1.png" 2>/dev/null; return 0; }
press() { xdotool key --clearmodifiers --delay 80 "$@"; }
# The sanitizer build runs a few times slower: every pause between keys grows with it.
pace=1
ldd "$app_binary" 2>/dev/null | grep -q libasan && pace=3
pause() { sleep $(($1 * pace)); }
running() { kill -0 "$pid" 2>/dev/null; }
stopped() { ! running; }
app_window() {
  window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | tail -n 1)
  [ -n "$window" ]
}

marker="ORLIMAR-SAMPLE-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
password="desktop-test-password"
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
started="$work/started"
touch "$started"

# Files holding the marker under the user's folders and the temporary folders
# (in /tmp only those written since the test began).
leftovers() {
  {
    grep -rlsF -- "$marker" "$HOME" "${XDG_RUNTIME_DIR:?}" "$TMPDIR"
    find /tmp -xdev -type f -newer "$started" -not -path "$work/vault*" 2>/dev/null |
      xargs -r grep -lsF -- "$marker"
  } | grep -v "^$work/vault" | sort -u
}
copies_held() { [ -n "$(grep -rlsF -- "$marker" "$XDG_RUNTIME_DIR")" ]; }

run_case() {
  local way=$1
  [ "$way" = lock ] && [ -z "$mock" ] && start_screen_saver
  rm -rf "$work/vault"
  ORLIMAR_TEMPORARIES_VAULT="$work/vault" ORLIMAR_TEMPORARIES_PASSWORD="$password" ORLIMAR_TEMPORARIES_MARKER="$marker" \
    QT_QPA_PLATFORM=offscreen "$helper" --gtest_filter=TemporariesAfterCrash.HelperMakesAVaultWithAPhoto \
    >"$work/helper.log" 2>&1 || { cat "$work/helper.log" >&2; fail "$way: the vault could not be made"; }
  [ -z "$(leftovers)" ] || fail "$way: the marker is in the clear before the program ran: $(leftovers)"

  ORLIMAR_TEST_VAULT="$work/vault" "$app_binary" >"$work/program.log" 2>&1 &
  pid=$!
  wait_until 60 app_window || fail "$way: no window appeared"
  xdotool windowactivate --sync "$window" >/dev/null 2>&1
  wait_until 10 eval '[ "$(xdotool getactivewindow 2>/dev/null)" = "$window" ]'
  pause 3
  # Unlock.
  xdotool type --delay 40 -- "$password"
  press Return
  pause 6
  shot "$way-unlocked"
  # The photo's menu: its share entry, then "Copy" on the share sheet.
  share_photo
  wait_until 60 copies_held || fail "$way: no copy was made for the share"
  shot "$way-shared"

  case "$way" in
    quit)
      press ctrl+q
      wait_until 60 stopped || fail "quit: still running"
      wait "$pid"
      ;;
    lock)
      lock_vault
      wait_until 60 eval '[ -z "$(leftovers)" ]'
      running || fail "lock: the program ended"
      shot "lock-locked"
      ;;
  esac
  local left
  left=$(leftovers)
  [ -z "$left" ] || fail "$way: decrypted copies left: $left"
  echo "ok   $way"
  if running; then
    press ctrl+q
    wait_until 60 stopped
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  pid=""
}

# By keys, as a person without a mouse does: the photo (selected by the arrow key), its menu,
# "Share" (the eighth entry), then the sheet's third button, "Copy".
share_photo() {
  press Right
  pause 1
  press shift+F10
  pause 2
  press Down Down Down Down Down Down Down Down
  pause 1
  press Return
  pause 3
  shot "$way-sheet"
  press Tab Tab
  pause 1
  press Return
  pause 2
}

# A screen saver on the session bus whose start the program hears.
start_screen_saver() {
  local python=/usr/bin/python3
  [ -x "$python" ] || python=python3
  "$python" -c 'import dbusmock' 2>/dev/null || fail "python3-dbusmock is not installed (scripts/bootstrap)"
  "$python" -m dbusmock --session org.freedesktop.ScreenSaver /org/freedesktop/ScreenSaver \
    org.freedesktop.ScreenSaver >"$work/mock.log" 2>&1 &
  mock=$!
  wait_until 30 eval 'gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.NameHasOwner org.freedesktop.ScreenSaver 2>/dev/null | grep -q true' ||
    fail "the screen saver mock did not start"
}

# The screen saver starts: the cover comes up; its "Use master password" closes the vault.
lock_vault() {
  gdbus call --session -d org.freedesktop.ScreenSaver -o /org/freedesktop/ScreenSaver \
    -m org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.ScreenSaver ActiveChanged b '[<true>]' >/dev/null ||
    fail "lock: the screen saver could not start"
  pause 3
  shot lock-cover
  use_master_password
}

# The cover's second button, "Use master password", by keys: Tab reaches it from the first.
use_master_password() {
  press Tab
  pause 1
  press Return
  pause 3
}

run_case quit
run_case lock
