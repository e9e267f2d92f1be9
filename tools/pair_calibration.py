#!/usr/bin/python3
"""Fit the paired-read caller's non-pair rule and quality calibration on
simulated read pairs, and check both on held-out pairs.

  tools/pair_calibration.py [--build build] [--work pair-calibration]
                            [--config data/dna_qro001_1d2.cfg] [--write]
  tools/pair_calibration.py --make-heldout tests/data/pairs_heldout
  tools/pair_calibration.py --evaluate SIM_DIR [--build build] [--work DIR]

The fit starts from the single-read calls the pairs are made of, so it must
be run again whenever the single-read model (data/dna_qro001_fast.cfg and
its model) or the paired model changes. It needs a build of
quarro_basecaller and quarro_basecaller_1d2, and the held-out set (made once
with --make-heldout, committed, and independent of any model).

1. The simulator makes the training pairs (two sets, short and longer
   reads; every molecule read twice). quarro_basecaller calls them with
   fast5 output.
2. An index file lists every true pair, and for each of them two non-pairs:
   its first read with another molecule's second read (a complement strand,
   but of another molecule) and with another molecule's first read. Each
   candidate sits on a channel of its own, so that nothing else pairs.
3. quarro_basecaller_1d2 calls the pairs and, apart (a paired call is named
   after its first read), the non-pairs with the configuration under test,
   the non-pair rule switched off and the qualities written as
   4 q + 1 (q = -10 log10(1 - p) of the caller's base probability p; the
   factor keeps quarters of a unit, the offset keeps q = 0 above the floor
   of 1).
4. Non-pair rule: the log gives each pair's label agreement (the share of
   the longer strand's prior labels that the prior alignment pairs with an
   equal label of the other strand). The least agreement is the value
   between the two classes that misjudges the smallest shares of true pairs
   and of non-pairs together; where the classes do not overlap, the middle
   of the gap between them.
5. Qualities: every called base of a true pair's call gets its errors from
   one best alignment to read 1's truth (1 for a mismatch or an inserted
   base, plus the truth bases missing just before it: they add up to the
   edit distance). The errors are fitted as Poisson counts with mean
   10^(-(scale q + offset) / 10) by maximum likelihood, which makes the
   predicted errors add up to the measured ones; the offset is then moved
   so that this still holds after the caller's rounding and its floor of 1.
6. The held-out set is called with the fitted values: the predicted mean
   error (the mean of 10^(-Q/10) over the called bases) is held against
   the measured one (edit distance / called bases), and the label
   agreements of its pairs and non-pairs against the least agreement.

With --write the three values replace those of --config ("min_label_agreement",
"qscore_scale", "qscore_offset"). The script prints what it measured and
exits 1 when the held-out check fails (predicted mean error more than 20 %
off the measured one, or a non-pair called); the values are written all the
same, and the calibration test will fail on them too. --evaluate runs step
6 alone on any simulator folder made with --pair-share, with --config as it
is, and also holds the single-read calls' qualities against their errors.
"""

import argparse
import csv
import math
import os
import re
import shutil
import subprocess
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "train"))

from identity import base_errors, read_sequences  # noqa: E402
from pair_accuracy import read_fastq_folder, read_pairs_table  # noqa: E402

PYTHON = sys.executable
SIMULATOR = os.path.join(ROOT, "tools", "simulator", "simulate.py")

# The simulated sets: every molecule read twice. The genome is large enough
# that two molecules seldom overlap: a non-pair must not share its sequence
# by chance.
PAIRS = ["--pair-share", "1.0", "--contig-sizes", "1000000", "--formats", "multi"]
# Each read with a law of its own drawn around the default one (mean dwell,
# noise, speed spread), so that the pairs range from easy to hard.
FAMILY = ["--dwell-mean", "7:11", "--noise-scale", "0.8:1.2", "--speed-sd", "0:0.2"]
SHORT = ["--length-median", "320", "--length-sigma", "0.3", "--length-min", "200", "--length-max", "480"]
LONG = ["--length-median", "900", "--length-sigma", "0.5", "--length-min", "200", "--length-max", "3000"]
# Training: short reads as in the committed sets, and longer ones, whose
# calls are more accurate per base (the first and last bases of a paired
# call are often wrong, whatever their qualities say).
TRAINING = [(4711, 160, SHORT + FAMILY), (4717, 48, LONG + FAMILY)]
# Held out and committed: short reads of the default law, to stay small.
HELDOUT = (4723, 36, SHORT)

# Qualities of the fitting run: 4 q + 1.
FIT_SCALE = 4.0
FIT_OFFSET = 1.0
MIN_QUALITY = 1.0
MAX_QUALITY = 90.0

