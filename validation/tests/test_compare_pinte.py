"""The MCFOST files' units, the SED table's parts, the bins in cos i and the band statistics of the
Pinte et al. (2009) comparison."""

import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import compare_pinte as P  # noqa: E402

H_SI = 6.62607015e-34
K_SI = 1.380649e-23
C_SI = 2.99792458e8
R_SUN_M = 6.957e8
PC_M = 3.0856775814913673e16
JY_CGS = 1e-23
H_CGS, K_CGS, C_CGS = 6.62607015e-27, 1.380649e-16, 2.99792458e10

have_data = pytest.mark.skipif(not os.path.isdir(P.PINTE_DIR), reason="no shared reference data")


def star_lamflam_si(lam_micron, t=4000.0, r_sun=2.0, d_pc=140.0):
    """lambda F_lambda [W m^-2] of a blackbody sphere, in SI with B_lambda."""
    lam = np.asarray(lam_micron) * 1e-6
    b = 2 * H_SI * C_SI**2 / lam**5 / np.expm1(H_SI * C_SI / (lam * K_SI * t))
    return math.pi * b * lam * (r_sun * R_SUN_M / (d_pc * PC_M)) ** 2


def star_fnu_jy(nu, t=4000.0, r_sun=2.0, d_pc=140.0):
    """F_nu [Jy] of the same sphere, in cgs with B_nu."""
    b = 2 * H_CGS * nu**3 / C_CGS**2 / np.expm1(H_CGS * nu / (K_CGS * t))
    return math.pi * b * (r_sun * R_SUN_M * 100 / (d_pc * PC_M * 100)) ** 2 / JY_CGS


# ---------------------------------------------------------------- units and files

def test_jansky_to_lamflam_agrees_with_the_si_blackbody():
    # Two independent routes to the star at 140 pc: F_nu in Jy from B_nu (cgs), converted, against
    # lambda F_lambda from B_lambda (SI). A slip of 1e3 (erg/cm^2 against W/m^2) or of nu for lambda
    # shows at once.
    lam = np.geomspace(0.1, 3000.0, 40)
    nu = C_CGS / (lam * 1e-4)
    np.testing.assert_allclose(P.fnu_jy_to_lamflam_wm2(nu, star_fnu_jy(nu)), star_lamflam_si(lam), rtol=1e-10)


@have_data
def test_mcfost_files_are_the_star_at_140_pc_where_it_dominates():
    # All ten files exist under the names of the rounded inclinations (69.51 -> 070), share one grid of
    # 51 wavelengths, and at 0.5-1 micron and 18 deg MCFOST's flux is the 4000 K, 2 R_sun star at 140 pc
    # in W m^-2 plus a few per cent of scattered light: the files' units are what the comparison takes.
    refs = P.mcfost_seds()
    assert [P.mcfost_tag(i) for i in P.INCLINATIONS] == ["087", "081", "076", "070", "063", "057", "049",
                                                         "041", "032", "018"]
    lam, v = refs[P.INCLINATIONS[-1]]
    assert lam.size == 51 and lam[0] == pytest.approx(0.110635) and lam[-1] == pytest.approx(2711.61)
    np.testing.assert_allclose(lam[1:] / lam[:-1], 1.22401, rtol=1e-4)
    sel = (lam > 0.5) & (lam < 1.0)
    ratio = v[sel] / star_lamflam_si(lam[sel])
    assert np.all((ratio > 0.97) & (ratio < 1.15)), ratio
    # Edge-on, the disk hides the star: far below it at the same wavelengths.
    lam87, v87 = refs[P.INCLINATIONS[0]]
    assert np.all(v87[sel] < 0.1 * star_lamflam_si(lam[sel]))


def test_read_mcfost_sed_refuses_bad_rows(tmp_path):
    cases = {"text": " # lambda F\n 1.0 2e-14\n 1.2 abc\n",
             "three columns": " # lambda F\n 1.0 2e-14 3\n 1.2 1e-14\n",
             "decreasing": " # lambda F\n 1.2 2e-14\n 1.0 1e-14\n",
             "negative": " # lambda F\n 1.0 -2e-14\n 1.2 1e-14\n"}
    for name, text in cases.items():
        f = tmp_path / f"{name.replace(' ', '_')}.dat"
        f.write_text(text)
        with pytest.raises(ValueError):
            P.read_mcfost_sed(str(f))
    good = tmp_path / "good.dat"
    good.write_text(" # lambda(micron) lambda.F_lambda (W.m-2)\n 1.0 2e-14\n 1.2 0.0\n")
    lam, v = P.read_mcfost_sed(str(good))
    assert list(lam) == [1.0, 1.2] and list(v) == [2e-14, 0.0]


SED_TEXT = """# SED of the model by ray tracing (kivor-observe)
# distance [pc]: 140
# inclination [deg]: 30 80
# rays, largest estimated relative error: 10 0.01 20 0.01
# source function in a cell: linear
# columns: lambda [micron], nu [Hz], then F_nu [Jy] at each inclination; then at each inclination its \
parts [Jy]: star direct, scattered, thermal
# columns after the fluxes: {extra}
{rows}"""


