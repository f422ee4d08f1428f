// The 8-bit convolutions (dense tiled, depthwise) against a quantized
// reference: the integer sum of (x - zx)(w - zw), pads at the input zero
// point, the real rescale with the float bias, round half away, clamp.

#include <math.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/Interpreter.hpp>
#include "../CPUTestHelpers.hpp"
#include "backend/cpu/convolution/CPUDepthwiseConvInt8.hpp"
#include "backend/cpu/convolution/DenseTiledConvInt8.hpp"
#include "backend/cpu/convolution/Int8GemmExecution.hpp"
#include "backend/cpu/convolution/SparseTiledConvInt8.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "fuzz/FindingModels.hpp"
#include "support/ModelBuilder.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

struct Geometry {
    int batch, ic, oc, ih, iw, kernel, stride, dilate, pad;
    bool depthwise;
};

struct Quant {
    float si, so;
    int zx, zo;
    bool relu, asymmetric, floatOutput;
};

int32_t roundHalfAway(float x) {
    return (int32_t)(x < 0 ? -floorf(-x + 0.5f) : floorf(x + 0.5f));
}

// A sparse description: the model's block of output channels, the share of
// weights set to zero, and the block the execution must serve.
struct Sparsity {
    int modelBlock;
    int zeroPercent;
    int servedBlock;
};

struct Model {
    flatbuffers::FlatBufferBuilder builder;
    const Op* op() const {
        return flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    }
};

// A convolution with int8 weights in `quantizedWeights` (raw bytes) and a float bias.
std::unique_ptr<Model> makeOp(const Geometry& g, const Quant& q, const std::vector<int8_t>& w,
                              const std::vector<float>& scales, const std::vector<float>& mins,
                              const std::vector<float>& bias, const Sparsity* sparsity = nullptr) {
    OpT op;
    op.type = q.floatOutput ? OpType_ConvInt8 : (g.depthwise ? OpType_ConvolutionDepthwise : OpType_Convolution);
    op.name = "conv8";
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    auto& c = *conv.common;
    c.outputCount = g.oc;
    c.inputCount = g.ic;
    c.kernelX = c.kernelY = g.kernel;
    c.strideX = c.strideY = g.stride;
    c.dilateX = c.dilateY = g.dilate;
    c.padX = c.padY = g.pad;
    c.relu = q.relu;
    if (g.depthwise) {
        c.group = g.oc;
    }
    conv.quantizedWeights.reset(new WeightQuantParamT);
    auto& wq = *conv.quantizedWeights;
    wq.encoding = WeightEncoding_INT8;
    wq.encodedWeights = w;
    wq.scaleMultiplier = 1.0f;
    wq.inputScale = q.si;
    wq.outputScale = q.so;
    if (q.asymmetric) {
        wq.asymmetric = 1;
        for (size_t i = 0; i < scales.size(); ++i) {
            wq.scales.push_back(mins[i]);
            wq.scales.push_back(scales[i]);
        }
    } else {
        wq.scales = scales;
    }
    if (q.floatOutput) {
        conv.int8Weights.reset(new Int8QuantParamT);
        conv.int8Weights->outputDataType = DataType_FLOAT;
        conv.int8Weights->zeroPoint = (int8_t)q.zx;
    }
    conv.bias = bias;
    if (sparsity != nullptr) {
        // Sorted by key; the counts are the dense ones, which the execution does not trust.
        conv.sparse.reset(new SparseParamT);
        const int nnz = (int)std::count_if(w.begin(), w.end(), [](int8_t v) { return v != 0; });
        const std::pair<const char*, int> args[] = {
            {"NNZElement", nnz}, {"blockNumber", nnz}, {"sparseBlockOC", sparsity->modelBlock}};
        for (auto& a : args) {
            conv.sparse->args.emplace_back(new AttributeT);
            conv.sparse->args.back()->key = a.first;
            conv.sparse->args.back()->intValue = a.second;
        }
    }
    op.param.Set(conv);
    std::unique_ptr<Model> m(new Model);
    m->builder.Finish(Op::Pack(m->builder, &op));
    return m;
}

