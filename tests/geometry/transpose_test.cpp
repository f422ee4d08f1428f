/*
 * Checks axis reordering against a slow reference that works out, for each output element, the
 * flat index it must come from. Inputs are filled with their own flat index, so that index is also
 * the expected value and a misplaced element shows where it was read. The transform runs directly
 * on host tensors, with the axes given as a second tensor (Transpose) or as a parameter (Permute),
 * and then inside a one-op model. Random cases use fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include "TransformTestHelpers.hpp"
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Splits the output index o into coordinates with the output strides, then weighs each with the
// input stride of the axis it came from. For shape {2, 3} and perm {1, 0} the output is {3, 2}; o
// = 3 gives coordinates 1 and 1, so src = 1 * 1 + 1 * 3 = 4. The result holds indices, not data,
// so it suits index-filled inputs alone.
std::vector<float> naiveTranspose(const std::vector<int>& shape, const std::vector<int>& perm) {
    int n = (int)shape.size();
    std::vector<int> outShape(n);
    for (int j = 0; j < n; ++j) {
        outShape[j] = shape[perm[j]];
    }
    auto inStride  = stridesOf(shape);
    auto outStride = stridesOf(outShape);
    std::vector<float> out(elementCount(shape));
    for (int o = 0; o < (int)out.size(); ++o) {
        int src = 0;
        for (int j = 0; j < n; ++j) {
            int c = (o / outStride[j]) % outShape[j];
            src += c * inStride[perm[j]];
        }
        out[o] = (float)src;
    }
    return out;
}

OpBuffer permuteOp(const std::vector<int>& dims, bool withDims = true) {
    SpareParam29T param;
    param.dims = dims;
    // Here the op carries no parameter record at all, which is not the same as a record with an
    // empty list; dims is ignored.
    if (!withDims) {
        return packOp(opOf(OpType_Permute));
    }
    return packOp(opOf(OpType_Permute, param));
}

TEST(TransposeGeometry, RandomPermutationsOfRankOneToSixInEveryLayout) {
    std::mt19937 rng(7);
    for (auto dimType : {Tensor::DIMENSION_NCHW, Tensor::DIMENSION_NHWC}) {
        for (int rank = 1; rank <= 6; ++rank) {
            for (int trial = 0; trial < 6; ++trial) {
                std::vector<int> shape(rank), perm(rank);
                for (int i = 0; i < rank; ++i) {
                    // Sizes 1 to 4 bring in axes of length 1 and keep rank 6 at 4096 elements or
                    // fewer.
                    shape[i] = 1 + (int)(rng() % 4);
                    perm[i]  = i;
                }
                std::shuffle(perm.begin(), perm.end(), rng);
                auto input    = makeHostTensor(shape, iota(elementCount(shape)), dimType);
                auto expected = naiveTranspose(shape, perm);
                SCOPED_TRACE(::testing::Message() << "rank " << rank << " trial " << trial);
                {
                    auto op = packOp(opOf(OpType_Transpose));
                    TransformRun run;
                    auto p = makeHostTensorInt({rank}, perm);
                    ASSERT_TRUE(run.run(op.op(), registerTransposeGeometry, {input, p}));
                    EXPECT_TRUE(isVirtual(run.out()));
                    EXPECT_EQ(run.values(), expected);
                }
                {
                    auto op = permuteOp(perm);
                    TransformRun run;
                    ASSERT_TRUE(run.run(op.op(), registerTransposeGeometry, {input}));
                    EXPECT_EQ(run.values(), expected);
                }
            }
        }
    }
}

TEST(TransposeGeometry, PermuteWithoutDimsReversesTheAxes) {
    auto input = makeHostTensor({2, 3, 4}, iota(24));
    auto op    = permuteOp({}, false);
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerTransposeGeometry, {input}));
    EXPECT_EQ(run.out()->shape(), (std::vector<int>{4, 3, 2}));
    // The input strides are 12, 4 and 1, so output element 1 must hold 12.
    EXPECT_EQ(run.values(), naiveTranspose({2, 3, 4}, {2, 1, 0}));
}

TEST(TransposeGeometry, PermuteRefusesRepeatedAxes) {
    // The shape computer only checks the range; a repeated axis is no permutation.
    auto input = makeHostTensor({2, 3}, iota(6));
    auto op    = permuteOp({0, 0});
    TransformRun run;
    EXPECT_FALSE(run.run(op.op(), registerTransposeGeometry, {input}));
}

TEST(TransposeGeometry, PermuteDimsInAnotherMemberAreNotReadAsAVector) {
    // Tag AxisParam: slot 0 is a scalar there, not a vector, so the axes are
    // taken as absent (reversed) instead of reading the scalar as an offset.
    AxisParamT axis;
    axis.axis = 5;
    auto op    = packOp(opOf(OpType_Permute, axis));
    auto input = makeHostTensor({2, 3}, iota(6));
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerTransposeGeometry, {input}));
    EXPECT_EQ(run.values(), naiveTranspose({2, 3}, {1, 0}));
}

} // namespace

// The same permutations through the interpreter on the CPU backend.
TEST(TransposeGeometry, RunsOnTheCpuBackend) {
    std::mt19937 rng(9);
    for (int rank = 1; rank <= 5; ++rank) {
        std::vector<int> shape(rank), perm(rank);
        for (int i = 0; i < rank; ++i) {
            shape[i] = 1 + (int)(rng() % 4);
            perm[i] = i;
        }
        std::shuffle(perm.begin(), perm.end(), rng);
        std::vector<int> outShape(rank);
        for (int j = 0; j < rank; ++j) {
            outShape[j] = shape[perm[j]];
        }
        SCOPED_TRACE(::testing::Message() << "rank " << rank);
        OpHarness h(OpType_Transpose);
        // The axes are a constant of the model here, not a fed input.
        h.input("x", shape, iota(elementCount(shape))).constant("perm", {rank}, perm).output("y");
        h.check({HostTensor::of("y", outShape, naiveTranspose(shape, perm))});
    }
}
