#!/usr/bin/python3
"""Reference outputs of the bundled model, computed in torch, for the engine's
tests to compare against:

  torch_calls.fasta   the call of every read of the folder's multi-read
                      files: the template as the trimmer finds it,
                      normalised by its median and MAD, run as one chunk and
                      Viterbi-decoded; the header gives the template start,
                      the median and MAD used (pA) and the identity against
                      the truth
  model_chunk.txt     one chunk: its normalised samples and the network's 40
                      transition scores per output row (engine and torch
                      should agree within 1e-4)

model_chunk.txt is plain text: a line "samples N", N lines of one value, a
line "scores T 40", T lines of 40 values.

  reference_outputs.py --model data/dna_qro001_fast.json --folder tests/data/simulated
"""

import argparse
import glob
import os
import sys

# torch runs its own threads; a threaded BLAS underneath them oversubscribes
# the cores and slows torch down several times.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from evaluate import call_input, fast5_reads, prepare_read  # noqa: E402
from export_tremby import load_model  # noqa: E402
from identity import identity, read_sequences  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", required=True)
    ap.add_argument("--folder", required=True, help="simulator output folder (multi/, truth.fasta)")
    ap.add_argument("--chunk-samples", type=int, default=1000)
    args = ap.parse_args(argv)
    torch.set_num_threads(2)
    net = load_model(args.model)
    truth = read_sequences(os.path.join(args.folder, "truth.fasta"))
    paths = sorted(glob.glob(os.path.join(args.folder, "multi", "*.fast5")))
    lines, ids, chunk = [], [], None
    for read_id, raw, offset, pa_scale in fast5_reads(paths):
        t, x, med, mad = prepare_read(raw, offset, pa_scale)
        call = call_input(net, x)
        ident = identity(call, truth[read_id])
        ids.append(ident)
        lines.append(f">{read_id} template_start={t} median_pa={med:.4f} mad_pa={mad:.4f} "
                     f"identity={ident:.4f}\n{call}\n")
        if chunk is None:
            xc = x[:args.chunk_samples]
            with torch.no_grad():
                chunk = (xc, net(torch.from_numpy(xc)[None])[:, 0].numpy())
    with open(os.path.join(args.folder, "torch_calls.fasta"), "w") as out:
        out.writelines(lines)
    xc, sc = chunk
    with open(os.path.join(args.folder, "model_chunk.txt"), "w") as out:
        out.write(f"samples {len(xc)}\n")
        out.writelines(f"{v:.9g}\n" for v in xc)
        out.write(f"scores {sc.shape[0]} {sc.shape[1]}\n")
        for row in sc:
            out.write(" ".join(f"{v:.7g}" for v in row) + "\n")
    print(f"{len(ids)} reads, median identity {np.median(ids):.4f} -> {args.folder}")


if __name__ == "__main__":
    main()
