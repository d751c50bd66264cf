// Safety backup and restart: file alternation, marker, round trip of every array, the visit counts and the
// generator, the record order and checksums of the file, files of the older format, finished-run marker,
// missing files, refusal of damaged backups and of backups of another model input, failed writes.
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/ffio.h"
#include "core/fingerprint.h"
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

// A model of the given sizes whose accumulated arrays and visit counts hold distinct values everywhere in
// use.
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
            photcount.nvisit(it, ir) = 50000 + 100 * ir + it;
        }
    for (int it = 1; it <= m.nth2; ++it)
        for (int inu = 1; inu <= m.nfreq; ++inu) mcescape.escount(inu, it) = it * 100 + inu;
    photcount.nskip = 7;
    mcskip = McSkip{5, 2, 6};
}

// Everything that a backup carries, copied out for comparison.
struct Snapshot {
    std::vector<double> scatsrc, miquant, enerabs, enerlast, enerspare, tdust;
    std::vector<int> escount, nvisit;
    int nskip;
    int ncross, ncheck, nshown;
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
            s.nvisit.push_back(photcount.nvisit(it, ir));
        }
    for (int it = 1; it <= m.nth2; ++it)
        for (int inu = 1; inu <= m.nfreq; ++inu) s.escount.push_back(mcescape.escount(inu, it));
    s.nskip = photcount.nskip;
    s.ncross = mcskip.ncross;
    s.ncheck = mcskip.ncheck;
    s.nshown = mcskip.nshown;
    return s;
}

void clear_arrays() {
    std::memset(static_cast<void*>(&driver_arrays), 0, sizeof driver_arrays);
    std::memset(static_cast<void*>(&mcarrays), 0, sizeof mcarrays);
    std::memset(static_cast<void*>(&mcescape), 0, sizeof mcescape);
    std::memset(static_cast<void*>(&photcount), 0, sizeof photcount);
}

// The settings of the run that writes (and, unchanged, resumes) the backups of these tests.
RunSettings settings_for(int ifast) {
    return RunSettings{-17933201, ifast, 1, tempmode.iquantum, 1, 3000, 0.01, 0.009999999776482582, 100000.0};
}

void backup(int& toggle, const Model& m, int& seed, int iphot, int ifast, int nphot = 5000, int ibackup = 3) {
    make_safety_backup(toggle, nphot, m.nr, m.nth2, iphot, 2, seed, driver_arrays.scatsrc, driver_arrays.miquant,
                       driver_arrays.tdust, 17, ibackup, settings_for(ifast));
}

struct Restored {
    int toggle = -1, nphot = 0, nr, nth2, iphot = 0, imethod = 0, seed = 0, iprogress = 0, ibackup = -1, version = 0;
    RunSettings settings;
};
Restored restore(const Model& m, RunSettings settings) {
    Restored r;
    r.nr = m.nr;
    r.nth2 = m.nth2;
    r.settings = settings;
    r.version = read_safety_backup(r.toggle, r.nphot, r.nr, r.nth2, r.iphot, r.imethod, r.seed, driver_arrays.scatsrc,
                                   driver_arrays.miquant, driver_arrays.tdust, r.iprogress, r.ibackup, r.settings);
    return r;
}
Restored restore(const Model& m, int ifast) { return restore(m, settings_for(ifast)); }

// CRC-32 of zlib, bit by bit (the program uses a table): an independent statement of the checksum.
std::uint32_t crc32_bitwise(const std::string& s, std::size_t off, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= std::uint8_t(s[off + i]);
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::uint32_t peek_u32(const std::string& s, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(s[offset + i])) << (8 * i);
    return v;
}
void put_u32(std::string& s, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[offset + i] = char((v >> (8 * i)) & 0xff);
}

// The records of a data file, found by walking its length markers: where each payload starts and how long
// it is (format 2: without its checksum). set_word changes a payload word and, unless told otherwise,
// seals the record again with its new checksum: a foreign but undamaged file.
struct Records {
    std::string bytes;
    int version;
    struct Rec {
        std::size_t off;
        std::uint32_t len;
    };
    std::vector<Rec> recs;
    explicit Records(std::string b, int v = 2) : bytes(std::move(b)), version(v) {
        const std::size_t extra = version >= 2 ? 4 : 0;
        for (std::size_t p = 0; p + 4 <= bytes.size();) {
            const std::uint32_t len = peek_u32(bytes, p);
            recs.push_back({p + 4, std::uint32_t(len - extra)});
            p += 8 + len;
        }
    }
    static Records of_file(const std::string& name) { return Records(read_file(name)); }
    std::uint32_t word(std::size_t r, std::size_t i) const { return peek_u32(bytes, recs.at(r).off + 4 * i); }
    double value(std::size_t r) const {
        double d;
        std::memcpy(&d, bytes.data() + recs.at(r).off, 8);
        return d;
    }
    std::uint32_t checksum(std::size_t r) const { return peek_u32(bytes, recs.at(r).off + recs.at(r).len); }
    void set_word(std::size_t r, std::size_t i, std::uint32_t v, bool reseal = true) {
        put_u32(bytes, recs.at(r).off + 4 * i, v);
        if (reseal) put_u32(bytes, recs[r].off + recs[r].len, crc32_bitwise(bytes, recs[r].off, recs[r].len));
    }
    void save(const std::string& name) const { write_file(name, bytes); }
};

// Record indices of the header of a format-3 file without model input files.
enum HeaderRecord {
    R_HEAD,
    R_SIZES,
    R_COUNTERS,
    R_GEN,
    R_IMETHOD,
    R_SET_INTS,
    R_SET_DOUBLES,
    R_LOOP_INTS,
    R_LOOP_DOUBLES,
    R_NFILES,
    R_ARRAYS
};

