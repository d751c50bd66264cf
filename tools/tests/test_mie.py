"""Validation of the Mie routine against published efficiencies."""

import os
import warnings

import numpy as np
import pytest

from kivortools import ModelError, mie
from kivortools.mie import mie_efficiencies
from kivortools.opacity import (OpacityWarning, interpolate_nk, mie_opacity, read_optical_constants,
                                size_bin_mass_fractions)

from conftest import DATA


def read_draine_qtables(path):
    """Blocks of Draine's Q tables: {radius [micron]: array (nwav, 4) of lam, Qabs, Qsca, g}."""
    blocks, rows, a = {}, None, None
    for line in open(path):
        if "radius(micron)" in line:
            a = float(line.split()[0])
            rows = blocks.setdefault(a, [])
            continue
        parts = line.split()
        if rows is not None and len(parts) == 4:
            try:
                rows.append([float(p) for p in parts])
            except ValueError:
                pass
    return {k: np.array(v) for k, v in blocks.items()}


def invert_index(a, lam, qabs, qsca, m0, iterations=30):
    """Refractive index at each wavelength whose Mie efficiencies for radius a equal
    (qabs, qsca): Newton iteration on (n, ln k), started from m0."""
    n, lk = m0.real.copy(), np.log(m0.imag)
    x = 2 * np.pi * a / lam

    def resid(n, lk):
        _, qs, qa, _ = mie_efficiencies(x, n + 1j * np.exp(lk))
        return np.log(qa / qabs), np.log(qs / qsca)

    h = 1e-6
    for _ in range(iterations):
        r1, r2 = resid(n, lk)
        a1, a2 = resid(n + h, lk)
        b1, b2 = resid(n, lk + h)
        j11, j21, j12, j22 = (a1 - r1) / h, (a2 - r2) / h, (b1 - r1) / h, (b2 - r2) / h
        det = j11 * j22 - j12 * j21
        dn = -(j22 * r1 - j12 * r2) / det
        dk = -(-j21 * r1 + j11 * r2) / det
        step = np.minimum(1.0, 0.3 / np.maximum(np.abs(dn) / n, np.abs(dk) + 1e-300))
        n, lk = n + step * dn, lk + step * dk
    return n + 1j * np.exp(lk), np.maximum(np.abs(r1), np.abs(r2))


@pytest.fixture(scope="module")
def draine():
    """Draine's tables for lambda >= 0.1 micron and the refractive index recovered from
    his a = 0.01 micron entries.

    The tables do not come with their optical constants (the Laor & Draine 1993 set is
    neither the Draine & Lee 1984 nor the Draine 2003 one), so the index is recovered
    from one small grain and the routine is then tested on all the other radii, from
    the Rayleigh limit to x ~ 600.  Below 0.1 micron (EUV, X-rays) the index is close
    to 1 and the two a = 0.01 micron efficiencies do not fix it uniquely, so that range
    is not used.
    """
    q = read_draine_qtables(os.path.join(DATA, "astrosil_LaorDraine1993_Qtables.txt"))
    ref = q[0.01]
    sel = ref[:, 0] >= 0.1
    lam = ref[sel, 0]
    x = 2 * np.pi * 0.01 / lam
    # Rayleigh-limit start: Q_abs = 4x Im(alpha), Q_sca = 8/3 x^4 |alpha|^2
    im_a = ref[sel, 1] / (4 * x)
    mod_a = np.sqrt(ref[sel, 2] / (8 / 3 * x**4))
    alpha = np.sqrt(np.maximum(mod_a**2 - im_a**2, 0)) + 1j * im_a
    m, res = invert_index(0.01, lam, ref[sel, 1], ref[sel, 2], np.sqrt((1 + 2 * alpha) / (1 - alpha)))
    assert res.max() < 1e-10
    return q, sel, lam, m


@pytest.mark.parametrize("a", [0.01585, 0.03981, 0.1, 0.2512, 0.631, 1.0, 2.512, 6.31, 10.0])
def test_mie_matches_draine_efficiencies(draine, a):
    q, sel, lam, m = draine
    tab = q[a][sel]
    x = 2 * np.pi * a / lam
    qext, qsca, qabs, g = mie_efficiencies(x, m)
    mie_range = x <= 500
    assert np.all(np.abs(qabs / tab[:, 1] - 1)[mie_range] < 0.01)
    assert np.all(np.abs(qsca / tab[:, 2] - 1)[mie_range] < 0.01)
    assert np.all(np.abs(g - tab[:, 3])[mie_range] < 0.01)
    # Above x = 500 the tables switch to the geometric-optics limit Q_ext = 2 (the
    # entries jump from 2.03 to 2.000 at x = 500 for a = 10 micron); the Mie series
    # still carries the x^(-2/3) edge term of about +1.5 %.
    big = ~mie_range
    if big.any():
        assert np.all(np.abs(tab[big, 1] + tab[big, 2] - 2.0) < 1e-3)
        assert np.all((qext[big] > 2.0) & (qext[big] < 2.04))


