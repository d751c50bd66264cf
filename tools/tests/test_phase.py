"""The scattering matrix of Mie spheres, its average over a size distribution, and the phase-function
files dustphase_<i>.inp (checked against published values, the Rayleigh limit, the efficiencies, and
the kivor of this source tree)."""

import os
import subprocess
import warnings

import numpy as np
import pytest

from kivortools import ModelError, build, cli, examples
from kivortools.mie import mie_amplitudes, mie_efficiencies, mie_matrix
from kivortools.opacity import (OpacityWarning, interpolate_nk, mie_opacity, phase_angle_grid,
                                phase_cosines, phase_table_integrals, read_dustphase_file,
                                read_optical_constants, write_dustphase_file)

from conftest import DATA, fake_kivor

NK = os.path.join(DATA, "dusty_sil-dlee_DraineLee1984.nk")
KIVOR = build.SOURCE_TREE_BINARY
needs_kivor = pytest.mark.skipif(not (KIVOR and os.access(KIVOR, os.X_OK)), reason=f"{KIVOR} is not built")


def test_the_sample_case_of_bhmie():
    """Bohren & Huffman (1983), appendix A, the sample run of BHMIE: a sphere of radius 0.525 micron,
    m = 1.55 + 0i, at 0.6328 micron (x = 5.2128). Its listing gives Q_sca = Q_ext = 3.10543,
    Q_back = 2.92534, and S11 (normalised to S11(0)), POL = -S12/S11, S33/S11, S34/S11 per angle."""
    x = 2 * np.pi * 0.525 / 0.6328
    angles = np.array([0.0, 9.0, 18.0, 27.0, 36.0, 180.0])
    qext, qsca, qabs, g, s = mie_matrix(x, 1.55 + 0j, phase_cosines(angles))
    assert qext == pytest.approx(3.10543, abs=1e-5) and qsca == pytest.approx(3.10543, abs=1e-5)
    assert abs(qabs) < 1e-12
    assert 4 * s[-1, 0] / x**2 == pytest.approx(2.92534, abs=1e-5)          # Q_back
    listing = {  # angle: S11/S11(0), POL, S33/S11, S34/S11 (None: not compared)
        9.0: (0.785390, -0.459811e-2, 0.999400, 0.343261e-1),
        18.0: (0.356897, -0.458541e-1, 0.986022, 0.160184),
        27.0: (0.766119e-1, -0.364744, 0.843603, None),
        36.0: (0.355355e-1, -0.534997, 0.686967, None),
    }
    for i, ang in enumerate(angles[1:5], 1):
        mine = (s[i, 0] / s[0, 0], -s[i, 1] / s[i, 0], s[i, 2] / s[i, 0], s[i, 3] / s[i, 0])
        for got, want in zip(mine, listing[ang]):
            if want is not None:
                assert got == pytest.approx(want, rel=2e-5, abs=2e-6), ang


def test_the_rayleigh_limit_of_the_matrix():
    """x << 1: S1 does not depend on the angle, S2 = S1 cos(theta): Z11 ~ (1 + cos^2)/2, light
    scattered through 90 degrees 100 % polarised perpendicular to the scattering plane, g -> 0."""
    angles = np.array([0.0, 30.0, 60.0, 90.0, 120.0, 150.0, 180.0])
    mu = phase_cosines(angles)
    for m in (1.5 + 0j, 1.7 + 0.3j):
        _, _, _, g, s = mie_matrix(1e-3, m, mu)
        assert abs(g) < 1e-5
        s11, s12, s33, s34 = s.T
        assert np.allclose(s11 / s11[0], (1 + mu**2) / 2, rtol=1e-5)
        assert np.allclose(s12 / s11, -(1 - mu**2) / (1 + mu**2), atol=1e-5)
        assert -s12[3] / s11[3] == pytest.approx(1.0, abs=1e-5)
        assert np.allclose(s33 / s11, 2 * mu / (1 + mu**2), atol=1e-5)
        assert np.all(np.abs(s34 / s11) < 1e-5)


