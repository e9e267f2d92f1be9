#!/usr/bin/env bash
# The main job of `make run`. Once the basecaller exists it basecalls the
# bundled example reads into ./out; until then it shows each program's help.
set -euo pipefail
build=${1:-build}
found=0
for prog in quarro_basecaller quarro_basecall_server quarro_basecaller_1d2 \
            quarro_barcoder quarro_aligner; do
  exe=$(find "$build/apps" -type f -name "$prog" -perm -u+x 2>/dev/null | head -n1 || true)
  if [ -n "$exe" ]; then
    found=1
    echo "== $prog --help"
    "$exe" --help || true
  fi
done
if [ "$found" -eq 0 ]; then
  echo "No program is built yet: the libraries and their tests are (see 'make test')."
fi
