#!/usr/bin/python3
"""Checks of the pair tools' table reading and of the calibration fits: run
with /usr/bin/python3 -m unittest discover -s tools -p 'test_pair*'"""

import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pair_calibration as pc  # noqa: E402
from pair_accuracy import read_pairs_table  # noqa: E402


class PairsTable(unittest.TestCase):
    def test_with_and_without_a_header(self):
        cases = [("read_id1\tread_id2\na\tb\nc\td\n", [("a", "b"), ("c", "d")]),
                 ("a\tb\nc\td\n", [("a", "b"), ("c", "d")]),
                 ("x\tread_id2\tread_id1\n1\tb\ta\n", [("a", "b")]),
                 ("", [])]
        for text, want in cases:
            with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False) as handle:
                handle.write(text)
            try:
                self.assertEqual(read_pairs_table(handle.name), want, text)
            finally:
                os.remove(handle.name)


class Fits(unittest.TestCase):
    def test_least_agreement_lies_between_the_classes(self):
        # apart: the middle of the gap
        self.assertAlmostEqual(pc.least_agreement([0.3, 0.4, 0.5], [0.05, 0.1, 0.2]), 0.25)
        # overlapping: the cut that misjudges the smallest shares
        cut = pc.least_agreement([0.12, 0.3, 0.4, 0.5], [0.05, 0.1, 0.15, 0.2])
        self.assertTrue(0.2 < cut < 0.3, cut)

    def test_quality_fit_recovers_a_known_calibration(self):
        rng = np.random.default_rng(3)
        q = rng.uniform(0.0, 12.0, 200000)
        errors = rng.poisson(10.0 ** (-(1.5 * q + 4.0) / 10.0))
        scale, offset = pc.fit_quality(q, errors)
        self.assertAlmostEqual(scale, 1.5, delta=0.05)
        self.assertAlmostEqual(offset, 4.0, delta=0.5)
        # after the caller's rounding the predicted errors add up to the measured
        predicted = np.sum(10.0 ** (-pc.caller_quality(q, scale, offset) / 10.0))
        self.assertAlmostEqual(predicted / errors.sum(), 1.0, delta=0.01)

    def test_single_read_errors_weigh_every_called_base(self):
        # Q 10 and Q 20 predict 0.1 and 0.01 errors a base; the first call
        # has one mismatch in 4 bases, the second none; a read without a
        # truth and a read without bases count nowhere.
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "fastq_runid_r_0_0.fastq"), "w") as handle:
                handle.write("@a runid=r\nACGT\n+\n++++\n@b runid=r\nAAAA\n+\n5555\n"
                             "@c runid=r\nCC\n+\n++\n@d runid=r\n\n+\n\n")
            predicted, measured = pc.single_read_errors(folder, {"a": "ACGA", "b": "AAAA", "d": "A"})
        self.assertAlmostEqual(predicted, (4 * 0.1 + 4 * 0.01) / 8)
        self.assertAlmostEqual(measured, 1 / 8)


if __name__ == "__main__":
    unittest.main()
