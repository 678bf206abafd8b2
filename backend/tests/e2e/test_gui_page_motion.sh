#!/usr/bin/env bash
# Reduced motion in the real window: the built page in the GTK shell (loftwise_page_probe)
# under Xvfb, once with GTK's gtk-enable-animations on and once off (the user's
# gtk-3.0/settings.ini). On: the carousel has moved on after 5 s. Off: it still shows its
# first slide, and the page was told by the shell (WebKitGTK leaves the media query
# prefers-reduced-motion false either way; the line printed shows what it answered).
#
#   test_gui_page_motion.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_setup "$1"
SOURCE=$(cd "$E2E_DIR/../../.." && pwd)
PROBE="$E2E_BUILD/bin/loftwise_page_probe"
[ -x "$PROBE" ] || e2e_fail "no $PROBE"

dist="$E2E_TMP/dist"
(cd "$SOURCE/page" && npx --no-install vite build --outDir "$dist" --emptyOutDir --logLevel error) || e2e_fail "the page did not build"
cp "$E2E_DIR/page_test_runner.js" "$dist/"
sed -i 's|<head>|<head><script src="/page_test_runner.js"></script>|' "$dist/index.html"

# carousel_after ANIMATIONS: the runner's motion line 5 s into a download (a new slide comes
# every 3 s with a fade of 1.5 s).
carousel_after() {
  local animations=$1 fifo="$E2E_TMP/in-$1" log="$E2E_TMP/out-$1.log"
  export XDG_CONFIG_HOME="$E2E_TMP/config-$animations"
  mkdir -p "$XDG_CONFIG_HOME/gtk-3.0"
  printf '[Settings]\ngtk-enable-animations=%s\n' "$animations" >"$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
  mkfifo "$fifo"
  LANG=en_US.UTF-8 "$PROBE" "$dist" <"$fifo" >"$log" 2>"$E2E_TMP/err-$animations.log" &
  local pid=$!
  e2e_track "$pid"
  exec 7>"$fifo"
  e2e_wait_for "$log" "command install " 30 || e2e_fail "the page did not start (animations $animations)"
  echo 'emit install_state_changed {"state":"Downloading","role":null,"progress":10,"total_bytes":1000}' >&7
  sleep 5
  echo 'emit motion_report {}' >&7
  e2e_wait_for "$log" '"motion ' 10 || e2e_fail "no motion report (animations $animations)"
  echo quit >&7
  exec 7>&-
  wait "$pid" 2>/dev/null || true
  unset XDG_CONFIG_HOME
  grep -o 'motion query=[a-z]* shell=[a-z]* slide=-\?[0-9]*' "$log" | head -n 1
}

on=$(carousel_after true)
off=$(carousel_after false)
echo "animations on: $on"
echo "animations off: $off"
[[ "$on" =~ shell=false\ slide=([0-9]+)$ ]] && (( BASH_REMATCH[1] > 0 )) || e2e_fail "with animations on the carousel did not move on: $on"
[[ "$off" =~ shell=true\ slide=0$ ]] || e2e_fail "with animations off the carousel moved, or the shell did not tell the page: $off"
e2e_pass "the carousel advances with animations on and stays still with gtk-enable-animations off"
