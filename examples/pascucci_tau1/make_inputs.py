#!/usr/bin/env python3
"""Input files of the Pascucci et al. (2004) benchmark disk with tau_V = 1.

The model (grids, star, dust, density, kivor.inp) is the one validation/run-validation
checks against the benchmark codes; see validation/pascucci_model.py.

    make_inputs.py [--dir DIR] [--nphot N]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "validation"))

from pascucci_model import example_main  # noqa: E402

if __name__ == "__main__":
    example_main(1, HERE)
