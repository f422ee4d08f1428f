// The 8-bit Winograd convolution against the quantized reference. Power-of-two
// scales, transform-exact weights (levels that are multiples of 4) and small
// input steps make every transformed value a whole number of its scale, so
// the result equals the direct integer convolution bit for bit.

#include <math.h>
#include <algorithm>
#include <string.h>
#include <memory>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "../CPUTestHelpers.hpp"
#include "ExecutionRun.hpp"
#include "backend/cpu/convolution/DenseTiledConvInt8.hpp"
#include "backend/cpu/convolution/WinogradGenerater.hpp"
#include "backend/cpu/convolution/SparseTiledConvInt8.hpp"
#include "backend/cpu/convolution/WinogradConvInt8.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// One sub-kernel of the convolution: where it starts inside the full kernel, its size, and the
// output tile it computes at a time. The results of all units of a case are summed, so together
// they must cover each kernel cell once.
struct UnitSpec {
    int offsetY, offsetX, kernelY, kernelX, unitY, unitX;
};

// One convolution to run, with stride 1 and the same padding on both axes.
struct Case {
    int batch, ic, oc, ih, iw, kernelY, kernelX, pad;
    std::vector<UnitSpec> units;
    // int32Bias stores weights and biases in the int8 parameters instead of the weight
    // quantization block. tensorQuant false leaves the tensors without quantization, so the scales
    // must come from the model.
    bool relu, int32Bias, tensorQuant;
    int inputStep; // |x - zx| at most this
    int tolerance; // output levels; 0: exact
};

// kSx * kSw is 1 / 512, so one output level of 0.25 equals 128 accumulated integer steps. Products
// of these powers of two add no rounding error.
const float kSx = 0.125f, kSw = 1.0f / 64, kSo = 0.25f;
// Both zero points are nonzero and differ, so dropping or swapping them changes the result.
const int kZx = 3, kZo = -4;

// The attribute is an int32 array, so floats travel as their bit patterns: 0.125f becomes
// 0x3e000000.
int32_t floatBits(float f) {
    int32_t b;
    ::memcpy(&b, &f, 4);
    return b;
}

// The attribute: version 0, the units, each with the input scale, zero point
// and weight scale of every transform position.
std::vector<int32_t> attribute(const std::vector<UnitSpec>& units, int oc, int version = 0) {
    std::vector<int32_t> a = {version, (int32_t)units.size()};
    for (auto& u : units) {
        // The size comes from the Y axis alone; a unit is well formed when kernelX + unitX gives
        // the same sum.
        const int alpha = u.kernelY + u.unitY - 1, A = alpha * alpha;
        std::vector<int32_t> r = {u.offsetY, u.offsetX, u.kernelY, u.kernelX, u.unitY, u.unitX};
        for (int p = 0; p < A; ++p) {
            r.push_back(floatBits(kSx));
        }
        for (int p = 0; p < A; ++p) {
            // Zero points run from -2 to 2 across the positions, so using the zero point of a
            // neighbouring position would shift the result.
            r.push_back(p % 5 - 2);
        }
        // Alpha 4: the weight scale, which keeps every transformed weight whole.
        // Otherwise the bound of each position's transformed weights over 127.
        Math::WinogradGenerater g({u.unitY, u.unitX}, {u.kernelY, u.kernelX}, 1.0f, true);
        // Sum of the magnitudes in one row: the largest factor by which that row can scale its
        // input.
        auto rowSum = [](const std::shared_ptr<Tensor>& m, int row) {
            float s = 0.0f;
            for (int c = 0; c < m->length(1); ++c) {
                s += fabsf(m->host<float>()[row * m->length(1) + c]);
            }
            return s;
        };
        for (int p = 0; p < A; ++p) {
            // Position p is row p / alpha and column p % alpha of G w G^T. Its magnitude is at
            // most both row sums times the largest weight, 28 levels of kSw; dividing by 127 lets
            // that extreme just fit 8 bits.
            const float bound = rowSum(g.matrixG(), p / alpha) * rowSum(g.matrixG(), p % alpha) * 28.0f * kSw / 127;
            for (int c = 0; c < oc; ++c) {
                // At alpha 4 with a 3x3 kernel the factors of G are 1 and 1/2, so two passes
                // divide by 4 at most and weights that are multiples of 4 stay whole. The largest
                // value is 1.5 * 1.5 * 28 = 63 levels, within 8 bits.
                r.push_back(floatBits(alpha == 4 ? kSw : bound));
            }
        }
        // The length goes before the values of its record. For alpha 4 and 4 outputs it is 6 + 16
        // + 16 + 64 = 102.
        a.push_back((int32_t)r.size());
        a.insert(a.end(), r.begin(), r.end());
    }
    return a;
}

