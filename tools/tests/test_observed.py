import os
import shutil
import struct
import subprocess

import numpy as np
import pytest

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from kivortools import ModelError, observed  # noqa: E402
from kivortools.observed import plot_image, plot_sed, read_image, read_sed  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
BUILD = os.path.join(ROOT, "build")
GOLDEN_DISK = os.path.join(ROOT, "tests", "golden", "disk_finite", "input")

SED_TEXT = """# SED of the model by ray tracing (kivor-observe)
# distance [pc]: 140
# inclination [deg]: 12.5 77.5
# rays, largest estimated relative error: 3570 0.0071 20270 0.0086
# columns: lambda [micron], nu [Hz], then F_nu [Jy] at each inclination
1 2.99792458e+14 2.0 1.5
10 2.99792458e+13 0.5 0.25
100 2.99792458e+12 0.1 0.08
"""


def write(tmp_path, name, text):
    p = tmp_path / name
    p.write_text(text)
    return str(p)


def fits_card(key, value, comment=""):
    if isinstance(value, str):
        v = f"'{value:<8}'".ljust(20)
    elif isinstance(value, bool):
        v = ("T" if value else "F").rjust(20)
    else:
        v = repr(value).rjust(20)
    return f"{key:<8}= {v} / {comment}"[:80].ljust(80)


def write_cube(path, data, lam, pixau=2.0, distance=100.0, incl=30.0, pa=10.0, bitpix=-64):
    """A FITS cube in the layout of kivor-observe, written without any FITS library."""
    nlam, ny, nx = data.shape
    cards = [fits_card("SIMPLE", True), fits_card("BITPIX", bitpix), fits_card("NAXIS", 3),
             fits_card("NAXIS1", nx), fits_card("NAXIS2", ny), fits_card("NAXIS3", nlam),
             fits_card("BUNIT", "Jy/pixel"), fits_card("PIXAU", pixau),
             fits_card("PIXSCALE", pixau / distance), fits_card("DISTANCE", distance),
             fits_card("INCL", incl), fits_card("POSANG", pa)]
    cards += [fits_card(f"LAMBDA{k + 1}", float(v)) for k, v in enumerate(lam)]
    cards.append("END".ljust(80))
    head = "".join(cards)
    head += " " * (-len(head) % 2880)
    body = data.astype(">f8" if bitpix == -64 else ">f4").tobytes()
    body += b"\0" * (-len(body) % 2880)
    with open(path, "wb") as f:
        f.write(head.encode("ascii") + body)


def test_read_sed_columns_header_and_units(tmp_path):
    sed = read_sed(write(tmp_path, "sed.dat", SED_TEXT), units=False)
    assert np.array_equal(sed.incl, [12.5, 77.5]) and sed.distance == 140.0
    assert sed.flux.shape == (2, 3) and sed.flux[1, 2] == 0.08
    assert np.array_equal(sed.rays, [3570, 20270]) and np.allclose(sed.error, [0.0071, 0.0086])
    assert np.allclose(sed.nu_fnu()[0, 0], 2.99792458e14 * 2.0e-23)
    assert sed.index_of(70.0) == 1
    if observed.HAVE_ASTROPY:
        import astropy.units as u
        q = read_sed(str(tmp_path / "sed.dat"))
        assert q.flux.unit == u.Jy and q.lam.unit == u.micron and q.distance.unit == u.pc
        assert q.flux[0, 1].to_value(u.mJy) == pytest.approx(500.0)
    else:
        with pytest.raises(ModelError):
            read_sed(str(tmp_path / "sed.dat"), units=True)


# The table with the columns that kivor-observe writes after the fluxes: the parts of each flux.
SED_PARTS = SED_TEXT.replace("at each inclination\n", "at each inclination; then at each inclination its parts "
                             "[Jy]: star direct, scattered, thermal\n# columns after the fluxes: 6\n").replace(
    "2.0 1.5\n", "2.0 1.5 1.5 0.25 0.25 1 0.25 0.25\n").replace(
    "0.5 0.25\n", "0.5 0.25 0 0.25 0.25 0 0 0.25\n").replace("0.1 0.08\n", "0.1 0.08 0 0 0.1 0 0 0.08\n")