// Runs one case; powers of two make every step exact, so `exact` demands equality.
void runCase(int threads, const Geometry& g, const Quant& q, bool powerOfTwo, std::mt19937& rng,
             const Sparsity* sparsity = nullptr) {
    Rig rig(threads);
    const int oh = (g.ih + 2 * g.pad - (g.kernel - 1) * g.dilate - 1) / g.stride + 1;
    const int ow = (g.iw + 2 * g.pad - (g.kernel - 1) * g.dilate - 1) / g.stride + 1;
    const int perOutput = g.depthwise ? 1 : g.ic;
    const int kk = g.kernel * g.kernel;
    std::uniform_int_distribution<int> byte(-128, 127), weight(-127, 127);
    std::vector<int8_t> w((size_t)g.oc * perOutput * kk);
    for (auto& v : w) {
        v = (int8_t)weight(rng);
    }
    if (sparsity != nullptr) {
        // Whole depth positions of every channel and single weights.
        const int depth = perOutput * kk;
        for (size_t i = 0; i < w.size(); ++i) {
            if ((int)((i % depth) * 37 % 100) < sparsity->zeroPercent || (int)(rng() % 100) < sparsity->zeroPercent / 2) {
                w[i] = 0;
            }
        }
    }
    std::vector<float> scales(g.oc), mins(g.oc), bias(g.oc);
    std::vector<int> zw(g.oc, 0);
    for (int c = 0; c < g.oc; ++c) {
        scales[c] = powerOfTwo ? ldexpf(1.0f, -6 - (c % 3)) : 0.002f + 0.0007f * (float)(rng() % 10);
        // A multiple of si x ws when exact.
        bias[c] = powerOfTwo ? (float)((int)(rng() % 2001) - 1000) * q.si * scales[c]
                             : (float)((int)(rng() % 2001) - 1000) * 0.01f;
        if (q.asymmetric) {
            // zero point = round(-min / scale) - 128
            zw[c] = (int)(rng() % 21) - 10;
            mins[c] = -(float)(zw[c] + 128) * scales[c];
        }
    }
    auto model = makeOp(g, q, w, scales, mins, bias, sparsity);
    auto x = rig.tensor({g.batch, g.ic, g.ih, g.iw}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    Rig::quantize(x, q.si, (float)q.zx, -128, 127);
    auto y = rig.tensor({g.batch, g.oc, oh, ow}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), !q.floatOutput);
    if (!q.floatOutput) {
        Rig::quantize(y, q.so, (float)q.zo, -128, 127);
    }
    const int icq = (g.ic + 3) / 4;
    auto xq = [&](int b, int c, int yy, int xx) -> int8_t& {
        return x->host<int8_t>()[(((size_t)(c / 4) * g.batch + b) * g.ih * g.iw + (size_t)yy * g.iw + xx) * 4 + c % 4];
    };
    for (int b = 0; b < g.batch; ++b) {
        for (int c = 0; c < icq * 4; ++c) {
            for (int yy = 0; yy < g.ih; ++yy) {
                for (int xx = 0; xx < g.iw; ++xx) {
                    xq(b, c, yy, xx) = c < g.ic ? (int8_t)byte(rng) : (int8_t)q.zx;
                }
            }
        }
    }
    std::unique_ptr<Execution> exe(rig.backend->onCreate({x}, {y}, model->op()));
    ASSERT_NE(exe, nullptr);
    if (sparsity != nullptr) {
        auto sparse = dynamic_cast<SparseTiledConvInt8*>(exe.get());
        ASSERT_NE(sparse, nullptr);
        ASSERT_EQ(sparse->blockOC(), sparsity->servedBlock);
        // A clone shares the kept weights and computes the same.
        Execution* clone = nullptr;
        ASSERT_TRUE(exe->onClone(rig.backend.get(), model->op(), &clone));
        exe.reset(clone);
    }
    rig.backend->onResizeBegin();
    ASSERT_EQ(exe->onResize({x}, {y}), ERROR_NONE);
    rig.backend->onResizeEnd();
    rig.backend->onExecuteBegin();
    ASSERT_EQ(exe->onExecute({x}, {y}), ERROR_NONE);
    rig.backend->onExecuteEnd();
    for (int b = 0; b < g.batch; ++b) {
        for (int c = 0; c < g.oc; ++c) {
            for (int oy = 0; oy < oh; ++oy) {
                for (int ox = 0; ox < ow; ++ox) {
                    int64_t acc = 0;
                    for (int j = 0; j < perOutput; ++j) {
                        const int ci = g.depthwise ? c : j;
                        for (int ky = 0; ky < g.kernel; ++ky) {
                            for (int kx = 0; kx < g.kernel; ++kx) {
                                const int sy = oy * g.stride - g.pad + ky * g.dilate;
                                const int sx = ox * g.stride - g.pad + kx * g.dilate;
                                const int v = (sy < 0 || sy >= g.ih || sx < 0 || sx >= g.iw) ? q.zx
                                                                                              : xq(b, ci, sy, sx);
                                const int wv = w[((size_t)c * perOutput + j) * kk + ky * g.kernel + kx];
                                acc += (int64_t)(v - q.zx) * (wv - zw[c]);
                            }
                        }
                    }
                    const double real = (double)acc * q.si * scales[c] + bias[c];
                    const size_t at = ((((size_t)(c / 4) * g.batch + b) * oh + oy) * ow + ox) * 4 + c % 4;
                    if (q.floatOutput) {
                        const float got = y->host<float>()[at];
                        const double tolerance = powerOfTwo ? 1e-6 * fabs(real) : 2.0 * q.si * scales[c] + 1e-4;
                        ASSERT_NEAR(got, real, tolerance) << "channel " << c << " at " << oy << "," << ox;
                        continue;
                    }
                    const float scaled = (float)(real / q.so) + (float)q.zo;
                    int e = std::max(-128, std::min(127, roundHalfAway(scaled)));
                    if (q.relu) {
                        e = std::max(e, q.zo);
                    }
                    const int got = y->host<int8_t>()[at];
                    if (powerOfTwo) {
                        ASSERT_EQ(got, e) << "channel " << c << " at " << b << "," << oy << "," << ox;
                    } else {
                        ASSERT_LE(abs(got - e), 1) << "channel " << c << " at " << b << "," << oy << "," << ox;
                    }
                }
            }
        }
    }
}

