/*
 * Checks float matrix product kernels against plain triple loops, against the generic variant, and
 * against each other. The variant tests go through packedProduct, which packs B into blocks of 8
 * channels and A into tiles of 12 columns, then runs the full tile or the remainder kernel on each
 * tile and returns the output in groups of 4 channels. Small integer inputs make exact comparison
 * valid where the expected value is recomputed, while random reals serve for comparing one kernel
 * with another. The remaining tests call the packing, threaded vector, sparse, Strassen merge and
 * transform functions directly, and rebuild by hand the data layout each of them expects.
 */
#include <float.h>
#include <string.h>
#include <algorithm>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/CPUInfo.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/MatMulKernels.hpp"
#include "backend/cpu/kernels/MatMulVariants.hpp"
#include "support/KernelVariantTesting.hpp"

using namespace VostraKVX;

namespace {

// Whole numbers from -range to range, both ends included, stored as floats. Their products and
// sums stay exact below 2^24, so a kernel may add in any order and still has to match with
// EXPECT_EQ. The fixed seed makes a failure repeatable.
std::vector<float> integers(size_t count, unsigned seed, int range = 7) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-range, range);
    std::vector<float> v(count);
    for (auto& x : v) {
        x = (float)dist(gen);
    }
    return v;
}

// C (e x h, channel-blocked over a plane of e columns) through the packed
// pipeline: pack B (with `gap` extra floats between blocks), pack A tiles,
// tile or remainder per 12 columns.
std::vector<float> packedProduct(const MatMulKernelSet& v, const std::vector<float>& A, const std::vector<float>& B,
                                 const std::vector<float>* bias, const float* post, int e, int l, int h,
                                 bool transposeB, int gap) {
    // Rounded up, so h = 9 takes two blocks and the second holds one real channel.
    const int blocks = (h + 7) / 8;
    std::vector<float> packed((size_t)blocks * 8 * l);
    std::vector<float> src(B.size());
    for (int k = 0; k < l; ++k) {
        for (int c = 0; c < h; ++c) {
            // B always arrives as l rows of h values. Only the copy handed to the packer changes
            // its order, so both settings of transposeB must lead to the same product.
            src[transposeB ? (size_t)c * l + k : (size_t)k * h + c] = B[(size_t)k * h + c];
        }
    }
    v.packMatMulB(packed.data(), src.data(), h, l, transposeB);
    // The gap floats hold 99 rather than 0, so a kernel that steps to the next block without
    // adding the gap multiplies by them and gives a visibly wrong sum.
    std::vector<float> spaced((size_t)blocks * (8 * l + gap), 99.0f);
    for (int b = 0; b < blocks; ++b) {
        ::memcpy(spaced.data() + (size_t)b * (8 * l + gap), packed.data() + (size_t)b * 8 * l, sizeof(float) * 8 * l);
    }
    // A as a channel-blocked plane: (k/4)-(y)-(k%4)
    const int lC4 = (l + 3) / 4;
    // When l is not a multiple of 4 the last depth group has unused lanes, which stay 0.
    std::vector<float> plane((size_t)lC4 * e * 4, 0.0f);
    for (int y = 0; y < e; ++y) {
        for (int k = 0; k < l; ++k) {
            plane[((size_t)(k / 4) * e + y) * 4 + k % 4] = A[(size_t)y * l + k];
        }
    }
    const int hC4 = (h + 3) / 4;
    // The odd start value exposes any output that no kernel call writes, including the padding
    // channels of the last group.
    std::vector<float> C((size_t)hC4 * e * 4, -1234.0f);
    // One buffer serves every tile and is not cleared in between. With e = 13 the second pass
    // packs a single column, and the other 11 may still hold values of the first tile, so the
    // remainder kernel must not let them reach the output.
    std::vector<float> tile((size_t)12 * l, 0.0f);
    // Strides here are in bytes: 48 is one depth step of 12 floats, e * 16 leads from one output
    // group of 4 channels to the next, and the last entry is the gap between blocks of B. The
    // output stride covers all e columns, not just the 12 of a tile.
    size_t parameter[6] = {48, (size_t)l, (size_t)h, (size_t)e * 16, 0, (size_t)gap * 4};
    for (int start = 0; start < e; start += 12) {
        const int n = std::min(12, e - start);
        const float* source = plane.data() + (size_t)start * 4;
        int32_t info[4] = {1, e, 12, 1};
        // Columns and depth to copy, then the column and depth offset inside the tile, both 0
        // because a single source fills it.
        int32_t el[4] = {n, l, 0, 0};
        v.packMatMulA(tile.data(), &source, info, el);
        const float* biasData = bias == nullptr ? nullptr : bias->data();
        // The full tile kernel gets no column count, so it may only be called for exactly 12
        // columns. With e = 25 the loop makes two full calls and then a remainder call with n = 1.
        if (n == 12) {
            v.matMulTile(C.data() + start * 4, tile.data(), spaced.data(), parameter, post, biasData);
        } else {
            v.matMulRemain(C.data() + start * 4, tile.data(), spaced.data(), n, parameter, post, biasData);
        }
    }
    return C;
}

