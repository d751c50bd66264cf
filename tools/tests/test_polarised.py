"""Polarised observations of kivor-observe in the tools: the image cube with its STOKES axis (planes I, Q,
U, V by their codes, other codes refused), the polarised intensity, fraction and angle (IAU: from north
through east), the polarisation vectors as the plot draws them (east to the left), the SED's Q and U in
the text and FITS tables, and beam, specindex and visibilities on a Stokes cube."""

import math
import os

import matplotlib
import numpy as np
import pytest

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402

from kivortools import ModelError, cli, observed  # noqa: E402
from kivortools.fitsimage import read_fits_image, write_fits_image  # noqa: E402
from kivortools.imaging import convolve_beam, spectral_index  # noqa: E402
from kivortools.observed import plot_image, plot_sed, polarisation_vectors, read_image, read_sed  # noqa: E402

PIX = 0.05          # arcsec
DIST = 140.0        # pc


def run(argv, capsys):
    try:
        status = cli.main(argv)
    except SystemExit as e:
        status = e.code
    out, err = capsys.readouterr()
    return status, out, err


def stokes_header(n, lam=(1.6,), nstokes=3, **stokes_cards):
    """The header of a polarised image of kivor-observe: x to the west (CDELT1 < 0), y to the north, the
    wavelength, and the STOKES axis (planes I, Q, U: CRPIX4 = CRVAL4 = CDELT4 = 1), POLCONV = 'IAU';
    stokes_cards replace or (as None) remove the cards of that axis."""
    h = {"BUNIT": "Jy/pixel", "BTYPE": "Intensity",
         "CTYPE1": "RA---TAN", "CUNIT1": "deg", "CRPIX1": 0.5 * (n + 1), "CRVAL1": 0.0, "CDELT1": -PIX / 3600.0,
         "CTYPE2": "DEC--TAN", "CUNIT2": "deg", "CRPIX2": 0.5 * (n + 1), "CRVAL2": 0.0, "CDELT2": PIX / 3600.0,
         "CTYPE3": "WAVE-TAB" if len(lam) > 2 else "WAVE", "CUNIT3": "um", "CRPIX3": 1.0, "CRVAL3": lam[0],
         "CDELT3": lam[1] - lam[0] if len(lam) > 1 else 1.0,
         "CTYPE4": "STOKES", "CRPIX4": 1.0, "CRVAL4": 1.0, "CDELT4": 1.0, "POLCONV": "IAU",
         "PIXSCALE": PIX, "PIXAU": PIX * DIST, "FOV_AU": n * PIX * DIST, "DISTANCE": DIST, "INCL": 60.0,
         "POSANG": 0.0, "NLAMBDA": len(lam), "ORIGIN": "KIVOR kivor-observe"}
    h.update({f"LAMBDA{k + 1}": v for k, v in enumerate(lam)})
    for key, value in stokes_cards.items():
        if value is None:
            h.pop(key, None)
        else:
            h[key] = value
    return h


def write_stokes(path, planes, lam=(1.6,), **stokes_cards):
    """A cube (nstokes, nlam, n, n) of the given planes, written in the layout of kivor-observe."""
    planes = np.asarray(planes, dtype=float)
    write_fits_image(str(path), planes, stokes_header(planes.shape[-1], lam, planes.shape[0], **stokes_cards))
    return str(path)


def pattern(n, q_of_angle):
    """I, Q, U planes (n, n) with I a Gaussian about the star and (Q, U) = p I (cos 2chi, sin 2chi), chi
    from q_of_angle(east, north) [rad] and p = 0.3."""
    x = np.arange(n) - 0.5 * (n - 1)
    X, Y = np.meshgrid(x, x)                          # [row = north, column = west]
    east, north = -X, Y
    i = np.exp(-(X**2 + Y**2) / (0.2 * n) ** 2) + 1e-3
    chi = q_of_angle(east, north)
    return np.stack([i, 0.3 * i * np.cos(2 * chi), 0.3 * i * np.sin(2 * chi)])


