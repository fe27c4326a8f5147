#!/usr/bin/env bash
# The desktop entry and the icon that cmake --install puts under a prefix: the
# entry passes desktop-file-validate, opens files (%F) of the kinds the vault
# takes, and names an icon that is installed.
#
# Usage: desktop_entry_test.sh BUILD_DIR
set -uo pipefail
build=${1:?usage: desktop_entry_test.sh BUILD_DIR}
command -v desktop-file-validate >/dev/null || { echo "desktop-file-validate missing (scripts/bootstrap)" >&2; exit 1; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --component desktop --prefix "$prefix" >/dev/null || fail "install failed"
entry="$prefix/share/applications/app.orlimar.Orlimar.desktop"
[ -f "$entry" ] || fail "no desktop entry"
desktop-file-validate "$entry" || fail "the entry does not validate"
grep -qx 'Exec=orlimar %F' "$entry" || fail "Exec does not take files"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "icon $icon not installed"
mime=$(sed -n 's/^MimeType=//p' "$entry")
for type in image/jpeg image/png image/heic video/mp4 video/quicktime application/pdf text/plain; do
  [[ ";$mime" == *";$type;"* ]] || fail "MimeType lacks $type"
done
# Every extension the vault opens as a photo, a video or a text document,
# looked up in the desktop's own MIME database (shared-mime-info): the type it
# gives the file is one the entry offers to open.
globs=/usr/share/mime/globs2
[ -f "$globs" ] || fail "$globs missing (shared-mime-info)"
for ext in png jpg jpeg gif webp heic heif mp4 mov m4v mkv webm avi pdf \
  txt md markdown log json csv yaml yml xml html htm; do
  type=$(awk -F: -v g="*.$ext" '$3 == g { print $2; exit }' "$globs")
  [ -n "$type" ] || fail "the MIME database has no type for .$ext"
  [[ ";$mime" == *";$type;"* ]] || fail "MimeType lacks $type (.$ext)"
done
echo "ok"
