import os
import subprocess
import sys

import numpy as np
import pytest

from kivortools import __version__, cli
from kivortools.density import read_dustdens
from kivortools.grids import read_radius

from conftest import DATA, fake_kivor

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
NK = os.path.join(DATA, "dusty_sil-dlee_DraineLee1984.nk")
DISK = "disk:sigma0=1e-2,r0=10,plsig=1,h0=1,plh=1.125,rin=2,rout=60"


def run(argv, capsys):
    """(exit status, standard output, standard error) of kivor-tools with these arguments."""
    try:
        status = cli.main(argv)
    except SystemExit as e:             # argparse ends the process itself
        status = e.code
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def model(tmp_path, capsys):
    """A small model directory made by the commands, and files that are not model files."""
    d = str(tmp_path / "m")
    for argv in (["radius", "--rin", "1", "--rout", "100", "--nr", "20"], ["theta", "--n", "8"],
                 ["frequency", "--lmin", "0.1", "--lmax", "1000", "--n", "20"],
                 ["star", "--tstar", "4000", "--rstar", "2"], ["density", "--component", DISK],
                 ["opacity", "--nk", NK, "--a", "0.1", "--rho-grain", "3.6"],
                 ["params", "nphot=1000"]):
        assert run(argv[:1] + ["--dir", d] + argv[1:], capsys)[0] == 0, argv
    (tmp_path / "binary").write_bytes(b"12\n\x00\x89PNG\xff\xfe")
    (tmp_path / "latin1").write_bytes(b"3\n1.0\n\xe92.0\n3.0\n")
    return d


@pytest.fixture
def run_dir(solver_output, small_grid):
    g = small_grid
    solver_output.dusttemp()
    solver_output.spectrum(np.outer(np.ones(g.nth), np.geomspace(1e-20, 1e-24, g.nu.size)))
    return solver_output.d


def _bad_radius(d, content):
    with open(os.path.join(d, "radius.inp"), "wb") as f:
        f.write(content)


