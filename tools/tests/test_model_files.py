import math

import numpy as np
import pytest

from kivortools import ModelError
from kivortools.constants import AU, PC, R_SUN, SIGMA_SB, SSTAR_FACTOR
from kivortools import density as dens
from kivortools.density import (dust_mass, pascucci_disk, powerlaw_disk, powerlaw_envelope,
                                read_dustdens, scale_to_mass, solver_dust_mass, write_dustdens)
from kivortools.grids import Grid, log_radial_grid, theta_grid
from kivortools.opacity import (Opacity, interpolate_nk, loglog_interp, read_dustopac,
                                read_opacity_file, write_dustopac)
from kivortools.build import Build
from kivortools.params import KEYWORDS, read_kivor_inp, write_kivor_inp
from kivortools.sources import (read_external_meanint, read_qplus, write_external_meanint,
                                write_qplus)
from kivortools.star import (blackbody_flux_1pc, planck_bnu, read_starinfo, read_starspectrum,
                             write_blackbody_star, write_starspectrum)


# ---------------------------------------------------------------------------- density
def test_pascucci_disk_formula_and_sharp_edges(small_grid):
    g = small_grid
    rho = pascucci_disk(g, 1e-20, 2 * AU, 50 * AU, 500 * AU, 125 * AU)
    R, z = g.rz_centres()
    ir, it = 3, 2
    h = 125 * AU * (R[ir, it] / (500 * AU)) ** 1.125
    expect = 1e-20 * (R[ir, it] / (500 * AU)) ** -1 * math.exp(-math.pi / 4 * (z[ir, it] / h) ** 2)
    assert rho[ir, it] == pytest.approx(expect, rel=1e-13)
    inside = (R >= 2 * AU) & (R <= 50 * AU)
    assert np.all(rho[~inside] == 0) and np.all(rho[inside] > 0)


def test_powerlaw_disk_column_gives_the_surface_density():
    r = log_radial_grid(5 * AU, 20 * AU, 4)
    th = np.pi / 2 - np.geomspace(0.6, 1e-4, 50)[::-1][::-1]
    g = Grid(r, np.sort(th))
    rho = powerlaw_disk(g, 10.0, 10 * AU, 1.0, 1.0 * AU, 1.25, 1 * AU, 100 * AU)
    dth = np.diff(g.thetai)
    column = 2 * g.r * (rho * dth).sum(axis=1)          # both halves, z = r (pi/2 - theta)
    R = g.r  # column at nearly constant R near the midplane
    assert np.allclose(column, 10.0 * (R / (10 * AU)) ** -1.0, rtol=0.03)


def test_envelope_and_sum(small_grid):
    g = small_grid
    env = powerlaw_envelope(g, 1e-19, 10 * AU, 1.5, 3 * AU, 60 * AU)
    rr = g.r[:, None] * np.ones(g.nth)
    inside = (rr >= 3 * AU) & (rr <= 60 * AU)
    assert np.allclose(env[inside], (1e-19 * (rr / (10 * AU)) ** -1.5)[inside], rtol=1e-14)
    assert np.all(env[~inside] == 0)
    disk = pascucci_disk(g, 1e-20, 2 * AU, 50 * AU, 500 * AU, 125 * AU)
    assert dust_mass(g, disk + env) == pytest.approx(dust_mass(g, disk) + dust_mass(g, env))
    scaled = scale_to_mass(g, disk + env, 1e27)
    assert dust_mass(g, scaled) == pytest.approx(1e27, rel=1e-12)


def _fine_grid(rin_au, rout_au, refine=3.0, nr=130, nth=50):
    """A grid fine enough for a mass to converge to about 1 %: log radii, theta refined to
    the midplane for a thin disk (refine 3) or nearly uniform for an envelope."""
    return Grid(log_radial_grid(rin_au * AU, rout_au * AU, nr), theta_grid(nth, refine))


CONE = math.radians(30.0)
UNIFORM = lambda g: np.ones((g.nr, g.nth))     # noqa: E731


