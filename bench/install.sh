#!/usr/bin/env bash
# Whole installation against the same work done by standard tools in sequence.
#
#   bench/install.sh [build folder]      (default: build)
#   KEEP=1 bench/install.sh ...           keeps the release folder and nginx's port for a look
#   BENCH_SMOKE=1 bench/install.sh ...    the smoke run of `make test` (bench/smoke): a product
#                                         of about 12 MB (4 resource folders), components of
#                                         2 and 3 MB, one round, no warm-up, no goal judged
#
# Serves a product archive of about 300 MB (an application-like tree of a few thousand
# files) and two components from nginx on 127.0.0.1, then measures in the same run:
#   peers: curl for each file, md5sum / sha512sum, 7z x for each archive, one after another;
#   ours:  loftwise-cli installing the same feed (downloads, checks, unpacking, record).
# One warm-up round, then ROUNDS (default 3, at least 3) rounds in which the two sides take
# turns (bench/rounds.sh); every round is printed and the goal is the ratio of the medians.
# Ends with one line per goal.
set -euo pipefail
shopt -s inherit_errexit
source "$(dirname "$0")/rounds.sh"

build="$(cd "${1:-build}" && pwd)"
cli="$build/bin/loftwise-cli"
archiver="$build/bin/7z"
for program in "$cli" "$archiver"; do
  [[ -x "$program" ]] || { echo "missing $program (build the targets loftwise-cli and side_executables)" >&2; exit 2; }
done
source_dir="$(cd "$(dirname "$0")/.." && pwd)"

