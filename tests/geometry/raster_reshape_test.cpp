/*
 * Checks how the geometry stage turns raster, shape, prior-box and reshape operators into copy
 * regions, or into values that are ready before execution. The tests here mostly pack an operator,
 * hand it to a TransformRun with input tensors and the matching register function, and then read
 * the output or expect the run to be refused. The prior-box resize test drives a whole Interpreter
 * session instead, since its subject is memory that outlives a resize. The Flatten test reuses the
 * output, context and buffer of an earlier run, so that run has to succeed first.
 */
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"
#include <VostraKVX/Interpreter.hpp>
#include "fuzz/FindingModels.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Packs a Raster operator with a fixed output shape of {4}. The region ints are stored as given,
// so a test can pass a list of the wrong length or range.
OpBuffer rasterOp(const std::vector<int>& region) {
    ExtraParamT extra;
    std::unique_ptr<AttributeT> shape(new AttributeT);
    shape->key = "shape";
    shape->list.reset(new AttributeListT);
    shape->list->ints = {4};
    extra.attr.push_back(std::move(shape));
    std::unique_ptr<AttributeT> attr(new AttributeT);
    attr->key = "region";
    attr->list.reset(new AttributeListT);
    attr->list->ints = region;
    extra.attr.push_back(std::move(attr));
    return packOp(opOf(OpType_Raster, std::move(extra)));
}

TEST(RasterGeometry, RegionIntsAreCheckedBeforeUse) {
    auto input = makeHostTensor({4}, {1, 2, 3, 4});
    // Reverse copy of 4 elements: 11 ints for the one input.
    TransformRun ok;
    // Read as source offset and three strides, destination offset and three strides, then three
    // sizes: the copy starts at element 3 and steps by -1 four times, so it reads indices 3, 2, 1,
    // 0.
    ASSERT_TRUE(ok.run(rasterOp({3, 1, 1, -1, 0, 1, 1, 1, 1, 1, 4}).op(), registerShapeGeometry, {input}));
    EXPECT_EQ(ok.values(), (std::vector<float>{4, 3, 2, 1}));
    struct Case {
        std::vector<int> ints;
    };
    // The second list starts at element 2 with stride 1 and size 4, so it would read indices 2 to
    // 5 of an input that ends at index 3.
    for (auto c : std::vector<Case>{{{0, 1, 1, 1, 0, 1, 1, 1, 1, 1}},             // 10 ints
                                    {{2, 1, 1, 1, 0, 1, 1, 1, 1, 1, 4}},          // reads past the input
                                    {{0, 1, 1, 1, 0, 1, 1, 1, 1, 1, -2}}}) {      // negative size
        TransformRun bad;
        EXPECT_FALSE(bad.run(rasterOp(c.ints).op(), registerShapeGeometry, {input}));
    }
}

TEST(ShapeGeometry, QueriesAreWrittenAtGeometryTime) {
    auto packed = makeHostTensor({1, 8, 5, 7}, {});
    // Only the storage format changes. The dimensions stay in N, C, H, W order, so the NHWC query
    // has to reorder {1, 8, 5, 7} into {1, 5, 7, 8}.
    TensorUtils::getDescribe(packed.get())->format = KVX_DATA_FORMAT_NC4HW4;
    OpT shape = opOf(OpType_Shape);
    shape.defaultFormat = KVX_DATA_FORMAT_NHWC;
    TransformRun nhwc;
    ASSERT_TRUE(nhwc.run(packOp(shape).op(), registerShapeGeometry, {packed}));
    EXPECT_EQ(std::vector<int>(nhwc.out()->host<int>(), nhwc.out()->host<int>() + 4), (std::vector<int>{1, 5, 7, 8}));

    TransformRun size;
    // The empty dimension makes the element count 2 * 0 * 3 = 0, while the rank below still counts
    // three dimensions.
    ASSERT_TRUE(size.run(packOp(opOf(OpType_Size)).op(), registerShapeGeometry, {makeHostTensor({2, 0, 3}, {})}));
    EXPECT_EQ(size.out()->host<int>()[0], 0);
    TransformRun rank;
    ASSERT_TRUE(rank.run(packOp(opOf(OpType_Rank)).op(), registerShapeGeometry, {makeHostTensor({2, 0, 3}, {})}));
    EXPECT_EQ(rank.out()->host<int>()[0], 3);
}

