#!/usr/bin/python3
"""Checks of the whole-run fuzzer's verdicts on made-up runs: run with
/usr/bin/python3 -m unittest discover -s tools -p 'test_fuzz_whole_run.py'"""

import os
import random
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fuzz_whole_run  # noqa: E402


def summary(folder, ids):
    with open(os.path.join(folder, "sequencing_summary.txt"), "w") as f:
        f.write("filename\tread_id\n")
        for i in ids:
            f.write("x\t%s\n" % i)


class Verdicts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.save = self.dir.name
        self.files = {"/in/a.fast5": ["r1", "r2", "r3"], "/in/b.brf": ["r4"]}

    def tearDown(self):
        self.dir.cleanup()

    def verdict(self, code, err, called):
        summary(self.save, called)
        changed = []
        return fuzz_whole_run.check(self.files, code, err, self.save, changed), changed

    def test_every_read_called_or_named_passes(self):
        problems, _ = self.verdict(0, 'Error loading read "r2" from file "/in/a.fast5": bad.', ["r1", "r3", "r4"])
        self.assertEqual(problems, [])

    def test_a_read_lost_without_a_word_fails(self):
        problems, _ = self.verdict(0, "", ["r1", "r3", "r4"])
        self.assertEqual(len(problems), 1)
        self.assertIn("a.fast5: 1 reads neither called nor named", problems[0])

    def test_reads_hidden_by_a_damaged_index_are_counted_and_a_named_file_covers_all(self):
        err = ('The index of reads of input file "/in/a.fast5" is damaged: 2 of its 3 entries cannot be read\n'
               'Error attempting to open file "/in/b.brf": no.')
        problems, _ = self.verdict(0, err, ["r1"])
        self.assertEqual(problems, [])

    def test_signals_exit_codes_twice_called_reads_and_strange_ids_fail(self):
        for code, called, text in [(-11, ["r1", "r2", "r3", "r4"], "signal"),
                                   (1, ["r1", "r2", "r3", "r4"], "exit status 1"),
                                   (0, ["r1", "r1", "r2", "r3", "r4"], "two summary rows"),
                                   (0, ["r1", "r2", "r3", "r4", "another-read"], "no input holds")]:
            problems, _ = self.verdict(code, "", called)
            self.assertTrue(any(text in p for p in problems), (code, problems))

    def test_a_changed_id_of_a_raw_read_file_is_counted_not_failed(self):
        problems, changed = self.verdict(0, "", ["r1", "r2", "r3", "r5"])
        self.assertEqual(problems, [])
        self.assertEqual(changed, ["b.brf"])

    def test_mutations_keep_or_shorten_the_file(self):
        rng = random.Random(3)
        data = b"\x89HDF" + b"OHDR" + bytes(range(256)) * 4
        for _ in range(50):
            mutated, kind = fuzz_whole_run.mutate(data, rng)
            self.assertLessEqual(len(mutated), len(data))
            if kind != "truncate":
                self.assertEqual(len(mutated), len(data))


if __name__ == "__main__":
    unittest.main()
