#!/bin/sh
# scripts/run as a user starts it, in a copy of the checkout whose build steps do nothing.
#
#   run_test.sh SOURCE_DIR start               the wait for the demo service, with stand-in
#                                              programs for the service and the agent
#   run_test.sh SOURCE_DIR warm AGENT SERVICE  two runs with the built agent and demo service
#
# Every wait here is for a condition, with a generous deadline.
set -eu
source_dir=$1
what=$2

real_sleep=$(command -v sleep)
work=$(mktemp -d "$PWD/run-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
checkout="$work/checkout"
mkdir -p "$checkout/scripts" "$checkout/build/dev/src" "$checkout/build/dev/tests" "$work/bin"
cp "$source_dir/scripts/run" "$checkout/scripts/run"
printf '#!/bin/sh\nexit 0\n' >"$checkout/scripts/install-deps"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
# The script's own waits are counted, so a stand-in service can act after the script looked;
# they take no time unless the case needs the script to give the service time.
cat >"$work/bin/sleep" <<EOF
#!/bin/sh
echo "\$*" >>"$work/sleeps"
[ -f "$work/sleep-for-real" ] || exit 0
exec "$real_sleep" "\$@"
EOF
chmod +x "$checkout/scripts/install-deps" "$work/bin/cmake" "$work/bin/sleep"
PATH="$work/bin:$PATH"
export PATH

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
sleeps() {
  if [ -f "$work/sleeps" ]; then wc -l <"$work/sleeps"; else echo 0; fi
}
# Waits up to two minutes for `$1` to hold `$2`.
wait_for_text() {
  tries=0
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le 1200 ] || return 1
    "$real_sleep" 0.1
  done
}

# The stand-in agent notes its arguments and the first line it reads.
stand_in_agent() {
  cat >"$checkout/build/dev/src/yavorn-sync" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >"$work/agent.args"
IFS= read -r line
printf '%s\n' "\$line" >"$work/agent.in"
EOF
  chmod +x "$checkout/build/dev/src/yavorn-sync"
}
# A stand-in service: the body of its script, which runs in the checkout.
stand_in_service() {
  printf '#!/bin/sh\n%s\n' "$1" >"$checkout/build/dev/tests/yavorn-demo-service"
  chmod +x "$checkout/build/dev/tests/yavorn-demo-service"
}
start_script() {
  rm -f "$work/agent.args" "$work/agent.in" "$work/sleeps"
  status=0
  sh "$checkout/scripts/run" </dev/null >"$work/out" 2>"$work/err" || status=$?
}

start_cases() {
  stand_in_agent
  sign_in='{"cmd":"credential.set","clientId":"c","refreshToken":"t","apiBase":"http://127.0.0.1:1/"}'

  # The service's output file is not there when the script first looks (the shell that starts
  # the service has not made it yet), then holds one line, then both.
  stand_in_service "
rm -f .run/demo-service.out
seen=\$(cat '$work/sleeps' 2>/dev/null | wc -l)
until [ \$(cat '$work/sleeps' 2>/dev/null | wc -l) -ge \$((seen + 2)) ]; do '$real_sleep' 0.01; done
printf 'http://127.0.0.1:1/\n' >.run/demo-service.out
seen=\$(cat '$work/sleeps' | wc -l)
until [ \$(cat '$work/sleeps' | wc -l) -ge \$((seen + 2)) ]; do '$real_sleep' 0.01; done
printf '%s\n' '$sign_in' >>.run/demo-service.out
exec cat >/dev/null"
  touch "$work/sleep-for-real"
  start_script
  rm "$work/sleep-for-real"
  [ "$status" -eq 0 ] || fail "late service: the script ended with $status: $(cat "$work/err")"
  if [ -f "$work/agent.args" ]; then
    expected=$(printf '%s\n' --data-dir "$checkout/.run/data" --roots-dir "$checkout/.run/roots" \
      --api-base http://127.0.0.1:1/)
    [ "$(cat "$work/agent.args")" = "$expected" ] ||
      fail "late service: the agent was started with: $(cat "$work/agent.args")"
    [ "$(cat "$work/agent.in")" = "$sign_in" ] ||
      fail "late service: the agent read first: $(cat "$work/agent.in")"
  else
    fail "late service: the agent was not started: $(cat "$work/err")"
  fi

  # A service that never says where it listens: the script stops at its deadline and says so.
  stand_in_service 'exec cat >/dev/null'
  start_script
  [ "$status" -eq 1 ] || fail "silent service: the script ended with $status"
  grep -qF "run: the demo service did not say where it listens within 10 seconds" "$work/err" ||
    fail "silent service: no clear message: $(cat "$work/err")"
  [ ! -f "$work/agent.args" ] || fail "silent service: the agent was started"
  [ "$(sleeps)" -eq 100 ] || fail "silent service: the script waited $(sleeps) times"

  # A service that ends at once.
  stand_in_service 'exit 3'
  start_script
  [ "$status" -eq 1 ] || fail "failing service: the script ended with $status"
  grep -qF "run: the demo service ended before it was ready" "$work/err" ||
    fail "failing service: no clear message: $(cat "$work/err")"
  [ ! -f "$work/agent.args" ] || fail "failing service: the agent was started"
}

# Runs scripts/run with the built programs until the agent reports its first pass, then ends
# the agent's input.
run_until_first_pass() {
  rm -f "$work/in"
  mkfifo "$work/in"
  sh "$checkout/scripts/run" <"$work/in" >"$work/out.$1" 2>"$work/err.$1" &
  pid=$!
  exec 8>"$work/in"
  wait_for_text "$work/out.$1" '"event":"status"' || fail "run $1: no status event"
  if [ "$1" = cold ]; then
    # A new file reaches the service, which tells of it in its log.
    printf 'from the test\n' >"$checkout/.run/roots/Acme Engineering/Organisation/Note.txt"
    wait_for_text "$checkout/.run/demo-service.log" 'document "Organisation/Note.txt" version 1, 14 bytes' ||
      fail "the demo service did not tell of the new file: $(cat "$checkout/.run/demo-service.log")"
  fi
  exec 8>&-
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "run $1 ended with $status: $(cat "$work/err.$1")"
}

warm_cases() {
  # A root agent that finds no reads service starts one on the machine's socket, which would
  # outlive the test. It refuses a socket named in a folder that is not root's alone (this one
  # is not there at all), and then starts none.
  YAVORN_READS_SOCKET="$work/no-reads-service/reads.sock"
  export YAVORN_READS_SOCKET
  ln -s "$1" "$checkout/build/dev/src/yavorn-sync"
  ln -s "$2" "$checkout/build/dev/tests/yavorn-demo-service"
  run_until_first_pass cold
  run_until_first_pass warm
  for run in cold warm; do
    if grep -qE '"event":"(error|signed-out)"' "$work/out.$run"; then
      fail "$run run: $(grep -E '"event":"(error|signed-out)"' "$work/out.$run")"
    fi
  done
  # The credential kept by the first run is not the one the second run starts with.
  if grep -qF "credential restored from the keychain" "$checkout"/.run/data/logs/*; then
    fail "the warm run started with the credential of the run before"
  fi
  grep -qF "other programs cannot read online-only files" "$checkout"/.run/data/logs/* ||
    fail "the agent found a reads service, not the missing one it was given"
}

case "$what" in
  start) start_cases ;;
  warm) warm_cases "$3" "$4" ;;
  *)
    echo "unknown case $what" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ]
