"""The observers' products of an image: the beam convolution (flux kept, a point source becomes the
beam with its FWHM and orientation), spectral-index maps, visibilities against the analytic Fourier
transform and the phase of a shifted source, the chi-square, and the model's provenance in every FITS
header the tools write."""

import math
import os
import shutil

import matplotlib
import numpy as np
import pytest

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from kivortools import cli
from kivortools.constants import M_SUN
from kivortools.density import dust_mass, read_dustdens
from kivortools.fitsimage import read_fits_image, write_fits_image
from kivortools.grids import read_grid
from kivortools.observed import plot_image, read_image
from kivortools.params import read_kivor_inp

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "examples",
                       "disk_small")
PIX = 0.05          # arcsec


def run(argv, capsys):
    try:
        status = cli.main(argv)
    except SystemExit as e:
        status = e.code
    out, err = capsys.readouterr()
    return status, out, err


def sky_header(n, lam=(1.6, 850.0), unit="Jy/pixel", pix=PIX):
    """The header of an image of kivor-observe: RA to the east (CDELT1 < 0), the star at the centre."""
    h = {"BUNIT": unit, "CTYPE1": "RA---TAN", "CRPIX1": 0.5 * (n + 1), "CRVAL1": 0.0,
         "CDELT1": -pix / 3600.0, "CTYPE2": "DEC--TAN", "CRPIX2": 0.5 * (n + 1), "CRVAL2": 0.0,
         "CDELT2": pix / 3600.0, "CTYPE3": "WAVE-TAB", "PIXSCALE": pix, "DISTANCE": 140.0, "INCL": 60.0,
         "POSANG": 0.0, "NLAMBDA": len(lam), "ORIGIN": "KIVOR kivor-observe", "PIXAU": pix * 140.0}
    h.update({f"LAMBDA{k + 1}": v for k, v in enumerate(lam)})
    return h


def offsets(n, crpix):
    """(east, north) [arcsec] of every pixel [y, x]: the first axis runs to the west."""
    x = np.arange(1, n + 1) - crpix
    X, Y = np.meshgrid(x, x)
    return -X * PIX, Y * PIX


def moments(img, east, north):
    """(FWHM major, FWHM minor [arcsec], PA of the major axis [deg, north through east])."""
    w = img.sum()
    ce, cn = (img * east).sum() / w, (img * north).sum() / w
    de, dn = east - ce, north - cn
    cov = np.array([[(img * de * de).sum(), (img * de * dn).sum()],
                    [(img * de * dn).sum(), (img * dn * dn).sum()]]) / w
    vals, vecs = np.linalg.eigh(cov)
    f = 2.0 * math.sqrt(2.0 * math.log(2.0))
    return f * math.sqrt(vals[1]), f * math.sqrt(vals[0]), math.degrees(math.atan2(*vecs[:, 1])) % 180.0


@pytest.fixture
def model_dir(tmp_path):
    """A directory with the example disk's input files, where the images are written."""
    d = tmp_path / "model"
    shutil.copytree(EXAMPLE, d)
    return d


