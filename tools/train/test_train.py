#!/usr/bin/python3
"""Checks of the flip-flop and transducer losses, the decoders, the identity
measure and the export: run with /usr/bin/python3 -m unittest discover -s tools/train"""

import itertools
import os
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from identity import base_errors, edit_distance, error_profile, identity  # noqa: E402

try:
    import torch
except ImportError:  # the identity checks need no torch
    torch = None


def _slow_edit_distance(a, b):
    d = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        prev, d[0] = d[:], i
        for j, cb in enumerate(b, 1):
            d[j] = min(prev[j] + 1, d[j - 1] + 1, prev[j - 1] + (ca != cb))
    return d[-1]


class Identity(unittest.TestCase):
    def test_edit_distance_matches_the_plain_recurrence(self):
        rng = np.random.default_rng(0)
        for _ in range(300):
            a = "".join(rng.choice(list("ACGT"), rng.integers(0, 14)))
            b = "".join(rng.choice(list("ACGT"), rng.integers(0, 14)))
            self.assertEqual(edit_distance(a, b), _slow_edit_distance(a, b), (a, b))

    def test_error_profile_is_one_alignment_of_the_edit_distance(self):
        rng = np.random.default_rng(1)
        for _ in range(300):
            a = "".join(rng.choice(list("ACGT"), rng.integers(0, 14)))
            b = "".join(rng.choice(list("ACGT"), rng.integers(0, 14)))
            mism, ins, dele = error_profile(a, b)
            self.assertEqual(mism + ins + dele, edit_distance(a, b), (a, b))
            self.assertEqual(ins - dele, len(a) - len(b), (a, b))
        # (call, truth, (mismatches, insertions, deletions))
        cases = [("ACGT", "ACGT", (0, 0, 0)), ("ACCT", "ACGT", (1, 0, 0)), ("ACGGT", "ACGT", (0, 1, 0)),
                 ("AGT", "ACGT", (0, 0, 1)), ("", "ACG", (0, 0, 3)), ("AC", "", (0, 2, 0)),
                 ("TACG", "ACGA", (0, 1, 1))]
        for call, truth, want in cases:
            self.assertEqual(error_profile(call, truth), want, (call, truth))

    def test_base_errors_place_the_edit_distance_on_the_called_bases(self):
        rng = np.random.default_rng(2)
        for _ in range(300):
            a = "".join(rng.choice(list("ACGT"), rng.integers(0, 14)))
            b = "".join(rng.choice(list("ACGT"), rng.integers(0, 14)))
            errors = base_errors(a, b)
            self.assertEqual(len(errors), len(a))
            if a:
                self.assertEqual(int(errors.sum()), edit_distance(a, b), (a, b))
        # a missing base counts for the called base after it, or the last
        cases = [("ACGT", "ACGT", [0, 0, 0, 0]), ("ACCT", "ACGT", [0, 0, 1, 0]), ("AGT", "ACGT", [0, 1, 0]),
                 ("ACG", "ACGTT", [0, 0, 2]), ("ACTGT", "ACGT", [0, 0, 1, 0, 0]), ("AC", "", [1, 1]), ("", "A", [])]
        for call, truth, want in cases:
            self.assertEqual(list(base_errors(call, truth)), want, (call, truth))

    def test_identity_cases(self):
        cases = [("ACGT", "ACGT", 1.0), ("", "ACGT", 0.0), ("ACGA", "ACGT", 0.75),
                 ("ACGTACGTAAAA", "ACGT", 0.0), ("", "", 1.0), ("A", "", 0.0)]
        for call, truth, want in cases:
            self.assertAlmostEqual(identity(call, truth), want, msg=(call, truth))


def _transition(src, dst):
    """Column of src -> dst, or None when the move is not allowed."""
    if dst < 4:
        return 8 * dst + src
    if src == dst - 4:
        return 28 + dst
    if src == dst:
        return 32 + dst
    return None


