#!/usr/bin/python3
"""Checks of the mismatch table's labels, placing and counting: run with
/usr/bin/python3 -m unittest discover -s tools -p 'test_mismatch*'"""

import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mismatch_table as mt  # noqa: E402


class Labels(unittest.TestCase):
    def test_move_table_labels(self):
        # the first events take the first three bases until the first move
        # after the first, each later one the 3-mer centred on its base, and
        # the event reaching the last base the last three; a base's label is
        # that of the first event reaching it
        kmers, base = mt.labels_from_moves([1, 0, 1, 1, 0, 1, 1, 1], "ACGTTA")
        self.assertEqual(kmers, ["ACG", "ACG", "ACG", "CGT", "CGT", "GTT", "TTA", "TTA"])
        self.assertEqual(list(base), [0, 0, 1, 2, 2, 3, 4, 5])
        self.assertEqual(mt.base_labels([1, 0, 1, 1, 0, 1, 1, 1], "ACGTTA"),
                         ["ACG", "ACG", "CGT", "GTT", "TTA", "TTA"])

    def test_refused_calls(self):
        for moves, seq in (([1, 1, 1], "ACGT"), ([1, 1, 1, 1, 1], "ACGT"), ([1, 1], "AC")):
            with self.assertRaises(ValueError, msg=(moves, seq)):
                mt.labels_from_moves(moves, seq)

    def test_label_codes(self):
        self.assertEqual(mt.label_of("AAA"), 0)
        self.assertEqual(mt.label_of("AAC"), 1)
        self.assertEqual(mt.label_of("TTT"), 63)
        self.assertEqual(mt.reverse_label("AAC"), mt.label_of("GTT"))
        with self.assertRaises(KeyError):
            mt.label_of("ANA")


class Counting(unittest.TestCase):
    def test_alignment_places_matches_and_substitutions_only(self):
        #          truth ACGTACGT; call drops the second G and has X for C
        placed = mt.align("AXGTAGT", "ACGTACGT")
        self.assertEqual(list(placed), [0, 1, 2, 3, 4, -1, 5, 6])
        self.assertEqual(list(mt.align("", "ACG")), [-1, -1, -1])

    def test_perfect_pairs_count_only_the_diagonal(self):
        rng = np.random.default_rng(3)
        seq = "".join(rng.choice(list("ACGT"), 60))
        rc = seq.translate(str.maketrans("ACGT", "TGCA"))[::-1]
        ones = np.ones(len(seq), dtype=np.uint8)
        calls = {"r1": (ones, seq), "r2": (ones, rc)}
        counts, used = mt.count([("r1", "r2")], {"r1": seq, "r2": rc}, calls)
        self.assertEqual(used, 1)
        # the strands' end 3-mers are clamped inside the read and differ
        self.assertGreaterEqual(np.trace(counts), len(seq) - 2)
        self.assertEqual(counts.sum(), len(seq))
        probs = mt.table(counts, 0.5)
        self.assertTrue(np.all(probs > 0))
        np.testing.assert_allclose(probs.sum(axis=1), 1.0)


if __name__ == "__main__":
    unittest.main()