using MatMulVariants = kvxtest::VariantTest<MatMulKernelSet>;
KVX_INSTANTIATE_VARIANTS(MatMulVariants, KVXMatMulFamily());

} // namespace

// The family's last line runs over the generic vector layer.
TEST(MatMulKernels, GenericVariantRunsTheVectorLayer) {
    EXPECT_STREQ(KVXMatMulFamily().generic().name, KVX_VECTOR_LAYER_VARIANT);
    EXPECT_EQ(KVXMatMulFamily().generic().needs, 0u);
}

// Mode 0 passes neither bias nor post, mode 1 adds the bias and clamps from below, mode 2 also
// doubles the bias, clamps from above and puts a gap between the blocks of B. The sizes lie on and
// around the multiples of 4, 8 and 12 where the kernels change path.
TEST_P(MatMulVariants, PackedPipelineMatchesTheNaiveProduct) {
    unsigned seed = 1;
    {
        for (int e : {1, 3, 4, 7, 8, 11, 12, 13, 25}) {
            for (int l : {1, 5, 8, 17}) {
                for (int h : {1, 4, 5, 8, 9, 12, 13, 16, 17, 33}) {
                    for (int mode = 0; mode < 3; ++mode) {
                        auto A = integers((size_t)e * l, seed++);
                        auto B = integers((size_t)l * h, seed++);
                        const int hC4 = (h + 3) / 4;
                        std::vector<float> bias = integers((size_t)hC4 * 4, seed++);
                        // Entry 1 scales the bias, entries 2 and 3 are the lower and upper limit.
                        // In mode 2 a product of 25 with bias 4 becomes 25 + 4 * 2 = 33 and is cut
                        // to 30; in mode 1 it stays 29.
                        const float post[4] = {1.0f, mode == 2 ? 2.0f : 1.0f, -20.0f, mode == 2 ? 30.0f : FLT_MAX};
                        const bool withPost = mode != 0;
                        auto C = packedProduct(kernels(), A, B, withPost ? &bias : nullptr,
                                               withPost ? post : nullptr, e, l, h, (e + l) % 2 == 0, mode == 2 ? 4 : 0);
                        for (int y = 0; y < e; ++y) {
                            // Runs over the padding channels too. For h = 5 channels 5 to 7 have a
                            // product of 0 but still take bias and clamp, which is why bias is
                            // sized to whole groups of 4. For h = 9 the second block of 8 has room
                            // for only one group in C, so the kernel must not write the other.
                            for (int c = 0; c < hC4 * 4; ++c) {
                                float want = 0.0f;
                                if (c < h) {
                                    for (int k = 0; k < l; ++k) {
                                        want += A[(size_t)y * l + k] * B[(size_t)k * h + c];
                                    }
                                }
                                if (withPost) {
                                    want = std::min(std::max(want + bias[c] * post[1], post[2]), post[3]);
                                }
                                // Exact equality holds because a sum has at most 17 products of
                                // size 49, or 833, before the bias.
                                ASSERT_EQ(C[((size_t)(c / 4) * e + y) * 4 + c % 4], want)
                                    << variantName() << " e " << e << " l " << l << " h " << h << " mode "
                                    << mode << " at " << y << "," << c;
                            }
                        }
                    }
                }
            }
        }
    }
}

// One full tile with a long depth. Variants may fuse multiply and add or sum in another order, so
// rounding differs and the comparison needs a tolerance, unlike the integer test.
TEST_P(MatMulVariants, AgreesWithTheGenericTileOnRealData) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int e = 12, l = 300, h = 40;
    std::vector<float> A((size_t)e * l), B((size_t)l * h), bias(h);
    for (auto* v : {&A, &B, &bias}) {
        for (auto& x : *v) {
            x = dist(gen);
        }
    }
    // The lower limit is -FLT_MAX; FLT_MIN would be a tiny positive number and would clamp away
    // every negative result.
    const float post[4] = {1, 1, -FLT_MAX, FLT_MAX};
    auto want = packedProduct(generic(), A, B, &bias, post, e, l, h, true, 0);
    auto got = packedProduct(kernels(), A, B, &bias, post, e, l, h, true, 0);
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-4f) << variantName() << " at " << i;
    }
}

