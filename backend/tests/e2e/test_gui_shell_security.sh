#!/usr/bin/env bash
# The window shell's security, through the real GTK shell (program loftwise_shell_probe):
# the main window's page cannot frame, fetch, show or open anything of another origin, nor
# navigate away; a window showing a remote page receives no app events, while the app's own
# page receives them all in order; unknown commands and window operations are refused. A page
# of another origin that gets into the main window past its navigation policy sees the
# message handler, yet its command is refused and never reaches the command handler.
source "$(dirname "$0")/lib.sh"
e2e_setup "$1"
probe="$E2E_BUILD/bin/loftwise_shell_probe"
if [ ! -x "$probe" ]; then
  cmake --build "$E2E_BUILD" --target loftwise_shell_probe >/dev/null 2>&1 ||
    e2e_fail "no $probe: backend/tests/CMakeLists.txt must include(e2e/targets.cmake)"
fi

site="$E2E_TMP/site"
mkdir -p "$site"
cat >"$site/remote.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>remote</title></head><body>
<script>
window.__loftwise_receive = function (batch) { fetch("/leaked?" + encodeURIComponent(batch.join("|"))); };
fetch("/remote-loaded");
</script>
</body></html>
HTML
# The page the probe moves the main window to: it calls a command, then tells how the call
# was answered by the address it goes to next.
cat >"$site/elsewhere.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>elsewhere</title></head><body>
<script>
function settle(answer) { location.href = "/settled?" + encodeURIComponent(answer); }
var handlers = window.webkit && window.webkit.messageHandlers;
var bridge = handlers && handlers.loftwise;
if (!bridge) {
  settle("no-handler");
} else {
  bridge.postMessage({cmd: "report", args: {name: "elsewhere", value: "called"}}).then(
    function () { settle("answered"); },
    function (error) { settle("refused: " + (error instanceof Error ? error.message : error)); });
}
</script>
</body></html>
HTML
e2e_loopback_server "$site"

set +e
timeout 60 "$probe" "$E2E_PORT" >"$E2E_TMP/probe.log" 2>&1
code=$?
set -e
E2E_STDOUT="$E2E_TMP/probe.log"
[ "$code" -eq 0 ] || e2e_fail "the probe ended with $code"
expect() { grep -qxF -- "$1" "$E2E_TMP/probe.log" || e2e_fail "expected: $1"; }
expect "report fetch=blocked"
expect "report image=blocked"
expect "report popup=refused"
expect "report unknown_command=command bogus not found"
expect "report unknown_operation=window operation maximize not found"
expect "report events=install_state_changed,install_state_changed,install_state_changed,install_finished"
expect "report location=loftwise://app/index.html?port=$E2E_PORT"
e2e_pass "the app's page got its events in order; fetch, image, popup and navigation were refused"

expect "elsewhere settled=refused: only the installer's own page may call the installer"
! grep -qF "report elsewhere=" "$E2E_TMP/probe.log" || e2e_fail "a page of another origin in the main window called a command"
expect "done"
e2e_pass "a page of another origin in the main window saw the handler, and its command was refused"

grep -qxF "/remote.html" "$E2E_REQUESTS" && grep -qxF "/remote-loaded" "$E2E_REQUESTS" ||
  e2e_fail "the second window never showed the remote page"
others=$(grep -vxE '/remote\.html|/remote-loaded|/favicon\.ico|/elsewhere\.html|/settled\?.*' "$E2E_REQUESTS" || true)
[ -z "$others" ] || e2e_fail "requests that must not happen: $others"
e2e_pass "no request left the main window until it was moved, and the remote page received no events"
