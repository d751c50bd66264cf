import math
import os

import numpy as np
import pytest

from kivortools import examples
from kivortools.build import Build
from kivortools.check import check_model
from kivortools.constants import AU, M_SUN, SSTAR_FACTOR
from kivortools.density import read_dustdens, solver_dust_mass, write_dustdens
from kivortools.grids import read_frequency, read_grid, write_frequency
from kivortools.opacity import write_dustopac_master
from kivortools.star import read_starspectrum


@pytest.fixture
def model(tmp_path):
    d = str(tmp_path / "m")
    examples.make_example(d, nphot=1000, nr=14, ntheta=6, nfreq=12)
    return d


def _p(d, name):
    return os.path.join(d, name)


def _rewrite_frequencies(d):
    nu = read_frequency(_p(d, "frequency.inp"))
    write_frequency(_p(d, "frequency.inp"), nu * 1.02)


def _no_dust(d):
    rho = read_dustdens(_p(d, "dustdens.inp"))
    write_dustdens(_p(d, "dustdens.inp"), np.zeros_like(rho))


def _two_species_one_file(d):
    rho = read_dustdens(_p(d, "dustdens.inp"))
    write_dustdens(_p(d, "dustdens.inp"), np.concatenate([0.5 * rho, 0.5 * rho]))
    with open(_p(d, "dustopac.inp"), "w") as f:
        f.write("1\n2\n====\n-1\n1\n----\n-1\n1\n----\n")


def _write(d, name, text):
    with open(_p(d, name), "w") as f:
        f.write(text)


def _thick_rim(d):
    rho = read_dustdens(_p(d, "dustdens.inp"))
    write_dustdens(_p(d, "dustdens.inp"), rho * 1e4)


def _big_star(d):
    _write(d, "starinfo.inp", f"1\n{2 * AU!r}\n1.989e33\n")


def _other_grid_density(d):
    rho = read_dustdens(_p(d, "dustdens.inp"))
    write_dustdens(_p(d, "dustdens.inp"), rho[:, :-1])


# (what is done to a clean model, the build, is it an error (the solver would stop) or a
# warning (an inconsistency the solver cannot see), what the finding says)
CASES = [
    (_rewrite_frequencies, None, "WARNING", "dustopac_1.inp was made for another frequency grid"),
    (_no_dust, None, "WARNING", "species 1 has no dust in the grid"),
    (_two_species_one_file, None, "WARNING", "species 1 and 2 both read dustopac_1.inp"),
    (_thick_rim, None, "WARNING", "innermost cells are optically thick"),
    (None, Build(FRSIZE_X=10), "ERROR", "14 radial points exceed the capacity FRSIZE_X = 10"),
    (lambda d: write_frequency(_p(d, "frequency.inp"), np.geomspace(1e15, 1e12, 13)), None,
     "ERROR", "dustopac_1.inp: 12 frequencies, frequency.inp has 13"),
    (lambda d: _write(d, "stellarsource.inp", "1\n"), None, "ERROR", "stellarsource.inp is present"),
    (lambda d: _write(d, "kivor.inp", "ntemp = 5000\n"), None, "ERROR",
     "5000 temperature points exceed the capacity DB_NTEMP_MAX = 3000"),
    (lambda d: _write(d, "kivor.inp", "nvstr = 2\n"), None, "ERROR", "needs nphotdiff > 0"),
    (lambda d: _write(d, "kivor.inp", "nphot = 1e5\n"), None, "ERROR", "is not an integer"),
    (_big_star, None, "ERROR", "reaches into the first cell"),
    (_other_grid_density, None, "ERROR", "kivor stops with code 721"),
    (lambda d: _write(d, "dustopac_1.inp", "12 1\n" + "1.0\n" * 11 + "0.0\n" + "1.0\n" * 12), None,
     "ERROR", "absorption opacities must be positive"),
    # phase functions (iscat): the files kivor reads, and the combinations it refuses
    (lambda d: _write(d, "kivor.inp", "iscat = 2\n"), None, "ERROR", "dustphase_1.inp: missing"),
    (lambda d: (_write(d, "kivor.inp", "iscat = 2\n"), _write(d, "dustphase_1.inp", "1\n12\n" + "0.5\n" * 12)),
     None, "ERROR", "holds g alone (form 1)"),
    (lambda d: (_write(d, "kivor.inp", "iscat = 1\n"), _write(d, "dustphase_1.inp", "1\n11\n" + "0.5\n" * 11)),
     None, "ERROR", "dustphase_1.inp: 11 frequencies, frequency.inp has 12"),
    (lambda d: (_write(d, "kivor.inp", "iscat = 1\nimrw = 1\n"),
                _write(d, "dustphase_1.inp", "1\n12\n" + "0.5\n" * 12)),
     None, "ERROR", "the modified random walk assumes isotropic scattering"),
]