@pytest.mark.parametrize("a", [0.001, 0.001585, 0.002512, 0.003981, 0.00631])
def test_mie_matches_draine_for_the_smallest_grains(draine, a):
    """Where Mie and the table differ for these grains, the table itself breaks the
    Rayleigh scaling Q_abs ~ a, Q_sca ~ a^4 against its own a = 0.01 micron entries
    (by 5-50 % between 4 and 15 micron), so those entries are inconsistent and cannot
    be matched by any index; every other wavelength agrees to 1 %."""
    q, sel, lam, m = draine
    tab, ref = q[a][sel], q[0.01][sel]
    _, qsca, qabs, g = mie_efficiencies(2 * np.pi * a / lam, m)
    bad = (np.abs(qabs / tab[:, 1] - 1) >= 0.01) | (np.abs(qsca / tab[:, 2] - 1) >= 0.01)
    scale_a = np.abs(tab[:, 1] / ref[:, 1] * (0.01 / a) - 1)
    scale_s = np.abs(tab[:, 2] / ref[:, 2] * (0.01 / a) ** 4 - 1)
    rayleigh = lam > 2.0       # x < 0.03: Rayleigh scaling exact to < 0.1 %
    assert np.all(((scale_a > 0.01) | (scale_s > 0.01))[bad])
    assert np.all(rayleigh[bad]) and np.all((lam[bad] > 4.0) & (lam[bad] < 15.5))
    assert bad.sum() <= 12


def test_mie_reproduces_the_pascucci_benchmark_dust():
    """Mie theory for a = 0.12 micron with the Draine & Lee (1984) constants against the
    benchmark table (C_sca, C_ext per grain).

    At wavelengths where the constants are tabulated, and off those nodes up to 30
    micron, the agreement is within 1 %.  Between the far-infrared nodes (30..700
    micron; the .nk file has only 78 rows) the log-log interpolation of n and k sets
    the accuracy, 4 % (7 % at 400 micron, midway between the 300 and 500 micron
    nodes).  The table's 250 micron extinction does not follow its neighbours (its
    log slope is 2.6 on one side and 1.5 on the other) and is 20 % below the
    interpolated Mie value; it is checked only to 25 %.
    """
    lam_nk, n_nk, k_nk, _ = read_optical_constants(os.path.join(DATA, "dusty_sil-dlee_DraineLee1984.nk"))
    t = np.loadtxt(os.path.join(DATA, "dust_a0.12um_Csca_Cext.dat"))
    lam, csca_t, cext_t = t[:, 0], t[:, 1] * 1e4, t[:, 2] * 1e4
    n, k = interpolate_nk(lam, lam_nk, n_nk, k_nk)
    qext, qsca, _, _ = mie_efficiencies(2 * np.pi * 0.12 / lam, n + 1j * k)
    geo = np.pi * (0.12e-4) ** 2
    err = np.maximum(np.abs(qext * geo / cext_t - 1), np.abs(qsca * geo / csca_t - 1))
    node = np.isclose(lam[:, None], lam_nk[None, :], rtol=1e-6).any(axis=1)
    tol = np.where(node | (lam < 30.0), 0.01, 0.04)
    tol[np.isclose(lam, 400.0)] = 0.07
    tol[np.isclose(lam, 250.0)] = 0.25
    assert node.sum() >= 35
    assert np.all(err < tol), lam[err >= tol]


def test_mie_limits():
    # Rayleigh limit for a small absorbing sphere
    x, m = 1e-3, 1.7 + 0.3j
    qext, qsca, qabs, g = mie_efficiencies(x, m)
    alpha = (m**2 - 1) / (m**2 + 2)
    assert qabs == pytest.approx(4 * x * alpha.imag, rel=1e-5)
    assert qsca == pytest.approx(8 / 3 * x**4 * abs(alpha) ** 2, rel=1e-5)
    assert abs(g) < 1e-5
    # a non-absorbing sphere absorbs nothing, also for large x
    xs = np.array([0.5, 5.0, 50.0, 300.0])
    _, qs, qa, g = mie_efficiencies(xs, 1.33 + 0j)
    assert np.all(np.abs(qa) < 1e-10 * qs)
    assert np.all((g > 0) & (g < 1))


def test_size_distribution_narrows_to_one_size():
    lam = np.geomspace(0.2, 500, 15)
    n, k = np.full(15, 1.7), np.geomspace(0.03, 0.5, 15)
    one = mie_opacity(lam, n, k, 3.6, a_micron=0.12)
    narrow = mie_opacity(lam, n, k, 3.6, amin=0.1199, amax=0.1201, nsizes=5)
    assert np.allclose(narrow.kappa_abs, one.kappa_abs, rtol=3e-3)
    assert np.allclose(narrow.kappa_sca, one.kappa_sca, rtol=3e-3)
    # In the far infrared all grains up to 1 micron are in the Rayleigh limit, where
    # the absorption per gram does not depend on size: the mixture has the same value.
    wide = mie_opacity(lam, n, k, 3.6, amin=0.005, amax=1.0, q=3.5)
    small = mie_opacity(lam, n, k, 3.6, a_micron=0.005)
    assert wide.kappa_abs[-1] == pytest.approx(small.kappa_abs[-1], rel=0.01)


