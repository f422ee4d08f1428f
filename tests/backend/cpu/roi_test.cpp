/*
 * Tests ROIAlign and ROIPooling, forward and backward. Forward results are compared with
 * alignReference(), a direct loop over sample points, or with bins worked out in place. Backward
 * results are checked through the adjoint identity on directly run operators, and the resulting
 * gradient then becomes the expected value for a harness run. The remaining tests cover an empty
 * region list, the cost estimate and its upper bound, and gradients of the wrong shape. Most tests
 * share the map size N, C, H, W and the region rows in kRois.
 */
#include <gtest/gtest.h>
#include <float.h>
#include <math.h>
#include "CPUTestHelpers.hpp"
#include "fuzz/FindingModels.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// A positive samplingRatio fixes the samples per bin and axis; otherwise the count follows the bin
// size. poolType 1 averages the samples, and the reference treats any other value as max.
struct RoiSetup {
    int pooledH, pooledW, samplingRatio;
    float scale;
    bool aligned;
    int poolType;
};

// Plain ROIAlign of NCHW maps; rows (b, x1, y1, x2, y2); outside samples read 0.
std::vector<double> alignReference(const std::vector<float>& x, int N, int C, int H, int W,
                                   const std::vector<float>& rois, const RoiSetup& s) {
    // Each region takes five floats, so the length of `rois` must be a multiple of five.
    const int R = (int)rois.size() / 5;
    std::vector<double> y((size_t)R * C * s.pooledH * s.pooledW, 0.0);
    for (int i = 0; i < R; ++i) {
        const float* r = &rois[5 * i];
        const int b    = (int)r[0];
        // A region naming a batch that does not exist keeps the zeros `y` was filled with, and
        // must be skipped before `plane` is computed from b.
        if (b < 0 || b >= N) {
            continue;
        }
        // The aligned form moves the region by half a pixel, because pixel i has its centre at i +
        // 0.5 in continuous coordinates but is read at index i.
        const double off = s.aligned ? -0.5 : 0.0;
        const double x1 = r[1] * s.scale + off, y1 = r[2] * s.scale + off;
        double rw = (double)r[3] * s.scale - (double)r[1] * s.scale, rh = (double)r[4] * s.scale - (double)r[2] * s.scale;
        // Only the unaligned form widens a region to at least one pixel: corners 2.2 and 2.4 at
        // scale 1 give a width of 1 instead of 0.2.
        if (!s.aligned) {
            rw = std::max(rw, 1.0), rh = std::max(rh, 1.0);
        }
        const double bw = rw / s.pooledW, bh = rh / s.pooledH;
        // The adaptive count is about one sample per pixel of bin size. Corners (1, 1, 5, 4)
        // pooled to 3 x 2 at scale 1 give bh = 1 and bw = 2, hence 1 x 2 samples.
        const int sy = s.samplingRatio > 0 ? s.samplingRatio : (int)ceil(bh);
        const int sx = s.samplingRatio > 0 ? s.samplingRatio : (int)ceil(bw);
        for (int c = 0; c < C; ++c) {
            const float* plane = &x[((size_t)b * C + c) * H * W];
            for (int ph = 0; ph < s.pooledH; ++ph) {
                for (int pw = 0; pw < s.pooledW; ++pw) {
                    // Starting from the lowest float lets a bin of negative samples keep its own
                    // maximum instead of 0.
                    double sum = 0.0, best = -FLT_MAX;
                    for (int iy = 0; iy < sy; ++iy) {
                        for (int ix = 0; ix < sx; ++ix) {
                            // Samples sit at the centres of equal sub-cells. With x1 = 1, bw = 2
                            // and sx = 2, the first bin samples x = 1.5 and x = 2.5.
                            double yy = y1 + ph * bh + (iy + 0.5) * bh / sy;
                            double xx = x1 + pw * bw + (ix + 0.5) * bw / sx;
                            double v  = 0.0;
                            // Points up to one pixel beyond the border are pulled back onto the
                            // edge. Those further out contribute 0, yet they still count in the
                            // average's divisor and take part in the maximum.
                            if (yy >= -1 && yy <= H && xx >= -1 && xx <= W) {
                                yy = std::max(yy, 0.0), xx = std::max(xx, 0.0);
                                int y0 = (int)yy, x0 = (int)xx;
                                int ya = y0 + 1, xa = x0 + 1;
                                // On the last row both neighbours become H - 1 and the weight
                                // drops to 0; otherwise ya would be H and read beyond the plane.
                                // With H = 5, yy = 4.6 ends as y0 = ya = 4 and ly = 0. The next
                                // line does the same for columns.
                                if (y0 >= H - 1) y0 = ya = H - 1, yy = y0;
                                if (x0 >= W - 1) x0 = xa = W - 1, xx = x0;
                                const double ly = yy - y0, lx = xx - x0;
                                v = (1 - ly) * ((1 - lx) * plane[y0 * W + x0] + lx * plane[y0 * W + xa]) +
                                    ly * ((1 - lx) * plane[ya * W + x0] + lx * plane[ya * W + xa]);
                            }
                            sum += v;
                            best = std::max(best, v);
                        }
                    }
                    const size_t at = (((size_t)i * C + c) * s.pooledH + ph) * s.pooledW + pw;
                    // An aligned region of zero extent with an adaptive ratio has ceil(0) = 0
                    // samples. Without this case the average would divide by zero and the maximum
                    // would return its starting value.
                    y[at] = sy * sx == 0 ? 0.0 : (s.poolType == 1 ? sum / (sy * sx) : best);
                }
            }
        }
    }
    return y;
}