@pytest.mark.parametrize("x,m", [(0.3, 1.33 + 0j), (4.0, 1.7 + 0.1j), (40.0, 1.5 + 0.01j), (150.0, 2.0 + 1.0j)])
def test_the_amplitudes_give_the_efficiencies(x, m):
    """The optical theorem Q_ext = 4/x^2 Re S(0), the matrix integrated over all directions Q_sca,
    its first moment g, as the efficiency sums give them (a fine grid in the angle)."""
    theta = np.concatenate([np.geomspace(1e-5, 0.3, 3000), np.linspace(0.3, np.pi, 20000)[1:]])
    mu = np.concatenate([[1.0], np.cos(theta)])
    qext, qsca, _, g, s1, s2 = mie_amplitudes(x, m, mu)
    assert (qext, qsca, g) == tuple(mie_efficiencies(x, m)[i] for i in (0, 1, 3))
    assert np.allclose(s1[0], s2[0], rtol=1e-12)
    assert 4 / x**2 * s1[0].real == pytest.approx(qext, rel=1e-10)
    s11 = mie_matrix(x, m, mu)[4][:, 0]
    total = -np.trapz(s11, mu) * 2 * np.pi
    assert total / (np.pi * x**2) == pytest.approx(qsca, rel=1e-5)
    assert -np.trapz(s11 * mu, mu) * 2 * np.pi / total == pytest.approx(g, abs=1e-5)


def _silicate(lam):
    lam_t, n_t, k_t, _ = read_optical_constants(NK)
    return interpolate_nk(lam, lam_t, n_t, k_t, "powerlaw")


# one size or a size distribution, at wavelengths where the largest grains are far larger
# than the wavelength (forward peaks of width down to 1e-3 rad) and in the Rayleigh limit
TABLE_CASES = [
    dict(a_micron=0.1),
    dict(a_micron=20.0),
    dict(amin=0.01, amax=1.0),
    dict(amin=0.01, amax=100.0, nbins=2),
]


@pytest.mark.parametrize("grains", TABLE_CASES, ids=lambda d: ",".join(f"{k}={v}" for k, v in d.items()))
def test_the_table_integrates_to_kappa_scat_and_gives_the_mie_g(grains):
    """kivor takes Z11 linear in cos(theta) between the table's angles: so taken, Z11 integrates to
    kappa_scat [cm^2/g] within 1e-3 and gives the Mie g within 1e-3, forward peaks included."""
    lam = np.array([0.2, 2.0, 20.0, 200.0])
    n, k = _silicate(lam)
    op = mie_opacity(lam, n, k, 3.6, phase="matrix", **grains)
    ang = op.phase_angles
    assert ang[0] == 0.0 and ang[-1] == 180.0 and np.all(np.diff(ang) > 0) and ang.size <= 400
    assert np.all(np.diff(ang) <= 1.0 + 1e-12)
    assert ang[1] < np.degrees(1.0 / (2 * np.pi * (grains.get("a_micron") or grains["amax"]) / lam[0]))
    kappa_sca = op.kappa_sca if op.kappa_sca.ndim == 1 else op.kappa_sca.sum(1)
    total, g = phase_table_integrals(ang, op.phase_z[..., 0])
    assert np.allclose(total, kappa_sca, rtol=1e-3, atol=0)
    assert np.allclose(g, op.g, rtol=0, atol=1e-3)
    z11, z12, z22, z33, z34, z44 = np.moveaxis(op.phase_z, -1, 0)
    assert np.array_equal(z11, z22) and np.array_equal(z33, z44)
    assert np.all(np.abs(z12) <= z11 * (1 + 1e-12)) and np.all(z33**2 + z34**2 <= z11**2 * (1 + 1e-9))
    hg = mie_opacity(lam, n, k, 3.6, phase="hg", **grains)
    assert not hasattr(hg, "phase_z")
    if "a_micron" in grains:                # the opacities do not depend on the phase function asked for
        plain = mie_opacity(lam, n, k, 3.6, **grains)
        assert all(np.array_equal(getattr(o, c), getattr(plain, c))
                   for o in (op, hg) for c in ("kappa_abs", "kappa_sca"))
    assert np.allclose(hg.g, op.g, rtol=0, atol=2e-3)            # the sampling of sizes may differ


