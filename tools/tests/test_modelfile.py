"""The model file (kivor-tools make): the shipped examples' input files byte for byte, components with
their own masses and dust, settled size bins against their analytic laws."""

import glob
import hashlib
import math
import os

import numpy as np
import pytest

from kivortools import ModelError, cli
from kivortools.constants import AU, M_SUN
from kivortools.density import (dust_mass, read_dustdens, settled_height_factor, size_bin_edges,
                                size_bin_radius)
from kivortools.grids import read_frequency, read_grid
from kivortools.opacity import size_bin_mass_fractions

from conftest import fake_kivor

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
EXAMPLES = sorted(glob.glob(os.path.join(ROOT, "examples", "*", "model.toml")))


def test_every_example_has_a_model_file():
    have = {os.path.basename(os.path.dirname(p)) for p in EXAMPLES}
    dirs = {os.path.basename(os.path.dirname(p)) for p in glob.glob(os.path.join(ROOT, "examples", "*", "kivor.inp"))}
    assert dirs and have == dirs


@pytest.mark.parametrize("model", EXAMPLES, ids=lambda p: os.path.basename(os.path.dirname(p)))
def test_make_gives_the_examples_input_files_byte_for_byte(tmp_path, model):
    d = str(tmp_path / "m")
    assert cli.main(["make", model, d]) == 0
    src = os.path.dirname(model)
    inputs = sorted(glob.glob(os.path.join(src, "*.inp")))
    assert inputs
    for f in inputs:
        with open(f, "rb") as a, open(os.path.join(d, os.path.basename(f)), "rb") as b:
            assert a.read() == b.read(), os.path.basename(f)
    # No input file more than the example's; the model file and its digest recorded.
    assert sorted(os.path.basename(p) for p in glob.glob(os.path.join(d, "*.inp"))) == \
        [os.path.basename(p) for p in inputs]
    with open(model, "rb") as f:
        text = f.read()
    with open(os.path.join(d, "model.toml"), "rb") as f:
        assert f.read() == text
    with open(os.path.join(d, "model.sha256")) as f:
        assert f.read() == hashlib.sha256(text).hexdigest() + "  model.toml\n"


GRID = '''
[grid.radius]
rin = 1.0
rout = 100.0
nr = 40
refine = 2
[grid.theta]
n = 45
refine = 3.0
[grid.frequency]
lmin = 0.3
lmax = 3000.0
n = 12
[star]
tstar = 4000.0
rstar = 2.0
mstar = 0.7
'''
NK = '''nk = "data:dusty_sil-dlee_DraineLee1984.nk"
rho_grain = 3.6
extrapolate = "powerlaw"
nsizes = 8
'''


def write(tmp_path, text, name="model.toml"):
    p = tmp_path / name
    p.write_text(GRID + text)
    return str(p)


def test_components_have_their_own_mass_and_dust(tmp_path):
    model = write(tmp_path, f'''
[dust.small]
a = 0.1
{NK}
[dust.big]
a = 10.0
{NK}
[[component]]
law = "disk"
sigma0 = 1.0
r0 = 10.0
plsig = 1.0
h0 = 1.0
plh = 1.125
rin = 1.0
rout = 100.0
mass = 3e-5
dust = "big"
[[component]]
law = "envelope"
rho0 = 1.0
r0 = 10.0
plrho = 1.5
rin = 1.0
rout = 100.0
mass = 2e-7
dust = "small"
[cavity]
theta0 = 20.0
r0 = 100.0
[params]
nphot = 1000
''')
    d = str(tmp_path / "m")
    assert cli.main(["make", model, d]) == 0
    g = read_grid(d)
    rho = read_dustdens(os.path.join(d, "dustdens.inp"))
    assert rho.shape[0] == 2
    # Each component its own mass (after the cavity is carved), each its own species and opacity.
    assert dust_mass(g, rho[0]) / M_SUN == pytest.approx(3e-5, rel=1e-9)
    assert dust_mass(g, rho[1]) / M_SUN == pytest.approx(2e-7, rel=1e-9)
    with open(os.path.join(d, "dustopac_1.inp")) as f1, open(os.path.join(d, "dustopac_2.inp")) as f2:
        assert f1.read() != f2.read()
    # The model file as commands: the same files.
    d2 = str(tmp_path / "cmds")
    for argv in [["radius", "--rin", "1", "--rout", "100", "--nr", "40", "--refine", "2"],
                 ["theta", "--n", "45", "--refine", "3"],
                 ["frequency", "--lmin", "0.3", "--lmax", "3000", "--n", "12"],
                 ["star", "--tstar", "4000", "--rstar", "2", "--mstar", "0.7"],
                 ["params", "nphot=1000"],
                 ["density", "--component", "disk:sigma0=1,r0=10,plsig=1,h0=1,plh=1.125,rin=1,rout=100,"
                  "mass=3e-5,species=1", "--component",
                  "envelope:rho0=1,r0=10,plrho=1.5,rin=1,rout=100,mass=2e-7,species=2",
                  "--cavity", "theta0=20,r0=100"]]:
        assert cli.main(argv[:1] + ["--dir", d2] + argv[1:]) == 0
    with open(os.path.join(d, "dustdens.inp"), "rb") as a, open(os.path.join(d2, "dustdens.inp"), "rb") as b:
        assert a.read() == b.read()