// Owns the serialized operator. The pointer from op() points into the builder's buffer, so the
// Model must outlive every use of it, and op() is valid once finish() has completed the buffer.
struct Model {
    flatbuffers::FlatBufferBuilder builder;
    const Op* op() const {
        return flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    }
};

// Builds the operator in one of two forms: weights, scales and int32 biases in the int8
// parameters, or encoded weights with float biases in the weight quantization block. The Winograd
// attribute and both zero points sit in the int8 parameters either way.
OpT makeOpT(const Case& k, const std::vector<int8_t>& w, const std::vector<float>& bias,
            const std::vector<int32_t>& attr) {
    OpT op;
    // A plain Convolution reaches the 8-bit creator through its quantized output tensor. Without
    // tensor quantization that route is closed, so the type itself has to be ConvInt8.
    op.type = k.int32Bias || !k.tensorQuant ? OpType_ConvInt8 : OpType_Convolution;
    op.name = "wino8";
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    auto& c = *conv.common;
    c.outputCount = k.oc;
    c.inputCount = k.ic;
    c.kernelY = k.kernelY;
    c.kernelX = k.kernelX;
    c.padX = c.padY = k.pad;
    c.relu = k.relu;
    conv.int8Weights.reset(new Int8QuantParamT);
    auto& q8 = *conv.int8Weights;
    q8.winogradAttr = attr;
    q8.zeroPoint = (int8_t)kZx;
    q8.outputZeroPoint = (int8_t)kZo;
    if (k.int32Bias) {
        // Int32 biases count in input scale x weight scale.
        q8.weight = w;
        q8.scale.assign(k.oc, kSw);
        for (float b : bias) {
            // A bias of 100 / 512 becomes 100. runCase draws biases as whole multiples of kSx *
            // kSw, so nothing is lost in the rounding.
            q8.bias.push_back((int32_t)lrintf(b / (kSx * kSw)));
        }
    } else {
        conv.quantizedWeights.reset(new WeightQuantParamT);
        auto& wq = *conv.quantizedWeights;
        wq.encoding = WeightEncoding_INT8;
        wq.encodedWeights = w;
        wq.scaleMultiplier = 1.0f;
        // These two scales are what a run without tensor quantization has to go by, together with
        // the zero points above.
        wq.inputScale = kSx;
        wq.outputScale = kSo;
        wq.scales.assign(k.oc, kSw);
        conv.bias = bias;
    }
    op.param.Set(conv);
    return op;
}

// Packs the object tree into a flatbuffer held by a heap-allocated Model, which keeps the builder
// in place while callers pass the pointer on.
std::unique_ptr<Model> finish(const OpT& op) {
    std::unique_ptr<Model> m(new Model);
    m->builder.Finish(Op::Pack(m->builder, &op));
    return m;
}

std::unique_ptr<Model> makeOp(const Case& k, const std::vector<int8_t>& w, const std::vector<float>& bias,
                              const std::vector<int32_t>& attr) {
    return finish(makeOpT(k, w, bias, attr));
}

// Ties move away from zero: 2.5 gives 3 and -2.5 gives -3.
int roundHalfAway(float x) {
    return (int)(x < 0 ? -floorf(-x + 0.5f) : floorf(x + 0.5f));
}

