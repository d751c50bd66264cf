"""kivor-tools run: the capacities a model needs, and a kivor built once into the cache for a model that
outgrows the present build, then reused."""

import os
import shutil

import pytest

from kivortools import build as kbuild
from kivortools import cli, runner

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)

THREE_SPECIES = '''
[grid.radius]
rin = 1.0
rout = 100.0
nr = 20
refine = 2
[grid.theta]
n = 10
[grid.frequency]
wavelengths = "data:dust_a0.12um_Csca_Cext.dat"
[star]
tstar = 4000.0
rstar = 2.0
mstar = 0.7
''' + "".join(f'''
[dust.d{i}]
table = "data:dust_a0.12um_Csca_Cext.dat"
grain_mass = 2.6058e-14
''' for i in (1, 2, 3)) + "".join(f'''
[[component]]
law = "disk"
sigma0 = 1.0
r0 = 10.0
plsig = 1.0
h0 = 1.0
plh = 1.0
rin = {rin}
rout = 100.0
mass = 1e-7
dust = "d{i}"
''' for i, rin in ((1, 1.0), (2, 3.0), (3, 10.0))) + '''
[params]
nphot = 2000
'''


def test_needs_and_key_of_a_model(tmp_path, monkeypatch, capsys):
    fake_default = os.environ["KIVOR"]           # the default capacities: 2 species
    monkeypatch.delenv("KIVOR")
    kbuild.forget()
    model = tmp_path / "m.toml"
    model.write_text(THREE_SPECIES)
    d = str(tmp_path / "m")
    assert cli.main(["make", str(model), d]) == 0          # no build named: capacities not checked
    needs = runner.model_needs(d)
    assert needs == {"FRSIZE_X": 20, "FRSIZE_Y": 20, "FRSIZE_FREQ": 61, "DUST_SPECIES_MAX": 3,
                     "DUST_SIZE_MAX": 1, "DUST_TRANGE_MAX": 1, "DB_NTEMP_MAX": 3000}
    assert runner.too_small(kbuild.DEFAULT_BUILD, needs) == [("DUST_SPECIES_MAX", 3, 2)]
    assert runner.too_small(kbuild.DEFAULT_BUILD, needs, mpi=True)[-1] == ("MPI", 1, 0)
    caps = runner.capacities_for(dict(needs, FRSIZE_Y=151))
    assert caps["DUST_SPECIES_MAX"] == 3 and caps["FRSIZE_Y"] == 152 and caps["FRSIZE_X"] == 130
    assert runner.cache_key(caps) == "x130-y152-f130-s3-a1-t1-n3000-d" + str(kbuild.DEFAULTS["DIFF_NMAX"]) + "-mpi0"
    assert runner.cache_dir({"XDG_CACHE_HOME": "/c"}) == "/c/kivor/builds"
    assert runner.cache_dir({"HOME": "/h"}).endswith(os.path.join(".cache", "kivor", "builds"))
    # With the default build named, make checks against it and refuses the third species.
    monkeypatch.setenv("KIVOR", fake_default)
    kbuild.forget()
    capsys.readouterr()
    assert cli.main(["make", str(model), str(tmp_path / "n")]) == 2
    assert "3 dust species exceed the capacity DUST_SPECIES_MAX = 2" in capsys.readouterr().err


def test_two_runs_at_once_build_an_entry_once(tmp_path, monkeypatch):
    import threading
    import time
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.setenv("KIVOR_SOURCE", ROOT)
    steps = []

    def fake_step(argv, entry):           # stands in for cmake: slow, and leaves a kivor behind
        steps.append(argv[1])
        time.sleep(0.3)
        open(os.path.join(entry, "kivor"), "w").close()
    monkeypatch.setattr(runner, "_build_step", fake_step)
    caps = runner.capacities_for({"DUST_SPECIES_MAX": 3})
    said = []
    threads = [threading.Thread(target=lambda: runner.cached_build(caps, 1, said.append)) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert steps == ["-S", "--build"]                     # configured and built once
    assert sum(s.startswith("building kivor") for s in said) == 1
    assert sum(s.startswith("using the cached kivor build") for s in said) == 1


@pytest.mark.build
@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("c++") is None, reason="no cmake or compiler")
def test_run_builds_the_fitting_kivor_once_and_reuses_it(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.setenv("KIVOR_SOURCE", ROOT)
    fake_default = os.environ["KIVOR"]           # the default capacities: 2 species
    monkeypatch.delenv("KIVOR")
    kbuild.forget()
    model = tmp_path / "m.toml"
    model.write_text(THREE_SPECIES)
    d = str(tmp_path / "m")
    assert cli.main(["make", str(model), d]) == 0
    monkeypatch.setenv("KIVOR", fake_default)
    kbuild.forget()
    capfd.readouterr()
    assert cli.main(["run", d, "--jobs", str(min(4, runner.cores()))]) == 0
    out = capfd.readouterr().out
    assert "does not fit the model: DUST_SPECIES_MAX = 2 < 3" in out
    assert "building kivor with the capacities x130-y100-f130-s3-" in out
    entry = os.path.join(str(tmp_path / "cache"), "kivor", "builds",
                         runner.cache_key(runner.capacities_for(runner.model_needs(d))))
    binary = os.path.join(entry, "kivor")
    assert kbuild.query(binary)["DUST_SPECIES_MAX"] == 3
    assert os.path.getsize(os.path.join(d, "dusttemp_final.dat")) > 0
    stamp = os.stat(binary).st_mtime_ns
    os.remove(os.path.join(d, "dusttemp_final.dat"))
    assert cli.main(["run", d]) == 0
    out = capfd.readouterr().out
    assert "building" not in out and f"using the cached kivor build {entry}" in out
    assert os.stat(binary).st_mtime_ns == stamp
    assert os.path.getsize(os.path.join(d, "dusttemp_final.dat")) > 0
