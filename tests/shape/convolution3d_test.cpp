/*
 * Tests the output shapes of Convolution3D and ConvTranspose3D. A Window3D describes the window as
 * lists in depth, height, width order, and conv3dOp copies them unchanged into the operator's
 * parameter, so a test can pass lists that are too short or empty. The two operators treat missing
 * lists differently: the forward one needs its pads in explicit mode, while the transposed one
 * takes empty pads and dilations as neutral values.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"

using namespace VostraKVX;
using kvxtest::computeShape;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

struct Window3D {
    // The defaults form a valid 3x3x3 window with stride 1 and no padding. Tests then change only
    // the lists they are about.
    std::vector<int> strides{1, 1, 1}, kernels{3, 3, 3}, dilates{1, 1, 1}, pads{0, 0, 0}, outPads;
    PadMode mode = PadMode_EXPLICIT;
    int outputs  = 8;
};

std::unique_ptr<OpBuffer> conv3dOp(OpType type, const Window3D& w) {
    Convolution3DParamT param;
    param.common.reset(new Convolution3DCommonT);
    param.common->strides     = w.strides;
    param.common->kernels     = w.kernels;
    param.common->dilates     = w.dilates;
    param.common->pads        = w.pads;
    param.common->outPads     = w.outPads;
    param.common->padMode     = w.mode;
    param.common->outputCount = w.outputs;
    OpT op;
    op.type = type;
    op.param.Set(param);
    return std::unique_ptr<OpBuffer>(new OpBuffer(op));
}

} // namespace

TEST(Convolution3DShape, ShapesTable) {
    struct Case {
        Window3D window;
        std::vector<int> expected;
    };
    Window3D plain;
    Window3D padded;
    padded.pads    = {1, 0, 2};
    padded.strides = {1, 2, 3};
    Window3D same;
    same.mode    = PadMode_SAME;
    same.strides = {2, 3, 4};
    same.pads    = {};
    Window3D dilated;
    dilated.dilates = {2, 1, 1};
    // Explicit extents are (n + 2 * pad - span) / stride + 1, rounded down in the division. The
    // padded row has depth (6 + 2 - 3) / 1 + 1 = 6, height (10 - 3) / 2 + 1 = 4 and width (12 + 4
    // - 3) / 3 + 1 = 5. SAME divides by the stride and rounds up, so 10 / 3 gives 4. Dilation 2
    // widens a kernel of 3 to a span of 5, leaving 6 - 5 + 1 = 2.
    const Case cases[] = {
            {plain, {2, 8, 4, 8, 10}},
            {padded, {2, 8, 6, 4, 5}},
            {same, {2, 8, 3, 4, 3}},
            {dilated, {2, 8, 2, 8, 10}},
    };
    for (auto& c : cases) {
        auto input  = makeShapeTensor({2, 3, 6, 10, 12}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int8_t>());
        auto output = makeShapeTensor({1});
        ASSERT_TRUE(computeShape(conv3dOp(OpType_Convolution3D, c.window)->op(), {input}, {output}));
        EXPECT_EQ(c.expected, output->shape());
        EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
        EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, kvxtest::formatOf(output.get()));
    }
}

TEST(Convolution3DShape, Refusals) {
    auto input  = makeShapeTensor({2, 3, 6, 10, 12});
    auto output = makeShapeTensor({1});
    Window3D shortStrides;
    shortStrides.strides = {1, 1};
    Window3D zeroStride;
    zeroStride.strides = {1, 0, 1};
    Window3D noPads;
    noPads.pads = {};
    // The braces copy the three windows, so the change made to noPads after the loop does not
    // reach the cases tested here.
    for (auto& w : {shortStrides, zeroStride, noPads}) {
        EXPECT_FALSE(computeShape(conv3dOp(OpType_Convolution3D, w)->op(), {input}, {output}));
    }
    // SAME does not read the pads.
    noPads.mode = PadMode_SAME;
    EXPECT_TRUE(computeShape(conv3dOp(OpType_Convolution3D, noPads)->op(), {input}, {output}));
    EXPECT_FALSE(computeShape(conv3dOp(OpType_Convolution3D, Window3D())->op(), {makeShapeTensor({2, 3, 6, 10})},
                              {output}));
    // A depth of 0 is refused, as is the input above that lacks one dimension.
    EXPECT_FALSE(computeShape(conv3dOp(OpType_Convolution3D, Window3D())->op(), {makeShapeTensor({2, 3, 0, 10, 12})},
                              {output}));
    OpT bare;
    bare.type = OpType_Convolution3D;
    EXPECT_FALSE(computeShape(OpBuffer(bare).op(), {input}, {output}));
}

TEST(ConvTranspose3DShape, ShapesTable) {
    struct Case {
        Window3D window;
        std::vector<int> expected;
    };
    Window3D sixPads;
    sixPads.strides = {2, 2, 2};
    // Six pads list the three begins first and then the three ends, so the totals are 1 + 0, 0 + 1
    // and 0 + 2.
    sixPads.pads    = {1, 0, 0, 0, 1, 2};
    Window3D threePads;
    threePads.strides = {2, 2, 2};
    // Three pads apply to both sides. The depth is 2 * 3 + 1 - 1 - 1 + 2 = 7.
    threePads.pads    = {1, 0, 2};
    // Copied from threePads, so the output pads alone explain the difference: 7, 11, 9 becomes 8,
    // 11, 10.
    Window3D outPads = threePads;
    outPads.outPads  = {1, 0, 1};
    Window3D noLists;
    noLists.pads    = {};
    // Empty lists count as pad 0 and dilation 1, which gives 3 + 1 + 2 = 6 for the depth.
    noLists.dilates = {};
    Window3D same;
    same.mode    = PadMode_SAME;
    same.strides = {2, 3, 4};
    // SAME gives input times stride, 4 * 2 = 8 for the depth, and these output pads must not show
    // up in the result.
    same.outPads = {5, 5, 5};
    const Case cases[] = {
            // s * (n - 1) + 1 - begin - end + d * (k - 1), over input [.., 4, 5, 6]
            {sixPads, {1, 8, 8, 10, 11}},
            {threePads, {1, 8, 7, 11, 9}},
            {outPads, {1, 8, 8, 11, 10}},
            {noLists, {1, 8, 6, 7, 8}},
            {same, {1, 8, 8, 15, 24}},
    };
    for (auto& c : cases) {
        auto input  = makeShapeTensor({1, 3, 4, 5, 6});
        auto output = makeShapeTensor({1});
        ASSERT_TRUE(computeShape(conv3dOp(OpType_ConvTranspose3D, c.window)->op(), {input}, {output}));
        EXPECT_EQ(c.expected, output->shape());
    }
    auto output = makeShapeTensor({1});
    Window3D shortKernels;
    shortKernels.kernels = {3, 3};
    Window3D shortPads;
    // Two pads fit neither the three-entry nor the six-entry form, so the window is refused.
    shortPads.pads = {1, 1};
    for (auto& w : {shortKernels, shortPads}) {
        EXPECT_FALSE(computeShape(conv3dOp(OpType_ConvTranspose3D, w)->op(), {makeShapeTensor({1, 3, 4, 5, 6})},
                                  {output}));
    }
    EXPECT_FALSE(computeShape(conv3dOp(OpType_ConvTranspose3D, Window3D())->op(), {makeShapeTensor({1, 3, 0, 5, 6})},
                              {output}));
}
