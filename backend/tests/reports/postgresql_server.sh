#!/usr/bin/env bash
# One PostgreSQL server for every report service test that needs one, started before them and
# stopped after them (ctest fixture reports_postgresql, cmake/reports.cmake).
#   postgresql_server.sh start FOLDER   initdb and start; writes FOLDER/url
#   postgresql_server.sh stop FOLDER    stop it and remove its data and FOLDER
# initdb and postgres refuse to run as root: they run as the user postgres, with data in a
# temporary folder that user owns (a build folder's parents may be closed to it), listening
# on a Unix socket there and on 127.0.0.1 at a free port. Each test makes its own database.
set -euo pipefail
command=$1
folder=$2
bin=/usr/lib/postgresql/15/bin
as_server_user=()
[ "$(id -u)" -eq 0 ] && as_server_user=(runuser -u postgres --)

case "$command" in
start)
  [ -x "$bin/initdb" ] || { echo "no PostgreSQL 15 programs in $bin (scripts/bootstrap installs postgresql)" >&2; exit 1; }
  bash "$0" stop "$folder"  # a server left by an interrupted run
  mkdir -p "$folder"
  data=$(mktemp -d /tmp/loftwise-reports-postgresql.XXXXXX)
  echo "$data" >"$folder/data_path"
  [ "$(id -u)" -eq 0 ] && chown postgres "$data"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
  "${as_server_user[@]}" "$bin/initdb" -D "$data/data" -U postgres -A trust --no-sync >"$data/initdb.log" 2>&1 ||
    { cat "$data/initdb.log" >&2; exit 1; }
  "${as_server_user[@]}" "$bin/pg_ctl" -D "$data/data" -l "$data/server.log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$data -c fsync=off -c max_connections=200" start >/dev/null ||
    { cat "$data/server.log" >&2; exit 1; }
  echo "postgresql://postgres@127.0.0.1:$port/" >"$folder/url"
  ;;
stop)
  if [ -f "$folder/data_path" ]; then
    data=$(cat "$folder/data_path")
    if [ -n "$data" ] && [ -d "$data/data" ]; then
      "${as_server_user[@]}" "$bin/pg_ctl" -D "$data/data" -m fast -w stop >/dev/null 2>&1 || true
      rm -rf "$data"
    fi
  fi
  rm -rf "$folder"
  ;;
*)
  echo "usage: postgresql_server.sh start|stop FOLDER" >&2
  exit 2
  ;;
esac
