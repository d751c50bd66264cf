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


@needs_kivor
def test_the_vertical_structure_iteration_reshapes_only_the_disks_species(tmp_path, capsys):
    from kivortools import cli
    from kivortools.density import read_dustdens
    from kivortools.opacity import write_dustopac_master
    d = str(tmp_path)
    examples.make_example(d, nphot=3000, nr=14, ntheta=6, nfreq=12)
    shutil.copy(os.path.join(d, "dustopac_1.inp"), os.path.join(d, "dustopac_2.inp"))
    write_dustopac_master(d, [1, 2])
    for argv in (["density", "--dir", d, "--component", "pascucci:rho0=2.9e-17,rin=1,rout=1000,rd=500,zd=125",
                  "--component", "envelope:rho0=1e-21,r0=100,plrho=1.5,rin=1,rout=1000,species=2",
                  "--vstruct-species", "1"],
                 ["params", "--dir", d, "nvstr=1", "nphotdiff=10"]):
        assert cli.main(argv) == 0, capsys.readouterr().err
    before = read_dustdens(os.path.join(d, "dustdens.inp"))
    res = subprocess.run([KIVOR], cwd=d, capture_output=True, text=True, timeout=120)
    out = res.stdout
    assert res.returncode == 0 and "Vertical structure iteration 1" in out, out[-2000:]
    assert "For dust species 1 I will do vertical structure" in out
    assert "For dust species 2 I will do" not in out
    after = read_dustdens(os.path.join(d, "dustdens.inp"))
    assert np.allclose(after[1], before[1], rtol=1e-12, atol=0.0)      # the envelope as it was
    assert not np.allclose(after[0], before[0], rtol=1e-3, atol=0.0)    # the disk reshaped
