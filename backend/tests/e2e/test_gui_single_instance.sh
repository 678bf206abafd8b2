#!/usr/bin/env bash
# The single-instance guard and the log level: a second launch of the installer hands its
# arguments and working directory to the first, which prints one line and nothing else
# happens; the second ends with code 0 without opening a window or touching the log. Without
# --debug (or with a near miss of it) no Debug line is written.
source "$(dirname "$0")/lib.sh"
e2e_setup "$1"

e2e_start_program --DEBUG --debug=1
e2e_wait_for "$E2E_LOG_FILE" "frontend init" 30 || e2e_fail "the first installer did not start"
log_size=$(stat -c %s "$E2E_LOG_FILE")

second_dir="$E2E_TMP/some where"
mkdir -p "$second_dir"
started=$(e2e_now_ms)
set +e
(cd "$second_dir" && timeout 20 "$E2E_PROGRAM" --feed-url 'http://x/"quoted"' 'back\slash' >"$E2E_TMP/second.log" 2>&1)
second_code=$?
set -e
took=$(( $(e2e_now_ms) - started ))
[ "$second_code" -eq 0 ] || e2e_fail "the second launch ended with $second_code"
(( took < 3000 )) || e2e_fail "the second launch took $took ms"
[ ! -s "$E2E_TMP/second.log" ] || e2e_fail "the second launch printed: $(cat "$E2E_TMP/second.log")"
e2e_pass "the second launch ended with code 0 after $took ms"

expected="$E2E_TITLE, [\"$E2E_PROGRAM\", \"--feed-url\", \"http://x/\\\"quoted\\\"\", \"back\\\\slash\"], $second_dir"
e2e_wait_for "$E2E_STDOUT" "$expected" 5 || e2e_fail "the first installer did not print the hand-over line: $expected"
[ "$(grep -cF "$E2E_TITLE, [" "$E2E_STDOUT")" -eq 1 ] || e2e_fail "the hand-over line is not printed exactly once"
! grep -qF "$expected" "$E2E_LOG_FILE" || e2e_fail "the hand-over line went to the log file"
e2e_pass "the first installer printed: $expected"

sleep 0.5
[ "$(e2e_visible_windows "$E2E_PID" | wc -l)" -eq 1 ] || e2e_fail "the first installer's window changed"
[ "$(grep -c "frontend init" "$E2E_LOG_FILE")" -eq 1 ] || e2e_fail "a second page started"
e2e_pass "one installer, one window"

# Info level: the near misses of --debug do not count.
! grep -qF "[DEBUG]" "$E2E_STDOUT" || e2e_fail "Debug lines on standard output without --debug"
! grep -qF "[DEBUG]" "$E2E_LOG_FILE" || e2e_fail "Debug lines in the log file without --debug"
grep -qF "[INFO] frontend init" "$E2E_STDOUT" || e2e_fail "Info lines missing on standard output"
e2e_pass "--DEBUG and --debug=1 leave the level at Info"