@unittest.skipIf(torch is None, "torch not installed")
class Flipflop(unittest.TestCase):
    def setUp(self):
        from flipflop import (flipflop_loss, flipflop_loss_autograd, flipflop_states,
                              global_log_partition, label_log_score, states_to_sequence,
                              viterbi, viterbi_batch)
        self.f = dict(loss=flipflop_loss, loss_ref=flipflop_loss_autograd, states=flipflop_states,
                      logz=global_log_partition, label=label_log_score, seq=states_to_sequence,
                      viterbi=viterbi, viterbi_batch=viterbi_batch)

    def test_homopolymers_alternate_flip_and_flop(self):
        cases = [([0, 1, 2, 3], [0, 1, 2, 3]), ([1, 1, 1, 2], [1, 5, 1, 2]),
                 ([2, 2, 0, 0], [2, 6, 0, 4]), ([3], [3])]
        for codes, want in cases:
            self.assertEqual(list(self.f["states"](codes)), want)
            self.assertEqual(self.f["seq"](np.array(want)), "".join("ACGT"[c] for c in codes))

    def test_scores_match_enumeration_of_all_paths(self):
        torch.manual_seed(1)
        T = 4
        scores = torch.randn(T, 1, 40, dtype=torch.float64)
        total, per_label = -np.inf, {}
        for path in itertools.product(range(8), repeat=T + 1):
            cols = [_transition(a, b) for a, b in zip(path, path[1:])]
            if None in cols:
                continue
            v = sum(scores[t, 0, c].item() for t, c in enumerate(cols))
            total = np.logaddexp(total, v)
            # the label of a path is its run-collapsed state sequence
            key = tuple(s for i, s in enumerate(path[1:]) if i == 0 or s != path[i])
            per_label[key] = np.logaddexp(per_label.get(key, -np.inf), v)
        self.assertAlmostEqual(self.f["logz"](scores).item(), total, places=9)
        for seq in ("CCG", "AT", "GGGG"):
            states = self.f["states"](["ACGT".index(c) for c in seq])
            got = self.f["label"](scores, torch.from_numpy(states[None]), torch.tensor([len(seq)])).item()
            self.assertAlmostEqual(got, per_label[tuple(states)], places=9)

    def test_written_out_gradient_equals_autograd(self):
        torch.manual_seed(2)
        T, B = 30, 3
        labels = [[0, 4, 1, 2], [3, 7, 3], [1, 2, 0, 1, 5, 1]]
        lengths = torch.tensor([len(l) for l in labels])
        states = torch.full((B, max(lengths)), -1, dtype=torch.long)
        for i, l in enumerate(labels):
            states[i, :len(l)] = torch.tensor(l)
        grads = []
        for fn in (self.f["loss"], self.f["loss_ref"]):
            scores = (5 * torch.tanh(torch.randn(T, B, 40, generator=torch.Generator().manual_seed(3))))
            scores.requires_grad_()
            loss = fn(scores, states, lengths)
            loss.backward()
            grads.append((loss.item(), scores.grad))
        self.assertAlmostEqual(grads[0][0], grads[1][0], places=5)
        self.assertLess((grads[0][1] - grads[1][1]).abs().max().item(), 1e-6)

    def test_viterbi_follows_strong_transitions_and_batches_agree(self):
        want = [0, 0, 4, 4, 0, 2, 6, 3]
        scores = np.full((len(want), 40), -1.0, dtype=np.float32)
        prev = 1
        for t, s in enumerate(want):
            scores[t, _transition(prev, s)] = 3.0
            prev = s
        self.assertEqual(list(self.f["viterbi"](scores)), want)
        self.assertEqual(self.f["seq"](np.array(want)), "AAAGGT")
        rnd = np.random.default_rng(4).standard_normal((50, 5, 40)).astype(np.float32)
        batch = self.f["viterbi_batch"](rnd)
        for i in range(5):
            np.testing.assert_array_equal(batch[:, i], self.f["viterbi"](rnd[:, i]))


@unittest.skipIf(torch is None, "torch not installed")
class Chunks(unittest.TestCase):
    def test_one_law_sources_keep_their_stream(self):
        sys.path.insert(0, os.path.join(HERE, "..", "simulator"))
        import chemistry
        from chunks import ChunkSource
        plain = ChunkSource(3, 600).batch(6)
        point = ChunkSource(3, 600, family=chemistry.ChemistryFamily(noise_scale=(1.0, 1.0))).batch(6)
        none = ChunkSource(3, 600, family=chemistry.ChemistryFamily()).batch(6)
        for other in (point, none):
            for a, b in zip(plain, other):
                np.testing.assert_array_equal(a, b)

    def test_family_chunks_vary_in_speed_and_always_fit_the_network(self):
        sys.path.insert(0, os.path.join(HERE, "..", "simulator"))
        import chemistry
        from chunks import ChunkSource
        from model import output_rows
        # the fastest corner of the family: many chunks hold more bases than steps
        family = chemistry.ChemistryFamily(dwell_min=(1, 1), dwell_shape=(1, 1), dwell_mean=(4, 9),
                                           speed_sd=(0.25, 0.25))
        source = ChunkSource(4, 600, family=family)
        _, _, lengths = source.batch(40)
        self.assertLessEqual(lengths.max(), output_rows(600))
        # bases per chunk follow each chunk's own mean dwell
        self.assertGreater(lengths.max(), 1.4 * lengths.min())


