import os

import numpy as np
import pytest

from kivortools import cli, examples
from kivortools.constants import M_SUN
from kivortools.density import dust_mass, read_dustdens
from kivortools.grids import read_frequency, read_grid
from kivortools.opacity import read_dustopac
from kivortools.params import read_kivor_inp
from kivortools.star import read_starspectrum


def test_make_example_writes_a_consistent_model(tmp_path):
    d = str(tmp_path / "ex")
    assert cli.main(["make-example", d]) == 0
    names = {"radius.inp", "theta.inp", "frequency.inp", "dustopac.inp", "dustopac_1.inp",
             "dustdens.inp", "starinfo.inp", "starspectrum.inp", "kivor.inp"}
    assert names <= set(os.listdir(d))
    g = read_grid(d)
    assert (g.nr, g.nth, g.nu.size) == (40, 20, 40)
    rho = read_dustdens(os.path.join(d, "dustdens.inp"))
    assert rho.shape == (1, 40, 20) and rho.max() > 0
    nu_s, _ = read_starspectrum(os.path.join(d, "starspectrum.inp"))
    assert np.array_equal(nu_s, g.nu)
    [(idx, ka, ks)] = read_dustopac(d)
    assert idx == 1 and ka.size == 40 and np.all(ka > 0)
    assert read_kivor_inp(os.path.join(d, "kivor.inp"))["nphot"] == 20000


@pytest.mark.parametrize("tau", examples.PASCUCCI_TAUS)
def test_pascucci_models_have_the_benchmark_optical_depth_and_mass(tmp_path, tau):
    g = examples.make_pascucci(str(tmp_path), tau)
    assert g.nr <= 130 and g.nth == 50
    rho = read_dustdens(os.path.join(tmp_path, "dustdens.inp"))[0]
    [(_, ka, ks)] = read_dustopac(str(tmp_path))
    lam = 2.99792458e10 / read_frequency(os.path.join(tmp_path, "frequency.inp")) / 1e-4
    iv = int(np.argmin(np.abs(lam - 0.55)))
    kext = ka[iv] + ks[iv]
    assert kext == pytest.approx(23570, rel=2e-3)
    # radial optical depth at 550 nm along the row nearest the midplane
    dtau = rho[:, -1] * kext * np.diff(g.ri)
    assert dtau.sum() == pytest.approx(tau, rel=0.03)
    assert dtau[0] < 0.05     # the inner rim is resolved
    # dust mass: 1.11e-7 Msun x tau/0.1 analytically; the spherical outer boundary at
    # 1000 AU cuts off the flared disk's upper layers near its edge (about 4 %)
    m = dust_mass(g, rho) / M_SUN
    assert m == pytest.approx(1.1136e-7 * tau / 0.1, rel=0.06)
    p = read_kivor_inp(os.path.join(tmp_path, "kivor.inp"))
    assert p["nphotdiff"] == (30 if tau >= 10 else 0)


def test_cli_builds_a_model_and_rejects_bad_input(tmp_path, capsys):
    d = str(tmp_path / "m")
    data = examples.DATA_DIR
    steps = [
        ["radius", "--dir", d, "--rin", "1", "--rout", "100", "--nr", "30", "--refine", "3"],
        ["theta", "--dir", d, "--n", "12"],
        ["frequency", "--dir", d, "--lmin", "0.05", "--lmax", "1000", "--n", "30"],
        ["star", "--dir", d, "--tstar", "4000", "--rstar", "2"],
        ["density", "--dir", d, "--component", "disk:sigma0=1e-2,r0=10,plsig=1,h0=1,plh=1.125,rin=1,rout=100,"
         "mass=8e-7", "--component", "envelope:rho0=1e-21,r0=10,plrho=1.5,rin=1,rout=100,mass=2e-7"],
        ["opacity", "--dir", d, "--nk", os.path.join(data, "dusty_sil-dlee_DraineLee1984.nk"),
         "--a", "0.1", "--rho-grain", "3.6"],
        ["params", "--dir", d, "nphot=1000", "nphotdiff=30"],
    ]
    for s in steps:
        assert cli.main(s) == 0, s
    g = read_grid(d)
    rho = read_dustdens(os.path.join(d, "dustdens.inp"))
    assert dust_mass(g, rho[0]) / M_SUN == pytest.approx(1e-6, rel=1e-9)
    # One --mass for two components would scale them by one factor: refused.
    assert cli.main(steps[4][:-1] + ["envelope:rho0=1e-21,r0=10,plrho=1.5,rin=1,rout=100", "--mass", "1e-6"]) == 2
    assert cli.main(["theta", "--dir", d, "--n", "51"]) == 2
    assert cli.main(["density", "--dir", d, "--component", "disk:sigma0=1"]) == 2
    assert cli.main(["opacity", "--dir", d, "--table", os.path.join(data, "dust_a0.12um_Csca_Cext.dat"),
                     "--grain-mass", "2.6058e-14"]) == 2     # 0.05 micron lies outside the table
    err = capsys.readouterr().err
    assert "FRSIZE_Y" in err and "missing" in err and "outside" in err


@pytest.mark.parametrize("tau", ["0.1", "1", "10", "100"])
def test_make_pascucci_writes_the_shipped_benchmark_examples(tmp_path, tau):
    shipped = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples", f"pascucci_tau{tau}")
    examples.make_pascucci(str(tmp_path), float(tau), nphot=2000000)
    for name in sorted(os.listdir(tmp_path)):
        with open(os.path.join(tmp_path, name), "rb") as a, open(os.path.join(shipped, name), "rb") as b:
            assert a.read() == b.read(), name
