#!/usr/bin/env bash
# Bounded libFuzzer runs over every fuzz target of a fuzz build, each
# seeded from its corpus folder under fuzz/corpus/<target> when one exists,
# then whole basecaller runs over mutated example reads.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-30}
status=0
skip_file=fuzz/ci-skip.txt
while IFS= read -r exe; do
  name=$(basename "$exe")
  if [ -f "$skip_file" ] && grep -qx "$name" "$skip_file"; then
    echo "== $name skipped (see $skip_file)"
    continue
  fi
  work=$(mktemp -d)
  seeds="fuzz/corpus/$name"
  args=("$work")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "== $name ($seconds s)"
  if ! "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -print_final_stats=1 "${args[@]}"; then
    status=1
  fi
  rm -rf "$work"
done < <(find "$build/fuzz" -type f -name '*_fuzz' -perm -u+x | sort)
# Whole basecaller runs over mutated copies of the example reads: exit 0,
# no signal, no read lost without a word (three targets' time).
basecaller="$build/apps/basecaller/quarro_basecaller"
if [ -x "$basecaller" ]; then
  echo "== whole basecaller runs over mutated reads ($((3 * seconds)) s)"
  if ! /usr/bin/python3 tools/fuzz_whole_run.py --basecaller "$basecaller" --seconds "$((3 * seconds))"; then
    status=1
  fi
fi
exit $status
