// Safety backup and restart: file alternation, marker, round trip of every array and of the generator,
// finished-run marker, missing files, refusal of damaged or foreign backups, failed writes.
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/state.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"
#include "tests/testutil.h"

using namespace kivor;
using kivor::test::lines_of;
using kivor::test::read_file;
using kivor::test::ScratchDir;
using kivor::test::write_file;
namespace fs = std::filesystem;

namespace {

struct Model {
    int nr, nth2, nfreq, nspec;
};

// A model of the given sizes whose accumulated arrays hold distinct values everywhere in use.
void set_model(const Model& m, int iquantum) {
    reset_model_state();
    ifrequencies.freq_nr = m.nfreq;
    idust.dust_nr_species = m.nspec;
    for (int s = 1; s <= m.nspec; ++s) idust.dust_nr_size(s) = 1;
    tempmode.iquantum = iquantum;
    auto& d = driver_arrays;
    for (int ir = 1; ir <= m.nr; ++ir)
        for (int it = 1; it <= m.nth2; ++it) {
            const double c = ir * 1000.0 + it;
            for (int inu = 1; inu <= m.nfreq; ++inu) {
                d.scatsrc(inu, it, ir) = c + inu * 1e-3;
                d.miquant(inu, it, ir) = -(c + inu * 1e-3);
                mcarrays.enerspare(inu, it, ir) = c * 1e10 + inu;
            }
            for (int s = 1; s <= m.nspec; ++s) {
                mcarrays.enerabs(1, s, it, ir) = c * 3.5 + s / 7.0;
                mcarrays.enerlast(1, s, it, ir) = c * 2.5 + s / 9.0;
                d.tdust(1, s, it, ir) = 10.0 + c / 3.0 + s;
            }
        }
    for (int it = 1; it <= m.nth2; ++it)
        for (int inu = 1; inu <= m.nfreq; ++inu) mcescape.escount(inu, it) = it * 100 + inu;
}

// Everything that a backup carries, copied out for comparison.
struct Snapshot {
    std::vector<double> scatsrc, miquant, enerabs, enerlast, enerspare, tdust;
    std::vector<int> escount;
};
Snapshot snapshot(const Model& m) {
    Snapshot s;
    auto& d = driver_arrays;
    for (int ir = 1; ir <= m.nr; ++ir)
        for (int it = 1; it <= m.nth2; ++it) {
            for (int inu = 1; inu <= m.nfreq; ++inu) {
                s.scatsrc.push_back(d.scatsrc(inu, it, ir));
                s.miquant.push_back(d.miquant(inu, it, ir));
                s.enerspare.push_back(mcarrays.enerspare(inu, it, ir));
            }
            for (int sp = 1; sp <= m.nspec; ++sp) {
                s.enerabs.push_back(mcarrays.enerabs(1, sp, it, ir));
                s.enerlast.push_back(mcarrays.enerlast(1, sp, it, ir));
                s.tdust.push_back(d.tdust(1, sp, it, ir));
            }
        }
    for (int it = 1; it <= m.nth2; ++it)
        for (int inu = 1; inu <= m.nfreq; ++inu) s.escount.push_back(mcescape.escount(inu, it));
    return s;
}

void clear_arrays() {
    std::memset(static_cast<void*>(&driver_arrays), 0, sizeof driver_arrays);
    std::memset(static_cast<void*>(&mcarrays), 0, sizeof mcarrays);
    std::memset(static_cast<void*>(&mcescape), 0, sizeof mcescape);
}

void backup(int& toggle, const Model& m, int& seed, int iphot, int ifast, int nphot = 5000) {
    make_safety_backup(toggle, nphot, m.nr, m.nth2, iphot, 2, seed, driver_arrays.scatsrc, driver_arrays.miquant,
                       driver_arrays.tdust, 17, ifast);
}

struct Restored {
    int toggle = -1, nphot = 0, nr, nth2, iphot = 0, imethod = 0, seed = 0, iprogress = 0;
};
Restored restore(const Model& m) {
    Restored r;
    r.nr = m.nr;
    r.nth2 = m.nth2;
    read_safety_backup(r.toggle, r.nphot, r.nr, r.nth2, r.iphot, r.imethod, r.seed, driver_arrays.scatsrc,
                       driver_arrays.miquant, driver_arrays.tdust, r.iprogress);
    return r;
}

// Little-endian words inside a file, for damaging it on purpose.
void poke_u32(const std::string& name, std::size_t offset, std::uint32_t v) {
    std::string s = read_file(name);
    for (int i = 0; i < 4; ++i) s[offset + i] = char((v >> (8 * i)) & 0xff);
    write_file(name, s);
}
std::uint32_t peek_u32(const std::string& s, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(s[offset + i])) << (8 * i);
    return v;
}

