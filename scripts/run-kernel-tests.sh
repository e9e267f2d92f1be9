#!/usr/bin/env bash
# The engine's tests and the whole-run determinism tests once more under
# two of OpenBLAS's kernels, whatever the machine's environment says: its
# Haswell kernel, and the one it picks for the processor itself. Results
# must not depend on either.
#   scripts/run-kernel-tests.sh [build folder]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# One test program with the given environment; its output only on failure.
run_suite() {
  local folder=$1 exe=$2 filter=$3
  shift 3
  if (cd "$build/tests/$folder" && "$@" "./$exe" --gtest_brief=1 --gtest_filter="$filter") > "$log" 2>&1; then
    echo "$exe: $(grep -F '[  PASSED  ]' "$log")"
  else
    cat "$log"
    echo "$exe failed ($*)"
    return 1
  fi
}

for kernel in Haswell chosen; do
  if [ "$kernel" = Haswell ]; then
    setting=(env OPENBLAS_CORETYPE=Haswell)
    echo "== engine and determinism tests, OPENBLAS_CORETYPE=Haswell"
  else
    setting=(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE)
    echo "== engine and determinism tests, OPENBLAS_CORETYPE unset"
  fi
  run_suite nn nn_tests '*' "${setting[@]}"
  run_suite decode decode_tests '*' "${setting[@]}"
  run_suite pipeline pipeline_tests 'WholeReadCall.*:ChunkCallerCpu*' "${setting[@]}"
  run_suite apps basecall_server_tests '*RunDeterminism*:ClientModeRunTest.*:SharedServerRunTest.*' "${setting[@]}"
done
