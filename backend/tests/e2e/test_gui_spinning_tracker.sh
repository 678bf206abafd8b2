#!/usr/bin/env bash
# A tracking page cannot hold up the installer. The tracer shows the vendor's tracking pages in
# a web process of its own, started only when the page posts its first tracking address:
#
# 1. Without a tracking address (no TRACE_URL, a feed that never answers, so the branding's
#    pages are not due yet) the tracer window exists and the program runs one web process.
# 2. The real installer under Xvfb installs the demo release from a loopback server twice:
#    once tracked by a quiet page, once by a page that computes without end from its first
#    moment. The feed is held back until the tracking page has started, so that the whole
#    installation runs beside it. Both runs install, post success and end by themselves with
#    code 0; the spinning page delays neither the way to success nor the quit after it by more
#    than a second against the quiet run, and its web process ends with the program.
#
#   test_gui_spinning_tracker.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_setup "$1"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

SOURCE=$(cd "$E2E_DIR/../../.." && pwd)
NAME="Sonvera Stream Recorder"

# ---- 1. no tracking address yet: no web process for the tracer ----
e2e_silent_server
FEED_URL="http://127.0.0.1:$E2E_SILENT_PORT/latest-mac.yml" e2e_start_program --debug
e2e_wait_for "$E2E_LOG_FILE" "frontend init" 30 || e2e_fail "the page never started"
e2e_wait_for "$E2E_LOG_FILE" "window TRACER_WINDOW created, hidden" 5 || e2e_fail "no tracer window"
sleep 1.5
mapfile -t web < <(e2e_web_processes "$E2E_PID")
[ "${#web[@]}" -eq 1 ] || e2e_fail "${#web[@]} web processes before any tracking address, not 1"
! grep -qF "postStateToTracker" "$E2E_LOG_FILE" || e2e_fail "the page tracked a stage; the check needs none"
kill "$E2E_PID"
wait "$E2E_WRAPPER" 2>/dev/null || true
e2e_pass "before the first tracking address the tracer window exists and runs no web process"

# ---- 2. a quiet and a spinning tracking page ----
RELEASE="$E2E_TMP/release"
mkdir -p "$RELEASE/www"
python3 "$E2E_DIR/release_server.py" "$RELEASE/www" "$E2E_TMP/uploads" "$E2E_TMP/release-port" 2>"$E2E_TMP/release-requests.log" &
e2e_track $!
release_port=$(e2e_port_from "$E2E_TMP/release-port")
[ -n "$release_port" ] || e2e_fail "the release server did not start"
ORIGIN="http://127.0.0.1:$release_port"
bash "$SOURCE/demo/make_release" "$RELEASE" "$E2E_BUILD/bin/7z" "$ORIGIN" >/dev/null || e2e_fail "make_release failed"