def test_read_sed_reads_the_fluxes_before_the_columns_the_header_counts_after_them(tmp_path):
    plain = read_sed(write(tmp_path, "plain.dat", SED_TEXT), units=False)
    sed = read_sed(write(tmp_path, "parts.dat", SED_PARTS), units=False)
    assert np.array_equal(sed.flux, plain.flux) and np.array_equal(sed.nu, plain.nu)
    for text, says in ((SED_PARTS.replace(" 0 0 0.08\n", " 0 0\n"), "line 9: 9 values, not the 10"),
                       (SED_PARTS.replace("# columns after the fluxes: 6\n", ""), "line 6: 10 values, not the 4"),
                       (SED_PARTS.replace("fluxes: 6", "fluxes: 2.5"), "must be one count")):
        with pytest.raises(ModelError) as e:
            read_sed(write(tmp_path, "bad.dat", text), units=False)
        assert says in str(e.value)


@pytest.mark.parametrize("text", [SED_TEXT.replace("2.0 1.5", "2.0"),
                                  SED_TEXT.replace("# distance [pc]: 140\n", ""),
                                  "1 2 3\n"])
def test_read_sed_refuses_other_tables(tmp_path, text):
    with pytest.raises(ModelError):
        read_sed(write(tmp_path, "bad.dat", text))


@pytest.mark.parametrize("bitpix", [-64, -32])
def test_image_reader_without_astropy(tmp_path, monkeypatch, bitpix):
    data = np.arange(2 * 3 * 4, dtype=float).reshape(2, 3, 4) * 0.25
    path = str(tmp_path / "cube.fits")
    write_cube(path, data, [1.6, 850.0], bitpix=bitpix)
    monkeypatch.setattr(observed, "HAVE_ASTROPY", False)
    img = read_image(path)
    assert np.array_equal(img.data, data)
    assert np.array_equal(img.lam, [1.6, 850.0]) and img.incl == 30.0 and img.pa == 10.0
    assert img.pixscale == pytest.approx(0.02) and img.npix == 4
    assert np.allclose(img.offsets_au(), [-3.0, -1.0, 1.0, 3.0])
    assert np.allclose(img.total(), data.sum(axis=(1, 2)))
    assert np.allclose(img.surface_brightness(1), data[1] / 0.02 ** 2)


def test_image_reader_refuses_other_fits(tmp_path, monkeypatch):
    path = str(tmp_path / "short.fits")
    with open(path, "wb") as f:
        f.write(b"SIMPLE  =                    T" + b" " * 50)
    monkeypatch.setattr(observed, "HAVE_ASTROPY", False)
    with pytest.raises(ModelError):
        read_image(path)
    with pytest.raises(ModelError):
        read_image(str(tmp_path / "missing.fits"))