AGREEMENT = re.compile(r"ead pair \('([^']*)', '([^']*)'\)[^\n]*?label agreement ([0-9]+\.[0-9]+)")


def run(command, **kwargs):
    print("+ " + " ".join(command), file=sys.stderr)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)


def simulate(out, seed, molecules, options):
    shutil.rmtree(out, ignore_errors=True)
    run([PYTHON, SIMULATOR, "--out", out, "--seed", str(seed), "--num-reads", str(molecules),
         "--reads-per-file", str(2 * molecules)] + PAIRS + options)
    # The genome is not needed and would only take room.
    os.remove(os.path.join(out, "reference.fasta"))


def read_pairs(sim):
    return read_pairs_table(os.path.join(sim, "pairs.tsv"))


def basecall(build, sim, save):
    shutil.rmtree(save, ignore_errors=True)
    run([os.path.join(build, "apps", "basecaller", "quarro_basecaller"), "-i", os.path.join(sim, "multi"),
         "-s", save, "-c", os.path.join(ROOT, "data", "dna_qro001_fast.cfg"),
         "--data_path", os.path.join(ROOT, "data"), "--fast5_out", "--disable_pings", "--quiet"])


def write_index(summary, pairs, out, non_pairs):
    """An index file of the pairs (channel "p<k>") or, with non_pairs, of
    two non-pairs per pair (channels "n<k>" and "r<k>"); apart, because a
    paired call is named after its first read. Returns the candidates."""
    with open(summary) as handle:
        rows = {row["read_id"]: row for row in csv.DictReader(handle, delimiter="\t")}
    columns = ["filename", "read_id", "run_id", "channel", "start_time", "duration",
               "sequence_length_template"]
    with open(out, "w") as handle:
        handle.write("\t".join(columns) + "\n")

        def candidate(channel, first, second):
            for read_id, start in ((first, "10.0"), (second, "11.1")):
                row = rows[read_id]
                handle.write("\t".join([row["filename"], read_id, row["run_id"], channel, start, "1.0",
                                        "300"]) + "\n")
            candidates.append((first, second))

        candidates = []
        for k, (first, second) in enumerate(pairs):
            if not non_pairs:
                candidate("p%d" % k, first, second)
                continue
            other = pairs[(k + 1) % len(pairs)]
            candidate("n%d" % k, first, other[1])
            candidate("r%d" % k, first, other[0])
    return candidates


def call_pairs(build, config, workspace, index, save, options):
    shutil.rmtree(save, ignore_errors=True)
    run([os.path.join(build, "apps", "basecaller_1d2", "quarro_basecaller_1d2"), "-c", config,
         "--data_path", os.path.join(ROOT, "data"), "-i", workspace, "-f", index, "-s", save,
         "--disable_pings", "--quiet"] + options)


def read_agreements(save):
    agreements = {}
    for name in os.listdir(save):
        if name.startswith("quarro_basecaller_1d2_log-"):
            with open(os.path.join(save, name)) as handle:
                for first, second, value in AGREEMENT.findall(handle.read()):
                    agreements[(first, second)] = float(value)
    return agreements


def read_summary(save):
    with open(os.path.join(save, "sequencing_summary.txt")) as handle:
        return {(row["read_id1"], row["read_id2"]): row for row in csv.DictReader(handle, delimiter="\t")}


def least_agreement(pairs, non_pairs):
    """The cut between the two classes (see the module text)."""
    pairs = sorted(pairs)
    non_pairs = sorted(non_pairs)
    if not pairs or not non_pairs:
        raise SystemExit("the fit needs pairs and non-pairs")
    if non_pairs[-1] < pairs[0]:
        return 0.5 * (non_pairs[-1] + pairs[0])
    values = sorted(set(pairs + non_pairs))
    cuts = [0.5 * (a + b) for a, b in zip(values, values[1:])] or values
    cost = [sum(v < c for v in pairs) / len(pairs) + sum(v >= c for v in non_pairs) / len(non_pairs)
            for c in cuts]
    return cuts[int(np.argmin(cost))]


def caller_quality(q, scale, offset):
    """The quality the caller writes for raw quality q."""
    value = np.clip(scale * q + offset, MIN_QUALITY, MAX_QUALITY)
    return np.round(value)


