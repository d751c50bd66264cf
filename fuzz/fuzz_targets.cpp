#include "fuzz/fuzz_targets.h"

#include <fstream>
#include <iterator>

#include "dust/dust.h"
#include "main/driver.h"
#include "core/ffio.h"
#include "model/input.h"
#include "core/state.h"
#include "montecarlo/montecarlo.h"
#include "nrecip/nrecip.h"
#include "vstruct/vstruct.h"

namespace kivor::fuzz {

namespace fs = std::filesystem;

const std::vector<Target>& all_targets() {
    static const std::vector<Target> targets = {
        {"ffio", "tiny1", "fuzz.inp", Reader::ffio, 0},
        {"radius", "tiny1", "radius.inp", Reader::model, 0},
        {"theta", "tiny1", "theta.inp", Reader::model, 0},
        {"frequency", "tiny1", "frequency.inp", Reader::model, 0},
        {"dustopac", "tiny2", "dustopac.inp", Reader::model, 0},
        {"dustopac_1", "tiny1", "dustopac_1.inp", Reader::model, 0},
        {"dustopac_fwgt", "tiny1", "dustopac_fwgt.inp", Reader::model, 0},
        {"dustdens", "tiny2", "dustdens.inp", Reader::model, 0},
        {"starinfo", "tiny1", "starinfo.inp", Reader::model, 0},
        {"starspectrum", "tiny1", "starspectrum.inp", Reader::model, 0},
        {"external_meanint", "tiny1", "external_meanint.inp", Reader::model, 0},
        {"qplus", "tiny1", "qplus.inp", Reader::model, 0},
        {"quantsource", "tiny1", "quantsource.dat", Reader::model, -5},
        {"quantsrc", "tiny2", "quantsrc.dat", Reader::model, -11},
        {"vstruct", "tiny2", "vstruct.inp", Reader::vstruct, 0},
        {"params", "tiny1", "kivor.inp", Reader::params, 0},
        {"backup", "tiny1", "kivor_save_o.dat", Reader::backup, -5},
        {"backup_marker", "tiny1", "kivor_save.info", Reader::backup, -5},
    };
    return targets;
}

const Target* find_target(const std::string& name) {
    for (const Target& t : all_targets())
        if (name == t.name) return &t;
    return nullptr;
}

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The free-format reader on the bytes after the first: the first byte seeds a small generator that picks
// each next read (integers, doubles, mixed records, arrays, text lines, first characters, optional reads),
// so that the fuzzer can steer the mix of reads as well as the text.
void run_ffio(const std::string& file, std::uint8_t choice) {
    FFReader r(file);
    std::uint32_t s = choice * 2654435761u + 1u;
    int i = 0;
    double x = 0.0;
    double y = 0.0;
    double buf[8];
    for (int step = 0; step < 200 && !r.at_end(); ++step) {
        s = s * 1664525u + 1013904223u;
        switch ((s >> 24) % 8) {
            case 0: r.read(i); break;
            case 1: r.read(x); break;
            case 2: r.read(i, x); break;
            case 3: r.read(x, i, y); break;
            case 4: r.read_array(buf, 1 + int((s >> 16) % 8)); break;
            case 5: (void)r.read_line_text(); break;
            case 6: (void)r.read_first_char(); break;
            default: (void)r.try_read(i, x); break;
        }
        (void)r.line_number();
    }
}

// The model input and the Monte Carlo preparation, as a run does them before it writes or reads a backup;
// the preparation returns the sizes that the run passes to the backup.
int g_nr = 0;
int g_nth2 = 0;
void read_and_prepare_model(int iquantum) {
    tempmode.iquantum = iquantum;
    read_all();
    int imirt = 0;
    DriverArrays& a = driver_arrays;
    prep_monte_carlo(a.tdust, a.scatsrc, a.miquant, g_nr, g_nth2, imirt);
}

// The run settings under which the harnesses write and read backups (ifast = 1: all records).
RunSettings harness_settings() {
    return RunSettings{-12345, 1, 1, tempmode.iquantum, 1, 3000, 0.01, 0.009999999776482582, 100000.0};
}

// Two valid backups of the prepared model with distinct values in every array, e and o, both with
// ifast = 1 (all records); the marker ends up naming o. (The seeds of the backup harness include files
// of the older format 1, which cover both record sets.)
void write_valid_backups(int iquantum) {
    reset_model_state();
    read_and_prepare_model(iquantum);
    DriverArrays& a = driver_arrays;
    int seed = -12345;
    for (int ir = 1; ir <= g_nr; ++ir)
        for (int it = 1; it <= g_nth2; ++it) {
            for (int inu = 1; inu <= ifrequencies.freq_nr; ++inu) {
                a.scatsrc(inu, it, ir) = ran2(seed);
                a.miquant(inu, it, ir) = ran2(seed);
                mcarrays.enerspare(inu, it, ir) = ran2(seed);
                mcescape.escount(inu, it) = inu + it;
            }
            for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec) {
                a.tdust(1, ispec, it, ir) = 10.0 + 100.0 * ran2(seed);
                mcarrays.enerabs(1, ispec, it, ir) = ran2(seed);
                mcarrays.enerlast(1, ispec, it, ir) = ran2(seed);
            }
        }
    int toggle = 1;
    const RunSettings settings = harness_settings();
    make_safety_backup(toggle, 2000, g_nr, g_nth2, 700, 2, seed, a.scatsrc, a.miquant, a.tdust, 3, 0, settings);
    make_safety_backup(toggle, 2000, g_nr, g_nth2, 1400, 1, seed, a.scatsrc, a.miquant, a.tdust, 6, 5, settings);
}

}  // namespace

