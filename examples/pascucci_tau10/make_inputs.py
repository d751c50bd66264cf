#!/usr/bin/env python3
"""Input files of the Pascucci et al. (2004) benchmark disk with tau_V = 10.

The model (grids, star, dust, density, kivor.inp) is the one validation/run-validation
checks against the benchmark codes; see validation/pascucci_model.py.

    make_inputs.py [--dir DIR] [--nphot N]
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "validation"))

from pascucci_model import write_benchmark  # noqa: E402

TAU_V = 10

if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dir", default=HERE)
    ap.add_argument("--nphot", type=int, default=2_000_000)
    a = ap.parse_args()
    write_benchmark(a.dir, TAU_V, a.nphot)
