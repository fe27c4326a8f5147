#!/usr/bin/env bash
# Runs a command on a desktop of its own: a virtual X display (Xvfb) with the
# openbox window manager, a fresh HOME and, where available, its own session
# bus and keyring. The command sees DISPLAY and QT_QPA_PLATFORM=xcb. The screen
# is 1440x900 unless DESKTOP_SCREEN names another size (WIDTHxHEIGHT).
#
# Usage: desktop_session.sh COMMAND [ARGS...]
# Exit status: the command's, or 77 (skipped) when Xvfb is not installed.
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: desktop_session.sh COMMAND [ARGS...]" >&2; exit 2; }
if ! command -v Xvfb >/dev/null; then
  echo "desktop_session: Xvfb is not installed; skipped"
  exit 77
fi
for tool in openbox xdotool; do
  command -v "$tool" >/dev/null || { echo "desktop_session: $tool is not installed (scripts/bootstrap)" >&2; exit 1; }
done

root=$(mktemp -d)
xvfb=""
wm=""
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number.
Xvfb -displayfd 3 -screen 0 "${DESKTOP_SCREEN:-1440x900}x24" -nolisten tcp 3>"$root/display" >"$root/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$root/display" ] && break; sleep 0.1; done
[ -s "$root/display" ] || { echo "desktop_session: Xvfb did not start" >&2; cat "$root/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$root/display")" QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

export HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" XDG_DATA_HOME="$root/home/.local/share" \
       XDG_CACHE_HOME="$root/home/.cache" XDG_STATE_HOME="$root/home/.local/state" XDG_RUNTIME_DIR="$root/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The window manager is ready once it answers for the desktops it manages;
# on a machine busy with the rest of the suite that can take a while. One that
# quit on its way up is started once more.
for attempt in 1 2; do
  openbox >>"$root/openbox.log" 2>&1 &
  wm=$!
  for _ in $(seq 300); do
    xdotool get_desktop >/dev/null 2>&1 && break
    kill -0 "$wm" 2>/dev/null || break
    sleep 0.1
  done
  xdotool get_desktop >/dev/null 2>&1 && break
done
xdotool get_desktop >/dev/null 2>&1 || {
  echo "desktop_session: openbox did not start" >&2
  cat "$root/openbox.log" >&2
  exit 1
}

# A session bus of its own with an unlocked throw-away keyring, so that no
# keyring prompt waits for an answer.
if command -v dbus-run-session >/dev/null; then
  dbus-run-session -- bash -c '
    if command -v gnome-keyring-daemon >/dev/null; then
      printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    fi
    exec "$@"' _ "$@"
else
  "$@"
fi