// Byte offsets of the header records: iformat (0), sizes (12), counters (36), generator (52), imethod
// (200); the arrays start at 212.
constexpr std::size_t OFF_SIZES = 12, OFF_GEN = 52, OFF_ARRAYS = 212;

const Model SMALL{3, 2, 4, 2};

}  // namespace

TEST(SafetyBackup, RoundTripRestoresEveryArrayAndTheGenerator) {
    struct Case {
        Model m;
        int iquantum, ifast;
    };
    const Case cases[] = {{SMALL, 1, 1}, {SMALL, 0, 2}, {{FRSIZE_X, FRSIZE_Y2, FRSIZE_FREQ, DUST_SPECIES_MAX}, 1, 1}};
    for (const auto& c : cases) {
        ScratchDir dir;
        set_model(c.m, c.iquantum);
        const Snapshot before = snapshot(c.m);
        int seed = -42;
        for (int k = 0; k < 10; ++k) ran2(seed);
        int toggle = 1;
        backup(toggle, c.m, seed, 1234, c.ifast);
        EXPECT_EQ(toggle, 0);
        EXPECT_EQ(read_file("kivor_save.info"), "e\n1234 5000\n");
        EXPECT_FALSE(fs::exists("kivor_save_o.dat"));
        EXPECT_FALSE(fs::exists("kivor_save_e.dat.tmp"));
        const double after_save = ran2(seed);

        // Wipe the state and move the generator elsewhere, then restore.
        clear_arrays();
        int other = -7;
        for (int k = 0; k < 100; ++k) ran2(other);
        const Restored r = restore(c.m);
        EXPECT_EQ(r.toggle, 0);  // read e: the next backup goes to o
        EXPECT_EQ(r.nphot, 5000);
        EXPECT_EQ(r.iphot, 1234);
        EXPECT_EQ(r.iprogress, 17);
        EXPECT_EQ(r.imethod, 2);
        EXPECT_EQ(r.nr, c.m.nr);
        EXPECT_EQ(r.nth2, c.m.nth2);
        EXPECT_EQ(idust.dust_nr_species, c.m.nspec);
        int s = r.seed;
        EXPECT_EQ(ran2(s), after_save);

        const Snapshot after = snapshot(c.m);
        EXPECT_EQ(after.scatsrc, before.scatsrc);
        if (c.iquantum != 0) {
            EXPECT_EQ(after.miquant, before.miquant);
        }
        EXPECT_EQ(after.enerabs, before.enerabs);
        EXPECT_EQ(after.enerlast, before.enerlast);
        EXPECT_EQ(after.enerspare, before.enerspare);
        EXPECT_EQ(after.tdust, before.tdust);
        EXPECT_EQ(after.escount, before.escount);
    }
}

