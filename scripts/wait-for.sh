# Sourced by the scripts and shell tests that wait for the desktop.
# wait_for TENTHS CMD ARGS...: runs CMD every 0.1 s until it succeeds, for at most TENTHS tenths of a
# second; fails when it never did.
wait_for() {
  local tenths=$1
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
