#!/usr/bin/env bash
# The vendor dashboard in a real browser: loftwise-reports serves on SQLite, and Debian's
# chromium, driven by playwright-core, checks the overview's counts, a group's log, filters that
# survive a reload, a hostile log shown as text with nothing run, and axe-core on each view
# (tools/reports/dashboard/tests/browser/browser.mjs).
#   test_dashboard_browser.sh BUILD
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=$(cd "$1" && pwd)
REPORTS="$BUILD/bin/loftwise-reports"
DASHBOARD=$(cd "$E2E_DIR/../../../tools/reports/dashboard" && pwd)
[ -x "$REPORTS" ] || e2e_fail "no program at $REPORTS"
[ -x /usr/bin/chromium ] || e2e_fail "no /usr/bin/chromium (scripts/bootstrap installs chromium)"
[ -d "$DASHBOARD/node_modules/playwright-core" ] || e2e_fail "no playwright-core (scripts/bootstrap runs npm ci in $DASHBOARD)"
E2E_TMP=$(mktemp -d /tmp/loftwise-dashboard-e2e.XXXXXX)
trap e2e_cleanup EXIT
export HOME="$E2E_TMP/home"
mkdir -p "$HOME"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'; }
PUBLIC_PORT=$(free_port)
ADMIN_PORT=$(free_port)
"$REPORTS" serve --listen "127.0.0.1:$PUBLIC_PORT" --admin-listen "127.0.0.1:$ADMIN_PORT" --public-url "http://127.0.0.1:$PUBLIC_PORT" \
  --database "sqlite:$E2E_TMP/reports.db" --rate-limit 0 2>"$E2E_TMP/serve.log" &
e2e_track $!
e2e_wait_for "$E2E_TMP/serve.log" "admin listener on 127.0.0.1:$ADMIN_PORT" 10 || { cat "$E2E_TMP/serve.log" >&2; e2e_fail "loftwise-reports did not start"; }

cd "$DASHBOARD"
PUBLIC="http://127.0.0.1:$PUBLIC_PORT" ADMIN="http://127.0.0.1:$ADMIN_PORT" node tests/browser/browser.mjs || e2e_fail "the dashboard in chromium"
e2e_pass "the dashboard in chromium"