@pytest.fixture(params=[True, False], ids=["astropy", "own reader"])
def reader(request, monkeypatch):
    """read_image with astropy (where installed) and with the module's own FITS reader."""
    if request.param and not observed.HAVE_ASTROPY:
        pytest.skip("astropy is not installed")
    monkeypatch.setattr(observed, "HAVE_ASTROPY", request.param)
    return lambda path, **kw: read_image(path, **kw)


# (Q, U) -> chi [deg], north through east: Q > 0 along north-south, U > 0 along north-east
ANGLES = [((1.0, 0.0), 0.0), ((0.0, 1.0), 45.0), ((-1.0, 0.0), 90.0), ((0.0, -1.0), -45.0),
          ((1.0, 1.0), 22.5), ((-1.0, -1e-12), -90.0 + 0.5 * math.degrees(1e-12))]


def test_the_stokes_axis_maps_planes_to_i_q_u_v_by_their_codes(tmp_path, reader):
    n, lam = 4, (1.6, 850.0)
    rng = np.random.default_rng(5)
    i = rng.uniform(1.0, 2.0, (2, n, n))
    q, u = rng.uniform(-0.5, 0.5, (2, 2, n, n))
    path = write_stokes(tmp_path / "iqu.fits", [i, q, u], lam)
    img = reader(path, units=False)
    assert img.polarised and img.V is None
    assert np.array_equal(img.I, i) and np.array_equal(img.Q, q) and np.array_equal(img.U, u)
    assert np.array_equal(img.data, i) and np.array_equal(img.lam, lam) and img.npix == n
    assert np.allclose(img.total(), i.sum(axis=(1, 2)))
    assert np.allclose(img.polarised_intensity(), np.sqrt(q**2 + u**2))
    assert np.allclose(img.polarisation_fraction(), np.sqrt(q**2 + u**2) / i)
    assert np.allclose(img.surface_brightness(1, "PI"), np.sqrt(q[1]**2 + u[1]**2) / PIX**2)
    assert np.allclose(img.surface_brightness(0, "U"), u[0] / PIX**2)
    # The planes in another order, V among them: the codes, not the order, name them.
    path = write_stokes(tmp_path / "vuqi.fits", [-u, u, q, i], lam, CRVAL4=4.0, CRPIX4=1.0, CDELT4=-1.0)
    img = reader(path, units=False)
    assert np.array_equal(img.I, i) and np.array_equal(img.Q, q) and np.array_equal(img.U, u)
    assert np.array_equal(img.V, -u)
    # The angle of the IAU convention, and no angle where there is no polarisation.
    for (qv, uv), chi in ANGLES:
        plane = np.ones((1, 1, 2, 2))
        path = write_stokes(tmp_path / "a.fits", [plane[0], qv * plane[0], uv * plane[0]])
        got = reader(path, units=False)
        assert got.polarisation_angle() == pytest.approx(np.full((1, 2, 2), chi), abs=1e-9), (qv, uv)
    zero = reader(write_stokes(tmp_path / "z.fits", [np.ones((1, 2, 2)), np.zeros((1, 2, 2)),
                                                     np.zeros((1, 2, 2))]), units=False)
    assert np.all(np.isnan(zero.polarisation_angle())) and np.all(zero.polarisation_fraction() == 0.0)
    # A cube without a STOKES axis reads as before: Stokes I only.
    write_fits_image(str(tmp_path / "plain.fits"), i, {k: v for k, v in stokes_header(n, lam).items()
                                                       if not k.endswith("4") and k != "POLCONV"})
    plain = reader(str(tmp_path / "plain.fits"), units=False)
    assert not plain.polarised and plain.Q is None and plain.U is None and np.array_equal(plain.I, i)
    for ask in (plain.polarised_intensity, plain.polarisation_fraction, plain.polarisation_angle,
                lambda: plain.surface_brightness(0, "Q")):
        with pytest.raises(ModelError, match="no Stokes Q"):
            ask()


