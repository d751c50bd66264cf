// The results of kivor that the observer needs: dusttemp_final.dat and scatsource.dat.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/ffio.h"
#include "core/state.h"
#include "observe/observe.h"

namespace kivor::observe {

namespace {

// Only the counts in the headers reach this test, so results of another run on a grid of the same
// shape pass it. load_model holds the exception back until check_provenance has compared the files
// with the run's record, which may give a more exact reason.
[[noreturn]] void mismatch(const std::string& file) {
    throw std::runtime_error(file + " was written for another model (its header does not match the grid, "
                                    "the frequencies or the dust species of the input files): run kivor again");
}

// Six significant digits keep a tiny value readable: -1e-20 prints as "-1e-20", where
// std::to_string would give "-0.000000".
std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// What is wrong with a value that is not a finite number >= 0.
const char* kind_of(double v) { return std::isfinite(v) ? "below 0" : "not a finite number"; }

}  // namespace

// The grid, frequencies and dust species must already be in the global state, which load_model
// fills with read_all first. Either both files pass every check or an exception leaves no partial
// result.
ModelResults read_model_results() {
    const int nr = irsi.nr;
    // Rows of one hemisphere, the middle one included when ntheta is odd: 5 and 6 both give 3.
    const int nth2 = (irsi.ntheta + 1) / 2;
    const int ncell = nr * nth2;
    const int nspec = idust.dust_nr_species;
    ModelResults res;

    // dusttemp_final.dat: "nspec nr nth2 1", then per species its size count and the temperatures, ir
    // outer, it inner.
    {
        FFReader f("dusttemp_final.dat");
        int ns = 0, n1 = 0, n2 = 0, one = 0;
        f.read(ns, n1, n2, one);
        if (ns != nspec || n1 != nr || n2 != nth2) mismatch("dusttemp_final.dat");
        int npop = 0;
        // The array is sized before the first species is read, so the total comes from the model's
        // own size counts; each count in the file is then held against them.
        for (int ispec = 1; ispec <= nspec; ++ispec) npop += idust.dust_nr_size(ispec);
        res.tdust.assign(std::size_t(npop) * std::size_t(ncell), 0.0);
        int pop = 0;
        for (int ispec = 1; ispec <= nspec; ++ispec) {
            int nsize = 0;
            f.read(nsize);
            if (nsize != idust.dust_nr_size(ispec)) mismatch("dusttemp_final.dat");
            // pop runs on across species: after a species with 2 sizes, the next one starts at pop
            // = 2.
            for (int isize = 1; isize <= nsize; ++isize, ++pop)
                for (int ir = 1; ir <= nr; ++ir)
                    for (int it = 1; it <= nth2; ++it) {
                        double t = 0.0;
                        f.read_unchecked(t);
                        // The negated comparison also catches NaN, for which t >= 0.0 is false;
                        // zero is accepted.
                        if (!(t >= 0.0) || !std::isfinite(t))
                            throw std::runtime_error("dusttemp_final.dat: the temperature of cell ir = " +
                                                     std::to_string(ir) + ", it = " + std::to_string(it) + " is " +
                                                     number_text(t) + " K, " + kind_of(t) + ": run kivor again");
                        // The cell number is 0-based with the theta row fastest, as ray_segments
                        // counts it: with nth2 = 3, ir = 2 and it = 1 give cell 3.
                        res.tdust[std::size_t(pop) * std::size_t(ncell) + std::size_t((ir - 1) * nth2 + (it - 1))] = t;
                    }
        }
        res.npop = npop;
    }
    // scatsource.dat: "freq_nr nr nth2 1", then alpha_s J_nu, inu outer, it middle, ir inner.
    {
        const int nfr = ifrequencies.freq_nr;
        FFReader f("scatsource.dat");
        int n0 = 0, n1 = 0, n2 = 0, one = 0;
        f.read(n0, n1, n2, one);
        if (n0 != nfr || n1 != nr || n2 != nth2) mismatch("scatsource.dat");
        res.jscat.assign(std::size_t(ncell) * std::size_t(nfr), 0.0);
        for (int inu = 1; inu <= nfr; ++inu)
            for (int it = 1; it <= nth2; ++it)
                for (int ir = 1; ir <= nr; ++ir) {
                    double v = 0.0;
                    f.read_unchecked(v);
                    if (!(v >= 0.0) || !std::isfinite(v))
                        throw std::runtime_error(
                            "scatsource.dat: the scattering source of cell ir = " + std::to_string(ir) +
                            ", it = " + std::to_string(it) + " at frequency " + std::to_string(inu) + " is " +
                            number_text(v) + ", " + kind_of(v) + ": run kivor again");
                    // The file runs through all cells at one frequency, but the array keeps the
                    // frequencies of one cell together. With nth2 = 3 and nfr = 10, ir = 2, it =
                    // 1, inu = 4 goes to 3 * 10 + 3 = 33.
                    res.jscat[std::size_t((ir - 1) * nth2 + (it - 1)) * std::size_t(nfr) + std::size_t(inu - 1)] = v;
                }
    }
    return res;
}

}  // namespace kivor::observe
