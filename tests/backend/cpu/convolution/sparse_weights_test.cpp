/*
 * Checks how index-listed weights are counted and packed, and that the packed form multiplies like
 * the dense array. makeWeights produces the same random weights in both forms. countSparseLayout
 * comes first, because its counts size the buffers that packSparseFloatWeights fills; those
 * buffers then go to the selected sparse kernel, whose output is compared with a plain loop over
 * the dense weights. A last test reads named arguments from a serialized description.
 */
#include <float.h>
#include <math.h>
#include <random>
#include <gtest/gtest.h>
#include <flatbuffers/flatbuffers.h>
#include "backend/cpu/convolution/SparseWeights.hpp"
#include "backend/cpu/kernels/MatMulKernels.hpp"

using namespace VostraKVX;

namespace {

// Two views of one set of weights: weights[n] sits at position indexes[n] of dense, and dense also
// holds the zeros.
struct IndexList {
    std::vector<float> weights;
    std::vector<uint32_t> indexes;
    std::vector<float> dense;
};

// Dense [oc][ic][kernel] weights with `keep` of them non-zero, channels in
// `emptyFrom` .. `emptyTo` left without any weight.
IndexList makeWeights(int oc, int ic, int kernel, double keep, std::mt19937& rng, int emptyFrom = -1,
                      int emptyTo = -1) {
    IndexList list;
    const int L = ic * kernel;
    list.dense.assign((size_t)oc * L, 0.0f);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::bernoulli_distribution take(keep);
    // Walking i upwards leaves the indexes in ascending order, which countSparseLayout insists on.
    for (int i = 0; i < oc * L; ++i) {
        const int o = i / L;
        // The range excludes emptyTo, so the default of -1 and -1 empties no channel, and neither
        // does 0 and 0.
        if ((o >= emptyFrom && o < emptyTo) || !take(rng)) {
            continue;
        }
        list.dense[i] = value(rng);
        list.weights.push_back(list.dense[i]);
        list.indexes.push_back((uint32_t)i);
    }
    return list;
}

} // namespace

TEST(SparseWeights, LayoutCounts) {
    // 10 channels, blocks of 4: two blocks and two single channels.
    std::mt19937 rng(3);
    // Channels 4 to 7 are emptied, which is exactly the second block of 4.
    auto w = makeWeights(10, 3, 9, 0.3, rng, 4, 8);
    SparseLayout layout;
    ASSERT_TRUE(countSparseLayout(&layout, 4, w.indexes.data(), (int)w.indexes.size(), 3, 10, 9));
    std::vector<float> values(layout.nnz + 1);
    // One entry for each whole block and then one for each leftover channel: 10 / 4 + 10 % 4 = 2 +
    // 2 = 4.
    std::vector<uint32_t> nnzMap(10 / 4 + 10 % 4);
    std::vector<int32_t> offsets(layout.blockNumber + 1);
    packSparseFloatWeights(values.data(), nnzMap.data(), offsets.data(), 4, w.weights.data(), w.indexes.data(),
                           (int)w.indexes.size(), 3, 10, 9, 16);
    EXPECT_EQ(nnzMap[1], 0u) << "a block without weights stores no column";
    // A column of a block stores 4 values, even where some of its channels have a zero there,
    // while a column of a single channel stores one. So nnz counts stored values and blockNumber
    // counts columns.
    EXPECT_EQ(nnzMap[0] * 4 + nnzMap[2] + nnzMap[3], layout.nnz);
    EXPECT_EQ(nnzMap[0] + nnzMap[2] + nnzMap[3], layout.blockNumber);
    int64_t sum = 0;
    for (auto d : offsets) {
        sum += d;
    }
    EXPECT_EQ(sum, 0) << "the moves of a pass end where it started";

    // Blocks of one: every weight is its own column.
    ASSERT_TRUE(countSparseLayout(&layout, 1, w.indexes.data(), (int)w.indexes.size(), 3, 10, 9));
    EXPECT_EQ(layout.nnz, w.indexes.size());
    EXPECT_EQ(layout.blockNumber, w.indexes.size());

    // Indexes out of order or past the dense array are refused.
    std::vector<uint32_t> unordered = {5, 3};
    EXPECT_FALSE(countSparseLayout(&layout, 4, unordered.data(), 2, 3, 10, 9));
    // The dense array has 10 * 3 * 9 = 270 entries, so 269 is the last valid index and 270 is just
    // past the end.
    std::vector<uint32_t> outside = {3, 270};
    EXPECT_FALSE(countSparseLayout(&layout, 4, outside.data(), 2, 3, 10, 9));
}

