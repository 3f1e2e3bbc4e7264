# Sourced by fresh_env.sh (for test.sh and sanitize.sh) and .ci/run, never
# run by itself:
#   run_job command [arg ...]   # runs the command as a job and waits for it;
#                               # returns its exit status
#   stop_job INT|TERM           # from the script's trap: passes the signal on
# A job runs in a process group of its own, with no standard input, so that
# an INT or TERM the script's trap gets is passed on to the whole job: pip
# with its build backend and compilers, pytest with its children, test.sh
# with its own job. The script's trap fires whether the signal went to the
# terminal's process group (Ctrl-C) or to the script alone, as a CI runner or
# a supervisor sends it; a plain foreground command would instead run on to
# its end before the trap fires. A job still running ten seconds after the
# signal is killed.
job=
run_job() {
  local rc=0
  set -m
  "$@" </dev/null &
  job=$!
  set +m
  wait "$job" || rc=$?
  job=
  return "$rc"
}
stop_job() {
  local tries=0
  [ -n "$job" ] || return 0
  kill -s "$1" -- -"$job" 2>/dev/null || true
  while kill -0 -- -"$job" 2>/dev/null && [ $tries -lt 120 ]; do
    [ $tries -ne 100 ] || kill -s KILL -- -"$job" 2>/dev/null || true
    sleep 0.1
    tries=$((tries + 1))
  done
  wait "$job" 2>/dev/null || true
  job=
}