def test_a_uniform_grid_misses_the_forward_peak():
    """A 10 micron grain at 0.5 micron (x = 126) scatters half its light into a peak of 0.5 degrees:
    1-degree steps make the table's g wrong by far more than 1e-3; the grid chosen for it does not."""
    lam, n, k = np.array([0.5]), np.array([1.7]), np.array([0.03])
    coarse = mie_opacity(lam, n, k, 3.6, a_micron=10.0, phase="matrix", phase_angles=np.arange(181.0))
    fine = mie_opacity(lam, n, k, 3.6, a_micron=10.0, phase="matrix")
    assert np.array_equal(fine.phase_angles, phase_angle_grid(2 * np.pi * 10.0 / 0.5))
    for op, worse in ((coarse, True), (fine, False)):
        total, g = phase_table_integrals(op.phase_angles, op.phase_z[..., 0])
        assert (abs(g[0] - op.g[0]) > 1e-2) == worse and (abs(total[0] / op.kappa_sca[0] - 1) > 0.05) == worse


def test_the_size_sampling_converges_the_phase_function_too():
    """Against a sampling of 2561 radii, the default one gives g and Z11 at 0, 90 and 180 degrees
    within 1 %, and needs more radii for them than for the opacities alone."""
    lam = np.array([0.5, 5.0, 50.0])
    n, k = _silicate(lam)
    dist = dict(amin=0.01, amax=30.0, q=3.5)
    grid = phase_angle_grid(2 * np.pi * 30.0 / 0.5)
    ref = mie_opacity(lam, n, k, 3.6, nsizes=2561, phase="matrix", phase_angles=grid, **dist)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        auto = mie_opacity(lam, n, k, 3.6, phase="matrix", **dist)
    plain = mie_opacity(lam, n, k, 3.6, **dist)
    assert np.array_equal(auto.phase_angles, grid)
    assert np.all(np.abs(auto.g - ref.g) <= 0.01 * np.maximum(np.abs(ref.g), 0.1))
    probe = [0, int(np.argmin(np.abs(grid - 90))), grid.size - 1]
    z, zr = auto.phase_z[:, probe, 0], ref.phase_z[:, probe, 0]
    assert np.all(np.abs(z / zr - 1) < 0.01)
    assert np.all(auto.sizes >= plain.sizes) and np.any(auto.sizes > plain.sizes)
    with pytest.warns(OpacityWarning, match="with 40 radii per bin"):
        mie_opacity(lam, n, k, 3.6, nsizes=40, phase="matrix", **dist)


def test_phase_files_round_trip_and_are_checked(tmp_path):
    nu = np.array([3e14, 3e13, 3e12])
    ang = np.array([0.0, 0.5, 10.0, 90.0, 180.0])
    z = np.random.default_rng(1).uniform(0.1, 1.0, (3, 5, 6))
    p = tmp_path / "dustphase_3.inp"
    write_dustphase_file(p, nu, angles=ang, z=z, index=3)
    f = read_dustphase_file(p)
    assert f.form == 2 and np.array_equal(f.angles, ang) and np.array_equal(f.z, z)
    assert np.array_equal(f.nu_record, nu)
    assert np.array_equal(f.g, phase_table_integrals(ang, z[..., 0])[1])
    assert "kappa_scat of the opacity file dustopac_3.inp" in p.read_text()
    write_dustphase_file(p, nu, g=[0.5, 0.1, -0.2])
    f = read_dustphase_file(p)
    assert f.form == 1 and np.array_equal(f.g, [0.5, 0.1, -0.2]) and f.z is None
    for kw, says in ((dict(g=[0.5, 1.0, 0.0]), "between -1 and 1"),
                     (dict(g=[0.5, 0.1]), "g has 2 values"),
                     (dict(angles=ang[1:], z=z[:, 1:]), "exactly 0 to exactly 180"),
                     (dict(angles=ang, z=-z), "Z11 not negative"),
                     (dict(angles=np.linspace(0, 180, 401), z=np.ones((3, 401, 6))), "DUST_PHASE_ANGLES_MAX"),
                     (dict(angles=ang, z=z[:2]), "shape")):
        with pytest.raises(ModelError, match=says):
            write_dustphase_file(p, nu, **kw)


def _tiny_model(d):
    examples.make_example(str(d), nphot=3000, nr=14, ntheta=6, nfreq=12)


def _opacity(d, capsys, *extra):
    status = cli.main(["opacity", "--dir", str(d), "--nk", NK, "--amin", "0.01", "--amax", "2",
                       "--rho-grain", "3.6", "--extrapolate", "powerlaw", *extra])
    out, err = capsys.readouterr()
    return status, out, err