TEST(SafetyBackup, RecordsAreFramedByLittleEndianLengths) {
    ScratchDir dir;
    set_model(SMALL, 0);
    int seed = -1, toggle = 1;
    ran2(seed);
    backup(toggle, SMALL, seed, 9, 0);
    const std::string f = read_file("kivor_save_e.dat");
    // iformat 1 (ifast 0), then nphot, nr, nth2, nspec.
    const std::uint32_t head[] = {4, 1, 4, 16, 5000, 3, 2, 2, 16, 8, 9, 17, 8, 140};
    for (std::size_t k = 0; k < std::size(head); ++k) EXPECT_EQ(peek_u32(f, 4 * k), head[k]) << "word " << k;
    // First scatsrc record: one double.
    EXPECT_EQ(peek_u32(f, OFF_ARRAYS), 8u);
    double v;
    std::memcpy(&v, f.data() + OFF_ARRAYS + 4, 8);
    EXPECT_EQ(v, driver_arrays.scatsrc(1, 1, 1));
    EXPECT_EQ(peek_u32(f, OFF_ARRAYS + 12), 8u);
    // Without ifast: scatsrc, enerabs, tdust only; last the escount integers.
    const std::size_t ncell = 3 * 2;
    EXPECT_EQ(f.size(), OFF_ARRAYS + (ncell * 4 + 2 * ncell * 2) * 16 + 2 * 4 * 12);
    EXPECT_EQ(peek_u32(f, f.size() - 8), std::uint32_t(mcescape.escount(4, 2)));
}

TEST(SafetyBackup, SuccessiveBackupsAlternateAndTheReaderTakesTheLatest) {
    ScratchDir dir;
    set_model(SMALL, 0);
    int seed = -3, toggle = 1;
    backup(toggle, SMALL, seed, 1000, 1);
    driver_arrays.tdust(1, 1, 1, 1) = 777.0;
    backup(toggle, SMALL, seed, 2000, 1);
    EXPECT_EQ(toggle, 1);
    EXPECT_TRUE(fs::exists("kivor_save_e.dat"));
    EXPECT_TRUE(fs::exists("kivor_save_o.dat"));
    EXPECT_EQ(read_file("kivor_save.info"), "o\n2000 5000\n");

    clear_arrays();
    Restored r = restore(SMALL);
    EXPECT_EQ(r.iphot, 2000);
    EXPECT_EQ(r.toggle, 1);  // read o: the next backup goes to e
    EXPECT_EQ(driver_arrays.tdust(1, 1, 1, 1), 777.0);

    // A marker put back to e by hand reads the older file.
    write_file("kivor_save.info", "  e\n");
    r = restore(SMALL);
    EXPECT_EQ(r.iphot, 1000);
    EXPECT_EQ(r.toggle, 0);
    EXPECT_NE(driver_arrays.tdust(1, 1, 1, 1), 777.0);
}

TEST(SafetyBackup, FileWithoutFastModeRecordsLeavesEnerlastAlone) {
    ScratchDir dir;
    set_model(SMALL, 0);
    int seed = -3, toggle = 1;
    backup(toggle, SMALL, seed, 10, 0);
    const Snapshot before = snapshot(SMALL);
    clear_arrays();
    restore(SMALL);  // the present run may have ifast set: the file decides
    const Snapshot after = snapshot(SMALL);
    EXPECT_EQ(after.enerabs, before.enerabs);
    EXPECT_EQ(after.tdust, before.tdust);
    EXPECT_EQ(after.escount, before.escount);
    for (double e : after.enerlast) EXPECT_EQ(e, 0.0);
    for (double e : after.enerspare) EXPECT_EQ(e, 0.0);
}