// The array records that the documented order gives, as (is an integer, 64 bits of the value), from the
// arrays of the model state.
struct Value {
    bool is_int;
    std::uint64_t bits;
    bool operator==(const Value&) const = default;
};
std::vector<Value> expected_array_records(const Model& m, int iformat, int version) {
    std::vector<Value> v;
    auto dbl = [&](double d) {
        std::uint64_t b;
        std::memcpy(&b, &d, 8);
        v.push_back({false, b});
    };
    auto freq_cells = [&](const CellFreqArray& a) {
        for (int ir = 1; ir <= m.nr; ++ir)
            for (int it = 1; it <= m.nth2; ++it)
                for (int inu = 1; inu <= m.nfreq; ++inu) dbl(a(inu, it, ir));
    };
    auto pop_cells = [&](const PopCellArray& a) {
        for (int ir = 1; ir <= m.nr; ++ir)
            for (int it = 1; it <= m.nth2; ++it)
                for (int s = 1; s <= m.nspec; ++s) dbl(a(1, s, it, ir));
    };
    freq_cells(driver_arrays.scatsrc);
    if (tempmode.iquantum != 0) freq_cells(driver_arrays.miquant);
    pop_cells(mcarrays.enerabs);
    if (iformat == 2) {
        pop_cells(mcarrays.enerlast);
        freq_cells(mcarrays.enerspare);
    }
    pop_cells(driver_arrays.tdust);
    for (int it = 1; it <= m.nth2; ++it)
        for (int inu = 1; inu <= m.nfreq; ++inu) v.push_back({true, std::uint32_t(mcescape.escount(inu, it))});
    if (version >= 2)
        for (int ir = 1; ir <= m.nr; ++ir)
            for (int it = 1; it <= m.nth2; ++it) v.push_back({true, std::uint32_t(photcount.nvisit(it, ir))});
    return v;
}

// A data file of the older format 1, built from its documented layout: record 1 iformat alone, record 3
// iphot and the progress counter, no settings, model files, visit counts or checksums.
std::string format1_file(const Model& m, int iformat, int nphot, int iphot, int iprogress, const int* gen,
                         int imethod) {
    std::string f;
    auto record = [&](const std::string& payload) {
        std::string len(4, '\0');
        put_u32(len, 0, std::uint32_t(payload.size()));
        f += len + payload + len;
    };
    auto ints = [&](std::vector<std::uint32_t> v) {
        std::string p(4 * v.size(), '\0');
        for (std::size_t i = 0; i < v.size(); ++i) put_u32(p, 4 * i, v[i]);
        record(p);
    };
    ints({std::uint32_t(iformat)});
    ints({std::uint32_t(nphot), std::uint32_t(m.nr), std::uint32_t(m.nth2), std::uint32_t(m.nspec)});
    ints({std::uint32_t(iphot), std::uint32_t(iprogress)});
    ints(std::vector<std::uint32_t>(gen, gen + 35));
    ints({std::uint32_t(imethod)});
    for (const Value& v : expected_array_records(m, iformat, 1)) {
        if (v.is_int) {
            ints({std::uint32_t(v.bits)});
        } else {
            std::string p(8, '\0');
            std::memcpy(p.data(), &v.bits, 8);
            record(p);
        }
    }
    return f;
}

const Model SMALL{3, 2, 4, 2};

// The data file that the tests below write first, and two ways of changing it: a word of a record's
// payload changed and the record sealed again (a foreign file), or one bit flipped (a damaged one).
const std::string kFile = "kivor_save_e.dat";
void edit_word(std::size_t record, std::size_t word, std::uint32_t v) {
    Records f = Records::of_file(kFile);
    f.set_word(record, word, v);
    f.save(kFile);
}
void flip_bit(std::size_t record, int bit) {
    Records f = Records::of_file(kFile);
    f.bytes[f.recs.at(record).off + std::size_t(bit / 8)] ^= char(1 << (bit % 8));
    f.save(kFile);
}

}  // namespace

TEST(SafetyBackup, RoundTripRestoresEveryArrayTheVisitCountsAndTheGenerator) {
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
        backup(toggle, c.m, seed, 1234, c.ifast, 5000, 321);
        EXPECT_EQ(toggle, 0);
        EXPECT_EQ(read_file("kivor_save.info"), "e\n1234 5000\n");
        EXPECT_FALSE(fs::exists("kivor_save_o.dat"));
        EXPECT_FALSE(fs::exists("kivor_save_e.dat.tmp"));
        const double after_save = ran2(seed);

        // Wipe the state and move the generator elsewhere, then restore.
        clear_arrays();
        int other = -7;
        for (int k = 0; k < 100; ++k) ran2(other);
        RunSettings present = settings_for(c.ifast);
        present.seed_start = -99;  // the seed is not compared; the backup's is handed back
        const Restored r = restore(c.m, present);
        EXPECT_EQ(r.version, 3);
        EXPECT_EQ(r.toggle, 0);  // read e: the next backup goes to o
        EXPECT_EQ(r.nphot, 5000);
        EXPECT_EQ(r.iphot, 1234);
        EXPECT_EQ(r.iprogress, 17);
        EXPECT_EQ(r.ibackup, 321);
        EXPECT_EQ(r.imethod, 2);
        EXPECT_EQ(r.nr, c.m.nr);
        EXPECT_EQ(r.nth2, c.m.nth2);
        EXPECT_EQ(r.settings.seed_start, -17933201);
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
        EXPECT_EQ(after.nvisit, before.nvisit);
        EXPECT_EQ(after.nskip, 7);
        EXPECT_EQ(after.ncross, 5);
        EXPECT_EQ(after.ncheck, 2);
        EXPECT_EQ(after.nshown, 6);
    }
}

