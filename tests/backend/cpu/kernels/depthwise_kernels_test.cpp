/*
 * Checks depthwise convolution kernels, including Winograd, line, unit, deconvolution and
 * small-depth forms, against plain loops written out in the tests. A parameterised fixture
 * supplies the kernel set under test, and each test feeds it seeded random data and compares the
 * output with a double sum, a simpler kernel of the same set, or the generic set. Pixels are C4,
 * four float lanes each, and strides are passed in floats, so a step of one pixel is 4. Small
 * integer data allows exact comparison, while real data mostly gets a tolerance scaled by the size
 * of the summed terms. Many output buffers carry spare floats holding a sentinel, which shows
 * writes outside the intended range.
 */
#include <float.h>
#include <math.h>
#include <algorithm>
#include <limits>
#include <random>
#include <string.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/ActivationKernels.hpp"
#include "backend/cpu/kernels/CPUInfo.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/DepthwiseKernels.hpp"
#include "backend/cpu/kernels/DepthwiseVariants.hpp"
#include "support/KernelVariantTesting.hpp"

using namespace VostraKVX;

namespace {

// Holds its own copy of the kernel set, while the name is only a borrowed pointer used in failure
// messages.
struct Kernels {
    const char* name;
    DepthwiseKernelSet k;
};

// Each variant of the family; the generic one is the reference where the
// result is not fixed.
class DepthwiseVariants : public kvxtest::VariantTest<DepthwiseKernelSet> {
protected:
    Kernels variant() const {
        return {variantName(), kernels()};
    }
    // Packs the generic set in the same form as variant(), so a test can call both with identical
    // arguments.
    Kernels genericVariant() const {
        return {KVXDepthwiseFamily().generic().name, generic()};
    }
};
KVX_INSTANTIATE_VARIANTS(DepthwiseVariants, KVXDepthwiseFamily());

// Lies far outside what the random inputs here can produce through these small kernels, and is
// exactly representable as float and double, so equality tests on it are reliable after conversion
// either way.
const float kUntouched = -12345.0f;

// Fills n values from the caller's generator, which advances, so successive calls give different
// data while a fixed seed keeps a run repeatable. With `integers` the values are whole numbers
// from -4 to 4, whose products and short sums are exact in float, so summation order and fused
// multiply-add cannot change a result. Otherwise they are reals between -1 and 1, where rounding
// does depend on the order.
std::vector<float> randomData(size_t n, std::mt19937& rng, bool integers) {
    std::vector<float> v(n);
    std::uniform_int_distribution<int> ints(-4, 4);
    std::uniform_real_distribution<float> reals(-1.0f, 1.0f);
    for (auto& x : v) {
        x = integers ? (float)ints(rng) : reals(rng);
    }
    return v;
}

// Pixel x of a C4 row, zero outside [0, width).
float pixel(const std::vector<float>& row, int width, int x, int lane) {
    return x >= 0 && x < width ? row[4 * x + lane] : 0.0f;
}

// The direct 3x3 correlation of `rows` input rows against kernel rows
// firstKernelRow onward, plus bias, clamped: what the transformed path computes.
void direct3x3(const std::vector<std::vector<float>>& rows, int width, int pad, const std::vector<float>& kernel,
               int firstKernelRow, const float* bias, float lower, float upper, int outWidth,
               std::vector<double>& out, std::vector<double>& scale) {
    // Sums are kept in double so that the reference's own rounding is negligible beside float
    // error. The scale starts at 1, which gives the tolerance a floor when all the terms are tiny.
    out.assign(4 * outWidth, 0.0);
    scale.assign(4 * outWidth, 1.0);
    for (int o = 0; o < outWidth; ++o) {
        for (int lane = 0; lane < 4; ++lane) {
            double sum = bias[lane], mag = fabs(bias[lane]);
            for (size_t r = 0; r < rows.size(); ++r) {
                for (int j = 0; j < 3; ++j) {
                    // Input row r pairs with kernel row firstKernelRow + r. With two rows and
                    // firstKernelRow 1, they meet kernel rows 1 and 2, and kernel row 0 takes no
                    // part.
                    double p = (double)kernel[4 * (3 * (firstKernelRow + r) + j) + lane] *
                               pixel(rows[r], width, o - pad + j, lane);
                    sum += p;
                    mag += fabs(p);
                }
            }
            // The upper bound is applied first and the lower one last, so the lower bound wins
            // when the two are crossed. With bounds 0.5 and 0.25, a sum of 0.3 becomes 0.25 and
            // then 0.5.
            out[4 * o + lane] = fmax(fmin(sum, upper), lower);
            // Adds the magnitudes of the terms rather than that of the sum, since terms that
            // cancel still leave their rounding errors behind.
            scale[4 * o + lane] += mag;
        }
    }
}

// Kernel (3 x 3 C4 vectors) -> 48 transformed weight floats.
std::vector<float> transformWeights(const std::vector<float>& k) {
    // Each kernel row becomes 16 floats: four transform points of four lanes. With source points
    // m0..m3 and weights w0..w3, a tile's two outputs are m0*w0 + m1*w1 + m2*w2 and m1*w1 - m2*w2
    // + m3*w3. For the row (0, 1, 0) the weights are 0, 0.5, -0.5, 0, and the first output is
    // 0.5*(x1 + x2) - 0.5*(x2 - x1) = x1, as the direct sum gives.
    std::vector<float> w(48);
    for (int r = 0; r < 3; ++r) {
        for (int lane = 0; lane < 4; ++lane) {
            float g0 = k[4 * (3 * r) + lane], g1 = k[4 * (3 * r + 1) + lane], g2 = k[4 * (3 * r + 2) + lane];
            w[16 * r + lane] = g0;
            w[16 * r + 4 + lane] = (g1 + (g0 + g2)) * 0.5f;
            w[16 * r + 8 + lane] = ((g0 - g1) + g2) * 0.5f;
            w[16 * r + 12 + lane] = g2;
        }
    }
    return w;
}

} // namespace

