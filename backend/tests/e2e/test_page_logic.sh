#!/usr/bin/env bash
# The page's own rules and install flow, run by node's test runner on the page's TypeScript
# sources (page/tests): the branding lookup, the speed text, the throttle of progress events,
# the tracking addresses, and the start sequence, events, Retry and quit against a fake
# backend. The whole page in the real window is test_gui_install.sh.
#
#   test_page_logic.sh BUILD_DIR
set -euo pipefail
page=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../page" && pwd)
[ -d "$page/node_modules/vite" ] || { echo "FAIL: the page's packages are not installed (npm ci in page/)" >&2; exit 1; }
cd "$page"
exec npm test --silent