// The file holds its records in the documented order: every header record's content, then one record per
// array value in the documented loops, each record sealed by the CRC-32 of its payload.
TEST(SafetyBackup, RecordsFollowTheDocumentedOrderEachWithItsChecksum) {
    for (const int ifast : {0, 1}) {
        for (const int iquantum : {0, -2}) {
            SCOPED_TRACE("ifast " + std::to_string(ifast) + ", iquantum " + std::to_string(iquantum));
            ScratchDir dir;
            set_model(SMALL, iquantum);
            write_file("radius.inp", "3\n1\n2\n3\n");
            begin_input_fingerprint();
            note_input_file("radius.inp");
            end_input_fingerprint();
            int seed = -5, toggle = 1;
            ran2(seed);
            set_transfer_loop_state(TransferLoopState{30, 4, 1, 1e-3, 2, 1, 0.25});
            backup(toggle, SMALL, seed, 9, ifast, 5000, 4);
            set_transfer_loop_state(TransferLoopState{});
            EXPECT_EQ(read_file("kivor_save.info"), "e\n9 5000\n2 1\n");
            const Records f = Records::of_file("kivor_save_e.dat");

            const std::vector<std::uint32_t> head = {std::uint32_t(ifast != 0 ? 2 : 1), 3};
            for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(f.word(R_HEAD, i), head[i]);
            const std::vector<std::uint32_t> sizes = {5000, 3, 2, 2}, counters = {9, 17, 4, 7, 5, 2, 6};
            for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(f.word(R_SIZES, i), sizes[i]);
            EXPECT_EQ(f.recs[R_COUNTERS].len, 4 * counters.size());
            for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(f.word(R_COUNTERS, i), counters[i]);
            EXPECT_EQ(f.recs[R_GEN].len, 140u);
            for (int k = 0; k < 35; ++k) EXPECT_EQ(f.word(R_GEN, k), std::uint32_t(randbk.words(2 + k)));
            EXPECT_EQ(f.word(R_GEN, 0), std::uint32_t(seed));
            EXPECT_EQ(f.word(R_IMETHOD, 0), 2u);
            const RunSettings s = settings_for(ifast);
            const std::vector<std::uint32_t> set_ints = {
                std::uint32_t(s.seed_start), std::uint32_t(ifast), 1, std::uint32_t(iquantum), 1, 3000};
            for (std::size_t i = 0; i < set_ints.size(); ++i) EXPECT_EQ(f.word(R_SET_INTS, i), set_ints[i]);
            double d[3];
            std::memcpy(d, f.bytes.data() + f.recs[R_SET_DOUBLES].off, 24);
            EXPECT_EQ(d[0], s.enthres);
            EXPECT_EQ(d[1], s.temp0);
            EXPECT_EQ(d[2], s.temp1);
            // The transfer loop as the driver set it.
            const std::vector<std::uint32_t> loop_ints = {30, 4, 1, 2, 1};
            ASSERT_EQ(f.recs[R_LOOP_INTS].len, 4 * loop_ints.size());
            for (std::size_t i = 0; i < loop_ints.size(); ++i) EXPECT_EQ(f.word(R_LOOP_INTS, i), loop_ints[i]);
            double l[2];
            ASSERT_EQ(f.recs[R_LOOP_DOUBLES].len, 16u);
            std::memcpy(l, f.bytes.data() + f.recs[R_LOOP_DOUBLES].off, 16);
            EXPECT_EQ(l[0], 1e-3);
            EXPECT_EQ(l[1], 0.25);
            EXPECT_EQ(f.word(R_NFILES, 0), 1u);
            // The file record: length, FNV-1a hash, name.
            const Records::Rec& fr = f.recs[R_NFILES + 1];
            EXPECT_EQ(f.word(R_NFILES + 1, 0), 8u);  // "3\n1\n2\n3\n", low word of the 64-bit length
            EXPECT_EQ(f.word(R_NFILES + 1, 1), 0u);
            const std::string text = "3\n1\n2\n3\n";
            std::uint64_t h = 14695981039346656037ULL;
            for (char ch : text) h = (h ^ std::uint8_t(ch)) * 1099511628211ULL;
            EXPECT_EQ(f.word(R_NFILES + 1, 2), std::uint32_t(h));
            EXPECT_EQ(f.word(R_NFILES + 1, 3), std::uint32_t(h >> 32));
            EXPECT_EQ(f.bytes.substr(fr.off + 16, fr.len - 16), "radius.inp");

            const std::size_t first = R_NFILES + 2;
            const std::vector<Value> expected = expected_array_records(SMALL, ifast != 0 ? 2 : 1, 2);
            ASSERT_EQ(f.recs.size(), first + expected.size());
            for (std::size_t k = 0; k < expected.size(); ++k) {
                const std::size_t r = first + k;
                ASSERT_EQ(f.recs[r].len, expected[k].is_int ? 4u : 8u) << "record " << r;
                std::uint64_t bits = 0;
                std::memcpy(&bits, f.bytes.data() + f.recs[r].off, f.recs[r].len);
                EXPECT_EQ(bits, expected[k].bits) << "array record " << k;
            }
            for (std::size_t r = 0; r < f.recs.size(); ++r)
                ASSERT_EQ(f.checksum(r), crc32_bitwise(f.bytes, f.recs[r].off, f.recs[r].len)) << "record " << r;
            const Records::Rec& last = f.recs.back();
            EXPECT_EQ(last.off + last.len + 8, f.bytes.size());
        }
    }
    EXPECT_EQ(crc32_bitwise("123456789", 0, 9), 0xCBF43926u);  // the standard check value of CRC-32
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
    Restored r = restore(SMALL, 1);
    EXPECT_EQ(r.iphot, 2000);
    EXPECT_EQ(r.toggle, 1);  // read o: the next backup goes to e
    EXPECT_EQ(driver_arrays.tdust(1, 1, 1, 1), 777.0);

    // A marker put back to e by hand reads the older file.
    write_file("kivor_save.info", "  e\n");
    r = restore(SMALL, 1);
    EXPECT_EQ(r.iphot, 1000);
    EXPECT_EQ(r.toggle, 0);
    EXPECT_NE(driver_arrays.tdust(1, 1, 1, 1), 777.0);
}

