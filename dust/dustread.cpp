// Reading the dust opacities: the master file dustopac.inp, one opacity file per species, and the
// frequency integration weights (dustopac_fwgt.inp, or computed from the frequency grid).
//
// Every count read from a file is checked against the capacity of the arrays it would fill before any
// value is stored, so a file can never make the reader write outside the opacity tables.
#include <cmath>
#include <string>

#include "dust/dust.h"
#include "core/ffio.h"
#include "core/state.h"
#include "core/stop.h"

namespace kivor {

namespace {

// Longest file name the opacity reader builds or reports (names are blank-padded to this in messages).
constexpr int kNameLen = 80;

std::string trim_trailing_blanks(const std::string& s) {
    std::size_t e = s.size();
    while (e > 0 && s[e - 1] == ' ') --e;
    return s.substr(0, e);
}

std::string pad_to_name_length(const std::string& s) {
    std::string p = s.substr(0, kNameLen);
    p.resize(kNameLen, ' ');
    return p;
}

// Reads the absorption or scattering table of one temperature range: frequency outer, grain size inner,
// one value per line. A negative value is always fatal; a zero value only for absorption, because the
// temperature solver divides by the absorption opacity.
void read_opacity_table(FFReader& f, int nfreq, int nsize, int itr, int ispec, bool absorption) {
    const char* kind = absorption ? "absorption" : "scattering";
    for (int inu = 1; inu <= nfreq; ++inu) {
        for (int isize = 1; isize <= nsize; ++isize) {
            double v = 0.0;
            f.read(v);
            auto where = [&]() {
                return f.name() + " gives the " + kind + " opacity " + format_double(v) + " (line " +
                       std::to_string(f.line_number()) + ", frequency " + std::to_string(inu) + ")";
            };
            if (v < 0.0) {
                say("ERROR: Found negative opacity");
                say("       Aborting...");
                stop_plain(where() + ": opacities must not be negative (cm^2/g).");
            }
            if (absorption && v == 0.0) {
                say("ERROR in opacities:");
                say("    Zero absorption opacity");
                stop_plain(where() + ": absorption opacities must be positive (cm^2/g).");
            }
            if (absorption)
                dustopac.dust_kappa_abs(inu, itr, isize, ispec) = v;
            else
                dustopac.dust_kappa_scat(inu, itr, isize, ispec) = v;
        }
    }
}

}  // namespace

// base + index + ext. The index is written in decimal without leading zeros or blanks (one, two or three
// digits); trailing blanks of base and ext are dropped and the result is cut at 80 characters. The name
// is returned without blank padding so that it can be opened as it stands. An index outside 0..999
// stops with code 729.
std::string make_indexed_filename(const std::string& base, int index, const std::string& ext) {
    if (index < 0 || index > 999) {
        say("ERROR in make_indexed_filename()");
        stop_code(729, "dustopac.inp gives the opacity file index " + std::to_string(index) +
                           ": indices run from 0 to 999 (dustopac_0.inp .. dustopac_999.inp).");
    }
    std::string name = trim_trailing_blanks(base) + std::to_string(index) + trim_trailing_blanks(ext);
    if (name.size() > std::size_t(kNameLen)) name.resize(kNameLen);
    return name;
}

// One opacity file into the slots of species ispec.
//
// Plain form: a header "nfreq nsize", then nfreq x nsize absorption values and as many scattering values;
// the table is valid at every temperature (one range 0 .. 1e33 K). Ranged form: a header "-1 nfreq", a
// line "nsize <unused> nranges", then per range a line "tmin tmax" and the two tables. The ranges must
// follow one another without gap or overlap, starting at 0 K.
//
// Checks, before anything is stored: the frequency count must equal the grid's, the size count, the
// species index and the range count must fit the capacities. A ranged file with fewer than one
// temperature range is rejected as well (stop 13): the opacity lookup needs at least one range.
// The species' temperature limits from dustopac.inp (dust_temp_low, dust_temp_high) then narrow the
// first range's lower and the last range's upper end.
void read_dustopac_file(int ispec, const std::string& filename) {
    const std::string fname = trim_trailing_blanks(filename);
    FFReader f(fname, {"Could not open file " + pad_to_name_length(fname)});

    int a = 0;
    int b = 0;
    f.read(a, b);
    int nfreq = 0;
    int nsize = 0;
    int nrange = 1;
    const bool ranged = (a == -1);
    if (ranged) {
        nfreq = b;
        int unused = 0;
        f.read(nsize, unused, nrange);
    } else {
        nfreq = a;
        nsize = b;
    }

    if (nfreq != ifrequencies.freq_nr) {
        say("Number of frequencies in ", fname);
        say("not equal to the number in frequency.inp");
        say(nfreq, ifrequencies.freq_nr);
        stop_code(13, fname + " holds opacities for " + std::to_string(nfreq) + " frequencies, frequency.inp gives " +
                          std::to_string(ifrequencies.freq_nr) + ": write the opacities on the grid of frequency.inp.");
    }
    if (nsize > DUST_SIZE_MAX) {
        say("Number of dust sizes for species ", ispec);
        say("exceeds maximum as specified in Makefile");
        stop_code(13, fname + " gives " + std::to_string(nsize) + " grain sizes, more than this build holds "
                          "(DUST_SIZE_MAX = " + std::to_string(DUST_SIZE_MAX) +
                          "): rebuild with a larger DUST_SIZE_MAX (see Capacities in README.md).");
    }
    if (ispec > DUST_SPECIES_MAX) {
        say("Dust species identifier is larger than ");
        say("maximum as specified in Makefile");
        stop_code(13, "dust species " + std::to_string(ispec) + " is beyond this build's DUST_SPECIES_MAX = " +
                          std::to_string(DUST_SPECIES_MAX) + ": rebuild with a larger DUST_SPECIES_MAX.");
    }
    if (ispec < 1) {
        say("Dust species identifier ", ispec, " is smaller than 1");
        stop_code(13, "dust species are counted from 1 (species " + std::to_string(ispec) + " asked for).");
    }
    if (nrange > DUST_TRANGE_MAX) {
        say("Sorry, the nr of dust opacity temperature");
        say("points is larger than DUST_TRANGE_MAX");
        stop_code(13, fname + " gives " + std::to_string(nrange) + " temperature ranges, more than this build holds "
                          "(DUST_TRANGE_MAX = " + std::to_string(DUST_TRANGE_MAX) +
                          "): rebuild with a larger DUST_TRANGE_MAX (see Capacities in README.md).");
    }
    if (nrange < 1) {
        say("ERROR while reading ", fname);
        say("    the file must hold at least one opacity temperature range");
        stop_code(13, fname + " gives " + std::to_string(nrange) + " temperature ranges: give at least one.");
    }

    // Per range its temperature line and the two tables.
    f.expect_records((long long)nrange * (1 + 2LL * nfreq * nsize));
    idust.dust_nr_size(ispec) = nsize;
    idust.dust_nr_trange(ispec) = nrange;
    dustopac.dust_trange_tmin(1, ispec) = 0.0;
    dustopac.dust_trange_tmax(1, ispec) = 1e33;

    for (int itr = 1; itr <= nrange; ++itr) {
        if (ranged) {
            double tmin = 0.0;
            double tmax = 0.0;
            f.read(tmin, tmax);
            dustopac.dust_trange_tmin(itr, ispec) = tmin;
            dustopac.dust_trange_tmax(itr, ispec) = tmax;
            idustopac.dust_opac_tempdep = 1;
            const double prev = (itr == 1) ? 0.0 : dustopac.dust_trange_tmax(itr - 1, ispec);
            if (prev > tmin) {
                say("ERROR while reading ", fname);
                say("    for dust species ", ispec);
                say("    The minimum temperature for ");
                say("    opacity temp range ", itr, " is ");
                say("    smaller than the maximum for ");
                say("    opacity temp range ", itr - 1);
                stop_code(13, fname + ": temperature range " + std::to_string(itr) + " starts below the end of range " +
                                  std::to_string(itr - 1) + ": the ranges must follow one another without overlap.");
            }
            // With prev = tmin = 0 the quotient is NaN and the comparison false: a first range from 0 K.
            if (std::fabs(tmin - prev) / (prev + tmin) > 0.001) {
                say("ERROR in dust");
                say("    Sorry: I can not yet handle");
                say("    temperature-dependent dust opacity");
                say("    tables with gaps in temperature.");
                say("    So Tmax of one temp-range must equal");
                say("    Tmin of the next temp-range, in the");
                say("    file ", fname);
                stop_code(13, fname + ": temperature range " + std::to_string(itr) +
                                  " does not start where the one before ends (the first at 0 K): close the gap.");
            }
            if (tmin < 0.0) {
                say("PROBLEM: while reading ", fname);
                say("    found negative minimum temperature");
                stop_code(13, fname + ": temperature range " + std::to_string(itr) +
                                  " has a negative lower temperature: temperatures are 0 K or more.");
            }
            if (tmax < 0.0) {
                say("PROBLEM: while reading ", fname);
                say("    found negative maximum temperature");
                stop_code(13, fname + ": temperature range " + std::to_string(itr) +
                                  " has a negative upper temperature: temperatures are 0 K or more.");
            }
            if (tmin > tmax) {
                say("PROBLEM: while reading ", fname);
                say("    minimum temp is larger than max");
                stop_code(13, fname + ": temperature range " + std::to_string(itr) +
                                  " ends below its start: give tmin <= tmax.");
            }
        }
        read_opacity_table(f, nfreq, nsize, itr, ispec, true);
        read_opacity_table(f, nfreq, nsize, itr, ispec, false);
    }

    if (dustopac.dust_temp_high(ispec) > 0.01) {
        double& thi = dustopac.dust_trange_tmax(nrange, ispec);
        thi = std::min(dustopac.dust_temp_high(ispec), thi);
        idustopac.dust_opac_tempdep = 1;
    }
    if (dustopac.dust_temp_low(ispec) > 0.0) {
        double& tlo = dustopac.dust_trange_tmin(1, ispec);
        tlo = std::max(dustopac.dust_temp_low(ispec), tlo);
        idustopac.dust_opac_tempdep = 1;
    }
}

// dustopac.inp: format number; number of species; separator line; then per species: input style, the
// quantum mode and its value lines (format 2 and above), the file index, the temperature limits of styles
// -2 and -3, the opacity file, a separator line. Then the frequency weights. Needs the frequency grid.
void read_dustdata() {
    FFReader f("dustopac.inp", {"Could not open file dustopac.inp"});
    int iformat = 0;
    f.read(iformat);
    int nspec = 0;
    f.read(nspec);
    f.read_line_text();
    if (nspec > DUST_SPECIES_MAX) {
        say("ERROR in file dustopac.inp: Too many species specified.");
        say("Aborting...");
        stop_plain("dustopac.inp lists " + std::to_string(nspec) + " dust species, more than this build holds "
                   "(DUST_SPECIES_MAX = " + std::to_string(DUST_SPECIES_MAX) +
                   "): list fewer species or rebuild with a larger DUST_SPECIES_MAX.");
    }
    idust.dust_nr_species = nspec;
    // Per species at most: style, quantum mode and its three value lines, index, four limits, separator.
    f.expect_records(11LL * (nspec > 0 ? nspec : 0));

    for (int ispec = 1; ispec <= nspec; ++ispec) {
        int style = 0;
        f.read(style);
        idust.dust_quantum(ispec) = 0;
        if (iformat >= 2) {
            int iqmode = 0;
            f.read(iqmode);
            if (iqmode != 0) {
                idust.dust_quantum(ispec) = 1;
                double discard = 0.0;
                switch (iqmode) {
                    case 2:
                        f.read_unchecked(dustopac.dust_quantum_param(ispec));
                        break;
                    case 3:
                        stop_code(18099, "dustopac.inp gives quantum mode 3 for species " + std::to_string(ispec) +
                                             ", which is not available: use 0, 2, 4 or 5.");
                    case 4:
                        f.read_unchecked(dustopac.dust_quantum_param(ispec));
                        f.read_unchecked(discard);
                        break;
                    case 5:
                        f.read_unchecked(dustopac.dust_quantum_param(ispec));
                        f.read_unchecked(discard);
                        f.read_unchecked(discard);
                        break;
                    default:
                        dustopac.dust_quantum_param(ispec) = 0.0;
                        break;
                }
            }
        }
        int index = 0;
        f.read(index);
        const std::string name = make_indexed_filename("dustopac_", index, ".inp");
        idust.dust_file_index(ispec) = index;  // the phase-function file dustphase_<index>.inp goes with it

        if (style == -1) {
            // Opacities from the file alone.
        } else if (style == -2) {
            f.read(dustopac.dust_temp_low(ispec));
            f.read(dustopac.dust_temp_high(ispec));
            dustopac.dust_temp_low_soft(ispec) = 0.0;
            dustopac.dust_temp_high_soft(ispec) = 0.0;
        } else if (style == -3) {
            double lo_soft = 0.0;
            double hi_soft = 0.0;
            f.read(dustopac.dust_temp_low(ispec));
            f.read(lo_soft);
            f.read(dustopac.dust_temp_high(ispec));
            f.read(hi_soft);
            dustopac.dust_temp_low_soft(ispec) = std::fabs(lo_soft);
            dustopac.dust_temp_high_soft(ispec) = std::fabs(hi_soft);
        } else if (style == -4) {
            say("Sorry, dust input type ", style, " not yet", "finished.");
            stop_code(55, "dustopac.inp gives input style -4 for species " + std::to_string(ispec) +
                              ", which is not available: use -1, -2 or -3.");
        } else {
            say("While reading dustopac.inp: other input modes than -1 not yet implemented");
            stop_code(13, "dustopac.inp gives input style " + std::to_string(style) + " for species " +
                              std::to_string(ispec) + ": use -1 (plain), -2 or -3 (with temperature limits).");
        }

        read_dustopac_file(ispec, name);
        f.read_line_text();
    }

    if (optional_input_present("dustopac_fwgt.inp") && idust.dust_freqwgt_ready == 0) {
        FFReader w("dustopac_fwgt.inp",
                   {"ERROR: could not open file dustopac_fwgt.inp (it exists but cannot be read)"});
        int n = 0;
        w.read(n);
        if (n != ifrequencies.freq_nr) {
            say("ERROR: file dustopac_fwgt.inp is incompatible with frequency.dat");
            stop_code(13, "dustopac_fwgt.inp gives " + std::to_string(n) + " weights, frequency.inp " +
                              std::to_string(ifrequencies.freq_nr) + " frequencies: give one weight per frequency.");
        }
        w.expect_records(n);
        for (int inu = 1; inu <= n; ++inu) {
            double& wgt = dustopac.dust_freq_wgt(inu);
            w.read(wgt);
            if (wgt < 0.0) {
                say("ERROR: dustopac_fwgt.inp, line ", w.line_number(), ": the weight of frequency ", inu,
                    " is negative: ", wgt);
                stop_code(13, "dustopac_fwgt.inp gives a negative weight " + format_double(wgt) + " (frequency " +
                                  std::to_string(inu) + "): integration weights are 0 or more (Hz).");
            }
        }
        // A first weight of 0 is how the transport recognises weights that were never set up.
        if (n >= 1 && dustopac.dust_freq_wgt(1) == 0.0) {
            say("ERROR: dustopac_fwgt.inp: the weight of the first frequency is 0");
            stop_code(13, "dustopac_fwgt.inp gives the first frequency the weight 0, which the transport takes "
                          "for weights that were never set up: give it a positive weight.");
        }
        idust.dust_freqwgt_ready = 1;
    } else if (idust.dust_freqwgt_ready == 0) {
        make_dust_freq_weights();
        idust.dust_freqwgt_ready = 1;
    }

    idustopac.dust_opac_loaded = 1;
}

}  // namespace kivor
