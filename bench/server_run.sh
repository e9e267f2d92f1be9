#!/usr/bin/env bash
# Whole-run benchmark of client mode against quarro_basecall_server (not
# part of CI).
#
#   bench/server_run.sh [build folder] [number of reads]
#
# Simulates a seeded set of reads (default 3000, in 48 multi-read fast5
# files) and, for each runner-thread count T in $THREADS (default "4 14";
# T = "num_callers" x "cpu_threads_per_caller", here 1 x T):
#   - a local run of quarro_basecaller with T threads: its "samples/s";
#   - a server with T threads and one client-mode run against it (two
#     clients, "--num_callers 2"): its "samples/s", and its share of the
#     local rate (aim: 90 % or more);
#   - 1, 4 and 16 client-mode processes at once against one server with T
#     threads, the input files dealt out among them: total samples over the
#     wall time of the whole set, its share of the one-process rate (aim:
#     16 processes keep 90 %), how many processes failed (aim: none), and
#     the CPU time the basecallers and the server spent per million samples
#     (on a loaded machine the rates swing; the CPU time shows what polling
#     costs).
# Every run's fastq records are compared with the local run's: "differing"
# counts the records of the local run that the other run did not write
# byte for byte. Two local runs can differ too, in a quality character now
# and then: the network's output moves by a rounding step with the way the
# runner batched the chunks.
#
# On a shared machine set CPUS to a core list (e.g. CPUS=10-14) to pin the
# server, the basecallers and the local run to those cores with taskset.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
reads=${2:-3000}
threads_list=${THREADS:-4 14}
processes_list=${PROCESSES:-1 4 16}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
exe="$build/apps/basecaller/quarro_basecaller"
server_exe="$build/apps/basecall_server/quarro_basecall_server"
python=/usr/bin/python3
[ -x "$python" ] || python=python3
pin=()
if [ -n "${CPUS:-}" ]; then
  pin=(taskset -c "$CPUS")
fi

for program in "$exe" "$server_exe"; do
  if [ ! -x "$program" ]; then
    echo "$(basename "$program") not found in $build (build it first)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

per_file=$(( (reads + 47) / 48 ))
echo "Simulating $reads reads ..."
"$python" "$root/tools/simulator/simulate.py" --out "$work/sim" --num-reads "$reads" \
  --reads-per-file "$per_file" --seed 2024 >/dev/null
mapfile -t files < <(ls "$work/sim/multi"/*.fast5)
total_samples=$(awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "samples") c = i; next }
                            { s += $c } END { print s }' "$work/sim/reads.tsv")
echo "${#files[@]} files, $total_samples samples; cores: ${CPUS:-any}; load: $(cut -d' ' -f1-3 /proc/loadavg)"

config="$root/data/dna_qro001_fast.cfg"
common=(-c "$config" --data_path "$root/data" --disable_pings -z)

rate_of() {
  grep -ho 'samples/s: [0-9.e+]*' "$1"/quarro_basecaller_log-*.log | tail -n1 | awk '{ print $2 }'
}

# The fastq records of a save path, sorted, for comparing runs.
records_of() {
  find "$1" -name '*.fastq' -exec cat {} + | paste - - - - | sort
}

start_server() {
  local threads=$1 log="$work/server-$1.out"
  "${pin[@]}" "$server_exe" --port auto --log_path "$work/server-logs" -c "$config" \
    --data_path "$root/data" --num_callers 1 --cpu_threads_per_caller "$threads" >"$log" 2>&1 &
  server_pid=$!
  port=""
  for _ in $(seq 600); do
    port=$(sed -n 's/^Starting server on port: \([0-9]*\)$/\1/p' "$log")
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "the server did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
}

# User and system CPU seconds a running process has used.
cpu_of() {
  awk -v t="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"
}

stop_server() {
  kill -INT "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

for threads in $threads_list; do
  echo
  echo "T = $threads runner threads"
  local_save="$work/local-$threads"
  "${pin[@]}" "$exe" -i "$work/sim/multi" -s "$local_save" "${common[@]}" \
    --num_callers 1 --cpu_threads_per_caller "$threads" >/dev/null
  local_rate=$(rate_of "$local_save")
  records_of "$local_save" >"$work/local.records"
  rm -rf "$local_save"

  start_server "$threads"
  client_save="$work/client-$threads"
  "${pin[@]}" "$exe" -i "$work/sim/multi" -s "$client_save" "${common[@]}" \
    --port "$port" --num_callers 2 >/dev/null
  client_rate=$(rate_of "$client_save")
  differing=$(comm -23 "$work/local.records" <(records_of "$client_save") | wc -l)
  rm -rf "$client_save"
  printf "  %-26s %14s samples/s\n" "local" "$local_rate"
  printf "  %-26s %14s samples/s  %s of local, differing: %s\n" "client mode (1 process)" "$client_rate" \
    "$(awk -v r="$client_rate" -v l="$local_rate" 'BEGIN { printf "%.0f %%", 100 * r / l }')" "$differing"

  one_rate=""
  for processes in $processes_list; do
    rm -rf "$work/share"
    for ((p = 0; p < processes; p++)); do
      mkdir -p "$work/share/in-$p"
    done
    for i in "${!files[@]}"; do
      ln -s "${files[$i]}" "$work/share/in-$((i % processes))/"
    done
    server_cpu=$(cpu_of "$server_pid")
    began=$(date +%s.%N)
    pids=()
    for ((p = 0; p < processes; p++)); do
      /usr/bin/time -f '%U %S' -o "$work/share/time-$p" "${pin[@]}" "$exe" -i "$work/share/in-$p" \
        -s "$work/share/out-$p" "${common[@]}" --port "$port" --num_callers 2 \
        >"$work/share/run-$p.log" 2>&1 &
      pids+=($!)
    done
    failed=0
    for pid in "${pids[@]}"; do
      wait "$pid" || failed=$((failed + 1))
    done
    ended=$(date +%s.%N)
    server_cpu=$(awk -v a="$server_cpu" -v b="$(cpu_of "$server_pid")" 'BEGIN { printf "%.2f", b - a }')
    client_cpu=$(cat "$work/share"/time-* | awk '{ s += $1 + $2 } END { printf "%.2f", s }')
    rate=$(awk -v s="$total_samples" -v a="$began" -v b="$ended" 'BEGIN { printf "%.0f", s / (b - a) }')
    [ -z "$one_rate" ] && one_rate=$rate
    differing=$(comm -23 "$work/local.records" <(records_of "$work/share") | wc -l)
    printf "  %-26s %14s samples/s  %s of one process, failed: %d, differing: %s\n" \
      "$processes process(es) sharing" "$rate" \
      "$(awk -v r="$rate" -v o="$one_rate" 'BEGIN { printf "%.0f %%", 100 * r / o }')" "$failed" "$differing"
    printf "  %-26s CPU s per M samples: basecallers %s, server %s\n" "" \
      "$(awk -v c="$client_cpu" -v s="$total_samples" 'BEGIN { printf "%.2f", 1e6 * c / s }')" \
      "$(awk -v c="$server_cpu" -v s="$total_samples" 'BEGIN { printf "%.2f", 1e6 * c / s }')"
  done
  stop_server
done