// The in-place product reads A from a wider plane (columns `skip`.. of
// `width`) and must give the packed pipeline's result bit for bit.
TEST_P(MatMulVariants, BlockedProductEqualsThePackedPipeline) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    auto real = [&](size_t n) {
        std::vector<float> v(n);
        for (auto& x : v) {
            x = dist(gen);
        }
        return v;
    };
    // Every line of the family has the product reading A in place.
    ASSERT_NE(kernels().matMulBlocked, nullptr) << variantName();
    {
        for (int e : {1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 20, 25}) {
            // Only multiples of 4: the plane below is sized with l / 4 groups, not rounded up, so
            // a depth such as 5 would write past its end.
            for (int l : {4, 8, 12, 20, 28}) {
                for (int h : {1, 4, 5, 8, 9, 13, 16, 17}) {
                    for (int mode = 0; mode < 3; ++mode) {
                        // Three columns lie before the product's own and two after. For e = 4 the
                        // plane is 9 wide and columns 3 to 6 are used; the rest keep 5e6, so
                        // reading one of them ruins the sum.
                        const int skip = 3, width = e + 5, gap = mode == 2 ? 4 : 0;
                        auto A = real((size_t)e * l), B = real((size_t)l * h);
                        const int hC4 = (h + 3) / 4;
                        auto bias = real((size_t)hC4 * 4);
                        const float post[4] = {1.0f, mode == 2 ? 0.5f : 1.0f, -0.25f, mode == 2 ? 0.75f : FLT_MAX};
                        const float* postPtr = mode == 0 ? nullptr : post;
                        // The reference comes from the same variant, not the generic one, since a
                        // match bit for bit needs the same rounding at every step.
                        auto want = packedProduct(kernels(), A, B, mode == 0 ? nullptr : &bias, postPtr, e, l, h,
                                                  false, gap);
                        const int blocks = (h + 7) / 8;
                        std::vector<float> packed((size_t)blocks * 8 * l), spaced((size_t)blocks * (8 * l + gap));
                        kernels().packMatMulB(packed.data(), B.data(), h, l, false);
                        for (int b = 0; b < blocks; ++b) {
                            std::copy(packed.begin() + (size_t)b * 8 * l, packed.begin() + (size_t)(b + 1) * 8 * l,
                                      spaced.begin() + (size_t)b * (8 * l + gap));
                        }
                        // A: (k/4)-(column of width)-(k%4), the product's columns from `skip`
                        std::vector<float> plane((size_t)(l / 4) * width * 4, 5e6f);
                        for (int y = 0; y < e; ++y) {
                            for (int k = 0; k < l; ++k) {
                                plane[((size_t)(k / 4) * width + skip + y) * 4 + k % 4] = A[(size_t)y * l + k];
                            }
                        }
                        std::vector<float> C(want.size(), -1234.0f);
                        // Here the first entry is the byte distance between depth groups of the
                        // plane and uses the full width, while the output distance uses e. For e =
                        // 4 that is 9 * 16 = 144 against 64.
                        const size_t parameter[6] = {(size_t)width * 16, (size_t)l, (size_t)h, (size_t)e * 16, 0,
                                                     (size_t)gap * 4};
                        kernels().matMulBlocked(C.data(), plane.data() + skip * 4, spaced.data(), e, parameter, postPtr,
                                              mode == 0 ? nullptr : bias.data());
                        // Comparing bytes is stricter than comparing floats: it tells 0 from -0
                        // and also covers the padding channels.
                        ASSERT_EQ(0, ::memcmp(C.data(), want.data(), sizeof(float) * C.size()))
                            << variantName() << " e " << e << " l " << l << " h " << h << " mode " << mode;
                    }
                }
            }
        }
    }
}

