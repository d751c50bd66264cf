// The result writers: temperatures, spectra, scattering sources, mean intensities of quantum-heated
// grains, photon statistics and the rewritten density. Every file is created or overwritten; values are
// written in free format with full double precision unless a format is stated. The per-cell files carry
// nth2 = (ntheta+1)/2 theta rows, the density file and the photstat.info header ntheta/2 (they differ only
// for an odd ntheta, a grid read without mirror symmetry).
#include "model/output.h"

#include <cmath>
#include <string>

#include "core/ffio.h"
#include "core/state.h"
#include "core/stop.h"

namespace kivor {

namespace {

constexpr double kDegreesPerRadian = 57.2957795;
constexpr double kOneOverFourPi = 0.0795774715457;
// Spectrum values at or below this are written as 0.0.
constexpr double kSpectrumFloor = 1e-97;

int nth2_cells() { return (irsi.ntheta + 1) / 2; }

void write_dusttemp_info() {
    int nsize_max = 0;
    for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec)
        if (idust.dust_nr_size(ispec) > nsize_max) nsize_max = idust.dust_nr_size(ispec);
    TextWriter w("dusttemp.info");
    w.record(-2);
    w.record(1);
    w.record(nsize_max);
    w.record(1);
    w.record(1);
    w.close();
}

// dusttemp_final.dat / dusttemp_mc.dat: species outer, then size, radial column, theta row innermost.
void write_dusttemp(const std::string& filename, const TdustArray& tdust) {
    const int nr = irsi.nr;
    const int nth2 = nth2_cells();
    TextWriter w(filename);
    w.record(idust.dust_nr_species, nr, nth2, 1);
    w.line("");
    for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec) {
        w.record(idust.dust_nr_size(ispec));
        for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize)
            for (int ir = 1; ir <= nr; ++ir)
                for (int it = 1; it <= nth2; ++it) w.record(tdust(isize, ispec, it, ir));
    }
    w.close();
}

// spectrum_all.dat: per inclination bin its limits in degrees, then (nu, spectrum) in "(E21.13,1X,E21.13)".
void write_spectrum_all(const SpectrumArray& spectrum) {
    const int nth2 = nth2_cells();
    const int nf = ifrequencies.freq_nr;
    TextWriter w("spectrum_all.dat");
    w.record(nf, nth2);
    w.line(" ");
    for (int i = 1; i <= nth2; ++i) {
        w.record(kDegreesPerRadian * rsi.thetai(i), kDegreesPerRadian * rsi.thetai(i + 1));
        for (int inu = 1; inu <= nf; ++inu) {
            const double s = spectrum(inu, i) > kSpectrumFloor ? spectrum(inu, i) : 0.0;
            w.line(format_e21_13(frequencies.nu(inu)) + " " + format_e21_13(s));
        }
    }
    w.close();
}

// scatsource.dat and meanint_quantum.dat: each value times factor; frequency outer, theta row, radial
// column inner.
void write_cell_freq_file(const std::string& filename, const CellFreqArray& a, double factor) {
    const int nr = irsi.nr;
    const int nth2 = nth2_cells();
    const int nf = ifrequencies.freq_nr;
    TextWriter w(filename);
    w.record(nf, nr, nth2, 1);
    w.line("");
    for (int inu = 1; inu <= nf; ++inu)
        for (int it = 1; it <= nth2; ++it)
            for (int ir = 1; ir <= nr; ++ir) w.record(a(inu, it, ir) * factor);
    w.close();
}

// The first value that is not a finite number among the results about to be written, and how many.
struct BadValue {
    int count = 0;
    int a = 0, b = 0, c = 0;  // its indices (what they are depends on the array)
    double value = 0.0;
    void note(double v, int i, int j, int k) {
        if (std::isfinite(v)) return;
        if (count++ == 0) {
            a = i;
            b = j;
            c = k;
            value = v;
        }
    }
};