# (set-up of the model directory or None, arguments ({m}: model, {r}: run directory, {t}: its
# parent), what the error names): every bad argument or file ends in one error line, status 2
CASES = [
    (lambda d: _bad_radius(d, b"\x00\x01\x02\xff" * 10), ["density", "--dir", "{m}", "--component", DISK],
     "not a text file"),
    (lambda d: _bad_radius(d, b"3\n1e13\n\xe9t\xe9\n3e13\n"), ["density", "--dir", "{m}", "--component", DISK],
     "expected a number, found '\xe9t\xe9'"),
    (None, ["frequency", "--dir", "{m}", "--wavelengths", "{t}/binary"], "not a text file"),
    (None, ["opacity", "--dir", "{m}", "--nk", "{t}/binary", "--a", "0.1"], "not a text file"),
    (None, ["opacity", "--dir", "{m}", "--nk", "{t}/latin1", "--a", "0.1"], "no 'lambda n k' rows"),
    (None, ["radius", "--dir", "{m}", "--rin", "1", "--rout", "100", "--nr", "40", "--refine", "1000"],
     "--refine 1000: leaves fewer than 2"),
    (None, ["radius", "--dir", "{m}", "--rin", "1", "--rout", "100", "--nr", "100", "--refine", "60"],
     "below what double precision"),
    (None, ["radius", "--dir", "{m}", "--rin", "-1", "--rout", "100", "--nr", "40"], "must be positive"),
    (None, ["radius", "--dir", "{m}", "--rin", "100", "--rout", "1", "--nr", "40"], "smaller than --rout"),
    (None, ["radius", "--dir", "{m}", "--rin", "1", "--rout", "100", "--nr", "131"], "FRSIZE_X = 130"),
    (None, ["theta", "--dir", "{m}", "--n", "8", "--refine", "0.5"], "at least 1"),
    (None, ["frequency", "--dir", "{m}", "--lmin", "10", "--lmax", "1"], "smaller than --lmax"),
    (None, ["star", "--dir", "{m}", "--tstar", "nan", "--rstar", "1"], "not a finite number"),
    (None, ["density", "--dir", "{m}", "--component", DISK, "--split", "0.5,abc"], "'abc'"),
    (None, ["density", "--dir", "{m}", "--component", DISK, "--split", "0.7,0.4"], "add up to 1.1"),
    (None, ["density", "--dir", "{m}", "--component", DISK, "--split", "0.2,0.3,0.5"],
     "DUST_SPECIES_MAX = 2"),
    (None, ["density", "--dir", "{m}", "--component",
            "disk:sigma0=1,r0=10,plsig=1,h0=1,plh=1,rin=2000,rout=3000"], "wholly outside the grid"),
    (None, ["density", "--dir", "{m}", "--component", DISK + ",sigma0=2"], "sigma0 given twice"),
    (None, ["density", "--dir", "{m}", "--component", DISK.replace("1e-2", "abc")], "'abc' is not a number"),
    (None, ["density", "--dir", "{m}", "--component", "torus:rho0=1"], "unknown density law 'torus'"),
    (None, ["density", "--dir", "{m}", "--component", DISK, "--mass", "-1"], "must be positive"),
    (None, ["density", "--dir", "{m}", "--component", DISK, "--cavity", "theta0=20"], "needs theta0"),
    (None, ["params", "--dir", "{m}", "nphot=abc"], "nphot = 'abc' is not an integer"),
    (None, ["params", "--dir", "{m}", "nphot=10", "nphot=20"], "nphot given twice"),
    (None, ["params", "--dir", "{m}", "temp1=inf"], "not a finite number"),
    (None, ["params", "--dir", "{m}", "nphot=0"], "positive"),
    (None, ["params", "--dir", "{m}", "Nphot=10"], "unknown keyword 'Nphot'"),
    (None, ["opacity", "--dir", "{m}", "--nk", NK, "--a", "-1"], "must be positive"),
    (None, ["opacity", "--dir", "{m}", "--nk", NK, "--a", "1e6", "--rho-grain", "3"],
     "Mie size parameter"),
    (None, ["opacity", "--dir", "{m}", "--nk", NK, "--amin", "1", "--amax", "0.1", "--rho-grain", "3"],
     "0 < amin < amax"),
    (None, ["opacity", "--dir", "{m}", "--nk", NK, "--amin", "0.01", "--amax", "1", "--bins", "3"],
     "DUST_SIZE_MAX = 1"),
    (None, ["opacity", "--dir", "{m}", "--a", "0.1"], "exactly one of"),
    (None, ["opacity", "--dir", "{m}", "--index", "1000", "--nk", NK, "--a", "0.1"], "0..999"),
    (None, ["opacity", "--dir", "{m}", "--nk", NK, "--a", "0.1", "--rho-grain", "3",
            "--all-indices", "1,2"],
     "dustopac_2.inp does not exist"),
    (None, ["plot", "sed", "--dir", "{r}", "--incl", "abc"], "'abc'"),
    (None, ["plot", "sed", "--dir", "{r}", "--incl", "200"], "between 0 and 180"),
    (None, ["plot", "sed", "--dir", "{r}", "--distance", "0"], "must be positive"),
    (None, ["plot", "sed", "--dir", "{r}", "--distance", "-1"], "must be positive"),
    (None, ["plot", "temp-map", "--dir", "{r}", "--species", "5"], "species 5"),
    (None, ["plot", "temp-map", "--dir", "{r}", "--rmax", "-1"], "must be positive"),
    (None, ["plot", "temp-map", "--dir", "{r}", "--rmin", "50", "--rmax", "10"], "smaller than --rmax"),
    (None, ["plot", "photons", "--dir", "{r}"], "photstat.info: no such file"),
    (None, ["plot", "sed", "--dir", "{t}/nowhere"], "no such directory"),
    (None, ["observed", "sed", "--dir", "{r}", "--incl", "200"], "between 0 and 180"),
    (None, ["observed", "sed", "--dir", "{r}", "--incl", "12,abc"], "'abc'"),
    (None, ["plot", "sed", "midplane", "--dir", "{r}", "--out", "{t}/x.png"], "--out names one file"),
    (None, ["plot", "sed", "bogus", "--dir", "{r}"], "invalid choice: 'bogus'"),
    (None, ["info", "{t}/nowhere"], "no such directory"),
    (None, ["check", "{t}/nowhere"], "no such directory"),
    (None, ["make-pascucci", "{t}/p", "--tau", "0"], "must be positive"),
    (None, ["--kivor", "{t}/nowhere", "radius", "--dir", "{m}", "--rin", "1", "--rout", "9", "--nr", "9"],
     "no executable kivor"),
]


@pytest.mark.parametrize("setup,argv,names", CASES,
                         ids=[f"{k}-{c[2]}" for k, c in enumerate(CASES)])