def test_plots_draw_into_the_given_axes(tmp_path, monkeypatch):
    from kivortools.results import Spectrum
    sed = read_sed(write(tmp_path, "sed.dat", SED_TEXT), units=False)
    spec = Spectrum(nu=sed.nu.copy(), flux=np.full((2, 3), 1e-20), theta_lo=np.array([0.0, 45.0]),
                    theta_hi=np.array([45.0, 90.0]))
    fig, ax = plt.subplots()
    assert plot_sed(sed, ax=ax, escape=spec) is fig
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert labels == ["escaping packages 0.0-45.0 deg", "ray traced 12.5 deg",
                      "escaping packages 45.0-90.0 deg", "ray traced 77.5 deg"]
    # nu F_nu at the file's distance (1 micron first): the ray-traced line and the escape SED moved
    # from 1 pc.
    assert ax.get_lines()[1].get_ydata()[0] == pytest.approx(2.99792458e14 * 2.0e-23)
    assert ax.get_lines()[0].get_ydata()[0] == pytest.approx(2.99792458e14 * 1e-20 / 140.0 ** 2)
    plt.close(fig)

    data = np.ones((1, 5, 5)) * 1e-3
    data[0, 2, 2] = 1.0
    path = str(tmp_path / "cube.fits")
    write_cube(path, data, [10.0], pixau=4.0, distance=200.0)
    monkeypatch.setattr(observed, "HAVE_ASTROPY", False)
    img = read_image(path)
    fig, ax = plt.subplots()
    assert plot_image(img, ax=ax) is fig
    im = ax.get_images()[0]
    # The stretch tops at the disk's level, not at the star's pixel (shown saturated above it).
    assert im.norm.vmax == pytest.approx(1e-3 / 0.02 ** 2) and im.norm.vmin == pytest.approx(1e-4 * im.norm.vmax)
    assert tuple(im.get_extent()) == (-10.0, 10.0, -10.0, 10.0)
    assert "Jy arcsec" in fig.axes[-1].get_ylabel() and ax.get_xlabel() == "offset [AU]"
    plt.close(fig)


@pytest.mark.skipif(not (os.access(os.path.join(BUILD, "kivor-observe"), os.X_OK)
                         and os.access(os.path.join(BUILD, "kivor"), os.X_OK)),
                    reason="needs build/kivor and build/kivor-observe")
def test_files_of_kivor_observe(tmp_path, monkeypatch):
    d = tmp_path / "disk"
    shutil.copytree(GOLDEN_DISK, d)
    subprocess.run([os.path.join(BUILD, "kivor")], cwd=d, check=True, capture_output=True)
    run = [os.path.join(BUILD, "kivor-observe"), "--distance", "50", "--threads", "2"]
    subprocess.run(run + ["--incl", "20,70"], cwd=d, check=True, capture_output=True)
    subprocess.run(run + ["--image", "--incl", "60", "--lambda", "1,10,1000", "--npix", "33"], cwd=d,
                   check=True, capture_output=True)
    sed = read_sed(str(d / "sed_observed.dat"), units=False)
    assert sed.flux.shape == (2, 20) and sed.distance == 50.0
    img = read_image(str(d / "image_i60.fits"), units=False)
    assert img.data.shape == (3, 33, 33) and np.array_equal(img.lam, [1.0, 10.0, 1000.0])
    monkeypatch.setattr(observed, "HAVE_ASTROPY", False)
    plain = read_image(str(d / "image_i60.fits"))
    assert np.array_equal(plain.data, img.data)
    if not observed.HAVE_ASTROPY and not _astropy_importable():
        return
    import astropy.units as u
    from astropy.io import fits
    from astropy.table import Table
    from astropy.wcs import WCS
    with fits.open(d / "image_i60.fits") as hdul:
        h = hdul[0].header
        assert u.Unit(h["BUNIT"]) == u.Jy / u.pix
        w = WCS(h, fobj=hdul)
        assert list(w.wcs.ctype) == ["RA---TAN", "DEC--TAN", "WAVE-TAB"]
        scale = w.celestial.proj_plane_pixel_scales()
        assert scale[0].to_value(u.arcsec) == pytest.approx(h["PIXSCALE"], rel=1e-9)
        assert h["PIXSCALE"] == pytest.approx(h["PIXAU"] / 50.0)
        # The wavelength of every plane through the WCS (a table: the wavelengths are uneven).
        lam = w.sub([3]).pixel_to_world_values(np.arange(3)) * u.Unit(w.wcs.cunit[2])
        assert np.allclose(lam.to_value(u.micron), [1.0, 10.0, 1000.0])
    t = Table.read(d / "sed_observed.fits", hdu="SED")
    assert t["FLUX1"].unit == u.Jy and t["WAVELENGTH"].unit == u.micron
    assert np.allclose(t["FLUX2"], sed.flux[1], rtol=1e-15)


