/*
 * Checks how image-to-column and column-to-image ops are lowered, mostly by inspecting the regions
 * and commands produced instead of computing results. The first test calls the region builder
 * directly and reads offsets, sizes and strides. The others pack an op into a flatbuffer, run the
 * registered geometry on small tensors and look at the resulting loop, the output shape or a value
 * read back.
 */
#include <gtest/gtest.h>
#include <memory>
#include "core/TensorUtils.hpp"
#include "TransformTestHelpers.hpp"
#include "geometry/GeometryConvolution.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

TEST(ConvolutionLowering, Im2ColRegionsClipTheBorderArithmetically) {
    // 3x3, stride 1, pad 1 on a 4x4 input of 2 channels.
    std::unique_ptr<Tensor> input(Tensor::createDevice<float>({1, 2, 4, 4}));
    std::unique_ptr<Tensor> col(new Tensor(4, Tensor::DIMENSION_NCHW));
    // A single batch needs no intermediate tensor, hence the null result.
    auto staging = makeIm2ColRegions(col.get(), input.get(), 2, 3, 3, 1, 4, 4, 4, 4, 1, 1, 1, 1, {1, 1}, nullptr);
    EXPECT_EQ(staging, nullptr);
    // Rows are 2 channels * 9 kernel positions = 18, columns 4 * 4 output positions = 16, with one
    // region per kernel position.
    EXPECT_EQ(col->length(0), 18);
    EXPECT_EQ(col->length(1), 16);
    auto& regions = TensorUtils::getDescribe(col.get())->regions;
    ASSERT_EQ(regions.size(), 9u);
    // Kernel position (0, 0): output rows and columns 1..3, reading from offset 0.
    EXPECT_EQ(regions[0].source.offset, 0);
    // Output position (1, 1) is column 1 * 4 + 1 = 5, the first whose top left tap lies inside the
    // image.
    EXPECT_EQ(regions[0].destination.offset, 5);
    EXPECT_EQ(regions[0].size[0], 2);
    EXPECT_EQ(regions[0].size[1], 3);
    EXPECT_EQ(regions[0].size[2], 3);
    // The next channel starts 9 rows further down, each row being 16 columns long.
    EXPECT_EQ(regions[0].destination.stride[0], 9 * 16);

    // A kernel position that meets no input row yields nothing; batch 3 stages.
    std::unique_ptr<Tensor> input3(Tensor::createDevice<float>({3, 1, 2, 2}));
    std::unique_ptr<Tensor> col3(new Tensor(4, Tensor::DIMENSION_NCHW));
    // The 5x1 kernel is padded by 2 rows, so tap ky reads rows ky - 2 and ky - 1. For ky = 0 and
    // ky = 4 both miss the 2-row input.
    auto staged = makeIm2ColRegions(col3.get(), input3.get(), 1, 5, 1, 3, 2, 2, 2, 2, 1, 1, 1, 1, {0, 2}, nullptr);
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(staged->length(0), 3 * 5);
    EXPECT_EQ(staged->length(1), 4);
    EXPECT_EQ(TensorUtils::getDescribe(staged.get())->regions.size(), 3u);  // ky 1..3 meet the 2 rows
    ASSERT_EQ(TensorUtils::getDescribe(col3.get())->regions.size(), 1u);
    // The final matrix is a view whose region points at the staging tensor, so `staged` has to
    // stay alive as long as col3 is read.
    EXPECT_EQ(TensorUtils::getDescribe(col3.get())->regions[0].origin, staged.get());
}


namespace {

VostraKVX::OpT windowOp(VostraKVX::OpType type, int kernel, int dilate) {
    Convolution2DParamT p;
    p.common.reset(new Convolution2DCommonT);
    p.common->kernelX = p.common->kernelY = kernel;
    p.common->dilateX = p.common->dilateY = dilate;
    return kvxtest::opOf(type, p);
}

// The returned pointer refers to the builder's own buffer; the builder must outlive it and not be
// reused meanwhile.
const Op* packOp(flatbuffers::FlatBufferBuilder& builder, const OpT& op) {
    builder.Finish(Op::Pack(builder, &op));
    return flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
}

} // namespace

TEST(ConvolutionLowering, Col2ImBecomesOneLoopOfWindowCopies) {
    flatbuffers::FlatBufferBuilder b;
    auto op = packOp(b, windowOp(OpType_Col2Im, 2, 1));
    // A 2x2 window fits a 4x4 image at 3 * 3 = 9 positions, and 2 channels * 4 taps make 8 rows.
    std::vector<float> columns(1 * 8 * 9, 1.0f);
    std::vector<int32_t> size = {4, 4};
    kvxtest::TensorPtr col(Tensor::create<float>({1, 8, 9}, columns.data()));
    kvxtest::TensorPtr shape(Tensor::create<int32_t>({2}, size.data()));
    kvxtest::TransformRun run;
    ASSERT_TRUE(run.run(op, registerConvolutionGeometry, {col, shape}));
    ASSERT_EQ(run.buffer.command.size(), 1u);
    auto loopOp = run.buffer.command[0]->op;
    ASSERT_EQ(loopOp->type(), OpType_While);
    auto loop = loopOp->param_as_LoopParam();
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->tensorNumber(), 2);
    EXPECT_EQ(loop->loopNumber(), 1);
    ASSERT_EQ(loop->commands()->size(), 4u);  // one per kernel position
    // Windows overlap, so copies must add up: an inner pixel such as (1, 1) is covered by four of
    // them.
    EXPECT_EQ(loop->commands()->Get(0)->fuse(), (int)BinaryOpOperation_ADD);
    EXPECT_EQ(loop->initCommands()->size(), 1u);
    // The output is a plain tensor again, with its own extents.
    EXPECT_FALSE(kvxtest::isVirtual(run.out()));
    EXPECT_EQ(run.out()->shape(), (std::vector<int>{1, 2, 4, 4}));

    // Columns that do not hold the windows of the output are refused.
    std::vector<float> few(1 * 8 * 4, 1.0f);
    // Four columns where the 4x4 output calls for nine. The log is captured around the run to keep
    // the expected error out of the test output.
    kvxtest::TensorPtr short_(Tensor::create<float>({1, 8, 4}, few.data()));
    kvxtest::TransformRun bad;
    kvxtest::startLogCapture();
    EXPECT_FALSE(bad.run(op, registerConvolutionGeometry, {short_, shape}));
    kvxtest::takeLogCapture();
}

TEST(ConvolutionLowering, DilatedIm2ColKeepsToTheColumnsOfShapeInference) {
    flatbuffers::FlatBufferBuilder b;
    auto op = packOp(b, windowOp(OpType_Im2Col, 3, 2));
    std::vector<float> image(1 * 2 * 7 * 7);
    // Each pixel holds its own index, so a wrong value shows which pixel was read.
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = (float)i;
    }
    kvxtest::TensorPtr input(Tensor::create<float>({1, 2, 7, 7}, image.data()));
    kvxtest::TransformRun run;
    ASSERT_TRUE(run.run(op, registerConvolutionGeometry, {input}));
    ASSERT_EQ(run.out()->length(0), 18);
    // Dilation 2 stretches the kernel to 5, leaving 7 - 5 + 1 = 3 positions per axis.
    ASSERT_EQ(run.out()->length(1), 9);  // 3 x 3 dilated windows
    auto v = run.values();
    // Row (c 0, ky 1, kx 2), column (oy 1, ox 0): image (0, 1 + 2, 0 + 4).
    EXPECT_EQ(v[(size_t)(1 * 3 + 2) * 9 + 3], image[3 * 7 + 4]);
}
