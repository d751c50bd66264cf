// Safety backup of a Monte Carlo run, and the restart from it.
//
// Files in the working directory:
//   kivor_save_e.dat, kivor_save_o.dat  the two data files, written in turn (toggle 1: e, 0: o)
//   kivor_save.info                     the marker: line 1 "e" or "o", the data file completed last;
//                                       line 2 iphot and nphot; line 3, only when they are not both 0,
//                                       the vertical-structure iteration and the retry flag of the run
//                                       (TransferLoopState), which the driver reads before the model;
//                                       with more than one rank, after these, the record of the rank's
//                                       blocks of packages, "blocks <work> <n> <b1> .. <bn>" (parallel.h).
//                                       A finished run leaves the single line "-". Any other first
//                                       character is a damaged marker: the restart is refused (code 13),
//                                       not taken for a finished run.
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
// little-endian. nfreq = freq_nr, nspec = dust_nr_species, nsize = dust_nr_size.
//
// Format 3, which this program writes for a backup between two packages (format 4, the same with the
// package in flight, for an interrupt inside a package's life). The last 4 bytes inside every record are the
// CRC-32 (the polynomial of zlib and IEEE 802.3) of the record's other bytes, so that a flipped bit in any
// stored value is found. Records, in order:
//   1  iformat (1 when the run has ifast = 0, 2 otherwise), the format version (3 or 4)
//   2  nphot, nr, nth2, nspec
//   3  iphot (the package the resumed run launches first), the progress counter, the backup counter the
//      resumed run starts with, the number of packages skipped so far, and of these (block mcskip) the
//      ones at a failed crossing, at a failed consistency check and the ones reported one by one
//   4  35 integers: words 2..36 of randbk (seed, idum2, iy, iv(1..32))
//   5  imethod
//   6  the run's settings (RunSettings): the seed variable at the start of the run, ifast, itempdecoup,
//      iquantum, istarsurf, ntemp, and iscat when it is not 0 (a record of 6 integers: iscat = 0)
//   7  enthres, temp0, temp1 (3 doubles)
//   8  the transfer loop (TransferLoopState): nphotdiff, nvstr, imrw, the iteration, the retry flag
//   9  errtol and the error in vertical structure before the iteration (2 doubles)
//   10 the number n of model input files (core/fingerprint.h)
//   then n records, one per file in the order read: its length in bytes and the FNV-1a hash of its
//      content (two 64-bit integers), then its name (the rest of the record)
//   only in format 4: the package that an interrupt stopped in its life (PackageInFlight), which the
//      resumed run continues first (iphot is its number), in three records: inucur, iqstate, ir, it,
//      reemitted (5 integers); r, theta, mu, phi (4 doubles); ilast(it, ir) of block photcount, the last
//      package that visited each cell, ir outer, it inner (nr nth2 integers in one record), so that the
//      cells it has visited already are not counted twice
//   scatsrc(inu, it, ir), one double per record, ir outermost, then it, inu innermost
//   miquant, as scatsrc, only when iquantum != 0
//   enerabs(isize, ispec, it, ir), one double per record, ir outermost, then it, ispec, isize innermost
//   enerlast (as enerabs) and enerspare (as scatsrc), only when iformat = 2
//   tdust, as enerabs
//   escount(inu, it), one integer per record, it outer, inu inner
//   nvisit(it, ir) of block photcount, the packages that visited each cell (the diffusion fix-up's
//      nphotdiff test), one integer per record, ir outer, it inner
//
// Format 2, written by earlier versions and still read, lacks records 8 and 9: its run is taken to be in
// the first transfer run of its loop, and a NOTE asks to make sure that nphotdiff, nvstr, errtol and
// imrw are those of the interrupted run.
//
// Format 1, written by earlier versions and still read: record 1 holds iformat alone, record 3 iphot and
// the progress counter; records 6 to 10, the file records and the visit counts are absent; no record has
// a checksum. A run resumed from it starts its visit counts and its skipped-package count from zero and
// its backup counter at 0, and its model input cannot be compared.
//
// Robustness. A data file is written under a temporary name, flushed, synced to disk and closed, every
// write checked, and only then renamed onto its own name: a run killed while writing never damages the
// previous copy of that file. The marker is rewritten (also through a temporary file and a rename) only
// after its data file is complete, so it always names a complete file. A failed write stops the run
// (code 13) with a message naming the file, and leaves the marker as it was.
//
// Restart safety. The reader refuses (message, stop code 13) a backup that does not belong to the
// present model or is damaged, before it replaces anything of the present run (the framing and checksum
// of every record are checked in a first pass over the file): an unknown format, sizes beyond the
// capacities or different from the present nr, nth2 and number of species, settings or model input files
// that differ from the present run's (each difference is named; nvstr and errtol may differ where the
// results stay those of an uninterrupted run with the present values, with a NOTE), a data file of
// another loop iteration than the marker names, a file whose length differs from the one these sizes,
// the present frequency count and iquantum imply, a record with a wrong length marker or checksum, a
// file that ends early, and a generator state that no run can have produced (shuffle value iy or a table
// entry iv outside 0..2147483562).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/ffio.h"
#include "core/fingerprint.h"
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
constexpr int FORMAT_VERSION = 3;
constexpr int FORMAT_VERSION_IN_FLIGHT = 4;  // format 3 with a package in flight
constexpr int MAX_INPUT_FILES = 4096;  // more model files than any model reads: a damaged count
constexpr int MAX_FILE_NAME = 4096;    // bytes of a file name in a file record