// Backups written by earlier versions (format 1) are still resumed: their arrays, counters and generator
// are restored, the visit counts, the skipped-package count and the backup counter start from zero, and a
// file without the fast-mode records leaves enerlast and enerspare alone, whatever ifast the present run
// has (format 1 records no settings).
TEST(SafetyBackup, FilesOfTheOlderFormatAreStillRead) {
    for (const int iformat : {1, 2}) {
        SCOPED_TRACE("iformat " + std::to_string(iformat));
        ScratchDir dir;
        set_model(SMALL, -2);
        int gen[35];
        for (int k = 0; k < 35; ++k) gen[k] = 1000 + 7 * k;
        write_file("kivor_save_o.dat", format1_file(SMALL, iformat, 4000, 3000, 11, gen, 3));
        write_file("kivor_save.info", "o\n3000 4000\n");
        const Snapshot before = snapshot(SMALL);
        clear_arrays();
        const Restored r = restore(SMALL, 2);
        EXPECT_EQ(r.version, 1);
        EXPECT_EQ(r.nphot, 4000);
        EXPECT_EQ(r.iphot, 3000);
        EXPECT_EQ(r.iprogress, 11);
        EXPECT_EQ(r.ibackup, 0);
        EXPECT_EQ(r.imethod, 3);
        EXPECT_EQ(r.seed, 1000);
        for (int k = 0; k < 35; ++k) EXPECT_EQ(randbk.words(2 + k), gen[k]);
        const Snapshot after = snapshot(SMALL);
        EXPECT_EQ(after.scatsrc, before.scatsrc);
        EXPECT_EQ(after.miquant, before.miquant);
        EXPECT_EQ(after.enerabs, before.enerabs);
        EXPECT_EQ(after.tdust, before.tdust);
        EXPECT_EQ(after.escount, before.escount);
        for (int n : after.nvisit) EXPECT_EQ(n, 0);
        EXPECT_EQ(after.nskip, 0);
        if (iformat == 2) {
            EXPECT_EQ(after.enerlast, before.enerlast);
            EXPECT_EQ(after.enerspare, before.enerspare);
        } else {
            for (double e : after.enerlast) EXPECT_EQ(e, 0.0);
            for (double e : after.enerspare) EXPECT_EQ(e, 0.0);
        }
    }
}

TEST(SafetyBackup, FinishedRunMarkerRefusesTheRestart) {
    ScratchDir dir;
    set_model(SMALL, 0);
    int seed = -3, toggle = 1;
    backup(toggle, SMALL, seed, 10, 1);
    mark_safety_backup_finished();
    EXPECT_EQ(read_file("kivor_save.info"), "-\n");
    testing::internal::CaptureStdout();
    const KivorStop s = KIVOR_EXPECT_STOP(restore(SMALL, 1));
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
    EXPECT_EQ(restore(SMALL, 1).iphot, 10);
}

// A marker that no run wrote (neither e, o nor "-") is damaged: refused with code 13, never taken for a
// finished run or for a backup to resume; an unreadable one is refused by the reader.
TEST(SafetyBackup, DamagedMarkerIsRefusedNotTakenForAFinishedRun) {
    struct Case {
        const char* what;
        std::string text;
        const char* shown;  // in the message; nullptr: the free-format reader's refusal
    };
    const Case cases[] = {
        {"another letter", "x\n10 5000\n", "'x'"},
        {"upper case", "E\n10 5000\n", "'E'"},
        {"a digit", "10 5000\n", "'1'"},
        {"binary bytes", std::string("\x01\xfe\n", 3), "byte 01"},
        {"a high byte", std::string("\xc3\xa9\n", 3), "byte C3"},
        {"only blank lines", "\n  \n", nullptr},
        {"empty", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        set_model(SMALL, 0);
        int seed = -3, toggle = 1;
        backup(toggle, SMALL, seed, 10, 1);
        write_file("kivor_save.info", c.text);
        testing::internal::CaptureStdout();
        const KivorStop s = KIVOR_EXPECT_STOP(restore(SMALL, 1));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.kind, KivorStop::Kind::code);
        EXPECT_EQ(s.code, 13);
        EXPECT_EQ(out.find("FINISHED"), std::string::npos) << out;
        EXPECT_NE(out.find("kivor_save.info"), std::string::npos) << out;
        if (c.shown) {
            EXPECT_NE(out.find(std::string(" ERROR: the backup marker kivor_save.info is damaged: its first line "
                                           "begins with ") + c.shown + ",\n"),
                      std::string::npos)
                << out;
        }
    }
}