@pytest.mark.parametrize("text, message", [
    ("[dust.x]\na = 0.1\n" + NK + "[[component]]\nlaw = 'disk'\n", "needs sigma0"),
    ("[dust.x]\na = 0.1\n" + NK + "[dust.y]\na = 1.0\n" + NK
     + "[[component]]\nlaw = 'envelope'\nrho0 = 1.0\nr0 = 1.0\nplrho = 1.0\nrin = 1.0\nrout = 10.0\n",
     "say which dust"),
    ("[dust.x]\na = 0.1\n" + NK + "settling = {law = 'power', a0 = 1.0, xi = 0.5}\n"
     "[[component]]\nlaw = 'envelope'\nrho0 = 1.0\nr0 = 1.0\nplrho = 1.0\nrin = 1.0\nrout = 10.0\n",
     "settling needs populations"),
    ("[dust.x]\na = 0.1\n" + NK + "[[component]]\nlaw = 'envelope'\nrho0 = 1.0\nr0 = 1.0\nplrho = 1.0\n"
     "rin = 1.0\nrout = 10.0\n[run]\nnp = 2\n", "unknown section run"),
], ids=["law parameters", "which dust", "settling without bins", "unknown section"])
def test_bad_model_files_are_refused_with_the_reason(tmp_path, capsys, text, message):
    assert cli.main(["make", write(tmp_path, text), str(tmp_path / "m")]) == 2
    assert message in capsys.readouterr().err


def settled_model(tmp_path, settling, name):
    return write(tmp_path, f'''
[dust.silicate]
{NK}populations = 3
amin = 0.1
amax = 1000.0
q = 3.5
settling = {settling}
[[component]]
law = "disk"
sigma0 = 1.0
r0 = 10.0
plsig = 1.0
h0 = 1.0
plh = 1.0
rin = 1.0
rout = 100.0
mass = 1e-4
''', name)


def measured_height(grid, rho, ir):
    """sqrt of the second moment of z / r over the theta rows of shell ir (both hemispheres alike)."""
    mu = np.cos(grid.theta)
    w = rho[ir] * np.abs(np.diff(np.cos(grid.thetai)))
    return math.sqrt(np.sum(w * mu**2) / np.sum(w))


def bin_mass_fractions(amin, amax, q, nbins):
    """int m(a) n(a) da over each bin, by quadrature (not the closed form of the tools)."""
    edges = np.geomspace(amin, amax, nbins + 1)
    out = []
    for lo, hi in zip(edges[:-1], edges[1:]):
        a = np.geomspace(lo, hi, 20001)
        f = a**3 * a**-q
        out.append(np.sum(0.5 * (f[1:] + f[:-1]) * np.diff(a)))
    return np.array(out) / sum(out)


