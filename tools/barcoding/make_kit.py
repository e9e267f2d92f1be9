#!/usr/bin/python3
"""Writes the project's own synthetic barcoding kit into data/barcoding/.

Twelve random 24-base barcodes BC01 .. BC12, drawn from a seeded generator:
GC content 40 to 60 %, no run of one base longer than 3, an edit distance of
at least 10 between any two of the barcodes and their reverse complements
(a barcode against its own reverse complement included). Each barcode is
also scored, with the kit's own alignment settings, against every other
barcode and reverse complement, shifted within short random flanks: those
scores must stay below MAX_FOREIGN_SCORE per barcode base, far below the
kit's min_score. Within a full 150-base window of random flanks the score
of any 24-mer rises towards 50 by chance alone; the generator reports the
highest such score it sees and requires it to stay below min_score.

Files written:
  configuration.cfg              barcoding options of the kit
  syn_barcodes.fasta             the twelve barcodes
  syn_arrangements.ini           kit SYN-BC12: the same barcode at both ends
  syn_arrangements_single.ini    kit SYN-RB12: a barcode at the front only
  syn_matrix.tsv                 +100 for a match, -100 for a mismatch

Needs numpy. Run from the repository root:
  /usr/bin/python3 tools/barcoding/make_kit.py
"""

import os
import random

import numpy as np

OUT_DIR = os.path.join("data", "barcoding")
SEED = 2025
COUNT = 12
LENGTH = 24
MIN_EDIT_DISTANCE = 10
MAX_FOREIGN_SCORE = 40.0
SHORT_FLANK = 4       # shifts of a few bases either way
FLANK = 63            # window = flank + barcode + flank = 150 bases
FLANK_TRIALS = 4
MATCH, MISMATCH = 100, -100
BARCODE_GAP = 100     # a barcode base against a gap (the *_gap1 options)
WINDOW_GAP = 100      # a window base inside the barcode (open_gap2)
MIN_SCORE = 60
KITS = ("SYN-BC12", "SYN-RB12")

COMPLEMENT = str.maketrans("ACGT", "TGCA")


def revcomp(seq):
    return seq.translate(COMPLEMENT)[::-1]


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def fit_score(barcode, window):
    """Best score of the whole barcode against the window, the window's bases
    before and after the barcode free: the kit's settings in the aligner."""
    w = np.frombuffer(window.encode(), dtype=np.uint8)
    cols = np.arange(len(w) + 1, dtype=np.int64)
    row = np.zeros(len(w) + 1, dtype=np.int64)  # no barcode base used yet
    m = len(barcode)
    for i, base in enumerate(barcode.encode(), 1):
        sub = np.where(w == base, MATCH, MISMATCH)
        best = row - BARCODE_GAP                        # barcode base against a gap
        best[1:] = np.maximum(best[1:], row[:-1] + sub)  # aligned pair
        if i < m:
            # window bases inside the barcode cost WINDOW_GAP each
            row = np.maximum.accumulate(best + WINDOW_GAP * cols) - WINDOW_GAP * cols
        else:
            row = np.maximum.accumulate(best)            # trailing window bases are free
    return row[-1] / m


def acceptable(seq):
    gc = sum(c in "GC" for c in seq)
    if not 0.4 * LENGTH <= gc <= 0.6 * LENGTH:
        return False
    run = 1
    for a, b in zip(seq, seq[1:]):
        run = run + 1 if a == b else 1
        if run > 3:
            return False
    return True


def draw_barcodes(rng):
    chosen = []
    while len(chosen) < COUNT:
        seq = "".join(rng.choice("ACGT") for _ in range(LENGTH))
        if not acceptable(seq):
            continue
        others = [s for c in chosen for s in (c, revcomp(c))]
        if edit_distance(seq, revcomp(seq)) < MIN_EDIT_DISTANCE:
            continue
        if any(edit_distance(seq, o) < MIN_EDIT_DISTANCE for o in others):
            continue
        if foreign_score(seq, others + [revcomp(seq)], rng, SHORT_FLANK) >= MAX_FOREIGN_SCORE:
            continue
        if any(foreign_score(o, [seq, revcomp(seq)], rng, SHORT_FLANK) >= MAX_FOREIGN_SCORE
               for o in chosen):
            continue
        chosen.append(seq)
    return chosen


def foreign_score(barcode, others, rng, flank):
    best = -1e9
    for other in others:
        for _ in range(FLANK_TRIALS):
            left = "".join(rng.choice("ACGT") for _ in range(flank))
            right = "".join(rng.choice("ACGT") for _ in range(flank))
            best = max(best, fit_score(barcode, left + other + right))
    return best