TEST(MatMulKernels, PackingLayouts) {
    // h = 7, l = 9, transposed: element-wise path only, channel 7 stays 0.
    std::vector<float> src(7 * 9);
    for (size_t i = 0; i < src.size(); ++i) {
        // Values start at 1, so no source value can be mistaken for the zero written to channel 7.
        src[i] = (float)(i + 1);
    }
    std::vector<float> dst(8 * 9, -1.0f);
    KVXPackMatMulFloatB(dst.data(), src.data(), 7, 9, true);
    for (int k = 0; k < 9; ++k) {
        for (int j = 0; j < 8; ++j) {
            // For k = 2 and j = 3, dst[19] must be src[29], which is 30. As dst starts at -1, the
            // zeros of channel 7 have to be written by the packer.
            EXPECT_EQ(dst[k * 8 + j], j < 7 ? src[j * 9 + k] : 0.0f);
        }
    }
    // Two sources fill one tile at their own column and depth offsets.
    std::vector<float> s0(2 * 5 * 4), s1(1 * 3 * 4);
    for (size_t i = 0; i < s0.size(); ++i) {
        s0[i] = (float)i;
    }
    for (size_t i = 0; i < s1.size(); ++i) {
        s1[i] = 100.0f + i;
    }
    std::vector<float> tile(12 * 10, -7.0f);
    const float* sources[2] = {s0.data(), s1.data()};
    int32_t info[4] = {2, 5, 12, 1};
    // Two records of columns, depth, column offset and depth offset. The first puts 5 columns by 8
    // steps at the origin, the second 3 columns by 2 steps at column 5, step 8. The second stays
    // within one depth group, so the plane width of 5 in info never matters for s1, which is 3
    // wide.
    int32_t el[8] = {5, 8, 0, 0, 3, 2, 5, 8};
    KVXPackMatMulFloatA(tile.data(), sources, info, el);
    for (int k = 0; k < 8; ++k) {
        for (int y = 0; y < 5; ++y) {
            EXPECT_EQ(tile[k * 12 + y], s0[(k / 4) * 20 + y * 4 + k % 4]);
        }
    }
    for (int k = 0; k < 2; ++k) {
        for (int y = 0; y < 3; ++y) {
            // For k = 1 and y = 2 this is tile[115], which must hold s1[9] = 109.
            EXPECT_EQ(tile[(8 + k) * 12 + 5 + y], s1[y * 4 + k]);
        }
    }
    // Column 11 belongs to neither source and must keep its old value: packing does not clear the
    // unused part of a tile.
    EXPECT_EQ(tile[11], -7.0f);
}

// The sizes 11 and 37 do not divide by 3, so the threads get unequal shares.
TEST(MatMulKernels, VectorProductsSplitOverThreads) {
    for (bool transpose : {false, true}) {
        for (int threads : {1, 3}) {
            const int e = 11, l = 9, h = 37;
            auto A = integers((size_t)e * l, 3), B = integers((size_t)l * h, 4), bias = integers(h, 5);
            // matrix x vector
            std::vector<float> C(e, -1.0f);
            SingleMatMulParam p = {e, l, 1, threads, transpose, false};
            std::vector<float> M((size_t)e * l);
            for (int y = 0; y < e; ++y) {
                for (int k = 0; k < l; ++k) {
                    M[transpose ? (size_t)k * e + y : (size_t)y * l + k] = A[(size_t)y * l + k];
                }
            }
            // Each call computes only the share of index t, so all indices must run before the
            // check. They run one after another here; an output that no share covers would stay at
            // -1.
            for (int t = 0; t < threads; ++t) {
                KVXMatMulFloatSingleRow(M.data(), B.data(), C.data(), bias.data(), &p, t);
            }
            for (int y = 0; y < e; ++y) {
                // A single output channel means that every row adds the same bias[0]; the vector
                // by matrix product below takes one bias for each channel.
                float want = bias[0];
                for (int k = 0; k < l; ++k) {
                    want += A[(size_t)y * l + k] * B[k];
                }
                EXPECT_EQ(C[y], want) << transpose << " " << y;
            }
            // vector x matrix
            std::vector<float> D(h, -1.0f);
            SingleMatMulParam q = {1, l, h, threads, false, transpose};
            std::vector<float> N((size_t)l * h);
            for (int k = 0; k < l; ++k) {
                for (int c = 0; c < h; ++c) {
                    N[transpose ? (size_t)c * l + k : (size_t)k * h + c] = B[(size_t)k * h + c];
                }
            }
            for (int t = 0; t < threads; ++t) {
                KVXMatMulFloatSingleColumn(A.data(), N.data(), D.data(), bias.data(), &q, t);
            }
            for (int c = 0; c < h; ++c) {
                float want = bias[c];
                for (int k = 0; k < l; ++k) {
                    want += A[k] * B[(size_t)k * h + c];
                }
                EXPECT_EQ(D[c], want) << transpose << " " << c;
            }
        }
    }
}

