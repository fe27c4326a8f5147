#!/usr/bin/env bash
# Files opened with the application reach its staging area once each: one
# named on the command line of the first launch, and one named by a second
# launch while the first runs, which hands it over on the session bus and
# ends with status 0 (run it through desktop_session.sh).
#
# Usage: open_files_test.sh ORLIMAR_BINARY
set -uo pipefail
app_binary=${1:?usage: open_files_test.sh ORLIMAR_BINARY}
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=wait_until.sh
source "$(dirname "$0")/wait_until.sh"
staged() { find "${XDG_RUNTIME_DIR:?}" -path "*/orlimar-private/open-*/$1" -type f | wc -l; }
staged_once() { [ "$(staged "$1")" -eq 1 ]; }
fail() { echo "FAIL: $*" >&2; exit 1; }

printf 'ORLIMAR-SAMPLE photo' >"$work/photo.jpg"
printf 'ORLIMAR-SAMPLE note' >"$work/note.txt"
mkdir "$work/folder"

cd "$work" || exit 1
"$app_binary" photo.jpg >"$work/first.log" 2>&1 &
pid=$!
wait_until 120 staged_once photo.jpg || { cat "$work/first.log" >&2; fail "the first launch's file was not staged"; }

# The second launch hands its files over and ends; the folder is not a file.
timeout 120 "$app_binary" "$work/note.txt" "$work/folder" >"$work/second.log" 2>&1
status=$?
[ "$status" -eq 0 ] || { cat "$work/second.log" >&2; fail "the second launch ended with $status"; }
wait_until 60 staged_once note.txt || fail "the handed-over file was not staged"
kill -0 "$pid" 2>/dev/null || fail "the first instance is gone"
staged_once photo.jpg || fail "the first file was staged again"
[ "$(find "$XDG_RUNTIME_DIR" -path '*/orlimar-private/open-*' -mindepth 1 -maxdepth 3 -type d | wc -l)" -eq 2 ] ||
  fail "unexpected staging folders"
echo "ok"
