#!/usr/bin/env bash
# The main job of `make run`: basecall the bundled example reads with the
# bundled model into ./out (fastq, sequencing summary, telemetry, logs).
set -euo pipefail
build=${1:-build}
exe="$build/apps/basecaller/quarro_basecaller"
if [ ! -x "$exe" ]; then
  echo "quarro_basecaller is not built in $build" >&2
  exit 1
fi
"$exe" --input_path examples/reads --save_path out \
  --flowcell FLO-QRO001 --kit SQK-QRO001 --data_path data
echo
echo "Output in ./out:"
ls -1 out
