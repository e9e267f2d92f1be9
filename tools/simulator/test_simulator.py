#!/usr/bin/python3
"""Checks of the simulator's output files: run with
/usr/bin/python3 -m unittest discover -s tools/simulator"""

import filecmp
import json
import os
import struct
import sys
import tempfile
import unittest

import h5py
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import chemistry  # noqa: E402
import poremodel  # noqa: E402
import simulate  # noqa: E402
import squiggle  # noqa: E402
import writers  # noqa: E402

ARGS = ["--seed", "7", "--num-reads", "4", "--reads-per-file", "3", "--length-median", "300",
        "--length-sigma", "0.5", "--contig-sizes", "5000,3000", "--formats", "multi,single,brf"]


def _differing_files(left, right):
    stack, diffs = [filecmp.dircmp(left, right)], []
    while stack:
        c = stack.pop()
        diffs += c.diff_files + c.left_only + c.right_only
        stack += c.subdirs.values()
    return diffs


def _tsv(path):
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        return [dict(zip(head, line.rstrip("\n").split("\t"))) for line in f]


class SimulatorOutput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.tmp.name, "a")
        simulate.main(ARGS + ["--out", cls.out])
        cls.rows = _tsv(os.path.join(cls.out, "reads.tsv"))
        cls.truth = writers.read_fasta(os.path.join(cls.out, "truth.fasta"))
        cls.ref = writers.read_fasta(os.path.join(cls.out, "reference.fasta"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_same_seed_gives_same_bytes(self):
        again = os.path.join(self.tmp.name, "b")
        simulate.main(ARGS + ["--out", again])
        cmp = filecmp.dircmp(self.out, again)
        stack, diffs = [cmp], []
        while stack:
            c = stack.pop()
            diffs += c.diff_files + c.left_only + c.right_only
            stack += c.subdirs.values()
        self.assertEqual(diffs, [])

    def test_truth_is_the_reference_on_the_read_strand(self):
        for r in self.rows:
            ref = self.ref[r["contig"]][int(r["ref_start"]):int(r["ref_end"])]
            want = ref if r["strand"] == "+" else poremodel.reverse_complement(ref)
            self.assertEqual(self.truth[r["read_id"]], want)

    def _multi(self):
        reads = {}
        for name in sorted(os.listdir(os.path.join(self.out, "multi"))):
            with h5py.File(os.path.join(self.out, "multi", name), "r") as f:
                for key, g in f.items():
                    reads[key[5:]] = (g["Raw/Signal"][()], dict(g["Raw"].attrs),
                                      dict(g["channel_id"].attrs), dict(g["tracking_id"].attrs),
                                      set(g.keys()))
        return reads

    def test_multi_read_layout_and_kinds(self):
        reads = self._multi()
        self.assertEqual(set(reads), {r["read_id"] for r in self.rows})
        for r in self.rows:
            signal, raw, ch, tr, groups = reads[r["read_id"]]
            self.assertEqual(groups, {"Raw", "channel_id", "tracking_id", "context_tags"})
            self.assertEqual(signal.dtype, np.int16)
            self.assertEqual(raw["duration"], len(signal))
            self.assertEqual(raw["duration"].dtype, np.uint32)
            self.assertEqual(raw["start_time"].dtype, np.uint64)
            self.assertEqual(raw["read_id"].decode(), r["read_id"])
            for key in ("digitisation", "offset", "range", "sampling_rate"):
                self.assertEqual(ch[key].dtype, np.float64, key)
            for key in ("run_id", "flow_cell_id", "sample_id", "exp_start_time"):
                self.assertIsInstance(tr[key], bytes, key)
            # open pore and adapter well above the template, in picoamperes
            pa = (signal.astype(float) + ch["offset"]) * ch["range"] / ch["digitisation"]
            t = int(r["template_start"])
            self.assertGreater(pa[:t].min(), 190.0)
            self.assertTrue(50.0 < np.median(pa[t:]) < 130.0)

    def test_single_read_and_brf_hold_the_same_read(self):
        multi = self._multi()
        for r in self.rows:
            rid = r["read_id"]
            signal = multi[rid][0]
            with h5py.File(os.path.join(self.out, "single", rid + ".fast5"), "r") as f:
                self.assertEqual(f.attrs["file_version"].dtype, np.float64)
                reads = list(f["Raw/Reads"])
                self.assertEqual(reads, ["Read_" + r["read_number"]])
                np.testing.assert_array_equal(f["Raw/Reads"][reads[0]]["Signal"][()], signal)
                self.assertEqual(set(f["UniqueGlobalKey"]), {"channel_id", "tracking_id", "context_tags"})
            with open(os.path.join(self.out, "brf", rid + ".brf"), "rb") as f:
                data = f.read()
            size, version, r1, r2, dsize, msize = struct.unpack("<6I", data[:24])
            self.assertEqual((size, version, r1, r2), (len(data), 1, 0, 0))
            self.assertEqual(dsize, 2 * len(signal))
            self.assertEqual(24 + dsize + msize, len(data))
            np.testing.assert_array_equal(np.frombuffer(data[24:24 + dsize], "<i2"), signal)
            text = data[24 + dsize:].decode()
            meta = json.loads(text)
            self.assertEqual(list(meta), ["raw_data", "channel_id", "tracking_id", "context_tags"])
            for group in meta.values():
                self.assertEqual(list(group), sorted(group))
            self.assertEqual(meta["raw_data"]["duration"], len(signal))
            # doubles keep a fraction so that they read back as doubles
            self.assertIn('"digitisation":8192.0', text)
            self.assertIn('"sampling_rate":4000.0', text)


class PairedReads(unittest.TestCase):
    PAIR_ARGS = ["--seed", "7", "--num-reads", "12", "--reads-per-file", "50",
                 "--length-median", "300", "--length-sigma", "0.5", "--contig-sizes", "5000,3000",
                 "--formats", "multi"]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.plain = os.path.join(cls.tmp.name, "plain")
        cls.off = os.path.join(cls.tmp.name, "off")
        cls.paired = os.path.join(cls.tmp.name, "paired")
        simulate.main(cls.PAIR_ARGS + ["--out", cls.plain])
        simulate.main(cls.PAIR_ARGS + ["--out", cls.off, "--pair-share", "0"])
        simulate.main(cls.PAIR_ARGS + ["--out", cls.paired, "--pair-share", "0.5"])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_option_off_gives_the_same_bytes(self):
        cmp = filecmp.dircmp(self.plain, self.off)
        stack, diffs = [cmp], []
        while stack:
            c = stack.pop()
            diffs += c.diff_files + c.left_only + c.right_only
            stack += c.subdirs.values()
        self.assertEqual(diffs, [])
        self.assertFalse(os.path.exists(os.path.join(self.plain, "pairs.tsv")))

    def test_second_reads_follow_their_first_on_the_channel(self):
        rows = {r["read_id"]: r for r in _tsv(os.path.join(self.paired, "reads.tsv"))}
        truth = writers.read_fasta(os.path.join(self.paired, "truth.fasta"))
        pairs = _tsv(os.path.join(self.paired, "pairs.tsv"))
        self.assertGreater(len(pairs), 0)
        self.assertEqual(len(rows), 12 + len(pairs))
        seconds = set()
        for p in pairs:
            a, b = rows[p["read_id1"]], rows[p["read_id2"]]
            seconds.add(b["read_id"])
            self.assertEqual(a["channel"], b["channel"])
            self.assertEqual(int(b["read_number"]), int(a["read_number"]) + 1)
            gap = int(b["start_time"]) - (int(a["start_time"]) + int(a["samples"]))
            self.assertTrue(0 <= gap < 2000, gap)
            self.assertEqual(truth[b["read_id"]], poremodel.reverse_complement(truth[a["read_id"]]))
            self.assertNotEqual(a["strand"], b["strand"])
        # Every other gap on a channel stays at least a second.
        by_channel = {}
        for r in rows.values():
            by_channel.setdefault(r["channel"], []).append(r)
        for reads in by_channel.values():
            reads.sort(key=lambda r: int(r["start_time"]))
            for a, b in zip(reads, reads[1:]):
                if b["read_id"] not in seconds:
                    self.assertGreaterEqual(int(b["start_time"]) - int(a["start_time"]) -
                                            int(a["samples"]), 4000)
        # The first reads are those of the run without pairs.
        plain = writers.read_fasta(os.path.join(self.plain, "truth.fasta"))
        firsts = [rid for rid in truth if rid not in seconds]
        self.assertEqual(firsts, list(plain))
        for rid in firsts:
            self.assertEqual(truth[rid], plain[rid])


class CalibrationReads(unittest.TestCase):
    def test_a_share_of_the_reads_are_calibration_strands(self):
        import calibration_strand
        with tempfile.TemporaryDirectory() as tmp:
            fasta = os.path.join(tmp, "calib.fasta")
            calibration_strand.main(["--out", fasta, "--length", "1200"])
            strand = writers.read_fasta(fasta)[calibration_strand.DEFAULT_NAME]
            self.assertEqual(len(strand), 1200)
            args = ARGS[:ARGS.index("--num-reads")] + ["--num-reads", "12"] + \
                ARGS[ARGS.index("--num-reads") + 2:]
            simulate.main(args + ["--out", os.path.join(tmp, "mixed"), "--calib-fasta", fasta,
                                  "--calib-fraction", "0.5"])
            simulate.main(args + ["--out", os.path.join(tmp, "plain")])
            mixed = _tsv(os.path.join(tmp, "mixed", "reads.tsv"))
            plain = _tsv(os.path.join(tmp, "plain", "reads.tsv"))
            truth = writers.read_fasta(os.path.join(tmp, "mixed", "truth.fasta"))
            calib = [r for r in mixed if r["contig"] == calibration_strand.DEFAULT_NAME]
            self.assertTrue(0 < len(calib) < len(mixed))
            self.assertEqual({r["strand"] for r in calib}, {"+", "-"})
            for r in calib:
                piece = strand[int(r["ref_start"]):int(r["ref_end"])]
                want = piece if r["strand"] == "+" else poremodel.reverse_complement(piece)
                self.assertEqual(truth[r["read_id"]], want)
                self.assertGreaterEqual(len(piece), 1200 * 0.98)
            # The other reads are those of the set without calibration reads.
            for a, b in zip(mixed, plain):
                if a["contig"] != calibration_strand.DEFAULT_NAME:
                    self.assertEqual(a, b)


class BarcodedReads(unittest.TestCase):
    def test_barcodes_sit_at_the_ends_with_their_truth(self):
        with tempfile.TemporaryDirectory() as tmp:
            fasta = os.path.join(tmp, "bc.fasta")
            barcodes = {"BCa": "ACGTTGCAAGCTTCGA", "BCb": "TTGGCCAATCGATCGG"}
            writers.write_fasta(fasta, [(n, None, s) for n, s in barcodes.items()])
            plain = os.path.join(tmp, "plain")
            coded = os.path.join(tmp, "coded")
            simulate.main(ARGS + ["--out", plain])
            simulate.main(ARGS + ["--out", coded, "--barcodes", fasta, "--num-reads", "4",
                                  "--barcode-shares", "0.5,0.25,0.25"])
            rows = _tsv(os.path.join(coded, "reads.tsv"))
            plain_truth = writers.read_fasta(os.path.join(plain, "truth.fasta"))
            truth = writers.read_fasta(os.path.join(coded, "truth.fasta"))
            kinds = set()
            for row in rows:
                seq = truth[row["read_id"]]
                template = plain_truth[row["read_id"]]
                self.assertEqual(int(row["bases"]), len(seq))
                if row["barcode"] == "none":
                    self.assertEqual(seq, template)
                    kinds.add("none")
                    continue
                name, kind = row["barcode"].split(":")
                kinds.add(kind)
                bc = barcodes[name]
                start = seq.index(template)
                self.assertTrue(4 <= seq.index(bc) <= 12)
                self.assertEqual(seq[:start].endswith(bc), True)
                rear = seq[start + len(template):]
                if kind == "both":
                    self.assertTrue(rear.startswith(poremodel.reverse_complement(bc)))
                    self.assertTrue(4 <= len(rear) - len(bc) <= 12)
                else:
                    self.assertEqual(kind, "front")
                    self.assertEqual(rear, "")
            self.assertGreaterEqual(len(kinds), 2)


class ChemistryFamilies(unittest.TestCase):
    FAMILY_ARGS = ["--seed", "9", "--num-reads", "16", "--reads-per-file", "50",
                   "--length-median", "250", "--length-sigma", "0.3", "--contig-sizes", "4000",
                   "--formats", "multi"]
    RANGES = ["--dwell-min", "1:2", "--dwell-shape", "1:3", "--dwell-mean", "7:11",
              "--speed-sd", "0:0.25", "--noise-scale", "0.8:1.4"]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.plain = os.path.join(cls.tmp.name, "plain")
        cls.points = os.path.join(cls.tmp.name, "points")
        cls.ranges = os.path.join(cls.tmp.name, "ranges")
        simulate.main(cls.FAMILY_ARGS + ["--out", cls.plain])
        # the default values of the knobs that need no recomputed gamma scale
        simulate.main(cls.FAMILY_ARGS + ["--out", cls.points, "--noise-scale", "1.0",
                                         "--speed-sd", "0.1", "--stall-prob", "0.0015"])
        simulate.main(cls.FAMILY_ARGS + ["--out", cls.ranges] + cls.RANGES)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_default_values_as_points_give_the_same_bytes(self):
        self.assertEqual(_differing_files(self.plain, self.points), [])
        self.assertFalse(os.path.exists(os.path.join(self.plain, "laws.tsv")))

    def test_ranges_give_each_read_its_own_law_and_keep_the_reads_bases(self):
        # Only the signals change: the laws come from a generator of their own.
        for name in ("reference.fasta", "truth.fasta"):
            self.assertTrue(filecmp.cmp(os.path.join(self.plain, name), os.path.join(self.ranges, name),
                                        shallow=False), name)
        plain = {r["read_id"]: int(r["samples"]) for r in _tsv(os.path.join(self.plain, "reads.tsv"))}
        ranged = {r["read_id"]: int(r["samples"]) for r in _tsv(os.path.join(self.ranges, "reads.tsv"))}
        self.assertEqual(set(plain), set(ranged))
        self.assertNotEqual(plain, ranged)
        laws = _tsv(os.path.join(self.ranges, "laws.tsv"))
        self.assertEqual([l["read_id"] for l in laws], list(ranged))
        bounds = {"dwell_min": (1, 2), "dwell_shape": (1, 3), "dwell_mean": (7, 11),
                  "speed_sd": (0, 0.25), "noise_scale": (0.8, 1.4)}
        for knob, (lo, hi) in bounds.items():
            values = [float(l[knob]) for l in laws]
            self.assertTrue(all(lo - 1e-6 <= v <= hi + 1e-6 for v in values), knob)
            self.assertGreater(len(set(values)), 1, knob)
        self.assertEqual({float(l["dwell_min"]) for l in laws}, {1.0, 2.0})
        self.assertEqual({float(l["stall_prob"]) for l in laws}, {squiggle.SignalParams.stall_prob})

    def test_dwell_law_has_the_asked_minimum_and_mean(self):
        rng = np.random.default_rng(3)
        for dmin, shape, mean in [(1, 1, 7), (1, 3, 7), (2, 1, 11), (2, 3, 9), (1, 2, 8.5)]:
            law = {"dwell_min": (dmin, dmin), "dwell_shape": (shape, shape), "dwell_mean": (mean, mean)}
            p = chemistry.ChemistryFamily(**law).draw(None)
            p.stall_prob = 0.0
            dwell = squiggle.dwell_times(200000, rng, p, 1.0)
            self.assertEqual(dwell.min(), dmin, (dmin, shape, mean))
            self.assertAlmostEqual(dwell.mean(), mean, delta=0.05, msg=(dmin, shape, mean))
        # The default law's mean, as the family names it.
        p = squiggle.SignalParams(stall_prob=0.0)
        self.assertAlmostEqual(squiggle.dwell_times(200000, rng, p, 1.0).mean(),
                               chemistry.DEFAULT_DWELL_MEAN, delta=0.05)

    def test_bad_knobs_are_refused(self):
        cases = [["--dwell-min", "0"], ["--dwell-min", "1.5"], ["--dwell-min", "2", "--dwell-mean", "1.4"],
                 ["--dwell-min", "1:3", "--dwell-mean", "2:9"], ["--dwell-shape", "0"],
                 ["--dwell-shape", "3:1"], ["--dwell-mean", "abc"], ["--noise-scale", "0:1"],
                 ["--speed-sd", "-0.1"], ["--stall-prob", "0:2"], ["--dwell-mean", "7:8:9"]]
        for extra in cases:
            with self.subTest(extra=extra), self.assertRaises(SystemExit):
                with open(os.devnull, "w") as null:
                    stderr, sys.stderr = sys.stderr, null
                    try:
                        simulate.main(self.FAMILY_ARGS + ["--out", os.path.join(self.tmp.name, "bad")] + extra)
                    finally:
                        sys.stderr = stderr
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "bad")))


class PoreModelTable(unittest.TestCase):
    def test_levels_are_seeded_and_realistic(self):
        a, b, c = poremodel.PoreModel(1), poremodel.PoreModel(1), poremodel.PoreModel(2)
        np.testing.assert_array_equal(a.level, b.level)
        self.assertFalse(np.array_equal(a.level, c.level))
        self.assertTrue(50.0 <= a.level.min() and a.level.max() <= 150.0)
        self.assertGreater(a.level.std(), 10.0)

    def test_kmer_codes_take_two_bases_before_and_three_after(self):
        m = poremodel.PoreModel(1)
        seq = poremodel.encode("ACGTTG")
        codes = m.kmer_codes(seq, np.array([3, 3]), np.array([0, 0, 0]))
        # base 0 (A) sees T T A C G T
        self.assertEqual(codes[0], int("330123", 4))
        # last base (G) sees T T G A A A
        self.assertEqual(codes[-1], int("332000", 4))


if __name__ == "__main__":
    unittest.main()
