# Rounds of a bench case, shared by the bench scripts: one warm-up round, then ROUNDS rounds
# (at least three) in which the tools take turns in a rotating order, so that none always
# runs first on a cold cache or last on a machine that others have just made busy. Each
# goal is a ratio of medians. Source it; the sourcing script provides `run_tool CASE TOOL`,
# which runs one tool once and prints "WALL CPU PEAK_KIB" on its standard output (or fails).
#
#   bench_case CASE TOOL...     runs the rounds, prints every round on standard error and
#                               records the results for `median_of` and `largest_of`
#   median_of CASE TOOL wall|cpu
#   largest_of CASE TOOL peak
#
# BENCH_SMOKE=1 (bench/smoke, the smoke runs of `make test`): one round, no warm-up, and no
# goal judged; the sourcing scripts take small inputs then.
smoke="${BENCH_SMOKE:-0}"
if [[ "$smoke" == 1 ]]; then
  rounds=1
else
  rounds="${ROUNDS:-3}"
  (( rounds >= 3 )) || { echo "ROUNDS must be at least 3" >&2; exit 2; }
fi
bench_results="$(mktemp /tmp/loftwise-bench-rounds-XXXXXX)"

bench_case() {
  local case_name="$1"; shift
  local tools=("$@") count=$# round position index tool line wall cpu peak
  local first_round=0
  [[ "$smoke" == 1 ]] && first_round=1
  for (( round = first_round; round <= rounds; round++ )); do
    local label="round $round"; (( round == 0 )) && label="warm-up"
    for (( position = 0; position < count; position++ )); do
      index=$(( (position + round) % count ))
      tool="${tools[index]}"
      line="$(run_tool "$case_name" "$tool")" || { echo "$case_name/$tool failed in $label" >&2; exit 1; }
      read -r wall cpu peak <<< "$line"
      printf '  %-8s %-9s %-18s wall %7.2f s  cpu %7.2f s  peak %8d KiB\n' "$case_name" "$label" "$tool" "$wall" "$cpu" "$peak" >&2
      (( round == 0 )) || echo "$case_name $tool $wall $cpu $peak" >> "$bench_results"
    done
  done
}

_column() {
  case "$1" in wall) echo 3 ;; cpu) echo 4 ;; peak) echo 5 ;; esac
}

median_of() {
  awk -v c="$1" -v t="$2" -v k="$(_column "$3")" '$1 == c && $2 == t {print $k}' "$bench_results" | sort -g |
    awk '{v[NR] = $1} END {if (NR == 0) exit 1; if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

largest_of() {
  awk -v c="$1" -v t="$2" -v k="$(_column "$3")" '$1 == c && $2 == t {print $k}' "$bench_results" | sort -g | tail -n 1
}

ratio() { printf "%.3f" "$(echo "scale=4; $1 / $2" | bc)"; }
verdict() {
  if [[ "$smoke" == 1 ]]; then echo "not judged (smoke run)"; elif [[ "$(echo "$1" | bc)" == 1 ]]; then echo met; else echo missed; fi
}
goal() { echo "goal $1: $2 (target $3) $(verdict "$2 $3")"; }
