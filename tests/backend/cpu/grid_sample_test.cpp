/*
 * Checks grid sampling three ways: whole operator runs, direct kernel calls with hand-worked
 * values, and the backward pass. The forward reference maps each normalised grid coordinate to a
 * pixel position with unnormalise, then sampleAt reads the plane in double precision, and the
 * harness outputs are held against that. The backward test first runs the operator directly and
 * compares it with fixed numbers, then reuses that output as the expectation for a harness run.
 */
#include <gtest/gtest.h>
#include <math.h>
#include "CPUTestHelpers.hpp"
#include "backend/cpu/kernels/SamplingKernels.hpp"
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// With align, -1 and 1 land on the centres of the first and last pixel; without it they land on
// the outer edges, half a pixel further out. For size 4, g = 1 gives 3 or 3.5, while g = 0 gives
// 1.5 either way.
double unnormalise(double g, int size, bool align) {
    return align ? (g + 1) * (size - 1) / 2 : ((g + 1) * size - 1) / 2;
}

// Plain sampling of one NCHW plane (or volume) at a pixel position; zero
// padding reads 0 outside, border clamps each corner.
double sampleAt(const std::vector<float>& x, size_t base, const std::vector<int>& extent,
                const std::vector<double>& pos, bool nearest, bool zeros) {
    const int axes = (int)extent.size(); // outermost first: (D,) H, W; pos innermost first: x, y(, z)
    auto value = [&](const std::vector<long>& at) {
        // Builds a row-major offset from the outermost axis inwards. Because positions are stored
        // x first, the index is mirrored: with two axes, a = 0 (height) takes at[1]. One axis out
        // of range is enough to make the whole corner 0 under zero padding.
        long offset = 0;
        for (int a = 0; a < axes; ++a) {
            long v         = at[axes - 1 - a];
            const int size = extent[a];
            if (v < 0 || v >= size) {
                if (zeros) {
                    return 0.0;
                }
                v = v < 0 ? 0 : size - 1;
            }
            offset = offset * size + v;
        }
        return (double)x[base + offset];
    };
    if (nearest) {
        std::vector<long> at(axes);
        for (int a = 0; a < axes; ++a) {
            // Halves round upwards, so 2.5 picks pixel 3, and -0.5 picks pixel 0 and still counts
            // as inside.
            at[a] = (long)floor(pos[a] + 0.5);
        }
        return value(at);
    }
    double sum = 0.0;
    // Each bit of corner chooses the lower or upper neighbour on one axis, giving 4 corners in 2-D
    // and 8 in 3-D.
    for (int corner = 0; corner < (1 << axes); ++corner) {
        std::vector<long> at(axes);
        double w = 1.0;
        for (int a = 0; a < axes; ++a) {
            const double lo = floor(pos[a]);
            const bool up   = (corner >> a) & 1;
            at[a]           = (long)(up ? ceil(pos[a]) : lo);
            // At 2.25 the lower pixel weighs 0.75 and the upper 0.25. On a whole position ceil
            // equals floor, so the lower weight is 0 and the upper 1; both name the same pixel,
            // and the weights still sum to 1.
            const double w0 = ceil(pos[a]) - pos[a];
            w *= up ? 1.0 - w0 : w0;
        }
        sum += w * value(at);
    }
    return sum;
}

kvxtest::OpHarness gridHarness(int mode, int padding, bool align, const std::vector<int>& xShape,
                               const std::vector<float>& x, const std::vector<int>& gShape,
                               const std::vector<float>& grid) {
    GridSampleParamT p;
    // The enums arrive as plain integers so that the test can loop over them; the reference treats
    // mode 1 as nearest and padding 0 as zeros.
    p.mode         = (SampleMode)mode;
    p.paddingMode  = (BorderMode)padding;
    p.alignCorners = align;
    kvxtest::OpHarness h(OpType_GridSample);
    h.input("x", xShape, x, KVX_DATA_FORMAT_NC4HW4).input("g", gShape, grid).param(p).output("y");
    return h;
}

// The parameter is the thread count.
class GridSampleThroughInterpreter : public testing::TestWithParam<int> {};

