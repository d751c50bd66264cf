// The world coordinates of kivor-observe's FITS images: the star at the centre of the field, where the
// header's reference pixel and value put it by the FITS convention (pixel centres at whole numbers 1 ..
// NAXIS, the field's centre at (NAXIS + 1) / 2).
#include <fitsio.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace kivor::test {
namespace {

namespace fs = std::filesystem;

struct Image {
    long nx = 0, ny = 0, nl = 0;
    std::vector<double> data;
    double crpix1 = 0, crpix2 = 0, crval1 = -1, crval2 = -1;
};

Image read_image(const fs::path& p) {
    Image im;
    fitsfile* fp = nullptr;
    int st = 0;
    fits_open_file(&fp, p.c_str(), READONLY, &st);
    long naxes[3] = {0, 0, 0};
    int naxis = 0;
    fits_get_img_dim(fp, &naxis, &st);
    fits_get_img_size(fp, 3, naxes, &st);
    im.nx = naxes[0];
    im.ny = naxes[1];
    im.nl = naxes[2];
    im.data.assign(std::size_t(im.nx * im.ny * im.nl), 0.0);
    int anynul = 0;
    fits_read_img(fp, TDOUBLE, 1, LONGLONG(im.data.size()), nullptr, im.data.data(), &anynul, &st);
    fits_read_key(fp, TDOUBLE, "CRPIX1", &im.crpix1, nullptr, &st);
    fits_read_key(fp, TDOUBLE, "CRPIX2", &im.crpix2, nullptr, &st);
    fits_read_key(fp, TDOUBLE, "CRVAL1", &im.crval1, nullptr, &st);
    fits_read_key(fp, TDOUBLE, "CRVAL2", &im.crval2, nullptr, &st);
    fits_close_file(fp, &st);
    EXPECT_EQ(st, 0) << p;
    EXPECT_EQ(naxis, 3) << p;
    return im;
}

// A thin shell about a star, face-on at 1 micron (the star outshines the shell), on fields of an odd and an
// even number of pixels: CRVAL = 0 at CRPIX = (NAXIS + 1) / 2 on both axes; with an odd number the star
// lies in the pixel of that number, the brightest; with either, the centroid of the image (symmetric
// about the star) lies at CRPIX.
TEST(ObserveFits, TheStarIsAtTheReferencePixel) {
    ScratchDir scratch;
    const fs::path dir = scratch.path() / "thin";
    fs::create_directories(dir);
    copy_fixture("mc_thin", dir);
    ASSERT_EQ(run_kivor(dir, 120).status, 0);
    for (int npix : {11, 12}) {
        const std::string out = "img" + std::to_string(npix);
        const RunResult r = run_command(dir,
                                        std::string("'") + KIVOR_OBSERVE_BINARY +
                                            "' --image --incl 0 --lambda 1,30 --distance 100 --threads 2 --npix " +
                                            std::to_string(npix) + " --out " + out,
                                        120);
        ASSERT_EQ(r.status, 0) << r.output << r.errors;
        const Image im = read_image(dir / (out + "_i0.fits"));
        ASSERT_EQ(im.nx, npix);
        ASSERT_EQ(im.ny, npix);
        ASSERT_EQ(im.nl, 2);
        const double centre = 0.5 * (npix + 1);
        EXPECT_EQ(im.crpix1, centre) << npix;
        EXPECT_EQ(im.crpix2, centre) << npix;
        EXPECT_EQ(im.crval1, 0.0);
        EXPECT_EQ(im.crval2, 0.0);
        for (long k = 0; k < im.nl; ++k) {
            const double* plane = &im.data[std::size_t(k * npix * npix)];
            double sum = 0.0, sx = 0.0, sy = 0.0;
            long brightest = 0;
            for (long i = 0; i < long(npix) * npix; ++i) {
                // FITS pixel numbers: x = 1 + i % npix, y = 1 + i / npix.
                sum += plane[i];
                sx += double(1 + i % npix) * plane[i];
                sy += double(1 + i / npix) * plane[i];
                if (plane[i] > plane[brightest]) brightest = i;
            }
            ASSERT_GT(sum, 0.0);
            EXPECT_NEAR(sx / sum, im.crpix1, 1e-6) << "npix " << npix << " plane " << k;
            EXPECT_NEAR(sy / sum, im.crpix2, 1e-6) << "npix " << npix << " plane " << k;
            if (npix % 2 == 1 && k == 0) {
                EXPECT_EQ(double(1 + brightest % npix), im.crpix1);
                EXPECT_EQ(double(1 + brightest / npix), im.crpix2);
            }
        }
    }
}

}  // namespace
}  // namespace kivor::test