TransferLoopState present_loop{};  // set by the driver (set_transfer_loop_state)
TransferLoopState resumed_loop{};  // of the backup read last

std::string marker_file_name() { return rank_file_name("kivor_save", ".info"); }
std::string data_file_name(int toggle) { return rank_file_name("kivor_save", toggle != 0 ? "_e.dat" : "_o.dat"); }

// ---- little-endian encoding, checksum ----
void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t get_u32(const unsigned char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(p[i]) << (8 * i);
    return v;
}
void put_u64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint64_t get_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}
void put_f64(unsigned char* p, double d) { put_u64(p, std::bit_cast<std::uint64_t>(d)); }
double get_f64(const unsigned char* p) { return std::bit_cast<double>(get_u64(p)); }

// CRC-32 of zlib (reflected polynomial 0xEDB88320, initial and final value 0xFFFFFFFF).
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

std::uint32_t crc32_of(const unsigned char* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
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

// Records of one data file of format 2: the payload and its checksum between the length markers.
struct RecordWriter {
    SafeFile& sf;
    std::vector<unsigned char> buf;

    unsigned char* begin(std::size_t n) {
        buf.assign(n + 12, 0);
        put_u32(buf.data(), std::uint32_t(n + 4));
        return buf.data() + 4;
    }
    void end() {
        const std::size_t n = buf.size() - 12;
        put_u32(buf.data() + 4 + n, crc32_of(buf.data() + 4, n));
        put_u32(buf.data() + 8 + n, std::uint32_t(n + 4));
        safe_write(sf, buf.data(), buf.size());
    }
    void ints(const std::int32_t* v, int n) {
        unsigned char* p = begin(4 * std::size_t(n));
        for (int i = 0; i < n; ++i) put_u32(p + 4 * i, std::uint32_t(v[i]));
        end();
    }
    void doubles(const double* v, int n) {
        unsigned char* p = begin(8 * std::size_t(n));
        for (int i = 0; i < n; ++i) put_f64(p + 8 * i, v[i]);
        end();
    }
    void one_double(double d) { doubles(&d, 1); }
    void one_int(std::int32_t v) { ints(&v, 1); }
    void file_print(const InputFilePrint& f) {
        unsigned char* p = begin(16 + f.name.size());
        put_u64(p, f.size);
        put_u64(p + 8, f.hash);
        std::memcpy(p + 16, f.name.data(), f.name.size());
        end();
    }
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
    RecordReader(std::FILE* file, const char* file_name) : f(file), name(file_name) {}
    std::FILE* f;
    const char* name;
    int version = 1;  // 2: every record ends with its checksum
    long long nrecord = 0;

    [[noreturn]] void refuse(const std::string& what) {
        std::fclose(f);
        say("ERROR: the safety backup ", name, " cannot be used: ", what);
        say("Cannot restart simulation");
        stop_code(13);
    }
    void bytes(unsigned char* p, std::size_t n) {
        if (std::fread(p, 1, n, f) != n) refuse("the file ends early");
    }
    std::uint32_t marker() {
        unsigned char m[4];
        bytes(m, 4);
        return get_u32(m);
    }
    // The payload of the next record into buf; its length must be `n`, or lie in min..max when n < 0.
    void record(std::vector<unsigned char>& buf, long long n, long long min = 0, long long max = 0) {
        ++nrecord;
        const std::uint32_t extra = version >= 2 ? 4 : 0;
        const std::uint32_t len = marker();
        const long long payload = (long long)len - extra;
        if (len < extra || (n >= 0 && payload != n) || (n < 0 && (payload < min || payload > max)))
            refuse("a record has a wrong length marker");
        buf.resize(std::size_t(payload) + extra);
        bytes(buf.data(), buf.size());
        if (marker() != len) refuse("a record has a wrong length marker");
        if (extra != 0) {
            if (get_u32(buf.data() + payload) != crc32_of(buf.data(), std::size_t(payload)))
                refuse("record " + std::to_string(nrecord) + " is damaged (its checksum does not match)");
            buf.resize(std::size_t(payload));
        }
    }
    std::vector<unsigned char> scratch;
    void ints(std::int32_t* v, int n) {
        record(scratch, 4LL * n);
        for (int i = 0; i < n; ++i) v[i] = std::int32_t(get_u32(scratch.data() + 4 * i));
    }
    void doubles(double* v, int n) {
        record(scratch, 8LL * n);
        for (int i = 0; i < n; ++i) v[i] = get_f64(scratch.data() + 8 * i);
    }
    double one_double() {
        double d;
        doubles(&d, 1);
        return d;
    }
    std::int32_t one_int() {
        std::int32_t v;
        ints(&v, 1);
        return v;
    }
    InputFilePrint file_print() {
        record(scratch, -1, 16 + 1, 16 + MAX_FILE_NAME);
        return InputFilePrint{std::string(reinterpret_cast<const char*>(scratch.data()) + 16, scratch.size() - 16),
                              get_u64(scratch.data()), get_u64(scratch.data() + 8)};
    }
};

// Every array record of a data file, in the file's order (see the top of this file): `value` is called
// with each double, `count` with each escape and visit count. The writer passes the arrays as const and
// reads the values; the reader passes them as they are and stores into them. Both walk this one function,
// so the order in which records are written is the order in which they are read back.
template <class FreqCells, class PopCells, class Counts, class CellCounts, class OnValue, class OnCount>
void for_each_array_value(FreqCells& scatsrc, FreqCells& miquant, PopCells& enerabs, PopCells& enerlast,
                          FreqCells& enerspare, PopCells& tdust, Counts& escount, CellCounts& nvisit, int iformat,
                          int version, int nr, int nth2, OnValue&& value, OnCount&& count) {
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
    if (version >= 2)
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it) count(nvisit(it, ir));
}