# (law on a grid, its analytic mass, grid): every law against its analytic mass; the grid
# samples each cell at its centre, and the sharp edges cost about half an edge cell
@pytest.mark.parametrize("law,mass,grid", [
    (lambda g: powerlaw_disk(g, 10.0, 10 * AU, 1.0, 0.5 * AU, 1.125, AU, 100 * AU),
     dens.powerlaw_disk_mass(10.0, 10 * AU, 1.0, AU, 100 * AU), (0.8, 150, 3.0)),
    (lambda g: dens.tapered_disk(g, 20.0, 30 * AU, 0.8, 2 * AU, 1.15, AU, 1000 * AU),
     dens.tapered_disk_mass(20.0, 30 * AU, 0.8, AU, 1000 * AU), (0.8, 1500, 3.0)),
    # a puffed-up rim changes the vertical profile only, not the surface density
    (lambda g: dens.tapered_disk(g, 20.0, 30 * AU, 0.8, 2 * AU, 1.15, AU, 1000 * AU,
                                 hrim=0.2, wrim=0.5 * AU),
     dens.tapered_disk_mass(20.0, 30 * AU, 0.8, AU, 1000 * AU), (0.8, 1500, 3.0)),
    (lambda g: powerlaw_disk(g, 10.0, 10 * AU, 1.0, 0.5 * AU, 1.125, AU, 100 * AU,
                             hrim=0.12, wrim=2 * AU),
     dens.powerlaw_disk_mass(10.0, 10 * AU, 1.0, AU, 100 * AU), (0.8, 150, 3.0)),
    (lambda g: pascucci_disk(g, 1e-20, AU, 1000 * AU, 500 * AU, 125 * AU),
     dens.pascucci_disk_mass(1e-20, AU, 1000 * AU, 500 * AU, 125 * AU), (0.9, 2000, 2.0)),
    (lambda g: powerlaw_envelope(g, 1e-19, 10 * AU, 1.5, 3 * AU, 600 * AU),
     dens.powerlaw_envelope_mass(1e-19, 10 * AU, 1.5, 3 * AU, 600 * AU), (3, 600, 1.0)),
    (lambda g: dens.ulrich_envelope(g, 1e-18, 50 * AU, 50 * AU, 1500 * AU),
     dens.ulrich_envelope_mass(1e-18, 50 * AU, 50 * AU, 1500 * AU), (45, 2000, 1.5)),
    # inside the centrifugal radius the infall piles up towards the midplane
    (lambda g: dens.ulrich_envelope(g, 1e-18, 50 * AU, 5 * AU, 1500 * AU),
     dens.ulrich_envelope_mass(1e-18, 50 * AU, 5 * AU, 1500 * AU), (4.5, 2000, 1.5)),
])
def test_density_laws_hold_their_analytic_mass(law, mass, grid):
    g = _fine_grid(*grid)
    assert dust_mass(g, law(g)) == pytest.approx(mass, rel=0.015)


def test_ulrich_envelope_turns_spherical_far_outside_the_centrifugal_radius():
    mass = dens.ulrich_envelope_mass(1.0, AU, 1e3 * AU, 2e3 * AU)
    sphere = dens.powerlaw_envelope_mass(1.0 / math.sqrt(2.0), AU, 1.5, 1e3 * AU, 2e3 * AU)
    assert mass == pytest.approx(sphere, rel=1e-3)
    g = _fine_grid(1e3, 2e3, refine=1.0, nr=4, nth=10)
    rho = dens.ulrich_envelope(g, 1.0, AU, 900 * AU, 3e3 * AU)
    # isotropic to order rc / r = 1e-3
    assert np.ptp(rho, axis=1) / rho.mean(axis=1) == pytest.approx(np.zeros(4), abs=4e-3)


