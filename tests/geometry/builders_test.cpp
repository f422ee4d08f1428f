/*
 * Checks the helpers that write operator flatbuffers and those that describe a virtual tensor as
 * regions over another tensor. Built commands pass through verifiedOp, which validates the buffer
 * before fields are read, and hasField tells a stored value from a default. The view tests let a
 * helper fill a virtual tensor's regions, then compare strides through expectRegion or have
 * materialise copy the values out. The random trials hold those values against a plain index
 * computation such as naiveTranspose.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <numeric>
#include <random>
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "support/Materialiser.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

typedef Tensor::InsideDescribe::Region Region;

// FlatBuffers leaves out a scalar that equals its schema default, and the accessor then returns
// that default, so the vtable has to be asked whether a value was stored. The generated tables
// inherit Table privately, hence the cast.
template <typename T>
bool hasField(const T* table, flatbuffers::voffset_t field) {
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// The returned op points into cmd.buffer, so the command has to outlive it. The checks are EXPECT
// because ASSERT needs a function that returns void.
const Op* verifiedOp(const Command& cmd) {
    EXPECT_NE(cmd.buffer, nullptr);
    flatbuffers::Verifier verifier(cmd.buffer->buffer(), cmd.buffer->size());
    EXPECT_TRUE(verifier.VerifyBuffer<Op>(nullptr));
    EXPECT_EQ(cmd.op, flatbuffers::GetRoot<Op>(cmd.buffer->buffer()));
    EXPECT_EQ(cmd.op->name(), nullptr);
    EXPECT_EQ(cmd.op->inputIndexes(), nullptr);
    EXPECT_EQ(cmd.op->outputIndexes(), nullptr);
    EXPECT_EQ(cmd.execution, nullptr);
    return cmd.op;
}

TEST(GeometryBuilders, BinaryAndUnaryLeaveDefaultsOut) {
    Tensor a, b, c;
    auto add = GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_ADD, &a, &b, &c);
    auto op  = verifiedOp(*add);
    EXPECT_EQ(op->type(), OpType_BinaryOp);
    ASSERT_NE(op->param_as_BinaryOpParam(), nullptr);
    // ADD equals the default of opType, so the table exists but holds no such field.
    EXPECT_FALSE(hasField(op->param_as_BinaryOpParam(), BinaryOpParam::VT_OPTYPE));
    EXPECT_EQ(add->inputs, (std::vector<Tensor*>{&a, &b}));
    EXPECT_EQ(add->outputs, std::vector<Tensor*>{&c});

    auto mul = GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, &a, &b, &c);
    EXPECT_EQ(verifiedOp(*mul)->param_as_BinaryOpParam()->opType(), BinaryOpOperation_MUL);

    auto copy = GeometryComputerUtils::buildUnaryCommand(0, &a, &c);
    op        = verifiedOp(*copy);
    EXPECT_EQ(op->type(), OpType_UnaryOp);
    ASSERT_NE(op->param_as_UnaryOpParam(), nullptr);
    EXPECT_FALSE(hasField(op->param_as_UnaryOpParam(), UnaryOpParam::VT_OPTYPE));
    auto exp = GeometryComputerUtils::buildUnaryCommand(UnaryOpOperation_EXP, &a, &c);
    EXPECT_EQ(verifiedOp(*exp)->param_as_UnaryOpParam()->opType(), UnaryOpOperation_EXP);
}

TEST(GeometryBuilders, ReductionWritesDimsAndKeepDims) {
    Tensor a, c;
    for (int type : {(int)ReductionType_SUM, (int)ReductionType_MAXIMUM}) {
        auto cmd   = GeometryComputerUtils::buildReductionCommand(type, &a, &c);
        auto op    = verifiedOp(*cmd);
        auto param = op->param_as_ReductionParam();
        ASSERT_NE(param, nullptr);
        EXPECT_EQ(op->type(), OpType_Reduction);
        // A type of 0 equals the default and is not stored; operation() returns the right value
        // either way.
        EXPECT_EQ(hasField(param, ReductionParam::VT_OPERATION), type != 0);
        EXPECT_EQ(param->operation(), type);
        ASSERT_NE(param->dims(), nullptr);
        EXPECT_EQ(std::vector<int>(param->dims()->begin(), param->dims()->end()), std::vector<int>{1});
        EXPECT_TRUE(hasField(param, ReductionParam::VT_KEEPDIMS));
        EXPECT_TRUE(param->keepDims());
    }
}

TEST(GeometryBuilders, MatMulInputsFollowBias) {
    Tensor a, b, bias, c;
    auto plain = GeometryComputerUtils::buildMatMulCommand(&a, &b, &c, nullptr, false, false);
    auto op    = verifiedOp(*plain);
    EXPECT_EQ(op->type(), OpType_MatMul);
    EXPECT_EQ(plain->inputs.size(), 2u);
    EXPECT_FALSE(hasField(op->param_as_MatMulParam(), MatMulParam::VT_TRANSPOSEA));
    EXPECT_FALSE(hasField(op->param_as_MatMulParam(), MatMulParam::VT_TRANSPOSEB));
    auto biased = GeometryComputerUtils::buildMatMulCommand(&a, &b, &c, &bias, true, false);
    op          = verifiedOp(*biased);
    EXPECT_EQ(biased->inputs, (std::vector<Tensor*>{&a, &b, &bias}));
    EXPECT_TRUE(op->param_as_MatMulParam()->transposeA());
    EXPECT_FALSE(hasField(op->param_as_MatMulParam(), MatMulParam::VT_TRANSPOSEB));
}

TEST(GeometryBuilders, LayerNormFields) {
    Tensor a, c;
    // Group 1, epsilon 0 and useRMSNorm false equal the schema defaults, so none of the three may
    // be stored.
    auto cmd   = GeometryComputerUtils::buildLayerNormCommand(&a, &c, {2, 3}, {1.f, 2.f}, {}, {}, 1, false, 0.f);
    auto op    = verifiedOp(*cmd);
    auto param = op->param_as_LayerNormParam();
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(op->type(), OpType_LayerNorm);
    EXPECT_EQ(param->axis()->size(), 2u);
    EXPECT_FALSE(hasField(param, LayerNormParam::VT_GROUP));
    EXPECT_FALSE(hasField(param, LayerNormParam::VT_EPSILON));
    EXPECT_FALSE(hasField(param, LayerNormParam::VT_USERMSNORM));
    // gamma and beta only together.
    EXPECT_EQ(param->gamma(), nullptr);
    EXPECT_EQ(param->beta(), nullptr);
    ASSERT_NE(param->external(), nullptr);
    // Unlike gamma and beta, external is written even when it is empty, so a reader finds a vector
    // of size 0 instead of null.
    EXPECT_EQ(param->external()->size(), 0u);

    cmd   = GeometryComputerUtils::buildLayerNormCommand(&a, &c, {1}, {1.f}, {0.5f}, {7, 8, 9}, 2, true, 1e-5f);
    // op and param pointed into the first command's buffer, so param is fetched anew from the
    // second.
    param = verifiedOp(*cmd)->param_as_LayerNormParam();
    EXPECT_EQ(param->group(), 2);
    EXPECT_FLOAT_EQ(param->epsilon(), 1e-5f);
    EXPECT_TRUE(param->useRMSNorm());
    ASSERT_NE(param->gamma(), nullptr);
    EXPECT_EQ(param->beta()->Get(0), 0.5f);
    EXPECT_EQ(param->external()->size(), 3u);
}

TEST(GeometryBuilders, PoolOpThroughBuildCommand) {
    Tensor a, c;
    flatbuffers::FlatBufferBuilder builder;
    // Finish has to run before buildCommand, which takes the finished bytes out of the builder.
    // Kernel and pad are given x first: {3, 2} is kernelX 3 and kernelY 2, and {0, 1} leaves padX
    // at its default.
    builder.Finish(GeometryComputerUtils::buildPoolOp(builder, {3, 2}, {1, 1}, PoolType_AVEPOOL, PadMode_VALID,
                                                      {0, 1}, false, 0));
    auto cmd = GeometryComputerUtils::buildCommand(builder, {&a}, {&c});
    EXPECT_EQ(builder.GetSize(), 0u);
    auto op    = verifiedOp(*cmd);
    auto param = op->param_as_PoolingParam();
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(op->type(), OpType_Pooling);
    EXPECT_EQ(param->kernelX(), 3);
    EXPECT_EQ(param->kernelY(), 2);
    EXPECT_EQ(param->type(), PoolType_AVEPOOL);
    EXPECT_EQ(param->padType(), PadMode_VALID);
    EXPECT_EQ(param->padY(), 1);
    EXPECT_FALSE(hasField(param, PoolingParam::VT_PADX));
    EXPECT_FALSE(hasField(param, PoolingParam::VT_ISGLOBAL));
    EXPECT_FALSE(hasField(param, PoolingParam::VT_COUNTTYPE));
}

TEST(GeometryBuilders, ContiguousView) {
    auto x = makeHostTensor({8}, iota(8));
    auto y = makeVirtualTensor({3});
    // Four stale regions, so the check for a single one shows that the helper replaces the list
    // and does not append to it.
    TensorUtils::getDescribe(y.get())->regions.resize(4);
    GeometryComputerUtils::makeContiguousView(y.get(), x.get(), 2, 3, 0);
    ASSERT_EQ(TensorUtils::getDescribe(y.get())->regions.size(), 1u);
    EXPECT_EQ(materialise(y.get()), (std::vector<float>{2, 3, 4}));
}

// Compares the three nested copy levels, outermost first; strides count elements, not bytes.
void expectRegion(const Region& r, std::vector<int> size, std::vector<int> src, std::vector<int> dst) {
    EXPECT_EQ(std::vector<int>(r.size, r.size + 3), size);
    EXPECT_EQ(std::vector<int>(r.source.stride, r.source.stride + 3), src);
    EXPECT_EQ(std::vector<int>(r.destination.stride, r.destination.stride + 3), dst);
}

TEST(GeometryBuilders, TransposeViewExamples) {
    auto x = makeHostTensor({2, 3, 4}, iota(24));
    auto y = makeVirtualTensor({2, 4, 3});
    int perm[] = {0, 2, 1};
    ASSERT_TRUE(GeometryComputerUtils::makeTransposeView(x.get(), y.get(), perm, 3));
    auto& regions = TensorUtils::getDescribe(y.get())->regions;
    ASSERT_EQ(regions.size(), 1u);
    // Output axis j walks input axis perm[j]. The input strides {12, 4, 1} reordered by {0, 2, 1}
    // give {12, 1, 4}, while the output shape {2, 4, 3} has strides {12, 3, 1}.
    expectRegion(regions[0], {2, 4, 3}, {12, 1, 4}, {12, 3, 1});

    auto row = makeHostTensor({1, 5}, iota(5));
    auto col = makeVirtualTensor({5, 1});
    int swap[] = {1, 0};
    ASSERT_TRUE(GeometryComputerUtils::makeTransposeView(row.get(), col.get(), swap, 2));
    auto& one = TensorUtils::getDescribe(col.get())->regions;
    ASSERT_EQ(one.size(), 1u);
    // One axis of length 5 remains once the unit axis drops out, and the product leaves open which
    // of the three levels holds it.
    EXPECT_EQ(one[0].size[0] * one[0].size[1] * one[0].size[2], 5);
    EXPECT_EQ(materialise(col.get()), iota(5));

    // Five groups {2,3,4,5,6}: the largest three stay the loop levels.
    auto big = makeHostTensor({2, 3, 4, 5, 6}, iota(720));
    auto out = makeVirtualTensor({3, 2, 5, 4, 6});
    int p5[] = {1, 0, 3, 2, 4};
    ASSERT_TRUE(GeometryComputerUtils::makeTransposeView(big.get(), out.get(), p5, 5));
    auto& five = TensorUtils::getDescribe(out.get())->regions;
    // Lengths 4, 5 and 6 stay in the region; 2 and 3 are unrolled into 2 * 3 = 6 regions.
    EXPECT_EQ(five.size(), 6u);
}

TEST(GeometryBuilders, TransposeViewRefusesBadPermutation) {
    auto x = makeHostTensor({2, 3}, iota(6));
    auto y = makeVirtualTensor({3, 2});
    for (auto perm : std::vector<std::vector<int>>{{0, 0}, {2, 0}, {-1, 1}}) {
        kvxtest::startLogCapture();
        EXPECT_FALSE(GeometryComputerUtils::makeTransposeView(x.get(), y.get(), perm.data(), 2));
        kvxtest::takeLogCapture();
        EXPECT_TRUE(TensorUtils::getDescribe(y.get())->regions.empty());
    }
}

std::vector<float> naiveTranspose(const std::vector<int>& shape, const std::vector<int>& perm,
                                  const std::vector<float>& in) {
    // Walks the output in row-major order, splits each position into coordinates from the last
    // axis backwards and adds up the input strides of the axes they come from. For shape {2, 3}
    // and perm {1, 0}, position 3 in the {3, 2} output is coordinate (1, 1), so src is 1 * 3 + 1 *
    // 1 = 4.
    int n = (int)shape.size();
    std::vector<int> outShape(n), inStride(n, 1);
    for (int j = 0; j < n; ++j) {
        outShape[j] = shape[perm[j]];
    }
    for (int i = n - 2; i >= 0; --i) {
        inStride[i] = inStride[i + 1] * shape[i + 1];
    }
    std::vector<float> out(in.size());
    std::vector<int> coord(n, 0);
    for (size_t o = 0; o < out.size(); ++o) {
        size_t rest = o;
        int src     = 0;
        for (int j = n - 1; j >= 0; --j) {
            int c = (int)(rest % outShape[j]);
            rest /= outShape[j];
            src += c * inStride[perm[j]];
        }
        out[o] = in[src];
    }
    return out;
}

TEST(GeometryBuilders, TransposeViewMatchesNaiveRandomised) {
    // The fixed seed makes the sequence repeat, so the printed trial number is enough to find a
    // failure again.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        int n = 1 + trial % 6;
        std::vector<int> shape(n), perm(n);
        for (int i = 0; i < n; ++i) {
            shape[i] = 1 + (int)(rng() % 4);
        }
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), rng);
        int count = 1;
        for (auto e : shape) {
            count *= e;
        }
        std::vector<int> outShape(n);
        for (int j = 0; j < n; ++j) {
            outShape[j] = shape[perm[j]];
        }
        auto x = makeHostTensor(shape, iota(count));
        auto y = makeVirtualTensor(outShape);
        ASSERT_TRUE(GeometryComputerUtils::makeTransposeView(x.get(), y.get(), perm.data(), n));
        // With iota input each value equals its own input index, so one misplaced element shows up
        // as a wrong number.
        EXPECT_EQ(materialise(y.get()), naiveTranspose(shape, perm, iota(count))) << "trial " << trial;
    }
    // A null permutation reverses the axes.
    auto x = makeHostTensor({2, 3, 4}, iota(24));
    auto y = makeVirtualTensor({4, 3, 2});
    // The count passed is 0, so the rank has to come from the tensor.
    ASSERT_TRUE(GeometryComputerUtils::makeTransposeView(x.get(), y.get(), nullptr, 0));
    EXPECT_EQ(materialise(y.get()), naiveTranspose({2, 3, 4}, {2, 1, 0}, iota(24)));
}

TEST(GeometryBuilders, BroadcastViewExamples) {
    auto v = makeHostTensor({3}, {1, 2, 3});
    auto y = makeVirtualTensor({2, 3});
    RegionConvertUtils::makeBroadcastView(v.get(), y.get(), 0);
    auto& regions = TensorUtils::getDescribe(y.get())->regions;
    ASSERT_EQ(regions.size(), 1u);
    // {3} lines up with the last axis of {2, 3}. The row level has source stride 0, so the same 3
    // elements are read for both rows; the leading level of size 1 is padding.
    expectRegion(regions[0], {1, 2, 3}, {1, 0, 1}, {1, 3, 1});
    EXPECT_EQ(materialise(y.get()), (std::vector<float>{1, 2, 3, 1, 2, 3}));

    auto c = makeHostTensor({2, 1}, {5, 6});
    auto z = makeVirtualTensor({2, 3});
    RegionConvertUtils::makeBroadcastView(c.get(), z.get(), 0);
    auto& zr = TensorUtils::getDescribe(z.get())->regions;
    ASSERT_EQ(zr.size(), 1u);
    // Here the rows advance by 1 and the column level has stride 0, so 5 and 6 are each repeated
    // three times.
    expectRegion(zr[0], {1, 2, 3}, {1, 1, 0}, {1, 3, 1});
    EXPECT_EQ(materialise(z.get()), (std::vector<float>{5, 5, 5, 6, 6, 6}));

    // The input may have a higher rank than the output when its extra leading axis is 1.
    auto r = makeHostTensor({1, 3}, {1, 2, 3});
    auto w = makeVirtualTensor({3});
    RegionConvertUtils::makeBroadcastView(r.get(), w.get(), 0);
    auto& wr = TensorUtils::getDescribe(w.get())->regions;
    ASSERT_EQ(wr.size(), 1u);
    expectRegion(wr[0], {1, 1, 3}, {3, 3, 1}, {3, 3, 1});
}

TEST(GeometryBuilders, BroadcastViewMatchesNaiveRandomised) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        int n = 1 + trial % 6;
        std::vector<int> out(n);
        for (auto& e : out) {
            e = 1 + (int)(rng() % 3);
        }
        // inRank lies between 1 and n. The input starts as the trailing axes of the output and
        // then gets random 1s, so it broadcasts by construction.
        int inRank = 1 + (int)(rng() % n);
        std::vector<int> in(out.end() - inRank, out.end());
        for (auto& e : in) {
            if (rng() % 2) {
                e = 1;
            }
        }
        int inCount = 1, outCount = 1;
        for (auto e : in) inCount *= e;
        for (auto e : out) outCount *= e;
        // Values start at 1 because materialise yields 0 where no region writes, and such a gap
        // must not pass for element 0.
        auto x = makeHostTensor(in, iota(inCount, 1.0f));
        auto y = makeVirtualTensor(out);
        // The last argument alternates between 0 and 1, and the expected values are the same for
        // both.
        RegionConvertUtils::makeBroadcastView(x.get(), y.get(), trial % 2);
        // Naive: each output coordinate reads the aligned input coordinate, 0 on unit axes.
        std::vector<float> expect(outCount);
        for (int o = 0; o < outCount; ++o) {
            int rest = o, src = 0, stride = 1;
            for (int d = n - 1; d >= 0; --d) {
                int c = rest % out[d];
                rest /= out[d];
                // k is the input axis under output axis d, and it is negative where the input has
                // no such axis. For in {2, 1} and out {2, 3}, o = 4 is coordinate (1, 1): the unit
                // axis adds 0 and the first axis adds 1 * 1, so src is 1 and the expected value is
                // 2.
                int k = d - (n - inRank);
                if (k >= 0) {
                    src += (in[k] == 1 ? 0 : c) * stride;
                    stride *= in[k];
                }
            }
            expect[o] = (float)(src + 1);
        }
        EXPECT_EQ(materialise(y.get()), expect) << "trial " << trial;
    }
}

TEST(GeometryBuilders, BroadcastViewRefusesIncompatibleShapes) {
    auto x = makeHostTensor({3}, {1, 2, 3});
    auto y = makeVirtualTensor({2, 4});
    kvxtest::startLogCapture();
    RegionConvertUtils::makeBroadcastView(x.get(), y.get(), 0);
    EXPECT_NE(kvxtest::takeLogCapture().find("broadcast"), std::string::npos);
    EXPECT_TRUE(TensorUtils::getDescribe(y.get())->regions.empty());
    EXPECT_EQ(materialise(y.get()), std::vector<float>(8, 0.0f));
}

// A channel-first/last conversion of any rank: the channel moves between axis 1 and the last axis.
std::vector<float> naiveLayout(const std::vector<int>& shape, bool fromLast) {
    int n = (int)shape.size();
    std::vector<int> perm(n);
    // naiveTranspose wants, for output axis j, the input axis it reads. {2, 4, 5, 3} from
    // channel-last uses {0, 3, 1, 2} and gives {2, 3, 4, 5}; the way back uses {0, 2, 3, 1}.
    if (fromLast) { // [N, ..., C] -> [N, C, ...]
        perm[0] = 0;
        perm[1] = n - 1;
        for (int i = 2; i < n; ++i) perm[i] = i - 1;
    } else { // [N, C, ...] -> [N, ..., C]
        perm[0] = 0;
        for (int i = 1; i < n - 1; ++i) perm[i] = i + 1;
        perm[n - 1] = 1;
    }
    int count = 1;
    for (auto e : shape) count *= e;
    return naiveTranspose(shape, perm, iota(count));
}

TEST(GeometryBuilders, LayoutConvertView) {
    struct Case {
        std::vector<int> shape;
        bool fromLast;
    };
    for (auto c : std::vector<Case>{{{2, 3, 4, 5}, false}, {{2, 4, 5, 3}, true}, {{2, 3, 2, 4, 5}, false},
                                    {{2, 2, 4, 5, 3}, true}, {{1, 2, 2, 2, 2, 3}, true}, {{2, 3, 4}, false}}) {
        int count = 1;
        for (auto e : c.shape) count *= e;
        // The dimension types of x and y tell the helper which way to convert, so they are
        // opposite for every row of the table.
        auto x = makeHostTensor(c.shape, iota(count), c.fromLast ? Tensor::DIMENSION_NHWC : Tensor::DIMENSION_NCHW);
        std::vector<int> outShape(c.shape.size());
        int n = (int)c.shape.size();
        if (c.fromLast) {
            outShape[0] = c.shape[0];
            outShape[1] = c.shape[n - 1];
            for (int i = 2; i < n; ++i) outShape[i] = c.shape[i - 1];
        } else {
            outShape[0] = c.shape[0];
            for (int i = 1; i < n - 1; ++i) outShape[i] = c.shape[i + 1];
            outShape[n - 1] = c.shape[1];
        }
        auto y = makeVirtualTensor(outShape, halide_type_of<float>(),
                                   c.fromLast ? Tensor::DIMENSION_NCHW : Tensor::DIMENSION_NHWC);
        CommandBuffer unused;
        ASSERT_TRUE(RegionConvertUtils::makeLayoutConvertView(x.get(), y.get(), unused));
        // The axes between batch and channel keep their order and fold into one level, so a single
        // region is enough from 3 up to 6 dimensions.
        EXPECT_EQ(TensorUtils::getDescribe(y.get())->regions.size(), 1u);
        EXPECT_EQ(materialise(y.get()), naiveLayout(c.shape, c.fromLast)) << n << "-D";
    }
    // Packed channel-first counts as channel-first: a plain copy.
    auto x = makeHostTensor({1, 2, 2, 2}, iota(8));
    TensorUtils::getDescribe(x.get())->format = KVX_DATA_FORMAT_NC4HW4;
    auto y = makeVirtualTensor({1, 2, 2, 2});
    CommandBuffer unused;
    ASSERT_TRUE(RegionConvertUtils::makeLayoutConvertView(x.get(), y.get(), unused));
    EXPECT_EQ(materialise(y.get()), iota(8));
}

} // namespace