// The bracketed tiles read zeros outside the row; the middle ones go through
// the unit kernel; both give x0 - x2, x1 + x2, x2 - x1, x3 - x1.
TEST_P(DepthwiseVariants, WinogradSourceRow) {
    std::mt19937 rng(3);
    struct Case {
        int width, pad, end, count, start;
    };
    // In these cases the tiles from `count` up to `start` have their four-pixel window wholly
    // inside the row. For width 5 and pad 1, tile 0 covers pixels -1 to 2, tile 1 covers 1 to 4
    // and tile 2 covers 3 to 6, so only tile 1 is a middle one. Where count equals start there is
    // no middle part, and some cases also place a fully inside tile after `start`.
    const Case cases[] = {{5, 1, 3, 1, 2}, {1, 1, 1, 1, 1}, {2, 0, 1, 0, 0}, {9, 1, 5, 1, 3},
                          {16, 2, 9, 1, 7}, {16, 0, 8, 0, 6}, {7, 3, 6, 2, 3}, {12, 1, 6, 6, 6}};
    const Kernels v = variant();
    SCOPED_TRACE(v.name);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " pad " + std::to_string(c.pad));
        auto row = randomData(4 * c.width, rng, false);
        // One spare tile of 16 floats follows the last one to catch a write past `end`.
        std::vector<float> dst(16 * c.end + 16, kUntouched);
        v.k.depthwise3x3WinoSource(row.data(), dst.data(), c.end, c.width, c.pad, c.count, c.start);
        for (int t = 0; t < c.end; ++t) {
            for (int lane = 0; lane < 4; ++lane) {
                float x[4];
                for (int i = 0; i < 4; ++i) {
                    // Windows advance by two pixels because a tile yields two outputs, yet each
                    // spans four, so neighbouring tiles overlap by two.
                    x[i] = pixel(row, c.width, 2 * t - c.pad + i, lane);
                }
                const float m[4] = {x[0] - x[2], x[1] + x[2], x[2] - x[1], x[3] - x[1]};
                for (int p = 0; p < 4; ++p) {
                    // Each point is a single float addition or subtraction, which leaves no
                    // freedom in rounding, so exact equality holds even on real data.
                    ASSERT_EQ(dst[16 * t + 4 * p + lane], m[p]) << "tile " << t << " point " << p;
                }
            }
        }
        for (size_t i = 16 * c.end; i < dst.size(); ++i) {
            ASSERT_EQ(dst[i], kUntouched);
        }
    }
    // A zero last argument must leave the destination alone. The unit kernel is called directly
    // here, not through the variant's set.
    float untouched[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    const float any[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    KVXDepthwise3x3WinoSourceFloatUnit(any, untouched, 0);
    EXPECT_EQ(untouched[0], kUntouched);
}

// Source transform plus multiply over 1, 2 and 3 rows equal the direct
// correlation for odd and even widths, with the bias and both clamps.
TEST_P(DepthwiseVariants, WinogradMultiplyEqualsDirectCorrelation) {
    std::mt19937 rng(5);
    struct Clamp {
        float lower, upper;
    };
    // The bounds are unlimited, an ordinary range, and a crossed pair for which every output must
    // equal the lower bound, 0.5.
    const Clamp clamps[] = {{-FLT_MAX, FLT_MAX}, {0.0f, 6.0f}, {0.5f, 0.25f}};
    const Kernels v = variant();
    SCOPED_TRACE(v.name);
    for (int width : {1, 2, 3, 4, 7, 10, 17}) {
        for (int pad : {0, 1, 2}) {
            for (int rowCount : {1, 2, 3}) {
                for (const Clamp& clamp : clamps) {
                    SCOPED_TRACE("width " + std::to_string(width) + " pad " + std::to_string(pad) + " rows " +
                                 std::to_string(rowCount));
                    const int outWidth = width;
                    // Rounds up, so an odd width has a last tile of which only the first output is
                    // used: width 7 needs 4 tiles.
                    const int tiles = (outWidth + 1) / 2;
                    auto kernel = randomData(36, rng, false);
                    auto weights = transformWeights(kernel);
                    auto biasData = randomData(4, rng, false);
                    const float post[4] = {1.0f, 1.0f, clamp.lower, clamp.upper};
                    std::vector<std::vector<float>> rows(rowCount);
                    std::vector<std::vector<float>> transformed(rowCount, std::vector<float>(16 * tiles));
                    std::vector<const float*> rowPointers;
                    for (int r = 0; r < rowCount; ++r) {
                        rows[r] = randomData(4 * width, rng, false);
                        // Passing `tiles` for both count and start leaves the middle range empty,
                        // so no interior split has to be worked out for narrow rows where none may
                        // exist.
                        v.k.depthwise3x3WinoSource(rows[r].data(), transformed[r].data(), tiles, width, pad, tiles, tiles);
                        rowPointers.push_back(transformed[r].data());
                    }
                    // Fewer than three rows use the last kernel rows, as for a window whose top is
                    // cut off. One row starts at kernel row 2, so its transformed weights begin at
                    // float 32.
                    const int firstKernelRow = 3 - rowCount;
                    std::vector<float> dst(4 * outWidth + 4, kUntouched);
                    // The three-row kernel takes no row count and starts at the first weight row;
                    // the general kernel needs both the count and the shifted weights.
                    if (rowCount == 3) {
                        v.k.depthwise3x3WinoMultiply3Rows(rowPointers.data(), weights.data(), dst.data(), outWidth, biasData.data(),
                                    post);
                    } else {
                        v.k.depthwise3x3WinoMultiply(rowPointers.data(), weights.data() + 16 * firstKernelRow, dst.data(),
                                   rowCount, outWidth, biasData.data(), post);
                    }
                    std::vector<double> expected, scale;
                    direct3x3(rows, width, pad, kernel, firstKernelRow, biasData.data(), clamp.lower,
                              clamp.upper, outWidth, expected, scale);
                    for (int i = 0; i < 4 * outWidth; ++i) {
                        ASSERT_NEAR(dst[i], expected[i], 1e-6 * scale[i]) << "output " << i / 4;
                    }
                    // The four spare floats are where the unused second output of the last tile
                    // would land. At width 7 the line ends at float 28, while four full tiles
                    // would fill 32.
                    for (size_t i = 4 * outWidth; i < dst.size(); ++i) {
                        ASSERT_EQ(dst[i], kUntouched);
                    }
                }
            }
        }
    }
}

// The middle kernel column alone reproduces the middle pixel of each window.
TEST_P(DepthwiseVariants, WinogradMultiplyIdentityKernel) {
    std::vector<float> kernel(36, 0.0f);
    for (int lane = 0; lane < 4; ++lane) {
        // Tap index 4 is row 1, column 1 of the 3x3 kernel, set to one in all four lanes.
        kernel[4 * 4 + lane] = 1.0f;
    }
    auto weights = transformWeights(kernel);
    std::mt19937 rng(9);
    const int width = 9;
    // Integer input keeps the test exact: the transformed weights are 0, 0.5 and -0.5 and the bias
    // is 0.5, so the intermediate values are multiples of one half that float holds without
    // rounding.
    auto row = randomData(4 * width, rng, true);
    std::vector<float> transformed(16 * 5);
    const float bias[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    const float post[4] = {1, 1, -FLT_MAX, FLT_MAX};
    const Kernels v = variant();
    v.k.depthwise3x3WinoSource(row.data(), transformed.data(), 5, width, 1, 5, 5);
    const float* rows[1] = {transformed.data()};
    std::vector<float> dst(4 * width);
    // The offset of 16 floats selects the transformed middle row, the only one that is not zero.
    // With pad 1 the centre of output o's window is pixel o itself, so the result is the input
    // plus the bias.
    v.k.depthwise3x3WinoMultiply(rows, weights.data() + 16, dst.data(), 1, width, bias, post);
    for (int i = 0; i < 4 * width; ++i) {
        EXPECT_EQ(dst[i], row[i] + 0.5f) << v.name << " value " << i;
    }
}

// The line kernel against the plain sum over widths that hit every block size.
TEST_P(DepthwiseVariants, LineEqualsPlainSum) {
    std::mt19937 rng(17);
    struct Geometry {
        int fw, fh, strideX, dilateX, dilateY;
    };
    const Geometry geometries[] = {{3, 3, 1, 1, 1}, {3, 3, 2, 1, 1}, {5, 5, 2, 1, 1}, {3, 3, 1, 2, 3},
                                   {1, 3, 1, 1, 1}, {3, 1, 3, 1, 1}, {1, 1, 1, 1, 1}};
    const auto reference = genericVariant();
    const Kernels v = variant();
    SCOPED_TRACE(v.name);
    for (const Geometry& g : geometries) {
        for (int width : {0, 1, 3, 4, 5, 8, 12, 15, 16, 17, 21, 29, 40}) {
            for (bool integers : {true, false}) {
                SCOPED_TRACE("width " + std::to_string(width) + " kernel " + std::to_string(g.fw) + "x" +
                             std::to_string(g.fh));
                const int height = 2;
                // Leaves slack beyond the last pixel the window needs. For width 4, a 3-wide
                // kernel and stride 2 this gives 13 pixels, while the last read by the plain sum
                // is pixel 3*2 + 2 = 8.
                const size_t srcW = (size_t)((width + 1) * g.strideX + (g.fw - 1) * g.dilateX + 1);
                const size_t srcRow = 4 * srcW;
                const size_t srcRows = (size_t)(height + (g.fh - 1) * g.dilateY + 1);
                auto src = randomData(srcRow * srcRows, rng, integers);
                auto weight = randomData(4 * g.fw * g.fh, rng, integers);
                // The 8 floats after each line form a gap that the kernel must step over without
                // writing.
                const size_t dstStep = 4 * (size_t)width + 8;
                std::vector<float> dst(dstStep * height + 4, kUntouched);
                v.k.depthwiseLine(dst.data(), src.data(), weight.data(), width, 4 * g.strideX, g.fw, g.fh, 4 * g.dilateX,
                       srcRow * g.dilateY, height, srcRow, dstStep);
                std::vector<float> generic(dst.size(), kUntouched);
                reference.k.depthwiseLine(generic.data(), src.data(), weight.data(), width, 4 * g.strideX, g.fw, g.fh,
                               4 * g.dilateX, srcRow * g.dilateY, height, srcRow, dstStep);
                for (int l = 0; l < height; ++l) {
                    for (int o = 0; o < width; ++o) {
                        for (int lane = 0; lane < 4; ++lane) {
                            double sum = 0.0, mag = 0.0;
                            for (int fy = 0; fy < g.fh; ++fy) {
                                for (int fx = 0; fx < g.fw; ++fx) {
                                    double p = (double)weight[4 * (fy * g.fw + fx) + lane] *
                                               src[l * srcRow + o * 4 * g.strideX + fy * srcRow * g.dilateY +
                                                   fx * 4 * g.dilateX + lane];
                                    sum += p;
                                    mag += fabs(p);
                                }
                            }
                            const size_t at = l * dstStep + 4 * o + lane;
                            // On integers the largest possible sum is 25 taps of 16, or 400, which
                            // float holds exactly, so the variant must match both the plain sum
                            // and the generic kernel. On reals it may round differently from the
                            // generic one, so only the double sum is used, and the added 1e-3
                            // keeps the tolerance above zero when the terms nearly vanish.
                            if (integers) {
                                ASSERT_EQ(dst[at], (float)sum);
                                ASSERT_EQ(dst[at], generic[at]);
                            } else {
                                ASSERT_NEAR(dst[at], sum, 1e-6 * (mag + 1e-3));
                            }
                        }
                    }
                    // For width 0 this range is the whole line, so an empty line must write
                    // nothing at all.
                    for (size_t i = l * dstStep + 4 * width; i < (l + 1) * dstStep; ++i) {
                        ASSERT_EQ(dst[i], kUntouched) << "written past the line";
                    }
                }
            }
        }
    }
}

// The line with bias and clamp equals, bit for bit, the same variant's line
// followed by the bias-and-clamp kernel: every block tail, the 3x3 stride-2
// lines, an unbounded clamp, ReLU6, a lower bound above the upper one and a
// bias multiplier. Nothing past a line is written.
TEST_P(DepthwiseVariants, LineBiasClampEqualsLineThenBiasClamp) {
    std::mt19937 rng(19);
    struct Geometry {
        int fw, fh, strideX, dilateX, dilateY;
    };
    const Geometry geometries[] = {{3, 3, 2, 1, 1}, {3, 3, 1, 1, 1}, {5, 5, 2, 1, 1}, {3, 3, 2, 2, 1}, {1, 1, 1, 1, 1}};
    // In these rows index 1 multiplies the bias and indices 2 and 3 are the lower and upper
    // bounds.
    const float posts[][4] = {{1.0f, 1.0f, -FLT_MAX, FLT_MAX}, {1.0f, 1.0f, 0.0f, 6.0f},
                              {1.0f, 0.5f, 0.25f, -0.25f}, {1.0f, 1.0f, 0.0f, FLT_MAX}};
    const Kernels v = variant();
    {
        for (const Geometry& g : geometries) {
            for (int width : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 21, 24, 29, 40}) {
                for (const auto& post : posts) {
                    SCOPED_TRACE("width " + std::to_string(width) + " kernel " + std::to_string(g.fw) + "x" +
                                 std::to_string(g.fh) + " stride " + std::to_string(g.strideX) + " lower " +
                                 std::to_string(post[2]));
                    const int height = 3;
                    const size_t srcW = (size_t)((width + 1) * g.strideX + (g.fw - 1) * g.dilateX + 1);
                    const size_t srcRow = 4 * srcW;
                    // Successive lines start two source rows apart, matching the 2 * srcRow step
                    // passed below. With three lines and an undilated 3x3 kernel, the last line
                    // starts at row 4 and reads through row 6, hence 7 rows.
                    const size_t srcRows = (size_t)((height - 1) * 2 + (g.fh - 1) * g.dilateY + 1);
                    auto src = randomData(srcRow * srcRows, rng, false);
                    auto weight = randomData(4 * g.fw * g.fh, rng, false);
                    auto bias = randomData(4, rng, false);
                    const size_t dstStep = 4 * (size_t)width + 8;
                    std::vector<float> fused(dstStep * height + 4, kUntouched);
                    std::vector<float> twoPass(fused.size(), kUntouched);
                    v.k.depthwiseLineBiasClamp(fused.data(), src.data(), weight.data(), width, 4 * g.strideX, g.fw,
                                               g.fh, 4 * g.dilateX, srcRow * g.dilateY, height, 2 * srcRow, dstStep,
                                               bias.data(), post);
                    // Both passes must come from the same variant: on real data another variant
                    // may round its sums differently, and a comparison of bits would then fail.
                    v.k.depthwiseLine(twoPass.data(), src.data(), weight.data(), width, 4 * g.strideX, g.fw, g.fh,
                                      4 * g.dilateX, srcRow * g.dilateY, height, 2 * srcRow, dstStep);
                    for (int l = 0; l < height; ++l) {
                        float* line = twoPass.data() + l * dstStep;
                        // Works in place on one line at a time and covers only `width` pixels, so
                        // the gaps keep the sentinel and can be compared along with the results.
                        KVXAddBiasClampC4Float(line, line, bias.data(), (size_t)width, 0, 0, 1, post);
                    }
                    for (size_t i = 0; i < fused.size(); ++i) {
                        // Comparing bits is stricter than float equality, which would accept -0
                        // for +0. The loop runs over the whole buffer, so the gaps are checked
                        // too.
                        uint32_t a, b;
                        memcpy(&a, &fused[i], 4);
                        memcpy(&b, &twoPass[i], 4);
                        ASSERT_EQ(a, b) << "float " << i << ": " << fused[i] << " against " << twoPass[i];
                    }
                }
            }
        }
    }
}

// A clipped window read with a longer weight row; empty windows give zero
// (convolution) or change nothing (deconvolution).
TEST_P(DepthwiseVariants, UnitKernels) {
    std::mt19937 rng(23);
    const Kernels v = variant();
    SCOPED_TRACE(v.name);
    const size_t rowStep = 4 * 10, kw = 5;
    auto src = randomData(rowStep * 6, rng, true);
    auto weight = randomData(4 * kw * 5, rng, true);
    float dst[4];
    // Starting one pixel and one tap in, with 3 of the 5 stored taps used, mimics a window clipped
    // on both sides. The weight step stays at the full row of 20 floats, so the second row's
    // weights start at float 24 and not at 16. Source taps are two pixels apart and source rows
    // two apart.
    v.k.depthwiseUnit(dst, src.data() + 4, weight.data() + 4, 3, 2, 4 * kw, 8, rowStep * 2);
    for (int lane = 0; lane < 4; ++lane) {
        float sum = 0.0f;
        for (int fy = 0; fy < 2; ++fy) {
            for (int fx = 0; fx < 3; ++fx) {
                sum += weight[4 + fy * 4 * kw + 4 * fx + lane] * src[4 + fy * rowStep * 2 + fx * 8 + lane];
            }
        }
        EXPECT_EQ(dst[lane], sum);
    }
    // Either dimension alone being zero makes the window empty. The convolution must still store
    // zeros over the 7s, whereas the deconvolution adds to its destination and therefore leaves
    // the 3s.
    for (auto size : {std::make_pair(0, 3), std::make_pair(3, 0)}) {
        float z[4] = {7, 7, 7, 7};
        v.k.depthwiseUnit(z, src.data(), weight.data(), size.first, size.second, 4 * kw, 4, rowStep);
        for (float x : z) {
            EXPECT_EQ(x, 0.0f);
        }
        std::vector<float> out(rowStep * 6, 3.0f);
        // The argument order differs from depthwiseUnit: here the source comes first and the
        // destination second.
        v.k.deconvDepthwiseUnit(src.data(), out.data(), weight.data(), size.first, size.second, 4 * kw, 4, rowStep);
        for (float x : out) {
            ASSERT_EQ(x, 3.0f);
        }
    }
    std::vector<float> out(rowStep * 6, 1.0f);
    // Scatters one source pixel over a 2x3 window on top of ones, so a kernel that stores instead
    // of adding would fail below.
    v.k.deconvDepthwiseUnit(src.data(), out.data(), weight.data(), 2, 3, 4 * kw, 8, rowStep);
    for (int fy = 0; fy < 3; ++fy) {
        for (int fx = 0; fx < 2; ++fx) {
            for (int lane = 0; lane < 4; ++lane) {
                EXPECT_EQ(out[fy * rowStep + fx * 8 + lane], 1.0f + weight[fy * 4 * kw + 4 * fx + lane] * src[lane]);
            }
        }
    }
    EXPECT_EQ(out[4], 1.0f) << "between dilated taps";
}

// The deconvolution line is the unit scatter once per input pixel, in order,
// with weight rows 4 x fw apart: bit for bit against that loop on real data
// (overlapping windows accumulate in the same order), and exact against a
// plain scatter on integers. Nothing outside the windows is written.
TEST_P(DepthwiseVariants, DeconvLineEqualsTheUnitLoop) {
    struct Case {
        size_t width, fw, fh, stride, dilateX, dilateY;
    };
    const Case cases[] = {
        {0, 3, 3, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, {5, 3, 3, 1, 1, 1}, {7, 3, 2, 2, 1, 1},
        {4, 2, 3, 3, 1, 2}, {6, 3, 3, 1, 2, 2}, {3, 5, 1, 2, 1, 1}, {9, 4, 4, 2, 3, 1},
    };
    std::mt19937 rng(41);
    const Kernels v = variant();
    SCOPED_TRACE(v.name);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "width " << c.width << " kernel " << c.fw << "x" << c.fh
                                          << " stride " << c.stride << " dilation " << c.dilateX << ","
                                          << c.dilateY);
        // Width 0 is handled apart because width - 1 would wrap around in size_t. The trailing 3
        // is the window's last pixel plus a spare pixel on each side: 5 inputs with a 3-wide
        // kernel at stride 1 touch 7 pixels, and the row holds 9.
        const size_t outW = (c.width == 0 ? 0 : (c.width - 1) * c.stride) + (c.fw - 1) * c.dilateX + 3;
        const size_t outH = (c.fh - 1) * c.dilateY + 2;
        const size_t dstStep = 4 * c.stride, dx = 4 * c.dilateX, dy = 4 * outW * c.dilateY;
        for (bool integers : {false, true}) {
            auto src = randomData(4 * c.width + 4, rng, integers);
            auto weight = randomData(4 * c.fw * c.fh, rng, integers);
            auto base = randomData(4 * outW * outH, rng, integers);
            // Both outputs start from the same random values, so a stray write, or a store where
            // an addition is due, shows up as a difference.
            auto line = base, loop = base;
            // Writing starts one pixel in, at float 4, which leaves room on the left to reveal a
            // write before the first window.
            v.k.deconvDepthwiseLine(src.data(), line.data() + 4, weight.data(), c.width, dstStep, c.fw, c.fh, dx,
                                    dy);
            for (size_t i = 0; i < c.width; ++i) {
                v.k.deconvDepthwiseUnit(src.data() + 4 * i, loop.data() + 4 + i * dstStep, weight.data(), c.fw,
                                        c.fh, 4 * c.fw, dx, dy);
            }
            ASSERT_EQ(line, loop) << (integers ? "integers" : "reals");
            if (!integers) {
                continue;
            }
            // The plain scatter is compared only on integers, where sums are exact; on reals a
            // fused multiply-add in the kernel could round differently from this loop.
            auto plain = base;
            for (size_t i = 0; i < c.width; ++i) {
                for (size_t fy = 0; fy < c.fh; ++fy) {
                    for (size_t fx = 0; fx < c.fw; ++fx) {
                        for (int lane = 0; lane < 4; ++lane) {
                            plain[4 + i * dstStep + fy * dy + fx * dx + lane] +=
                                src[4 * i + lane] * weight[4 * (fy * c.fw + fx) + lane];
                        }
                    }
                }
            }
            ASSERT_EQ(line, plain);
        }
    }
}

