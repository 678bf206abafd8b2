#!/usr/bin/env bash
# The vendor dashboard's TypeScript and Vue files (tools/reports/dashboard): its Vitest cases,
# the strict type check (vue-tsc --noEmit, templates included) and ESLint with its Vue plugin,
# which also refuses v-html. `npm test`, `npm run typecheck` and `npm run lint` there run the same.
#
#   test_dashboard_page.sh BUILD_DIR
set -euo pipefail
dashboard=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../tools/reports/dashboard" && pwd)
for tool in vitest vue-tsc eslint; do
  [ -d "$dashboard/node_modules/$tool" ] || { echo "FAIL: $tool is not installed (scripts/bootstrap runs npm ci there)" >&2; exit 1; }
done
cd "$dashboard"
failed=0
if npx --no-install vitest run; then echo "ok: Vitest"; else echo "FAIL: Vitest" >&2; failed=1; fi
if npx --no-install vue-tsc --noEmit; then echo "ok: type check"; else echo "FAIL: type check" >&2; failed=1; fi
if npx --no-install eslint --max-warnings 0 .; then echo "ok: ESLint"; else echo "FAIL: ESLint" >&2; failed=1; fi
exit "$failed"