def test_outflow_cavity_empties_a_cone_of_the_opening_angle():
    g = _fine_grid(1, 100, refine=1.0, nr=40, nth=50)
    rho = dens.outflow_cavity(g, UNIFORM(g), CONE, 10 * AU, shape=1.0, rho_cav=0.1)
    f = 1.0 - math.cos(CONE)          # the cones' share of the sphere's volume
    volume = 4.0 / 3.0 * math.pi * (g.ri[-1] ** 3 - g.ri[0] ** 3)
    assert dust_mass(g, rho) == pytest.approx(volume * (1 - f) + 0.1 * volume * f, rel=0.01)
    inside = g.theta < CONE
    assert np.all(rho[:, inside] == 0.1) and np.all(rho[:, ~inside] == 1.0)


@pytest.mark.parametrize("shape", [1.5, 2.0])
def test_outflow_cavity_wall_passes_through_its_opening_angle_at_r0(shape):
    g = _fine_grid(1, 100, refine=1.0, nr=60, nth=50)
    rho = dens.outflow_cavity(g, UNIFORM(g), CONE, 10 * AU, shape=shape)
    R, z = g.rz_centres()
    wall = 10 * AU * math.cos(CONE) * (R / (10 * AU * math.sin(CONE))) ** shape
    assert np.array_equal(rho == 0.0, z > wall)
    ir = int(np.argmin(np.abs(g.r - 10 * AU)))      # at r0 the opening angle is CONE
    empty = g.theta[rho[ir] == 0.0]
    assert empty.max() < CONE < g.theta[rho[ir] == 1.0].min() + 0.05
    # a wall with shape > 1 closes in above r0 and opens wider below it
    assert np.sum(rho[-1] == 0.0) < np.sum(rho[ir] == 0.0) < np.sum(rho[5] == 0.0)


def test_puffed_up_rim_raises_the_scale_height_at_the_inner_edge():
    # columns just outside the inner edge at 100 AU, where the disk has h/R = 0.01, and
    # twenty rim widths further out
    g = Grid(np.array([100.6, 101.2, 300.0]) * AU, theta_grid(50, 3.0))
    args = (10.0, 100 * AU, 1.0, 1.0 * AU, 1.0, 100 * AU, 1000 * AU)
    plain = powerlaw_disk(g, *args)
    rim = powerlaw_disk(g, *args, hrim=0.03, wrim=10 * AU)
    R, z = g.rz_centres()
    dth = np.diff(g.thetai)

    def h_over_r(rho):                 # second moment of the vertical profile
        return np.sqrt((rho * z**2 * dth).sum(1) / (rho * dth).sum(1)) / g.r
    assert h_over_r(plain)[:2] == pytest.approx([0.01, 0.01], rel=0.01)
    assert h_over_r(rim)[:2] == pytest.approx(0.01 + 0.02 * np.exp(-np.array([0.6, 1.2]) / 10),
                                              rel=0.02)
    assert h_over_r(rim)[2] == pytest.approx(h_over_r(plain)[2], rel=1e-6)


@pytest.mark.parametrize("law,match", [
    (lambda g: dens.tapered_disk(g, 1.0, AU, 2.5, AU, 1.0, AU, 9 * AU), "gamma"),
    (lambda g: powerlaw_disk(g, 1.0, AU, 1.0, AU, 1.0, 5 * AU, 2 * AU), "rin < rout"),
    (lambda g: powerlaw_disk(g, -1.0, AU, 1.0, AU, 1.0, AU, 2 * AU), "sigma0"),
    (lambda g: powerlaw_disk(g, 1.0, AU, 1.0, 0.5 * AU, 1.0, AU, 9 * AU, hrim=0.2), "both"),
    (lambda g: powerlaw_disk(g, 1.0, AU, 1.0, 0.5 * AU, 1.0, AU, 9 * AU, hrim=0.2, wrim=AU),
     "higher than the disk"),
    (lambda g: dens.outflow_cavity(g, UNIFORM(g), math.radians(95), AU), "between 0 and 90"),
    (lambda g: dens.ulrich_envelope(g, 1.0, float("nan"), AU, 9 * AU), "rc"),
])
def test_density_laws_refuse_meaningless_parameters(small_grid, law, match):
    with pytest.raises(ModelError, match=match):
        law(small_grid)