// The small-depth dense line against the plain sum over its window, every
// variant: integers exactly, real data within rounding of the generic one.
// Input lanes at and above `channels` hold NaN: they must never be read.
TEST_P(DepthwiseVariants, SmallDepthConvLineEqualsPlainSum) {
    struct Case {
        size_t channels, groups, width, fw, fh, kernelX, stride, dilateX, dilateY;
    };
    // kernelX is the number of taps stored per weight row and fw the number used, so cases with fw
    // below kernelX check that the unused taps are skipped. A zero fw or fh is an empty window
    // whose output is the clamped bias alone.
    const Case cases[] = {
        {3, 4, 9, 3, 3, 3, 2, 1, 1}, {3, 5, 4, 3, 2, 3, 2, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1},
        {2, 2, 5, 2, 3, 3, 1, 2, 2}, {4, 3, 7, 1, 3, 2, 3, 1, 1}, {4, 8, 6, 3, 3, 3, 1, 1, 3},
        {3, 6, 5, 0, 3, 3, 2, 1, 1}, {3, 4, 5, 3, 0, 3, 2, 1, 1}, {1, 9, 13, 3, 1, 5, 2, 1, 1},
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 rng(17);
    for (bool integers : {true, false}) {
        for (const auto& c : cases) {
            const size_t rows = std::max<size_t>(c.fh, 1) * c.dilateY, iw = (c.width + 1) * c.stride + 3 * c.fw * c.dilateX;
            std::vector<float> src = randomData(rows * iw * 4, rng, integers);
            for (size_t i = c.channels; i < 4; ++i) {
                for (size_t p = 0; p < rows * iw; ++p) {
                    // NaN stays NaN even when multiplied by a zero weight, so a stray read cannot
                    // be hidden the way an ordinary value could.
                    src[4 * p + i] = nan;
                }
            }
            // A weight block serves two output groups, so an odd count leaves the last block half
            // used: 5 groups take 3 blocks. Counting at least one row keeps the buffers from being
            // empty when fh is 0.
            const size_t taps = c.kernelX * std::max<size_t>(c.fh, 1), blocks = (c.groups + 1) / 2;
            const size_t bBlock = taps * c.channels * 8 + 4;  // a gap between blocks
            std::vector<float> weight = randomData(blocks * bBlock, rng, integers);
            std::vector<float> bias = randomData(4 * c.groups, rng, integers);
            const float post[4] = {1.0f, 2.0f, integers ? -6.0f : -0.5f, integers ? 9.0f : 0.75f};
            const size_t groupStride = 4 * c.width + 8;
            SmallDepthConvParam p = {c.width, 4 * c.stride, c.fw, c.fh, c.kernelX, 4 * c.dilateX, 4 * iw * c.dilateY,
                                     c.channels, c.groups, groupStride, bBlock, bias.data(), post};
            // Positions that no group writes keep the sentinel here, so `want` records both the
            // expected values and the gaps between groups.
            std::vector<double> want(groupStride * c.groups, kUntouched), mag(want.size(), 0.0);
            for (size_t g = 0; g < c.groups; ++g) {
                for (size_t x = 0; x < c.width; ++x) {
                    for (int lane = 0; lane < 4; ++lane) {
                        double sum = 0.0, m = 0.0;
                        for (size_t fy = 0; fy < c.fh; ++fy) {
                            for (size_t fx = 0; fx < c.fw; ++fx) {
                                for (size_t ch = 0; ch < c.channels; ++ch) {
                                    // Inside a block each tap and channel pair owns 8 floats, four
                                    // for the even group and four for the odd one. With 3 channels
                                    // and a 3x3 kernel a block is 9*3*8 + 4 = 220 floats, so group
                                    // 3, tap 1 of row 0, channel 2, lane 1 is at 220 + (1*3 + 2)*8
                                    // + 4 + 1 = 265.
                                    const double term =
                                        (double)weight[(g / 2) * bBlock + ((fy * c.kernelX + fx) * c.channels + ch) * 8 +
                                                       (g % 2) * 4 + lane] *
                                        src[4 * (x * c.stride + fy * c.dilateY * iw + fx * c.dilateX) + ch];
                                    sum += term;
                                    m += fabs(term);
                                }
                            }
                        }
                        // The bias is scaled by post[1], which is 2 here, before clamping, so a
                        // kernel that ignores the multiplier gives a different sum.
                        sum += (double)bias[4 * g + lane] * post[1];
                        want[g * groupStride + 4 * x + lane] = std::min(std::max(sum, (double)post[2]), (double)post[3]);
                        mag[g * groupStride + 4 * x + lane] = m + fabs(bias[4 * g + lane] * post[1]);
                    }
                }
            }
            const Kernels v = variant();
            std::vector<float> dst(want.size(), kUntouched);
            v.k.smallDepthConvLine(dst.data(), src.data(), weight.data(), &p);
            for (size_t i = 0; i < dst.size(); ++i) {
                // Gaps are compared exactly for real data too. Other real values are held to the
                // double sum, within a bound that grows with the magnitude of their terms.
                if (integers || want[i] == kUntouched) {
                    ASSERT_EQ(dst[i], (float)want[i]) << v.name << " case " << (&c - cases) << " at " << i;
                } else {
                    ASSERT_NEAR(dst[i], want[i], 1e-6 * mag[i] + 1e-7) << v.name << " case " << (&c - cases) << " at " << i;
                }
            }
        }
    }
}