TEST_P(GridSampleThroughInterpreter, TwoAndThreeDimensionsMatchAPlainReference) {
    for (int axes : {2, 3}) {
        for (int mode : {0, 1}) {
            for (int padding : {0, 1}) {
                for (bool align : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << axes << "-D mode " << mode << " padding " << padding
                                                      << " align " << align);
                    // Six channels fill one block of four and leave a second one partly used, so
                    // the handling of a short last block is covered too.
                    const int N = 2, C = 6;
                    std::vector<int> in = axes == 2 ? std::vector<int>{3, 5} : std::vector<int>{3, 2, 4};
                    std::vector<int> out = axes == 2 ? std::vector<int>{4, 3} : std::vector<int>{2, 3, 2};
                    std::vector<int> xShape{N, C}, gShape{N}, yShape{N, C};
                    xShape.insert(xShape.end(), in.begin(), in.end());
                    gShape.insert(gShape.end(), out.begin(), out.end());
                    gShape.push_back(axes);
                    yShape.insert(yShape.end(), out.begin(), out.end());
                    int inArea = 1, outArea = 1;
                    for (int e : in) inArea *= e;
                    for (int e : out) outArea *= e;
                    auto x    = pseudoRandom((size_t)N * C * inArea, 21, 3.0f);
                    auto grid = pseudoRandom((size_t)N * outArea * axes, 22, 1.3f);
                    grid[0] = -1.0f, grid[1] = 1.0f; // the corners
                    // One sweep per dimension count.
                    auto h = gridHarness(mode, padding, align, xShape, x, gShape, grid);
                    h.threads({GetParam()}).sweep(mode == 0 && padding == 0 && !align);
                    h.forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
                        ASSERT_EQ(yShape, outputs[0].shape);
                        const auto y = outputs[0].values<float>();
                        for (int n = 0; n < N; ++n) {
                            for (int c = 0; c < C; ++c) {
                                for (int p = 0; p < outArea; ++p) {
                                    std::vector<double> pos(axes);
                                    for (int a = 0; a < axes; ++a) {
                                        // The last grid dimension holds x first, whereas the
                                        // extents are outermost first, hence the mirrored index
                                        // into in.
                                        pos[a] = unnormalise(grid[((size_t)n * outArea + p) * axes + a],
                                                             in[axes - 1 - a], align);
                                    }
                                    const double want = sampleAt(x, ((size_t)n * C + c) * inArea, in, pos, mode == 1,
                                                                 padding == 0);
                                    ASSERT_NEAR(want, y[((size_t)n * C + c) * outArea + p], 1e-5)
                                        << n << " " << c << " " << p;
                                }
                            }
                        }
                    });
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, GridSampleThroughInterpreter, testing::Values(1, 4));

TEST(GridSampleKernels, CoordinatesAndRoundingAtTheEdges) {
    float coords[4];
    const float grid[4] = {0.0f, -1.0f, 1.0f, 1.0f};
    KVXGridSampleCoords2D(coords, grid, 1, 1, 1, 1, 2, false);
    EXPECT_EQ(0.0f, coords[0]);
    // Over 4 pixels, aligned: (0 + 1) * 3 / 2 = 1.5 and (-1 + 1) * 3 / 2 = 0. The unaligned call
    // below turns the same grid into 1.5 and (0 * 4 - 1) / 2 = -0.5.
    KVXGridSampleCoords2D(coords, grid, 4, 4, 1, 2, 4, true);
    EXPECT_EQ((std::vector<float>{1.5f, 0.0f, 3.0f, 3.0f}), std::vector<float>(coords, coords + 4));
    KVXGridSampleCoords2D(coords, grid, 4, 4, 1, 2, 4, false);
    EXPECT_EQ((std::vector<float>{1.5f, -0.5f, 3.5f, 3.5f}), std::vector<float>(coords, coords + 4));
    // One row of 4 pixels, lanes 10 * x + lane.
    float src[16];
    // The added 1 keeps every lane nonzero, so a result of 0 can only come from padding.
    for (int i = 0; i < 16; ++i) {
        src[i] = (float)(10 * (i / 4) + i % 4 + 1);
    }
    struct Case {
        float x;
        bool nearest, zeros;
        float lane0;
    } cases[] = {
        {2.5f, true, true, 31},   {-0.5f, true, true, 1},  {-0.6f, true, true, 0}, {-0.6f, true, false, 1},
        {2.0f, false, true, 21},  {-0.5f, false, true, 0.5f}, {-0.5f, false, false, 1}, {9.0f, false, true, 0},
        {9.0f, false, false, 31},
    };
    // Only lane 0 is compared, whose pixels hold 1, 11, 21 and 31. Nearest at -0.6 rounds to pixel
    // -1, giving 0 with zeros and 1 when clamped. Linear at -0.5 mixes half of the outside with
    // half of pixel 0, giving 0.5 or 1.
    for (const auto& c : cases) {
        const float at[2] = {c.x, 0.0f};
        float dst[4];
        KVXGridSample2D(dst, src, at, 1, 4, 1, 1, 16, 4, c.nearest, c.zeros);
        EXPECT_EQ(c.lane0, dst[0]) << c.x << " nearest " << c.nearest << " zeros " << c.zeros;
    }
}

flatbuffers::Offset<void> backwardParam(flatbuffers::FlatBufferBuilder& b) {
    GridSampleParamBuilder p(b);
    p.add_backward(true);
    p.add_alignCorners(true);
    return p.Finish().Union();
}

TEST(CPUGridSample, BackwardAddsCoincidentGradients) {
    Rig rig(1);
    // Map 2x3 (5 channels), samples 1x3: two at pixel (0, 1), one between (1, 0) and (1, 1).
    auto grad = rig.tensor({1, 5, 1, 3}, KVX_DATA_FORMAT_NC4HW4);
    auto grid = rig.tensor({1, 1, 3, 2}, KVX_DATA_FORMAT_NCHW);
    auto out  = rig.tensor({1, 5, 2, 3}, KVX_DATA_FORMAT_NC4HW4);
    std::vector<float> g;
    for (int c = 0; c < 5; ++c) {
        for (float v : {1.0f, 2.0f, 4.0f}) {
            g.push_back(v * (float)(c + 1));
        }
    }
    // Channel c carries the gradients 1, 2 and 4 times c + 1, so a swapped channel would show in
    // the result.
    setLogical(grad, g);
    // alignCorners: x = (g + 1), y = (g + 1) / 2 over W = 3, H = 2.
    const std::vector<float> coords{0.0f, -1.0f, 0.0f, -1.0f, -0.5f, 1.0f};
    ::memcpy(grid->host<float>(), coords.data(), coords.size() * sizeof(float));
    OpBuffer op(OpType_GridSample, "g", OpParameter_GridSampleParam, backwardParam);
    // The output starts at 7 in every element: the operator accumulates, so it has to clear the
    // map first or the 7s would show up in the sums.
    setLogical(out, std::vector<float>(30, 7.0f));
    auto run = runDirect(rig, op.op(), {grad, grid}, {out});
    ASSERT_NE(nullptr, run.execution);
    ASSERT_EQ(ERROR_NONE, run.execute);
    auto y = logical<float>(out);
    for (int c = 0; c < 5; ++c) {
        const float s = (float)(c + 1);
        // The first two samples add up to 1 + 2 = 3 at pixel (0, 1). The third sits at x = 0.5, y
        // = 1 and splits its 4 into 2 and 2 over the first two pixels of the lower row. Untouched
        // pixels must be 0.
        EXPECT_EQ((std::vector<float>{0, 3 * s, 0, 2 * s, 2 * s, 0}),
                  std::vector<float>(y.begin() + 6 * c, y.begin() + 6 * c + 6))
            << c;
    }
    // Through a session, with the map's shape as an input, every failed allocation in turn.
    GridSampleParamT param;
    param.backward     = true;
    param.alignCorners = true;
    kvxtest::OpHarness h(OpType_GridSample);
    h.input("grad", {1, 5, 1, 3}, g, KVX_DATA_FORMAT_NC4HW4)
        .input("grid", {1, 1, 3, 2}, coords)
        .constant("shape", {4}, std::vector<int32_t>{1, 5, 2, 3})
        .param(param)
        .output("y");
    // The expected values are the direct run's output, already compared with the fixed numbers
    // above.
    h.check({kvxtest::HostTensor::of("y", {1, 5, 2, 3}, y)});
}

} // namespace