class ConvInt8 : public testing::TestWithParam<int> {};

TEST_P(ConvInt8, DenseAndDepthwiseEqualTheQuantizedReference) {
    std::mt19937 rng(41);
    const Geometry geometries[] = {
        {1, 5, 7, 6, 5, 1, 1, 1, 0, false},   // 1x1, channels off the units
        {2, 3, 10, 9, 8, 3, 2, 1, 1, false},  // the first layer's shape, two batch items
        {1, 20, 9, 7, 7, 3, 1, 2, 2, false},  // dilation, pads past the border
        {1, 8, 17, 1, 1, 1, 1, 1, 0, false},  // one position: split over channels
        {1, 36, 36, 8, 9, 3, 1, 1, 1, true},  // depthwise 3x3: the dot-product path where present
        {2, 20, 20, 9, 7, 3, 2, 1, 1, true},  // depthwise stride 2: blocks of 16
        {1, 6, 6, 5, 6, 5, 1, 1, 2, true},
        {1, 6, 6, 1, 1, 3, 1, 1, 1, true},    // a 1x1 output never takes the 3x3 path
    };
    const Quant quants[] = {
        {0.25f, 0.5f, 3, -5, false, false, false},
        {0.125f, 0.25f, -10, 7, true, false, false},
        {0.5f, 1.0f, 0, 0, false, true, false},  // asymmetric weights
        {0.25f, 1.0f, 2, 0, false, false, true}, // float output
    };
    for (auto& g : geometries) {
        for (auto& q : quants) {
            if (g.depthwise && (q.asymmetric || q.floatOutput)) {
                continue;
            }
            for (bool exact : {true, false}) {
                SCOPED_TRACE(testing::Message() << "ic " << g.ic << " oc " << g.oc << " kernel " << g.kernel
                                                << " stride " << g.stride << (g.depthwise ? " depthwise" : "")
                                                << " zx " << q.zx << (q.relu ? " relu" : "")
                                                << (q.asymmetric ? " asymmetric" : "")
                                                << (q.floatOutput ? " float" : "") << (exact ? " exact" : ""));
                runCase(GetParam(), g, q, exact, rng);
            }
        }
    }
}

