// End-to-end checks of the Monte Carlo run with the real kivor binary on small shell models
// (tests/fixtures/mc_thin, mc_thick; see tests/fixtures/mcgen/make_fixtures.py):
//   - every result file in its layout;
//   - energy conservation, from the output files alone;
//   - the optically thin temperature law T = T_star (R_star / 2 r)^(1/2) for grey dust;
//   - an exact restart from the second backup, and a restart after the run was killed while writing
//     backups;
//   - the modified random walk (imrw = 1) on a very thick shell (tests/fixtures/mc_mrw, cells of some 25
//     mean free paths): the temperatures of the exact walk, energy conservation, an exact restart; and
//     imrw = 0 is the exact walk itself;
//   - the keyword iscat with the phase-function files dustphase_1.inp: nothing read with iscat = 0, the
//     refusals of the driver, g = 0 as isotropic scattering byte for byte, and energy conservation and
//     cooler inner cells with forward scattering.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/physics.h"
#include "tests/e2e/e2e.h"

namespace kivor::test {
namespace {

std::vector<double> numbers_of(const std::string& text) {
    std::vector<double> v;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        for (char& c : tok)
            if (c == 'D' || c == 'd') c = 'e';
        v.push_back(std::strtod(tok.c_str(), nullptr));
    }
    return v;
}

std::vector<double> numbers_in(const std::filesystem::path& p) { return numbers_of(read_file(p)); }

// Sets (or adds) the keyword lines of kivor.inp.
void set_keywords(const std::filesystem::path& dir, const std::vector<std::string>& lines) {
    std::string text = read_file(dir / "kivor.inp");
    for (const std::string& l : lines) {
        const std::string key = l.substr(0, l.find(' '));
        std::string out;
        for (const std::string& old : lines_of(text))
            if (old.substr(0, old.find(' ')) != key) out += old + "\n";
        text = out + l + "\n";
    }
    write_file(dir / "kivor.inp", text);
}

struct Model {
    int nr, nth2, nfreq;
    std::vector<double> nu, w;  // frequencies and trapezoid weights
    double rstar;
    std::vector<double> sstar;  // stellar surface intensity
};

Model read_model(const std::filesystem::path& dir) {
    Model m{};
    const auto r = numbers_in(dir / "radius.inp");
    m.nr = int(r[0]);
    m.nth2 = int(numbers_in(dir / "theta.inp")[0]);
    const auto f = numbers_in(dir / "frequency.inp");
    m.nfreq = int(f[0]);
    m.nu.assign(f.begin() + 1, f.begin() + 1 + m.nfreq);
    m.w.resize(m.nfreq);
    for (int i = 0; i < m.nfreq; ++i) {
        const double lo = m.nu[i > 0 ? i - 1 : 0], hi = m.nu[i + 1 < m.nfreq ? i + 1 : m.nfreq - 1];
        m.w[i] = 0.5 * std::fabs(hi - lo);
    }
    m.rstar = numbers_in(dir / "starinfo.inp")[1];
    const auto s = numbers_in(dir / "starspectrum.inp");
    for (int i = 0; i < m.nfreq; ++i) m.sstar.push_back(3.030841e36 * s[2 + 2 * i] / (m.rstar * m.rstar));
    return m;
}

// Luminosity of the star from its input spectrum.
double input_luminosity(const Model& m) {
    double l = 0.0;
    for (int i = 0; i < m.nfreq; ++i) l += kPi * m.sstar[i] * 4.0 * kPi * m.rstar * m.rstar * m.w[i];
    return l;
}

// Luminosity leaving the model, from spectrum_all.dat: both hemispheres, every inclination bin and
// frequency, flux at 1 pc times the area of the bin's ring on the 1 pc sphere.
double output_luminosity(const std::filesystem::path& dir, const Model& m) {
    const std::vector<std::string> lines = lines_of(read_file(dir / "spectrum_all.dat"));
    double l = 0.0;
    std::size_t k = 2;
    for (int it = 0; it < m.nth2; ++it) {
        const auto edges = numbers_of(lines.at(k++));
        const double dcos = std::fabs(std::cos(edges[0] / 57.2957795) - std::cos(edges[1] / 57.2957795));
        for (int inu = 0; inu < m.nfreq; ++inu) {
            const auto v = numbers_of(lines.at(k++));
            l += 2.0 * v[1] * m.w[inu] * 2.0 * kPi * kParsecSpectrum * kParsecSpectrum * dcos;
        }
    }
    return l;
}

// The layout of every result file of a finished run without diffusion or vertical structure.
void check_result_layouts(const std::filesystem::path& dir, const Model& m) {
    const int ncell = m.nr * m.nth2;
    EXPECT_EQ(read_file(dir / "dusttemp.info"), "-2\n1\n1\n1\n1\n");
    {
        const auto l = lines_of(read_file(dir / "dusttemp_final.dat"));
        ASSERT_EQ(l.size(), std::size_t(3 + ncell));
        EXPECT_EQ(numbers_of(l[0]), (std::vector<double>{1, double(m.nr), double(m.nth2), 1}));
        EXPECT_EQ(l[1], "");
        EXPECT_EQ(l[2], "1");
        for (int i = 0; i < ncell; ++i) {
            const auto v = numbers_of(l[3 + i]);
            ASSERT_EQ(v.size(), 1u) << l[3 + i];
            EXPECT_GT(v[0], 0.0);
        }
    }
    {
        const auto l = lines_of(read_file(dir / "spectrum_all.dat"));
        ASSERT_EQ(l.size(), std::size_t(2 + m.nth2 * (1 + m.nfreq)));
        EXPECT_EQ(numbers_of(l[0]), (std::vector<double>{double(m.nfreq), double(m.nth2)}));
        EXPECT_EQ(l[1], " ");
        std::size_t k = 2;
        double last_edge = 0.0;
        for (int it = 0; it < m.nth2; ++it) {
            const auto e = numbers_of(l[k++]);
            ASSERT_EQ(e.size(), 2u);
            EXPECT_NEAR(e[0], last_edge, 1e-9);
            EXPECT_GT(e[1], e[0]);
            last_edge = e[1];
            for (int inu = 0; inu < m.nfreq; ++inu, ++k) {
                ASSERT_EQ(l[k].size(), 43u) << l[k];
                EXPECT_EQ(l[k][21], ' ');
                EXPECT_NEAR(numbers_of(l[k])[0], m.nu[inu], 1e-12 * m.nu[inu]);
            }
        }
        EXPECT_NEAR(last_edge, 90.0, 1e-6);
    }
    {
        const auto v = numbers_in(dir / "scatsource.dat");
        ASSERT_EQ(v.size(), std::size_t(4 + m.nfreq * ncell));
        EXPECT_EQ(std::vector<double>(v.begin(), v.begin() + 4),
                  (std::vector<double>{double(m.nfreq), double(m.nr), double(m.nth2), 1}));
        EXPECT_EQ(lines_of(read_file(dir / "scatsource.dat"))[1], "");
    }
    {
        const auto v = numbers_in(dir / "photstat.info");
        ASSERT_EQ(v.size(), std::size_t(3 + ncell));
        EXPECT_EQ(v[0], 1);
        EXPECT_EQ(v[1], m.nr);
        EXPECT_EQ(v[2], m.nth2);
        for (int i = 0; i < ncell; ++i) EXPECT_GT(v[3 + i], 0) << "every cell of a shell is visited";
    }
    {
        const auto v = numbers_in(dir / "radius_i.dat");
        ASSERT_EQ(v.size(), std::size_t(2 + m.nr));
        EXPECT_EQ(v[0], m.nr + 1);
        const auto t = numbers_in(dir / "theta_i.dat");
        ASSERT_EQ(t.size(), std::size_t(2 + 2 * m.nth2));
        EXPECT_EQ(t[0], 2 * m.nth2 + 1);
        EXPECT_EQ(t[1], 0.0);
    }
    EXPECT_EQ(read_file(dir / "statistics.dat"), std::to_string(m.nfreq) + "\n\n");
    EXPECT_EQ(read_file(dir / "kivor_save.info"), "-\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "meanint_quantum.dat"));
    EXPECT_FALSE(std::filesystem::exists(dir / "dusttemp_mc.dat"));
}

TEST(McRunE2E, ThinGreyShellFollowsTheOpticallyThinTemperatureAndConservesEnergy) {
    ScratchDir dir;
    copy_fixture("mc_thin", dir.path());
    const RunResult res = run_kivor(dir.path(), 120);
    ASSERT_EQ(res.status, 0) << res.output;
    const Model m = read_model(dir.path());
    check_result_layouts(dir.path(), m);

    const double lin = input_luminosity(m), lout = output_luminosity(dir.path(), m);
    EXPECT_NEAR(lout / lin, 1.0, 0.01) << "L_in " << lin << " L_out " << lout;

    // Each shell cell: T = T_star sqrt(R_star / 2 r) at the radius where the shell's volume-averaged
    // 1/r^2 is taken, r^2 = (r2^3 - r1^3) / (3 (r2 - r1)).
    const auto ri = numbers_in(dir.path() / "radius_i.dat");
    const auto t = numbers_in(dir.path() / "dusttemp_final.dat");
    double worst = 0.0;
    for (int ir = 0; ir < m.nr; ++ir) {
        const double r1 = ri[1 + ir], r2 = ri[2 + ir];
        const double reff = std::sqrt((r2 * r2 * r2 - r1 * r1 * r1) / (3.0 * (r2 - r1)));
        const double texp = 5800.0 * std::sqrt(m.rstar / (2.0 * reff));
        for (int it = 0; it < m.nth2; ++it) {
            const double tc = t[5 + ir * m.nth2 + it];
            worst = std::max(worst, std::fabs(tc / texp - 1.0));
            EXPECT_NEAR(tc / texp, 1.0, 0.03) << "ir " << ir + 1 << " it " << it + 1;
        }
    }
    RecordProperty("worst_relative_temperature_error", std::to_string(worst));
}

TEST(McRunE2E, ThickShellConservesEnergy) {
    ScratchDir dir;
    copy_fixture("mc_thick", dir.path());
    const RunResult res = run_kivor(dir.path(), 120);
    ASSERT_EQ(res.status, 0) << res.output;
    const Model m = read_model(dir.path());
    check_result_layouts(dir.path(), m);
    const double lin = input_luminosity(m), lout = output_luminosity(dir.path(), m);
    EXPECT_NEAR(lout / lin, 1.0, 0.03) << "L_in " << lin << " L_out " << lout;
    // Optically thick: the shell's inner edge is hotter than the thin-dust value, its outside cooler.
    const auto t = numbers_in(dir.path() / "dusttemp_final.dat");
    const auto ri = numbers_in(dir.path() / "radius_i.dat");
    EXPECT_GT(t[5], 5800.0 * std::sqrt(m.rstar / (2.0 * ri[1])));
    // The dust scatters (albedo 0.3): the scattering source is filled.
    const auto scat = numbers_in(dir.path() / "scatsource.dat");
    double scatsum = 0.0;
    for (std::size_t i = 4; i < scat.size(); ++i) scatsum += scat[i];
    EXPECT_GT(scatsum, 0.0);
}

const char* const kCompared[] = {"dusttemp_final.dat", "spectrum_all.dat", "scatsource.dat", "photstat.info"};

TEST(McRunE2E, RestartFromTheSecondBackupIsByteIdenticalToTheUninterruptedRun) {
    ScratchDir dir;
    copy_fixture("mc_thick", dir.path());
    set_keywords(dir.path(), {"nphot = 3000", "cntdump = 1000"});
    RunResult res = run_kivor(dir.path(), 120);
    ASSERT_EQ(res.status, 0) << res.output;
    std::vector<std::string> expected;
    for (const char* f : kCompared) expected.push_back(read_file(dir.path() / f));
    for (const char* f : kCompared) std::filesystem::remove(dir.path() / f);

    // The first backup (before package 1000) went to the e file, the second (before 2000) to the o file.
    write_file(dir.path() / "kivor_save.info", "o\n");
    set_keywords(dir.path(), {"irestart = 3"});
    res = run_kivor(dir.path(), 120);
    ASSERT_EQ(res.status, 0) << res.output;
    EXPECT_NE(res.output.find("     !   AT PHOTON NR      2000      !   \n"), std::string::npos) << res.output;
    for (std::size_t i = 0; i < std::size(kCompared); ++i)
        EXPECT_TRUE(read_file(dir.path() / kCompared[i]) == expected[i]) << kCompared[i] << " differs";
    EXPECT_EQ(read_file(dir.path() / "kivor_save.info"), "-\n");

    // A finished run refuses a further restart.
    res = run_kivor(dir.path(), 120);
    EXPECT_NE(res.status, 0);
    EXPECT_NE(res.output.find("----     RUN IS ALREADY FINISHED    ----"), std::string::npos) << res.output;
}

TEST(McRunE2E, RunKilledWhileWritingBackupsRestartsFromTheLastCompleteBackup) {
    // 100000 packages with a backup before each would take far longer than the 1 s after which the run
    // is killed (the reference run without backups takes a fraction of a second).
    ScratchDir ref;
    copy_fixture("mc_thin", ref.path());
    set_keywords(ref.path(), {"nphot = 100000"});
    RunResult res = run_kivor(ref.path(), 120);
    ASSERT_EQ(res.status, 0) << res.output;
    const std::string expected = read_file(ref.path() / "dusttemp_final.dat");

    // A backup before every package: the run spends most of its time writing backups when it is killed.
    ScratchDir dir;
    copy_fixture("mc_thin", dir.path());
    set_keywords(dir.path(), {"nphot = 100000", "cntdump = 1"});
    res = run_kivor(dir.path(), 1);
    ASSERT_EQ(res.status, 128 + 9) << "the run should still be going after 1 s\n" << res.output;
    const auto marker = lines_of(read_file(dir.path() / "kivor_save.info"));
    ASSERT_EQ(marker.size(), 2u);
    ASSERT_TRUE(marker[0] == "e" || marker[0] == "o") << marker[0];
    const int iphot = int(numbers_of(marker[1])[0]);

    set_keywords(dir.path(), {"cntdump = 10000000", "irestart = 3"});
    res = run_kivor(dir.path(), 120);
    ASSERT_EQ(res.status, 0) << res.output;
    char line[64];
    std::snprintf(line, sizeof line, "     !   AT PHOTON NR %9d      !   \n", iphot);
    EXPECT_NE(res.output.find(line), std::string::npos) << res.output;
    EXPECT_TRUE(read_file(dir.path() / "dusttemp_final.dat") == expected);
}

// Mean temperature of each radial column (the shell is spherically symmetric: the theta rows are five
// samples of the same temperature).
std::vector<double> shell_temperatures(const std::filesystem::path& dir, const Model& m) {
    const auto t = numbers_in(dir / "dusttemp_final.dat");
    std::vector<double> mean(m.nr, 0.0);
    for (int ir = 0; ir < m.nr; ++ir)
        for (int it = 0; it < m.nth2; ++it) mean[ir] += t[5 + ir * m.nth2 + it] / m.nth2;
    return mean;
}

// The walk replaces most of the scatterings and re-emissions in the shell's cells (without it, some 6000
// flights per package); temperatures agree with the exact walk within the Monte Carlo noise of 1000
// packages (about 1 %; a walk that restarts isotropically on its spheres gave the outer cell 3-4 % too
// warm), and energy is conserved to the bar of the exact walk.
TEST(McRunE2E, ModifiedRandomWalkGivesTheTemperaturesOfTheExactWalkInAThickShell) {
    ScratchDir exact, walk;
    for (const auto* d : {&exact, &walk}) copy_fixture("mc_mrw", d->path());
    set_keywords(exact.path(), {"nphot = 1000"});
    set_keywords(walk.path(), {"nphot = 1000", "imrw = 1"});
    RunResult res = run_kivor(exact.path(), 120);
    ASSERT_EQ(res.status, 0) << res.output;
    res = run_kivor(walk.path(), 120);
    ASSERT_EQ(res.status, 0) << res.output;
    EXPECT_NE(res.output.find(" NOTE: Using the modified random walk in optically thick cells (imrw = 1)\n"),
              std::string::npos);
    const Model m = read_model(walk.path());
    check_result_layouts(walk.path(), m);
    EXPECT_NE(read_file(walk.path() / "dusttemp_final.dat"), read_file(exact.path() / "dusttemp_final.dat"))
        << "the walk took no step";
    const auto te = shell_temperatures(exact.path(), m), tw = shell_temperatures(walk.path(), m);
    for (int ir = 0; ir < m.nr; ++ir) EXPECT_NEAR(tw[ir] / te[ir], 1.0, 0.025) << "radial column " << ir + 1;
    const double lin = input_luminosity(m), lout = output_luminosity(walk.path(), m);
    EXPECT_NEAR(lout / lin, 1.0, 0.03) << "L_in " << lin << " L_out " << lout;
}

// The walk draws its random numbers in a fixed order and keeps nothing between packages that the backup
// does not restore (its path spectra depend on the cell temperatures alone): a restart is exact with it
// too. And imrw = 0 is the exact walk, byte for byte the run without the keyword.
TEST(McRunE2E, ModifiedRandomWalkRestartsExactlyAndIsOffWithZero) {
    ScratchDir dir;
    copy_fixture("mc_mrw", dir.path());
    set_keywords(dir.path(), {"nphot = 600", "cntdump = 300", "imrw = 1"});
    RunResult res = run_kivor(dir.path(), 120);
    ASSERT_EQ(res.status, 0) << res.output;
    std::vector<std::string> expected;
    for (const char* f : kCompared) expected.push_back(read_file(dir.path() / f));
    write_file(dir.path() / "kivor_save.info", "e\n");
    set_keywords(dir.path(), {"irestart = 3"});
    res = run_kivor(dir.path(), 120);
    ASSERT_EQ(res.status, 0) << res.output;
    EXPECT_NE(res.output.find("     !   AT PHOTON NR       300      !   \n"), std::string::npos) << res.output;
    for (std::size_t i = 0; i < std::size(kCompared); ++i)
        EXPECT_TRUE(read_file(dir.path() / kCompared[i]) == expected[i]) << kCompared[i] << " differs";

    ScratchDir plain, off;
    for (const auto* d : {&plain, &off}) copy_fixture("mc_thick", d->path());
    set_keywords(off.path(), {"imrw = 0"});
    ASSERT_EQ(run_kivor(plain.path(), 120).status, 0);
    ASSERT_EQ(run_kivor(off.path(), 120).status, 0);
    for (const char* f : kCompared)
        EXPECT_TRUE(read_file(plain.path() / f) == read_file(off.path() / f)) << f << " differs with imrw = 0";
}

// A form 1 phase-function file with the asymmetry parameter g at every frequency of the model.
std::string hg_phase_file(int nfreq, double g) {
    std::ostringstream t;
    t.precision(17);
    t << "1\n" << nfreq << "\n";
    for (int i = 0; i < nfreq; ++i) t << g << "\n";
    return t.str();
}

TEST(McRunE2E, PhaseFunctionKeywordAndFiles) {
    ScratchDir plain;
    copy_fixture("mc_thick", plain.path());
    ASSERT_EQ(run_kivor(plain.path(), 120).status, 0);
    const Model m = read_model(plain.path());

    // iscat = 0 (also given as the keyword) reads no phase-function file: a broken one changes nothing.
    ScratchDir off;
    copy_fixture("mc_thick", off.path());
    write_file(off.path() / "dustphase_1.inp", "7\n");
    set_keywords(off.path(), {"iscat = 0"});
    ASSERT_EQ(run_kivor(off.path(), 120).status, 0);
    for (const char* f : kCompared)
        EXPECT_TRUE(read_file(plain.path() / f) == read_file(off.path() / f)) << f << " differs with iscat = 0";

    // Refused before anything is computed: an unknown iscat, iscat with the modified random walk, and a
    // scattering species without its file (named).
    struct Refusal {
        std::vector<std::string> keywords;
        const char* message;
    };
    const Refusal refusals[] = {
        {{"iscat = 3"}, " ERROR: iscat = 3 in kivor.inp: the scattering phase function is 0 (isotropic), 1"},
        {{"iscat = 2", "imrw = 1"}, " ERROR: iscat = 2 with imrw = 1 in kivor.inp: the modified random walk"},
        {{"iscat = 1"}, " ERROR: iscat = 1 in kivor.inp, but there is no file dustphase_1.inp"},
    };
    for (const Refusal& r : refusals) {
        ScratchDir dir;
        copy_fixture("mc_thick", dir.path());
        set_keywords(dir.path(), r.keywords);
        const RunResult res = run_kivor(dir.path(), 120);
        EXPECT_NE(res.status, 0);
        EXPECT_NE(res.output.find(r.message), std::string::npos) << res.output;
        EXPECT_NE(res.output.find(" STOP 13\n"), std::string::npos) << res.output;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "dusttemp_final.dat"));
    }