def test_dust_mass_of_a_uniform_sphere():
    r = log_radial_grid(1.0, 2.0, 30)
    g = Grid(r, theta_grid(10))
    rho = np.full((g.nr, g.nth), 3.0)
    expect = 3.0 * 4 / 3 * math.pi * (g.ri[-1] ** 3 - g.ri[0] ** 3)
    assert dust_mass(g, rho) == pytest.approx(expect, rel=1e-12)
    # the solver's start-up report counts r dtheta as height: pi/2 too much for a sphere
    assert solver_dust_mass(g, rho) == pytest.approx(expect * math.pi / 2, rel=2e-3)


def test_dustdens_round_trip_and_record_order(tmp_path, small_grid):
    g = small_grid
    rho = np.random.default_rng(3).lognormal(-45, 3, (2, g.nr, g.nth))
    write_dustdens(tmp_path / "dustdens.inp", rho, g, nspec=2)
    lines = (tmp_path / "dustdens.inp").read_text().split("\n")
    assert lines[0] == f"2 {g.nr} {g.nth} 1"
    # species outer, ir middle, it inner
    s, ir, it = 1, 4, 3
    assert float(lines[1 + (s * g.nr + ir) * g.nth + it]) == rho[s, ir, it]
    assert np.array_equal(read_dustdens(tmp_path / "dustdens.inp"), rho)


@pytest.mark.parametrize("shape_fn,kw,match", [
    (lambda g: np.ones((3, g.nr, g.nth)), {}, "DUST_SPECIES_MAX"),
    (lambda g: np.ones((1, g.nr + 1, g.nth)), {}, "does not match"),
    (lambda g: np.ones((1, g.nr, g.nth - 1)), {}, "does not match"),
    (lambda g: -np.ones((1, g.nr, g.nth)), {}, "not negative"),
    (lambda g: np.full((1, g.nr, g.nth), np.nan), {}, "finite"),
    (lambda g: np.ones((2, g.nr, g.nth)), {"nspec": 1}, "opacity set-up"),
])
def test_dustdens_checks(tmp_path, small_grid, shape_fn, kw, match):
    with pytest.raises(ModelError, match=match):
        write_dustdens(tmp_path / "d.inp", shape_fn(small_grid), small_grid, **kw)


# ------------------------------------------------------------------------------- star
def test_blackbody_star_recovers_surface_intensity_and_luminosity(tmp_path):
    nu = np.geomspace(3e16, 3e10, 120)
    T, R = 5800.0, R_SUN
    write_blackbody_star(tmp_path, nu, T, R, 1.989e33)
    assert read_starinfo(tmp_path / "starinfo.inp") == (R, 1.989e33)
    nu2, F = read_starspectrum(tmp_path / "starspectrum.inp")
    assert np.array_equal(nu2, nu)
    # the solver's S_star = 3.030841e36 F / R^2 is the Planck function again
    B = planck_bnu(nu, T)
    ok = B > 1e-200
    assert np.allclose(SSTAR_FACTOR * F[ok] / R**2, B[ok], rtol=1e-6)
    # and the luminosity integrates to 4 pi R^2 sigma T^4
    L = 4 * math.pi * PC**2 * np.trapz((F * nu)[::-1], np.log(nu[::-1]))
    assert L == pytest.approx(4 * math.pi * R**2 * SIGMA_SB * T**4, rel=2e-3)


def test_planck_wien_tail_underflows_to_zero():
    assert planck_bnu(np.array([1e20]), 10.0)[0] == 0.0


@pytest.mark.parametrize("nu_model,match", [
    (np.geomspace(1e15, 1e12, 9), "frequency.inp has 9"),
    (np.geomspace(1e15, 1e12, 10) * 1.003, "unequal"),
])
def test_starspectrum_checks_the_frequency_grid(tmp_path, nu_model, match):
    nu = np.geomspace(1e15, 1e12, 10)
    with pytest.raises(ModelError, match=match):
        write_starspectrum(tmp_path / "s.inp", nu, blackbody_flux_1pc(nu, 5000, R_SUN), nu_model)
    # 0.05 % relative passes the solver's 0.1 % test
    write_starspectrum(tmp_path / "s.inp", nu, blackbody_flux_1pc(nu, 5000, R_SUN), nu * 1.001)


