#!/usr/bin/python3
"""Writes the alignment test fixtures from a fixed seed:

  references.fasta  chr1 (3000 bases) and chr2 (1000 bases; bases 300-699
                    repeat chr1's 2500-2899, so reads there have a second hit)
  reads.fasta       exact, reverse-complemented, noisy (about 8 % errors),
                    chimeric, repeat-spanning, in-repeat (two hits), short and
                    random reads
  expected.sam      what "minimap2 -a references.fasta reads.fasta" writes

Run from this folder: /usr/bin/python3 make_fixtures.py
"""

import random
import subprocess

COMPLEMENT = str.maketrans("ACGT", "TGCA")


def reverse_complement(seq):
    return seq.translate(COMPLEMENT)[::-1]


def mutate(rng, seq, rate):
    out = []
    for base in seq:
        x = rng.random()
        if x < rate / 3:
            continue  # deletion
        if x < 2 * rate / 3:
            out.append(rng.choice("ACGT".replace(base, "")))  # substitution
        elif x < rate:
            out.append(base + rng.choice("ACGT"))  # insertion
        else:
            out.append(base)
    return "".join(out)


def main():
    rng = random.Random(27)
    chr1 = "".join(rng.choice("ACGT") for _ in range(3000))
    chr2 = "".join(rng.choice("ACGT") for _ in range(1000))
    chr2 = chr2[:300] + chr1[2500:2900] + chr2[700:]
    with open("references.fasta", "w") as out:
        out.write(f">chr1\n{chr1}\n>chr2 a repeat of chr1 inside\n{chr2}\n")

    reads = [
        ("chr1_exact", chr1[100:1300]),
        ("chr1_rc", reverse_complement(chr1[400:1600])),
        ("chr2_exact", chr2[0:280]),
        ("chimera", chr1[0:700] + reverse_complement(chr2[750:1000])),
        ("repeat", chr1[2450:2950]),
        ("inside_repeat", chr1[2520:2880]),
        ("short", chr1[1000:60 + 1000]),
        ("random", "".join(rng.choice("ACGT") for _ in range(900))),
    ]
    for i in range(12):
        length = rng.randint(300, 1500)
        start = rng.randint(0, len(chr1) - length)
        seq = mutate(rng, chr1[start:start + length], 0.08)
        if i % 2:
            seq = reverse_complement(seq)
        reads.append((f"noisy_{i}", seq))
    with open("reads.fasta", "w") as out:
        for name, seq in reads:
            out.write(f">{name}\n{seq}\n")

    sam = subprocess.run(["minimap2", "-a", "references.fasta", "reads.fasta"],
                         check=True, capture_output=True, text=True).stdout
    with open("expected.sam", "w") as out:
        out.write(sam)


if __name__ == "__main__":
    main()