std::string padded80(const char* name) {
    std::string s(name);
    if (s.size() < 80) s.append(80 - s.size(), ' ');
    return s;
}

// The differences between the settings and model input files that a backup was written for and the
// present run's, one text per difference (empty when they agree). The seed is not compared: the keyword
// iseed is not used by irestart = 1 and 3, and re-seeds the run by design with irestart = 2.
std::vector<std::string> differences(const RunSettings& saved, const RunSettings& now,
                                     const std::vector<InputFilePrint>& saved_files,
                                     const std::vector<InputFilePrint>& now_files) {
    std::vector<std::string> d;
    auto cmp_int = [&](const char* key, int then, int present) {
        if (then != present)
            d.push_back(std::string("kivor.inp: ") + key + " = " + std::to_string(present) + " now, " +
                        std::to_string(then) + " in the interrupted run");
    };
    auto cmp_double = [&](const char* key, double then, double present) {
        if (std::bit_cast<std::uint64_t>(then) != std::bit_cast<std::uint64_t>(present))
            d.push_back(std::string("kivor.inp: ") + key + " = " + format_double(present) + " now, " +
                        format_double(then) + " in the interrupted run");
    };
    cmp_int("ifast", saved.ifast, now.ifast);
    cmp_double("enthres", saved.enthres, now.enthres);
    cmp_int("itempdecoup", saved.itempdecoup, now.itempdecoup);
    cmp_int("iquantum", saved.iquantum, now.iquantum);
    cmp_int("istarsurf", saved.istarsurf, now.istarsurf);
    cmp_int("ntemp", saved.ntemp, now.ntemp);
    cmp_int("iscat", saved.iscat, now.iscat);
    cmp_double("temp0", saved.temp0, now.temp0);
    cmp_double("temp1", saved.temp1, now.temp1);
    // The copy of the original density that the vertical-structure iteration keeps is made by the run
    // from dustdens.inp (whose own entry is compared): only a change of its content is a difference, not
    // whether a run (one with nvstr = 0, or of format 2) recorded it.
    auto copy_made_by_the_run = [](const std::string& name) { return name == "dustdens_orig.inp"; };
    for (const InputFilePrint& s : saved_files) {
        const InputFilePrint* n = nullptr;
        for (const InputFilePrint& p : now_files)
            if (p.name == s.name) n = &p;
        if (!n) {
            if (!copy_made_by_the_run(s.name))
                d.push_back(s.name + " was read by the interrupted run, but is not read now");
        } else if (n->size != s.size || n->hash != s.hash) {
            d.push_back(s.name + " has changed since the backup was written");
        }
    }
    for (const InputFilePrint& p : now_files) {
        bool known = false;
        for (const InputFilePrint& s : saved_files) known = known || s.name == p.name;
        if (!known && !copy_made_by_the_run(p.name))
            d.push_back(p.name + " is read now, but was not read by the interrupted run");
    }
    return d;
}