# ---------------------------------------------------------------------------- opacity
def test_dustopac_round_trip(tmp_path):
    nu = np.geomspace(1e15, 1e12, 12)
    k1 = (np.linspace(1, 2, 12) * 1e3, np.linspace(0, 1, 12) * 1e2)
    k2 = (np.full(12, 7.0), np.full(12, 0.5))
    write_dustopac(tmp_path, [k1, k2], nu, indices=[3, 12])
    got = read_dustopac(tmp_path)
    assert [g[0] for g in got] == [3, 12]
    for (_, ka, ks), (ea, es) in zip(got, (k1, k2)):
        assert np.array_equal(ka, ea) and np.array_equal(ks, es)
    lines = (tmp_path / "dustopac_3.inp").read_text().split("\n")
    assert lines[0] == "12 1" and float(lines[13]) == k1[1][0]


def test_opacity_files_record_their_frequency_grid_after_the_values(tmp_path):
    nu = np.geomspace(1e15, 1e12, 12)
    ka, ks = np.linspace(1, 2, 12) * 1e3, np.linspace(0, 1, 12) * 1e2
    write_dustopac(tmp_path, [(ka, ks)], nu)
    lines = (tmp_path / "dustopac_1.inp").read_text().splitlines()
    # the values the solver reads come first and are unchanged; the record follows them
    assert lines[0] == "12 1" and [float(v) for v in lines[1:25]] == list(ka) + list(ks)
    assert lines[25].startswith("# frequency grid of this table [Hz]: 12 points")
    f = read_opacity_file(tmp_path / "dustopac_1.inp")
    assert np.array_equal(f.nu_record, nu) and np.array_equal(f.kappa_abs[:, 0], ka)


def test_grain_sizes_of_a_species_where_the_build_allows_them(tmp_path):
    nu = np.geomspace(1e15, 1e12, 6)
    ka = np.arange(18.0).reshape(6, 3) + 1.0           # (frequency, size)
    ks = ka / 10.0
    with pytest.raises(ModelError, match="3 grain sizes exceed the capacity DUST_SIZE_MAX = 1"):
        write_dustopac(tmp_path, [(ka, ks)], nu)
    write_dustopac(tmp_path, [(ka, ks)], nu, build=Build(DUST_SIZE_MAX=3))
    lines = (tmp_path / "dustopac_1.inp").read_text().splitlines()
    # frequency outer, size inner, as the solver reads them
    assert lines[0] == "6 3" and [float(v) for v in lines[1:19]] == list(ka.ravel())
    f = read_opacity_file(tmp_path / "dustopac_1.inp")
    assert np.array_equal(f.kappa_abs, ka) and np.array_equal(f.kappa_sca, ks)
    [(_, ka_sum, _)] = read_dustopac(tmp_path)      # per gram of the species: sizes add up
    assert np.array_equal(ka_sum, ka.sum(1))


def test_ranged_opacity_file_is_read_at_its_first_range(tmp_path):
    (tmp_path / "dustopac_4.inp").write_text("-1 2\n1 0 2\n0 100\n5\n6\n0.5\n0.6\n"
                                              "100 1500\n7\n8\n0.7\n0.8\n")
    f = read_opacity_file(tmp_path / "dustopac_4.inp")
    assert f.ranged and f.nranges == 2 and f.nu_record is None
    assert f.kappa_abs[:, 0].tolist() == [5.0, 6.0] and f.kappa_sca[:, 0].tolist() == [0.5, 0.6]


