#!/usr/bin/env bash
# axe-core inside the real window: the built page in the GTK shell with WebKitGTK
# (loftwise_page_probe) under Xvfb, in every theme and in English and Arabic, checked while
# downloading, with the close dialog open, on the error view and on the success view. No
# violation of impact serious or critical may remain, except colour contrast between two
# colours that are both the theme's or the layout's own specified values (listed below).
# On the error view the focus must be on Retry.
#
#   test_gui_page_access.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_setup "$1"
SOURCE=$(cd "$E2E_DIR/../../.." && pwd)
PROBE="$E2E_BUILD/bin/loftwise_page_probe"
[ -x "$PROBE" ] || e2e_fail "no $PROBE"
AXE="$SOURCE/page/node_modules/axe-core/axe.min.js"
[ -f "$AXE" ] || e2e_fail "axe-core is not installed (npm ci in page/)"

# Contrast findings between two colours that are both specified values, which stay as they
# are; "THEME FOREGROUND BACKGROUND" as the stylesheets give them (a foreground with alpha is
# blended onto the background before it is compared with what axe reports):
#   white text on the theme's primary button (--primary-btn-default): Retry, OK, Continue;
#   the error view's text "#0006" on the theme's --header-bg-color.
ALLOWED_CONTRAST='
blue    #ffffff   #0781FC
green   #ffffff   #0BC86C
orange  #ffffff   #FD8200
cyan    #ffffff   #20CDB9
blue    #00000066 #f5faff
green   #00000066 #E6FEF2
orange  #00000066 #FFF6F2
cyan    #00000066 #f5feff
'

# build_page THEME: the page with that theme, axe-core and the runner, in $E2E_TMP/dist-THEME.
build_page() {
  local theme=$1 branding="$E2E_TMP/branding-$1" dist="$E2E_TMP/dist-$1"
  cp -r "$SOURCE/branding/default" "$branding"
  python3 - "$branding/app-resource.json" "$theme" <<'PY'
import json, sys
path, theme = sys.argv[1], sys.argv[2]
document = json.load(open(path, encoding="utf-8"))
document["theme"] = theme
json.dump(document, open(path, "w", encoding="utf-8"), ensure_ascii=False)
PY
  (cd "$SOURCE/page" && LOFTWISE_BRANDING="$branding" npx --no-install vite build --outDir "$dist" --emptyOutDir --logLevel error) ||
    e2e_fail "the page did not build with theme $theme"
  cp "$AXE" "$dist/axe.min.js"
  cp "$E2E_DIR/page_test_runner.js" "$dist/page_test_runner.js"
  sed -i 's|<head>|<head><script src="/axe.min.js"></script><script src="/page_test_runner.js"></script>|' "$dist/index.html"
  grep -q page_test_runner "$dist/index.html" || e2e_fail "could not add axe-core to the page"
}

# session THEME LOCALE: one window through the four views; the probe's output in $E2E_TMP/axe-THEME-LOCALE.log.
session() {
  local theme=$1 locale=$2 name="$1-$2"
  local fifo="$E2E_TMP/in-$name" log="$E2E_TMP/axe-$name.log"
  mkfifo "$fifo"
  LANG="$locale" LANGUAGE='' LC_ALL='' LC_MESSAGES='' "$PROBE" "$E2E_TMP/dist-$theme" <"$fifo" >"$log" 2>"$E2E_TMP/err-$name.log" &
  local pid=$!
  e2e_track "$pid"
  exec 7>"$fifo"
  e2e_wait_for "$log" "command install " 30 || e2e_fail "the page did not start ($name)"
  send() { echo "$1" >&7; }
  wait_axe() { e2e_wait_for "$log" "axe $1 " 30 || e2e_fail "axe did not report $1 ($name): $(grep -F 'axe failed' "$log" | head -n 1)"; }
  send 'emit install_state_changed {"state":"Parsing","role":null,"progress":null,"total_bytes":null}'
  send 'emit install_state_changed {"state":"Downloading","role":null,"progress":42.5,"total_bytes":52428800}'
  sleep 0.5
  send 'emit axe_run {"label":"downloading"}'
  wait_axe downloading
  send 'emit loftwise://close-requested null'
  sleep 0.8
  send 'emit axe_run {"label":"dialog"}'
  wait_axe dialog
  send 'emit test_click {"selector":".close-dialog .continue"}'
  sleep 0.5
  send 'emit install_finished {"error":true,"message":"Download failed"}'
  sleep 0.8
  send 'emit axe_run {"label":"error"}'
  wait_axe error
  send 'emit test_click {"selector":".retry"}'
  e2e_wait_for "$log" "command install " 10
  for waited in $(seq 100); do [ "$(grep -c '^command install ' "$log")" -ge 2 ] && break; sleep 0.05; done
  send 'emit install_finished {"error":false,"message":null}'
  sleep 0.8
  send 'emit axe_run {"label":"success"}'
  wait_axe success
  send quit
  exec 7>&-
  wait "$pid" 2>/dev/null || true
}