def test_the_opacity_command_writes_the_phase_file_asked_for(tmp_path, capsys):
    _tiny_model(tmp_path)
    path = tmp_path / "dustphase_1.inp"
    status, out, err = _opacity(tmp_path, capsys)
    assert status == 0, err
    assert "every opacity converged to 1 %, the phase function too" in out
    assert "dustphase_1.inp: scattering matrix on" in out and "warning" not in err
    f = read_dustphase_file(path)
    assert f.form == 2 and f.z.shape == (12, f.angles.size, 6)
    status, out, err = _opacity(tmp_path, capsys, "--phase", "hg")
    assert status == 0 and read_dustphase_file(path).form == 1
    assert np.allclose(read_dustphase_file(path).g, f.g, atol=2e-3)
    status, out, err = _opacity(tmp_path, capsys, "--phase", "none")
    assert status == 0 and "dustphase_1.inp is left as it was" in err and read_dustphase_file(path).form == 1
    status = cli.main(["opacity", "--dir", str(tmp_path), "--table", os.path.join(DATA, "dust_a0.12um_Csca_Cext.dat"),
                       "--a", "0.12", "--rho-grain", "3.6", "--phase", "matrix"])
    assert status == 2 and "comes from Mie theory" in capsys.readouterr().err


@needs_kivor
@pytest.mark.parametrize("phase,iscat", [("matrix", 2), ("matrix", 1), ("hg", 1)])
def test_kivor_scatters_with_the_phase_file_written(tmp_path, capsys, phase, iscat):
    _tiny_model(tmp_path)
    status, out, err = _opacity(tmp_path, capsys, "--phase", phase)
    assert status == 0, err
    with open(tmp_path / "kivor.inp", "a") as f:
        f.write(f"iscat = {iscat}\n")
    res = subprocess.run([KIVOR], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0 and "DONE..." in res.stdout, res.stdout[-2000:]
    assert ("Henyey-Greenstein phase function of g" if iscat == 1 else "tabulated phase function Z11") in res.stdout


def test_write_dustopac_writes_the_phase_files_of_the_species_that_carry_one(tmp_path):
    from kivortools.grids import wavelengths_from_frequencies
    from kivortools.opacity import write_dustopac
    nu = np.geomspace(3e15, 3e11, 8)
    lam = wavelengths_from_frequencies(nu)
    n, k = _silicate(lam)
    species = [mie_opacity(lam, n, k, 3.6, a_micron=a, phase=p) for a, p in ((0.5, "matrix"), (0.1, "none"), (1.0, "hg"))]
    write_dustopac(str(tmp_path), species, nu, build=build.Build(DUST_SPECIES_MAX=3))
    assert read_dustphase_file(tmp_path / "dustphase_1.inp").form == 2
    assert not (tmp_path / "dustphase_2.inp").exists()
    f = read_dustphase_file(tmp_path / "dustphase_3.inp")
    assert f.form == 1 and np.array_equal(f.g, species[2].g) and np.allclose(f.nu_record, nu, rtol=1e-15)
    with pytest.raises(ModelError, match="other wavelengths"):
        species[0].on_frequencies(nu[:-1])


def test_the_angles_fit_the_capacity_of_the_build(tmp_path, capsys, monkeypatch):
    """The grid takes as many angles as the build holds (finer steps for more), never more; below
    the 181 of 1-degree steps it is refused."""
    for x in (0.5, 60.0, 6000.0):
        sizes = [phase_angle_grid(x, cap).size for cap in (200, 400, 800)]
        assert sizes == sorted(sizes) and all(n <= cap for n, cap in zip(sizes, (200, 400, 800)))
    with pytest.raises(ModelError, match="at least 181 angles"):
        phase_angle_grid(10.0, 180)
    _tiny_model(tmp_path)
    monkeypatch.setenv("KIVOR", fake_kivor(tmp_path, capacities={"DUST_PHASE_ANGLES_MAX": 250}))
    build.forget()
    status, out, err = _opacity(tmp_path, capsys)
    assert status == 0, err
    assert read_dustphase_file(tmp_path / "dustphase_1.inp").angles.size == 250