// A ROIAlign or ROIPooling operator over an NC4HW4 map and NCHW region rows.
kvxtest::OpHarness roiHarness(OpType type, const RoiSetup& s, const std::vector<int>& map,
                              const std::vector<float>& x, int regions, const std::vector<float>& rois) {
    // `regions` is passed apart from the rows and must equal rois.size() / 5, as it sets the shape
    // of the second input.
    ROIPoolingParamT p;
    p.pooledHeight  = s.pooledH;
    p.pooledWidth   = s.pooledW;
    p.samplingRatio = s.samplingRatio;
    p.spatialScale  = s.scale;
    p.aligned       = s.aligned;
    p.poolType      = (PoolType)s.poolType;
    kvxtest::OpHarness h(type);
    h.input("x", map, x, KVX_DATA_FORMAT_NC4HW4).input("r", {regions, 5}, rois).param(p).output("y");
    return h;
}

// Six channels need two NC4HW4 blocks, the second half filled, and H differs from W so that
// swapped axes would change the result.
const int N = 2, C = 6, H = 5, W = 7;
// Regions: inside, reaching past every edge, smaller than a pixel, wholly
// outside, batch index out of range, of no extent (aligned: bins without samples).
const std::vector<float> kRois{0, 1, 1, 5, 4,     1, -3, -2, 9, 8, 0, 2.2f, 2.1f, 2.4f, 2.3f,
                               1, 20, 20, 30, 30, 2, 1, 1, 3, 3,  0, 3, 3, 3, 3};
// Must be kept in step with kRois: 30 values in rows of five.
const int kRegions = 6;

TEST(ROIAlign, ForwardMatchesAPlainReference) {
    auto x = pseudoRandom((size_t)N * C * H * W, 31, 2.0f);
    // The four setups pair both pool types with both alignments. The unaligned ones use the
    // adaptive ratio and the aligned ones a fixed 2, one of them at half scale.
    const RoiSetup setups[] = {
        {3, 2, -1, 1.0f, false, 1}, {2, 3, 2, 0.5f, true, 1}, {3, 3, -1, 1.0f, false, 0}, {2, 2, 2, 1.0f, true, 0},
    };
    for (const auto& s : setups) {
        SCOPED_TRACE(::testing::Message() << "aligned " << s.aligned << " pool " << s.poolType << " ratio "
                                          << s.samplingRatio);
        auto expected = alignReference(x, N, C, H, W, kRois, s);
        roiHarness(OpType_ROIAlign, s, {N, C, H, W}, x, kRegions, kRois)
            .sweep(&s == setups)
            .forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
                // Checked before the loop because `expected` is indexed by the output's length. A
                // failed ASSERT leaves only this lambda, not the whole test. The outer parentheses
                // keep the macro from splitting the braces at their commas.
                ASSERT_EQ((std::vector<int>{kRegions, C, s.pooledH, s.pooledW}), outputs[0].shape);
                const auto y = outputs[0].values<float>();
                for (size_t i = 0; i < y.size(); ++i) {
                    ASSERT_NEAR(expected[i], y[i], 1e-4) << i;
                }
            });
    }
}