// The differences of the transfer loop's keywords that make a resumed run's results differ from those of
// an uninterrupted run with the present keywords (one text each), and in `notes` the changes whose results
// stay those of such a run. nphotdiff decides which cells the diffusion fix-up treats after the Monte
// Carlo run, imrw how the packages walk: both must stay. nvstr may change as long as the iteration of the
// backup is still one of the run (the iterations before it are the same for either count). errtol may
// change in the first run of the loop, where it has not been used yet; later it has decided the earlier
// fix-ups and convergence tests, and the run would be a mixture.
std::vector<std::string> loop_differences(const TransferLoopState& saved, const TransferLoopState& now,
                                          std::vector<std::string>& notes) {
    std::vector<std::string> d;
    auto differ = [](const char* key, const std::string& present, const std::string& then) {
        return std::string("kivor.inp: ") + key + " = " + present + " now, " + then + " in the interrupted run";
    };
    if (saved.nphotdiff != now.nphotdiff)
        d.push_back(differ("nphotdiff", std::to_string(now.nphotdiff), std::to_string(saved.nphotdiff)) +
                    " (the diffusion fix-up would treat other cells)");
    if (saved.imrw != now.imrw)
        d.push_back(differ("imrw", std::to_string(now.imrw), std::to_string(saved.imrw)) +
                    " (the packages would walk differently)");
    if (saved.nvstr != now.nvstr) {
        if (now.nvstr < saved.iteration)
            d.push_back(differ("nvstr", std::to_string(now.nvstr), std::to_string(saved.nvstr)) +
                        " (the backup is of iteration " + std::to_string(saved.iteration) + ")");
        else
            notes.push_back("NOTE: kivor.inp has nvstr = " + std::to_string(now.nvstr) + ", the interrupted run had " +
                            std::to_string(saved.nvstr) + ": the resumed run iterates to nvstr = " +
                            std::to_string(now.nvstr));
    }
    if (std::bit_cast<std::uint64_t>(saved.errtol) != std::bit_cast<std::uint64_t>(now.errtol)) {
        if (saved.iteration > 0 || saved.retry > 0)
            d.push_back(differ("errtol", format_double(now.errtol), format_double(saved.errtol)) +
                        " (it has been used in this run already)");
        else
            notes.push_back("NOTE: kivor.inp has errtol = " + format_double(now.errtol) + ", the interrupted run had " +
                            format_double(saved.errtol) + ": the resumed run uses " + format_double(now.errtol));
    }
    return d;
}

}  // namespace