    // g = 0 is isotropic scattering, drawn with the same numbers: the results of iscat = 0 byte for byte.
    ScratchDir zero;
    copy_fixture("mc_thick", zero.path());
    write_file(zero.path() / "dustphase_1.inp", hg_phase_file(m.nfreq, 0.0));
    set_keywords(zero.path(), {"iscat = 1"});
    RunResult res = run_kivor(zero.path(), 120);
    ASSERT_EQ(res.status, 0) << res.output;
    EXPECT_NE(res.output.find(" NOTE: Scattering with the Henyey-Greenstein phase function of g (iscat = 1)\n"),
              std::string::npos);
    for (const char* f : kCompared)
        EXPECT_TRUE(read_file(plain.path() / f) == read_file(zero.path() / f)) << f << " differs with g = 0";

    // Strong forward scattering: energy is conserved to the bar of isotropic scattering, and starlight
    // scattered forward no longer heats the inner edge by back-scattering: the innermost cells are cooler.
    ScratchDir fwd;
    copy_fixture("mc_thick", fwd.path());
    write_file(fwd.path() / "dustphase_1.inp", hg_phase_file(m.nfreq, 0.8));
    set_keywords(fwd.path(), {"iscat = 1"});
    res = run_kivor(fwd.path(), 120);
    ASSERT_EQ(res.status, 0) << res.output;
    check_result_layouts(fwd.path(), m);
    const double lin = input_luminosity(m), lout = output_luminosity(fwd.path(), m);
    EXPECT_NEAR(lout / lin, 1.0, 0.03) << "L_in " << lin << " L_out " << lout;
    const auto t_iso = numbers_in(plain.path() / "dusttemp_final.dat");
    const auto t_fwd = numbers_in(fwd.path() / "dusttemp_final.dat");
    ASSERT_EQ(t_iso.size(), t_fwd.size());
    double sum_iso = 0.0, sum_fwd = 0.0;
    for (int it = 0; it < m.nth2; ++it) {
        sum_iso += t_iso[5 + it];  // ir = 1: the first nth2 values after the header and the size count
        sum_fwd += t_fwd[5 + it];
    }
    std::printf("innermost column, mean temperature: isotropic %g K, g = 0.8 %g K\n", sum_iso / m.nth2,
                sum_fwd / m.nth2);
    // Seeds move this mean by some 0.5 %; forward scattering lowers it by about 5 %.
    EXPECT_LT(sum_fwd, 0.98 * sum_iso);
}

}  // namespace
}  // namespace kivor::test