// Mostly-zero weights: the kept depth positions times the tiles, the
// remaining channels one by one, the last tile short, pads at the input zero
// point. A model block other than 4 is served by the one-channel kernel with
// the weights packed one channel at a time.
TEST_P(ConvInt8, SparseEqualsTheQuantizedReference) {
    std::mt19937 rng(7);
    const Geometry geometries[] = {
        {1, 5, 7, 6, 5, 1, 1, 1, 0, false},  // 7 channels: one block of 4, three alone
        {2, 6, 10, 7, 9, 3, 2, 1, 1, false}, // pads, two batch items, 40 positions
        {1, 17, 12, 5, 5, 3, 1, 2, 2, false},
    };
    const Quant quants[] = {
        {0.25f, 0.5f, 3, -5, false, false, false},
        {0.125f, 0.25f, -10, 7, true, false, false},
    };
    const Sparsity sparsities[] = {{4, 60, 4}, {2, 70, 1}, {8, 50, 4}, {1, 90, 1}, {0, 60, 1}};
    for (auto& g : geometries) {
        for (auto& q : quants) {
            for (auto& s : sparsities) {
                for (bool exact : {true, false}) {
                    SCOPED_TRACE(testing::Message() << "ic " << g.ic << " oc " << g.oc << " kernel " << g.kernel
                                                    << " block " << s.modelBlock << " zx " << q.zx
                                                    << (q.relu ? " relu" : "") << (exact ? " exact" : ""));
                    runCase(GetParam(), g, q, exact, rng, &s);
                }
            }
        }
    }
}

// The packed weights follow the tile's UNIT: group g holds channels
// g * UNIT .. g * UNIT + UNIT - 1, each at its im2col depth.
TEST(ConvInt8, PackedWeightsFollowTheTileUnit) {
    const int ic = 6, oc = 11, kxky = 4;
    std::vector<int8_t> w(oc * ic * kxky);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = (int8_t)(i % 251 - 125);
    }
    struct Shape {
        int unit, srcUnit;
    } shapes[] = {{4, 16}, {8, 4}, {8, 8}};
    for (auto s : shapes) {
        const int depth = int8DepthUnits(ic, kxky, s.srcUnit, 4);
        std::unique_ptr<Tensor> packed(Tensor::create<int8_t>({(oc + s.unit - 1) / s.unit, depth, s.unit, s.srcUnit}));
        ::memset(packed->host<int8_t>(), 99, packed->usize());
        scatterInt8Weights(packed.get(), w.data(), s.srcUnit, s.unit, ic, oc, kxky, 4);
        // The im2col depth of (p, j): blocks of 4 channels, kernel position major.
        std::vector<int> seen(packed->usize(), 0);
        for (int k = 0; k < oc; ++k) {
            for (int j = 0; j < ic; ++j) {
                for (int p = 0; p < kxky; ++p) {
                    const int d = s.srcUnit > 4 ? p * 8 + j : p * 8 + j; // ceil(6 / 4) * 4 = 8 per position
                    const int at = ((k / s.unit * depth + d / s.srcUnit) * s.unit + k % s.unit) * s.srcUnit +
                                   d % s.srcUnit;
                    ASSERT_EQ(packed->host<int8_t>()[at], w[(k * ic + j) * kxky + p]) << s.unit << "/" << s.srcUnit;
                    seen[at] = 1;
                }
            }
        }
        for (size_t i = 0; i < seen.size(); ++i) {
            if (!seen[i]) {
                ASSERT_EQ(packed->host<int8_t>()[i], 0) << "byte " << i << " of unit " << s.unit;
            }
        }
    }
}