// Write a safety backup of the run so far into kivor_save_e.dat (toggle != 0) or kivor_save_o.dat, then
// the marker naming it, and flip the toggle. The generator state is first copied into randbk (command
// word -123456 and one ran2 call, which draws nothing). enerabs, enerlast, enerspare, escount, the visit
// counts and the skipped-package count are taken from their blocks, the model input files from the
// recorded fingerprint; enerlast and enerspare are written only when ifast != 0 (iformat 2), miquant only
// when iquantum != 0.
void make_safety_backup(int& toggle, int nphot, int nr, int nth2, int iphot, int imethod, int& iseed,
                        const CellFreqArray& scatsrc, const CellFreqArray& miquant, const TdustArray& tdust,
                        int iprogress, int ibackup, const RunSettings& settings) {
    const int iformat = settings.ifast != 0 ? 2 : 1;
    randbk.words(1) = -123456;
    ran2(iseed);

    const int nspec = idust.dust_nr_species;
    const auto& ma = mcarrays;

    SafeFile sf;
    safe_open(sf, data_file_name(toggle));
    RecordWriter w{sf, {}};
    const bool in_flight = package_in_flight.active == 1;
    const std::int32_t head[2] = {iformat, in_flight ? FORMAT_VERSION_IN_FLIGHT : FORMAT_VERSION};
    w.ints(head, 2);
    const std::int32_t sizes[4] = {nphot, nr, nth2, nspec};
    w.ints(sizes, 4);
    const std::int32_t counters[7] = {iphot,        iprogress,    ibackup,      photcount.nskip,
                                      mcskip.ncross, mcskip.ncheck, mcskip.nshown};
    w.ints(counters, 7);
    std::int32_t gen[GEN_WORDS];
    for (int k = 0; k < GEN_WORDS; ++k) gen[k] = randbk.words(2 + k);
    w.ints(gen, GEN_WORDS);
    w.one_int(imethod);
    const std::int32_t set_ints[7] = {settings.seed_start, settings.ifast, settings.itempdecoup, settings.iquantum,
                                      settings.istarsurf,  settings.ntemp, settings.iscat};
    w.ints(set_ints, settings.iscat != 0 ? 7 : 6);
    const double set_doubles[3] = {settings.enthres, settings.temp0, settings.temp1};
    w.doubles(set_doubles, 3);
    const TransferLoopState& loop = present_loop;
    const std::int32_t loop_ints[5] = {loop.nphotdiff, loop.nvstr, loop.imrw, loop.iteration, loop.retry};
    w.ints(loop_ints, 5);
    const double loop_doubles[2] = {loop.errtol, loop.vserr};
    w.doubles(loop_doubles, 2);
    const std::vector<InputFilePrint>& files = input_fingerprint();
    w.one_int(std::int32_t(files.size()));
    for (const InputFilePrint& f : files) w.file_print(f);
    if (in_flight) {
        const PackageInFlight& p = package_in_flight;
        const std::int32_t flight_ints[5] = {p.inucur, p.iqstate, p.ir, p.it, p.reemitted};
        w.ints(flight_ints, 5);
        const double flight_doubles[4] = {p.pkg.r, p.pkg.theta, p.pkg.mu, p.pkg.phi};
        w.doubles(flight_doubles, 4);
        std::vector<std::int32_t> ilast;
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it) ilast.push_back(photcount.ilast(it, ir));
        w.ints(ilast.data(), int(ilast.size()));
    }

    for_each_array_value(
        scatsrc, miquant, ma.enerabs, ma.enerlast, ma.enerspare, tdust, mcescape.escount, photcount.nvisit, iformat,
        FORMAT_VERSION, nr, nth2, [&](double v) { w.one_double(v); }, [&](int n) { w.one_int(n); });
    safe_commit(sf);
    record_backup_rank_count();

    // The third line only where the loop has moved on from its first run (older markers have two lines).
    std::string position;
    if (loop.iteration != 0 || loop.retry != 0)
        position = std::to_string(loop.iteration) + " " + std::to_string(loop.retry) + "\n";
    // With more than one rank a further line records the blocks of packages this rank has taken and its work
    // (parallel.h), which a resumed run needs to hand out the remaining blocks as the whole run would have.
    const std::string blocks = block_record_text();
    write_marker_text(std::string(toggle != 0 ? "e" : "o") + "\n" + std::to_string(iphot) + " " +
                      std::to_string(nphot) + "\n" + position + (blocks.empty() ? "" : blocks + "\n"));
    toggle = toggle != 0 ? 0 : 1;
}

// Mark the run as finished: kivor_save.info becomes the single line "-", so that a later restart refuses
// to run until the user puts e or o back at its first line.
void mark_safety_backup_finished() { write_marker_text("-\n"); }

std::string latest_backup_name(int toggle) { return data_file_name(toggle != 0 ? 0 : 1); }