for theme in blue green orange cyan; do build_page "$theme"; done
# English and Arabic side by side, one theme after the other. A session that fails ends its
# probe by closing the probe's input; the views it did not check are reported below.
for theme in blue green orange cyan; do
  session "$theme" en_US.UTF-8 &
  english=$!
  session "$theme" ar_EG.UTF-8 &
  arabic=$!
  wait "$english" || echo "the $theme English session failed" >&2
  wait "$arabic" || echo "the $theme Arabic session failed" >&2
done

python3 - "$E2E_TMP" "$ALLOWED_CONTRAST" <<'PY' || e2e_fail "axe-core found violations"
import glob, json, os, re, sys
folder, allowed_text = sys.argv[1], sys.argv[2]

def blended(foreground, background):
    fg, bg = foreground.lstrip("#").lower(), background.lstrip("#").lower()
    alpha = int(fg[6:8], 16) / 255 if len(fg) == 8 else 1.0
    channels = [round(alpha * int(fg[i:i + 2], 16) + (1 - alpha) * int(bg[i:i + 2], 16)) for i in (0, 2, 4)]
    return "#" + "".join(f"{c:02x}" for c in channels), "#" + bg[:6]

def close(reported, expected):
    # axe rounds its blend; a step of one in a channel is the same colour.
    return all(abs(int(reported[i:i + 2], 16) - int(expected[i:i + 2], 16)) <= 1 for i in (1, 3, 5))

allowed = {}
for line in allowed_text.strip().splitlines():
    theme, foreground, background = line.split()
    allowed.setdefault(theme, []).append(blended(foreground, background))

def excused(theme, violation):
    if violation["rule"] != "color-contrast" or not violation["fg"] or not violation["bg"]:
        return False
    return any(close(violation["fg"], fg) and close(violation["bg"], bg) for fg, bg in allowed.get(theme, []))

failed = False
for path in sorted(glob.glob(os.path.join(folder, "axe-*.log"))):
    theme, locale = re.match(r"axe-(\w+)-(.+)\.log", os.path.basename(path)).groups()
    views = {}
    for line in open(path, encoding="utf-8"):
        if not line.startswith("command log "):
            continue
        message = json.loads(line[len("command log "):])["message"]
        found = re.match(r"axe (\w+) (.*)$", message, re.S)
        if found:
            views[found.group(1)] = json.loads(found.group(2))
    if sorted(views) != ["dialog", "downloading", "error", "success"]:
        print(f"FAIL {theme} {locale}: views checked {sorted(views)}")
        failed = True
        continue
    for view, result in views.items():
        kept = [v for v in result["violations"] if not excused(theme, v)]
        excused_count = len(result["violations"]) - len(kept)
        for violation in kept:
            print(f"FAIL {theme} {locale} {view}: {violation}")
            failed = True
        print(f"{theme} {locale} {view}: {len(kept)} serious or critical, {excused_count} allowed contrast")
    if "retry" not in views["error"]["focused"]:
        print(f"FAIL {theme} {locale}: focus on the error view is {views['error']['focused']!r}, not Retry")
        failed = True
sys.exit(1 if failed else 0)
PY
e2e_pass "no serious or critical axe-core violation in 4 themes x 4 views x English and Arabic; Retry holds the focus on the error view"