TEST(ShapeGeometry, PriorBoxFirstBox) {
    PriorBoxParamT p;
    p.minSizes     = {100};
    p.aspectRatios = {1};
    p.variances    = {0.1f, 0.1f, 0.2f, 0.2f};
    p.offset       = 0.5f;
    auto op = packOp(opOf(OpType_PriorBox, p));
    TransformRun run;
    // A 2 x 2 feature map on a 300 x 300 image gives a step of 150. With offset 0.5 the first
    // centre is at 75, so a box of 100 spans 25 to 125 before the division by 300.
    ASSERT_TRUE(run.run(op.op(), registerShapeGeometry,
                        {makeHostTensor({1, 1, 2, 2}, {}), makeHostTensor({1, 3, 300, 300}, {})}));
    auto v = run.out()->host<float>();
    ASSERT_NE(v, nullptr);
    // The output is packed by four channels: value i of channel c is at 4 * i + c.
    EXPECT_FLOAT_EQ(v[0], 25.0f / 300);
    EXPECT_FLOAT_EQ(v[4 * 2], 125.0f / 300);
    EXPECT_FLOAT_EQ(v[4 * 4], 175.0f / 300); // the second centre is at 225
    EXPECT_FLOAT_EQ(v[4 * 2 + 1], 0.2f);     // channel 1: the variances

    // One variance in place of four has to be refused; the rest of the operator and the inputs are
    // as in the successful run.
    p.variances = {0.1f};
    TransformRun bad;
    EXPECT_FALSE(bad.run(packOp(opOf(OpType_PriorBox, p)).op(), registerShapeGeometry,
                         {makeHostTensor({1, 1, 2, 2}, {}), makeHostTensor({1, 3, 300, 300}, {})}));
}

// The boxes are computed once per resize into memory taken at the first: a resize to
// a larger feature map needs more boxes than that memory holds (they were written past
// it), with a float or an 8-bit input alike (only the input's shape is read).
TEST(ShapeGeometry, PriorBoxGrownByAResizeGetsMemoryForAllBoxes) {
    for (DataType type : {DataType_FLOAT, DataType_INT8}) {
        SCOPED_TRACE(EnumNameDataType(type));
        auto bytes = kvxfuzz::priorBoxNet(type);
        std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        ASSERT_NE(net, nullptr);
        ScheduleConfig config;
        auto session = net->createSession(config);
        ASSERT_NE(session, nullptr);
        auto x = net->getSessionInput(session, "x");
        auto y = net->getSessionOutput(session, "y");
        ASSERT_EQ(y->shape(), (std::vector<int>{1, 2, 6 * 6 * 4 * 4, 1}));
        // The first shape holds 6 * 6 * 4 * 4 = 576 values per channel; side 24 needs 9216,
        // sixteen times as many.
        const int side = 24, n = side * side * 4 * 4;
        net->resizeTensor(x, {1, 4, side, side});
        ASSERT_EQ(net->resizeSession(session), ERROR_NONE);
        ASSERT_EQ(y->shape(), (std::vector<int>{1, 2, n, 1}));
        auto origin = TensorUtils::getDescribeOrigin(y);
        ASSERT_NE(origin->backend, nullptr);
        // A correct shape says nothing about the memory behind it, so the backend is asked
        // separately, before the session runs.
        EXPECT_TRUE(origin->backend->onHoldsShape(y));
        ASSERT_EQ(net->runSession(session), ERROR_NONE);
        // Copying to plain NCHW puts the boxes in v[0] to v[n - 1] and the variances in the n
        // values after them.
        std::unique_ptr<Tensor> host(new Tensor(y, Tensor::DIMENSION_NCHW, true));
        ASSERT_TRUE(y->copyToHostTensor(host.get()));
        auto v = host->host<float>();
        // The last position (23, 23) of a 24 x 24 image, step 1; its last prior is
        // the flipped ratio 0.5.
        const float q = sqrtf(0.5f), halfW = 30.0f * q / 2.0f, halfH = (30.0f / q) / 2.0f;
        // The last centre is 23 with no half-step shift, and corners are not clamped to the image:
        // the right edge is (23 + 10.61) / 24, about 1.40.
        const float inv = 1.0f / (float)side, c = (float)(side - 1);
        EXPECT_FLOAT_EQ(v[n - 4], (c - halfW) * inv);
        EXPECT_FLOAT_EQ(v[n - 3], (c - halfH) * inv);
        EXPECT_FLOAT_EQ(v[n - 2], (c + halfW) * inv);
        EXPECT_FLOAT_EQ(v[n - 1], (c + halfH) * inv);
        EXPECT_FLOAT_EQ(v[2 * n - 4], 0.1f);
        EXPECT_FLOAT_EQ(v[2 * n - 1], 0.2f);
    }
}

