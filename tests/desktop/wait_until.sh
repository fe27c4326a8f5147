# Sourced by the desktop tests.
# wait_until LIMIT COMMAND...: polls COMMAND every 0.1 s for at most LIMIT
# seconds; its status is the command's last one.
wait_until() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  "$@"
}
