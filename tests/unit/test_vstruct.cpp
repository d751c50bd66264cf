// Hydrostatic re-integration of the vertical density structure.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/physics.h"
#include "core/state.h"
#include "tests/testutil.h"
#include "vstruct/vstruct.h"

using namespace kivor;
using kivor::test::lines_of;

namespace {

// Square of the Kepler frequency times mu m_p / k at radius r, with the system's constants.
constexpr double M_STAR = 1.989e33;  // [g]
// An isothermal column falls off as exp(-c z^2 / (2 T)), so its scale height is sqrt(T / c). At r
// = 1e13 cm, c is about 3.7e-21, and 80 K gives 1.5e11 cm, or 0.015 r.
double kepler_c(double r) { return 6.672e-08 * M_STAR / (r * r * r) * 2.299999952316284 * 1.6726e-24 / 1.3807e-16; }

// A mirrored grid of nr columns, the given upper-half theta rows, two species, a density and temperature
// of t0 everywhere, and surface densities of 1 and 3 g/cm^2 (column-dependent).
void make_model(int nr, const std::vector<double>& th, double t0) {
    reset_model_state();
    const int n = int(th.size());
    irsi.nr = nr;
    irsi.ntheta = 2 * n;
    for (int ir = 1; ir <= nr; ++ir) rsi.r(ir) = 1e13 * std::pow(1.7, ir - 1);
    for (int it = 1; it <= n; ++it) {
        rsi.theta(it) = th[it - 1];
        rsi.theta(2 * n + 1 - it) = kPiMirror - th[it - 1];
    }
    rsi.theta(0) = -rsi.theta(1);
    for (int k = 1; k <= 2 * n + 1; ++k) rsi.thetai(k) = (rsi.theta(k - 1) + rsi.theta(k)) / 2;
    radbound.M_star = M_STAR;
    idust.dust_nr_species = 2;
    idust.dust_nr_size(1) = idust.dust_nr_size(2) = 1;
    ivstr.vstruct_flag(1) = ivstr.vstruct_flag(2) = 1;
    for (int ir = 1; ir <= nr; ++ir) {
        vstr.sigmadust(ir, 1) = 1.0 * ir;
        vstr.sigmadust(ir, 2) = 3.0 * ir;
        for (int it = 1; it <= n; ++it)
            for (int ispec = 1; ispec <= 2; ++ispec) {
                dustdenstemp.dustdens(1, ispec, it, ir) = 1e-12;
                driver_arrays.tdust(1, ispec, it, ir) = t0;
            }
    }
}

// Surface density by the rule of the dust-mass computation: 2 r sum |thetai(it) - thetai(it+1)| rho(it).
double column_sigma(int ir, int ispec) {
    double s = 0;
    for (int it = 1; it <= irsi.ntheta / 2; ++it)
        s += std::fabs(rsi.thetai(it) - rsi.thetai(it + 1)) * dustdenstemp.dustdens(1, ispec, it, ir);
    // The sum covers the upper rows only; the factor 2 adds the mirrored half.
    return 2 * rsi.r(ir) * s;
}

// Rows refined towards the midplane, the last one 0.002 rad above it.
std::vector<double> fine_rows(int n) {
    std::vector<double> th;
    for (int it = 1; it <= n; ++it) th.push_back(kPiHalf - 0.002 - 0.6 * std::pow(double(n - it) / (n - 1), 2.0));
    return th;
}

// Takes the column before the row, the reverse of the array's own order, and returns a reference
// into the global density.
double& rho(int ir, int it, int ispec = 1) { return dustdenstemp.dustdens(1, ispec, it, ir); }

TEST(Vertstruct, IsothermalColumnIsGaussianAndKeepsItsSurfaceDensity) {
    const int nth2 = 30;
    make_model(4, fine_rows(nth2), 80.0);
    double err = -1;
    int coarse = -1;
    vertstruct_integrate(driver_arrays.tdust, 1, err, coarse);
    EXPECT_EQ(coarse, 0);
    int floored = 0;
    for (int ir = 1; ir <= 4; ++ir) {
        const double r = rsi.r(ir);
        const double c = kepler_c(r);
        const double zn = (kPiHalf - rsi.theta(nth2)) * r;
        for (int ispec = 1; ispec <= 2; ++ispec) {
            EXPECT_NEAR(column_sigma(ir, ispec) / vstr.sigmadust(ir, ispec), 1.0, 1e-12) << ir << " " << ispec;
            // The profile relative to the midplane row.
            for (int it = 1; it <= nth2; ++it) {
                const double z = (kPiHalf - rsi.theta(it)) * r;
                const double gauss = std::exp(-c * (z * z - zn * zn) / (2 * 80.0));
                if (gauss > 1e-60) {
                    EXPECT_NEAR(rho(ir, it, ispec) / rho(ir, nth2, ispec), gauss, 1e-12 * gauss + 1e-300)
                        << ir << " " << it;
                } else if (gauss * rho(ir, nth2, ispec) < 1e-95) {
                    EXPECT_EQ(rho(ir, it, ispec), 1e-90) << ir << " " << it;  // the density floor
                    ++floored;
                }
            }
        }
    }
    EXPECT_GT(floored, 0) << "the grid reaches heights where the floor acts";
    double emax = 0;
    for (int ir = 1; ir <= 4; ++ir)
        for (int ispec = 1; ispec <= 2; ++ispec) {
            const double v = rho(ir, nth2, ispec);
            emax = std::max(emax, 2 * std::fabs(v - 1e-12) / (v + 1e-12));
        }
    EXPECT_DOUBLE_EQ(err, emax);
}

TEST(Vertstruct, UnchangedTemperaturesGiveNoChangeOnTheSecondUpdate) {
    make_model(3, fine_rows(12), 50.0);
    for (int ir = 1; ir <= 3; ++ir)
        for (int it = 1; it <= 12; ++it) driver_arrays.tdust(1, 1, it, ir) = 30.0 + 7.0 * it + ir;  // warmer towards the midplane
    double err = -1;
    int coarse = -1;
    vertstruct_integrate(driver_arrays.tdust, 1, err, coarse);
    EXPECT_GT(err, 0.1);
    vertstruct_integrate(driver_arrays.tdust, 1, err, coarse);
    // The second result equals the first although it starts from another density, so the profile
    // depends on temperature and surface density, not on the density it replaces.
    EXPECT_LT(err, 1e-14);
}

// Two rows, flags 1 0: only species 1 is re-integrated, with the temperatures of species 2 (ivstrt = 2).
TEST(Vertstruct, FlagsSelectSpeciesAndIvstrtSelectsTheTemperature) {
    const std::vector<double> th = {kPiHalf - 0.03, kPiHalf - 0.01};
    make_model(2, th, 60.0);
    ivstr.vstruct_flag(2) = 0;
    for (int ir = 1; ir <= 2; ++ir) {
        driver_arrays.tdust(1, 1, 1, ir) = 5000.0;  // must not be used
        driver_arrays.tdust(1, 2, 1, ir) = 90.0;
        driver_arrays.tdust(1, 2, 2, ir) = 40.0;
    }
    double err = -1;
    int coarse = -1;
    vertstruct_integrate(driver_arrays.tdust, 2, err, coarse);
    for (int ir = 1; ir <= 2; ++ir) {
        const double r = rsi.r(ir);
        const double z1 = 0.03 * r, z2 = 0.01 * r;  // up to the rounding of pi/2 - theta
        const double t1 = 90.0, t2 = 40.0;
        const double expected = (t2 / t1) * std::exp(-0.5 * kepler_c(r) * (z1 / t1 + z2 / t2) * (z1 - z2));
        EXPECT_NEAR(rho(ir, 1) / rho(ir, 2), expected, 1e-9 * expected) << ir;
        EXPECT_NEAR(column_sigma(ir, 1) / vstr.sigmadust(ir, 1), 1.0, 1e-12);
        EXPECT_EQ(rho(ir, 1, 2), 1e-12);
        EXPECT_EQ(rho(ir, 2, 2), 1e-12);
    }
}

// The two rows next to the midplane of an isothermal column placed so that |rho(n) - rho(n-1)| /
// (rho(n) + rho(n-1)) takes a chosen value q, just below and just above the threshold 0.3.
TEST(Vertstruct, CoarsenessOfTheMidplaneRows) {
    const double temp = 100.0, r = 1e13;
    struct Case {
        double q;
        int expected;
    };
    for (const Case c : {Case{0.29, 0}, Case{0.31, 1}, Case{0.95, 1}, Case{0.05, 0}}) {
        const double z2 = 0.002 * r;
        const double ratio = (1 - c.q) / (1 + c.q);
        const double z1 = std::sqrt(z2 * z2 + 2 * temp * std::log(1 / ratio) / kepler_c(r));
        make_model(1, {kPiHalf - 0.5, kPiHalf - z1 / r, kPiHalf - z2 / r}, temp);
        double err = -1;
        int coarse = -1;
        vertstruct_integrate(driver_arrays.tdust, 1, err, coarse);
        const double got = std::fabs(rho(1, 3) - rho(1, 2)) / (rho(1, 3) + rho(1, 2));
        ASSERT_NEAR(got, c.q, 1e-6) << "the column is built as intended";
        EXPECT_EQ(coarse, c.expected) << "q=" << c.q;
    }
}

TEST(Vertstruct, SingleRowHoldsTheWholeColumn) {
    make_model(3, {1.2}, 100.0);
    double err = -1;
    int coarse = -1;
    vertstruct_integrate(driver_arrays.tdust, 1, err, coarse);
    for (int ir = 1; ir <= 3; ++ir) {
        const double r = rsi.r(ir);
        const double dz = std::fabs((kPiHalf - rsi.thetai(1)) * r - (kPiHalf - rsi.thetai(2)) * r);
        EXPECT_DOUBLE_EQ(rho(ir, 1, 1), vstr.sigmadust(ir, 1) / (2 * dz));
        EXPECT_DOUBLE_EQ(rho(ir, 1, 2), vstr.sigmadust(ir, 2) / (2 * dz));
    }
    EXPECT_EQ(coarse, 0);
}

TEST(Vertstruct, StopsOnBadSelectorOrTemperature) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        int ivstrt;
        int ir, it, ispec;
        double temp;
        int code;  // 0: plain stop
        std::vector<std::string> lines;
    };
    // ir = 0 leaves the temperatures alone, for the cases that test the selector. In the others
    // the last printed line repeats ir, it, ispec and the temperature; a negative value is
    // reported with the same text and code as zero.
    const Case cases[] = {
        {"ivstrt too large", 3, 0, 0, 0, 0.0, 0, {" ERROR: ivstrt greater than nr of species"}},
        {"ivstrt below 1", 0, 0, 0, 0, 0.0, 0, {" ERROR: ivstrt smaller than 1"}},
        {"invalid temperature of a species that is not the selector",
         1, 2, 3, 2, nan, 5927, {" ERROR: Invalid temperature found", " 2 3 2 nan"}},
        {"zero temperature",
         1, 3, 1, 1, 0.0, 5928,
         {" ERROR: Zero temperature found", "    while preparing to do vertical", "    structure integration.",
          " 3 1 1 0"}},
        {"negative temperature",
         2, 1, 4, 2, -4.5, 5928,
         {" ERROR: Zero temperature found", "    while preparing to do vertical", "    structure integration.",
          " 1 4 2 -4.5"}},
    };
    for (const auto& c : cases) {
        make_model(3, fine_rows(4), 100.0);
        if (c.ir > 0) driver_arrays.tdust(1, c.ispec, c.it, c.ir) = c.temp;
        double err = -1;
        int coarse = -1;
        testing::internal::CaptureStdout();
        const KivorStop s = KIVOR_EXPECT_STOP(vertstruct_integrate(driver_arrays.tdust, c.ivstrt, err, coarse));
        const auto lines = lines_of(testing::internal::GetCapturedStdout());
        if (c.code == 0) {
            EXPECT_EQ(s.kind, KivorStop::Kind::plain) << c.what;
        } else {
            EXPECT_EQ(s.kind, KivorStop::Kind::code) << c.what;
            EXPECT_EQ(s.code, c.code) << c.what;
        }
        EXPECT_EQ(lines, c.lines) << c.what;
        // The checks must finish before any density is written. In the zero-temperature case the
        // bad value sits in column 3, so checking column by column while integrating would already
        // have changed column 2.
        EXPECT_EQ(rho(2, 4), 1e-12) << c.what << ": the density is not touched";
    }
}

}  // namespace