// Read the backup that kivor_save.info names into these variables and arrays (and into enerabs,
// enerlast, enerspare, escount, the visit counts, the skipped-package count and dust_nr_species), restore
// the generator from it (command word 123456 and one ran2 call, which sets seed and draws nothing), and
// flip the toggle so that the next backup goes to the other data file. nr and nth2 must be those of the
// present model on entry, settings the present run's; the file must match them and the recorded model
// input (see the top of this file). enerlast and enerspare are read only from a file of iformat 2 (they
// keep their values otherwise), miquant only when the present run has iquantum != 0.
int read_safety_backup(int& toggle, int& nphot, int& nr, int& nth2, int& iphot, int& imethod, int& seed,
                       CellFreqArray& scatsrc, CellFreqArray& miquant, TdustArray& tdust, int& iprogress, int& ibackup,
                       RunSettings& settings) {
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
    if (rank_count() > 1 && (c == 'e' || c == 'o')) {
        // The record of this rank's blocks: the marker's third line, or its fourth after the loop's position.
        FFReader marker(marker_name);
        std::string line;
        for (int k = 0; k < 4 && !marker.at_end(); ++k) {
            line = marker.read_line_text();
            if (k >= 2 && line.rfind("blocks ", 0) == 0) break;
        }
        if (!restore_block_record(line)) {
            say("ERROR: ", marker_name, " holds no valid record of the blocks of photon packages of this process");
            say("   (its line \"blocks ...\", written by this version for a run of more than one process)");
            say("Cannot restart simulation");
            stop_code(13);
        }
    }
    std::string name_text;
    if (c == 'e') {
        toggle = 1;
        name_text = data_file_name(1);
    } else if (c == 'o') {
        toggle = 0;
        name_text = data_file_name(0);
    } else if (c != '-') {
        // Only a finished run writes anything but e or o, and it writes "-": another first character is a
        // damaged marker, which must not pass for a finished run (nor name a backup).
        char shown[8];
        if (c >= 0x21 && c <= 0x7e)
            std::snprintf(shown, sizeof shown, "'%c'", c);
        else
            std::snprintf(shown, sizeof shown, "byte %02X", unsigned(static_cast<unsigned char>(c)));
        say("ERROR: the backup marker ", marker_name, " is damaged: its first line begins with ", shown, ",");
        say("       where a run writes e or o (the backup to resume) or - (a finished run)");
        say("       Put e or o at its first line to resume from ", data_file_name(1), " or ", data_file_name(0),
            ",");
        say("       or start a fresh run (irestart = 0)");
        say("Cannot restart simulation");
        stop_code(13, marker_name + " is damaged (its first line begins with " + shown +
                          "): put e or o at its first line to name the backup to resume, or set irestart = 0.");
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
    RecordReader rd(f, name);

    // Header, into local values until it is known to fit the present model. The length of the first
    // record tells the format: 4 bytes (iformat alone) in format 1, 12 (two integers and a checksum) in 2.
    const std::uint32_t first_len = rd.marker();
    if (first_len == 12) {
        rd.version = 2;
    } else if (first_len != 4) {
        rd.refuse("unknown format (a first record of " + std::to_string(first_len) + " bytes)");
    }
    if (std::fseek(f, 0, SEEK_SET) != 0) rd.refuse("the file cannot be read");
    std::int32_t head[2] = {0, 1};
    rd.ints(head, rd.version >= 2 ? 2 : 1);
    const std::int32_t iformat = head[0];
    if (rd.version >= 2) {
        if (head[1] != 2 && head[1] != FORMAT_VERSION && head[1] != FORMAT_VERSION_IN_FLIGHT)
            rd.refuse("unknown format version " + std::to_string(head[1]));
        rd.version = head[1];
    }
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
    std::int32_t counters[7] = {0, 0, 0, 0, 0, 0, 0};  // format 1: the counters after the second are 0
    rd.ints(counters, rd.version >= 2 ? 7 : 2);
    // With more than one rank nphot is the rank's nominal share, and the blocks it takes may give it more
    // packages, at most all of the run's (no share is more than one above another's).
    const long long iphot_max = (f_nphot + 1LL) * rank_count();
    if (counters[0] < 1 || counters[0] > iphot_max || counters[2] < 0 || counters[3] < 0 || counters[4] < 0 ||
        counters[5] < 0 || counters[6] < 0 || counters[4] + (long long)counters[5] != counters[3])
        rd.refuse("its package counters are damaged");
    std::int32_t gen[GEN_WORDS];
    rd.ints(gen, GEN_WORDS);
    for (int k = 2; k < GEN_WORDS; ++k) {  // iy and iv(1..32)
        if (gen[k] < 0 || gen[k] > RAN2_IMM1) rd.refuse("the saved state of the random generator is damaged");
    }
    const std::int32_t f_imethod = rd.one_int();

    TransferLoopState saved_loop = present_loop;  // format 1 and 2: taken as the first run of the loop
    saved_loop.iteration = saved_loop.retry = 0;
    saved_loop.vserr = 0.0;
    std::vector<std::string> loop_notes;
    if (rd.version >= 2) {
        std::int32_t set_ints[7] = {0, 0, 0, 0, 0, 0, 0};  // 6 of them: iscat = 0
        rd.record(rd.scratch, -1, 4 * 6, 4 * 7);
        if (rd.scratch.size() % 4 != 0) rd.refuse("a record has a wrong length marker");
        for (std::size_t i = 0; i < rd.scratch.size() / 4; ++i)
            set_ints[i] = std::int32_t(get_u32(rd.scratch.data() + 4 * i));
        double set_doubles[3];
        rd.doubles(set_doubles, 3);
        const RunSettings saved{set_ints[0], set_ints[1],    set_ints[2],    set_ints[3],   set_ints[4],
                                set_ints[5], set_doubles[0], set_doubles[1], set_doubles[2], set_ints[6]};
        if (rd.version >= 3) {
            std::int32_t loop_ints[5];
            rd.ints(loop_ints, 5);
            double loop_doubles[2];
            rd.doubles(loop_doubles, 2);
            saved_loop = TransferLoopState{loop_ints[0], loop_ints[1], loop_ints[2], loop_doubles[0],
                                           loop_ints[3], loop_ints[4], loop_doubles[1]};
            if (saved_loop.iteration < 0 || saved_loop.retry < 0 || saved_loop.retry > 1)
                rd.refuse("its transfer-loop record is damaged");
        }
        const std::int32_t nfiles = rd.one_int();
        if (nfiles < 0 || nfiles > MAX_INPUT_FILES) rd.refuse("its count of model input files is damaged");
        std::vector<InputFilePrint> saved_files;
        for (int k = 0; k < nfiles; ++k) saved_files.push_back(rd.file_print());
        std::vector<std::string> diff = differences(saved, settings, saved_files, input_fingerprint());
        if (rd.version >= 3) {
            const std::vector<std::string> loop_diff = loop_differences(saved_loop, present_loop, loop_notes);
            diff.insert(diff.end(), loop_diff.begin(), loop_diff.end());
        }
        if (!diff.empty()) {
            std::fclose(f);
            say("ERROR: the safety backup ", name, " was written for another model input:");
            for (const std::string& d : diff) say("       ", d);
            say("       Restore these inputs to resume the run, or start a fresh run (irestart = 0)");
            say("Cannot restart simulation");
            stop_code(13);
        }
        settings.seed_start = saved.seed_start;
    }

    if (saved_loop.iteration != present_loop.iteration || saved_loop.retry != present_loop.retry)
        rd.refuse("it was written in vertical-structure iteration " + std::to_string(saved_loop.iteration) +
                  (saved_loop.retry != 0 ? " (repeated run)" : "") + ", but " + marker_name + " names iteration " +
                  std::to_string(present_loop.iteration) + (present_loop.retry != 0 ? " (repeated run)" : ""));

    // The package in flight (format 4), into local values until the whole file is checked.
    PackageInFlight flight{};
    std::vector<std::int32_t> ilast;
    if (rd.version == FORMAT_VERSION_IN_FLIGHT) {
        std::int32_t fi[5];
        rd.ints(fi, 5);
        double fd[4];
        rd.doubles(fd, 4);
        ilast.resize(std::size_t(nr) * std::size_t(nth2));
        rd.ints(ilast.data(), int(ilast.size()));
        flight = PackageInFlight{1, PhotonState{fd[0], fd[1], fd[2], fd[3]}, fi[0], fi[1], fi[2], fi[3], fi[4]};
        bool ok = fi[0] >= 1 && fi[0] <= ifrequencies.freq_nr && fi[1] >= -1 && fi[1] <= 2 && fi[2] >= 0 &&
                  fi[2] <= nr && fi[3] >= 0 && fi[3] <= nth2 && (fi[4] == 0 || fi[4] == 1) && fd[0] > 0.0 &&
                  fd[0] < 1e29;
        for (double d : fd) ok = ok && std::isfinite(d);
        for (std::int32_t v : ilast) ok = ok && v >= 0 && v <= counters[0];
        if (!ok || counters[0] > f_nphot) rd.refuse("its photon package in flight is damaged");
    }

    // The length the rest of the file must have for the present frequency count, sizes and iquantum.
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
    const long long nint = (long long)nth2 * nfreq + (rd.version >= 2 ? ncells : 0);
    const long long extra = rd.version >= 2 ? 4 : 0;
    const long arrays_start = std::ftell(f);
    const long long expected = arrays_start + ndouble * (16 + extra) + nint * (12 + extra);
    struct stat st;
    if (arrays_start < 0 || fstat(fileno(f), &st) != 0 || (long long)st.st_size != expected)
        rd.refuse("its length does not fit the present model (grid, frequencies, species, iquantum)");

    // Check every array record's framing and checksum before anything of the present run is replaced.
    const long long header_records = rd.nrecord;
    for (long long k = 0; k < ndouble; ++k) rd.one_double();
    for (long long k = 0; k < nint; ++k) rd.one_int();
    if (std::fseek(f, arrays_start, SEEK_SET) != 0) rd.refuse("the file cannot be read twice");
    rd.nrecord = header_records;

    nphot = f_nphot;
    idust.dust_nr_species = f_nspec;
    iphot = counters[0];
    iprogress = counters[1];
    ibackup = counters[2];
    photcount.nskip = counters[3];
    mcskip = McSkip{counters[4], counters[5], counters[6]};
    package_in_flight = flight;
    if (flight.active == 1) {
        std::size_t k = 0;
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nth2; ++it) photcount.ilast(it, ir) = ilast[k++];
    }
    imethod = f_imethod;
    for (int k = 0; k < GEN_WORDS; ++k) randbk.words(2 + k) = gen[k];

    auto& ma = mcarrays;
    for_each_array_value(
        scatsrc, miquant, ma.enerabs, ma.enerlast, ma.enerspare, tdust, mcescape.escount, photcount.nvisit, iformat,
        rd.version, nr, nth2, [&](double& v) { v = rd.one_double(); }, [&](int& n) { n = rd.one_int(); });
    std::fclose(f);

    randbk.words(1) = 123456;
    ran2(seed);
    toggle = toggle != 0 ? 0 : 1;
    resumed_loop = saved_loop;
    for (const std::string& n : loop_notes) say(n);
    if (rd.version == 2) {
        say("NOTE: the safety backup has the format 2 of an earlier version, which does not record");
        say("      nphotdiff, nvstr, errtol and imrw: make sure they are those of the interrupted run,");
        say("      and that it was in its first transfer run (not a later vertical-structure iteration)");
    }
    return rd.version;
}

