#!/bin/sh
# Forward-pass speed of the bundled model in this engine against PyTorch on
# the CPU: one thread at batch 1, and all cores (one runner per thread
# against torch's best batched throughput). Not part of CI.
#
#   bench/compare_torch.sh [BUILD_DIR] [options of compare_torch.py]
#
# BUILD_DIR is a build folder configured with -DQUARRO_BUILD_BENCH=ON
# (default: build-bench next to this folder); its identity_bench target is
# built first. Other developers' work on the same machine skews the
# all-cores figures: compare_torch.py prints the load before and after.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-bench}
[ $# -gt 0 ] && shift
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DQUARRO_BUILD_TESTS=OFF -DQUARRO_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target identity_bench >/dev/null
exec /usr/bin/python3 "$here/compare_torch.py" --engine "$build/bench/identity_bench" "$@"