def test_size_bins_split_the_distribution_by_mass():
    lam = np.geomspace(0.2, 500, 15)
    n, k = np.full(15, 1.7), np.geomspace(0.03, 0.5, 15)
    whole = mie_opacity(lam, n, k, 3.6, amin=0.005, amax=1.0, q=3.5, nsizes=120)
    bins = mie_opacity(lam, n, k, 3.6, amin=0.005, amax=1.0, q=3.5, nsizes=40, nbins=3)
    assert bins.kappa_abs.shape == (15, 3)
    # the bins' mass shares are those of the power law, and their opacities per gram of
    # the species add up to the opacity of the whole distribution
    assert np.allclose(bins.mass_fraction, size_bin_mass_fractions(0.005, 1.0, 3.5, 3), rtol=2e-3)
    assert np.allclose(bins.kappa_abs.sum(1), whole.kappa_abs, rtol=3e-3)
    assert np.allclose(bins.kappa_sca.sum(1), whole.kappa_sca, rtol=3e-3)


@pytest.mark.parametrize("q,expect", [(3.5, [1 / 3, 2 / 3]), (4.0, [0.5, 0.5]), (3.0, [0.2, 0.8])])
def test_size_bin_mass_fractions_are_analytic(q, expect):
    # bins [1, 4] and [4, 16] micron: a^(4-q) differences 1 : 2 for q = 3.5, 3 : 12 for q = 3
    assert size_bin_mass_fractions(1.0, 16.0, q, 2) == pytest.approx(expect, rel=1e-12)


def test_chunks_do_not_change_the_efficiencies(monkeypatch):
    x = np.geomspace(0.01, 400.0, 300)
    m = np.full(300, 1.5 + 0.02j)
    ref = mie_efficiencies(x, m)
    monkeypatch.setattr(mie, "_CHUNK_TERMS", 1000)      # chunks of one to a few members
    # the downward recurrence of D_n starts at the largest member's start, so a smaller
    # chunk changes the last digits only (Bohren & Huffman's start is good to ~1e-7)
    assert all(np.allclose(a, b, rtol=1e-6, atol=0) for a, b in zip(ref, mie_efficiencies(x, m)))


def test_grains_beyond_the_mie_range_are_refused_before_any_work():
    lam = np.geomspace(0.1, 1000.0, 30)
    n, k = np.full(30, 1.7), np.full(30, 0.1)
    with pytest.raises(ModelError, match="size parameter of 6.28e\\+07.*up to 1592 micron"):
        mie_opacity(lam, n, k, 3.6, a_micron=1e6)
    with pytest.raises(ModelError, match="positive"):
        mie_opacity(lam, n, k, 3.6, a_micron=-1.0)
    with pytest.raises(ModelError, match="size parameter"):
        mie_opacity(lam, n, k, 3.6, amin=1.0, amax=1e4)


def _silicate(lam):
    lam_t, n_t, k_t, _ = read_optical_constants(os.path.join(DATA, "dusty_sil-dlee_DraineLee1984.nk"))
    return interpolate_nk(lam, lam_t, n_t, k_t, "powerlaw")


def test_grains_up_to_1_mm_get_as_many_sizes_as_their_opacities_need():
    """Grains larger than the wavelength have cross sections that oscillate with size: 40 radii put
    the mm opacities far off; the default sampling is converged to 1 % at every frequency."""
    lam = np.array([10.0, 100.0, 450.0, 870.0, 1300.0, 2000.0, 3000.0])
    n, k = _silicate(lam)
    dist = dict(amin=0.005, amax=1000.0, q=3.5)
    ref = mie_opacity(lam, n, k, 3.6, nsizes=4001, **dist)
    assert np.nanmax(ref.size_change) < 1e-3                    # its doubling changes it by < 0.1 %
    with warnings.catch_warnings():
        warnings.simplefilter("error")                          # converged: no warning
        auto = mie_opacity(lam, n, k, 3.6, **dist)
    for mine, true in ((auto.kappa_abs, ref.kappa_abs), (auto.kappa_sca, ref.kappa_sca)):
        assert np.max(np.abs(mine / true - 1.0)) < 0.01
    assert auto.sizes.min() >= 79 and auto.sizes.max() > 79     # more radii where they are needed
    with pytest.warns(OpacityWarning, match=r"with 40 radii per bin \(--nsizes\) the opacities are "
                                            r"converged to only [0-9.]+ % \(not 1 %\).*with 79 radii"):
        coarse = mie_opacity(lam, n, k, 3.6, nsizes=40, **dist)
    assert coarse.kappa_abs[4] < 0.9 * ref.kappa_abs[4]         # the old default, 1.3 mm: far too low
    with pytest.warns(OpacityWarning, match="at the cap of 157 radii per bin the opacities are not shown "
                                            "to be converged to 1 %"):
        mie_opacity(lam, n, k, 3.6, max_sizes=200, **dist)