void set_transfer_loop_state(const TransferLoopState& s) { present_loop = s; }
const TransferLoopState& transfer_loop_state() { return present_loop; }
const TransferLoopState& resumed_transfer_loop_state() { return resumed_loop; }

void peek_safety_backup_position(int& iteration, int& retry) {
    iteration = 0;
    retry = 0;
    const std::string name = marker_file_name();
    if (!file_exists(name)) return;
    FFReader marker(name);
    const char c = marker.read_first_char();
    if (c != 'e' && c != 'o') return;
    // Lines 2 and 3 as text: only two integers on line 3 name a position (a marker edited by hand to
    // hold just its letter is the first run of the loop, and the data file is checked against it).
    if (marker.at_end()) return;
    (void)marker.read_line_text();
    if (marker.at_end()) return;
    const std::string line = marker.read_line_text();
    const std::size_t b = line.find_first_not_of(" \t");
    const std::size_t m = b == std::string::npos ? b : line.find_first_of(" \t", b);
    const std::size_t b2 = m == std::string::npos ? m : line.find_first_not_of(" \t", m);
    if (b2 == std::string::npos) return;
    const std::size_t e2 = line.find_first_of(" \t\r", b2);
    int k = 0, r = 0;
    if (!parse_int_text(std::string_view(line).substr(b, m - b), k) ||
        !parse_int_text(std::string_view(line).substr(b2, e2 == std::string::npos ? e2 : e2 - b2), r))
        return;
    iteration = k;
    retry = r;
}

}  // namespace kivor