TEST(ROIPooling, ForwardBinsOutsideTheMapAreZero) {
    auto x = pseudoRandom((size_t)N * C * H * W, 32, 2.0f);
    RoiSetup s{2, 3, 0, 1.0f, false, 1};
    roiHarness(OpType_ROIPooling, s, {N, C, H, W}, x, kRegions, kRois)
        .forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
            ASSERT_EQ((std::vector<int>{kRegions, C, 2, 3}), outputs[0].shape);
            const auto y         = outputs[0].values<float>();
            const size_t perRoi = (size_t)C * 6;
            // Region 0: the map rows 1..4, columns 1..5, split into 2 x 3 overlapping bins.
            for (int c = 0; c < C; ++c) {
                for (int ph = 0; ph < 2; ++ph) {
                    for (int pw = 0; pw < 3; ++pw) {
                        // Corners count as inclusive here, so the region is 4 rows by 5 columns.
                        // Rounding starts down and ends up makes the column bins [1, 3), [2, 5)
                        // and [4, 6), sharing columns 2 and 4; the row bins are [1, 3) and [3, 5).
                        const int h0 = 1 + (int)floor(ph * 2.0), h1 = 1 + (int)ceil((ph + 1) * 2.0);
                        const int w0 = 1 + (int)floor(pw * 5.0 / 3.0), w1 = 1 + (int)ceil((pw + 1) * 5.0 / 3.0);
                        double best = -FLT_MAX;
                        for (int yy = h0; yy < std::min(h1, H); ++yy) {
                            for (int xx = w0; xx < std::min(w1, W); ++xx) {
                                // No batch offset is needed because region 0 belongs to batch 0.
                                best = std::max(best, (double)x[((size_t)c * H + yy) * W + xx]);
                            }
                        }
                        // Compared exactly, since a maximum copies an input value without any
                        // arithmetic.
                        EXPECT_EQ((float)best, y[(size_t)c * 6 + ph * 3 + pw]) << c << ph << pw;
                    }
                }
            }
            // Regions 3 (wholly outside) and 4 (batch 2 of 2) occupy values 108 to 179 at 36
            // values per region.
            for (size_t i = 3 * perRoi; i < 5 * perRoi; ++i) {
                ASSERT_EQ(0.0f, y[i]) << i;
            }
        });
}

// Backward passes checked by the adjoint identity <forward(x), g> = <x, backward(g)>:
// both forms reduce each bin to a fixed linear combination of map pixels.
flatbuffers::Offset<void> roiParam(flatbuffers::FlatBufferBuilder& b, bool grad, int poolType, bool aligned) {
    // The 2 x 3 bins must agree with the pooled and gradient tensors the callers create. The fixed
    // ratio of 2 makes each ROIAlign bin take four samples whatever its region's size.
    ROIPoolingParamBuilder p(b);
    p.add_pooledHeight(2);
    p.add_pooledWidth(3);
    p.add_spatialScale(1.0f);
    p.add_samplingRatio(2);
    p.add_aligned(aligned);
    p.add_poolType((PoolType)poolType);
    p.add_outputGrad(grad);
    return p.Finish().Union();
}

