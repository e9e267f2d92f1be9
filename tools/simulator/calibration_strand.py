#!/usr/bin/python3
"""Write the project's own calibration strand: a FASTA file of one record of
random bases, the same bytes for the same arguments.

  /usr/bin/python3 tools/simulator/calibration_strand.py \
      --out data/qro001_calibration_strand.fasta

simulate.py --calib-fasta mixes reads of it into a simulated set; the
basecaller's --calib_detect finds them again.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import poremodel  # noqa: E402
import writers  # noqa: E402

DEFAULT_NAME = "qro001_calibration_strand"


def make_strand(seed, length):
    rng = np.random.default_rng([seed, 0x43414C42])
    return poremodel.decode(rng.integers(0, 4, length, dtype=np.uint8))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="FASTA file to write")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--length", type=int, default=3600)
    ap.add_argument("--name", default=DEFAULT_NAME)
    args = ap.parse_args(argv)
    if args.length < 1:
        ap.error("--length must be at least 1")
    seq = make_strand(args.seed, args.length)
    writers.write_fasta(args.out, [(args.name, f"random {args.length} bases, seed {args.seed}", seq)])


if __name__ == "__main__":
    main()