def test_bad_arguments_and_files_end_in_one_error_line(model, run_dir, tmp_path, capsys, setup,
                                                       argv, names):
    if setup:
        setup(model)
    argv = [a.format(m=model, r=run_dir, t=tmp_path) for a in argv]
    status, _, err = run(argv, capsys)
    last = err.strip().splitlines()[-1]
    assert status == 2 and last.startswith("kivor-tools: error: ") and names in last, err
    assert "Traceback" not in err


def test_a_spectrum_file_that_ends_early_names_the_file(run_dir, capsys):
    path = os.path.join(run_dir, "spectrum_all.dat")
    with open(path) as f:
        lines = f.read().splitlines()
    with open(path, "w") as f:
        f.write("\n".join(lines[:12]))
    status, _, err = run(["plot", "sed", "--dir", run_dir], capsys)
    assert status == 2 and "spectrum_all.dat: file ends early" in err


def test_the_script_reports_errors_without_a_traceback(tmp_path):
    res = subprocess.run([sys.executable, os.path.join(TOOLS, "kivor-tools"), "plot", "sed",
                          "--dir", str(tmp_path), "--incl", "abc"], capture_output=True, text=True)
    assert res.returncode == 2 and "Traceback" not in res.stderr
    assert res.stderr.strip().splitlines()[-1].startswith("kivor-tools: error: plot: argument --incl")


def test_version_names_the_tools_and_the_build(tmp_path, capsys, monkeypatch):
    big = fake_kivor(tmp_path, capacities={"FRSIZE_X": 256}, version="0.9")
    for argv in (["--kivor", big, "--version"], ["--kivor", big, "check", "--version"]):
        status, out, _ = run(argv, capsys)
        assert status == 0 and out.startswith(f"kivor-tools {__version__}\n")
        assert f"the kivor build {big} (kivor 0.9, found by --kivor)" in out and "FRSIZE_X=256" in out


def test_capacities_follow_the_build_named_on_the_command_line(tmp_path, capsys, monkeypatch):
    d = str(tmp_path / "big")
    argv = ["radius", "--dir", d, "--rin", "0.1", "--rout", "400", "--nr", "180"]
    status, _, err = run(argv, capsys)
    assert status == 2 and "FRSIZE_X = 130" in err
    big = fake_kivor(tmp_path, capacities={"FRSIZE_X": 200})
    status, _, err = run(["--kivor", big] + argv, capsys)
    assert status == 0 and read_radius(os.path.join(d, "radius.inp")).size == 180
    assert f"capacities of the kivor build {big}" in err       # it says which build it used
    assert run(argv + ["--kivor", big], capsys)[0] == 0         # also after the command
    monkeypatch.setenv("KIVOR", big)                            # the same through KIVOR
    assert run(argv, capsys)[0] == 0


def test_density_reports_every_component_against_its_analytic_mass(model, capsys):
    status, out, _ = run(["density", "--dir", model, "--component", DISK, "--component",
                          "ulrich:rho0=1e-21,rc=20,rin=20,rout=90", "--cavity", "theta0=15,r0=50"],
                         capsys)
    assert status == 0
    lines = [x for x in out.splitlines() if x.startswith("component")]
    assert len(lines) == 2 and lines[0].startswith("component 1 (disk):")
    assert lines[1].startswith("component 2 (ulrich):") and "analytic" in lines[1]
    assert read_dustdens(os.path.join(model, "dustdens.inp")).shape == (1, 20, 8)


def test_check_reports_a_clean_model_and_exits_0(model, capsys):
    status, out, _ = run(["check", model], capsys)
    assert status == 0, out
    for what in ("radial grid: 20 points (capacity FRSIZE_X = 130)", "Dust mass total = ",
                 "radial, inner to outer edge", "vertical, pole to midplane",
                 "largest cell optical depth", "smallest cell optical depth",
                 "stellar luminosity L_star", "check: 0 error(s), 0 warning(s)"):
        assert what in out, what


def _spoil(path, edit):
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(edit(text))


# (result file, how it is damaged, the plot, what the error names)
DAMAGED = [
    ("spectrum_all.dat", lambda t: "-5 3\n" + t.split("\n", 1)[1], "sed", "header count of -5"),
    ("spectrum_all.dat", lambda t: "99999999 2\n" + t.split("\n", 1)[1], "sed", "ends early"),
    ("dusttemp_final.dat", lambda t: "1 7 5 1\n\n0\n", "temp-map", "header count of 0 sizes"),
    ("dusttemp_final.dat", lambda t: t.replace("1001.0", "nan", 1), "temp-map", None),
    ("radius.inp", lambda t: "1\n1e13\n", "temp-map", "at least 2 radial"),
]