// The GEMM of the transposed convolution: one float row per (channel,
// kernel position), scaled by its channel and biased by its row offset.
TEST_P(ConvInt8, GemmRowsEqualTheirFormula) {
    Rig rig(GetParam());
    std::mt19937 rng(9);
    const int ic = 7, oc = 6, kernel = 2, h = 3, w = 23;
    const int ocUp = 8, rows = ocUp * kernel * kernel;
    Geometry g = {1, ic, oc, h, w, kernel, 1, 1, 0, false};
    Quant q = {0.25f, 1.0f, 3, 0, true, false, false};
    std::vector<int8_t> unused((size_t)oc * ic * kernel * kernel, 1);
    std::vector<float> scales(oc), mins(oc), bias(oc, 0.0f);
    for (int c = 0; c < oc; ++c) {
        scales[c] = 0.01f * (float)(c + 1);
    }
    auto model = makeOp(g, q, unused, scales, mins, bias);
    auto resource = makeConvInt8Resource(rig.backend.get(), model->op(), 4);
    ASSERT_NE(resource, nullptr);
    int unit, srcUnit, dstXUnit;
    rig.backend->int8CoreFunctions()->gemmShape()(&unit, &srcUnit, &dstXUnit);
    // w[row][ic], packed as a 1x1 product of `rows` outputs.
    std::vector<int8_t> weights((size_t)rows * ic);
    for (auto& v : weights) {
        v = (int8_t)((int)(rng() % 255) - 127);
    }
    const int depth = int8DepthUnits(ic, 1, srcUnit, 4);
    auto packed = rig.tensor({(rows + unit - 1) / unit, depth, unit, srcUnit}, KVX_DATA_FORMAT_NCHW,
                             halide_type_of<int8_t>());
    scatterInt8Weights(packed, weights.data(), srcUnit, unit, ic, rows, 1, 4);
    KVXGatedVector<int32_t> rowOffsets(rows);
    for (auto& v : rowOffsets) {
        v = (int32_t)(rng() % 2001) - 1000;
    }
    auto x = rig.tensor({1, ic, h, w}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    Rig::quantize(x, q.si, (float)q.zx, -128, 127);
    for (int i = 0; i < 2 * h * w * 4; ++i) {
        x->host<int8_t>()[i] = (int8_t)(rng() % 256);
    }
    auto y = rig.tensor({1, rows, h, w}, KVX_DATA_FORMAT_NC4HW4);
    Int8GemmExecution exe(rig.backend.get(), resource, model->op(), rig.backend->int8CoreFunctions()->gemmTile(),
                          rowOffsets);
    ASSERT_TRUE(exe.constructedOk);
    rig.backend->onResizeBegin();
    ASSERT_EQ(exe.onResize({x, packed}, {y}), ERROR_NONE);
    rig.backend->onResizeEnd();
    rig.backend->onExecuteBegin();
    ASSERT_EQ(exe.onExecute({x, packed}, {y}), ERROR_NONE);
    rig.backend->onExecuteEnd();
    const int P = h * w;
    for (int r = 0; r < rows; ++r) {
        const int c = (r / 16) * 4 + r % 4;
        const float s = c < oc ? scales[c] * q.si : 1e-6f * q.si;
        for (int p = 0; p < P; ++p) {
            int32_t acc = 0;
            for (int j = 0; j < ic; ++j) {
                acc += x->host<int8_t>()[((size_t)(j / 4) * P + p) * 4 + j % 4] * weights[(size_t)r * ic + j];
            }
            float v = (float)acc * s;
            v = v + s * (float)rowOffsets[r];
            v = std::max(v, 0.0f); // the fused ReLU
            ASSERT_EQ(y->host<float>()[((size_t)(r / 4) * P + p) * 4 + r % 4], v) << "row " << r << " at " << p;
        }
    }
}

// The padded planes and 16-channel blocks of an 8-bit depthwise convolution follow
// the model's pads: they are backend scratch, seen by the runtime's memory report
// (a 684-byte model reached 1.16 GB resident while 153 MB were reported), and a
// plane past 2^31 bytes is refused as out of memory instead of aborting.
TEST_P(ConvInt8, DepthwisePaddedPlanesAreBackendScratch) {
    struct Case {
        int pad, stride;
        ErrorCode resize;
        double scratchMB; // at least
    };
    // 5x5 windows: blocks of 16 on every machine. pad 300: planes of 16 x 604 x 604
    // per thread, output blocks 16 x 600 x 600; pad 12300: one plane past 2.4 GB.
    const Case cases[] = {{300, 1, ERROR_NONE, 11.0}, {12300, 12300, ERROR_OUT_OF_MEMORY, 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pad " << c.pad);
        const Geometry g{1, 16, 16, 4, 4, 5, c.stride, 1, c.pad, true};
        const Quant q{0.25f, 0.5f, 3, -5, false, false, false};
        Rig rig(GetParam());
        std::vector<int8_t> w((size_t)16 * 25, 1);
        auto model = makeOp(g, q, w, std::vector<float>(16, 0.01f), {}, std::vector<float>(16, 0.0f));
        const int out = (4 + 2 * c.pad - 5) / c.stride + 1;
        auto x = rig.tensor({1, 16, 4, 4}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
        auto y = rig.tensor({1, 16, out, out}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
        Rig::quantize(x, q.si, (float)q.zx, -128, 127);
        Rig::quantize(y, q.so, (float)q.zo, -128, 127);
        std::unique_ptr<Execution> exe(rig.backend->onCreate({x}, {y}, model->op()));
        ASSERT_NE(exe, nullptr);
        ASSERT_NE(nullptr, dynamic_cast<CPUDepthwiseConvInt8*>(exe.get()));
        const double before = rig.runtime->onQueryMemoryMB();
        ErrorCode code = ERROR_NONE;
        auto printed = kvxtest::captureLog([&] {
            rig.backend->onResizeBegin();
            code = exe->onResize({x}, {y});
            rig.backend->onResizeEnd();
        });
        ASSERT_EQ(c.resize, code) << printed;
        if (code != ERROR_NONE) {
            EXPECT_NE(std::string::npos, printed.find("the padded planes would take")) << printed;
            continue;
        }
        rig.backend->onExecuteBegin();
        EXPECT_GE(rig.runtime->onQueryMemoryMB() - before, c.scratchMB);
        ASSERT_EQ(ERROR_NONE, exe->onExecute({x}, {y}));
        rig.backend->onExecuteEnd();
        // Far from the input every output is the bias alone: the zero-padded planes.
        const int8_t corner = y->host<int8_t>()[0];
        EXPECT_EQ(q.zo, corner);
    }
}

// A copy asked for an op without convolution parameters, or for no op, is
// refused: the 8-bit executions read the op's missing parameters (a crash), and
// the float convolutions' shared check read a null op.
TEST(ConvInt8, CloneForAnOpWithoutConvolutionParametersIsRefused) {
    const Geometry geometries[] = {
        {1, 5, 7, 6, 5, 1, 1, 1, 0, false},
        {1, 36, 36, 8, 9, 3, 1, 1, 1, true},
        {1, 6, 6, 5, 6, 5, 1, 1, 2, true},
    };
    const Quant q{0.25f, 0.5f, 3, -5, false, false, false};
    OpT plain;
    plain.type = OpType_ReLU;
    plain.name = "relu";
    Model other;
    other.builder.Finish(Op::Pack(other.builder, &plain));
    for (const auto& g : geometries) {
        SCOPED_TRACE(testing::Message() << "kernel " << g.kernel << (g.depthwise ? " depthwise" : ""));
        Rig rig(1);
        const int perOutput = g.depthwise ? 1 : g.ic;
        std::vector<int8_t> w((size_t)g.oc * perOutput * g.kernel * g.kernel, 1);
        auto model = makeOp(g, q, w, std::vector<float>(g.oc, 0.01f), {}, std::vector<float>(g.oc, 0.0f));
        const int oh = (g.ih + 2 * g.pad - g.kernel) / g.stride + 1, ow = (g.iw + 2 * g.pad - g.kernel) / g.stride + 1;
        auto x = rig.tensor({1, g.ic, g.ih, g.iw}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
        auto y = rig.tensor({1, g.oc, oh, ow}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
        Rig::quantize(x, q.si, (float)q.zx, -128, 127);
        Rig::quantize(y, q.so, (float)q.zo, -128, 127);
        std::unique_ptr<Execution> exe(rig.backend->onCreate({x}, {y}, model->op()));
        ASSERT_NE(exe, nullptr);
        Execution* copy = nullptr;
        EXPECT_FALSE(exe->onClone(rig.backend.get(), other.op(), &copy));
        EXPECT_EQ(nullptr, copy);
        EXPECT_FALSE(exe->onClone(rig.backend.get(), nullptr, &copy));
        EXPECT_EQ(nullptr, copy);
        delete copy;
        // The op it was built from still copies.
        ASSERT_TRUE(exe->onClone(rig.backend.get(), model->op(), &copy));
        std::unique_ptr<Execution> kept(copy);
        EXPECT_NE(nullptr, kept);
    }
}

// The kept finding's net through the interpreter: the session's memory report holds
// the padded plane (16 x (4 + 2 pad) x 4 bytes), and a pad of 2^24 is refused.
TEST(ConvInt8, DepthwisePadsOfAModelAreReportedOrRefused) {
    struct Case {
        int pad;
        bool runs;
        float memoryMB; // at least
    };
    const Case cases[] = {{1 << 16, true, 8.0f}, {1 << 24, false, 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pad " << c.pad);
        auto model = kvxfuzz::int8DepthwisePadNet(c.pad);
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
        ASSERT_NE(nullptr, net);
        Session* session = nullptr;
        ErrorCode code = ERROR_NONE;
        float memory = 0.0f;
        auto printed = kvxtest::captureLog([&] {
            session = net->createSession(ScheduleConfig());
            code = net->runSession(session);
            net->getSessionInfo(session, Interpreter::INFO_MEMORY, &memory);
        });
        EXPECT_EQ(c.runs, code == ERROR_NONE) << printed;
        if (c.runs) {
            EXPECT_GE(memory, c.memoryMB);
        } else {
            EXPECT_NE(std::string::npos, printed.find("the padded planes would take")) << printed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ConvInt8, testing::Values(1, 4));

} // namespace