TEST(MatMulKernels, SparseBlocksMatchTheDenseProduct) {
    const int l = 6, h = 7;
    // One exact tile of 16, a tile with 7 columns left over, and less than one tile.
    const int eSizes[] = {16, 23, 5};
    for (int block : {1, 4}) {
        int blockOC = block;
        SparseMatMulFn fn = nullptr;
        KVXSelectSparseMatMulFloat(&blockOC, &fn);
        // The block size is passed by pointer and may be changed by the selection. The weights
        // below are laid out for the requested size, so a different one would make them unreadable
        // for fn.
        ASSERT_EQ(blockOC, block);
        for (int e : eSizes) {
            auto W = integers((size_t)h * l, 11);
            for (int k = 0; k < l; ++k) {
                // With single channels this gives a count of 0. With blocks of 4 the zeros are
                // stored wherever another channel of the block has a weight at that depth.
                W[(size_t)2 * l + k] = 0.0f;  // channel 2: no weights at all
                W[(size_t)5 * l + k] = k == 3 ? 0.0f : W[(size_t)5 * l + k];
            }
            std::vector<float> values;
            std::vector<int32_t> counts, deltas;
            int previous = 0;
            // The last entry of deltas is always the open one: keep adds the move to the next kept
            // depth, then a new 0 is pushed. Moves count floats of the packed tile, 16 a step.
            // Kept depths 0, 2, 5 and then 0 of the next channel give 0, 32, 48, -80, since
            // previous carries over between channels.
            deltas.push_back(0);
            auto keep = [&](int k) {
                deltas.back() += (k - previous) * 16;
                previous = k;
            };
            int oc = 0;
            if (block == 4) {
                for (; oc + 4 <= h; oc += 4) {
                    int n = 0;
                    for (int k = 0; k < l; ++k) {
                        bool any = false;
                        for (int i = 0; i < 4; ++i) {
                            any = any || W[(size_t)(oc + i) * l + k] != 0.0f;
                        }
                        // A depth step is kept as soon as one of the four channels needs it, and
                        // then all four values are stored, zeros included.
                        if (any) {
                            keep(k);
                            for (int i = 0; i < 4; ++i) {
                                values.push_back(W[(size_t)(oc + i) * l + k]);
                            }
                            deltas.push_back(0);
                            ++n;
                        }
                    }
                    counts.push_back(n);
                }
            }
            // Continues from the oc reached above: channels 4 to 6 for blocks of 4, all seven for
            // single channels.
            for (; oc < h; ++oc) {
                int n = 0;
                for (int k = 0; k < l; ++k) {
                    if (W[(size_t)oc * l + k] != 0.0f) {
                        keep(k);
                        values.push_back(W[(size_t)oc * l + k]);
                        deltas.push_back(0);
                        ++n;
                    }
                }
                // Pushed even when it is 0, so that counts stays in step with the channels.
                counts.push_back(n);
            }
            // The final entry leads back to depth 0, so all deltas add up to 0 and the same list
            // can be walked again for the next tile.
            deltas.back() += -previous * 16;
            auto A = integers((size_t)e * l, 12);
            const int tiles = (e + 15) / 16;
            // Every tile is 16 columns wide, also the last. For e = 23 the second tile has 7
            // columns in use and zeros in the other 9.
            std::vector<float> packed((size_t)tiles * 16 * l, 0.0f);
            for (int y = 0; y < e; ++y) {
                for (int k = 0; k < l; ++k) {
                    packed[(size_t)(y / 16) * 16 * l + k * 16 + y % 16] = A[(size_t)y * l + k];
                }
            }
            auto bias = integers(8, 13);
            const float post[4] = {1, 1, -25.0f, 25.0f};
            std::vector<float> C((size_t)2 * e * 4, -1.0f);
            size_t parameter[6] = {64, (size_t)l, (size_t)h, (size_t)e * 16, 0, 0};
            fn(C.data(), packed.data(), values.data(), e, parameter, post, bias.data(), counts.data(), deltas.data());
            for (int y = 0; y < e; ++y) {
                // Stops at h, so the padding channel 7 of the second group is not checked.
                for (int c = 0; c < h; ++c) {
                    float want = bias[c];
                    for (int k = 0; k < l; ++k) {
                        want += A[(size_t)y * l + k] * W[(size_t)c * l + k];
                    }
                    want = std::max(std::min(want, 25.0f), -25.0f);
                    ASSERT_EQ(C[((size_t)(c / 4) * e + y) * 4 + c % 4], want) << block << " " << e << " " << y << "," << c;
                }
            }
        }
    }
}

