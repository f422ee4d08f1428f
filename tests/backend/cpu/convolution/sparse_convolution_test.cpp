/*
 * Builds small convolutions whose weights are a list of positions and values, and checks the
 * sparse execution against a dense reference. makeOp serializes a dense array with zeros into such
 * an op; a test then hands the op's parts to SparseTiledConvolution or the whole op to the
 * factory, runs the result on a Rig and compares outputs. The dense array stays beside the op
 * because the reference multiplies it directly. One test instead states wrong counts and a dense
 * size that the channels do not divide, and looks at constructedOk and the log.
 */
#include <float.h>
#include <math.h>
#include <random>
#include <string>
#include <gtest/gtest.h>
#include "ExecutionRun.hpp"
#include "backend/cpu/convolution/ConvolutionFactory.hpp"
#include "backend/cpu/convolution/SparseTiledConvolution.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

struct Geometry {
    // One value of k, stride and pad serves both axes. The block field is the channel block size
    // the model asks for, which the execution may lower.
    int batch, ic, oc, ih, iw, k, stride, pad, block;
    bool relu;
    int oh() const {
        // The integer division drops a last step that does not fit: 6 rows with pad 1, kernel 3
        // and stride 2 give (6 + 2 - 3) / 2 + 1 = 3.
        return (ih + 2 * pad - k) / stride + 1;
    }
    int ow() const {
        return (iw + 2 * pad - k) / stride + 1;
    }
};

// Owns the serialized bytes. conv() returns a pointer into them, so it may be used only after
// makeOp has finished the builder and while this object lives.
struct SparseOp {
    flatbuffers::FlatBufferBuilder builder;
    const Convolution2DParam* conv() const {
        return flatbuffers::GetRoot<Op>(builder.GetBufferPointer())->param_as_Convolution2DParam();
    }
};

// Index-listed weights of `dense`; the model's counts are `nnz` and `blocks`
// (negative: leave the argument out).
std::unique_ptr<SparseOp> makeOp(const Geometry& g, const std::vector<float>& dense, int nnz, int blocks) {
    OpT op;
    op.type = OpType_Convolution;
    Convolution2DParamT conv;
    conv.common.reset(new Convolution2DCommonT);
    auto& c = *conv.common;
    c.kernelX = c.kernelY = g.k;
    c.strideX = c.strideY = g.stride;
    c.outputCount = g.oc;
    c.relu = g.relu;
    c.pads = {g.pad, g.pad, g.pad, g.pad};
    conv.quantizedWeights.reset(new WeightQuantParamT);
    conv.quantizedWeights->denseCount = (int)dense.size();
    // Positions are collected in ascending order, and scales[n] is the value at denseIndexes[n].
    // The zeros leave no trace except in denseCount.
    for (size_t i = 0; i < dense.size(); ++i) {
        if (dense[i] != 0.0f) {
            conv.quantizedWeights->denseIndexes.push_back((uint32_t)i);
            conv.quantizedWeights->scales.push_back(dense[i]);
        }
    }
    conv.sparse.reset(new SparseParamT);
    // The args are serialized in the order they are added here, so the calls below must follow the
    // byte order of the keys: the capital N comes before the lower-case b, and that before s.
    auto arg = [&](const char* key, int value) {
        std::unique_ptr<AttributeT> a(new AttributeT);
        a->key = key;
        a->intValue = value;
        conv.sparse->args.push_back(std::move(a));
    };
    // Sorted by key.
    if (nnz >= 0) {
        arg("NNZElement", nnz);
    }
    if (blocks >= 0) {
        arg("blockNumber", blocks);
    }
    arg("sparseBlockOC", g.block);
    // The model carries a zero bias. Tests that construct the execution themselves pass their own
    // bias array; the factory test relies on this one.
    conv.bias.assign(g.oc, 0.0f);
    op.param.Set(conv);
    std::unique_ptr<SparseOp> result(new SparseOp);
    result->builder.Finish(Op::Pack(result->builder, &op));
    return result;
}

} // namespace