def sed_table(tmp_path, pol):
    # Two wavelengths, two inclinations; the parts of inclination k are 100k + (1, 2, 3) times the row;
    # with pol, Q and U at each inclination follow (values that must not leak into the parts).
    rows = []
    for w, (lam, nu) in enumerate([(1.0, 2.99792458e14), (10.0, 2.99792458e13)], 1):
        parts = [w * (100 * k + p) for k in (1, 2) for p in (1, 2, 3)]
        fluxes = [w * (600 + 300 * (k - 1)) + 0.0 for k in (1, 2)]
        extra = [-7.0, -8.0, -9.0, -10.0] if pol else []
        rows.append(" ".join(str(x) for x in [lam, nu] + fluxes + parts + extra))
    text = SED_TEXT.format(extra=6 + (4 if pol else 0), rows="\n".join(rows) + "\n")
    if pol:
        text = text.replace("# columns after", "# polarised flux: Q and U of F_nu [Jy] at each inclination\n"
                            "# columns after")
    f = tmp_path / f"sed_{pol}.dat"
    f.write_text(text)
    return str(f)


@pytest.mark.parametrize("pol", [False, True])
def test_sed_parts_belong_to_their_inclination(tmp_path, pol):
    parts = P.read_sed_parts(sed_table(tmp_path, pol))
    assert list(parts) == ["star direct", "scattered", "thermal"]
    for p, name in enumerate(parts, 1):
        np.testing.assert_array_equal(parts[name], [[1 * (100 + p), 2 * (100 + p)], [1 * (200 + p), 2 * (200 + p)]])


def test_sed_parts_missing_is_an_error(tmp_path):
    f = tmp_path / "noparts.dat"
    f.write_text("# distance [pc]: 140\n# inclination [deg]: 30\n# columns: lambda [micron], nu [Hz], then "
                 "F_nu [Jy] at each inclination\n1 2.99792458e14 5\n")
    with pytest.raises(ValueError):
        P.read_sed_parts(str(f))


def test_match_wavelengths():
    lam = np.array([0.5, 1.0, 2.0, 4.0])
    np.testing.assert_array_equal(P.match_wavelengths(lam, [1.00001, 4.0]), [1, 3])
    with pytest.raises(ValueError):
        P.match_wavelengths(lam, [1.0, 3.0])


# ---------------------------------------------------------------- bins and statistics

@pytest.mark.parametrize("centre", [0.05, 0.55, 0.95])
def test_bin_nodes_average_over_the_bin_in_cos_i(centre):
    # Four Gauss-Legendre nodes integrate a polynomial of degree 7 in cos i exactly: the mean of mu^3
    # over [c - 0.05, c + 0.05] from the nodes equals the analytic one; all nodes lie inside the bin.
    incl, w = P.bin_nodes(centre, 4)
    mu = np.cos(np.radians(incl))
    assert np.all((mu > centre - 0.05) & (mu < centre + 0.05))
    a, b = centre - 0.05, centre + 0.05
    assert np.sum(w) == pytest.approx(1.0, rel=1e-14)
    assert np.sum(w * mu**3) == pytest.approx((b**4 - a**4) / 4 / (b - a), rel=1e-12)
    # The benchmark's inclinations are the bins' centres.
    assert P.INCLINATIONS[0] == pytest.approx(87.13, abs=0.005)
    assert P.INCLINATIONS[-1] == pytest.approx(18.19, abs=0.005)


def test_band_stats_on_synthetic_deviations():
    lam = np.array([0.2, 0.5, 0.9, 2.0, 5.0, 20.0, 50.0, 80.0, 200.0, 1000.0])
    dev = np.array([0.01, -0.03, 0.02, 0.10, np.nan, -0.2, 0.05, 0.01, 0.5, -0.04])
    mask = np.ones(lam.size, bool)
    mask[8] = False                       # the 200 micron point is not compared
    rows = P.band_stats(lam, dev, mask=mask)
    got = [(r["band"], r["n"], r["median"], r["max"], r["signed"], r["at"]) for r in rows]
    assert got[0] == ((0.1, 1.0), 3, pytest.approx(0.02), pytest.approx(0.03), pytest.approx(-0.03), 0.5)
    assert got[1] == ((1.0, 10.0), 1, pytest.approx(0.10), pytest.approx(0.10), pytest.approx(0.10), 2.0)
    assert got[2] == ((10.0, 100.0), 3, pytest.approx(0.05), pytest.approx(0.2), pytest.approx(-0.2), 20.0)
    assert got[3] == ((100.0, 3000.0), 1, pytest.approx(0.04), pytest.approx(0.04), pytest.approx(-0.04), 1000.0)
    empty = P.band_stats(lam, dev, bands=((3000.0, 5000.0),))[0]
    assert empty["n"] == 0 and math.isnan(empty["median"])