// Matter that the update drains from where a hydrostatic disk holds none is reported per species; a
// disk near equilibrium, one twice too thick, and a faint background are not.
TEST(Vertstruct, DrainedMatterOfAComponentThatIsNoDiskIsReported) {
    const int nth2 = 30;
    const double t0 = 0.5;  // [K]: h/r from 0.037 (ir = 1) to 0.08 (ir = 3), well resolved by the rows
    struct Case {
        const char* what;
        // input density of species 1 in row it of column ir, given the hydrostatic scale height h and z
        std::function<double(double z, double h, double r)> rho;
        bool flagged;
    };
    const Case cases[] = {
        {"the hydrostatic disk", [](double z, double h, double) { return std::exp(-z * z / (2 * h * h)); }, false},
        {"a disk twice too thick", [](double z, double h, double) { return std::exp(-z * z / (8 * h * h)); }, false},
        {"a disk with a background 1e-10 of its midplane",
         [](double z, double h, double) { return std::exp(-z * z / (2 * h * h)) + 1e-10; }, false},
        {"a uniform column (an envelope)", [](double, double, double) { return 1.0; }, true},
        // The Gaussian holds sqrt(pi/2) h/r of the column's weight in theta, the envelope 0.6 c.
        {"a disk inside an envelope of 5 % of the column",
         [](double z, double h, double r) {
             return std::exp(-z * z / (2 * h * h)) + 0.05 / 0.95 * 1.2533 * h / r / 0.6;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_model(3, fine_rows(nth2), t0);
        ivstr.vstruct_flag(2) = 0;  // species 2 is not iterated: never reported
        for (int ir = 1; ir <= 4; ++ir) rsi.ri(ir) = 1e13 * std::pow(1.7, ir - 1.5);
        for (int ir = 1; ir <= 3; ++ir) {
            const double r = rsi.r(ir);
            const double h = std::sqrt(t0 / kepler_c(r));
            for (int it = 1; it <= nth2; ++it) {
                const double z = (kPiHalf - rsi.theta(it)) * r;
                rho(ir, it, 1) = 1e-12 * c.rho(z, h, r);
                rho(ir, it, 2) = 1e-12;
            }
            vstr.sigmadust(ir, 1) = column_sigma(ir, 1);
            vstr.sigmadust(ir, 2) = column_sigma(ir, 2);
        }
        double err = 0;
        int coarse = 0;
        vertstruct_integrate(driver_arrays.tdust, 1, err, coarse);
        const auto& d = vertstruct_drained_matter();
        if (!c.flagged) {
            EXPECT_TRUE(d.empty()) << d.front().ncolumns << " columns, worst share " << d.front().worst_share;
            continue;
        }
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].ispec, 1);
        EXPECT_EQ(d[0].ncolumns, 3);
        EXPECT_EQ(d[0].ir_lo, 1);
        EXPECT_EQ(d[0].ir_hi, 3);
        EXPECT_GT(d[0].worst_share, kDrainedColumnShare);
        EXPECT_LE(d[0].worst_share, 1.0);
        EXPECT_GT(d[0].mass_share, kDrainedColumnShare);
        EXPECT_LE(d[0].mass_share, d[0].worst_share);
        // A second update from the same temperatures drains nothing more.
        vertstruct_integrate(driver_arrays.tdust, 1, err, coarse);
        EXPECT_TRUE(vertstruct_drained_matter().empty());
    }
}
