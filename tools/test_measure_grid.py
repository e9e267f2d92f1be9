#!/usr/bin/python3
"""Checks of the grid measurement's stride figures: run with
/usr/bin/python3 -m unittest discover -s tools -p 'test_measure_grid.py'"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import measure_grid  # noqa: E402


class StrideFigures(unittest.TestCase):
    def test_forced_losses_place_bases_in_order_within_their_window(self):
        # (start steps of the bases, slack, bases no step can hold)
        cases = [([], 1, 0), ([0, 1, 2], 0, 0), ([3, 3, 3], 0, 2), ([0, 0, 0], 1, 0),
                 ([0, 0, 0, 0], 1, 1), ([0, 1, 1, 1, 2], 1, 0), ([5, 5, 5, 5, 5, 5], 2, 1),
                 # a crowd takes the steps the bases after it could have had
                 ([0, 0, 0, 1, 1, 1], 1, 2), ([0, 0, 0, 2, 2], 1, 0)]
        for steps, slack, want in cases:
            self.assertEqual(measure_grid.forced_losses(steps, slack), want, (steps, slack))

    def test_shorter_dwells_force_more_losses(self):
        slow = measure_grid.stride_shares({"dwell_min": 2, "dwell_shape": 3, "dwell_mean": 11,
                                           "noise_scale": 1.0}, 1, reads=40)
        fast = measure_grid.stride_shares({"dwell_min": 1, "dwell_shape": 1, "dwell_mean": 7,
                                           "noise_scale": 1.0}, 1, reads=40)
        self.assertLess(slow[0], fast[0])
        self.assertLess(slow[1], fast[1])
        for same, forced in (slow, fast):
            self.assertLessEqual(forced, same)


if __name__ == "__main__":
    unittest.main()
