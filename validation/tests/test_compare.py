"""Unit conversions and deviation statistics of the benchmark comparison."""

import math
import os
import sys
from types import SimpleNamespace

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import compare as C  # noqa: E402

H = 6.62607015e-27
K = 1.380649e-16
SIGMA = 5.670374419e-5


def planck(nu, t):
    return 2 * H * nu**3 / C.C_LIGHT**2 / np.expm1(H * nu / (K * t))


def bins_from_walls(walls_deg, flux):
    walls = np.asarray(walls_deg, dtype=float)
    return SimpleNamespace(theta_lo=walls[:-1], theta_hi=walls[1:], flux=np.asarray(flux))


# ---------------------------------------------------------------- unit conversions

def test_star_at_one_parsec_becomes_surface_flux_at_one_solar_radius():
    # A star of radius R_sun seen from 1 pc has F_nu = pi B_nu (R_sun/pc)^2; moved to
    # d = R_sun the flux is the surface flux, lambda F_lambda = pi nu B_nu.
    nu = np.geomspace(1e12, 3e15, 50)
    t = 5800.0
    f1pc = math.pi * planck(nu, t) * (C.R_SUN_CM / C.PC_CM) ** 2
    np.testing.assert_allclose(C.fnu_1pc_to_lamflam_rsun(nu, f1pc), math.pi * nu * planck(nu, t),
                               rtol=1e-12)


@pytest.mark.parametrize("tau", [0.1, 1.0, 10.0, 100.0])
def test_both_reference_codes_agree_after_conversion(tau):
    # RADICAL (lambda L_lambda) and MCTRANSF (value x lambda x 1000) use different units; after
    # conversion they agree to the benchmark spread where the SED is bright.
    refs = C.reference_seds(tau)
    for inc in C.INCLINATIONS:
        lr, fr = refs["RADICAL"][inc]
        lm, fm = refs["MCTRANSF"][inc]
        np.testing.assert_allclose(lr, lm, rtol=1e-4)
        bright = C.meaningful_mask(fr, floor=1e-2)
        assert bright.sum() > 20
        dev = C.relative_deviation(fm[bright], fr[bright])
        assert np.median(np.abs(dev)) < 0.05
        assert np.max(np.abs(dev)) < 0.15


def test_reference_photosphere_matches_the_benchmark_star():
    # Face-on through the thinnest disk the optical SED is the bare 5800 K, 1 R_sun star:
    # lambda F_lambda at 1 R_sun = pi nu B_nu(5800 K).  A wrong R_sun, 4 pi or micron
    # factor would miss by orders of magnitude.
    lam, f = C.reference_seds(0.1)["RADICAL"][12.5]
    sel = (lam > 0.4) & (lam < 2.5)
    nu = C.C_LIGHT / (lam[sel] * C.MICRON_CM)
    np.testing.assert_allclose(f[sel], math.pi * nu * planck(nu, 5800.0), rtol=0.05)


def test_escape_counts_invert_the_spectrum_normalisation():
    # Forward: the solver's F_nu from integer counts, with bin limits written in degrees by
    # its 57.2957795 factor; the inverse must return the integers.
    rng = np.random.default_rng(1)
    nu = np.geomspace(1e11, 2e15, 61)[::-1]
    walls = np.linspace(0.0, 0.5 * math.pi, 9)
    counts = rng.integers(0, 5000, size=(8, nu.size)).astype(float)
    fstar = 1e-20 * (nu / 1e14) ** 2 * np.exp(-nu / 5e14)
    nphot = 123456
    enphot = C.package_energy(nu, fstar, nphot)
    w = C.trapezoid_weights(nu)
    dcos = np.abs(np.cos(walls[1:]) - np.cos(walls[:-1]))
    flux = counts * enphot / (C.SPEC_FACTOR * w[None, :] * dcos[:, None])
    spec = bins_from_walls(C.DEG_PER_RAD_FILE * walls, flux)
    np.testing.assert_allclose(C.escape_counts(spec, w, enphot), counts, rtol=1e-9, atol=1e-9)


def test_package_energy_holds_half_the_stellar_luminosity():
    nu = np.geomspace(1e11, 1e16, 400)
    r, t = 2.0 * C.R_SUN_CM, 4000.0
    fstar = math.pi * planck(nu, t) * (r / C.PC_CM) ** 2
    l_bol = 4 * math.pi * r**2 * SIGMA * t**4
    assert C.package_energy(nu, fstar, 1000) == pytest.approx(0.5 * l_bol / 1000, rel=2e-3)
    assert C.package_energy(nu, fstar, 1000, l_other=l_bol) == pytest.approx(l_bol / 1000, rel=2e-3)
    # weights: the documented example 1, 2, 4, 8, 16, 32 Hz
    np.testing.assert_array_equal(C.trapezoid_weights([1, 2, 4, 8, 16, 32]), [0.5, 1.5, 3, 6, 12, 8])


# ---------------------------------------------------------------- inclinations