def test_beam_keeps_the_flux_and_makes_a_point_source_the_beam(model_dir, capsys):
    n = 129
    east, north = offsets(n, 65.0)
    disk = np.exp(-0.5 * (east**2 / 0.8**2 + north**2 / 0.3**2))      # extended, inside the image
    point = np.zeros((n, n))
    point[64, 64] = 2.5                                                 # at the reference pixel
    path = str(model_dir / "image_i60.fits")
    write_fits_image(path, np.stack([disk, point]), sky_header(n))
    area_beam_pix = lambda bmaj, bmin: math.pi * bmaj * bmin / (4.0 * math.log(2.0)) / PIX**2
    for bmaj, bmin, bpa in [(0.6, 0.3, 0.0), (0.6, 0.3, 30.0), (0.5, 0.25, 90.0), (0.8, 0.4, 135.0),
                            (0.4, 0.4, 0.0)]:
        out = str(model_dir / "beam.fits")
        status, _, err = run(["beam", path, out, "--bmaj", str(bmaj), "--bmin", str(bmin),
                              "--bpa", str(bpa)], capsys)
        assert status == 0, err
        img = read_fits_image(out)
        h = img.header
        assert h["BUNIT"] == "Jy/beam"
        assert (h["BMAJ"], h["BMIN"], h["BPA"]) == pytest.approx((bmaj / 3600, bmin / 3600, bpa))
        for k, plane in enumerate((disk, point)):
            flux = img.data[k].sum() / area_beam_pix(bmaj, bmin)
            assert flux == pytest.approx(plane.sum(), rel=1e-3), (bmaj, bmin, bpa, k)
        # The point source: the beam, centred on it, its peak the source's flux in Jy/beam.
        assert np.unravel_index(np.argmax(img.data[1]), (n, n)) == (64, 64)
        assert img.data[1].max() == pytest.approx(2.5, rel=2e-3)
        fmaj, fmin, pa = moments(img.data[1], east, north)
        assert fmaj == pytest.approx(bmaj, rel=5e-3)
        assert fmin == pytest.approx(bmin, rel=5e-3)
        if bmaj > bmin:
            assert min(abs(pa - bpa), 180.0 - abs(pa - bpa)) < 0.3, (bpa, pa)
        # Read as an image of kivor-observe: its flux and surface brightness count the beam, and
        # its plot draws the beam at its position angle.
        observed_img = read_image(out, units=False)
        assert observed_img.total() == pytest.approx([disk.sum(), 2.5], rel=1e-3)
        sb = observed_img.surface_brightness(0)
        assert sb.sum() * PIX**2 == pytest.approx(disk.sum(), rel=1e-3)
        fig = plot_image(observed_img)
        [ellipse] = [p for p in fig.axes[0].patches if p.get_label() == "beam"]
        # the end of its major axis, in the plot's AU (x to the west, y to the north)
        tip = ellipse.get_patch_transform().transform([(0.0, 1.0)])[0] - np.asarray(ellipse.center)
        half_au = 0.5 * bmaj * 140.0
        assert tip == pytest.approx([-half_au * math.sin(math.radians(bpa)),
                                     half_au * math.cos(math.radians(bpa))], abs=1e-9 * half_au)
        plt.close(fig)
    # A PSF given as an image: the same beam, its FWHMs and orientation found from its moments.
    pe, pn = offsets(41, 21.0)
    along = pe * math.sin(math.radians(40.0)) + pn * math.cos(math.radians(40.0))
    across = pe * math.cos(math.radians(40.0)) - pn * math.sin(math.radians(40.0))
    s = 2.0 * math.sqrt(2.0 * math.log(2.0))
    psf = np.exp(-0.5 * ((along / (0.5 / s)) ** 2 + (across / (0.3 / s)) ** 2))
    write_fits_image(str(model_dir / "psf.fits"), psf, {"CDELT1": -PIX / 3600, "CDELT2": PIX / 3600})
    status, _, err = run(["beam", path, str(model_dir / "psf_beam.fits"), "--psf",
                          str(model_dir / "psf.fits")], capsys)
    assert status == 0, err
    img = read_fits_image(str(model_dir / "psf_beam.fits"))
    h = img.header
    assert (h["BMAJ"] * 3600, h["BMIN"] * 3600, h["BPA"]) == pytest.approx((0.5, 0.3, 40.0), rel=2e-3)
    assert img.data[1].max() == pytest.approx(2.5, rel=1e-9)      # the PSF's peak is its beam
    assert np.unravel_index(np.argmax(img.data[1]), (n, n)) == (64, 64)
    assert img.data[0].sum() * PIX**2 / (psf.sum() / psf.max() * PIX**2) == pytest.approx(disk.sum(), rel=1e-3)
    # What a beam cannot take: an image already in Jy/beam, a PSF of another pixel scale.
    status, _, err = run(["beam", str(model_dir / "beam.fits"), str(model_dir / "x.fits"), "--bmaj", "1",
                          "--bmin", "1"], capsys)
    assert status == 2 and "Jy/beam, Jy/pixel is needed" in err
    write_fits_image(str(model_dir / "psf2.fits"), psf, {"CDELT1": -0.1 / 3600, "CDELT2": 0.1 / 3600})
    status, _, err = run(["beam", path, str(model_dir / "x.fits"), "--psf", str(model_dir / "psf2.fits")],
                         capsys)
    assert status == 2 and "PSF's pixels" in err