TEST(SafetyBackup, MissingFilesStopTheRestart) {
    ScratchDir dir;
    set_model(SMALL, 0);
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(restore(SMALL, 1), 13);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Could not find file kivor_save.info\n Cannot restart simulation\n");

    write_file("kivor_save.info", "o\n1 2\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(restore(SMALL, 1), 13);
    const std::string name80 = "kivor_save_o.dat" + std::string(64, ' ');
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Could not find file " + name80 + "\n Cannot restart simulation\n");
}

// Each case damages the file, or makes it foreign to the present model, and the restart must refuse it
// with a message naming the file and what is wrong, before it has replaced anything of the present run.
// Values changed in place keep their record's checksum valid ("resealed"), so that the check named is the
// one that finds them; a flipped bit that is not resealed is found by the checksum.
TEST(SafetyBackup, DamagedOrForeignBackupsAreRefused) {
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* message;
    };
    const Case cases[] = {
        {"truncated in the arrays", [] { fs::resize_file(kFile, fs::file_size(kFile) / 2); }, "length"},
        {"truncated in the header", [] { fs::resize_file(kFile, 30); }, "ends early"},
        {"empty", [] { fs::resize_file(kFile, 0); }, "ends early"},
        {"longer than its records", [] { write_file(kFile, read_file(kFile) + "xxxxxxxxxxxx"); }, "length"},
        {"first record of another length", [] { write_file(kFile, std::string(8, '\x09') + read_file(kFile)); },
         "unknown format"},
        {"wrong leading length of the sizes",
         [] {
             std::string s = read_file(kFile);
             put_u32(s, Records(s).recs[R_SIZES].off - 4, 12);
             write_file(kFile, s);
         },
         "length marker"},
        {"wrong trailing length of the sizes",
         [] {
             std::string s = read_file(kFile);
             const Records f(s);
             put_u32(s, f.recs[R_SIZES].off + f.recs[R_SIZES].len + 4, 24);
             write_file(kFile, s);
         },
         "length marker"},
        {"huge length marker",
         [] {
             std::string s = read_file(kFile);
             put_u32(s, Records(s).recs[R_SIZES].off - 4, 0xfffffff0u);
             write_file(kFile, s);
         },
         "length marker"},
        {"wrong length of an array record",
         [] {
             std::string s = read_file(kFile);
             put_u32(s, Records(s).recs[R_ARRAYS + 5].off - 4, 9);
             write_file(kFile, s);
         },
         "length marker"},
        {"unknown format version", [] { edit_word(R_HEAD, 1, 5); }, "format version"},
        {"retry flag neither 0 nor 1", [] { edit_word(R_LOOP_INTS, 4, 2); }, "transfer-loop record"},
        {"negative iteration", [] { edit_word(R_LOOP_INTS, 3, std::uint32_t(-1)); }, "transfer-loop record"},
        {"another iteration than the marker names", [] { edit_word(R_LOOP_INTS, 3, 2); },
         "written in vertical-structure iteration 2, but kivor_save.info names iteration 0"},
        {"unknown iformat", [] { edit_word(R_HEAD, 0, 7); }, "format"},
        {"nr beyond capacity", [] { edit_word(R_SIZES, 1, FRSIZE_X + 1); }, "capacities"},
        {"nth2 beyond capacity", [] { edit_word(R_SIZES, 2, FRSIZE_Y2 + 1); }, "capacities"},
        {"negative nr", [] { edit_word(R_SIZES, 1, std::uint32_t(-4)); }, "capacities"},
        {"species beyond capacity", [] { edit_word(R_SIZES, 3, DUST_SPECIES_MAX + 1); }, "capacities"},
        {"other nr", [] { edit_word(R_SIZES, 1, 2); }, "present model"},
        {"other nth2", [] { edit_word(R_SIZES, 2, 1); }, "present model"},
        {"other number of species", [] { edit_word(R_SIZES, 3, 1); }, "present model"},
        {"package number 0", [] { edit_word(R_COUNTERS, 0, 0); }, "counters"},
        {"package number beyond nphot", [] { edit_word(R_COUNTERS, 0, 5002); }, "counters"},
        {"negative skipped count", [] { edit_word(R_COUNTERS, 3, std::uint32_t(-1)); }, "counters"},
        {"skipped kinds not adding up", [] { edit_word(R_COUNTERS, 5, 3); }, "counters"},
        {"other frequency count", [] { ifrequencies.freq_nr = 5; }, "length"},
        {"shuffle value iy negative", [] { edit_word(R_GEN, 2, std::uint32_t(-1)); }, "generator"},
        {"shuffle value iy too large", [] { edit_word(R_GEN, 2, 2147483563u); }, "generator"},
        {"shuffle table entry negative", [] { edit_word(R_GEN, 7, 0x80000000u); }, "generator"},
        {"damaged count of model files", [] { edit_word(R_NFILES, 0, 100000); }, "model input files"},
        {"a bit flipped in the sizes", [] { flip_bit(R_SIZES, 9); }, "checksum"},
        {"a bit flipped in a temperature",
         [] {
             const Records f = Records::of_file(kFile);
             flip_bit(f.recs.size() - 1 - 6 - 8 - 3, 51);  // a tdust value (before 8 escape and 6 visit counts)
         },
         "checksum"},
        {"a bit flipped in a visit count", [] { flip_bit(Records::of_file(kFile).recs.size() - 1, 0); }, "checksum"},
        {"a bit flipped in a checksum",
         [] {
             std::string s = read_file(kFile);
             const Records f(s);
             s[f.recs[R_ARRAYS].off + 8] ^= 0x10;
             write_file(kFile, s);
         },
         "checksum"},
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
        RunSettings settings = settings_for(1);
        SCOPED_TRACE(c.what);
        EXPECT_STOP_CODE(
            read_safety_backup(r.toggle, r.nphot, r.nr, r.nth2, r.iphot, r.imethod, r.seed, driver_arrays.scatsrc,
                               driver_arrays.miquant, driver_arrays.tdust, r.iprogress, r.ibackup, settings),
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
        EXPECT_EQ(photcount.nvisit(1, 1), 0) << c.what;
    }
}

// A backup continues only the model it was written for: a resume whose settings or model input files
// differ from the interrupted run's is refused, naming each difference; the seed and an unchanged kFile
// rewritten with the same content are no difference.
TEST(SafetyBackup, BackupOfAnotherModelInputIsRefusedNamingEachDifference) {
    struct Case {
        const char* what;
        void (*change)(RunSettings&);
        std::vector<std::string> lines;  // the lines naming the differences; none: the restart goes on
    };
    const Case cases[] = {
        {"nothing", [](RunSettings&) {}, {}},
        {"another seed", [](RunSettings& s) { s.seed_start = -5; }, {}},
        {"the same content written again", [](RunSettings&) { write_file("dustdens.inp", "1 3 2 1\n1e-20\n"); }, {}},
        {"ifast", [](RunSettings& s) { s.ifast = 2; }, {"kivor.inp: ifast = 2 now, 1 in the interrupted run"}},
        {"enthres",
         [](RunSettings& s) { s.enthres = 0.02; },
         {"kivor.inp: enthres = 0.02 now, 0.01 in the interrupted run"}},
        {"itempdecoup and istarsurf",
         [](RunSettings& s) {
             s.itempdecoup = 0;
             s.istarsurf = 0;
         },
         {"kivor.inp: itempdecoup = 0 now, 1 in the interrupted run",
          "kivor.inp: istarsurf = 0 now, 1 in the interrupted run"}},
        {"iquantum",
         [](RunSettings& s) { s.iquantum = -2; },
         {"kivor.inp: iquantum = -2 now, 0 in the interrupted run"}},
        {"the temperature grid",
         [](RunSettings& s) {
             s.ntemp = 2000;
             s.temp0 = 0.1;
             s.temp1 = 3e4;
         },
         {"kivor.inp: ntemp = 2000 now, 3000 in the interrupted run",
          "kivor.inp: temp0 = 0.1 now, 0.009999999776482582 in the interrupted run",
          "kivor.inp: temp1 = 30000 now, 1e+05 in the interrupted run"}},
        {"a changed value",
         [](RunSettings&) { write_file("dustdens.inp", "1 3 2 1\n2e-20\n"); },
         {"dustdens.inp has changed since the backup was written"}},
        {"a file read now only",
         [](RunSettings&) { write_file("qplus.inp", "3 2\n"); },
         {"qplus.inp is read now, but was not read by the interrupted run"}},
        {"a file not read any more",
         [](RunSettings&) { fs::remove("external_meanint.inp"); },
         {"external_meanint.inp was read by the interrupted run, but is not read now"}},
    };
    // The files a run records while it reads its model, here noted as FFReader notes them.
    auto record_model_files = [] {
        begin_input_fingerprint();
        for (const char* name : {"radius.inp", "dustdens.inp", "external_meanint.inp", "qplus.inp"})
            if (fs::exists(name)) note_input_file(name);
        end_input_fingerprint();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        set_model(SMALL, 0);
        write_file("radius.inp", "3\n1\n2\n3\n");
        write_file("dustdens.inp", "1 3 2 1\n1e-20\n");
        write_file("external_meanint.inp", "4\n");
        record_model_files();
        ASSERT_EQ(input_fingerprint().size(), 3u);
        int seed = -3, toggle = 1;
        ran2(seed);
        backup(toggle, SMALL, seed, 10, 1);

        RunSettings present = settings_for(1);
        c.change(present);
        record_model_files();
        clear_arrays();
        testing::internal::CaptureStdout();
        if (c.lines.empty()) {
            const Restored r = restore(SMALL, present);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(r.iphot, 10);
            EXPECT_EQ(r.settings.seed_start, -17933201);
            EXPECT_EQ(driver_arrays.scatsrc(1, 1, 1), 1001.001);
            continue;
        }
        EXPECT_STOP_CODE(restore(SMALL, present), 13);
        std::vector<std::string> expected = {
            " ERROR: the safety backup kivor_save_e.dat was written for another model input:"};
        for (const std::string& l : c.lines) expected.push_back("        " + l);
        expected.push_back("        Restore these inputs to resume the run, or start a fresh run (irestart = 0)");
        expected.push_back(" Cannot restart simulation");
        EXPECT_EQ(lines_of(testing::internal::GetCapturedStdout()), expected);
        EXPECT_EQ(driver_arrays.scatsrc(1, 1, 1), 0.0) << "refused before anything was replaced";
    }
}

// The phase function (iscat) is one of the settings: a backup records it (its settings record holds a
// seventh integer only when iscat is not 0, so backups of isotropic runs are those of before) and a resume
// with another one is refused.
TEST(SafetyBackup, TheScatteringPhaseFunctionIsOneOfTheSettings) {
    struct Case {
        int saved, present;
    };
    for (const Case c : {Case{2, 2}, Case{2, 1}, Case{0, 1}, Case{1, 0}}) {
        SCOPED_TRACE("iscat " + std::to_string(c.saved) + " -> " + std::to_string(c.present));
        ScratchDir dir;
        set_model(SMALL, 0);
        int seed = -3, toggle = 1;
        ran2(seed);
        RunSettings saved = settings_for(1);
        saved.iscat = c.saved;
        make_safety_backup(toggle, 5000, SMALL.nr, SMALL.nth2, 10, 2, seed, driver_arrays.scatsrc,
                           driver_arrays.miquant, driver_arrays.tdust, 17, 3, saved);
        RunSettings present = settings_for(1);
        present.iscat = c.present;
        clear_arrays();
        testing::internal::CaptureStdout();
        if (c.saved == c.present) {
            const Restored r = restore(SMALL, present);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(r.iphot, 10);
            EXPECT_EQ(driver_arrays.scatsrc(1, 1, 1), 1001.001);
            continue;
        }
        EXPECT_STOP_CODE(restore(SMALL, present), 13);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("kivor.inp: iscat = " + std::to_string(c.present) + " now, " + std::to_string(c.saved) +
                           " in the interrupted run"),
                  std::string::npos)
            << out;
    }
}