# The tracking peer: the two pages, each of which reports that it runs (/started), and the
# feed, answered only once the current run's tracking page has started.
cat >"$E2E_TMP/tracking_peer.py" <<'PY'
import http.server, sys, threading, time
feed_file, port_file, request_log, feed_answered = sys.argv[1:5]
started = threading.Event()
PAGES = {
    "/quiet.html": "<script>fetch('/started');</script>tracked",
    # It never yields again once the server knows it runs: no event, timer or load ends in it.
    "/spin.html": "<script>fetch('/started').finally(function () { var turns = 0; for (;;) { turns++; } });</script>",
}
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def answer(self, body, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with open(request_log, "a") as log:
            log.write(path + "\n")
        if path in PAGES:
            return self.answer(("<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>%s</body></html>" % PAGES[path]).encode(), "text/html")
        if path == "/started":
            started.set()
            return self.answer(b"ok", "text/plain")
        if path == "/next-run":  # the later pages of the last run started it too
            started.clear()
            return self.answer(b"ok", "text/plain")
        if path == "/latest-mac.yml":
            started.wait(30)
            with open(feed_answered, "w") as out:  # when the installation proper starts, in ms
                out.write("%d" % (time.time() * 1000))
            return self.answer(open(feed_file, "rb").read(), "text/yaml")
        self.send_error(404)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
open(port_file, "w").write(str(server.server_address[1]))
server.serve_forever()
PY
E2E_REQUESTS="$E2E_TMP/tracking-requests.log"
python3 "$E2E_TMP/tracking_peer.py" "$RELEASE/www/releases/streamrec/latest-mac.yml" "$E2E_TMP/tracking-port" "$E2E_REQUESTS" \
  "$E2E_TMP/feed-answered" &
e2e_track $!
E2E_PORT=$(e2e_port_from "$E2E_TMP/tracking-port")
[ -n "$E2E_PORT" ] || e2e_fail "the tracking peer did not start"
FEED="http://127.0.0.1:$E2E_PORT/latest-mac.yml"

# install_tracked_by PAGE: installs with that tracking page; sets TO_SUCCESS and TO_EXIT (ms
# from the feed's answer, once the tracking page ran, to the page's success, and from there to
# the process's end) and WEB (the program's web processes while it ran). Start-up is left out:
# on a busy machine it varies by seconds, and the tracking page plays no part in it.
install_tracked_by() {
  rm -rf "$HOME/Applications" "$HOME/.local/share" "$E2E_LOG_FILE"
  curl -fsS "http://127.0.0.1:$E2E_PORT/next-run" >/dev/null || e2e_fail "the tracking peer did not answer"
  : >"$E2E_REQUESTS"
  local trace="http://127.0.0.1:$E2E_PORT/$1"
  local success="" ended="" deadline
  rm -f "$E2E_TMP/feed-answered"
  FEED_URL="$FEED" TRACE_URL="$trace" e2e_start_program
  WEB=()
  # 30 s is many times what an installation of the demo takes here; a frozen page never gets there.
  deadline=$(($(e2e_now_ms) + 30000))
  while (( $(e2e_now_ms) < deadline )); do
    if [ -z "$success" ] && grep -qF "postStateToTracker $trace?state=success&" "$E2E_STDOUT"; then success=$(e2e_now_ms); fi
    if ! kill -0 "$E2E_PID" 2>/dev/null; then ended=$(e2e_now_ms); break; fi
    if [ "${#WEB[@]}" -lt 2 ]; then mapfile -t WEB < <(e2e_web_processes "$E2E_PID"); fi
    sleep 0.01
  done
  for pid in "${WEB[@]}"; do e2e_track "$pid"; done
  [ -n "$success" ] || e2e_fail "with $1 the page never posted success within 30 s"
  [ -n "$ended" ] || e2e_fail "with $1 the installer did not end by itself after success"
  wait "$E2E_WRAPPER" || true
  [ "$(cat "$E2E_TMP/exit-code")" = 0 ] || e2e_fail "with $1 the installer ended with code $(cat "$E2E_TMP/exit-code")"
  [ -d "$HOME/Applications/$NAME.app" ] || e2e_fail "with $1 nothing was installed"
  [ -s "$E2E_TMP/feed-answered" ] || e2e_fail "with $1 the feed was never asked for"
  TO_SUCCESS=$((success - $(cat "$E2E_TMP/feed-answered")))
  TO_EXIT=$((ended - success))
}

install_tracked_by quiet.html
quiet_success=$TO_SUCCESS quiet_exit=$TO_EXIT
e2e_pass "quiet tracking page: success $quiet_success ms after the feed, ended $quiet_exit ms later"

install_tracked_by spin.html
grep -qxF "/started" "$E2E_REQUESTS" || e2e_fail "the spinning page never ran"
[ "${#WEB[@]}" -eq 2 ] || e2e_fail "${#WEB[@]} web processes while tracking, not 2 (the page's and the tracer's)"
echo "spinning tracking page: success $TO_SUCCESS ms after the feed, ended $TO_EXIT ms later"
(( TO_SUCCESS - quiet_success <= 1000 )) ||
  e2e_fail "the spinning page delayed success by $((TO_SUCCESS - quiet_success)) ms"
(( TO_EXIT - quiet_exit <= 1000 )) || e2e_fail "the spinning page delayed the quit by $((TO_EXIT - quiet_exit)) ms"
e2e_pass "a spinning tracking page delayed success by $((TO_SUCCESS - quiet_success)) ms and the quit by $((TO_EXIT - quiet_exit)) ms"

# The tracker's process, busy in its loop, still ends with the program.
for waited in $(seq 100); do
  alive=0
  for pid in "${WEB[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
  [ "$alive" -eq 0 ] && break
  sleep 0.05
done
[ "$alive" -eq 0 ] || e2e_fail "the spinning page's web process outlived the program"
e2e_pass "the spinning page's web process ended with the program"