@pytest.mark.parametrize("mode,k200", [("constant", 0.01), ("powerlaw", 0.005)])
def test_optical_constants_follow_the_extrapolation(mode, k200):
    # k ~ 1/lambda over the table 1..100 micron; 200 micron lies beyond it
    lam_t = np.array([1.0, 10.0, 100.0])
    n, k = interpolate_nk([50.0, 200.0], lam_t, np.full(3, 1.5), np.array([1.0, 0.1, 0.01]), mode)
    assert n == pytest.approx([1.5, 1.5])
    assert k == pytest.approx([0.02, k200])
    with pytest.raises(ModelError, match="outside the optical constants"):
        interpolate_nk([200.0], lam_t, np.full(3, 1.5), np.full(3, 0.1))


@pytest.mark.parametrize("tables,kw,match", [
    ([(np.ones(12), np.ones(12))] * 3, {}, "DUST_SPECIES_MAX"),
    ([(np.r_[0.0, np.ones(11)], np.ones(12))], {}, "positive"),
    ([(np.ones(12), np.r_[-1.0, np.ones(11)])], {}, "not be negative"),
    ([(np.ones(11), np.ones(11))], {}, "frequencies"),
    ([(np.ones(12), np.ones(12))], {"indices": [1000]}, "0..999"),
    ([(np.ones(12), np.ones(12))] * 2, {"indices": [1, 1]}, "distinct"),
    ([], {}, "at least one"),
])
def test_dustopac_checks(tmp_path, tables, kw, match):
    with pytest.raises(ModelError, match=match):
        write_dustopac(tmp_path, tables, np.geomspace(1e15, 1e12, 12), **kw)


def test_opacity_interpolation_is_exact_for_power_laws():
    lam = np.geomspace(0.1, 1000, 20)
    op = Opacity(lam, 3e3 * lam**-1.7, 1e2 * lam**-4)
    nu = 2.99792458e10 / (np.geomspace(0.2, 500, 33) * 1e-4)
    on = op.on_frequencies(nu)
    lam_t = 2.99792458e10 / nu / 1e-4
    assert np.allclose(on.kappa_abs, 3e3 * lam_t**-1.7, rtol=1e-10)
    assert np.allclose(on.kappa_sca, 1e2 * lam_t**-4, rtol=1e-10)


def test_opacity_extrapolation_modes():
    xp = np.array([1.0, 2.0, 4.0])
    fp = np.array([8.0, 4.0, 2.0])
    with pytest.raises(ModelError, match="outside"):
        loglog_interp([8.0], xp, fp)
    assert loglog_interp([8.0, 0.5], xp, fp, "constant") == pytest.approx([2.0, 8.0])
    assert loglog_interp([8.0, 0.5], xp, fp, "powerlaw") == pytest.approx([1.0, 16.0])


# ------------------------------------------------------------------------- kivor.inp
def test_kivor_inp_round_trip(tmp_path):
    vals = {"nphot": 20000, "iseed": 12345, "nphotdiff": 30, "errtol": 1e-7, "temp1": 5e4}
    write_kivor_inp(tmp_path / "kivor.inp", vals)
    text = (tmp_path / "kivor.inp").read_text()
    assert "nphot = 20000\n" in text and "errtol = 1e-07\n" in text
    p = read_kivor_inp(tmp_path / "kivor.inp")
    assert all(p[k] == v for k, v in vals.items())
    assert p["imethod"] == 2 and p["temp0"] == 0.009999999776482582
    write_kivor_inp(tmp_path / "all.inp", {}, all_keywords=True)
    assert len((tmp_path / "all.inp").read_text().splitlines()) == len(KEYWORDS) == 22
    assert read_kivor_inp(tmp_path / "all.inp") == {k: d for k, (_, d) in KEYWORDS.items()}