@pytest.mark.parametrize("name,edit,kind,names", DAMAGED, ids=[f"{d[0]}-{k}" for k, d in enumerate(DAMAGED)])
def test_damaged_result_files_end_in_one_error_line(run_dir, capsys, name, edit, kind, names):
    _spoil(os.path.join(run_dir, name), edit)
    status, _, err = run(["plot", kind, "--dir", run_dir, "--out", os.path.join(run_dir, "x.png")], capsys)
    assert "Traceback" not in err
    if names is None:            # a NaN temperature is left blank in the map, the rest drawn
        assert status == 0 and os.path.exists(os.path.join(run_dir, "x.png"))
    else:
        assert status == 2 and names in err.strip().splitlines()[-1], err


def test_wall_files_of_another_grid_are_refused(run_dir, capsys):
    with open(os.path.join(run_dir, "radius_i.dat"), "w") as f:
        f.write("3\n1e13\n2e13\n3e13\n")
    status, _, err = run(["plot", "temp-map", "--dir", run_dir], capsys)
    assert status == 2 and "radius_i.dat: 3 walls, not the 8" in err


def test_plot_sed_draws_the_ray_traced_seds_where_they_exist(run_dir, capsys):
    """Without --incl the ray-traced SEDs of kivor-observe replace the escape-binned ones, unless
    they are older than the run or the bins are asked for."""
    from kivortools.cli import sed_curves
    from kivortools.results import read_spectrum
    nu = read_spectrum(os.path.join(run_dir, "spectrum_all.dat")).nu
    traced = os.path.join(run_dir, "sed_observed.dat")
    with open(traced, "w") as f:
        f.write("# SED of the model by ray tracing (kivor-observe)\n# distance [pc]: 140\n"
                "# inclination [deg]: 12.5 77.5\n# columns: lambda [micron], nu [Hz], then F_nu [Jy]\n")
        for x in nu:
            f.write(f"{2.99792458e14 / x:.9g} {x:.9g} 2.0 0.5\n")
    seds, _ = sed_curves(run_dir)
    assert [s.label for s in seds] == ["ray traced, i = 12.5 deg", "ray traced, i = 77.5 deg"]
    assert seds[0].distance_pc == 140.0 and np.allclose(seds[1].fnu, 0.5e-23)
    assert all(s.label.startswith("i = ") for s in sed_curves(run_dir, escape_binned=True)[0])
    assert all(s.label.startswith("i = ") for s in sed_curves(run_dir, incl=[20.0, 60.0])[0])
    older = os.path.getmtime(os.path.join(run_dir, "spectrum_all.dat")) - 10.0
    os.utime(traced, (older, older))
    assert all(s.label.startswith("i = ") for s in sed_curves(run_dir)[0])
    os.utime(traced, None)
    status, out, err = run(["plot", "sed", "--dir", run_dir], capsys)
    assert status == 0 and out.strip().endswith("sed.png"), err


def test_plot_draws_several_kinds_in_one_call(run_dir, capsys):
    status, out, err = run(["plot", "temp-map", "sed", "midplane", "sed", "--dir", run_dir], capsys)
    assert status == 0, err
    written = out.split()
    assert [os.path.basename(p) for p in written] == ["temp-map.png", "sed.png", "midplane.png"]
    assert all(os.path.getsize(p) > 1000 for p in written)


# (opacity arguments, what standard output says, what the warning says (None: no warning))
SIZE_SAMPLING = [
    ([], "radii per bin (more where the opacity needs them): every opacity converged to 1 %", None),
    (["--nsizes", "40"], None, "with 40 radii per bin (--nsizes) the opacities are converged to only"),
    (["--nsizes", "1000"], None, None),
]


@pytest.mark.parametrize("extra,says,warns", SIZE_SAMPLING, ids=[" ".join(c[0]) or "default" for c in SIZE_SAMPLING])
def test_opacity_of_a_size_distribution_says_how_well_it_is_sampled(model, capsys, extra, says, warns):
    assert run(["frequency", "--dir", model, "--lmin", "100", "--lmax", "3000", "--n", "6"], capsys)[0] == 0
    status, out, err = run(["opacity", "--dir", model, "--nk", NK, "--amin", "0.005", "--amax", "1000",
                            "--rho-grain", "3.6", "--extrapolate", "powerlaw"] + extra, capsys)
    assert status == 0, err
    assert (says in out) if says else ("radii per bin" not in out), out
    warnings_given = [x for x in err.splitlines() if x.startswith("kivor-tools: warning: ")]
    assert (len(warnings_given) == 1 and warns in warnings_given[0]) if warns else not warnings_given, err