def check(barcodes, rng):
    """Repeats every test over the finished set, with fresh flanks."""
    every = [s for b in barcodes for s in (b, revcomp(b))]
    worst_shifted = -1e9
    worst_window = -1e9
    for b in barcodes:
        assert acceptable(b), b
        for other in every:
            if other != b:
                assert edit_distance(b, other) >= MIN_EDIT_DISTANCE, (b, other)
        foreign = [o for o in every if o != b]
        worst_shifted = max(worst_shifted, foreign_score(b, foreign, rng, SHORT_FLANK))
        worst_window = max(worst_window, foreign_score(b, foreign, rng, FLANK))
        flank = "".join(rng.choice("ACGT") for _ in range(FLANK))
        assert fit_score(b, flank + b + flank[::-1]) == MATCH
    assert worst_shifted < MAX_FOREIGN_SCORE, worst_shifted
    assert worst_window < MIN_SCORE, worst_window
    for kit in KITS:
        assert " " not in kit and "," not in kit and "KVQ" not in kit
        assert "unclassified" not in kit
    return worst_shifted, worst_window


def write(name, text):
    with open(os.path.join(OUT_DIR, name), "w", newline="\n") as f:
        f.write(text)


def main():
    rng = random.Random(SEED)
    barcodes = draw_barcodes(rng)
    shifted, window = check(barcodes, rng)
    os.makedirs(OUT_DIR, exist_ok=True)

    write("syn_barcodes.fasta", "".join(
        ">BC%02d\n%s\n" % (k + 1, seq) for k, seq in enumerate(barcodes)))

    bases = "ACGT"
    lines = ["# Synthetic kit: %d for a match, %d for a mismatch" % (MATCH, MISMATCH),
             "\t".join(["base"] + list(bases))]
    for r in bases:
        lines.append("\t".join([r] + [str(MATCH if r == c else MISMATCH) for c in bases]))
    write("syn_matrix.tsv", "\n".join(lines) + "\n")

    family = (
        "[loading_options]\n"
        "barcodes_filename = syn_barcodes.fasta\n"
        "\n"
        "[{section}%02i]\n"
        "kit = {kit}\n"
        "compatible_kits = {kit}\n"
        "normalised_id = barcode%02i\n"
        "barcode1 = BC%02i\n"
        "{rear}"
        "scoring_function = MAX\n"
        "first_index = 1\n"
        "last_index = {count}\n")
    header = ("; Synthetic kit {kit}: {what}. Written by tools/barcoding/make_kit.py.\n")
    write("syn_arrangements.ini",
          header.format(kit=KITS[0], what="the same barcode at both ends of a read") +
          family.format(section="synbc", kit=KITS[0], rear="barcode2 = BC%02i\n", count=COUNT))
    write("syn_arrangements_single.ini",
          header.format(kit=KITS[1], what="one barcode at the front of a read") +
          family.format(section="synrb", kit=KITS[1], rear="", count=COUNT))

    write("configuration.cfg",
          "# Barcoding options of the synthetic kits (tools/barcoding/make_kit.py).\n"
          "# A perfect barcode scores %d per base; %d allows about four\n"
          "# substitutions in %d bases. Read bases around the barcode are free.\n"
          "arrangements_files = syn_arrangements.ini syn_arrangements_single.ini\n"
          "score_matrix_filename = syn_matrix.tsv\n"
          "start_gap1 = %d\n"
          "end_gap1 = %d\n"
          "open_gap1 = %d\n"
          "extend_gap1 = %d\n"
          "start_gap2 = 0\n"
          "end_gap2 = 0\n"
          "open_gap2 = %d\n"
          "extend_gap2 = %d\n"
          "min_score = %d\n"
          "front_window_size = 150\n"
          "rear_window_size = 150\n"
          % (MATCH, MIN_SCORE, LENGTH, BARCODE_GAP, BARCODE_GAP, BARCODE_GAP, BARCODE_GAP,
             WINDOW_GAP, WINDOW_GAP, MIN_SCORE))
    print("wrote %d barcodes; highest score per base against another barcode or reverse "
          "complement: %.1f shifted by up to %d bases, %.1f within a %d-base window"
          % (len(barcodes), shifted, SHORT_FLANK, window, 2 * FLANK + LENGTH))


if __name__ == "__main__":
    main()
