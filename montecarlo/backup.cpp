// Safety backup of a Monte Carlo run, and the restart from it.
//
// Files in the working directory:
//   kivor_save_e.dat, kivor_save_o.dat  the two data files, written in turn (toggle 1: e, 0: o)
//   kivor_save.info                     the marker: line 1 "e" or "o", the data file completed last;
//                                       line 2 iphot and nphot. A finished run leaves the single line "-".
//
// In a parallel run of N > 1 ranks (parallel.h) every rank writes its own backups of its own packages,
// with its rank in the names: kivor_save_r3_e.dat, kivor_save_r3_o.dat, kivor_save_r3.info (nphot there
// is the rank's share). With every backup rank 0 also writes kivor_save_mpi.info, one line with N; a run
// of one rank removes that file when it writes a backup. A restart first compares the rank count that
// file records (1 when it is absent) with its own and refuses (stop code 13) to resume backups of a
// different count, which could not be continued exactly. One rank uses the names above unchanged.
//
// A data file is a sequence of unformatted sequential records, each framed by its length in bytes as a
// 4-byte little-endian integer before and after the data (the usual convention of sequential unformatted
// files, so that Fortran-style tools can read them). Integers are 32-bit, doubles 64-bit IEEE, both
// little-endian. Records, in order (nfreq = freq_nr, nspec = dust_nr_species, nsize = dust_nr_size):
//   1  iformat: 1 when the run has ifast = 0, 2 otherwise
//   2  nphot, nr, nth2, nspec
//   3  iphot (the package the resumed run launches first), the progress counter
//   4  35 integers: words 2..36 of randbk (seed, idum2, iy, iv(1..32))
//   5  imethod
//   scatsrc(inu, it, ir), one double per record, ir outermost, then it, inu innermost
//   miquant, as scatsrc, only when iquantum != 0
//   enerabs(isize, ispec, it, ir), one double per record, ir outermost, then it, ispec, isize innermost
//   enerlast (as enerabs) and enerspare (as scatsrc), only when iformat = 2
//   tdust, as enerabs
//   escount(inu, it), one integer per record, it outer, inu inner
//
// Robustness. A data file is written under a temporary name, flushed, synced to disk and closed, every
// write checked, and only then renamed onto its own name: a run killed while writing never damages the
// previous copy of that file. The marker is rewritten (also through a temporary file and a rename) only
// after its data file is complete, so it always names a complete file. A failed write stops the run
// (code 13) with a message naming the file, and leaves the marker as it was.
//
// Restart safety. The reader refuses (message, stop code 13) a backup that does not belong to the
// present model or is damaged, before it replaces anything of the present run (the framing of every
// record is checked in a first pass over the file): an iformat other than 1 or 2,
// sizes beyond the capacities or different from the present nr, nth2 and number of species, a file
// whose length differs from the one these sizes, the present frequency count and iquantum imply, a
// record with a wrong length marker, a file that ends early, and a generator state that no run can have
// produced (shuffle value iy or a table entry iv outside 0..2147483562).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/ffio.h"
#include "core/state.h"
#include "core/stop.h"
#include "montecarlo/montecarlo.h"
#include "montecarlo/parallel.h"
#include "nrecip/nrecip.h"