// Results that are not finite numbers are never written: the run stops (code 13) before the first file,
// naming the first such cell (or frequency and inclination) and the input to look at.
void check_results(const SpectrumArray& spectrum, const TdustArray& tdust, const CellFreqArray& scatsrc,
                   const CellFreqArray& miquant, int iscatfile, int ispectrum) {
    const int nr = irsi.nr;
    const int nth2 = nth2_cells();
    const int nf = ifrequencies.freq_nr;
    BadValue t, sp, sc, mi;
    for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec)
        for (int isize = 1; isize <= idust.dust_nr_size(ispec); ++isize)
            for (int ir = 1; ir <= nr; ++ir)
                for (int it = 1; it <= nth2; ++it) t.note(tdust(isize, ispec, it, ir), ir, it, ispec);
    for (int i = 1; i <= nth2 && ispectrum != 0; ++i)
        for (int inu = 1; inu <= nf; ++inu) sp.note(spectrum(inu, i), inu, i, 0);
    for (int inu = 1; inu <= nf; ++inu)
        for (int it = 1; it <= nth2; ++it)
            for (int ir = 1; ir <= nr; ++ir) {
                if (iscatfile != 0) sc.note(scatsrc(inu, it, ir), ir, it, inu);
                if (tempmode.iquantum < 0) mi.note(miquant(inu, it, ir), ir, it, inu);
            }
    if (t.count + sp.count + sc.count + mi.count == 0) return;

    say("ERROR: the results hold values that are not finite numbers; nothing is written:");
    auto more = [](const BadValue& b, const char* what) {
        return b.count > 1 ? " (and " + std::to_string(b.count - 1) + " more " + what + ")" : std::string();
    };
    auto cell = [](const BadValue& b) { return "cell ir = " + std::to_string(b.a) + ", it = " + std::to_string(b.b); };
    std::string why;
    if (sc.count > 0) {
        say("       scattering source at frequency ", sc.c, " in ", cell(sc), ": ", sc.value, more(sc, "values"));
        why = "the scattering source of " + cell(sc) + " is " + format_double(sc.value) +
              ": look at the density of that cell in dustdens.inp and the scattering opacities in the dustopac_N.inp "
              "files.";
    }
    if (mi.count > 0) {
        say("       mean intensity at frequency ", mi.c, " in ", cell(mi), ": ", mi.value, more(mi, "values"));
        why = "the mean intensity of " + cell(mi) + " is " + format_double(mi.value) +
              ": look at the density of that cell in dustdens.inp, the opacities and the quantum source input.";
    }
    if (sp.count > 0) {
        say("       spectrum at frequency ", sp.a, " (", frequencies.nu(sp.a), " Hz) in inclination bin ", sp.b, ": ",
            sp.value, more(sp, "values"));
        why = "the spectrum at " + format_double(frequencies.nu(sp.a)) + " Hz is " + format_double(sp.value) +
              ": look at the sources (starspectrum.inp, external_meanint.inp, qplus.inp) and the frequency weights "
              "(dustopac_fwgt.inp).";
    }
    if (t.count > 0) {
        say("       dust temperature of species ", t.c, " in ", cell(t), ": ", t.value, more(t, "cells"));
        why = "the dust temperature of species " + std::to_string(t.c) + " in " + cell(t) + " is " +
              format_double(t.value) + ": look at the density of that cell in dustdens.inp and the opacities of "
              "species " + std::to_string(t.c) + ".";
    }
    stop_code(13, why);
}

}  // namespace

void write_results(int mcstage, const SpectrumArray& spectrum, const TdustArray& tdust, const CellFreqArray& scatsrc,
                   const CellFreqArray& miquant, int iscatfile, int ispectrum) {
    check_results(spectrum, tdust, scatsrc, miquant, iscatfile, ispectrum);
    write_dusttemp_info();
    if (mcstage != 0) {
        say("...Writing dust temperature", "(dusttemp_mc.dat)");
        write_dusttemp("dusttemp_mc.dat", tdust);
    } else {
        say("...Writing dust temperature", "(dusttemp_final.dat)");
        write_dusttemp("dusttemp_final.dat", tdust);
    }
    if (ispectrum != 0) {
        say("...Writing Monte-Carlo spectra at all ", "inclinations (spectrum_all.dat)");
        write_spectrum_all(spectrum);
    }
    if (iscatfile != 0) {
        say("...Writing isotropic scattering sources ", "(scatsource.dat)");
        write_cell_freq_file("scatsource.dat", scatsrc, kOneOverFourPi);
    }
    if (tempmode.iquantum < 0) {
        say("...Writing meanint for quantum-heated grains ", "(meanint_quantum.dat)");
        write_cell_freq_file("meanint_quantum.dat", miquant, 1.0);  // x 1.0 is exact: written unscaled
    } else {
        remove_file_if_exists("meanint_quantum.dat");
    }
    // In this mode the quantum source input is not used; it is deleted.
    if (tempmode.iquantum == 0) remove_file_if_exists("quantsource.dat");
    remove_file_if_exists("meanint_kivor.dat");
}

void write_photstat() {
    const int nr = irsi.nr;
    const int nth2 = nth2_cells();
    TextWriter w("photstat.info");
    w.record(1);
    w.record(nr, irsi.ntheta / 2);
    for (int it = 1; it <= nth2; ++it)
        for (int ir = 1; ir <= nr; ++ir) w.record(photcount.nvisit(it, ir));
    w.close();
}

// dustdens.inp in the layout the model reader expects: one density per record, species outer, radial
// column middle, theta row it = 1..ntheta/2 inner. The file carries one density per species, which is
// that of the first grain size. The file is also the model input of later runs, so it is replaced as a
// whole: a write that fails (full disk) stops the run and leaves the previous density file intact.
void write_dustdens() {
    say("...Writing dust density (dustdens.inp)");
    const int nr = irsi.nr;
    const int nrows = irsi.ntheta / 2;
    TextWriter w("dustdens.inp", TextWriter::Replace::whole);
    w.record(idust.dust_nr_species, nr, nrows, 1);
    for (int ispec = 1; ispec <= idust.dust_nr_species; ++ispec)
        for (int ir = 1; ir <= nr; ++ir)
            for (int it = 1; it <= nrows; ++it) w.record(dustdenstemp.dustdens(1, ispec, it, ir));
    w.close();
}

}  // namespace kivor
