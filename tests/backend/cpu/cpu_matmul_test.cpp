/*
 * Checks CPUMatMul directly on a CPU backend, without a network around it. The main test lays out
 * the same logical A and B plainly or transposed, runs a full resize and execute pass, and
 * compares each element with a triple-loop product in either output order. Another test feeds
 * shapes that onResize has to turn down.
 */
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "backend/cpu/CPUMatMul.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// A is logically e by l and B is l by h, whatever the transpose flags say; the flags only change
// how the operands are stored. biasCount may exceed h, as in 24 values for 21 columns.
struct MatMulCase {
    int e, l, h;
    bool transposeA, transposeB;
    int biasCount;  // 0: no bias input
};

} // namespace

// Every path (matrix-vector, vector-matrix, packed tiles with remainders) and
// both output orders against the naive product; integer data, so exact.
TEST(CPUMatMul, PathsAndOutputOrdersMatchTheNaiveProduct) {
    const MatMulCase cases[] = {
        {7, 9, 1, false, false, 0}, {7, 9, 1, true, false, 4},   {1, 9, 21, false, false, 24},
        {1, 9, 21, false, true, 0}, {1, 1, 1, false, false, 0},  {5, 1, 7, false, false, 0},
        {13, 6, 9, false, false, 10}, {24, 17, 8, true, true, 8}, {30, 5, 19, true, false, 20},
    };
    for (int threads : {1, 4}) {
        Rig rig(threads);
        for (auto& c : cases) {
            for (bool rowMajor : {true, false}) {
                auto a = ramp<float>((size_t)c.e * c.l, -3);
                auto b = ramp<float>((size_t)c.l * c.h, -5);
                auto bias = ramp<float>(std::max(c.biasCount, 1), 2);
                auto A = rig.tensor(c.transposeA ? std::vector<int>{c.l, c.e} : std::vector<int>{c.e, c.l},
                                    KVX_DATA_FORMAT_NCHW);
                auto B = rig.tensor(c.transposeB ? std::vector<int>{c.h, c.l} : std::vector<int>{c.l, c.h},
                                    KVX_DATA_FORMAT_NCHW);
                auto C = rig.tensor(rowMajor ? std::vector<int>{c.e, c.h} : std::vector<int>{c.h, c.e},
                                    KVX_DATA_FORMAT_NCHW);
                // A one-element tensor is made even without a bias, since the size must not be 0;
                // it is then left out of the inputs.
                auto bt = rig.tensor({std::max(c.biasCount, 1)}, KVX_DATA_FORMAT_NCHW);
                for (int y = 0; y < c.e; ++y)
                    for (int k = 0; k < c.l; ++k)
                        A->host<float>()[c.transposeA ? k * c.e + y : y * c.l + k] = a[y * c.l + k];
                for (int k = 0; k < c.l; ++k)
                    for (int x = 0; x < c.h; ++x)
                        B->host<float>()[c.transposeB ? x * c.l + k : k * c.h + x] = b[k * c.h + x];
                std::copy(bias.begin(), bias.end(), bt->host<float>());
                std::vector<Tensor*> inputs = {A, B};
                if (c.biasCount > 0) {
                    inputs.push_back(bt);
                }
                CPUMatMul mm(rig.backend.get(), c.transposeA, c.transposeB, rowMajor, true);
                // The backend's resize pass must enclose onResize and be closed before execution
                // starts.
                rig.backend->onResizeBegin();
                ASSERT_EQ(mm.onResize(inputs, {C}), ERROR_NONE);
                ASSERT_EQ(rig.backend->onResizeEnd(), ERROR_NONE);
                rig.backend->onExecuteBegin();
                ASSERT_EQ(mm.onExecute(inputs, {C}), ERROR_NONE);
                rig.backend->onExecuteEnd();
                for (int y = 0; y < c.e; ++y) {
                    for (int x = 0; x < c.h; ++x) {
                        // The bias goes by column, not by row: a one-column product adds bias[0]
                        // to all e results, and values past h stay unread here.
                        float want = c.biasCount > 0 ? bias[c.h == 1 ? 0 : x] : 0.0f;
                        for (int k = 0; k < c.l; ++k) {
                            want += a[y * c.l + k] * b[k * c.h + x];
                        }
                        // Without rowMajor the output is stored as h rows of e. For e 5, h 7, the
                        // element y 1, x 3 sits at 10 in row order and at 3 * 5 + 1 = 16
                        // otherwise.
                        const float got = C->host<float>()[rowMajor ? y * c.h + x : x * c.e + y];
                        ASSERT_EQ(got, want) << c.e << "x" << c.l << "x" << c.h << " rowMajor " << rowMajor
                                             << " threads " << threads << " at " << y << "," << x;
                    }
                }
            }
        }
    }
}

TEST(CPUMatMul, MismatchedSizesAreRefused) {
    Rig rig(1);
    auto A = rig.tensor({3, 4}, KVX_DATA_FORMAT_NCHW);
    auto B = rig.tensor({5, 2}, KVX_DATA_FORMAT_NCHW);
    auto C = rig.tensor({3, 2}, KVX_DATA_FORMAT_NCHW);
    // Only the inner sizes disagree, 4 columns in A against 5 rows in B; the output shape fits the
    // outer sizes.
    CPUMatMul mm(rig.backend.get(), false, false, true, false);
    rig.backend->onResizeBegin();
    EXPECT_EQ(mm.onResize({A, B}, {C}), ERROR_COMPUTE_SIZE);
    // Batched operands are one loop of products each, never one product here.
    auto A3 = rig.tensor({2, 3, 4}, KVX_DATA_FORMAT_NCHW);
    auto B3 = rig.tensor({2, 4, 3}, KVX_DATA_FORMAT_NCHW);
    auto C3 = rig.tensor({2, 3, 3}, KVX_DATA_FORMAT_NCHW);
    // The inner sizes match here, so the third dimension alone leads to this code. EXPECT lets the
    // test go on to close the resize pass.
    EXPECT_EQ(mm.onResize({A3, B3}, {C3}), ERROR_NOT_SUPPORTED);
    rig.backend->onResizeEnd();
}