TEST(ReshapeGeometry, LayoutCaseGoesThroughChannelLastTemporaries) {
    // NC4HW4 [1, 2, 2, 3] read in NHWC order is [1, 2, 3, 2]; its elements in
    // that order fill the output [1, 3, 2, 2] read in NHWC order ([1, 2, 2, 3]).
    auto input = makeHostTensor({1, 2, 2, 3}, iota(12));
    TensorUtils::getDescribe(input.get())->format = KVX_DATA_FORMAT_NC4HW4;
    ReshapeParamT p;
    p.dims    = {1, 3, 2, 2};
    p.dimType = KVX_DATA_FORMAT_NHWC;
    auto op   = packOp(opOf(OpType_Reshape, p));
    TransformRun run;
    ASSERT_TRUE(run.run(op.op(), registerReshapeGeometry, {input}));
    EXPECT_EQ(run.buffer.extras.size(), 2u);
    // Channel-last content of the input: element (h, w, c) = c * 6 + h * 3 + w.
    std::vector<float> nhwc;
    // The sequence comes out as 0, 6, 1, 7, 2, 8 and so on, with the two channels of a position
    // side by side.
    for (int h = 0; h < 2; ++h)
        for (int w = 0; w < 3; ++w)
            for (int c = 0; c < 2; ++c)
                nhwc.push_back((float)(c * 6 + h * 3 + w));
    ASSERT_EQ(run.out()->shape(), (std::vector<int>{1, 3, 2, 2}));
    std::vector<float> expected;
    // The output is compared in channel-first order, so channel 0 picks entries 0, 3, 6 and 9 of
    // the sequence, which are 0, 7, 3 and 10.
    for (int c = 0; c < 3; ++c)
        for (int h = 0; h < 2; ++h)
            for (int w = 0; w < 2; ++w)
                expected.push_back(nhwc[(h * 2 + w) * 3 + c]);
    EXPECT_EQ(run.values(), expected);
}

TEST(ReshapeGeometry, SqueezeUpdateAndIdentityWithAnArray) {
    auto input = makeHostTensor({2, 3}, iota(6));
    FlattenParamT f;
    auto flatten = packOp(opOf(OpType_Flatten, f));
    TransformRun run;
    ASSERT_TRUE(run.run(flatten.op(), registerReshapeGeometry, {input}));
    auto bigger = makeHostTensor({4, 3}, iota(12));
    auto computer = transformFor(OpType_Flatten, registerReshapeGeometry);
    std::vector<Tensor*> out{run.out()};
    // The output still has the shape of the 6-element run. It must be resized before
    // onUpdateGeometry, which then has to replace the old region by one of 12 elements.
    ASSERT_TRUE(SizeComputer::computeOutputSize(flatten.op(), {bigger.get()}, out));
    ASSERT_TRUE(computer->onUpdateGeometry(flatten.op(), {bigger.get()}, out, run.context, run.buffer));
    EXPECT_EQ(regionsOf(run.out())[0].size[2], 12);
    EXPECT_EQ(materialise(run.out()), iota(12));

    auto array = makeHostTensor({2}, {1, 2});
    TensorUtils::getDescribe(array.get())->tensorArray = std::make_shared<TensorArrayAttribute>();
    auto plain = makeHostTensor({3}, {4, 5, 6});
    TransformRun identity;
    ASSERT_TRUE(identity.run(packOp(opOf(OpType_Identity)).op(), registerReshapeGeometry, {array, plain}, 2));
    // These are shared pointers, so equality means that the output refers to the same attribute
    // object and not to a copy with equal content.
    EXPECT_EQ(TensorUtils::getDescribe(identity.out(0))->tensorArray,
              TensorUtils::getDescribe(array.get())->tensorArray);
    EXPECT_EQ(identity.values(1), (std::vector<float>{4, 5, 6}));
}

} // namespace