def test_a_cube_written_by_astropy_reads_with_its_units(tmp_path, monkeypatch):
    """The cube as a FITS library writes it (32-bit floats, its own cards), read by both readers."""
    if not observed.HAVE_ASTROPY:
        pytest.skip("astropy is not installed")
    import astropy.units as u
    from astropy.io import fits
    planes = np.array([[[[2.0, 4.0]]], [[[1.0, 0.0]]], [[[0.0, -2.0]]]], dtype=np.float32)   # I, Q, U
    header = fits.Header()
    for key, value in stokes_header(2).items():
        header[key] = value
    fits.PrimaryHDU(planes, header).writeto(tmp_path / "a.fits")
    img = read_image(str(tmp_path / "a.fits"))
    assert img.Q.unit == u.Jy / u.pix and img.polarised_intensity().unit == u.Jy / u.pix
    assert img.lam.unit == u.micron and img.I.shape == (1, 1, 2)
    assert np.allclose(img.polarisation_fraction(), [[[0.5, 0.5]]])
    assert np.allclose(img.polarisation_angle(), [[[0.0, -45.0]]])
    monkeypatch.setattr(observed, "HAVE_ASTROPY", False)
    plain = read_image(str(tmp_path / "a.fits"))
    assert all(np.array_equal(plain.stokes[s], img.stokes[s].value) for s in "IQU")


# (cards of the STOKES axis, planes, what the refusal says)
BAD_STOKES = [({"CRVAL4": -1.0, "CDELT4": -1.0}, 4, "code -1, a correlation of circular feeds"),
              ({"CRVAL4": -5.0, "CDELT4": -1.0}, 2, "code -5, a correlation of linear feeds"),
              ({"CRVAL4": 3.0}, 3, "plane 3 of the STOKES axis has the code 5, no Stokes parameter"),
              ({"CRVAL4": 0.0}, 3, "plane 1 of the STOKES axis has the code 0"),
              ({"CDELT4": 0.5}, 3, "plane 2 of the STOKES axis has the code 1.5"),
              ({"CDELT4": 0.0}, 3, "holds I, I, I: Stokes I is needed, each parameter once"),
              ({"CRVAL4": 2.0}, 2, "holds Q, U: Stokes I is needed"),
              ({}, 2, "holds I, Q: Stokes I is needed, each parameter once, and Q together with U"),
              ({"CTYPE4": "FREQ"}, 3, "its fourth axis is 'FREQ', not STOKES"),
              ({"CTYPE4": None}, 3, "its fourth axis is unnamed (no CTYPE4)"),
              ({"POLCONV": "COSMO"}, 3, "POLCONV = 'COSMO': only the IAU convention")]


@pytest.mark.parametrize("cards,nstokes,says", BAD_STOKES, ids=[c[2][:36] for c in BAD_STOKES])
def test_a_stokes_axis_of_other_codes_is_refused_by_every_reader(tmp_path, reader, capsys, cards, nstokes,
                                                                   says):
    path = write_stokes(tmp_path / "bad.fits", np.ones((nstokes, 1, 3, 3)), **cards)
    with pytest.raises(ModelError) as e:
        reader(path, units=False)
    assert says in str(e.value) and "bad.fits" in str(e.value)
    for argv in (["beam", path, str(tmp_path / "b.fits"), "--bmaj", "0.2", "--bmin", "0.1"],
                 ["specindex", path, path, "--out", str(tmp_path / "s.fits")]):
        status, _, err = run(argv, capsys)
        assert status == 2 and says in err, argv
    assert not os.path.exists(tmp_path / "b.fits") and not os.path.exists(tmp_path / "s.fits")


def _bar_directions(segments):
    d = segments[:, 1] - segments[:, 0]
    return d / np.linalg.norm(d, axis=1)[:, None]


