#!/usr/bin/env bash
# The configure refuses a plain-http configuration or report server, where anyone on the
# user's network could answer in the vendor's place, unless the origin is loopback (the demo
# and the tests) or the build checks feed signatures. Runs cmake/server_origins.cmake alone,
# as the configure does, with each case's settings.
#
#   test_server_origins.sh BUILD_DIR (unused: nothing is built)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SCRIPT="$E2E_DIR/../../../cmake/server_origins.cmake"
[ -f "$SCRIPT" ] || e2e_fail "no $SCRIPT"

while IFS='|' read -r case_name config report key outcome; do
  arguments=(-DLOFTWISE_CONFIG_SERVER="$config" -DLOFTWISE_REPORT_SERVER="$report")
  [ -n "$key" ] && arguments+=(-DLOFTWISE_FEED_PUBLIC_KEY="$key")
  set +e
  output=$(cmake "${arguments[@]}" -P "$SCRIPT" 2>&1)
  code=$?
  set -e
  if [ "$outcome" = refused ]; then
    [ $code -ne 0 ] || e2e_fail "$case_name: taken"
    tr -s " \n" "  " <<<"$output" | grep -q "a plain http origin is taken only for loopback" || e2e_fail "$case_name: the refusal says nothing clear: $output"
  else
    [ $code -eq 0 ] || e2e_fail "$case_name: refused: $output"
  fi
  e2e_pass "$case_name: $outcome"
done <<CASES
https servers|https://config.example|https://reports.example||taken
loopback demo servers|http://127.0.0.1:8765|http://localhost:8765||taken
loopback IPv6|http://[::1]:8765|https://reports.example||taken
plain http configuration server|http://config.example|https://reports.example||refused
plain http report server|https://config.example|HTTP://reports.example:8080||refused
a name that merely starts like loopback|http://127.0.0.1.example|https://reports.example||refused
plain http with a feed key|http://config.example|http://reports.example|MCowBQYDK2VwAyEAabc|taken
CASES
