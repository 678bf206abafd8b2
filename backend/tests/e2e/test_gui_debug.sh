#!/usr/bin/env bash
# --debug among other arguments: Debug lines on standard output and in the log file; a log
# file of more than 40000 bytes left by an earlier run is replaced by a new one, and one of
# 40000 bytes or less is appended to.
source "$(dirname "$0")/lib.sh"
e2e_setup "$1"

mkdir -p "$(dirname "$E2E_LOG_FILE")"
head -c 40001 /dev/zero | tr '\0' 'x' >"$E2E_LOG_FILE"
e2e_start_program first --debug last
e2e_wait_for "$E2E_LOG_FILE" "frontend init" 30 || e2e_fail "the installer did not start"
grep -qE '^\[[0-9-]+\]\[[0-9:]+\]\[loftwise\]\[DEBUG\] window main created$' "$E2E_STDOUT" || e2e_fail "no Debug line on standard output"
grep -qE '^\[[0-9-]+\]\[[0-9:]+\]\[loftwise\]\[DEBUG\] window main created$' "$E2E_LOG_FILE" || e2e_fail "no Debug line in the log file"
! grep -q 'xxxx' "$E2E_LOG_FILE" || e2e_fail "the log file of 40001 bytes was kept"
e2e_pass "--debug: Debug lines on both outputs; an oversized log was replaced"