def fit_quality(q, errors):
    """scale and offset of the Poisson fit of the errors (see the module
    text)."""
    q = np.asarray(q, dtype=np.float64)
    errors = np.asarray(errors, dtype=np.float64)
    ln10 = math.log(10.0) / 10.0
    # ln mean = -(scale q + offset) ln10: a Poisson regression with a log link.
    design = np.stack([-q * ln10, -np.ones_like(q) * ln10], axis=1)
    params = np.array([1.0, float(-10.0 * math.log10(max(errors.mean(), 1e-6)))])
    for _ in range(100):
        mean = np.exp(design @ params)
        gradient = design.T @ (errors - mean)
        hessian = (design * mean[:, None]).T @ design
        step = np.linalg.solve(hessian, gradient)
        params = params + step
        if np.max(np.abs(step)) < 1e-9:
            break
    scale, offset = float(params[0]), float(params[1])

    # The caller rounds and floors: move the offset until its predicted
    # errors still add up to the measured ones.
    def excess(b):
        return np.sum(10.0 ** (-caller_quality(q, scale, b) / 10.0)) - errors.sum()

    low, high = offset - 20.0, offset + 20.0
    for _ in range(60):
        middle = 0.5 * (low + high)
        if excess(middle) > 0:
            low = middle
        else:
            high = middle
    return scale, 0.5 * (low + high)


def quality_data(save, truth, pairs, scale, offset):
    """Raw qualities and errors of every called base of the true pairs."""
    calls = read_fastq_folder(save, qualities=True)
    raw, errors = [], []
    for first, _ in pairs:
        if first not in calls:
            continue
        sequence, qualities = calls[first]
        values = np.frombuffer(qualities.encode("ascii"), dtype=np.uint8).astype(np.float64) - 33.0
        raw.append((values - offset) / scale)
        errors.append(base_errors(sequence, truth[first]))
    return np.concatenate(raw), np.concatenate(errors)


def call_set(args, sim, name, options):
    """Basecalls a simulator folder, then calls its pairs and, apart, its
    non-pairs with the extra options. Returns (pairs, truth, save path of
    the pairs, save path of the non-pairs, the non-pairs)."""
    pairs = read_pairs(sim)
    truth = read_sequences(os.path.join(sim, "truth.fasta"))
    called = os.path.join(args.work, name + "-called")
    basecall(args.build, sim, called)
    summary = os.path.join(called, "sequencing_summary.txt")
    workspace = os.path.join(called, "workspace")
    saves = []
    non_pairs = []
    for kind in ("pairs", "non-pairs"):
        index = os.path.join(args.work, "%s-%s.tsv" % (name, kind))
        candidates = write_index(summary, pairs, index, kind == "non-pairs")
        if kind == "non-pairs":
            non_pairs = candidates
        save = os.path.join(args.work, "%s-%s" % (name, kind))
        call_pairs(args.build, args.config, workspace, index, save, options)
        saves.append(save)
    return pairs, truth, saves[0], saves[1], non_pairs


def predicted_and_measured(sequence, qualities, truth):
    """The errors a call's qualities predict (the sum of 10^(-Q/10)) and
    those it makes (its edit distance to the truth)."""
    values = np.frombuffer(qualities.encode("ascii"), dtype=np.uint8).astype(np.float64) - 33.0
    return float(np.sum(10.0 ** (-values / 10.0))), float(base_errors(sequence, truth).sum())


def single_read_errors(called, truth):
    """Predicted and measured mean error per base of the single-read calls
    the pairs start from, every read with a truth."""
    predicted = measured = bases = 0.0
    for read_id, (sequence, qualities) in read_fastq_folder(called, qualities=True).items():
        if read_id in truth and sequence:
            p, m = predicted_and_measured(sequence, qualities, truth[read_id])
            predicted += p
            measured += m
            bases += len(sequence)
    return predicted / max(bases, 1.0), measured / max(bases, 1.0)


def evaluate(args, sim, name, options):
    """Calls a simulated set (with the extra options); returns a dict of
    what it measured."""
    pairs, truth, pair_save, non_pair_save, non_pairs = call_set(args, sim, name, options)
    summary = read_summary(pair_save)
    calls = read_fastq_folder(pair_save, qualities=True)
    predicted = measured = bases = 0.0
    passes = accurate = agree = 0
    for first, second in pairs:
        if first not in calls:
            continue
        sequence, qualities = calls[first]
        pair_predicted, errors = predicted_and_measured(sequence, qualities, truth[first])
        predicted += pair_predicted
        measured += errors
        bases += len(sequence)
        passing = summary[(first, second)]["passes_filtering"] == "TRUE"
        good = errors / max(len(sequence), 1) <= 10.0 ** (-0.7)
        passes += passing
        accurate += good
        agree += passing == good
    non_pair_summary = read_summary(non_pair_save)
    single_predicted, single_measured = single_read_errors(os.path.join(args.work, name + "-called"), truth)
    return {
        "pairs": len(pairs),
        "called pairs": sum(1 for key in pairs if summary[key]["sequence_length"] != "0"),
        "non-pairs": len(non_pairs),
        "called non-pairs": sum(1 for key in non_pairs if non_pair_summary[key]["sequence_length"] != "0"),
        "predicted mean error": predicted / bases,
        "measured mean error": measured / bases,
        "passing": passes,
        "accurate enough to pass": accurate,
        "filter agrees with accuracy": agree,
        "single-read predicted mean error": single_predicted,
        "single-read measured mean error": single_measured,
    }


