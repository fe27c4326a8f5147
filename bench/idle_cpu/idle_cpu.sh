#!/usr/bin/env bash
# Measures the CPU the application uses while it sits idle on its first
# screen (the unlock screen of a new vault), as a share of one core: user and
# system time from /proc/<pid>/stat over a window of real time. Runs the
# program on a desktop of its own (Xvfb + openbox), once on screen and once
# minimised.
#
# Usage: bench/idle_cpu/idle_cpu.sh [PROGRAM] [SECONDS]
#   PROGRAM defaults to build/bin/orlimar, SECONDS (the measured window) to 10.
set -euo pipefail
cd "$(dirname "$0")/../.."
program=$(realpath "${1:-build/bin/orlimar}")
seconds=${2:-10}
exec tests/desktop/desktop_session.sh bash -c '
  set -euo pipefail
  program=$1 seconds=$2
  ticks=$(getconf CLK_TCK)
  cpu_ticks() { awk "{ print \$14 + \$15 }" "/proc/$pid/stat"; }
  measure() {
    local before after
    before=$(cpu_ticks)
    sleep "$seconds"
    after=$(cpu_ticks)
    awk -v t=$((after - before)) -v hz="$ticks" -v s="$seconds" "BEGIN { printf \"%.1f\", 100 * t / hz / s }"
  }
  ORLIMAR_TEST_VAULT="$HOME/vault" "$program" >"$HOME/program.log" 2>&1 &
  pid=$!
  trap "kill $pid 2>/dev/null" EXIT
  window=""
  for _ in $(seq 300); do
    window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | tail -n 1) && [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "idle_cpu: no window appeared" >&2; exit 1; }
  sleep 3  # the opening animations end
  echo "idle on screen: $(measure) % of a core over ${seconds} s"
  xdotool windowminimize "$window"
  sleep 1
  echo "idle minimised: $(measure) % of a core over ${seconds} s"
' _ "$program" "$seconds"