work="$(mktemp -d /tmp/loftwise-bench-install-XXXXXX)"
chmod 755 "$work"  # nginx's workers run as an unprivileged user
nginx_pid=""
cleanup() {
  if [[ -n "$nginx_pid" ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -f "$bench_results"
  if [[ "${KEEP:-}" == 1 ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The installed bundle takes the branding's display name.
name="$(sed -n 's/^  "name": "\(.*\)",$/\1/p' "$source_dir/branding/default/app-info.json" | head -n 1)"
[[ -n "$name" ]] || { echo "cannot read the product name from the branding" >&2; exit 2; }

# ---- the release: product tree, components, feed ---------------------------------------------
# Sizes in MiB: the executable, each resource folder's blob, the two components; and the
# number of resource folders.
if [[ "$smoke" == 1 ]]; then
  executable_mib=4 blob_mib=2 folders=4 plugins_mib=2 modules_mib=3
else
  executable_mib=80 blob_mib=6 folders=36 plugins_mib=20 modules_mib=30
fi
echo "making the release in $work ..." >&2
www="$work/www/releases/bench"
mkdir -p "$www" "$work/tree"
tree="$work/tree/$name.app/Contents"
mkdir -p "$tree/MacOS" "$tree/Resources" "$tree/Frameworks"
head -c $((executable_mib * 1024 * 1024)) /dev/urandom > "$tree/MacOS/$name"
# 3600 resource files: a mix of incompressible blobs (most of the bytes) and small text files.
for folder in $(seq 1 "$folders"); do
  mkdir -p "$tree/Resources/pack$folder" "$tree/Frameworks/lib$folder.framework"
  head -c $((blob_mib * 1024 * 1024)) /dev/urandom > "$work/blob"
  split -b 90000 -a 3 -d "$work/blob" "$tree/Resources/pack$folder/asset-"
  for index in $(seq 1 30); do
    printf "framework $folder header $index line %s\n" $(seq 1 200) > "$tree/Frameworks/lib$folder.framework/h$index.h"
  done
done
rm -f "$work/blob"
printf '<plist version="1.0"/>\n' > "$tree/Info.plist"
"$archiver" a -bd -tzip -mx1 "$www/product.zip" "$work/tree/$name.app" > /dev/null
rm -rf "$work/tree"

mkdir -p "$work/c1/plugins" "$work/c2"
head -c $((plugins_mib * 1024 * 1024)) /dev/urandom > "$work/c1/plugins/plugins.bin"
head -c $((modules_mib * 1024 * 1024)) /dev/urandom > "$work/c2/node_modules.asar_tmp"
"$archiver" a -bd -tzip -mx1 "$www/plugins.zip" "$work/c1/plugins" > /dev/null
"$archiver" a -bd -t7z -mx1 "$www/node_modules.7z" "$work/c2/node_modules.asar_tmp" > /dev/null
rm -rf "$work/c1" "$work/c2"

size() { stat -c %s "$1"; }
files_count="$("$archiver" l "$www/product.zip" | tail -n 1 | awk '{print $(NF-3)}')"
cat > "$www/latest-mac.yml" <<YAML
version: 9.9.9
files:
  - url: product.zip
    sha512: $(openssl dgst -sha512 -binary "$www/product.zip" | base64 -w0)
    size: $(size "$www/product.zip")
componments:
  - role: plugins
    version: '1.0'
    url: plugins.zip
    md5: $(md5sum "$www/plugins.zip" | cut -d' ' -f1)
    size: $(size "$www/plugins.zip")
  - role: node_modules
    version: '1.0'
    url: node_modules.7z
    md5: $(md5sum "$www/node_modules.7z" | cut -d' ' -f1)
    size: $(size "$www/node_modules.7z")
YAML
echo "product.zip: $(( $(size "$www/product.zip") / 1048576 )) MiB, $files_count files; components: plugins.zip, node_modules.7z" >&2

# ---- nginx on loopback --------------------------------------------------------------------------
port=""
for candidate in $(shuf -i 20000-60000 -n 20); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port="$candidate"; break; fi
done
[[ -n "$port" ]] || { echo "no free port" >&2; exit 2; }
cat > "$work/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
NGINX
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 50); do
  curl -fs -o /dev/null "http://127.0.0.1:$port/releases/bench/latest-mac.yml" && break
  sleep 0.1
done
base="http://127.0.0.1:$port/releases/bench"

# ---- peers: the same work, one tool after another ------------------------------------------------
peers_once() {
  local into="$work/peers"
  curl -fs -o "$into/cache/plugins.zip" "$base/plugins.zip?t=1.0"
  md5sum "$into/cache/plugins.zip" > /dev/null
  curl -fs -o "$into/cache/node_modules.7z" "$base/node_modules.7z?t=1.0"
  md5sum "$into/cache/node_modules.7z" > /dev/null
  curl -fs -o "$into/cache/product.zip" "$base/product.zip?t=9.9.9"
  sha512sum "$into/cache/product.zip" > /dev/null
  "$archiver" x -y "$into/cache/plugins.zip" "-o$into/components" > /dev/null
  "$archiver" x -y "$into/cache/node_modules.7z" "-o$into/components" > /dev/null
  "$archiver" x -y "$into/cache/product.zip" "-o$into/Applications/" > /dev/null
}
export work base archiver
export -f peers_once

# run_tool CASE SIDE: one run under /usr/bin/time (wall, user + system of every process,
# the peak of the largest), each in emptied folders.
run_tool() {
  local side="$2" wall user system rss
  case "$side" in
    peers)
      rm -rf "$work/peers" && mkdir -p "$work/peers/cache" "$work/peers/components" "$work/peers/Applications"
      sync
      /usr/bin/time -f "%e %U %S %M" -o "$work/time.peers" bash -c peers_once > "$work/peers.log" 2>&1 ||
        { echo "the peers failed:" >&2; tail -n 20 "$work/peers.log" >&2; return 1; }
      [[ -f "$work/peers/Applications/$name.app/Contents/Info.plist" ]] || { echo "the peers did not unpack the bundle" >&2; return 1; }
      read -r wall user system rss < "$work/time.peers" ;;
    loftwise-cli)
      local home="$work/home"
      rm -rf "$home" && mkdir -p "$home"
      sync
      HOME="$home" XDG_DATA_HOME="" XDG_STATE_HOME="" \
        /usr/bin/time -f "%e %U %S %M" -o "$work/time.ours" "$cli" --feed-url "$base/latest-mac.yml" > "$work/ours.log" 2>&1 ||
        { echo "loftwise-cli failed:" >&2; tail -n 20 "$work/ours.log" >&2; return 1; }
      [[ -f "$home/Applications/$name.app/Contents/Info.plist" ]] || { echo "the bundle was not installed" >&2; return 1; }
      read -r wall user system rss < "$work/time.ours" ;;
    *) echo "no side $side" >&2; return 1 ;;
  esac
  echo "$wall $(printf "%.2f" "$(echo "$user + $system" | bc)") $rss"
}

echo "whole installation: peers in sequence against loftwise-cli" >&2
bench_case install peers loftwise-cli
peers="$(median_of install peers wall)"
ours="$(median_of install loftwise-cli wall)"
rss_kib_worst="$(largest_of install loftwise-cli peak)"
printf 'median wall: peers in sequence %.2f s, loftwise-cli %.2f s; loftwise-cli peak RSS at most %d KiB\n' "$peers" "$ours" "$rss_kib_worst"

memory_mib="$(printf "%.1f" "$(echo "scale=2; $rss_kib_worst / 1024" | bc)")"
goal install_time_vs_peers "$(ratio "$ours" "$peers")" "<= 1.0"
goal install_peak_memory_mib "$memory_mib" "< 64"