@pytest.mark.parametrize("spoil,build,level,says", CASES, ids=[c[3][:40] for c in CASES])
def test_check_finds_what_is_wrong_before_a_run(model, spoil, build, level, says):
    assert check_model(model).summary() == "0 error(s), 0 warning(s)"
    if spoil:
        spoil(model)
    rep = check_model(model, build)
    found = [line for line in rep.lines if says in line]
    assert found and found[0].startswith(level + ": "), "\n".join(rep.lines)
    assert (rep.errors if level == "ERROR" else rep.warnings) >= 1


def test_check_reports_masses_optical_depths_and_luminosity_as_computed(tmp_path):
    model = str(tmp_path / "example")
    examples.make_example(model)            # 40 x 20 cells: a row close to the midplane
    rep = check_model(model)
    text = "\n".join(rep.lines)
    g = read_grid(model)
    rho = read_dustdens(_p(model, "dustdens.inp"))[0]
    printed = solver_dust_mass(g, rho) / 1.99e33
    assert f'kivor prints "Dust mass total = {printed:.10g} Msun"' in text
    # the example disk has tau_V = 1 through the midplane at 550 nm
    tau = float(text.split("radial, inner to outer edge: ")[1].split()[0])
    assert tau == pytest.approx(1.0, rel=0.05)
    # L_star as the solver sums it, with the trapezoidal weights of the frequency grid
    nu, fnu = read_starspectrum(_p(model, "starspectrum.inp"))
    w = np.zeros(nu.size)
    w[0], w[-1] = 0.5 * abs(nu[1] - nu[0]), 0.5 * abs(nu[-1] - nu[-2])
    w[1:-1] = 0.5 * np.abs(nu[2:] - nu[:-2])
    lstar = np.sum(math.pi * SSTAR_FACTOR * fnu * 4 * math.pi * w)
    assert f"L_star = {lstar:.5g} erg/s" in text
    assert "dust mass: " in text and f"{np.sum(rho * g.cell_volumes()) * 2 / M_SUN:.5g} M_sun" in text


def test_check_reads_every_species_and_its_own_file(model):
    rho = read_dustdens(_p(model, "dustdens.inp"))
    write_dustdens(_p(model, "dustdens.inp"), np.concatenate([0.7 * rho, 0.3 * rho]))
    with open(_p(model, "dustopac_1.inp")) as f, open(_p(model, "dustopac_7.inp"), "w") as g:
        g.write(f.read())
    write_dustopac_master(model, [1, 7])
    rep = check_model(model)
    assert rep.summary() == "0 error(s), 0 warning(s)", "\n".join(rep.lines)
    assert any(line.startswith("dust mass of species 2:") for line in rep.lines)


@pytest.mark.parametrize("tau_v, imrw, noted", [(2e4, 0, True), (2e4, 1, False), (1e3, 0, False)])
def test_check_recommends_the_modified_random_walk_for_a_very_thick_midplane(tmp_path, tau_v, imrw, noted):
    from kivortools.params import edit_kivor_inp
    d = str(tmp_path / "m")
    examples.make_example(d, nphot=1000, nr=30, ntheta=8, nfreq=12, tau_v=tau_v)
    edit_kivor_inp(_p(d, "kivor.inp"), {"imrw": imrw})
    rep = check_model(d)
    notes = [line for line in rep.lines if line.startswith("NOTE: ")]
    tau = float("\n".join(rep.lines).split("radial, inner to outer edge: ")[1].split()[0])
    assert (tau >= 1e4) == (tau_v > 1e4)
    if noted:
        assert len(notes) == 1 and f"tau = {tau:.3g}" in notes[0] and "set imrw = 1" in notes[0], rep.lines
    else:
        assert not notes


def test_check_takes_the_phase_functions_that_kivor_takes(model):
    _write(model, "kivor.inp", "iscat = 1\n")
    _write(model, "dustphase_1.inp", "1\n12\n" + "0.5\n" * 12)
    rep = check_model(model)
    assert rep.errors == 0, "\n".join(rep.lines)
    _write(model, "kivor.inp", "iscat = 0\n")
    rep = check_model(model)
    assert rep.errors == 0 and any("but iscat = 0: scattering is isotropic" in line for line in rep.lines)
