"""What the tools write, read by the kivor of this source tree (skipped where it is not built;
./run-tests builds it first)."""
import os
import shutil
import subprocess

import numpy as np
import pytest

from kivortools import build, examples
from kivortools.grids import read_frequency
from kivortools.opacity import read_opacity_file, write_dustopac_file

KIVOR = build.SOURCE_TREE_BINARY
needs_kivor = pytest.mark.skipif(not (KIVOR and os.access(KIVOR, os.X_OK)),
                                 reason=f"{KIVOR} is not built")

RESULTS = ("dusttemp_final.dat", "spectrum_all.dat", "scatsource.dat", "photstat.info")


def run_kivor(directory):
    res = subprocess.run([KIVOR], cwd=directory, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0 and "DONE..." in res.stdout, res.stdout[-2000:]
    return res.stdout


@needs_kivor
def test_the_frequency_record_after_the_opacities_changes_nothing_the_solver_computes(tmp_path):
    with_record = tmp_path / "with"
    examples.make_example(str(with_record), nphot=3000, nr=14, ntheta=6, nfreq=12)
    without = tmp_path / "without"
    shutil.copytree(with_record, without)
    f = read_opacity_file(with_record / "dustopac_1.inp")
    assert np.array_equal(f.nu_record, read_frequency(with_record / "frequency.inp"))
    write_dustopac_file(without / "dustopac_1.inp", f.kappa_abs, f.kappa_sca)
    assert read_opacity_file(without / "dustopac_1.inp").nu_record is None
    out = [run_kivor(d) for d in (with_record, without)]
    assert out[0] == out[1]
    for name in RESULTS:
        assert (with_record / name).read_bytes() == (without / name).read_bytes(), name