TEST(SafetyBackup, FinishedRunMarkerRefusesTheRestart) {
    ScratchDir dir;
    set_model(SMALL, 0);
    int seed = -3, toggle = 1;
    backup(toggle, SMALL, seed, 10, 1);
    mark_safety_backup_finished();
    EXPECT_EQ(read_file("kivor_save.info"), "-\n");
    testing::internal::CaptureStdout();
    const KivorStop s = KIVOR_EXPECT_STOP(restore(SMALL));
    const auto out = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(s.kind, KivorStop::Kind::text);
    EXPECT_EQ(s.text, " ");
    const std::vector<std::string> expected = {" ****************************************",
                                               " ----------------------------------------",
                                               " ----     RUN IS ALREADY FINISHED    ----",
                                               " ----       RESTART UNNECESSARY      ----",
                                               " ----------------------------------------",
                                               "  (If you wish to restart anyway, then ",
                                               "   you must put an e or o at the first ",
                                               "   line of the kivor_save.info file)",
                                               "  ",
                                               "  "};
    EXPECT_EQ(out, expected);

    write_file("kivor_save.info", "e\n");
    EXPECT_EQ(restore(SMALL).iphot, 10);
}

TEST(SafetyBackup, MissingFilesStopTheRestart) {
    ScratchDir dir;
    set_model(SMALL, 0);
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(restore(SMALL), 13);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Could not find file kivor_save.info\n Cannot restart simulation\n");

    write_file("kivor_save.info", "o\n1 2\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(restore(SMALL), 13);
    const std::string name80 = "kivor_save_o.dat" + std::string(64, ' ');
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Could not find file " + name80 + "\n Cannot restart simulation\n");
}

TEST(SafetyBackup, DamagedOrForeignBackupsAreRefused) {
    struct Case {
        const char* what;
        void (*damage)();
        const char* message;
    };
    static const std::string file = "kivor_save_e.dat";
    const Case cases[] = {
        {"truncated in the arrays", [] { fs::resize_file(file, fs::file_size(file) / 2); }, "length"},
        {"truncated in the header", [] { fs::resize_file(file, 30); }, "ends early"},
        {"empty", [] { fs::resize_file(file, 0); }, "ends early"},
        {"longer than its records", [] { write_file(file, read_file(file) + "xxxxxxxx"); }, "length"},
        {"wrong leading length of the sizes", [] { poke_u32(file, OFF_SIZES, 12); }, "length marker"},
        {"wrong trailing length of the sizes", [] { poke_u32(file, OFF_SIZES + 20, 20); }, "length marker"},
        {"huge length marker", [] { poke_u32(file, OFF_SIZES, 0xfffffff0u); }, "length marker"},
        {"wrong length of an array record", [] { poke_u32(file, OFF_ARRAYS + 16 * 5 + 12, 9); }, "length marker"},
        {"unknown format", [] { poke_u32(file, 4, 7); }, "format"},
        {"nr beyond capacity", [] { poke_u32(file, OFF_SIZES + 8, FRSIZE_X + 1); }, "capacities"},
        {"nth2 beyond capacity", [] { poke_u32(file, OFF_SIZES + 12, FRSIZE_Y2 + 1); }, "capacities"},
        {"negative nr", [] { poke_u32(file, OFF_SIZES + 8, std::uint32_t(-4)); }, "capacities"},
        {"species beyond capacity", [] { poke_u32(file, OFF_SIZES + 16, DUST_SPECIES_MAX + 1); }, "capacities"},
        {"other nr", [] { poke_u32(file, OFF_SIZES + 8, 2); }, "present model"},
        {"other nth2", [] { poke_u32(file, OFF_SIZES + 12, 1); }, "present model"},
        {"other number of species", [] { poke_u32(file, OFF_SIZES + 16, 1); }, "present model"},
        {"other frequency count", [] { ifrequencies.freq_nr = 5; }, "length"},
        {"other iquantum", [] { tempmode.iquantum = 1; }, "length"},
        {"shuffle value iy negative", [] { poke_u32(file, OFF_GEN + 4 + 8, std::uint32_t(-1)); }, "generator"},
        {"shuffle value iy too large", [] { poke_u32(file, OFF_GEN + 4 + 8, 2147483563u); }, "generator"},
        {"shuffle table entry negative", [] { poke_u32(file, OFF_GEN + 4 + 4 * 7, 0x80000000u); }, "generator"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        set_model(SMALL, 0);
        int seed = -3, toggle = 1;
        ran2(seed);
        backup(toggle, SMALL, seed, 10, 1);
        c.damage();
        clear_arrays();
        testing::internal::CaptureStdout();
        Restored r;
        r.nr = SMALL.nr;
        r.nth2 = SMALL.nth2;
        SCOPED_TRACE(c.what);
        EXPECT_STOP_CODE(
            read_safety_backup(r.toggle, r.nphot, r.nr, r.nth2, r.iphot, r.imethod, r.seed, driver_arrays.scatsrc,
                               driver_arrays.miquant, driver_arrays.tdust, r.iprogress),
            13);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("kivor_save_e.dat"), std::string::npos) << c.what << ": " << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        EXPECT_NE(out.find("Cannot restart simulation"), std::string::npos) << c.what;
        // Refused before anything of the present run was replaced.
        EXPECT_EQ(r.nphot, 0) << c.what;
        EXPECT_EQ(r.nr, SMALL.nr) << c.what;
        EXPECT_EQ(idust.dust_nr_species, SMALL.nspec) << c.what;
        EXPECT_EQ(driver_arrays.scatsrc(1, 1, 1), 0.0) << c.what;
    }
}

TEST(SafetyBackup, FailedWriteStopsAndKeepsThePreviousBackup) {
    ScratchDir dir;
    set_model(SMALL, 1);
    int seed = -3, toggle = 1;
    backup(toggle, SMALL, seed, 1000, 1);  // a good backup in e, marker e
    const std::string marker = read_file("kivor_save.info");
    const std::string old_e = read_file("kivor_save_e.dat");

    // The o file cannot be replaced: its name is taken by a directory.
    fs::create_directory("kivor_save_o.dat");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(backup(toggle, SMALL, seed, 2000, 1), 13);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR: could not write file kivor_save_o.dat"), std::string::npos) << out;
    EXPECT_EQ(toggle, 0);
    EXPECT_EQ(read_file("kivor_save.info"), marker);
    EXPECT_FALSE(fs::exists("kivor_save_o.dat.tmp"));
    fs::remove("kivor_save_o.dat");

    // The disk fills up while the e file is rewritten: the old e file and the marker survive.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    toggle = 1;
    testing::internal::CaptureStdout();
    const KivorStop s = KIVOR_EXPECT_STOP(backup(toggle, SMALL, seed, 3000, 1));
    out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_EQ(s.kind, KivorStop::Kind::code);
    EXPECT_EQ(s.code, 13);
    EXPECT_NE(out.find("ERROR: could not write file kivor_save_e.dat"), std::string::npos) << out;
    EXPECT_EQ(read_file("kivor_save_e.dat"), old_e);
    EXPECT_EQ(read_file("kivor_save.info"), marker);
    EXPECT_FALSE(fs::exists("kivor_save_e.dat.tmp"));

    // The surviving backup still restores.
    clear_arrays();
    EXPECT_EQ(restore(SMALL).iphot, 1000);
}

TEST(SafetyBackup, BackupsOfAnotherRankCountAreRefused) {
    ScratchDir dir;
    set_model(SMALL, 0);
    int seed = -3, toggle = 1;
    backup(toggle, SMALL, seed, 10, 1);
    // Left behind by a parallel run of 4 ranks: this run has one.
    write_file("kivor_save_mpi.info", "4\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(restore(SMALL), 13);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("written by a run on 4 process(es)"), std::string::npos) << out;
    EXPECT_NE(out.find("Cannot restart simulation"), std::string::npos) << out;

    // A backup of this run replaces the record: its own backups are resumed again.
    backup(toggle, SMALL, seed, 20, 1);
    EXPECT_FALSE(fs::exists("kivor_save_mpi.info"));
    EXPECT_EQ(restore(SMALL).iphot, 20);

    write_file("kivor_save_mpi.info", "four\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(restore(SMALL), 13);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("kivor_save_mpi.info"), std::string::npos);
}