@pytest.mark.parametrize("settling", ['{law = "power", a0 = 1.0, xi = 0.3}',
                                      '{law = "dubrulle", alpha = 1e-3, gas_to_dust = 100.0}'],
                         ids=["power", "dubrulle"])
def test_settled_bins_have_the_mass_and_scale_height_of_their_law(tmp_path, settling):
    kivor = fake_kivor(tmp_path, capacities={"DUST_SPECIES_MAX": 3})
    d = str(tmp_path / "m")
    assert cli.main(["--kivor", kivor, "make", settled_model(tmp_path, settling, "s.toml"), d]) == 0
    g = read_grid(d)
    rho = read_dustdens(os.path.join(d, "dustdens.inp"))
    assert rho.shape[0] == 3
    fractions = bin_mass_fractions(0.1, 1000.0, 3.5, 3)
    masses = np.array([dust_mass(g, rho[i]) for i in range(3)]) / M_SUN
    assert masses.sum() == pytest.approx(1e-4, rel=1e-9)
    assert masses / 1e-4 == pytest.approx(fractions, rel=0.01)
    edges = size_bin_edges(0.1, 1000.0, 3)
    sigma_true = 1e-4 * M_SUN / (2 * math.pi * 10 * AU * 99 * AU)      # Sigma R / r0, g/cm^2
    checked = 0
    for ir in range(g.nr):
        R = g.r[ir]
        if not 3 * AU < R < 60 * AU:
            continue
        for i in range(3):
            a = size_bin_radius(edges[i], edges[i + 1])
            if "power" in settling:
                factor = (a / 1.0) ** -0.3 if a > 1.0 else 1.0
            else:
                st = math.pi * 3.6 * a * 1e-4 / (2 * 100.0 * sigma_true * 10 * AU / R)
                factor = math.sqrt(1e-3 / (1e-3 + st))
            assert measured_height(g, rho[i], ir) == pytest.approx(0.1 * factor, rel=0.03), (ir, i)
            checked += 1
        # The mm grains lie closer to the midplane than the micron grains: their density is thinner.
        assert measured_height(g, rho[2], ir) < 0.6 * measured_height(g, rho[0], ir)
        assert rho[2, ir, -1] / rho[2, ir].max() == 1.0
    assert checked > 30
    # Each bin's opacity from the Mie code over that bin: three files, the largest grains the most opaque at 1 mm.
    from kivortools.opacity import read_dustopac
    ops = read_dustopac(d)
    assert len(ops) == 3
    mm = int(np.argmin(read_frequency(os.path.join(d, "frequency.inp"))))
    assert ops[2][1][mm] > 3 * ops[0][1][mm]


def test_settling_factors_follow_their_laws():
    assert settled_height_factor(0.5, "power", a0=1.0, xi=0.5) == 1.0
    assert settled_height_factor(100.0, "power", a0=1.0, xi=0.5) == pytest.approx(0.1)
    f = settled_height_factor(1000.0, "dubrulle", sigma_gas=np.array([10.0, 1e4]), alpha=1e-2, rho_grain=3.0)
    st = math.pi * 3.0 * 0.1 / (2 * np.array([10.0, 1e4]))
    assert f == pytest.approx(np.sqrt(1e-2 / (1e-2 + st)), rel=1e-12)
    assert f[0] < 0.5 < 0.99 < f[1]
    with pytest.raises(ModelError):
        settled_height_factor(1.0, "fast")


def test_a_bad_value_ends_as_the_commands_own_error(tmp_path, capsys):
    model = tmp_path / "m.toml"
    model.write_text(GRID.replace("nr = 40", 'nr = "abc"') + "[dust.x]\na = 0.1\n" + NK
                     + "[[component]]\nlaw = 'envelope'\nrho0 = 1.0\nr0 = 1.0\nplrho = 1.0\nrin = 1.0\nrout = 10.0\n")
    assert cli.main(["make", str(model), str(tmp_path / "m")]) == 2
    err = capsys.readouterr().err
    assert "kivor-tools: error: radius: argument --nr: 'abc' is not an integer" in err
    assert not os.path.exists(tmp_path / "m" / "model.sha256")