TEST(SparseConvolution, EqualsTheDenseConvolution) {
    // The fields follow Geometry. With blocks of 4, the 10 output channels leave two over; block 8
    // and block 3 ask for sizes that are not used as they stand; one shape has two batches, stride
    // 2 and a relu.
    const Geometry shapes[] = {
        {1, 5, 10, 9, 9, 3, 1, 1, 4, false}, {2, 3, 7, 6, 7, 3, 2, 1, 8, true}, {1, 6, 9, 5, 5, 1, 1, 0, 3, false},
        {1, 4, 12, 3, 3, 3, 1, 1, 4, false}, {1, 8, 16, 12, 10, 5, 1, 2, 4, false},
    };
    std::mt19937 rng(61);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::bernoulli_distribution keep(0.35);
    for (const Geometry& g : shapes) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE("k " + std::to_string(g.k) + " ic " + std::to_string(g.ic) + " oc " + std::to_string(g.oc) +
                         " block " + std::to_string(g.block) + " threads " + std::to_string(threads));
            Rig rig(threads);
            std::vector<float> dense((size_t)g.oc * g.ic * g.k * g.k, 0.0f);
            // One output channel spans ic * k * k consecutive weights: in the first shape that is
            // 5 * 9 = 45, so indexes 45 to 89 belong to channel 1.
            for (size_t i = 0; i < dense.size(); ++i) {
                // Output channel 1 keeps no weight at all.
                if (keep(rng) && (int)(i / (g.ic * g.k * g.k)) != 1) {
                    dense[i] = dist(rng);
                }
            }
            std::vector<float> bias(g.oc);
            for (auto& b : bias) {
                b = dist(rng);
            }
            auto op = makeOp(g, dense, -1, -1);
            auto input = rig.tensor({g.batch, g.ic, g.ih, g.iw}, KVX_DATA_FORMAT_NC4HW4);
            auto output = rig.tensor({g.batch, g.oc, g.oh(), g.ow()}, KVX_DATA_FORMAT_NC4HW4);
            std::vector<float> data((size_t)g.batch * g.ic * g.ih * g.iw);
            for (auto& x : data) {
                x = dist(rng);
            }
            setLogical(input, data);
            std::unique_ptr<SparseTiledConvolution> exe;
            kvxtest::captureLog([&]() {
                exe.reset(new SparseTiledConvolution(op->conv()->common(), rig.backend.get(),
                                                     op->conv()->quantizedWeights(), op->conv()->sparse(),
                                                     bias.data(), bias.size()));
            });
            ASSERT_TRUE(exe->constructedOk);
            // A requested block that is a multiple of 4 runs in blocks of 4, so 8 becomes 4, while
            // 3 falls back to single channels.
            EXPECT_EQ(exe->sparseWeights().blockOC, g.block % 4 == 0 ? 4 : 1);
            ASSERT_EQ(runExecution(rig, exe.get(), {input}, output), ERROR_NONE);
            auto actual = logical<float>(output);
            std::vector<double> expected, mag;
            // Without relu the bounds are the whole double range, so the reference is not clamped;
            // with relu the lower bound is 0.
            denseReference({g.batch, g.ic, g.oc, g.ih, g.iw, g.k, g.stride, g.pad}, data, dense, bias,
                           g.relu ? 0.0 : -DBL_MAX, DBL_MAX, expected, mag);
            for (size_t i = 0; i < expected.size(); ++i) {
                // The tolerance grows with mag[i], since rounding error follows the size of the
                // summed terms rather than of a result that may cancel out. The added 1e-3 keeps
                // it above zero when mag[i] is 0.
                ASSERT_NEAR(actual[i], expected[i], 1e-5 * (mag[i] + 1e-3)) << "output " << i;
            }
        }
    }
}