def report(result, name):
    for key, value in result.items():
        print("%s %s\t%s" % (name, key, ("%.4f" % value) if isinstance(value, float) else value))
    ratio = result["predicted mean error"] / result["measured mean error"]
    print("%s predicted / measured\t%.3f" % (name, ratio))
    print("%s single-read predicted / measured\t%.3f"
          % (name, result["single-read predicted mean error"] / result["single-read measured mean error"]))
    return ratio


def write_config(path, values):
    with open(path) as handle:
        text = handle.read()
    for key, value in values.items():
        pattern = re.compile(r"^%s\s*=.*$" % re.escape(key), re.MULTILINE)
        if not pattern.search(text):
            raise SystemExit("%s has no line for %s" % (path, key))
        text = pattern.sub("%s = %s" % (key, value), text)
    with open(path, "w") as handle:
        handle.write(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="build tree with both programs")
    parser.add_argument("--work", default="pair-calibration", help="working folder (emptied parts are remade)")
    parser.add_argument("--config", default=os.path.join(ROOT, "data", "dna_qro001_1d2.cfg"))
    parser.add_argument("--heldout", default=os.path.join(ROOT, "tests", "data", "pairs_heldout"))
    parser.add_argument("--write", action="store_true", help="write the fitted values into --config")
    parser.add_argument("--make-heldout", metavar="DIR", help="only simulate the held-out set into DIR")
    parser.add_argument("--evaluate", metavar="DIR",
                        help="only call the simulated pairs of DIR (and their non-pairs) with --config as it is")
    args = parser.parse_args(argv)

    if args.make_heldout:
        simulate(args.make_heldout, *HELDOUT)
        return 0
    if args.evaluate:
        os.makedirs(args.work, exist_ok=True)
        report(evaluate(args, args.evaluate, "evaluated", []), os.path.basename(os.path.normpath(args.evaluate)))
        return 0

    os.makedirs(args.work, exist_ok=True)
    true_values, false_values, q, errors = [], [], [], []
    molecules = 0
    for k, (seed, count, options) in enumerate(TRAINING):
        sim = os.path.join(args.work, "train-%d" % k)
        simulate(sim, seed, count, options)
        pairs, truth, pair_save, non_pair_save, non_pairs = call_set(
            args, sim, "train-%d" % k,
            ["--qscore_scale", str(FIT_SCALE), "--qscore_offset", str(FIT_OFFSET), "--min_label_agreement", "0"])
        molecules += len(pairs)
        pair_agreements = read_agreements(pair_save)
        non_pair_agreements = read_agreements(non_pair_save)
        true_values += [pair_agreements[key] for key in pairs if key in pair_agreements]
        false_values += [non_pair_agreements[key] for key in non_pairs if key in non_pair_agreements]
        raw, wrong = quality_data(pair_save, truth, pairs, FIT_SCALE, FIT_OFFSET)
        q.append(raw)
        errors.append(wrong)
    q = np.concatenate(q)
    errors = np.concatenate(errors)
    agreement = least_agreement(true_values, false_values)
    scale, offset = fit_quality(q, errors)

    print("training pairs\t%d (%d called bases, measured mean error %.4f)" % (molecules, len(q), errors.mean()))
    print("label agreement of pairs\t%.4f .. %.4f" % (min(true_values), max(true_values)))
    print("label agreement of non-pairs\t%.4f .. %.4f" % (min(false_values), max(false_values)))
    print("min_label_agreement\t%.4f" % agreement)
    print("qscore_scale\t%.4f" % scale)
    print("qscore_offset\t%.4f" % offset)

    result = evaluate(args, args.heldout, "heldout",
                      ["--qscore_scale", "%.6f" % scale, "--qscore_offset", "%.6f" % offset,
                       "--min_label_agreement", "%.6f" % agreement])
    ratio = report(result, "held-out")

    if args.write:
        write_config(args.config, {"min_label_agreement": "%.4f" % agreement,
                                   "qscore_scale": "%.4f" % scale, "qscore_offset": "%.4f" % offset})
        print("written to\t%s" % args.config)
    return 0 if abs(ratio - 1.0) <= 0.2 and result["called non-pairs"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