def _astropy_importable():
    try:
        import astropy  # noqa: F401
        return True
    except ImportError:
        return False


def write_sed_fits(path, lam, nu, flux, incl, distance=140.0, nrows=None, cut=0, extname="SED"):
    """An SED in the layout of kivor-observe's sed_observed.fits (an empty primary HDU, then the binary
    table SED of one double per column), written without any FITS library; nrows overrides the row
    count of the header, cut removes bytes from the end."""
    def block(cards):
        head = "".join(cards) + "END".ljust(80)
        return (head + " " * (-len(head) % 2880)).encode("ascii")
    primary = block([fits_card("SIMPLE", True), fits_card("BITPIX", -64), fits_card("NAXIS", 0),
                     fits_card("EXTEND", True), fits_card("DISTANCE", distance),
                     fits_card("NINCL", len(incl))] + [fits_card(f"INCL{i + 1}", v) for i, v in enumerate(incl)])
    names = ["WAVELENGTH", "FREQUENCY"] + [f"FLUX{i + 1}" for i in range(len(incl))]
    cards = [fits_card("XTENSION", "BINTABLE"), fits_card("BITPIX", 8), fits_card("NAXIS", 2),
             fits_card("NAXIS1", 8 * len(names)), fits_card("NAXIS2", len(lam) if nrows is None else nrows),
             fits_card("PCOUNT", 0), fits_card("GCOUNT", 1), fits_card("TFIELDS", len(names))]
    for c, name in enumerate(names, 1):
        cards += [fits_card(f"TTYPE{c}", name), fits_card(f"TFORM{c}", "1D")]
    cards += [fits_card("EXTNAME", extname), fits_card("DISTANCE", distance)]
    cards += [fits_card(f"INCL{i + 1}", v) for i, v in enumerate(incl)]
    body = np.column_stack([lam, nu] + list(flux)).astype(">f8").tobytes()
    body += b"\0" * (-len(body) % 2880)
    data = primary + block(cards) + body
    with open(path, "wb") as f:
        f.write(data[:len(data) - cut])
    return str(path)


SED_LAM = np.array([1.0, 10.0, 100.0])
SED_NU = 2.99792458e14 / SED_LAM
SED_FLUX = np.array([[2.0, 0.5, 0.1], [1.5, 0.25, 0.08]])


def _fits(tmp_path, flux=SED_FLUX, **kw):
    return write_sed_fits(tmp_path / "sed.fits", SED_LAM, SED_NU, flux, [12.5, 77.5], **kw)


def _frequency_inp(tmp_path, nu):
    (tmp_path / "frequency.inp").write_text(f"{len(nu)}\n" + "".join(f"{x!r}\n" for x in nu))


