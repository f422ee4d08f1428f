/*
 * Checks the recursive matrix product against a naive one, and then the planning helpers of the
 * tiled convolution. A Product holds random matrices and computes the expected entries;
 * runStrassen packs them, plans within a resize phase, executes twice and returns the output with
 * the planned depth. The second test compares copy-list sizes, layouts and the choice between
 * splitting over tiles or over channels with fixed numbers.
 */
#include <float.h>
#include <gtest/gtest.h>
#include "../CPUTestHelpers.hpp"
#include "backend/cpu/convolution/DenseTiledConvolution.hpp"
#include "backend/cpu/convolution/StrassenMatrixMultiplier.hpp"
#include "backend/cpu/convolution/TiledConvolution.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// A (e x l) in C4 lines, B (l x h) packed by 8, C (e x h) in C4 lines; integer data.
struct Product {
    // e counts the rows of A and C, l is the shared depth and h counts the columns of B and C.
    int e, l, h;
    std::vector<float> a, b, packedB, bias;
    Product(int e_, int l_, int h_, unsigned seed) : e(e_), l(l_), h(h_) {
        std::mt19937 gen(seed);
        // Small integers keep the sums exact in float: even at depth 2000 a sum stays within 9 *
        // 2000 = 18000, far below 2^24. That is why the product can be compared for equality.
        std::uniform_int_distribution<int> dist(-3, 3);
        a.resize((size_t)e * l);
        b.resize((size_t)l * h);
        // The bias is rounded up to whole groups of four, so 9 columns get 12 values.
        bias.resize((size_t)(h + 3) / 4 * 4, 0.0f);
        for (auto* v : {&a, &b, &bias}) {
            for (auto& x : *v) {
                x = (float)dist(gen);
            }
        }
    }
    std::vector<float> linesA() const {
        // A depth that is no multiple of 4 leaves zeros in the unused lanes of the last line.
        std::vector<float> out((size_t)(l + 3) / 4 * e * 4, 0.0f);
        for (int y = 0; y < e; ++y)
            for (int k = 0; k < l; ++k)
                out[((size_t)(k / 4) * e + y) * 4 + k % 4] = a[(size_t)y * l + k];
        return out;
    }
    float want(int y, int c, bool withBias) const {
        float s = 0;
        for (int k = 0; k < l; ++k) {
            s += a[(size_t)y * l + k] * b[(size_t)k * h + c];
        }
        // The clamp to -40 and 40 repeats the post parameters of runStrassen, which are passed
        // together with the bias or not at all.
        return withBias ? std::min(std::max(s + bias[c], -40.0f), 40.0f) : s;
    }
};

// Plans and runs one product; returns C and the recursion depth.
std::vector<float> runStrassen(Rig& rig, const Product& p, bool withBias, int* depth, size_t* tasks = nullptr) {
    auto core = rig.backend->coreFunctions();
    // B is packed in panels of 8 columns, so h is rounded up: 9 columns take two panels of l * 8
    // floats each.
    std::vector<float> packed((size_t)(p.h + 7) / 8 * 8 * p.l);
    core->packMatMulB()(packed.data(), p.b.data(), p.h, p.l, false);
    auto A = p.linesA();
    // No expected value can be -999: the clamped ones stay within 40 and the unclamped case has
    // depth 144, so an entry left unwritten fails the comparison.
    std::vector<float> C((size_t)(p.h + 3) / 4 * p.e * 4, -999.0f);
    StrassenMatrixMultiplier m(rig.backend.get(), true, 5);
    // The multiplier plans its temporaries between the begin and the end of the resize phase, and
    // execute may run only after that phase has ended.
    rig.backend->onResizeBegin();
    std::vector<float> post = {1, 1, -40.0f, 40.0f};
    // The strides are in floats: e * 4 for a line of A or C, and l * 8 for a panel of B. The
    // chunks stay empty because execute receives the real addresses. EXPECT is needed here, as the
    // ASSERT macros do not work in a function that returns a value.
    EXPECT_EQ(m.encodeMatrices(p.e, p.l, p.h, p.e * 4, p.l * 8, p.e * 4, MemChunk(), MemChunk(), MemChunk(), withBias,
                               MemChunk(), withBias ? post : std::vector<float>()),
              ERROR_NONE);
    EXPECT_EQ(rig.backend->onResizeEnd(), ERROR_NONE);
    rig.backend->onExecuteBegin();
    // This call supplies the addresses of A, B, bias and C that the later call without arguments
    // runs on again.
    m.execute((const uint8_t*)A.data(), (const uint8_t*)packed.data(), (const uint8_t*)p.bias.data(),
              (uint8_t*)C.data());
    // A second run on the planned addresses replays the same plan.
    m.execute();
    rig.backend->onExecuteEnd();
    *depth = m.plannedDepth();
    if (tasks != nullptr) {
        *tasks = m.taskCount();
    }
    return C;
}

} // namespace