@pytest.mark.parametrize("vals,match", [
    ({"nphotons": 10}, "unknown"),
    ({"NPHOT": 10}, "unknown"),
    ({"nphot": 1.5}, "integer"),
    ({"nphot": 0}, "positive"),
    ({"imethod": 1}, "obsolete"),
    ({"irestart": 4}, "irestart"),
    ({"iquantum": 1}, "iquantum"),
    ({"nvstr": 2}, "nphotdiff"),
    ({"ntemp": 3001}, "ntemp"),
    ({"ntemp": 89}, "ntemp >= 90"),               # the default 0.01 .. 1e5 K needs steps of 1.2 at most
    ({"ntemp": 20, "temp0": 10.0, "temp1": 1000.0}, "ntemp >= 27"),
    ({"temp0": 10.0, "temp1": 5.0}, "temp0"),
    ({"temp1": float("inf")}, "finite"),
])
def test_kivor_inp_checks(tmp_path, vals, match):
    with pytest.raises(ModelError, match=match):
        write_kivor_inp(tmp_path / "kivor.inp", vals)


def test_kivor_inp_takes_the_coarsest_temperature_grid_the_solver_takes(tmp_path):
    write_kivor_inp(tmp_path / "kivor.inp", {"ntemp": 90})
    write_kivor_inp(tmp_path / "kivor.inp", {"ntemp": 27, "temp0": 10.0, "temp1": 1000.0})


# ---------------------------------------------------------------------------- sources
def test_optional_sources_round_trip_and_checks(tmp_path, small_grid):
    g = small_grid
    j = np.linspace(1e-20, 2e-20, g.nu.size)
    write_external_meanint(tmp_path / "e.inp", g.nu, j, nu_model=g.nu)
    nu2, j2 = read_external_meanint(tmp_path / "e.inp")
    assert np.array_equal(nu2, g.nu) and np.array_equal(j2, j)
    with pytest.raises(ModelError, match="1e-4"):
        # 0.05 % passes for the star but not for the external field
        write_external_meanint(tmp_path / "e.inp", g.nu * 1.001, j, nu_model=g.nu)
    q = np.arange(g.nr * g.nth, dtype=float).reshape(g.nr, g.nth)
    write_qplus(tmp_path / "q.inp", q, g)
    assert np.array_equal(read_qplus(tmp_path / "q.inp"), q)
    assert float((tmp_path / "q.inp").read_text().split("\n")[1 + 1 * g.nth + 2]) == q[1, 2]
    with pytest.raises(ModelError, match="do not match"):
        write_qplus(tmp_path / "q.inp", q[:, :-1], g)


@pytest.mark.parametrize("text,expect", [
    ("nphot=5000\n  iseed =  -3 ; seed\n;comment\n\ntemp1 = 2d4 rest\n",
     {"nphot": 5000, "iseed": -3, "temp1": 2e4, "cntdump": 10000000}),
    # the older positional layout: version 1 lacks ifast/enthres and nvstr..ivstrt, and
    # changes the defaults of cntdump and istarsurf
    ("1\n3000\n0.0\n-77\n2\n", {"nphot": 3000, "iseed": -77, "cntdump": 10000, "istarsurf": 0}),
    ("2\n3000\n0\n-7\n2\n1\n0.05\n500\n", {"ifast": 1, "enthres": 0.05, "cntdump": 500}),
])
def test_kivor_inp_is_read_as_the_solver_reads_it(tmp_path, text, expect):
    (tmp_path / "kivor.inp").write_text(text)
    p = read_kivor_inp(tmp_path / "kivor.inp")
    assert {k: p[k] for k in expect} == expect


@pytest.mark.parametrize("text,match", [
    ("nphot = 1e5\n", "not an integer"),
    ("nphot = 10\nnphot = 10\n", "given twice"),
    ("Nphot = 10\n", "unknown keyword"),
    ("nphot 10\n", "unknown keyword"),
    ("temp1 = hot\n", "not a number"),
    ("; c\n" * 100, "at most 99"),
    ("1\n100\n", "ends before iseed"),
    ("", "empty"),
])
def test_kivor_inp_reader_refuses_what_the_solver_refuses(tmp_path, text, match):
    (tmp_path / "kivor.inp").write_text(text)
    with pytest.raises(ModelError, match=match):
        read_kivor_inp(tmp_path / "kivor.inp")