def test_inclination_selection_by_bin_and_by_cos_i():
    walls = [0.0, 10.0, 30.0, 60.0, 80.0, 90.0]
    cw = np.cos(np.radians(walls))
    ccen = 0.5 * (cw[:-1] + cw[1:])
    # a flux linear in cos i at the bin centres: cos-i interpolation is exact between them
    flux = np.outer(2.0 + 3.0 * ccen, [1.0, 10.0])
    spec = bins_from_walls(walls, flux)
    for inc in (12.5, 42.5, 77.5):
        got = C.sed_at_inclination(spec, inc, "cosi")
        ci = math.cos(math.radians(inc))
        np.testing.assert_allclose(got, (2.0 + 3.0 * ci) * np.array([1.0, 10.0]), rtol=1e-12)
    # beyond the outermost centres the end bins hold
    np.testing.assert_array_equal(C.sed_at_inclination(spec, 1.0, "cosi"), flux[0])
    np.testing.assert_array_equal(C.sed_at_inclination(spec, 89.0, "cosi"), flux[-1])
    # bin containing: lower edge inclusive, upper edge belongs to the next bin, last bin open
    cases = [(0.0, 0), (9.99, 0), (10.0, 1), (42.5, 2), (77.5, 3), (80.0, 4), (90.0, 4), (95.0, 4)]
    for inc, k in cases:
        assert C.bin_of(walls[:-1], walls[1:], inc) == k, inc
        np.testing.assert_array_equal(C.sed_at_inclination(spec, inc, "bin"), flux[k])
    with pytest.raises(ValueError):
        C.sed_at_inclination(spec, 10.0, "nearest")


def test_wavelength_resampling():
    lam = np.array([1.0, 2.0, 4.0, 8.0])
    v = 5.0 * lam**-2.0
    got = C.on_wavelengths(lam[::-1], v[::-1], [1.0, 3.0, 8.0, 0.5, 9.0])
    np.testing.assert_allclose(got[:3], 5.0 * np.array([1.0, 3.0, 8.0]) ** -2.0, rtol=1e-12)
    assert np.isnan(got[3]) and np.isnan(got[4])
    # a zero model value (no package escaped there) is missing, not a -100 % deviation
    got = C.on_wavelengths(lam, [1.0, 0.0, 1.0, 1.0], [2.0, 3.0, 4.0])
    assert np.isnan(got[0]) and np.isnan(got[1]) and got[2] == 1.0


# ---------------------------------------------------------------- statistics

@pytest.mark.parametrize("dev, mask, expect", [
    ([0.01, -0.02, 0.03], None, dict(n=3, median=0.02, max=0.03, signed=0.03, bias=0.01)),
    ([0.01, -0.5, 0.03, np.nan], None, dict(n=3, median=0.03, max=0.5, signed=-0.5, bias=0.01)),
    ([0.01, -0.5, 0.03, 0.04], [1, 0, 1, 1], dict(n=3, median=0.03, max=0.04, signed=0.04, bias=0.03)),
    ([-0.1, -0.2], None, dict(n=2, median=0.15, max=0.2, signed=-0.2, bias=-0.15)),
])
def test_deviation_stats(dev, mask, expect):
    s = C.deviation_stats(dev, mask, x=np.arange(len(dev)) + 1.0)
    for key, val in expect.items():
        assert s[key] == pytest.approx(val), key
    assert np.asarray(dev)[int(s["x_at_max"]) - 1] == pytest.approx(s["signed"])


def test_deviation_stats_without_points_and_relative_deviation():
    s = C.deviation_stats([np.nan, 0.2], [1, 0])
    assert s["n"] == 0 and math.isnan(s["median"]) and math.isnan(s["max"])
    d = C.relative_deviation([1.1, 2.0, 1.0, np.nan], [1.0, 0.0, -1.0, 1.0])
    assert d[0] == pytest.approx(0.1) and np.isnan(d[1:]).all()


def test_meaningful_mask_keeps_points_above_a_fraction_of_the_peak():
    ref = np.array([1e-6, 1e-3, 1.0, 0.5, 0.0, np.nan, 2e-4])
    np.testing.assert_array_equal(C.meaningful_mask(ref, 1e-4),
                                  [False, True, True, True, False, False, True])
    np.testing.assert_array_equal(C.meaningful_mask(ref, 1e-2),
                                  [False, False, True, True, False, False, False])


# ---------------------------------------------------------------- temperatures

def test_temperature_at_radii():
    r = np.array([1.05, 1.2, 2.0, 5.0])
    t = 300.0 * r**-0.5
    got = C.temperature_at_radii(r, t, [1.0, 1.05, 1.5, 4.0, 5.0, 5.2, 6.0], r_inner=1.000002,
                                 r_outer=5.5)
    np.testing.assert_allclose(got[1:5], 300.0 * np.array([1.05, 1.5, 4.0, 5.0]) ** -0.5, rtol=1e-12)
    assert got[0] == pytest.approx(t[0]) and got[5] == pytest.approx(t[-1])   # within the end cells
    assert np.isnan(got[6])
    assert np.isnan(C.temperature_at_radii(r, t, [0.999], r_inner=1.0)[0])    # beyond the tolerance
    assert np.isnan(C.temperature_at_radii(r, t, [1.0])[0])                 # no walls: centres only


def test_radical_midplane_table_and_row_choice():
    r, temps = C.read_radical_midplane()
    assert r[0] == pytest.approx(1.0) and np.all(np.diff(r) > 0)
    assert np.isfinite(temps[1.0]).all() and np.isfinite(temps[100.0]).all()
    assert np.isfinite(temps[0.1]).sum() == 8 and np.isfinite(temps[10.0]).sum() == 8
    assert temps[100.0][0] == pytest.approx(419.064)
    theta = np.radians([10.0, 60.0, 88.0, 89.1, 89.9])
    assert C.midplane_row(theta) == 3