void prepare_model_dir(const Target& t, const fs::path& fixture_root) {
    for (const auto& e : fs::directory_iterator(fixture_root / t.fixture))
        if (e.is_regular_file())
            fs::copy_file(e.path(), e.path().filename(), fs::copy_options::overwrite_existing);
    if (t.reader == Reader::model && std::string(t.name) == "quantsrc") {
        // The second species becomes quantum-heated, so that the reader also normalises its spectra.
        std::string opac = slurp("dustopac.inp");
        opac.replace(opac.rfind("\n0 "), 3, "\n1 ");
        spit("dustopac.inp", opac);
    }
    if (t.reader == Reader::backup) write_valid_backups(t.iquantum);
}

std::optional<KivorStop> run_input(const Target& t, const std::uint8_t* data, std::size_t size) {
    reset_model_state();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        switch (t.reader) {
            case Reader::ffio: {
                // First byte: the choice of reads; the rest: the file.
                spit(t.file, bytes.empty() ? bytes : bytes.substr(1));
                run_ffio(t.file, bytes.empty() ? 0 : std::uint8_t(bytes[0]));
                break;
            }
            case Reader::model:
            case Reader::vstruct:
                spit(t.file, bytes);
                tempmode.iquantum = t.iquantum;
                read_all();
                calc_sigmadust();
                if (t.reader == Reader::vstruct) read_vstructinp();
                break;
            case Reader::params:
                spit(t.file, bytes);
                (void)read_run_parameters();
                break;
            case Reader::backup: {
                read_and_prepare_model(t.iquantum);
                spit(t.file, bytes);
                DriverArrays& a = driver_arrays;
                int toggle = 0, nphot = 0, iphot = 0, imethod = 0, seed = 0, iprogress = 0, ibackup = 0;
                int nr = g_nr;
                int nth2 = g_nth2;
                RunSettings settings = harness_settings();
                read_safety_backup(toggle, nphot, nr, nth2, iphot, imethod, seed, a.scatsrc, a.miquant, a.tdust,
                                   iprogress, ibackup, settings);
                break;
            }
        }
    } catch (const KivorStop& s) {
        return s;
    }
    return std::nullopt;
}

}  // namespace kivor::fuzz