RUN_INP = b"; disk run, 3 Jan (r\xe9sum\xe9)\nnphot = 1000000   ; a million\n\n  nphotdiff=30\niseed = -5\n"

# (kivor.inp before, params arguments, exit status, kivor.inp after (None: unchanged), what the last
# line of standard error or output says)
PARAMS_EDITS = [
    (RUN_INP, ["irestart=3"], 0, RUN_INP + b"irestart = 3\n", "irestart = 3 set; every other line kept"),
    (RUN_INP, ["nphot=2000", "nphotdiff=0"], 0,
     RUN_INP.replace(b"1000000", b"2000").replace(b"=30", b"=0"), "nphotdiff = 0 set"),
    (RUN_INP.replace(b"\n", b"\r\n"), ["iseed=-9"], 0,
     RUN_INP.replace(b"-5", b"-9").replace(b"\n", b"\r\n"), "iseed = -9 set"),
    (RUN_INP, ["--all"], 0, RUN_INP + b"".join(f"{k} = {v}\n".encode() for k, v in (
        ("imethod", 2), ("ifast", 0), ("enthres", "0.01"), ("cntdump", 10000000), ("irestart", 0),
        ("itempdecoup", 1), ("iquantum", 0), ("istarsurf", 1), ("errtol", "1e-10"), ("nvstr", 0),
        ("vserrtol", "0.0"), ("ivstrt", 1), ("ntemp", 3000), ("temp0", "0.009999999776482582"),
        ("temp1", "100000.0"), ("imrw", 0), ("iscat", 0), ("idiffgeom", 0),
        ("taudiffbnd", "0.0"))), "every missing keyword added"),
    # the file as a whole must stay one the solver takes: nothing is written otherwise
    (RUN_INP.replace(b"  nphotdiff=30\n", b""), ["nvstr=2"], 2, None, "needs the diffusion fix-up"),
    (RUN_INP + b"bogus = 1\n", ["irestart=3"], 2, None, "the solver stops on the line 'bogus = 1'"),
    (RUN_INP + b"nphot = 10\n", ["nphot=20"], 2, None, "keyword nphot given twice"),
    (b"1\n3000\n0.0\n-77\n2\n", ["irestart=1"], 0, None, "older positional layout: rewritten"),
]


@pytest.mark.parametrize("before,args,status,after,says", PARAMS_EDITS,
                         ids=[f"{k}-{c[4]}" for k, c in enumerate(PARAMS_EDITS)])
def test_params_edits_the_given_keywords_and_keeps_every_other_line(tmp_path, capsys, before, args,
                                                                    status, after, says):
    path = tmp_path / "kivor.inp"
    path.write_bytes(before)
    got, out, err = run(["params", "--dir", str(tmp_path)] + args, capsys)
    assert got == status and "Traceback" not in err
    last = (err if status or not out else out).strip().splitlines()[-1]
    assert says in last, (out, err)
    if after is not None or status:
        assert path.read_bytes() == (after if after is not None else before)
    assert os.listdir(tmp_path) == ["kivor.inp"]                     # no scratch file left
    if "positional" in says:                                         # every value it held, in keywords
        from kivortools.params import read_kivor_inp
        p = read_kivor_inp(path)
        assert (p["nphot"], p["iseed"], p["cntdump"], p["istarsurf"], p["irestart"]) == (3000, -77, 10000, 0, 1)
        assert path.read_text().startswith("nphot = 3000\n")


def test_observed_sed_reads_the_fits_table_and_refuses_a_damaged_one(tmp_path, capsys):
    from test_observed import SED_TEXT, write_sed_fits
    good = write_sed_fits(tmp_path / "sed_observed.fits", np.array([1.0, 10.0]), np.array([2.99792458e14, 2.99792458e13]),
                          np.array([[2.0, 0.5]]), [30.0])
    status, out, err = run(["observed", "sed", "--file", good], capsys)
    assert status == 0 and out.strip().endswith("sed_observed.png"), err
    (tmp_path / "sed_observed.dat").write_text(SED_TEXT.replace("0.25", "nan"))
    status, _, err = run(["observed", "sed", "--dir", str(tmp_path)], capsys)
    last = err.strip().splitlines()[-1]
    assert status == 2 and "Traceback" not in err
    assert last.startswith("kivor-tools: error: ") and "sed_observed.dat: line 7: a row: nan is not a finite" in last