// The keywords of the transfer loop: a resume that changes nphotdiff or imrw is refused (the fix-up would
// treat other cells, the packages walk otherwise); nvstr and errtol may change where the results stay
// those of an uninterrupted run with the present values (with a NOTE), and are refused where not.
TEST(SafetyBackup, ChangedKeywordsOfTheTransferLoopAreRefusedOrNoted) {
    const TransferLoopState base{30, 2, 0, 1e-10, 0, 0, 0.0};
    struct Case {
        const char* what;
        TransferLoopState saved, present;
        std::vector<std::string> refused;  // lines naming the differences; none: the resume goes on
        std::vector<std::string> notes;    // the NOTE lines of a resume that goes on
    };
    auto with = [&base](auto change) {
        TransferLoopState s = base;
        change(s);
        return s;
    };
    const auto later = [](TransferLoopState& s) { s.iteration = 2, s.vserr = 0.125; };
    const Case cases[] = {
        {"nothing", base, base, {}, {}},
        {"nphotdiff 30 -> 0", base, with([](auto& s) { s.nphotdiff = 0; }),
         {"kivor.inp: nphotdiff = 0 now, 30 in the interrupted run (the diffusion fix-up would treat other cells)"},
         {}},
        {"imrw 0 -> 1", base, with([](auto& s) { s.imrw = 1; }),
         {"kivor.inp: imrw = 1 now, 0 in the interrupted run (the packages would walk differently)"}, {}},
        {"nvstr raised", base, with([](auto& s) { s.nvstr = 5; }), {},
         {" NOTE: kivor.inp has nvstr = 5, the interrupted run had 2: the resumed run iterates to nvstr = 5"}},
        {"nvstr lowered to the backup's iteration", with(later), with([&](auto& s) { later(s), s.nvstr = 2; }), {}, {}},
        {"nvstr lowered below the backup's iteration", with([&](auto& s) { later(s), s.nvstr = 3; }),
         with([&](auto& s) { later(s), s.nvstr = 1; }),
         {"kivor.inp: nvstr = 1 now, 3 in the interrupted run (the backup is of iteration 2)"}, {}},
        {"errtol in the first run", base, with([](auto& s) { s.errtol = 1e-6; }), {},
         {" NOTE: kivor.inp has errtol = 1e-06, the interrupted run had 1e-10: the resumed run uses 1e-06"}},
        {"errtol in a later iteration", with(later), with([&](auto& s) { later(s), s.errtol = 1e-6; }),
         {"kivor.inp: errtol = 1e-06 now, 1e-10 in the interrupted run (it has been used in this run already)"}, {}},
        {"errtol in a repeated run", with([](auto& s) { s.retry = 1; }),
         with([](auto& s) { s.retry = 1, s.errtol = 1e-6; }),
         {"kivor.inp: errtol = 1e-06 now, 1e-10 in the interrupted run (it has been used in this run already)"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        set_model(SMALL, 0);
        int seed = -3, toggle = 1;
        ran2(seed);
        set_transfer_loop_state(c.saved);
        backup(toggle, SMALL, seed, 10, 1);
        set_transfer_loop_state(c.present);
        clear_arrays();
        testing::internal::CaptureStdout();
        if (c.refused.empty()) {
            const Restored r = restore(SMALL, 1);
            const auto out = lines_of(testing::internal::GetCapturedStdout());
            EXPECT_EQ(out, c.notes);
            EXPECT_EQ(r.iphot, 10);
            EXPECT_EQ(resumed_transfer_loop_state().iteration, c.saved.iteration);
            EXPECT_EQ(resumed_transfer_loop_state().vserr, c.saved.vserr);
        } else {
            EXPECT_STOP_CODE(restore(SMALL, 1), 13);
            std::vector<std::string> expected = {
                " ERROR: the safety backup kivor_save_e.dat was written for another model input:"};
            for (const std::string& l : c.refused) expected.push_back("        " + l);
            expected.push_back("        Restore these inputs to resume the run, or start a fresh run (irestart = 0)");
            expected.push_back(" Cannot restart simulation");
            EXPECT_EQ(lines_of(testing::internal::GetCapturedStdout()), expected);
            EXPECT_EQ(driver_arrays.scatsrc(1, 1, 1), 0.0) << "refused before anything was replaced";
        }
        set_transfer_loop_state(TransferLoopState{});
    }
}

// The position that the marker's third line gives the driver before the model is read.
TEST(SafetyBackup, TheMarkerNamesThePositionInTheTransferLoop) {
    struct Case {
        const char* marker;  // nullptr: no marker
        int iteration, retry;
    };
    const Case cases[] = {
        {"e\n10 5000\n2 1\n", 2, 1}, {"o\n10 5000\n3 0\n", 3, 0}, {"e\n10 5000\n", 0, 0},
        {"e\n", 0, 0},               {"-\n", 0, 0},               {"e\n10 5000\nx y\n", 0, 0},
        {"e\n10 5000\n4\n", 0, 0},    {nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker ? c.marker : "no marker");
        ScratchDir dir;
        if (c.marker) write_file("kivor_save.info", c.marker);
        int k = -1, r = -1;
        peek_safety_backup_position(k, r);
        EXPECT_EQ(k, c.iteration);
        EXPECT_EQ(r, c.retry);
    }
}

// A file of format 2 (an earlier version: no transfer-loop records) is still read, as the first run of
// the loop, with a NOTE that its loop keywords cannot be compared.
TEST(SafetyBackup, FilesOfFormatTwoAreStillReadWithANote) {
    ScratchDir dir;
    set_model(SMALL, 0);
    int seed = -3, toggle = 1;
    ran2(seed);
    backup(toggle, SMALL, seed, 10, 1);
    const Snapshot before = snapshot(SMALL);
    // Format 2 is format 3 without records 8 and 9 and with the version 2 in record 1.
    Records f = Records::of_file(kFile);
    f.set_word(R_HEAD, 1, 2);
    const std::size_t cut = f.recs[R_LOOP_INTS].off - 4;
    const std::size_t end = f.recs[R_NFILES].off - 4;
    write_file(kFile, f.bytes.substr(0, cut) + f.bytes.substr(end));
    write_file("kivor_save.info", "e\n10 5000\n");
    clear_arrays();
    set_transfer_loop_state(TransferLoopState{30, 2, 0, 1e-10, 0, 0, 0.0});
    testing::internal::CaptureStdout();
    const Restored r = restore(SMALL, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    set_transfer_loop_state(TransferLoopState{});
    EXPECT_EQ(r.version, 2);
    EXPECT_EQ(r.iphot, 10);
    EXPECT_EQ(snapshot(SMALL).tdust, before.tdust);
    EXPECT_EQ(resumed_transfer_loop_state().iteration, 0);
    EXPECT_NE(out.find(" NOTE: the safety backup has the format 2 of an earlier version, which does not record\n"),
              std::string::npos)
        << out;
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
    EXPECT_EQ(restore(SMALL, 1).iphot, 1000);
}

TEST(SafetyBackup, BackupsOfAnotherRankCountAreRefused) {
    ScratchDir dir;
    set_model(SMALL, 0);
    int seed = -3, toggle = 1;
    backup(toggle, SMALL, seed, 10, 1);
    // Left behind by a parallel run of 4 ranks: this run has one.
    write_file("kivor_save_mpi.info", "4\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(restore(SMALL, 1), 13);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("written by a run on 4 process(es)"), std::string::npos) << out;
    EXPECT_NE(out.find("Cannot restart simulation"), std::string::npos) << out;

    // A backup of this run replaces the record: its own backups are resumed again.
    backup(toggle, SMALL, seed, 20, 1);
    EXPECT_FALSE(fs::exists("kivor_save_mpi.info"));
    EXPECT_EQ(restore(SMALL, 1).iphot, 20);

    write_file("kivor_save_mpi.info", "four\n");
    testing::internal::CaptureStdout();
    EXPECT_STOP_CODE(restore(SMALL, 1), 13);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("kivor_save_mpi.info"), std::string::npos);
}

// A backup written while an interrupt holds a package in its life (format 4) carries that package and the
// last visitor of every cell after the model files, and the reader hands them back exactly; a damaged
// package record is refused like any other damage, before anything is replaced.
TEST(SafetyBackup, APackageInFlightIsCarriedAndADamagedOneIsRefused) {
    struct ClearAfter {
        ~ClearAfter() { package_in_flight = PackageInFlight{}; }
    } clear_after;
    const PackageInFlight flight{1, PhotonState{1.5e14, 0.7, -0.3, 4.0}, 3, -1, 2, 1, 1};
    const int iphot = 10;
    auto write = [&] {
        set_model(SMALL, 0);
        for (int ir = 1; ir <= SMALL.nr; ++ir)
            for (int it = 1; it <= SMALL.nth2; ++it) photcount.ilast(it, ir) = (ir + it) % 2 == 0 ? iphot : ir;
        package_in_flight = flight;
        int seed = -3, toggle = 1;
        ran2(seed);
        backup(toggle, SMALL, seed, iphot, 1);
    };
    // After the record of the count of model files (none here): the package's integers, its position and
    // direction, and the last visitors.
    constexpr std::size_t R_FLIGHT_INTS = R_NFILES + 1, R_FLIGHT_DOUBLES = R_NFILES + 2, R_ILAST = R_NFILES + 3;
    {
        ScratchDir dir;
        write();
        const Records f = Records::of_file(kFile);
        EXPECT_EQ(f.word(R_HEAD, 1), 4u);
        EXPECT_EQ(f.recs.at(R_FLIGHT_INTS).len, 20u);
        EXPECT_EQ(f.recs.at(R_FLIGHT_DOUBLES).len, 32u);
        EXPECT_EQ(f.recs.at(R_ILAST).len, 4u * SMALL.nr * SMALL.nth2);
        clear_arrays();
        package_in_flight = PackageInFlight{};
        const Restored r = restore(SMALL, 1);
        EXPECT_EQ(r.version, 4);
        EXPECT_EQ(r.iphot, iphot);
        const PackageInFlight& p = package_in_flight;
        EXPECT_EQ(p.active, 1);
        EXPECT_EQ(std::memcmp(&p.pkg, &flight.pkg, sizeof p.pkg), 0);
        EXPECT_EQ(std::vector<int>({p.inucur, p.iqstate, p.ir, p.it, p.reemitted}),
                  std::vector<int>({flight.inucur, flight.iqstate, flight.ir, flight.it, flight.reemitted}));
        for (int ir = 1; ir <= SMALL.nr; ++ir)
            for (int it = 1; it <= SMALL.nth2; ++it)
                EXPECT_EQ(photcount.ilast(it, ir), (ir + it) % 2 == 0 ? iphot : ir) << ir << " " << it;
        EXPECT_EQ(photcount.nvisit(2, 3), 50302);  // the arrays follow as in format 3
    }
    const std::pair<const char*, std::function<void()>> damages[] = {
        {"frequency index 0", [] { edit_word(R_FLIGHT_INTS, 0, 0); }},
        {"frequency index beyond nfreq", [] { edit_word(R_FLIGHT_INTS, 0, SMALL.nfreq + 1); }},
        {"quantum state 3", [] { edit_word(R_FLIGHT_INTS, 1, 3); }},
        {"cell beyond nr", [] { edit_word(R_FLIGHT_INTS, 2, SMALL.nr + 1); }},
        {"cell beyond nth2", [] { edit_word(R_FLIGHT_INTS, 3, SMALL.nth2 + 1); }},
        {"re-emission flag 2", [] { edit_word(R_FLIGHT_INTS, 4, 2); }},
        {"radius NaN", [] { edit_word(R_FLIGHT_DOUBLES, 1, 0x7ff80000u); }},
        {"negative radius", [] { edit_word(R_FLIGHT_DOUBLES, 1, 0xc0000000u); }},
        {"last visitor after the package", [] { edit_word(R_ILAST, 3, iphot + 1); }},
    };
    for (const auto& [what, damage] : damages) {
        SCOPED_TRACE(what);
        ScratchDir dir;
        write();
        damage();
        clear_arrays();
        package_in_flight = PackageInFlight{};
        testing::internal::CaptureStdout();
        Restored r;
        r.nr = SMALL.nr;
        r.nth2 = SMALL.nth2;
        RunSettings settings = settings_for(1);
        EXPECT_STOP_CODE(
            read_safety_backup(r.toggle, r.nphot, r.nr, r.nth2, r.iphot, r.imethod, r.seed, driver_arrays.scatsrc,
                               driver_arrays.miquant, driver_arrays.tdust, r.iprogress, r.ibackup, settings),
            13);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("photon package in flight is damaged"), std::string::npos) << out;
        EXPECT_EQ(package_in_flight.active, 0);
        EXPECT_EQ(photcount.ilast(1, 1), 0);
    }
}