# (how the damaged file is made in tmp_path, what the error says): every damaged table is refused
DAMAGED_SEDS = [
    (lambda t: write(t, "s.dat", SED_TEXT.replace("0.25", "nan")), "s.dat: line 7: a row: nan is not a finite"),
    (lambda t: write(t, "s.dat", SED_TEXT.replace("0.08", "-inf")), "line 8: a row: -inf is not a finite"),
    (lambda t: write(t, "s.dat", SED_TEXT.replace("0.5 0.25", "0.5 0.2x5")), "line 7: a row: '0.2x5' is not a number"),
    (lambda t: write(t, "s.dat", SED_TEXT[:-4]), "s.dat: line 8: the file ends within a line"),
    (lambda t: write(t, "s.dat", SED_TEXT.replace("10 2.99792458e+13", "10 2.99792458e+12")),
     "value row 2: lambda = 10 micron and nu = 2.99792e+12 Hz do not belong together"),
    (lambda t: write(t, "s.dat", SED_TEXT.replace("[pc]: 140", "[pc]: -140")), "line 2: the distance must be"),
    (lambda t: write(t, "s.dat", SED_TEXT.replace(" 0.0086", "")), "line 4: the rays and errors do not"),
    (lambda t: write(t, "s.dat", SED_TEXT.replace("3570 0.0071 ", "")), "line 4: the rays line gives 1 inclination"),
    (lambda t: write(t, "s.dat", SED_TEXT.replace("1.5\n", "1.5 7\n")), "line 6: 5 values, not the 4 of lambda"),
    # cut off at a line end: only the first 3 of the 4 frequencies of the model beside it
    (lambda t: (_frequency_inp(t, list(SED_NU) + [2.99792458e11]), write(t, "s.dat", SED_TEXT))[1],
     "the table ends early: its 3 rows are the first 3 of the 4 frequencies of"),
    (lambda t: (t / "s.dat").write_bytes(SED_TEXT.encode() + b"\x00\x89\xff") and str(t / "s.dat"),
     "s.dat: not a text file"),
    (lambda t: _fits(t, cut=2880), "sed.fits: HDU 1 declares 96 bytes of data, the file holds 0: it is cut off"),
    (lambda t: _fits(t, cut=2880 + 10), "sed.fits: not a FITS file, or one cut off"),
    (lambda t: _fits(t, nrows=5), "sed.fits: row 4: lambda = 0 micron and nu = 0 Hz do not belong together"),
    (lambda t: _fits(t, nrows="abc"), "sed.fits: HDU 1: the card NAXIS2 is 'abc', not a count"),
    (lambda t: _fits(t, flux=np.where(SED_FLUX == 0.25, np.nan, SED_FLUX)),
     "table SED: row 2 of column FLUX2 is nan, not a finite number"),
    (lambda t: _fits(t, extname="OTHER"), "no binary table SED"),
    (lambda t: (_frequency_inp(t, list(SED_NU) + [2.99792458e11]), _fits(t))[1], "the table ends early"),
]


@pytest.mark.parametrize("make,says", DAMAGED_SEDS, ids=[c[1][:40] for c in DAMAGED_SEDS])
def test_read_sed_refuses_a_damaged_table_naming_file_line_and_fault(tmp_path, make, says):
    with pytest.raises(ModelError) as e:
        read_sed(make(tmp_path), units=False)
    assert says in str(e.value)


def test_read_sed_reads_the_fits_table_as_the_text_table(tmp_path):
    text = read_sed(write(tmp_path, "sed.dat", SED_TEXT), units=False)
    _frequency_inp(tmp_path, SED_NU)                 # the whole grid of the model: nothing is missing
    fits = read_sed(_fits(tmp_path), units=False)
    for name in ("lam", "nu", "flux", "incl"):
        assert np.allclose(getattr(fits, name), getattr(text, name), rtol=1e-15), name
    assert fits.distance == 140.0 and fits.rays.size == 0


@pytest.mark.skipif(not (os.access(os.path.join(BUILD, "kivor-observe"), os.X_OK)
                         and os.access(os.path.join(BUILD, "kivor"), os.X_OK)),
                    reason="needs build/kivor and build/kivor-observe")
def test_the_fits_sed_of_kivor_observe_holds_the_text_seds_values(tmp_path):
    d = tmp_path / "disk"
    shutil.copytree(GOLDEN_DISK, d)
    subprocess.run([os.path.join(BUILD, "kivor")], cwd=d, check=True, capture_output=True)
    subprocess.run([os.path.join(BUILD, "kivor-observe"), "--distance", "50", "--threads", "2", "--incl", "20,70"],
                   cwd=d, check=True, capture_output=True)
    text, fits = (read_sed(str(d / f"sed_observed.{x}"), units=False) for x in ("dat", "fits"))
    assert fits.flux.shape == (2, 20) and np.array_equal(fits.incl, [20.0, 70.0]) and fits.distance == 50.0
    assert all(np.array_equal(getattr(fits, n), getattr(text, n)) for n in ("lam", "nu", "flux"))