def test_every_fits_file_carries_the_models_provenance(model_dir, capsys):
    n = 33
    path = str(model_dir / "image_i60.fits")
    write_fits_image(path, np.ones((2, n, n)), sky_header(n))
    outs = {"beam": ["beam", path, str(model_dir / "b.fits"), "--bmaj", "0.2", "--bmin", "0.1"],
            "specindex": ["specindex", path, "--out", str(model_dir / "s.fits")]}
    grid = read_grid(str(model_dir))
    params = read_kivor_inp(str(model_dir / "kivor.inp"))
    mass = dust_mass(grid, read_dustdens(str(model_dir / "dustdens.inp"))[0]) / M_SUN
    for tool, argv in outs.items():
        status, _, err = run(argv, capsys)
        assert status == 0, err
        h = read_fits_image(argv[2] if tool == "beam" else argv[-1]).header
        assert h["CREATOR"] == f"kivor-tools {tool}"
        assert h["DATE"][:2] == "20" and "TOOLVER" in h
        # what the input image says is kept
        assert (h["DISTANCE"], h["INCL"], h["ORIGIN"]) == (140.0, 60.0, "KIVOR kivor-observe")
        # what the model's input files say
        assert (h["GRID_NR"], h["GRID_NT"]) == (grid.nr, len(grid.theta))
        assert (h["NPHOT"], h["SEED"]) == (params["nphot"], params["iseed"])
        assert h["STAR_R"] == pytest.approx(1.0, rel=1e-3) and h["STAR_T"] == pytest.approx(5800, rel=0.02)
        assert h["DUSTMASS"] == pytest.approx(mass, rel=1e-12)
    # Without the model's files beside it: the tool, version and date only.
    bare = model_dir.parent / "bare"
    bare.mkdir()
    shutil.copy(path, bare / "image.fits")
    status, _, err = run(["beam", str(bare / "image.fits"), str(bare / "b.fits"), "--bmaj", "0.2",
                          "--bmin", "0.1"], capsys)
    assert status == 0, err
    h = read_fits_image(str(bare / "b.fits")).header
    assert "CREATOR" in h and "NPHOT" not in h and "DUSTMASS" not in h


def test_spectral_index_of_a_power_law_image_masked_where_faint(tmp_path, capsys):
    n = 40
    x, y = np.meshgrid(np.linspace(-1, 1, n), np.linspace(-1, 1, n))
    alpha = 2.0 + 1.5 * x - 0.7 * y                       # a different index at every pixel
    amp = np.exp(-(x**2 + y**2) / 0.1)                    # faint far from the centre
    lam1, lam2 = 850.0, 3000.0
    nu = lambda lam: 2.99792458e14 / lam
    f1, f2 = amp * nu(lam1) ** alpha, amp * nu(lam2) ** alpha
    f1, f2 = f1 / f1.max(), f2 / f1.max()
    one = str(tmp_path / "cube.fits")
    write_fits_image(one, np.stack([f1, np.zeros_like(f1), f2]), sky_header(n, (lam1, 1000.0, lam2)))
    status, out, err = run(["specindex", one, "--planes", "0,2", "--threshold", "1e-3",
                            "--out", str(tmp_path / "a.fits")], capsys)
    assert status == 0, err
    got = read_fits_image(str(tmp_path / "a.fits"))
    faint = (f1 < 1e-3 * f1.max()) | (f2 < 1e-3 * f2.max())
    assert faint.any() and not faint.all()
    assert np.all(np.isnan(got.data[faint]))
    assert np.allclose(got.data[~faint], alpha[~faint], rtol=0, atol=1e-10)
    assert (got.header["LAMBDA1"], got.header["LAMBDA2"]) == (lam1, lam2) and "LAMBDA3" not in got.header
    assert got.data.shape == (n, n)
    # Two images of one plane each, and an absolute floor.
    write_fits_image(str(tmp_path / "i1.fits"), f1[None], sky_header(n, (lam1,)))
    write_fits_image(str(tmp_path / "i2.fits"), f2[None], sky_header(n, (lam2,)))
    status, _, err = run(["specindex", str(tmp_path / "i1.fits"), str(tmp_path / "i2.fits"),
                          "--threshold", "0", "--floor", "1e-6", "--out", str(tmp_path / "b.fits")], capsys)
    assert status == 0, err
    got = read_fits_image(str(tmp_path / "b.fits")).data
    faint = (f1 < 1e-6) | (f2 < 1e-6)
    assert np.all(np.isnan(got[faint])) and np.allclose(got[~faint], alpha[~faint], atol=1e-10)
    # Images in different units are refused.
    write_fits_image(str(tmp_path / "i3.fits"), f2[None], sky_header(n, (lam2,), unit="Jy/beam"))
    status, _, err = run(["specindex", str(tmp_path / "i1.fits"), str(tmp_path / "i3.fits"),
                          "--out", str(tmp_path / "c.fits")], capsys)
    assert status == 2 and "Jy/beam" in err


def _vis_table(path):
    rows = [ln.split() for ln in open(path) if not ln.startswith("#")]
    t = np.array(rows, dtype=float)
    return t[:, 0], t[:, 1], t[:, 2] + 1j * t[:, 3]