TEST(Strassen, PlanDecisionsAndEqualityWithTheNaiveProduct) {
    struct Case {
        int e, l, h, depth;
        bool bias;
    };
    const Case cases[] = {
        {24, 64, 16, 0, true},     // saving 1472 < 1.5 x 3232
        {192, 256, 256, 1, true},  // recurses once; its halves do not
        {144, 144, 144, 0, false},
        {30, 30, 40, 0, true},     // l not a multiple of 8; 2 tiles and a remainder of 6
        {200, 256, 264, 1, true},  // remainders beyond the recursed corner
        {12, 2000, 9, 0, true},    // depth split 1636 + 364 through a temporary
    };
    for (int threads : {1, 4}) {
        Rig rig(threads);
        for (auto& c : cases) {
            // The seed comes from the sizes alone, so both thread counts multiply the same
            // matrices.
            Product p(c.e, c.l, c.h, (unsigned)(c.e + c.l + c.h));
            int depth = -1;
            auto C = runStrassen(rig, p, c.bias, &depth);
            EXPECT_EQ(depth, c.depth) << c.e << "x" << c.l << "x" << c.h;
            for (int y = 0; y < c.e; ++y) {
                for (int ch = 0; ch < c.h; ++ch) {
                    // C has the same line layout as A, with the column number in the place of the
                    // depth.
                    ASSERT_EQ(C[((size_t)(ch / 4) * c.e + y) * 4 + ch % 4], p.want(y, ch, c.bias))
                        << c.e << "x" << c.l << "x" << c.h << " threads " << threads << " at " << y << "," << ch;
                }
            }
        }
    }
}

TEST(TiledConvolution, CopyListsLayoutAndTileSplitCosts) {
    auto size = computeIm2ColCopyListSize(12, 5, 9, 4);
    EXPECT_EQ(std::get<0>(size), 3456);
    EXPECT_EQ(std::get<1>(size), 864);
    EXPECT_EQ(std::get<2>(size), 36);

    Rig rig(4);
    auto core = rig.backend->coreFunctions();
    flatbuffers::FlatBufferBuilder b;
    Convolution2DCommonT t;
    t.kernelX = t.kernelY = 3;
    t.padX = t.padY = 1;
    b.Finish(Convolution2DCommon::Pack(b, &t));
    // This points into b, which must therefore stay unchanged: the cost cases at the end of the
    // test still read it.
    auto common = flatbuffers::GetRoot<Convolution2DCommon>(b.GetBufferPointer());
    std::unique_ptr<Tensor> in(Tensor::createDevice<float>({1, 8, 5, 5}, Tensor::DIMENSION_NC4HW4));
    std::unique_ptr<Tensor> out(Tensor::createDevice<float>({1, 16, 5, 5}, Tensor::DIMENSION_NC4HW4));
    Im2ColLayout layout;
    computeIm2ColLayout(&layout, common, in.get(), out.get(), 1, 1, core);
    const float* sources[64];
    int32_t entries[256];
    static const uint8_t base[4096] = {0};
    auto filled = fillIm2ColCopyList(sources, entries, 0, 12, &layout, base + 2048, 4);
    EXPECT_TRUE(filled.second);
    // Row 0 starts at kernel row 1; its kx = 0 entry starts at column 1.
    EXPECT_EQ(entries[3], 3 * 8);      // depthOffset of (ky 1, kx 0)
    // Kernel row 0 falls into the padding above the image, so the first entry belongs to ky 1 and
    // kx 0; its depth offset is (1 * 3 + 0) * 8 = 24 with 8 input channels.
    EXPECT_EQ(entries[2], 1);          // column sta = 1
    // At kx 0 the input column is the output column minus 1, so of the five output columns 1 to 4
    // fall inside the image, which makes 4.
    EXPECT_EQ(entries[0], 4);

    // A width-1 column with a 3x1 kernel is laid out as a row.
    flatbuffers::FlatBufferBuilder b2;
    Convolution2DCommonT col;
    col.kernelY = 3;
    b2.Finish(Convolution2DCommon::Pack(b2, &col));
    std::unique_ptr<Tensor> colIn(Tensor::createDevice<float>({1, 4, 9, 1}, Tensor::DIMENSION_NC4HW4));
    std::unique_ptr<Tensor> colOut(Tensor::createDevice<float>({1, 4, 7, 1}, Tensor::DIMENSION_NC4HW4));
    computeIm2ColLayout(&layout, flatbuffers::GetRoot<Convolution2DCommon>(b2.GetBufferPointer()), colIn.get(),
                        colOut.get(), 0, 0, core);
    // Height and width trade places, and the two kernel axes trade places with them.
    EXPECT_EQ(layout.inputWidth, 9);
    EXPECT_EQ(layout.inputHeight, 1);
    EXPECT_EQ(layout.kernelX, 3);
    EXPECT_EQ(layout.kernelY, 1);

    // The cost model's worked cases with 4 threads.
    std::unique_ptr<Tensor> i1(Tensor::createDevice<float>({1, 8, 14, 14}, Tensor::DIMENSION_NC4HW4));
    std::unique_ptr<Tensor> o1(Tensor::createDevice<float>({1, 16, 14, 14}, Tensor::DIMENSION_NC4HW4));
    // A 14 x 14 plane with 16 output channels offers many positions and few channels, so the work
    // is divided over the tiles.
    auto split1 = chooseTileSplit(common, i1.get(), o1.get(), 4, rig.backend.get());
    EXPECT_FALSE(split1.parallelOverChannels);
    EXPECT_NEAR(split1.cost, 1.21e6, 0.01e6);
    std::unique_ptr<Tensor> i2(Tensor::createDevice<float>({1, 256, 3, 4}, Tensor::DIMENSION_NC4HW4));
    std::unique_ptr<Tensor> o2(Tensor::createDevice<float>({1, 512, 3, 4}, Tensor::DIMENSION_NC4HW4));
    // Here the plane has 12 positions but 512 output channels, so dividing the channels costs
    // less.
    auto split2 = chooseTileSplit(common, i2.get(), o2.get(), 4, rig.backend.get());
    EXPECT_TRUE(split2.parallelOverChannels);
    EXPECT_NEAR(split2.cost, 49.75e6, 0.01e6);
}