@unittest.skipIf(torch is None, "torch not installed")
class Widen(unittest.TestCase):
    def test_wider_network_gives_the_same_scores_and_can_learn(self):
        from model import FlipflopNet, widen
        torch.manual_seed(7)
        net = FlipflopNet(conv=4, hidden=6).eval()
        with torch.no_grad():
            for p in net.parameters():
                p.normal_(0, 0.5)
        net.zero_candidate_bias()
        wide = widen(net, 9).eval()
        self.assertEqual(wide.gru2.weight_hh_l0.shape, (27, 9))
        x = torch.from_numpy(np.random.default_rng(8).standard_normal(307).astype(np.float32))[None]
        with torch.no_grad():
            self.assertLess((net(x) - wide(x)).abs().max().item(), 1e-5)
        # the new units get a gradient through the output, so training uses them
        wide(x).sum().backward()
        self.assertGreater(wide.out.weight.grad[:, 6:].abs().max().item(), 0)
        self.assertTrue(torch.all(wide.gru1.bias_hh_l0[18:] == 0))
        with self.assertRaises(ValueError):
            widen(net, 5)

    def test_deeper_network_starts_close_and_trains_its_new_layer(self):
        from model import FlipflopNet, deepen
        torch.manual_seed(9)
        net = FlipflopNet(conv=4, hidden=6).eval()
        with torch.no_grad():
            for p in net.parameters():
                p.normal_(0, 0.5)
        net.zero_candidate_bias()
        deep = deepen(net, 4).eval()
        self.assertEqual(len(deep.grus()), 4)
        x = torch.from_numpy(np.random.default_rng(10).standard_normal(307).astype(np.float32))[None]
        with torch.no_grad():
            base, got = net(x), deep(x)
        # not the same scores (a GRU is no identity), but a small share of their spread
        self.assertLess((base - got).abs().mean().item(), 0.05 * base.abs().mean().item())
        deep(x).sum().backward()
        self.assertGreater(deep.gru4.weight_hh_l0.grad.abs().max().item(), 0)
        self.assertTrue(torch.all(deep.gru4.bias_hh_l0[12:] == 0))
        with self.assertRaises(ValueError):
            deepen(deep, 3)


@unittest.skipIf(torch is None, "torch not installed")
class Export(unittest.TestCase):
    def test_file_replays_the_network_and_loads_back(self):
        from export_tremby import check_export, load_model, write_model
        from model import FlipflopNet
        for layers in (3, 4):
            with self.subTest(layers=layers):
                torch.manual_seed(5)
                net = FlipflopNet(conv=4, hidden=6, layers=layers).eval()
                with torch.no_grad():
                    for p in net.parameters():
                        p.normal_(0, 0.5)
                net.zero_candidate_bias()
                x = np.random.default_rng(6).standard_normal(203).astype(np.float32)
                with tempfile.TemporaryDirectory() as tmp:
                    path = os.path.join(tmp, "m.json")
                    write_model(net, path)
                    self.assertLess(check_export(net, path, x), 1e-5)
                    again = load_model(path)
                self.assertEqual(again.layers, layers)
                with torch.no_grad():
                    a = net(torch.from_numpy(x)[None])
                    b = again(torch.from_numpy(x)[None])
                self.assertEqual(tuple(a.shape), (41, 1, 40))
                # the file holds the gates' two biases summed: rounding apart
                self.assertLess((a - b).abs().max().item(), 1e-5)


def _transducer_path_score(logp, path, label):
    """log probability of one row-by-row path of label positions (None when
    it breaks the stay / step / skip rule or misses the label's ends)."""
    if path[0] != 0 or path[-1] != len(label) - 1:
        return None
    v = logp[0, label[0] + 1]
    for t in range(1, len(path)):
        d = path[t] - path[t - 1]
        if d == 0:
            v += logp[t, 0]
        elif d in (1, 2):
            v += logp[t, label[path[t]] + 1]
        else:
            return None
    return v