// The buffers follow the index list, whatever counts the model states.
TEST(SparseConvolution, ModelCountsNeverSizeTheBuffers) {
    Rig rig(1);
    const Geometry g = {1, 4, 8, 5, 5, 3, 1, 1, 4, false};
    std::vector<float> dense((size_t)8 * 4 * 9, 0.0f);
    // Every third of the 288 weights is set, so the list holds 96 entries while the model below
    // claims 2 weights in 1 block.
    for (size_t i = 0; i < dense.size(); i += 3) {
        dense[i] = 0.5f;
    }
    std::vector<float> bias(8, 0.0f);
    auto op = makeOp(g, dense, 2, 1);
    std::unique_ptr<SparseTiledConvolution> exe;
    auto text = kvxtest::captureLog([&]() {
        exe.reset(new SparseTiledConvolution(op->conv()->common(), rig.backend.get(), op->conv()->quantizedWeights(),
                                             op->conv()->sparse(), bias.data(), bias.size()));
    });
    ASSERT_TRUE(exe->constructedOk);
    EXPECT_NE(text.find("disagree with its"), std::string::npos) << text;
    // A count above the claimed 2 shows that the value came from the index list.
    EXPECT_GT(exe->sparseWeights().nnz, 2u);

    // A dense count that the channels do not divide is refused.
    auto bad = makeOp(g, std::vector<float>(dense.begin(), dense.end() - 1), -1, -1);
    // The shortened array has 287 entries, which 8 channels do not divide. The entry cut off was a
    // zero, so the index list is the same as before and denseCount alone causes the refusal.
    text = kvxtest::captureLog([&]() {
        exe.reset(new SparseTiledConvolution(bad->conv()->common(), rig.backend.get(), bad->conv()->quantizedWeights(),
                                             bad->conv()->sparse(), bias.data(), bias.size()));
    });
    EXPECT_FALSE(exe->constructedOk);
    EXPECT_NE(text.find("disagree"), std::string::npos);
}

// The factory runs index-listed weights with a sparse description on the sparse execution.
TEST(SparseConvolution, FactoryChoosesItForIndexListedWeights) {
    Rig rig(1);
    const Geometry g = {1, 4, 8, 6, 6, 3, 1, 1, 4, false};
    std::vector<float> dense((size_t)8 * 4 * 9, 0.0f);
    for (size_t i = 0; i < dense.size(); i += 5) {
        // The value is 0 where i % 7 is 2, for example at i = 30, and makeOp then leaves that
        // position out of the list as well.
        dense[i] = 0.25f * (float)(i % 7) - 0.5f;
    }
    auto op = makeOp(g, dense, -1, -1);
    auto opPtr = flatbuffers::GetRoot<Op>(op->builder.GetBufferPointer());
    auto input = rig.tensor({g.batch, g.ic, g.ih, g.iw}, KVX_DATA_FORMAT_NC4HW4);
    auto output = rig.tensor({g.batch, g.oc, g.oh(), g.ow()}, KVX_DATA_FORMAT_NC4HW4);
    std::vector<float> data((size_t)g.batch * g.ic * g.ih * g.iw);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = (float)((int)(i % 11) - 5);
    }
    setLogical(input, data);
    std::unique_ptr<Execution> exe;
    kvxtest::captureLog([&]() { exe.reset(ConvolutionFactory::create({input}, {output}, opPtr, rig.backend.get())); });
    ASSERT_NE(exe, nullptr);
    // The type is checked before the run because a dense execution would produce the same outputs
    // and hide a wrong choice.
    ASSERT_NE(dynamic_cast<SparseTiledConvolution*>(exe.get()), nullptr);
    ASSERT_EQ(runExecution(rig, exe.get(), {input}, output), ERROR_NONE);
    auto actual = logical<float>(output);
    std::vector<double> expected, mag;
    // The factory gets its bias from the op, so the reference uses the zeros that makeOp stored.
    denseReference({g.batch, g.ic, g.oc, g.ih, g.iw, g.k, g.stride, g.pad}, data, dense, std::vector<float>(g.oc, 0.0f),
                   -DBL_MAX, DBL_MAX, expected, mag);
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], 1e-5 * (mag[i] + 1e-3)) << "output " << i;
    }
}
