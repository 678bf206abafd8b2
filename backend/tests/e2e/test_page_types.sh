#!/usr/bin/env bash
# The page's TypeScript and Vue files: the strict type check (vue-tsc --noEmit with
# page/tsconfig.json, templates included) and ESLint with its Vue plugin
# (page/eslint.config.js). Both take seconds; `npm run typecheck` and `npm run lint` in page/
# run the same.
#
#   test_page_types.sh BUILD_DIR
set -euo pipefail
page=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../page" && pwd)
for tool in vue-tsc eslint; do
  [ -d "$page/node_modules/$tool" ] || { echo "FAIL: $tool is not installed (npm ci in page/)" >&2; exit 1; }
done
cd "$page"
failed=0
if npx --no-install vue-tsc --noEmit; then echo "ok: type check"; else echo "FAIL: type check" >&2; failed=1; fi
if npx --no-install eslint --max-warnings 0 .; then echo "ok: ESLint"; else echo "FAIL: ESLint" >&2; failed=1; fi
exit "$failed"