TEST(ROIAlign, BackwardPassesAreTheAdjointsOfTheForwardOnes) {
    for (OpType type : {OpType_ROIAlign, OpType_ROIPooling}) {
        for (int poolType : {0, 1}) {
            // ROIPooling runs once, under poolType 1, while ROIAlign runs for both pool types and
            // both row widths.
            if (type == OpType_ROIPooling && poolType == 0) {
                continue;
            }
            // ROIAlign's rows of corners as given (4 wide) or wider, read from their start.
            const bool pooling = type == OpType_ROIPooling;
            for (int width : pooling ? std::vector<int>{5} : std::vector<int>{4, 5}) {
            SCOPED_TRACE(::testing::Message() << EnumNameOpType(type) << " pool " << poolType << " rows of " << width);
            Rig rig(1);
            // Uses the first four rows of kRois, whose batch indices 0, 1, 0, 1 all exist.
            const int R = 4;
            auto map    = rig.tensor({N, C, H, W}, KVX_DATA_FORMAT_NC4HW4);
            auto rois   = rig.tensor({R, width}, KVX_DATA_FORMAT_NCHW);
            auto ids    = rig.tensor({R}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>());
            auto pooled = rig.tensor({R, C, 2, 3}, KVX_DATA_FORMAT_NC4HW4);
            auto grad   = rig.tensor({R, C, 2, 3}, KVX_DATA_FORMAT_NC4HW4);
            auto back   = rig.tensor({N, C, H, W}, KVX_DATA_FORMAT_NC4HW4);
            auto x      = pseudoRandom((size_t)N * C * H * W, 41, 2.0f);
            auto g      = pseudoRandom((size_t)R * C * 6, 42, 1.0f);
            setLogical(map, x);
            setLogical(grad, g);
            for (int i = 0; i < R; ++i) {
                // Only ROIPooling keeps the batch index inside its rows; for ROIAlign the loop
                // ends at once and the index goes through `ids` instead.
                for (int k = 0; k < 5 && pooling; ++k) {
                    rois->host<float>()[5 * i + k] = kRois[5 * i + k];
                }
                ids->host<int32_t>()[i] = (int32_t)kRois[5 * i];
            }
            // ROIAlign's three-input forms read the corners from the row start.
            std::vector<float> corners;
            for (int i = 0; i < R; ++i) {
                for (int k = 1; k < 5; ++k) {
                    corners.push_back(kRois[5 * i + k]);
                }
                // Pads each row with zeros up to `width`. At width 4 this changes nothing; at
                // width 5 the operator has to step over a filler column to find the next region.
                corners.resize((size_t)(i + 1) * width, 0.0f);
            }
            if (!pooling) {
                ::memcpy(rois->host<float>(), corners.data(), corners.size() * sizeof(float));
            }
            auto aligned = [](flatbuffers::FlatBufferBuilder& b, bool gradForm, int pool) {
                return roiParam(b, gradForm, pool, true);
            };
            // Each operator is a pointer into its builder's buffer, so both builders must outlive
            // every use below, including the harness run.
            flatbuffers::FlatBufferBuilder fb, bb;
            auto finish = [&](flatbuffers::FlatBufferBuilder& b, bool gradForm) {
                // The parameter table has to be finished before OpBuilder starts, because
                // FlatBuffers does not allow one table to be built inside another.
                auto param = aligned(b, gradForm, poolType);
                OpBuilder op(b);
                op.add_type(type);
                op.add_param_type(OpParameter_ROIPoolingParam);
                op.add_param(param);
                b.Finish(op.Finish());
                return flatbuffers::GetRoot<Op>(b.GetBufferPointer());
            };
            auto forwardOp  = finish(fb, false);
            auto backwardOp = finish(bb, true);
            // Input order is fixed: map, regions, batch ids for ROIAlign only, and the gradient
            // last in the backward form.
            std::vector<Tensor*> forwardIn = pooling ? std::vector<Tensor*>{map, rois}
                                                     : std::vector<Tensor*>{map, rois, ids};
            std::vector<Tensor*> backwardIn = pooling ? std::vector<Tensor*>{map, rois, grad}
                                                      : std::vector<Tensor*>{map, rois, ids, grad};
            // The forward and backward runs read the same map. With max pooling the winning
            // samples depend on its values, so the operation is linear only while the map stays
            // unchanged.
            auto f = runDirect(rig, forwardOp, forwardIn, {pooled});
            ASSERT_NE(nullptr, f.execution);
            ASSERT_EQ(ERROR_NONE, f.execute);
            auto r = runDirect(rig, backwardOp, backwardIn, {back});
            ASSERT_NE(nullptr, r.execution);
            ASSERT_EQ(ERROR_NONE, r.execute);
            auto y  = logical<float>(pooled);
            auto gx = logical<float>(back);
            // lhs weighs the forward output with g, rhs weighs the map with the returned gradient.
            // They agree only if each bin's gradient flows back to the pixels it was read from,
            // with the same weights.
            double lhs = 0.0, rhs = 0.0;
            for (size_t i = 0; i < y.size(); ++i) {
                lhs += (double)y[i] * g[i];
            }
            for (size_t i = 0; i < gx.size(); ++i) {
                rhs += (double)x[i] * gx[i];
            }
            // The tolerance grows with the result: an lhs of 20 allows a difference of 0.021.
            EXPECT_NEAR(lhs, rhs, 1e-3 * (1.0 + fabs(lhs)));
            // Rules out the trivial match in which both sums are zero.
            EXPECT_NE(0.0, rhs);
            // The backward form through sessions gives the same gradient, and
            // each operator's backward form survives every failed allocation.
            std::vector<float> rows(kRois.begin(), kRois.begin() + 5 * R);
            std::vector<int32_t> batches(R);
            for (int i = 0; i < R; ++i) {
                batches[i] = (int32_t)kRois[5 * i];
            }
            // The expected gradient is the one from the direct run just verified, so this compares
            // two ways of running the same operator.
            kvxtest::OpHarness h(backwardOp);
            h.input("map", {N, C, H, W}, x, KVX_DATA_FORMAT_NC4HW4).input("rois", {R, width}, pooling ? rows : corners);
            if (!pooling) {
                h.input("ids", {R}, batches);
            }
            h.input("grad", {R, C, 2, 3}, g, KVX_DATA_FORMAT_NC4HW4).output("gx");
            // The condition picks one case of each operator for the sweep; ROIAlign's is the one
            // with padded rows.
            h.sweep(poolType == 1 && width == 5).check({kvxtest::HostTensor::of("gx", {N, C, H, W}, gx)});
            }
        }
    }
}

} // namespace