def test_visibilities_of_a_gaussian_and_of_a_shifted_point_source(tmp_path, capsys):
    n = 128
    pix_rad = PIX * math.pi / (180 * 3600)
    east, north = offsets(n, 0.5 * (n + 1))
    # A circular Gaussian of 1 Jy, sigma 4 pixels, centred on the reference pixel.
    sigma = 4.0 * PIX
    gauss = np.exp(-0.5 * (east**2 + north**2) / sigma**2)
    gauss /= gauss.sum()
    point = np.zeros((n, n))
    point[64 + 5, 64 - 3 - 1] = 0.7            # 5.5 pixels north, 3.5 east of the reference pixel
    path = str(tmp_path / "image.fits")
    write_fits_image(path, np.stack([gauss, point]), sky_header(n, (850.0, 1300.0)))
    rng = np.random.default_rng(3)
    u = rng.uniform(-2e5, 2e5, 200)
    v = rng.uniform(-2e5, 2e5, 200)
    np.savetxt(tmp_path / "uv.txt", np.column_stack([u, v]), header="u v [lambda]")
    status, _, err = run(["visibilities", path, str(tmp_path / "uv.txt"), "--out",
                          str(tmp_path / "vis.txt")], capsys)
    assert status == 0, err
    uu, vv, vis = _vis_table(tmp_path / "vis.txt")
    s = sigma * math.pi / (180 * 3600)
    exact = np.exp(-2.0 * math.pi**2 * s**2 * (u**2 + v**2))
    assert np.allclose(uu, u) and np.allclose(vv, v)
    assert np.max(np.abs(vis - exact)) < 1e-3
    assert np.max(np.abs(vis.imag)) < 1e-9            # symmetric about the phase centre
    # The point source, with (u, v) in metres at the plane's wavelength (1300 micron).
    lam = 1300e-6
    np.savetxt(tmp_path / "uv_m.txt", np.column_stack([u * lam, v * lam]))
    status, out, err = run(["visibilities", path, str(tmp_path / "uv_m.txt"), "--plane", "1",
                            "--units", "m"], capsys)
    assert status == 0, err
    t = np.array([ln.split() for ln in out.splitlines() if not ln.startswith("#")], dtype=float)
    l0, m0 = 3.5 * pix_rad, 5.5 * pix_rad
    expected = 0.7 * np.exp(-2j * math.pi * (u * l0 + v * m0))
    got = t[:, 2] + 1j * t[:, 3]
    assert np.allclose(t[:, 0], u, rtol=1e-9) and np.allclose(got, expected, rtol=0, atol=1e-9)
    assert np.allclose(t[:, 4], 0.7)
    # The chi-square against measured visibilities: offsets of known size and weight.
    d = rng.normal(size=u.size) + 1j * rng.normal(size=u.size)
    w = rng.uniform(0.5, 2.0, u.size)
    meas = vis + 0.01 * d
    np.savetxt(tmp_path / "meas.txt", np.column_stack([u, v, meas.real, meas.imag, w]))
    status, out, err = run(["visibilities", path, str(tmp_path / "meas.txt"), "--out",
                            str(tmp_path / "fit.txt")], capsys)
    assert status == 0, err
    want = np.sum(w * np.abs(0.01 * d) ** 2)
    chi = float(out.split("chi-square ")[1].split()[0])
    assert chi == pytest.approx(want, rel=1e-6)
    assert f"over {u.size} points" in out
    # A table of 3 columns is refused, naming the line.
    (tmp_path / "bad.txt").write_text("1 2\n1 2 3\n")
    status, _, err = run(["visibilities", path, str(tmp_path / "bad.txt")], capsys)
    assert status == 2 and "line 2" in err


def test_fits_cards_read_back_as_written(tmp_path):
    header = {"OBJECT": "the star's disk", "LONG": "x" * 100, "CDELT1": -3.10019841269841e-05,
              "WHOLE": 140.0, "BIG": 1e20, "SEED": -17933201, "FLAG": False, "EMPTY": ""}
    data = np.arange(12.0).reshape(3, 4)
    data[1, 2] = np.nan                              # undefined pixels stay NaN
    write_fits_image(str(tmp_path / "a.fits"), data, header)
    img = read_fits_image(str(tmp_path / "a.fits"))
    assert img.header["OBJECT"] == "the star's disk" and img.header["LONG"] == "x" * 68
    for key in ("CDELT1", "WHOLE", "BIG", "SEED", "FLAG", "EMPTY"):
        assert img.header[key] == header[key] and type(img.header[key]) is type(header[key]), key
    assert img.data.shape == (3, 4) and np.array_equal(img.data, data, equal_nan=True)
    assert os.path.getsize(tmp_path / "a.fits") % 2880 == 0
