#!/usr/bin/env bash
# The page's own tests, run by Vitest in page/ (page/tests): the language choice, lookup and
# fall-back, the 48 language modules, the theme choice, the branding lookup, the speed text,
# the throttle, the tracking reports, the bridge to the window shell (its names held to the
# backend's sources, each answer and payload checked), the install flow against a fake
# backend, and the components mounted in happy-dom (views, close dialog, quit after success).
# The whole page in the real window is test_gui_install.sh.
#
#   test_page_logic.sh BUILD_DIR
set -euo pipefail
page=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../page" && pwd)
[ -d "$page/node_modules/vitest" ] || { echo "FAIL: the page's packages are not installed (npm ci in page/)" >&2; exit 1; }
cd "$page"
exec npx --no-install vitest run --reporter=dot