@unittest.skipIf(torch is None, "torch not installed")
class Transducer(unittest.TestCase):
    def test_loss_is_the_sum_over_stay_step_and_skip_paths(self):
        import transducer as tr
        T, C = 5, 17
        logp = torch.log_softmax(torch.randn(T, 1, C, generator=torch.Generator().manual_seed(7),
                                             dtype=torch.float64), dim=2)
        for label in ([3, 9, 3], [5], [1, 2, 3, 4, 5, 6, 7, 8, 9], [4, 4, 4, 4, 4, 4],
                      [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]):
            total = -np.inf
            for path in itertools.product(range(len(label)), repeat=T):
                v = _transducer_path_score(logp[:, 0].numpy(), path, label)
                if v is not None:
                    total = np.logaddexp(total, v)
            got = tr.transducer_loss(logp, torch.tensor([label]), torch.tensor([len(label)])).item()
            if np.isfinite(total):
                self.assertAlmostEqual(got, -total / T, places=9, msg=label)
            else:
                # ten labels cannot be reached in five rows: no loss, no gradient
                self.assertEqual(got, 0.0, msg=label)

    def test_written_out_gradient_equals_autograd(self):
        import transducer as tr
        T, B, C = 25, 3, 65
        labels = torch.tensor([[1, 5, 9, 2, 0, 0, 0], [7, 7, 7, 0, 0, 0, 0], [3, 1, 4, 1, 5, 9, 2]])
        lengths = torch.tensor([4, 3, 7])
        grads = []
        for fn in (tr.transducer_loss, tr.transducer_loss_autograd):
            z = torch.randn(T, B, C, generator=torch.Generator().manual_seed(8), dtype=torch.float64)
            z.requires_grad_()
            loss = fn(torch.log_softmax(z, dim=2), labels, lengths)
            loss.backward()
            grads.append((loss.item(), z.grad))
        self.assertAlmostEqual(grads[0][0], grads[1][0], places=9)
        self.assertLess((grads[0][1] - grads[1][1]).abs().max().item(), 1e-12)

    def test_decode_finds_the_best_path(self):
        import transducer as tr
        rng = np.random.default_rng(9)
        n = 16  # k = 2: one-base groups of 4, two-base groups of 1
        for trial in range(20):
            T = 3
            p = rng.random((T, n + 1)).astype(np.float32)
            p /= p.sum(axis=1, keepdims=True)
            best, best_path = -1.0, None
            for path in itertools.product(range(-1, n), repeat=T):
                if path[0] < 0:
                    continue
                v, s = p[0, 1 + path[0]], path[0]
                for t in range(1, T):
                    if path[t] == -1:
                        v *= p[t, 0]
                    else:
                        # one base on: (4s + b) mod n; two bases: any code for k = 2
                        v *= p[t, 1 + path[t]]
                        s = path[t]
                if v > best:
                    best, best_path = v, path
            states, moves = tr.decode(p)
            want = []
            for t, s in enumerate(best_path):
                want.append(want[-1] if s == -1 else s)
            self.assertEqual(list(states), want, trial)
            self.assertEqual(moves[0], 1)
            for t in range(1, T):
                if best_path[t] == -1:
                    self.assertEqual(moves[t], 0)
                else:
                    one = (4 * states[t - 1]) % n <= states[t] < (4 * states[t - 1]) % n + 4
                    self.assertEqual(moves[t], 1 if one else 2)

    def test_sequence_and_labels(self):
        import transducer as tr
        # a stay, a step and a skip of k = 5 states
        code = lambda s: int("".join(str("ACGT".index(c)) for c in s), 4)  # noqa: E731
        states = [code("ACGTA"), code("ACGTA"), code("CGTAC"), code("TACGT")]
        self.assertEqual(tr.path_to_sequence(states, [1, 0, 1, 2]), "ACGTACGT")
        self.assertEqual(tr.path_to_sequence([], []), "")
        full = np.array(["ACGT".index(c) for c in "TTACGTACGTAA"])
        # bases 0.. of the read follow two flank bases: the k-mer of base 0
        # is the flanks and the read's first three bases
        labels = tr.kmer_labels(full, 0, 3)
        self.assertEqual(list(labels), [code("TTACG"), code("TACGT"), code("ACGTA")])

    def test_file_replays_the_network_and_loads_back(self):
        from export_tremby import check_export, load_model, write_model
        from model import FlipflopNet, TransducerNet
        torch.manual_seed(10)
        body = FlipflopNet(conv=4, hidden=6)
        net = TransducerNet(conv=4, hidden=6, classes=65)
        net.load_body(body)
        self.assertTrue(torch.equal(net.gru2.weight_hh_l0, body.gru2.weight_hh_l0))
        with torch.no_grad():
            net.out.weight.normal_(0, 2.0)
        x = np.random.default_rng(11).standard_normal(203).astype(np.float32)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "m.json")
            write_model(net.eval(), path)
            self.assertLess(check_export(net, path, x), 1e-6)
            again = load_model(path)
            with open(path) as f:
                self.assertIn('"type":"softmax"', f.read())
        self.assertIsInstance(again, TransducerNet)
        with torch.no_grad():
            a = net(torch.from_numpy(x)[None])
            b = again(torch.from_numpy(x)[None])
        self.assertEqual(tuple(a.shape), (41, 1, 65))
        self.assertLess((a - b).abs().max().item(), 1e-6)
        self.assertAlmostEqual(a.exp().sum(dim=2).max().item(), 1.0, places=5)


if __name__ == "__main__":
    unittest.main()