def test_relative_deviation_and_mask():
    ref = np.array([1.0, 0.0, 1e-10, 2.0])
    dev = P.relative_deviation([1.1, 5.0, 1e-7, 1.0], ref)
    assert dev[0] == pytest.approx(0.1) and math.isnan(dev[1]) and dev[3] == pytest.approx(-0.5)
    np.testing.assert_array_equal(P.meaningful_mask(ref), [True, False, False, True])


# ---------------------------------------------------------------- Stokes images

def test_polarisation_angle_and_position_angle_follow_the_sky():
    # x runs to the west, y to the north. Straight north of the star (PA 0), tangential polarisation runs
    # east-west: Q < 0, U = 0, chi = 90 (mod 180), perpendicular to the radius vector. Straight east (x < 0),
    # PA 90 and tangential is north-south: Q > 0, chi = 0. North-east (PA 45): tangential is along
    # north-west, U < 0, chi = -45.
    cases = [((0.0, 1.0), (-1.0, 0.0), 0.0, -90.0),
             ((-1.0, 0.0), (1.0, 0.0), 90.0, 0.0),
             ((-1.0, 1.0), (0.0, -1.0), 45.0, -45.0),
             ((1.0, 0.0), (1.0, 0.0), -90.0, 0.0)]
    for (x, y), (q, u), pa, chi in cases:
        assert float(P.position_angle(x, y)) == pytest.approx(pa)
        got = float(P.polarisation_angle(q, u))
        assert P.axial_difference(got, chi) == pytest.approx(0.0, abs=1e-12)
        assert P.axial_difference(got, pa + 90.0) == pytest.approx(0.0, abs=1e-12)
    # Orientations are axial: 179 and -1 deg are the same, 0 and 90 the farthest apart.
    np.testing.assert_allclose(P.axial_difference([179.0, 0.0, 10.0], [-1.0, 90.0, 170.0]), [0.0, -90.0, 20.0])


def stokes_fixture(n=21, tilt=0.0, q_extra=0.0):
    """A symmetric image of light scattered off the star: I falling off from the centre, polarisation
    fraction 0.3 perpendicular to the radius vector (turned by tilt degrees), and optionally a Q that
    breaks the mirror symmetry; the star is the bright centre pixel."""
    x = (np.arange(n) - (n - 1) / 2) * 2.0
    xx, yy = np.meshgrid(x, x)
    r = np.hypot(xx, yy)
    i = 1.0 / (1.0 + r**2)
    i[r == 0] = 100.0
    chi = np.radians(P.position_angle(xx, yy) + 90.0 + tilt)
    q, u = 0.3 * i * np.cos(2 * chi), 0.3 * i * np.sin(2 * chi)
    q[r == 0] = u[r == 0] = 0.0
    q = q + q_extra * i * (xx > 0)
    return i, q, u, x


def test_stokes_checks_on_a_centrosymmetric_pattern():
    i, q, u, x = stokes_fixture()
    c = P.stokes_checks(i, q, u, x, 3.0, 15.0)
    assert c["total_i"] == pytest.approx(i.sum())
    # The pattern is perpendicular to the radius everywhere, so the summed Q and U cancel while every pixel
    # off the star has p = 0.3; U is odd and Q even under the mirror about the north-south axis.
    assert c["pattern"] == pytest.approx(0.0, abs=1e-9) and c["pattern_within_10"] == 1.0
    r = np.hypot(*np.meshgrid(x, x))
    assert c["n_pattern"] == int(np.sum((r >= 3.0) & (r <= 15.0)))
    assert c["p_min"] == pytest.approx(0.3) and c["p_max"] == pytest.approx(0.3) and c["p_mean"] == pytest.approx(0.3)
    assert c["frac_net"] < 1e-12 and abs(c["u_net"]) < 1e-12
    assert c["mirror_u"] < 1e-12 and c["mirror_q"] < 1e-12
    assert c["frac_sum"] == pytest.approx(0.3 * (i.sum() - 100.0) / i.sum())


def test_stokes_checks_see_a_wrong_pattern_and_a_broken_symmetry():
    # A radial pattern is 90 deg off; one turned by 20 deg is 20 deg off; a Q added on the west half only
    # breaks Q's mirror symmetry and leaves U's.
    i, q, u, x = stokes_fixture(tilt=90.0)
    assert P.stokes_checks(i, q, u, x, 3.0, 15.0)["pattern"] == pytest.approx(90.0)
    i, q, u, x = stokes_fixture(tilt=20.0)
    c = P.stokes_checks(i, q, u, x, 3.0, 15.0)
    assert c["pattern"] == pytest.approx(20.0) and c["pattern_within_10"] == 0.0
    # The turned pattern is no longer mirror-symmetric: U(x) + U(-x) no longer cancels.
    assert c["mirror_u"] > 0.1
    i, q, u, x = stokes_fixture(q_extra=0.2)
    c = P.stokes_checks(i, q, u, x, 3.0, 15.0)
    assert c["mirror_q"] > 0.05 and c["mirror_u"] < 1e-12 and c["p_max"] > 0.3