ENVELOPE = "envelope:rho0=1e-21,r0=10,plrho=1.5,rin=1,rout=100"


def test_density_puts_components_into_species_of_their_own(model, capsys):
    from kivortools.commands.density import density_from_components
    from kivortools.grids import Grid, read_theta
    status, out, err = run(["density", "--dir", model, "--component", DISK, "--component", ENVELOPE + ",species=2",
                            "--vstruct-species", "1"], capsys)
    assert status == 0, err
    th, mirror = read_theta(os.path.join(model, "theta.inp"))
    grid = Grid(read_radius(os.path.join(model, "radius.inp")), th, mirror)
    rho = read_dustdens(os.path.join(model, "dustdens.inp"))
    for k, comp in enumerate((DISK, ENVELOPE)):          # each species holds its component alone
        assert np.allclose(rho[k], density_from_components(grid, [comp]), rtol=1e-15, atol=0.0)
    assert "dust mass of species 2: " in out and "(envelope)" in out
    assert open(os.path.join(model, "vstruct.inp")).read() == "1\n2\n1\n0\n"


# (density arguments after the components' DISK and ENVELOPE, kivor.inp keywords set first, status,
# what the last error or warning line says)
SPECIES_CASES = [
    ([",species=3"], [], 2, "species 2 gets no component"),
    ([",species=1.5"], [], 2, "species=1.5: the dust species are numbered 1, 2"),
    ([",species=2", "--split", "0.5,0.5"], [], 2, "give either --split or species="),
    ([",species=2", "--cavity", "theta0=20,r0=50,rho=1e-22"], [], 2, "say which species its matter"),
    ([",species=2", "--cavity", "theta0=20,r0=50,rho=1e-22,species=3"], [], 2, "species=3, but the components"),
    ([",species=2", "--vstruct-species", "3"], [], 2, "--vstruct-species 3: the density has species 1 .. 2"),
    # a vertical-structure run would reshape the envelope: a warning that says what to do
    ([""], ["nvstr=1", "nphotdiff=10"], 0, "species 1 holds the envelope component, which is no disk: put the "
                                           "disk into a species of its own"),
    ([",species=2"], ["nvstr=1", "nphotdiff=10"], 0, "iterate only the disk's species (--vstruct-species 1)"),
    ([",species=2", "--cavity", "theta0=20,r0=50,rho=1e-22,species=1"], ["nvstr=1", "nphotdiff=10"], 0,
     "species 1 holds the cavity's matter"),
]


@pytest.mark.parametrize("extra,keys,status,says", SPECIES_CASES, ids=[c[3][:40] for c in SPECIES_CASES])
def test_density_species_refusals_and_warnings(model, capsys, extra, keys, status, says):
    if keys:
        assert run(["params", "--dir", model] + keys, capsys)[0] == 0
    got, _, err = run(["density", "--dir", model, "--component", DISK, "--component", ENVELOPE + extra[0]]
                      + extra[1:], capsys)
    last = err.strip().splitlines()[-1]
    assert got == status and "Traceback" not in err
    assert last.startswith("kivor-tools: " + ("error: " if status else "warning: ")) and says in last, err


def test_density_warns_when_vstruct_inp_no_longer_fits(model, capsys):
    assert run(["density", "--dir", model, "--component", DISK, "--component", ENVELOPE + ",species=2",
                "--vstruct-species", "1"], capsys)[0] == 0
    status, _, err = run(["density", "--dir", model, "--component", DISK], capsys)
    assert status == 0 and "vstruct.inp does not give 1 species (the density's)" in err


def test_params_edits_a_linked_kivor_inp_through_the_link(tmp_path, capsys):
    shared = tmp_path / "shared.inp"
    shared.write_bytes(RUN_INP)
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    (run_dir / "kivor.inp").symlink_to(shared)
    assert run(["params", "--dir", str(run_dir), "irestart=1"], capsys)[0] == 0
    assert (run_dir / "kivor.inp").is_symlink() and shared.read_bytes() == RUN_INP + b"irestart = 1\n"
