#!/usr/bin/env bash
# The real program keeps its memory to itself: it is not dumpable, so no
# other program of the user may trace it or read its memory (the kernel then
# gives its /proc entries to root instead of to the user running it), it has
# a core size limit of 0, soft and hard, and its diagnostics log says so once.
# The sanitizer build stays dumpable, for its leak reports.
#
# Run as root, the program runs as "nobody", so that root-owned /proc entries
# tell a non-dumpable process from a dumpable one.
#
# Usage: process_protection_test.sh ORLIMAR_BINARY SANITIZER_BUILD(0|1)
set -uo pipefail
app_binary=${1:?usage: process_protection_test.sh ORLIMAR_BINARY SANITIZER_BUILD}
sanitizer=${2:-0}
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=wait_until.sh
source "$(dirname "$0")/wait_until.sh"
fail() { echo "FAIL: $*" >&2; [ -f "$work/program.log" ] && tail -n 20 "$work/program.log" >&2; exit 1; }

home="$work/home"
mkdir -p "$home/run"
chmod 700 "$home/run"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null || fail "setpriv is missing (util-linux)"
  chown -R nobody:nogroup "$home"
  chmod 755 "$work"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
# Its core-size limit starts high, so that a 0 is the program's own doing.
ulimit -S -c unlimited 2>/dev/null || ulimit -S -c "$(ulimit -H -c)"

(
  cd "$home" || exit 1
  exec "${as_user[@]}" env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run" \
    ORLIMAR_TEST_VAULT="$home/vault" QT_QPA_PLATFORM=offscreen "$app_binary"
) >"$work/program.log" 2>&1 &
pid=$!

log="$home/.local/share/Orlimar/orlimar_diag/diagnostic.log"
said() { [ -f "$log" ] && grep -q "process memory:" "$log"; }
wait_until 120 said || fail "the diagnostics log never said how the process memory is kept"
kill -0 "$pid" 2>/dev/null || fail "the program is not running"

user=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
owner=$(stat -c %u "/proc/$pid/status")
core=$(awk '/^Max core file size/ { print $5 " " $6 }' "/proc/$pid/limits")
lines=$(grep -c "process memory:" "$log")
[ "$lines" -eq 1 ] || fail "the log says it $lines times"
if [ "$sanitizer" = 1 ]; then
  grep -q "process memory: left dumpable for the sanitizer build" "$log" || fail "the log says: $(grep 'process memory:' "$log")"
  [ "$user" -eq 0 ] || [ "$owner" -eq "$user" ] || fail "the sanitizer build is not dumpable"
else
  grep -q "process memory: not dumpable, core size 0" "$log" || fail "the log says: $(grep 'process memory:' "$log")"
  [ "$user" -ne 0 ] || fail "the program runs as root; its /proc entries cannot tell"
  [ "$owner" -eq 0 ] || fail "the program is dumpable: its /proc entries belong to uid $owner"
  [ "$core" = "0 0" ] || fail "core size limit (soft hard): $core"
fi
echo "ok (uid $user, /proc owner $owner, core limit $core)"