TEST(MatMulKernels, MergeAndTransformProducts) {
    const size_t eSub = 3, hSub = 2, stride = 20;
    auto c11 = integers(hSub * stride, 1), c12 = integers(hSub * stride, 2), c21 = integers(hSub * stride, 3);
    auto c22 = integers(hSub * stride, 4), x = integers(hSub * stride, 5);
    // The merge overwrites c12, c21 and c22 in place, so the expected values need copies from
    // before the call. c11 and x are read afterwards and must come through unchanged.
    auto o12 = c12, o21 = c21, o22 = c22;
    KVXStrassenMergeC4Float(c11.data(), c12.data(), c21.data(), c22.data(), x.data(), stride, eSub, hSub);
    for (size_t y = 0; y < hSub; ++y) {
        for (size_t i = 0; i < eSub * 4; ++i) {
            size_t at = y * stride + i;
            // With c11 = 5, c12 = 1, c21 = 3, c22 = 4 and x = 2, t is 3, and the results are c21 =
            // 6, c22 = 10 and c12 = 12. Each one uses old values, so the order of writes inside
            // the merge matters.
            float t = o12[at] + x[at];
            EXPECT_EQ(c21[at], o21[at] + t);
            EXPECT_EQ(c22[at], o22[at] + o21[at] + t);
            EXPECT_EQ(c12[at], t + o22[at] + c11[at]);
        }
        // The first float past the 12 in use of each row must stay as it was, as the stride of 20
        // leaves room that is not part of the block.
        EXPECT_EQ(c12[y * stride + eSub * 4], o12[y * stride + eSub * 4]);
    }
    // D = T^T S and D = S T over elements of 2 vectors.
    const size_t a = 3, b = 2, k = 4, length = 2;
    auto S = integers(k * a * length * 4, 6), T = integers(k * b, 7);
    std::vector<float> D(b * a * length * 4);
    KVXMatrixProdLeftFloat(S.data(), T.data(), D.data(), a, b, k, length);
    for (size_t i = 0; i < b; ++i) {
        for (size_t j = 0; j < a; ++j) {
            for (size_t v = 0; v < length * 4; ++v) {
                float want = 0;
                for (size_t m = 0; m < k; ++m) {
                    want += T[m * b + i] * S[(m * a + j) * length * 4 + v];
                }
                EXPECT_EQ(D[(i * a + j) * length * 4 + v], want);
            }
        }
    }
    // T keeps b coefficients per row even though a of them are read.
    auto S2 = integers(b * k * length * 4, 8), T2 = integers(k * b + a, 9);
    // D still holds the first product, so the function has to overwrite it, not add to it.
    KVXMatrixProdRightFloat(S2.data(), T2.data(), D.data(), a, b, k, length);
    for (size_t i = 0; i < b; ++i) {
        for (size_t j = 0; j < a; ++j) {
            for (size_t v = 0; v < length * 4; ++v) {
                float want = 0;
                for (size_t m = 0; m < k; ++m) {
                    // Rows of T2 overlap, because j reaches 2 while a row is 2 long: T2[m * 2 + 2]
                    // is also the first coefficient of row m + 1. The highest index is 8, within
                    // the k * b + a = 11 values allocated.
                    want += T2[m * b + j] * S2[(i * k + m) * length * 4 + v];
                }
                EXPECT_EQ(D[(i * a + j) * length * 4 + v], want);
            }
        }
    }
}

// The packed product's tile and the sparse product's block, whatever the tile variant.
TEST(MatMulKernels, TileShapes) {
    CPUKernelTable table;
    KVXFillCPUKernelTable(&table, KVXFeatureSet(0));
    int eP = 0, lP = 0, hP = 0;
    table.matMulShape()(&eP, &lP, &hP);
    // Packs three numbers into one comparison: 12 columns, depth step 1 and 8 channels give 1200 +
    // 10 + 8. packedProduct hard-codes the same 12 and 8, so a new shape means changing it as
    // well.
    EXPECT_EQ(eP * 100 + lP * 10 + hP, 1218);
    table.sparseMatMulShape()(&eP, &lP, &hP);
    // 16 columns, depth step 1 and 4 channels, the tile width and larger block size the sparse
    // test builds its data for.
    EXPECT_EQ(eP * 100 + lP * 10 + hP, 1614);
}
