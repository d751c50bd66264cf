// The optional source inputs: an external radiation field, an internal heat source and the emission of
// quantum-heated grains. A missing optional file means that source is zero (except quantsrc.dat, which
// iquantum = -11 requires). Header counts are checked against the grid before any value is read.
#include "model/sources.h"

#include <cmath>
#include <string>

#include "core/ffio.h"
#include "core/state.h"
#include "core/stop.h"

namespace kivor {

namespace {

// external_meanint.inp: the count (must equal freq_nr), then (nu, J_ext) per frequency. The frequencies
// must match the grid to 0.0001 relative, ten times stricter than the stellar spectrum.
void read_external_meanint() {
    const int nf = ifrequencies.freq_nr;
    if (!optional_input_present("external_meanint.inp")) {
        say("NOTE: No file external_meanint.inp found.");
        say("      Assuming that extradfield=0.0...");
        // Sets entries 1..nf and no others, so anything stored beyond the current frequency count
        // stays as it was.
        for (int inu = 1; inu <= nf; ++inu) radbound.J_ext(inu) = 0.0;
        return;
    }
    say("Found external_meanint.inp. Reading...");
    FFReader f("external_meanint.inp");
    int n = 0;
    f.read(n);
    // The count is compared before the pairs are read. With another count, the loop below would
    // stop short of the file's end or run past it.
    if (n != nf) {
        say("ERROR reading external_meanint.inp.");
        say("      Nr of freq not equal to that of ", "frequency.inp");
        stop_plain("external_meanint.inp gives " + std::to_string(n) + " frequencies, frequency.inp " +
                   std::to_string(nf) + ": write the external field on the grid of frequency.inp.");
    }
    f.expect_records(nf);
    for (int inu = 1; inu <= nf; ++inu) {
        double freq = 0.0;
        // The intensity goes straight into radbound and is checked afterwards, so a rejected value
        // is already stored when the run stops. freq serves the comparison alone: the model keeps
        // its own frequencies.nu.
        f.read(freq, radbound.J_ext(inu));
        const double nu = frequencies.nu(inu);
        // The difference is divided by the sum of the two frequencies, not by one of them. For nu
        // = 1.0e12, a file value of 1.0001e12 gives 1e8 / 2.0001e12 = 0.00005 and passes, while
        // 1.0003e12 gives 3e8 / 2.0003e12 = 0.00015 and stops the run.
        if (std::fabs(freq - nu) / (freq + nu) > 0.0001) {
            say("ERROR while reading external_meanint.inp.");
            say("      Frequency grid not consistent with");
            say("      that of frequency.inp.");
            stop_plain("external_meanint.inp gives the frequency " + format_double(freq) + " where frequency.inp has " +
                       format_double(nu) + ": write the external field on the grid of frequency.inp (to 0.01 %).");
        }
        // Zero is accepted, so a field may be switched off at single frequencies.
        if (radbound.J_ext(inu) < 0.0) {
            say("ERROR: external_meanint.inp, line ", f.line_number(), ": the mean intensity is negative: ",
                radbound.J_ext(inu));
            stop_plain("external_meanint.inp gives a negative mean intensity " + format_double(radbound.J_ext(inu)) +
                       " (frequency " + std::to_string(inu) + "): give values of 0 or more in erg/s/cm^2/Hz/sr.");
        }
    }
}

// qplus.inp: "nr ntheta/2", then the heat source per volume [erg/s/cm^3], radial column outer, theta row
// inner.
void read_qplus() {
    const int nr = irsi.nr;
    // The file covers half the theta rows of the grid: ntheta = 60 needs a header of 30. The
    // division is between integers, so an odd ntheta rounds down.
    const int nth2 = irsi.ntheta / 2;
    if (!optional_input_present("qplus.inp")) {
        say("NOTE: No file qplus.inp found.");
        say("      Assuming that qplus=0.0...");
        // Unlike J_ext above, the whole array is cleared here, including cells outside the current
        // grid.
        qpl.qplus.fill(0.0);
        return;
    }
    say("Found qplus.inp. Reading...");
    FFReader f("qplus.inp");
    int nrq = 0;
    int ntq = 0;
    f.read(nrq, ntq);
    // Both sizes must match. The values carry no cell indices, so their position in the file alone
    // decides which cell they belong to.
    if (nrq != nr || ntq != nth2) {
        say("ERROR: qplus.inp has different R and/or ");
        say("       theta grid size as the rest.");
        stop_plain("qplus.inp is written for a grid of " + std::to_string(nrq) + " radii and " + std::to_string(ntq) +
                   " theta rows, but the model has " + std::to_string(nr) + " and " + std::to_string(nth2) +
                   ": write the heat source for this grid.");
    }
    // The cast comes first so that the product is formed in 64 bits; as a plain int product it
    // could overflow on a large grid.
    f.expect_records((long long)nr * nth2);
    for (int ir = 1; ir <= nr; ++ir)
        for (int it = 1; it <= nth2; ++it) {
            // The array takes the theta row first, although the file runs through the rows within
            // one radius. With 3 theta rows, the fourth value read is qplus(1, 2), the first row
            // of the second radius.
            f.read(qpl.qplus(it, ir));
            if (qpl.qplus(it, ir) < 0.0) {
                say("ERROR: qplus.inp, line ", f.line_number(), ": the heat source of cell ir = ", ir, ", it = ", it,
                    " is negative: ", qpl.qplus(it, ir));
                stop_plain("qplus.inp gives a negative heat source " + format_double(qpl.qplus(it, ir)) +
                           " (cell ir = " + std::to_string(ir) + ", it = " + std::to_string(it) +
                           "): give 0 or more erg/s/cm^3 (the transport has no cooling sources).");
            }
        }
}

// quantsource.dat: "freq_nr nr ntheta/2 <unused>", then emisquant, frequency outer, theta row middle,
// radial column inner.
void read_quantsource() {
    // Returning without touching emisquant is enough because read_optional_sources has already
    // filled it with zeros. A new caller would have to clear the array first.
    if (!optional_input_present("quantsource.dat")) {
        say("NOTE: No file quantsource.dat found.");
        say("      Assuming that quantsource=0.0...");
        return;
    }
    say("Found quantsource.dat. Reading...");
    const int nf = ifrequencies.freq_nr;
    const int nr = irsi.nr;
    const int nth2 = irsi.ntheta / 2;
    FFReader f("quantsource.dat");
    int nfq = 0;
    int nrq = 0;
    int ntq = 0;
    int unused = 0;
    // The fourth header number is read to get past it, and is neither compared nor kept.
    f.read(nfq, nrq, ntq, unused);
    if (nfq != nf || nrq != nr || ntq != nth2) {
        say("ERROR: quantsource.dat has different R");
        say("and/or theta and/or freq grid size");
        say("as the rest.");
        stop_plain("quantsource.dat is written for " + std::to_string(nfq) + " frequencies, " + std::to_string(nrq) +
                   " radii and " + std::to_string(ntq) + " theta rows, but the model has " + std::to_string(nf) + ", " +
                   std::to_string(nr) + " and " + std::to_string(nth2) + ": write it for this grid.");
    }
    f.expect_records((long long)nf * nth2 * nr);
    // Radius runs fastest here, the reverse of qplus.inp. With nr = 3, the fourth value read
    // belongs to it = 2, ir = 1 of the first frequency.
    for (int inu = 1; inu <= nf; ++inu)
        for (int it = 1; it <= nth2; ++it)
            for (int ir = 1; ir <= nr; ++ir) {
                // v refers to the array element itself, so reading into it stores the value.
                double& v = emsqt.emisquant(inu, it, ir);
                f.read(v);
                if (v < 0.0) {
                    say("ERROR: quantsource.dat, line ", f.line_number(), ": the emission is negative: ", v);
                    stop_plain("quantsource.dat gives a negative emission " + format_double(v) + " (line " +
                               std::to_string(f.line_number()) + "): give values of 0 or more.");
                }
            }
}

// quantsrc.dat: "freq_nr nspec nr ntheta/2 <unused>", then per species its size count (must equal the
// opacity setup's) and the values, size, frequency, theta row, radial column (innermost). No value may be
// negative. For every species marked as quantum-heated the spectrum of each cell is normalised to a unit
// frequency integral; a cell with a zero integral stops with code 29445.
void read_quantsrc() {
    // The quantum source has no zero default in this mode: a zero spectrum could not be normalised
    // below, so a missing file ends the run here.
    if (!optional_input_present("quantsrc.dat")) {
        say("NOTE: No file quantsrc.dat found.");
        stop_code(87376, "iquantum = -11 in kivor.inp needs the per-species quantum source quantsrc.dat, which is "
                         "missing: provide quantsrc.dat or choose another iquantum.");
    }
    say("Reading quantsrc.dat...");
    const int nf = ifrequencies.freq_nr;
    const int nr = irsi.nr;
    const int nth2 = irsi.ntheta / 2;
    const int nspec = idust.dust_nr_species;
    FFReader f("quantsrc.dat");
    int nfq = 0;
    int nsq = 0;
    int nrq = 0;
    int ntq = 0;
    int unused = 0;
    f.read(nfq, nsq, nrq, ntq, unused);
    if (nrq != nr || ntq != nth2 || nfq != nf || nsq != nspec) {
        say("ERROR: quantsrc.dat has different R");
        say("and/or theta and/or freq grid size");
        say("and/or nspec as the rest.");
        stop_plain("quantsrc.dat is written for " + std::to_string(nfq) + " frequencies, " + std::to_string(nsq) +
                   " species, " + std::to_string(nrq) + " radii and " + std::to_string(ntq) +
                   " theta rows, but the model has " + std::to_string(nf) + ", " + std::to_string(nspec) + ", " +
                   std::to_string(nr) + " and " + std::to_string(nth2) + ": write it for this model.");
    }
    // Per species its size count and at most DUST_SIZE_MAX tables (a larger count is refused below).
    f.expect_records((long long)nspec * (1 + (long long)DUST_SIZE_MAX * nf * nth2 * nr));
    auto& q = qauntsnew.quantsrc;
    for (int ispec = 1; ispec <= nspec; ++ispec) {
        int nsize = 0;
        f.read(nsize);
        // Each size count stands directly before its species' values, so it has to be checked
        // before that block is read. A different count would make the reader take values of one
        // species for those of the next.
        if (nsize != idust.dust_nr_size(ispec)) {
            say("ERROR: quantsrc.dat has different");
            say("nsize than the rest.");
            stop_code(64664, "quantsrc.dat gives " + std::to_string(nsize) + " grain sizes for species " +
                                 std::to_string(ispec) + ", its opacity file " +
                                 std::to_string(idust.dust_nr_size(ispec)) + ": write quantsrc.dat for these opacities.");
        }
        for (int isize = 1; isize <= nsize; ++isize)
            for (int inu = 1; inu <= nf; ++inu)
                for (int it = 1; it <= nth2; ++it)
                    for (int ir = 1; ir <= nr; ++ir) {
                        double& v = q(isize, ispec, inu, it, ir);
                        f.read(v);
                        if (v < 0.0) {
                            say("ERROR: negative quantsrc.");
                            stop_code(29443, "quantsrc.dat gives a negative value " + format_double(v) + " (line " +
                                                 std::to_string(f.line_number()) + "): give values of 0 or more.");
                        }
                    }
    }
    const auto& wgt = dustopac.dust_freq_wgt;
    // Normalisation waits until the whole file is stored: the file lists every cell of one
    // frequency before the next frequency, so no cell has its full spectrum earlier.
    for (int ir = 1; ir <= nr; ++ir)
        for (int it = 1; it <= nth2; ++it)
            for (int ispec = 1; ispec <= nspec; ++ispec) {
                // Species not marked as quantum-heated keep their values as read, without
                // normalisation, and may be zero in a cell. Their values must still be present in
                // the file and not negative.
                if (idust.dust_quantum(ispec) == 0) continue;
                // Each grain size gets its own integral and its own division. Afterwards only the
                // shape of a spectrum remains; the relative strength of sizes, species and cells
                // in the file is lost.
                for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize) {
                    double s = 0.0;
                    // Frequency integral as a weighted sum, so dust_freq_wgt must be set up before
                    // this runs. Values 2 and 4 with weights 0.5 and 0.25 give s = 1 + 1 = 2.
                    for (int inu = 1; inu <= nf; ++inu) s = s + q(isize, ispec, inu, it, ir) * wgt(inu);
                    // An exact comparison with zero is enough to keep the division below from
                    // dividing by zero. Spectra that are merely very weak pass and are scaled up.
                    if (s == 0.0) {
                        say("ERROR: found ", "zero quantsrc... This ");
                        say("has never been ", "visited by a photon...");
                        say("ir,it = ", ir, it);
                        stop_code(29445, "quantsrc.dat has no emission at all for the quantum-heated species " +
                                             std::to_string(ispec) + " in cell ir = " + std::to_string(ir) +
                                             ", it = " + std::to_string(it) +
                                             ": give every cell of such a species a non-zero spectrum.");
                    }
                    // A second loop is needed because s must be complete before any element
                    // changes. In the example above, 2 and 4 become 1 and 2, and the weighted sum
                    // is 0.5 + 0.5 = 1.
                    for (int inu = 1; inu <= nf; ++inu) q(isize, ispec, inu, it, ir) = q(isize, ispec, inu, it, ir) / s;
                }
            }
}

}  // namespace