namespace kivor {

namespace {

constexpr const char* RANK_COUNT_FILE = "kivor_save_mpi.info";
constexpr int GEN_WORDS = 35;                   // words 2..36 of randbk
constexpr std::int32_t RAN2_IMM1 = 2147483562;  // largest value of iy and of the shuffle table entries

std::string marker_file_name() { return rank_file_name("kivor_save", ".info"); }
std::string data_file_name(int toggle) { return rank_file_name("kivor_save", toggle != 0 ? "_e.dat" : "_o.dat"); }

// ---- little-endian encoding ----
void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t get_u32(const unsigned char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(p[i]) << (8 * i);
    return v;
}
void put_f64(unsigned char* p, double d) {
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
double get_f64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

// ---- writing ----

// A file written completely or not at all: data go to `tmp`, which replaces `name` only after it has been
// flushed, synced and closed without error. Any failure removes the temporary file and stops the run
// with a message naming `name`.
struct SafeFile {
    std::string name;
    std::string tmp;
    std::FILE* f = nullptr;
};

[[noreturn]] void safe_fail(SafeFile& sf, int err) {
    if (sf.f) std::fclose(sf.f);
    sf.f = nullptr;
    std::remove(sf.tmp.c_str());
    say("ERROR: could not write file ", sf.name, " (", std::strerror(err), ")");
    stop_code(13);
}

void safe_open(SafeFile& sf, const std::string& name) {
    sf.name = name;
    sf.tmp = name + ".tmp";
    // A stale temporary (from a killed run) is replaced, never written through (it could be a link).
    std::remove(sf.tmp.c_str());
    sf.f = std::fopen(sf.tmp.c_str(), "wb");
    if (!sf.f) safe_fail(sf, errno);
}

void safe_write(SafeFile& sf, const void* data, std::size_t n) {
    errno = 0;
    if (std::fwrite(data, 1, n, sf.f) != n) safe_fail(sf, errno ? errno : EIO);
}

void safe_commit(SafeFile& sf) {
    if (std::fflush(sf.f) != 0 || std::ferror(sf.f)) safe_fail(sf, errno ? errno : EIO);
    if (fsync(fileno(sf.f)) != 0) safe_fail(sf, errno);
    const int rc = std::fclose(sf.f);
    sf.f = nullptr;
    if (rc != 0) safe_fail(sf, errno ? errno : EIO);
    if (std::rename(sf.tmp.c_str(), sf.name.c_str()) != 0) safe_fail(sf, errno);
    // Make the rename itself durable; a directory that cannot be synced does not make the file invalid.
    const int dfd = open(".", O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
}

// Records of one data file.
struct RecordWriter {
    SafeFile& sf;
    void ints(const std::int32_t* v, int n) {
        unsigned char buf[8 + 4 * 64];
        const std::uint32_t len = std::uint32_t(4 * n);
        put_u32(buf, len);
        for (int i = 0; i < n; ++i) put_u32(buf + 4 + 4 * i, std::uint32_t(v[i]));
        put_u32(buf + 4 + len, len);
        safe_write(sf, buf, 8 + len);
    }
    void one_double(double d) {
        unsigned char buf[16];
        put_u32(buf, 8);
        put_f64(buf + 4, d);
        put_u32(buf + 12, 8);
        safe_write(sf, buf, 16);
    }
    void one_int(std::int32_t v) { ints(&v, 1); }
};

void write_text_file(const std::string& name, const std::string& text) {
    SafeFile sf;
    safe_open(sf, name);
    safe_write(sf, text.data(), text.size());
    safe_commit(sf);
}

void write_marker_text(const std::string& text) { write_text_file(marker_file_name(), text); }

// The rank count of the backups: kivor_save_mpi.info holds it for more than one rank.
void record_backup_rank_count() {
    if (rank_count() == 1)
        std::remove(RANK_COUNT_FILE);
    else if (rank_index() == 0)
        write_text_file(RANK_COUNT_FILE, std::to_string(rank_count()) + "\n");
}

void check_backup_rank_count() {
    int saved = 1;
    if (file_exists(RANK_COUNT_FILE)) {
        FFReader r(RANK_COUNT_FILE);
        r.read(saved);
    }
    if (saved == rank_count()) return;
    say("ERROR: the safety backups here were written by a run on ", saved, " process(es),");
    say("       this run has ", rank_count(), ": restart with as many processes as before");
    say("Cannot restart simulation");
    stop_code(13);
}

// ---- reading ----

struct RecordReader {
    std::FILE* f;
    const char* name;

    [[noreturn]] void refuse(const std::string& what) {
        std::fclose(f);
        say("ERROR: the safety backup ", name, " cannot be used: ", what);
        say("Cannot restart simulation");
        stop_code(13);
    }
    void bytes(unsigned char* p, std::size_t n) {
        if (std::fread(p, 1, n, f) != n) refuse("the file ends early");
    }
    // One record of exactly n bytes.
    void record(unsigned char* p, std::uint32_t n) {
        unsigned char m[4];
        bytes(m, 4);
        if (get_u32(m) != n) refuse("a record has a wrong length marker");
        bytes(p, n);
        bytes(m, 4);
        if (get_u32(m) != n) refuse("a record has a wrong length marker");
    }
    void ints(std::int32_t* v, int n) {
        unsigned char buf[4 * 64];
        record(buf, std::uint32_t(4 * n));
        for (int i = 0; i < n; ++i) v[i] = std::int32_t(get_u32(buf + 4 * i));
    }
    double one_double() {
        unsigned char buf[8];
        record(buf, 8);
        return get_f64(buf);
    }
    std::int32_t one_int() {
        std::int32_t v;
        ints(&v, 1);
        return v;
    }
};

// Every array record of a data file, in the file's order (see the top of this file): `value` is called
// with each double, `count` with each escape count. The writer passes the arrays as const and reads the
// values; the reader passes them as they are and stores into them. Both walk this one function, so the
// order in which records are written is the order in which they are read back.
template <class FreqCells, class PopCells, class Counts, class OnValue, class OnCount>
void for_each_array_value(FreqCells& scatsrc, FreqCells& miquant, PopCells& enerabs, PopCells& enerlast,
                          FreqCells& enerspare, PopCells& tdust, Counts& escount, int iformat, int nr, int nth2,
                          OnValue&& value, OnCount&& count) {
    const int nfreq = ifrequencies.freq_nr;
    const int nspec = idust.dust_nr_species;
    const auto& nsize = idust.dust_nr_size;
    auto freq_cells = [&](FreqCells& a) {
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it)
                for (int inu = 1; inu <= nfreq; ++inu) value(a(inu, it, ir));
    };
    auto pop_cells = [&](PopCells& a) {
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it)
                for (int ispec = 1; ispec <= nspec; ++ispec)
                    for (int isize = 1; isize <= nsize(ispec); ++isize) value(a(isize, ispec, it, ir));
    };
    freq_cells(scatsrc);
    if (tempmode.iquantum != 0) freq_cells(miquant);
    pop_cells(enerabs);
    if (iformat == 2) {
        pop_cells(enerlast);
        freq_cells(enerspare);
    }
    pop_cells(tdust);
    for (int it = 1; it <= nth2; ++it)
        for (int inu = 1; inu <= nfreq; ++inu) count(escount(inu, it));
}

std::string padded80(const char* name) {
    std::string s(name);
    if (s.size() < 80) s.append(80 - s.size(), ' ');
    return s;
}

}  // namespace

// Write a safety backup of the run so far into kivor_save_e.dat (toggle != 0) or kivor_save_o.dat, then
// the marker naming it, and flip the toggle. The generator state is first copied into randbk (command
// word -123456 and one ran2 call, which draws nothing). enerabs, enerlast, enerspare and escount are
// taken from their blocks; enerlast and enerspare are written only when ifast != 0 (iformat 2), miquant
// only when iquantum != 0.
void make_safety_backup(int& toggle, int nphot, int nr, int nth2, int iphot, int imethod, int& iseed,
                        const CellFreqArray& scatsrc, const CellFreqArray& miquant, const TdustArray& tdust,
                        int iprogress, int ifast) {
    const int iformat = ifast != 0 ? 2 : 1;
    randbk.words(1) = -123456;
    ran2(iseed);

    const int nspec = idust.dust_nr_species;
    const auto& ma = mcarrays;

    SafeFile sf;
    safe_open(sf, data_file_name(toggle));
    RecordWriter w{sf};
    w.one_int(iformat);
    const std::int32_t sizes[4] = {nphot, nr, nth2, nspec};
    w.ints(sizes, 4);
    const std::int32_t counters[2] = {iphot, iprogress};
    w.ints(counters, 2);
    std::int32_t gen[GEN_WORDS];
    for (int k = 0; k < GEN_WORDS; ++k) gen[k] = randbk.words(2 + k);
    w.ints(gen, GEN_WORDS);
    w.one_int(imethod);

    for_each_array_value(scatsrc, miquant, ma.enerabs, ma.enerlast, ma.enerspare, tdust, mcescape.escount, iformat,
                         nr, nth2, [&](double v) { w.one_double(v); }, [&](int n) { w.one_int(n); });
    safe_commit(sf);
    record_backup_rank_count();

    write_marker_text(std::string(toggle != 0 ? "e" : "o") + "\n" + std::to_string(iphot) + " " +
                      std::to_string(nphot) + "\n");
    toggle = toggle != 0 ? 0 : 1;
}

// Mark the run as finished: kivor_save.info becomes the single line "-", so that a later restart refuses
// to run until the user puts e or o back at its first line.
void mark_safety_backup_finished() { write_marker_text("-\n"); }

// Read the backup that kivor_save.info names into these variables and arrays (and into enerabs,
// enerlast, enerspare, escount and dust_nr_species), restore the generator from it (command word 123456
// and one ran2 call, which sets seed and draws nothing), and flip the toggle so that the next backup goes
// to the other data file. nr and nth2 must be those of the present model on entry; the file must match
// them (see the top of this file). enerlast and enerspare are read only from a file of iformat 2 (they
// keep their values otherwise), miquant only when the present run has iquantum != 0.
void read_safety_backup(int& toggle, int& nphot, int& nr, int& nth2, int& iphot, int& imethod, int& seed,
                        CellFreqArray& scatsrc, CellFreqArray& miquant, TdustArray& tdust, int& iprogress) {
    check_backup_rank_count();
    const std::string marker_name = marker_file_name();
    if (!file_exists(marker_name)) {
        say("Could not find file ", marker_name);
        say("Cannot restart simulation");
        stop_code(13);
    }
    char c;
    {
        FFReader marker(marker_name);
        c = marker.read_first_char();
    }
    std::string name_text;
    if (c == 'e') {
        toggle = 1;
        name_text = data_file_name(1);
    } else if (c == 'o') {
        toggle = 0;
        name_text = data_file_name(0);
    } else {
        say("****************************************");
        say("----------------------------------------");
        say("----     RUN IS ALREADY FINISHED    ----");
        say("----       RESTART UNNECESSARY      ----");
        say("----------------------------------------");
        say(" (If you wish to restart anyway, then ");
        say("  you must put an e or o at the first ");
        say("  line of the ", marker_name, " file)");
        say(" ");
        say(" ");
        stop_text(" ");
    }
    const char* name = name_text.c_str();
    if (!file_exists(name)) {
        say("Could not find file ", padded80(name));
        say("Cannot restart simulation");
        stop_code(13);
    }
    std::FILE* f = std::fopen(name, "rb");
    if (!f) {
        say("ERROR: could not open file ", name, " (", std::strerror(errno), ")");
        say("Cannot restart simulation");
        stop_code(13);
    }
    RecordReader rd{f, name};

    // Header, into local values until it is known to fit the present model.
    const std::int32_t iformat = rd.one_int();
    if (iformat != 1 && iformat != 2) rd.refuse("unknown format " + std::to_string(iformat));
    std::int32_t sizes[4];
    rd.ints(sizes, 4);
    const int f_nphot = sizes[0], f_nr = sizes[1], f_nth2 = sizes[2], f_nspec = sizes[3];
    if (f_nr < 0 || f_nr > FRSIZE_X || f_nth2 < 0 || f_nth2 > FRSIZE_Y2 || f_nspec < 1 || f_nspec > DUST_SPECIES_MAX)
        rd.refuse("its sizes nr = " + std::to_string(f_nr) + ", nth2 = " + std::to_string(f_nth2) +
                  ", nspec = " + std::to_string(f_nspec) + " exceed the capacities");
    if (f_nr != nr || f_nth2 != nth2 || f_nspec != idust.dust_nr_species)
        rd.refuse("it was written for nr = " + std::to_string(f_nr) + ", nth2 = " + std::to_string(f_nth2) +
                  ", nspec = " + std::to_string(f_nspec) + ", the present model has nr = " + std::to_string(nr) +
                  ", nth2 = " + std::to_string(nth2) + ", nspec = " + std::to_string(idust.dust_nr_species));

    // The length the whole file must have for the present frequency count, sizes and iquantum.
    const int nfreq = ifrequencies.freq_nr;
    const int nspec = f_nspec;
    const auto& nsize = idust.dust_nr_size;
    long long npop = 0;
    for (int ispec = 1; ispec <= nspec; ++ispec) npop += nsize(ispec);
    const long long ncells = (long long)nr * nth2;
    const long long nfc = ncells * nfreq;
    long long ndouble = nfc + ncells * npop * 2;  // scatsrc, enerabs, tdust
    if (tempmode.iquantum != 0) ndouble += nfc;
    if (iformat == 2) ndouble += ncells * npop + nfc;
    const long long expected =
        (8 + 4) + (8 + 16) + (8 + 8) + (8 + 4 * GEN_WORDS) + (8 + 4) + ndouble * 16 + (long long)nth2 * nfreq * 12;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || (long long)st.st_size != expected)
        rd.refuse("its length does not fit the present model (grid, frequencies, species, iquantum)");