// Builds one case with random weights, biases and input, runs a clone of the execution on it, and
// compares every output with a direct integer sum over the kernel window.
void runCase(int threads, const Case& k, std::mt19937& rng) {
    Rig rig(threads);
    // Output size at stride 1: a 7 x 9 input with a 3 x 4 kernel and no padding gives 5 x 6.
    const int oh = k.ih + 2 * k.pad - k.kernelY + 1, ow = k.iw + 2 * k.pad - k.kernelX + 1;
    const int kk = k.kernelY * k.kernelX;
    std::vector<int8_t> w((size_t)k.oc * k.ic * kk);
    for (auto& v : w) {
        // Multiples of 4 from -28 to 28; attribute() relies on both the step and the limit.
        v = (int8_t)(4 * ((int)(rng() % 15) - 7));
    }
    std::vector<float> bias(k.oc);
    for (auto& b : bias) {
        b = (float)((int)(rng() % 2001) - 1000) * kSx * kSw;
    }
    auto model = makeOp(k, w, bias, attribute(k.units, k.oc));
    auto x = rig.tensor({k.batch, k.ic, k.ih, k.iw}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
    auto y = rig.tensor({k.batch, k.oc, oh, ow}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
    if (k.tensorQuant) {
        Rig::quantize(x, kSx, (float)kZx, -128, 127);
        Rig::quantize(y, kSo, (float)kZo, -128, 127);
    }
    const size_t area = (size_t)k.ih * k.iw;
    // Index into the packed layout: blocks of 4 channels outermost, then batch, row, column, and
    // the channel's lane last. With batch 2 and a 9 x 7 input, channel 5 of batch 1 at row 0,
    // column 2 is ((2 + 1) * 63 + 2) * 4 + 1 = 765.
    auto xq = [&](int b, int c, int yy, int xx) -> int8_t& {
        return x->host<int8_t>()[(((size_t)(c / 4) * k.batch + b) * area + (size_t)yy * k.iw + xx) * 4 + c % 4];
    };
    // The channels past ic hold anything: their weights are zero.
    for (int i = 0; i < (int)(((k.ic + 3) / 4) * 4 * k.batch * area); ++i) {
        x->host<int8_t>()[i] = (int8_t)(rng() % 256);
    }
    for (int b = 0; b < k.batch; ++b) {
        for (int c = 0; c < k.ic; ++c) {
            for (int yy = 0; yy < k.ih; ++yy) {
                for (int xx = 0; xx < k.iw; ++xx) {
                    // Overwrites the real channels after the random fill, so this loop has to come
                    // second. A step of 7 gives levels -4 to 10 around the zero point 3.
                    xq(b, c, yy, xx) = (int8_t)(kZx + (int)(rng() % (2 * k.inputStep + 1)) - k.inputStep);
                }
            }
        }
    }
    std::unique_ptr<Execution> exe(rig.backend->onCreate({x}, {y}, model->op()));
    ASSERT_NE(exe, nullptr);
    auto wino = dynamic_cast<WinogradConvInt8*>(exe.get());
    // The result would also be right from another 8-bit execution, so the type is checked before
    // anything is compared.
    ASSERT_NE(wino, nullptr);
    ASSERT_TRUE(exe->constructedOk);
    ASSERT_EQ(wino->unitCount(), k.units.size());
    Execution* clone = nullptr;
    ASSERT_TRUE(exe->onClone(rig.backend.get(), model->op(), &clone));
    // The original is destroyed before the run, so the clone has to work without it.
    exe.reset(clone);
    ASSERT_EQ(runExecution(rig, exe.get(), {x}, y), ERROR_NONE);
    int worst = 0, off = 0;
    for (int b = 0; b < k.batch; ++b) {
        for (int c = 0; c < k.oc; ++c) {
            for (int oy = 0; oy < oh; ++oy) {
                for (int ox = 0; ox < ow; ++ox) {
                    int64_t acc = 0;
                    for (int j = 0; j < k.ic; ++j) {
                        for (int ky = 0; ky < k.kernelY; ++ky) {
                            for (int kx = 0; kx < k.kernelX; ++kx) {
                                const int sy = oy - k.pad + ky, sx = ox - k.pad + kx;
                                // Padding stands for real zero, which is the input zero point, so
                                // a cell outside the input adds nothing to the sum.
                                if (sy < 0 || sy >= k.ih || sx < 0 || sx >= k.iw) {
                                    continue;
                                }
                                acc += (int64_t)(xq(b, j, sy, sx) - kZx) * w[((size_t)c * k.ic + j) * kk + ky * k.kernelX + kx];
                            }
                        }
                    }
                    const float real = (float)((double)acc * kSx * kSw + bias[c]);
                    // Example: a sum of 1000 with a bias of 24 / 512 is 2.0; divided by 0.25 that
                    // is 8, and adding the zero point -4 gives 4. The zero point is added before
                    // rounding, and the clamp to 8 bits comes last.
                    int e = std::max(-128, std::min(127, roundHalfAway(real / kSo + (float)kZo)));
                    if (k.relu) {
                        // Real zero is the level kZo, so ReLU raises anything below -4 to -4.
                        e = std::max(e, kZo);
                    }
                    const int got =
                        y->host<int8_t>()[((((size_t)(c / 4) * k.batch + b) * oh + oy) * ow + ox) * 4 + c % 4];
                    if (k.tolerance == 0) {
                        // Exact cases stop at the first difference and name its place; the others
                        // go on to collect the worst error and the number of differing outputs.
                        ASSERT_EQ(got, e) << "channel " << c << " at " << b << "," << oy << "," << ox;
                    }
                    worst = std::max(worst, abs(got - e));
                    off += got != e;
                }
            }
        }
    }
    // Transformed weights that are no whole steps of their scale: the error
    // of their quantization, a level at most for nearly every output.
    EXPECT_LE(worst, k.tolerance);
    // Case {2, 6, 9, 11, 10, ...} has 1980 outputs, so up to 199 may differ.
    EXPECT_LE(off, k.batch * k.oc * oh * ow / 10 + 1) << "outputs off by a level or more";
}

// The parameter is the number of threads.
class WinogradInt8 : public testing::TestWithParam<int> {};

TEST_P(WinogradInt8, UnitsSumToTheQuantizedConvolution) {
    // The fixed seed repeats the data in every run. One generator serves all cases in turn, so
    // adding or reordering cases changes the numbers of those that follow.
    std::mt19937 rng(5);
    const std::vector<UnitSpec> whole3 = {{0, 0, 3, 3, 2, 2}};
    // A 4x4 kernel as four 2x2 sub-kernels: offsets 2 lie beyond the pad of 1.
    const std::vector<UnitSpec> quarters = {{0, 0, 2, 2, 3, 3}, {0, 2, 2, 2, 3, 3}, {2, 0, 2, 2, 3, 3}, {2, 2, 2, 2, 3, 3}};
    // A 3x4 kernel as two units of kernel 3x2: tile 2x3 (both alphas 4).
    const std::vector<UnitSpec> halves = {{0, 0, 3, 2, 2, 3}, {0, 2, 3, 2, 2, 3}};
    // 3x3 as F(4x4): alpha 6, tiles past the output's edge.
    const std::vector<UnitSpec> whole6 = {{0, 0, 3, 3, 4, 4}};
    // 5x5 as a 3x3 tile-4 unit, then 2x2 and 3x2/2x3 units of alpha 6 and 4.
    const std::vector<UnitSpec> mixed = {{0, 0, 3, 3, 4, 4}, {3, 3, 2, 2, 5, 5}, {0, 3, 3, 2, 2, 3}, {3, 0, 2, 3, 3, 2}};
    // Cases whose units all have alpha 4 demand exact results. Those with alpha 6 units use inputs
    // within 1 of the zero point and may be one level off.
    const Case cases[] = {
        {2, 5, 7, 9, 7, 3, 3, 1, whole3, false, false, true, 7, 0},
        {1, 6, 9, 8, 10, 4, 4, 1, quarters, true, false, true, 7, 0},  // ReLU at the output zero point
        {1, 17, 4, 7, 9, 3, 4, 0, halves, false, false, true, 7, 0},
        {1, 5, 6, 6, 6, 3, 3, 1, whole3, false, true, true, 7, 0},     // int32 biases of the int8 parameters
        {1, 4, 5, 5, 7, 3, 3, 1, whole3, false, false, false, 7, 0},   // the model's quantization, not the tensors'
        {2, 6, 9, 11, 10, 3, 3, 1, whole6, false, false, true, 1, 1},
        {1, 9, 5, 13, 12, 5, 5, 2, mixed, true, false, true, 1, 1},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "ic " << k.ic << " oc " << k.oc << " kernel " << k.kernelY << "x"
                                        << k.kernelX << " units " << k.units.size() << (k.int32Bias ? " int32" : "")
                                        << (k.tensorQuant ? "" : " model quantization"));
        // A fatal assertion leaves runCase but not this loop, so the remaining cases still run.
        runCase(GetParam(), k, rng);
    }
}

// Records the execution cannot serve are refused at construction.
TEST(WinogradInt8, RefusesWhatItCannotServe) {
    Rig rig(1);
    // One broken attribute. It starts from a valid layout built by attribute(), which is then
    // shortened or patched in a single place.
    struct Refusal {
        const char* what;
        UnitSpec unit;
        int version;
        // Values removed from the end, which leaves the record shorter than the length it
        // declares.
        int dropValues;
        int patchAt, patchBits; // attr[patchAt] = patchBits when patchAt > 0
    } refusals[] = {
        {"version 1", {0, 0, 3, 3, 2, 2}, 1, 0, 0, 0},
        {"kernelY + unitY != kernelX + unitX", {0, 0, 3, 3, 2, 4}, 0, 0, 0, 0},
        {"kernel 1 has no transform", {0, 0, 1, 1, 4, 4}, 0, 0, 0, 0},
        {"alpha 5 has no transform", {0, 0, 3, 3, 3, 3}, 0, 0, 0, 0},
        {"the record misses its weight scales", {0, 0, 3, 3, 2, 2}, 0, 5, 0, 0},
        {"the sub-kernel lies outside the kernel", {1, 1, 3, 3, 2, 2}, 0, 0, 0, 0},
        // Entries: version, count, n, 6 sizes, then 16 input scales, 16 zero points, weight scales.
        {"an input scale that is not a number", {0, 0, 3, 3, 2, 2}, 0, 0, 9 + 3, 0x7fc00000},
        {"a weight scale of 0", {0, 0, 3, 3, 2, 2}, 0, 0, 9 + 32 + 5, 0},
        {"a zero point past 8 bits", {0, 0, 3, 3, 2, 2}, 0, 0, 9 + 16 + 2, 1 << 26},
        // Sizes whose sums pass 2^31.
        {"a tile of 2^31 - 1 rows", {0, 0, 3, 3, 2, 2}, 0, 0, 7, 2147483647},
        {"a sub-kernel offset of 2^31 - 1", {0, 0, 3, 3, 2, 2}, 0, 0, 3, 2147483647},
    };
    for (auto& r : refusals) {
        SCOPED_TRACE(r.what);
        Case k = {1, 4, 4, 6, 6, 3, 3, 1, {r.unit}, false, false, true, 7, 0};
        auto attr = attribute(k.units, k.oc, r.version);
        attr.resize(attr.size() - r.dropValues);
        // Entry 0 is the version, which has its own field, so patchAt 0 is free to mean no patch.
        // Entry 3 is offsetY and entry 7 is unitY.
        if (r.patchAt > 0) {
            attr[r.patchAt] = r.patchBits;
        }
        auto model = makeOp(k, std::vector<int8_t>(4 * 4 * 9, 4), std::vector<float>(4, 0.0f), attr);
        auto x = rig.tensor({1, 4, 6, 6}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
        auto y = rig.tensor({1, 4, 6, 6}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
        Rig::quantize(x, kSx, (float)kZx, -128, 127);
        Rig::quantize(y, kSo, (float)kZo, -128, 127);
        std::unique_ptr<Execution> exe(rig.backend->onCreate({x}, {y}, model->op()));
        // Refusal shows as no execution or as one that failed to construct. Falling back to a
        // different working execution would fail this test as well.
        ASSERT_TRUE(exe == nullptr || !exe->constructedOk);
    }
}

// Which 8-bit execution the creator builds, per description and geometry.
TEST(WinogradInt8, TheCreatorChoosesPerGeometry) {
    Rig rig(1);
    // The row order of the table shows the precedence: sparse comes before Winograd, and dense
    // takes what the other two cannot serve.
    enum Kind { kDense, kSparse, kWinograd };
    struct Choice {
        const char* what;
        int zeroPercent;   // weights set to 0; a sparse description when above 0
        bool winograd, floatOutput, asymmetric;
        int stride;
        Kind expect;
    } choices[] = {
        {"plain", 0, false, false, false, 1, kDense},
        {"sparse enough", 60, false, false, false, 1, kSparse},
        {"sparse enough and Winograd units", 60, true, false, false, 1, kSparse},
        {"too few zeros, Winograd units", 10, true, false, false, 1, kWinograd},
        {"Winograd units on stride 2", 0, true, false, false, 2, kDense},
        {"Winograd units, float output", 0, true, true, false, 1, kDense},
        {"sparse, float output", 60, false, true, false, 1, kDense},
        {"sparse, asymmetric weights", 60, false, false, true, 1, kDense},
    };
    for (auto& c : choices) {
        SCOPED_TRACE(c.what);
        Case k = {1, 8, 8, 6, 6, 3, 3, 1, {{0, 0, 3, 3, 2, 2}}, false, false, true, 7, 0};
        std::vector<int8_t> w(8 * 8 * 9, 4);
        for (size_t i = 0; i < w.size(); ++i) {
            // 37 and 100 share no factor, so any 100 consecutive weights contain exactly
            // zeroPercent zeros. The other values are odd numbers from -7 to 5, so none of them is
            // zero by accident and the count below is true to the percentage.
            w[i] = (int)(i * 37 % 100) < c.zeroPercent ? 0 : (int8_t)(2 * (int)(i % 7) - 7);
        }
        auto op = makeOpT(k, w, std::vector<float>(8, 0.0f), c.winograd ? attribute(k.units, 8) : std::vector<int32_t>());
        auto conv = op.param.AsConvolution2DParam();
        // Case has no stride, so it is set on the finished object tree before packing.
        conv->common->strideX = conv->common->strideY = c.stride;
        if (!c.winograd) {
            // This also drops the zero points kept there; the tensors carry their own.
            conv->int8Weights.reset();
        }
        if (c.zeroPercent > 0) {
            const int nnz = (int)std::count_if(w.begin(), w.end(), [](int8_t v) { return v != 0; });
            conv->sparse.reset(new SparseParamT);
            const std::pair<const char*, int> args[] = {{"NNZElement", nnz}, {"blockNumber", nnz}, {"sparseBlockOC", 4}};
            for (auto& a : args) {
                conv->sparse->args.emplace_back(new AttributeT);
                conv->sparse->args.back()->key = a.first;
                conv->sparse->args.back()->intValue = a.second;
            }
        }
        if (c.asymmetric) {
            auto& wq = *conv->quantizedWeights;
            wq.asymmetric = 1;
            // makeOpT stored one scale per output. The asymmetric form has two numbers per output,
            // 16 in all, so the old ones must go first.
            wq.scales.clear();
            for (int o = 0; o < 8; ++o) {
                wq.scales.push_back(-130.0f * kSw);
                wq.scales.push_back(kSw);
            }
        }
        if (c.floatOutput) {
            // A float output cannot select the 8-bit creator, so the operator type has to.
            op.type = OpType_ConvInt8;
            // The parameters may have been removed above for a case without Winograd units, so
            // this step has to follow that one.
            if (conv->int8Weights == nullptr) {
                conv->int8Weights.reset(new Int8QuantParamT);
            }
            conv->int8Weights->outputDataType = DataType_FLOAT;
        }
        auto model = finish(op);
        // Stride 1 gives 6 and stride 2 gives 5 / 2 + 1 = 3.
        const int out = (6 + 2 - 3) / c.stride + 1;
        auto x = rig.tensor({1, 8, 6, 6}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
        Rig::quantize(x, kSx, (float)kZx, -128, 127);
        Tensor* y;
        if (c.floatOutput) {
            y = rig.tensor({1, 8, out, out}, KVX_DATA_FORMAT_NC4HW4);
        } else {
            y = rig.tensor({1, 8, out, out}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
            Rig::quantize(y, kSo, (float)kZo, -128, 127);
        }
        std::unique_ptr<Execution> exe(rig.backend->onCreate({x}, {y}, model->op()));
        ASSERT_NE(exe, nullptr);
        ASSERT_TRUE(exe->constructedOk);
        const Kind got = dynamic_cast<SparseTiledConvInt8*>(exe.get()) != nullptr
                             ? kSparse
                             : dynamic_cast<WinogradConvInt8*>(exe.get()) != nullptr ? kWinograd : kDense;
        EXPECT_EQ(got, c.expect);
        // The cast chain calls anything unrecognized dense, so that answer is confirmed by its own
        // cast.
        if (c.expect == kDense) {
            EXPECT_NE(dynamic_cast<DenseTiledConvInt8*>(exe.get()), nullptr);
        }
    }
}

// One thread and four threads must give the same levels in the exact cases.
INSTANTIATE_TEST_SUITE_P(Threads, WinogradInt8, testing::Values(1, 4));

} // namespace
