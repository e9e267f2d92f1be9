"""The project's own synthetic pore model.

Every 6-mer gets a mean current level (picoamperes) and a spread. The level
is built from per-position base contributions, strongest near the middle of
the k-mer as in a real pore constriction, plus a small k-mer specific term,
so that neighbouring k-mers are related and the table is learnable by a small
network, yet not a plain linear function of the bases.

The k-mer code is the base-4 number of its bases (A=0, C=1, G=2, T=3), the
oldest base in the most significant digit. The signal of the base at
sequence position i is drawn from the k-mer seq[i - 2 : i + 4].
"""

import numpy as np

BASES = "ACGT"
KMER_LEN = 6
# Position of the "current" base inside its k-mer.
KMER_CENTRE = 2
NUM_KMERS = 4 ** KMER_LEN

# Per-position weight of a base's contribution to the level, in pA.
POSITION_WEIGHTS = np.array([3.0, 8.0, 14.0, 12.0, 6.0, 3.0])
KMER_RESIDUAL_PA = 3.0
LEVEL_MEAN_PA = 92.0
LEVEL_MIN_PA, LEVEL_MAX_PA = 50.0, 150.0
SPREAD_MIN_PA, SPREAD_MAX_PA = 1.0, 2.2

DEFAULT_SEED = 1


class PoreModel:
    """Table of level and spread for each of the 4096 6-mers."""

    def __init__(self, seed=DEFAULT_SEED):
        rng = np.random.default_rng([seed, 0x504F5245])
        contrib = rng.standard_normal((KMER_LEN, 4))
        contrib -= contrib.mean(axis=1, keepdims=True)
        contrib /= contrib.std(axis=1, keepdims=True)
        codes = np.arange(NUM_KMERS)
        level = np.full(NUM_KMERS, LEVEL_MEAN_PA)
        for p in range(KMER_LEN):
            digit = (codes >> (2 * (KMER_LEN - 1 - p))) & 3
            level += POSITION_WEIGHTS[p] * contrib[p, digit]
        level += KMER_RESIDUAL_PA * rng.standard_normal(NUM_KMERS)
        self.level = np.clip(level, LEVEL_MIN_PA, LEVEL_MAX_PA)
        self.spread = rng.uniform(SPREAD_MIN_PA, SPREAD_MAX_PA, NUM_KMERS)
        self.seed = seed

    def kmer_codes(self, seq_codes, left_flank, right_flank):
        """K-mer code of every base of seq_codes (uint8 array of 0..3).

        The flanks supply the bases before and after the sequence that the
        first and last k-mers need: KMER_CENTRE bases on the left and
        KMER_LEN - KMER_CENTRE - 1 on the right.
        """
        full = np.concatenate([left_flank, seq_codes, right_flank]).astype(np.int64)
        n = len(seq_codes)
        code = np.zeros(n, dtype=np.int64)
        for p in range(KMER_LEN):
            code = code * 4 + full[p:p + n]
        return code

    def write_tsv(self, path):
        with open(path, "w") as out:
            out.write("kmer\tlevel_mean\tlevel_stdv\n")
            for code in range(NUM_KMERS):
                kmer = "".join(BASES[(code >> (2 * (KMER_LEN - 1 - p))) & 3]
                               for p in range(KMER_LEN))
                out.write(f"{kmer}\t{self.level[code]:.3f}\t{self.spread[code]:.3f}\n")


def encode(seq):
    table = np.full(256, 255, dtype=np.uint8)
    for i, b in enumerate(BASES):
        table[ord(b)] = i
    codes = table[np.frombuffer(seq.encode("ascii"), dtype=np.uint8)]
    if (codes == 255).any():
        raise ValueError("sequence holds a letter other than A, C, G, T")
    return codes


def decode(codes):
    return "".join(BASES[c] for c in codes)


def reverse_complement(seq):
    return seq.translate(str.maketrans("ACGT", "TGCA"))[::-1]