    std::int32_t counters[2];
    rd.ints(counters, 2);
    std::int32_t gen[GEN_WORDS];
    rd.ints(gen, GEN_WORDS);
    for (int k = 2; k < GEN_WORDS; ++k) {  // iy and iv(1..32)
        if (gen[k] < 0 || gen[k] > RAN2_IMM1) rd.refuse("the saved state of the random generator is damaged");
    }
    const std::int32_t f_imethod = rd.one_int();

    // Check every array record's framing before anything of the present run is replaced.
    const long arrays_start = std::ftell(f);
    for (long long k = 0; k < ndouble; ++k) rd.one_double();
    for (long long k = 0; k < (long long)nth2 * nfreq; ++k) rd.one_int();
    if (std::fseek(f, arrays_start, SEEK_SET) != 0) rd.refuse("the file cannot be read twice");

    nphot = f_nphot;
    idust.dust_nr_species = f_nspec;
    iphot = counters[0];
    iprogress = counters[1];
    imethod = f_imethod;
    for (int k = 0; k < GEN_WORDS; ++k) randbk.words(2 + k) = gen[k];

    auto& ma = mcarrays;
    for_each_array_value(scatsrc, miquant, ma.enerabs, ma.enerlast, ma.enerspare, tdust, mcescape.escount, iformat,
                         nr, nth2, [&](double& v) { v = rd.one_double(); }, [&](int& n) { n = rd.one_int(); });
    std::fclose(f);

    randbk.words(1) = 123456;
    ran2(seed);
    toggle = toggle != 0 ? 0 : 1;
}

}  // namespace kivor