def test_the_vectors_point_at_chi_from_north_through_east_in_the_plots_axes(tmp_path):
    """East is to the left of the plot (x, the first axis, runs to the west): a bar at chi has the
    direction (-sin chi, cos chi) in the plot's (x, y), and is as long as its fraction."""
    n = 12
    for (qv, uv), chi in ANGLES[:5]:
        i = np.ones((n, n))
        p = np.where(np.arange(n)[None, :] < n // 2, 0.2, 0.5) * np.ones((n, n))   # 20 % east half
        norm = math.hypot(qv, uv)
        img = read_image(write_stokes(tmp_path / "u.fits", [i[None], (p * qv / norm * i)[None],
                                                            (p * uv / norm * i)[None]]), units=False)
        vec = polarisation_vectors(img, step=2)
        assert vec.segments.shape == (36, 2, 2) and vec.p_max == pytest.approx(0.5)
        want = np.array([-math.sin(math.radians(chi)), math.cos(math.radians(chi))])
        dirs = _bar_directions(vec.segments)
        assert np.allclose(np.abs(dirs @ want), 1.0, atol=1e-12), chi
        # the bar is centred on its bin, its length p / p_max of 0.9 bins
        assert np.allclose(vec.segments.mean(axis=1), np.column_stack([vec.x, vec.y]))
        length = np.linalg.norm(vec.segments[:, 1] - vec.segments[:, 0], axis=1)
        assert np.allclose(length, 0.9 * 2 * img.pixau * vec.p / 0.5)
        # the 20 % bars lie in the image's first columns, at negative x: east is to the left
        assert np.allclose(vec.p[vec.x < 0], 0.2) and np.allclose(vec.p[vec.x > 0], 0.5)
        assert np.allclose(vec.chi, chi)
    # The plot draws these very bars over the image.
    fig = plot_image(img, vectors=True, step=2)
    [bars] = [c for c in fig.axes[0].collections if isinstance(c, LineCollection)]
    assert np.allclose(np.array(bars.get_segments()), vec.segments)
    plt.close(fig)


def test_the_vectors_of_light_scattered_off_a_central_star_circle_it(tmp_path):
    """Light scattered once off a star is polarised perpendicular to the line to the star: the bars are
    tangential (perpendicular to their position from the star in the plot), and are drawn only where I
    exceeds the threshold of its top."""
    n = 24
    planes = pattern(n, lambda east, north: np.arctan2(east, north) + 0.5 * np.pi)
    path = write_stokes(tmp_path / "ring.fits", planes[:, None])
    img = read_image(path, units=False)
    vec = polarisation_vectors(img, step=1, threshold=0.0)
    assert len(vec.x) == n * n
    radius = np.column_stack([vec.x, vec.y])
    cosines = np.sum(_bar_directions(vec.segments) * radius, axis=1) / np.linalg.norm(radius, axis=1)
    assert np.max(np.abs(cosines)) < 1e-9
    # a position angle from the star (north through east) 90 degrees away from chi: at pixel x, y of the
    # plot the position from the star is at atan2(-x, y)
    pos = np.degrees(np.arctan2(-vec.x, vec.y))
    assert np.allclose(np.abs(((vec.chi - pos) + 90.0) % 180.0 - 90.0), 90.0, atol=1e-9)
    # Faint bins carry no bar: I = 1e-3 + Gaussian; the top is the 99.9th percentile of I.
    faint = polarisation_vectors(img, step=1, threshold=0.05)
    top = np.percentile(planes[0], 99.9, method="lower")
    assert len(faint.x) == np.count_nonzero(planes[0] > 0.05 * top) < n * n


def test_observed_image_draws_stokes_planes_and_vectors(tmp_path, capsys):
    n = 20
    planes = pattern(n, lambda east, north: np.arctan2(east, north) + 0.5 * np.pi)
    path = write_stokes(tmp_path / "image_i60.fits", planes[:, None])
    for stokes in ("I", "Q", "U", "PI", "P"):
        out = str(tmp_path / f"{stokes}.png")
        status, printed, err = run(["observed", "image", "--file", path, "--stokes", stokes, "--vectors",
                                    "--out", out], capsys)
        assert status == 0, err
        assert printed.strip() == out and os.path.getsize(out) > 0
    img = read_image(path, units=False)
    fig = plot_image(img, stokes="P")
    shown = fig.axes[0].get_images()[0].get_array()
    assert np.allclose(shown.compressed(), 30.0) and "polarisation fraction [%]" in fig.axes[-1].get_ylabel()
    plt.close(fig)
    fig = plot_image(img, stokes="Q")
    norm = fig.axes[0].get_images()[0].norm
    assert norm.vmin == -norm.vmax and norm.vmax == pytest.approx(np.percentile(
        np.abs(planes[1]) / PIX**2, 99.9, method="lower"))
    plt.close(fig)
    # An image without Q and U: the polarised views are refused, saying why.
    write_fits_image(str(tmp_path / "plain.fits"), planes[:1], {k: v for k, v in stokes_header(n).items()
                                                               if not k.endswith("4") and k != "POLCONV"})
    for extra in (["--stokes", "PI"], ["--vectors"]):
        status, _, err = run(["observed", "image", "--file", str(tmp_path / "plain.fits")] + extra, capsys)
        assert status == 2 and "has no Stokes Q and U" in err, extra


SED_POL = """# SED of the model by ray tracing (kivor-observe)
# distance [pc]: 140
# inclination [deg]: 12.5 77.5
# rays, largest estimated relative error: 3570 0.0071 20270 0.0086
# columns: lambda [micron], nu [Hz], then F_nu [Jy] at each inclination; then at each inclination its parts [Jy]: star direct, scattered, thermal
# columns after the fluxes: 10
# polarised flux: Q and U [Jy] at each inclination, the last 2n columns (IAU, Q > 0 along the projected axis)
1 2.99792458e+14 2.0 1.5 1.5 0.25 0.25 1 0.25 0.25 0.03 -0.04 0.1 0
10 2.99792458e+13 0.5 0.25 0 0.25 0.25 0 0 0.25 0 0.01 0 0
100 2.99792458e+12 0.1 0.08 0 0 0.1 0 0 0.08 0 0 0 0
"""
POL_Q = np.array([[0.03, 0.0, 0.0], [0.1, 0.0, 0.0]])
POL_U = np.array([[-0.04, 0.01, 0.0], [0.0, 0.0, 0.0]])


def write_sed_fits(path, lam, nu, columns, incl, distance=140.0):
    """The SED table of kivor-observe (an empty primary HDU, the binary table SED of one double per
    column) by the tools' own FITS cards."""
    from kivortools.fitsimage import _card

    def block(cards):
        head = "".join(cards) + "END".ljust(80)
        return (head + " " * (-len(head) % 2880)).encode("ascii")
    primary = block([_card("SIMPLE", True), _card("BITPIX", 8), _card("NAXIS", 0), _card("EXTEND", True)]
                    + [_card("DISTANCE", distance)] + [_card(f"INCL{i + 1}", v) for i, v in enumerate(incl)])
    names = ["WAVELENGTH", "FREQUENCY"] + list(columns)
    cards = [_card("XTENSION", "BINTABLE"), _card("BITPIX", 8), _card("NAXIS", 2),
             _card("NAXIS1", 8 * len(names)), _card("NAXIS2", len(lam)), _card("PCOUNT", 0),
             _card("GCOUNT", 1), _card("TFIELDS", len(names))]
    for c, name in enumerate(names, 1):
        cards += [_card(f"TTYPE{c}", name), _card(f"TFORM{c}", "1D"), _card(f"TUNIT{c}", "Jy")]
    cards += [_card("EXTNAME", "SED"), _card("DISTANCE", distance)]
    cards += [_card(f"INCL{i + 1}", v) for i, v in enumerate(incl)]
    body = np.column_stack([lam, nu] + list(columns.values())).astype(">f8").tobytes()
    body += b"\0" * (-len(body) % 2880)
    with open(path, "wb") as f:
        f.write(primary + block(cards) + body)
    return str(path)


def _pol_fits(tmp_path, drop=(), nan=None):
    lam = np.array([1.0, 10.0, 100.0])
    cols = {"FLUX1": [2.0, 0.5, 0.1], "FLUX2": [1.5, 0.25, 0.08]}
    for i in range(2):
        cols[f"POLQ{i + 1}"] = POL_Q[i].copy()
        cols[f"POLU{i + 1}"] = POL_U[i].copy()
    for name in drop:
        del cols[name]
    if nan:
        cols[nan][1] = np.nan
    return write_sed_fits(tmp_path / "sed.fits", lam, 2.99792458e14 / lam, cols, [12.5, 77.5])


def test_read_sed_reads_q_and_u_of_the_text_and_the_fits_table(tmp_path):
    (tmp_path / "sed.dat").write_text(SED_POL)
    for path in (str(tmp_path / "sed.dat"), _pol_fits(tmp_path)):
        sed = read_sed(path, units=False)
        assert sed.polarised, path
        assert np.array_equal(sed.flux, [[2.0, 0.5, 0.1], [1.5, 0.25, 0.08]])
        assert np.array_equal(sed.q, POL_Q) and np.array_equal(sed.u, POL_U), path
        assert np.allclose(sed.polarised_flux()[0], [0.05, 0.01, 0.0])
        assert np.allclose(sed.polarisation_fraction()[0], [0.025, 0.02, 0.0])
        assert sed.polarisation_angle()[0, 0] == pytest.approx(0.5 * math.degrees(math.atan2(-0.04, 0.03)))
        assert sed.polarisation_angle()[1, 0] == 0.0 and np.isnan(sed.polarisation_angle()[1, 2])
    if observed.HAVE_ASTROPY:
        import astropy.units as u
        q = read_sed(str(tmp_path / "sed.dat"))
        assert q.q.unit == u.Jy and q.polarised_flux()[0, 0].to_value(u.mJy) == pytest.approx(50.0)
    # An SED without polarisation has none, and says so when asked.
    plain = SED_POL.replace("fluxes: 10", "fluxes: 6").replace(
        "# polarised flux: Q and U [Jy] at each inclination, the last 2n columns (IAU, Q > 0 along the "
        "projected axis)\n", "")
    plain = "\n".join(" ".join(ln.split()[:10]) if ln[:1].isdigit() else ln for ln in plain.split("\n"))
    (tmp_path / "plain.dat").write_text(plain)
    sed = read_sed(str(tmp_path / "plain.dat"), units=False)
    assert not sed.polarised and sed.q is None
    with pytest.raises(ModelError, match="no polarised flux"):
        sed.polarised_flux()


def _text(t, text):
    (t / "s.dat").write_text(text)
    return str(t / "s.dat")


DAMAGED_POL = [
    (lambda t: _pol_fits(t, drop=["POLU2"]), "polarised flux without the column(s) POLU2"),
    (lambda t: _pol_fits(t, nan="POLQ2"), "row 2 of column POLQ2 is nan"),
    (lambda t: _text(t, SED_POL.replace(" 0.1 0\n", " 0.1\n")), "line 8: 13 values, not the 14"),
    # fewer columns after the fluxes than the Q and U of every inclination
    (lambda t: _text(t, "\n".join(" ".join(ln.split()[:7]) if ln[:1].isdigit() else ln
                                  for ln in SED_POL.replace("fluxes: 10", "fluxes: 3").split("\n"))),
     "line 7 names the polarised flux, Q and U at each of the 2 inclinations, but line 6 counts 3"),
]


@pytest.mark.parametrize("make,says", DAMAGED_POL, ids=[c[1][:36] for c in DAMAGED_POL])
def test_read_sed_refuses_a_damaged_polarised_table(tmp_path, make, says):
    with pytest.raises(ModelError) as e:
        read_sed(make(tmp_path), units=False)
    assert says in str(e.value)


def test_plot_sed_draws_the_polarised_flux(tmp_path, capsys):
    (tmp_path / "sed_observed.dat").write_text(SED_POL)
    sed = read_sed(str(tmp_path / "sed_observed.dat"), units=False)
    fig, ax = plt.subplots()
    plot_sed(sed, ax=ax, polarised=True)
    lines = {ln.get_label(): ln for ln in ax.get_lines()}
    pol = lines["polarised 12.5 deg"]
    assert pol.get_linestyle() == "--" and pol.get_color() == lines["ray traced 12.5 deg"].get_color()
    # nu |P| at 1 and 10 micron; none at 100 micron (a gap, not a drop to the axis)
    want = 2.99792458e14 / np.array([1.0, 10.0]) * np.array([0.05, 0.01]) * 1e-23
    assert np.allclose(pol.get_ydata()[:2], want) and np.isnan(pol.get_ydata()[2])
    assert ax.get_ylim()[0] < want.min()          # the range holds the polarised flux
    plt.close(fig)
    status, out, err = run(["observed", "sed", "--dir", str(tmp_path), "--polarised"], capsys)
    assert status == 0 and os.path.getsize(out.strip()) > 0, err


def test_beam_convolves_every_stokes_plane_and_keeps_the_axis(tmp_path, capsys):
    n = 33
    rng = np.random.default_rng(2)
    planes = rng.uniform(-1.0, 1.0, (3, 2, n, n))
    planes[0] = np.abs(planes[0]) + 1.0
    path = write_stokes(tmp_path / "image_i60.fits", planes, lam=(1.6, 2.2))
    out = str(tmp_path / "beam.fits")
    status, printed, err = run(["beam", path, out, "--bmaj", "0.3", "--bmin", "0.2", "--bpa", "30"], capsys)
    assert status == 0, err
    assert "2 plane(s) of Stokes I, Q, U each" in printed
    img = read_fits_image(out)
    assert img.data.shape == (3, 2, n, n)
    assert (img.header["CTYPE4"], img.header["CRVAL4"], img.header["CDELT4"], img.header["POLCONV"]) == \
        ("STOKES", 1.0, 1.0, "IAU")
    for s in range(3):
        assert np.allclose(img.data[s], convolve_beam(planes[s], PIX, 0.3, 0.2, 30.0), rtol=1e-12, atol=0), s
    got = read_image(out, units=False)
    assert got.polarised and got.beam() == pytest.approx((0.3, 0.2, 30.0))
    assert np.allclose(got.Q, img.data[1])


def test_specindex_and_visibilities_take_stokes_i_of_a_polarised_cube(tmp_path, capsys):
    n = 16
    rng = np.random.default_rng(4)
    i = rng.uniform(1.0, 2.0, (2, n, n))
    planes = np.stack([i, rng.uniform(-1, 1, (2, n, n)), rng.uniform(-1, 1, (2, n, n))])
    path = write_stokes(tmp_path / "image_i60.fits", planes, lam=(850.0, 1300.0))
    status, printed, err = run(["specindex", path, "--out", str(tmp_path / "a.fits")], capsys)
    assert status == 0, err
    assert "of Stokes I" in printed
    alpha = read_fits_image(str(tmp_path / "a.fits"))
    assert alpha.data.shape == (n, n)
    assert np.allclose(alpha.data, spectral_index(i[0], 850.0, i[1], 1300.0), rtol=1e-14, atol=0)
    assert not any(k in alpha.header for k in ("CTYPE4", "CRVAL4", "CDELT4", "CRPIX4", "POLCONV"))
    (tmp_path / "uv.txt").write_text("0 0\n1e5 -2e5\n")
    status, printed, err = run(["visibilities", path, str(tmp_path / "uv.txt"), "--plane", "1"], capsys)
    assert status == 0, err
    assert "plane 1 (1300 micron), Stokes I" in printed
    rows = np.array([ln.split() for ln in printed.splitlines() if not ln.startswith("#")], dtype=float)
    assert rows[0, 2] == pytest.approx(i[1].sum(), rel=1e-9) and rows[0, 3] == 0.0