namespace {

TEST(ROIAlign, NoRegionsGiveAnEmptyResult) {
    auto x = pseudoRandom((size_t)N * C * H * W, 33);
    RoiSetup s{2, 2, 2, 1.0f, false, 1};
    // Capture has to start before the harness runs, since the test also requires that an empty
    // region list logs nothing naming ROIAlign.
    kvxtest::startLogCapture();
    roiHarness(OpType_ROIAlign, s, {N, C, H, W}, x, 0, {})
        .sweep(false)
        .forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
            EXPECT_EQ((std::vector<int>{0, C, 2, 2}), outputs[0].shape);
        });
    const std::string printed = kvxtest::takeLogCapture();
    EXPECT_EQ(std::string::npos, printed.find("ROIAlign")) << printed;
}

} // namespace

namespace {

// Sampling ratio 128 takes 16,384 samples per bin and channel: the estimate says so
// (it was that of one read per output), and a run needing more than 2^28 samples
// over all its channel blocks is refused (each region alone stayed under its cap).
// The kept finding is the 256-channel net of 8 regions.
TEST(ROIAlign, WorkGrowingWithTheSamplingRatioIsEstimatedAndBounded) {
    const float small = estimatedMegaFlops(kvxfuzz::roiAlignSamplingNet(8, 1, 2));
    const float large = estimatedMegaFlops(kvxfuzz::roiAlignSamplingNet(8, 1, 128));
    // Samples per bin grow with the square of the ratio: (128 / 2)^2 = 4096.
    EXPECT_NEAR(large / small, 4096.0f, 1.0f);
    EXPECT_GT(estimatedMegaFlops(kvxfuzz::roiAlignSamplingNet(256, 8, 128)), 64.0f) << "past the fuzz driver's bound";
    // Adaptive sampling: bins of a region as large as the 8 x 8 map take 2 x 2 samples.
    EXPECT_NEAR(estimatedMegaFlops(kvxfuzz::roiAlignSamplingNet(8, 1, 0)), estimatedMegaFlops(kvxfuzz::roiAlignSamplingNet(8, 1, 2)), 1e-6f);

    // Sized for 256 channels of an 8 x 8 map; the smaller run below reuses its first 8 channels.
    auto x = pseudoRandom((size_t)256 * 64, 51, 1.0f);
    kvxtest::startLogCapture();
    auto refused = kvxtest::OpHarness::ofModel(kvxfuzz::roiAlignSamplingNet(256, 8, 128));
    refused.input("x", {1, 256, 8, 8}, x).output("y").threads({1}).expectError(ERROR_INVALID_VALUE);
    const std::string printed = kvxtest::takeLogCapture();
    // 256 channels make 64 blocks of four. With 7 x 7 bins, as in the reference below, 8 regions
    // at 16,384 samples need 392 * 16,384 * 64 = 411,041,792 samples, above 2^28 = 268,435,456.
    EXPECT_NE(std::string::npos, printed.find("need more than 268435456 samples over 64 channel blocks")) << printed;
    // Under the bound the same regions run and match the reference.
    const std::vector<float> map(x.begin(), x.begin() + 8 * 64);
    // The harness is given only the map, so these rows, like the 7 x 7 bins and ratio 16 in the
    // next line, must repeat what the model itself holds.
    const std::vector<float> rows{0, 1, 1, 6, 7, 0, 1, 1, 6, 7};
    auto expected = alignReference(map, 1, 8, 8, 8, rows, RoiSetup{7, 7, 16, 1.0f, false, 1});
    auto bounded  = kvxtest::OpHarness::ofModel(kvxfuzz::roiAlignSamplingNet(8, 2, 16));
    bounded.input("x", {1, 8, 8, 8}, map).output("y").threads({1}).sweep(false);
    bounded.forEachRun([&](const kvxtest::HarnessRun&, const std::vector<kvxtest::HostTensor>& outputs) {
        const auto y = outputs[0].values<float>();
        // Equal sizes are required first, because the loop indexes `expected` by the output's
        // length.
        ASSERT_EQ(expected.size(), y.size());
        for (size_t i = 0; i < y.size(); ++i) {
            ASSERT_NEAR(expected[i], y[i], 1e-4) << i;
        }
    });
}

// The backward forms read their gradient per region, channel block and bin: a
// gradient of another shape is refused instead of read past.
TEST(ROIAlign, BackwardGradientsOfAnotherShapeAreRefused) {
    // The matching shape would be {4, C, 2, 3}; each entry changes one extent. Nine channels are
    // used because they take three blocks, while 7 or 8 would still fit in the two that six
    // channels need.
    const std::vector<std::vector<int>> shapes = {{3, C, 2, 3}, {4, C, 3, 3}, {4, C, 2, 2}, {4, 9, 2, 3}};
    for (OpType type : {OpType_ROIAlign, OpType_ROIPooling}) {
        for (const auto& dims : shapes) {
            SCOPED_TRACE(::testing::Message() << EnumNameOpType(type) << " " << dims[0] << "," << dims[1] << ","
                                              << dims[2] << "," << dims[3]);
            Rig rig(1);
            const bool pooling = type == OpType_ROIPooling;
            auto map  = rig.tensor({N, C, H, W}, KVX_DATA_FORMAT_NC4HW4);
            auto rois = rig.tensor({4, pooling ? 5 : 4}, KVX_DATA_FORMAT_NCHW);
            auto ids  = rig.tensor({4}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>());
            auto grad = rig.tensor(dims, KVX_DATA_FORMAT_NC4HW4);
            auto back = rig.tensor({N, C, H, W}, KVX_DATA_FORMAT_NC4HW4);
            // Declared per case and kept in scope until the run is over, since the operator is
            // read straight from its buffer.
            flatbuffers::FlatBufferBuilder fb;
            auto param = roiParam(fb, true, 1, false);
            OpBuilder op(fb);
            op.add_type(type);
            op.add_param_type(OpParameter_ROIPoolingParam);
            op.add_param(param);
            fb.Finish(op.Finish());
            std::vector<Tensor*> in = pooling ? std::vector<Tensor*>{map, rois, grad}
                                              : std::vector<Tensor*>{map, rois, ids, grad};
            // Lives outside the lambda so that its error codes can be checked once the log has
            // been captured.
            DirectRun run;
            auto printed = kvxtest::captureLog(
                [&] { run = runDirect(rig, flatbuffers::GetRoot<Op>(fb.GetBufferPointer()), in, {back}); });
            // Creation is expected to succeed and the resize to fail: the shapes are compared
            // there, so the test never fills the tensors with data.
            ASSERT_NE(nullptr, run.execution);
            EXPECT_EQ(ERROR_INVALID_VALUE, run.resize);
            EXPECT_NE(std::string::npos, printed.find("has a gradient other than")) << printed;
        }
    }
}

} // namespace
