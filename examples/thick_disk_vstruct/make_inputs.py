#!/usr/bin/python3
"""Input files of the optically thick disk of examples/thick_disk_diffusion with three
iterations of the vertical structure in hydrostatic equilibrium (nvstr = 3, diffusion
fix-up nphotdiff = 30).  The run rewrites dustdens.inp (the input density is kept as
dustdens_orig.inp); run this script again to restore the starting model.

    make_inputs.py [--dir DIR] [--nphot N] [--nvstr K]
"""
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "thick_disk", os.path.join(HERE, os.pardir, "thick_disk_diffusion", "make_inputs.py"))
thick_disk = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(thick_disk)

if __name__ == "__main__":
    from kivortools.cli import integer, run_script, script_parser
    ap = script_parser("make_inputs.py", __doc__.split("\n\n")[0])
    ap.add_argument("--dir", default=HERE)
    ap.add_argument("--nphot", type=integer(1, 2**31 - 1), default=500_000)
    ap.add_argument("--nvstr", type=integer(0), default=3)
    a = ap.parse_args()
    sys.exit(run_script("make_inputs.py", thick_disk.make, a.dir, a.nphot, a.nvstr))