// The packed weights drive the table's sparse kernels to the dense product.
TEST(SparseWeights, PackedWeightsMultiplyLikeTheDenseOnes) {
    std::mt19937 rng(7);
    struct Case {
        int oc, ic, kernel, block;
        double keep;
    };
    // With blocks of 4, 10 and 13 channels leave two and one single channels, 8 leaves none, and
    // the case with block 1 has single channels throughout.
    for (Case c : {Case{10, 3, 9, 4, 0.4}, Case{8, 5, 1, 4, 0.2}, Case{7, 4, 9, 1, 0.5}, Case{13, 6, 4, 4, 0.1}}) {
        // 16 columns fill the tile; the smaller counts make the kernel handle a partial one while
        // the strides stay the same.
        for (size_t e : {16u, 13u, 5u, 1u}) {
            SCOPED_TRACE(std::to_string(c.oc) + " channels, block " + std::to_string(c.block) + ", columns " +
                         std::to_string(e));
            // With more than 8 channels, channels 0 and 1 get no weights, so the first block has
            // columns in which half of the values are padding.
            auto w = makeWeights(c.oc, c.ic, c.kernel, c.keep, rng, 0, c.oc > 8 ? 2 : 0);
            const int L = c.ic * c.kernel;
            SparseLayout layout;
            ASSERT_TRUE(countSparseLayout(&layout, c.block, w.indexes.data(), (int)w.indexes.size(), c.ic, c.oc,
                                          c.kernel));
            // This is an upper bound, since a column of a leftover channel needs one value and not
            // c.block of them.
            std::vector<float> values(c.block * layout.blockNumber + 1);
            std::vector<uint32_t> nnzMap(c.oc / c.block + c.oc % c.block);
            std::vector<int32_t> offsets(layout.blockNumber + 1);
            packSparseFloatWeights(values.data(), nnzMap.data(), offsets.data(), c.block, w.weights.data(),
                                   w.indexes.data(), (int)w.indexes.size(), c.ic, c.oc, c.kernel, 16);
            int blockOC = c.block;
            SparseMatMulFn kernel = nullptr;
            // The block size goes in as a wish and comes back as what the kernel handles. The
            // weights are already packed with c.block, so any other answer would make the kernel
            // misread them.
            KVXSelectSparseMatMulFloat(&blockOC, &kernel);
            ASSERT_EQ(blockOC, c.block);
            // src: depth-column, 16 columns per depth step
            std::vector<float> A((size_t)L * 16);
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            for (auto& a : A) {
                a = dist(rng);
            }
            std::vector<float> bias(c.oc);
            for (auto& b : bias) {
                b = dist(rng);
            }
            const int oc4 = (c.oc + 3) / 4;
            const size_t cStride = 16 * 4;
            // The fill value makes an output that the kernel failed to write show up in the
            // comparison. Channels are grouped by four, so 10 channels take 3 lines of 64 floats.
            std::vector<float> C(oc4 * cStride, -7.0f);
            // Strides are given in bytes and the depth and channel count in elements. The 16
            // columns here must match both the layout of A and the last argument of the packing
            // call.
            const size_t parameter[6] = {16 * sizeof(float), (size_t)L, (size_t)c.oc, cStride * sizeof(float), 0, 0};
            // The last two entries are the output bounds, set here to the full float range so that
            // nothing is clamped.
            const float post[4] = {1, 1, -FLT_MAX, FLT_MAX};
            kernel(C.data(), A.data(), values.data(), e, parameter, post, bias.data(), (const int32_t*)nnzMap.data(),
                   offsets.data());
            for (int o = 0; o < c.oc; ++o) {
                for (size_t y = 0; y < e; ++y) {
                    double sum = bias[o], mag = fabs(bias[o]);
                    for (int ci = 0; ci < c.ic; ++ci) {
                        for (int k = 0; k < c.kernel; ++k) {
                            // The two sides order the depth differently: the weights run over the
                            // kernel inside each input channel, A over the channels inside each
                            // kernel position. With ic 3 and kernel 9, ci 1 and k 2 is weight 11
                            // of its channel but depth step 7 of A, and the packed offsets have to
                            // bridge that.
                            const double p =
                                (double)w.dense[(size_t)o * L + ci * c.kernel + k] * A[(size_t)(k * c.ic + ci) * 16 + y];
                            sum += p;
                            mag += fabs(p);
                        }
                    }
                    // Channel o lies in line o / 4, lane o % 4: channel 9 at column 5 is 2 * 64 +
                    // 5 * 4 + 1 = 149.
                    ASSERT_NEAR(C[(o / 4) * cStride + y * 4 + o % 4], sum, 1e-5 * (mag + 1e-3))
                        << "channel " << o << " column " << y;
                }
            }
        }
    }
}

TEST(SparseWeights, ArgumentsBySortedKey) {
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<Attribute>> args;
    for (auto kv : {std::make_pair("NNZElement", 40), std::make_pair("blockNumber", 12),
                    std::make_pair("sparseBlockOC", 4)}) {
        // The string has to be finished before the table builder opens, since FlatBuffers does not
        // allow building one object inside another.
        auto key = b.CreateString(kv.first);
        AttributeBuilder a(b);
        a.add_key(key);
        a.add_intValue(kv.second);
        args.push_back(a.Finish());
    }
    // Sorting the tables by key is what allows a lookup by binary search.
    auto vec = b.CreateVectorOfSortedTables(&args);
    SparseParamBuilder sp(b);
    sp.add_args(vec);
    b.Finish(sp.Finish());
    auto sparse = flatbuffers::GetRoot<SparseParam>(b.GetBufferPointer());
    EXPECT_EQ(sparseArgument(sparse, "NNZElement", -1), 40);
    EXPECT_EQ(sparseArgument(sparse, "blockNumber", -1), 12);
    EXPECT_EQ(sparseArgument(sparse, "sparseBlockOC", -1), 4);
    // An absent key and, below, a null description both yield the caller's default.
    EXPECT_EQ(sparseArgument(sparse, "missing", -1), -1);
    EXPECT_EQ(sparseArgument(nullptr, "NNZElement", 9), 9);
}