// Runs the readers in a fixed order. The external field and the heat source are handled for any
// iquantum, while at most one of the two quantum files is read.
void read_optional_sources() {
    read_external_meanint();
    read_qplus();

    // Both quantum arrays are cleared before the mode is looked at, so the one that the chosen
    // mode does not read holds zeros and not values of an earlier model. Moving this below the
    // readers would wipe their input.
    emsqt.emisquant.fill(0.0);
    qauntsnew.quantsrc.fill(0.0);

    // iquantum = 0 matches no branch below and leaves both arrays at zero.
    const int iquantum = tempmode.iquantum;
    if (iquantum > 0) {
        say("Mode iquantum.gt.0 not yet ready...");
        stop_code(0, "iquantum = " + std::to_string(iquantum) +
                         " in kivor.inp is not available: use 0 (off), -1, -2..-9 or -11.");
    } else if (iquantum == -1) {
        // Mode -1 reads no file here: it prints this note and leaves both arrays at zero.
        say("NOTE: The PAH emission is not included");
        say("      as heating source for thermal");
        say("      grains (because iquantum.eq.-1)...");
    } else if (iquantum <= -2 && iquantum >= -9) {
        read_quantsource();
    } else if (iquantum == -11) {
        read_quantsrc();
    }

    // This build has no local-emission sources.
    if (file_exists("stellarsource.inp")) {
        // The presence of the file is what counts: its content is not read, and the run stops for
        // any iquantum that gets this far.
        say("NOTE: File stellarsource.inp found,");
        say("      but INCLUDE_EMISLOC not defined...");
        say("      Must abort...");
        stop_code(83441, "this build has no local emission sources, but the working directory holds "
                         "stellarsource.inp: remove (or rename) stellarsource.inp.");
    }
}

}  // namespace kivor
