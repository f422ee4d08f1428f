/*
 * Checks the output shapes, element types and layouts computed for detection operators, plus one
 * work estimate for ROI pooling. Each test fills a parameter table, packs it into an OpBuffer
 * through makeOp, and passes the op with its tensors to computeShape, which writes the results
 * into the given output tensors. The assertions then read those same tensors. Calls that may print
 * a message run inside captureLog, and where the wording matters the captured text is compared in
 * full.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

using Shape   = std::vector<int>;
using TensorP = std::shared_ptr<Tensor>;

// Gives separate scalar tensors of type int8 in NCHW layout. The tests mostly expect float and
// NC4HW4, so an output field that the shape code never writes keeps a value the assertions can
// tell apart.
std::vector<TensorP> freshOutputs(int count) {
    std::vector<TensorP> outputs;
    for (int i = 0; i < count; ++i) {
        outputs.push_back(makeShapeTensor({}, KVX_DATA_FORMAT_NCHW, halide_type_of<int8_t>()));
    }
    return outputs;
}

TEST(ProposalShape, WorstCaseFromTopN) {
    ProposalParamT p;
    // The expected 600 is the batch of 2 times afterNmsTopN, 2 x 300. It is an upper bound, since
    // the number of boxes that survive depends on data not known when shapes are computed.
    p.afterNmsTopN = 300;
    OpBuffer op(makeOp(OpType_Proposal, {0, 1, 2}, {3, 4}, p));
    auto scores  = makeShapeTensor({2, 18, 20, 30}, KVX_DATA_FORMAT_NC4HW4);
    auto outputs = freshOutputs(2);
    ASSERT_TRUE(computeShape(op.op(), {scores, makeShapeTensor({2, 36, 20, 30}), makeShapeTensor({1, 3})}, outputs));
    EXPECT_EQ(outputs[0]->shape(), (Shape{600, 5, 1, 1}));
    EXPECT_EQ(outputs[0]->getType(), halide_type_of<float>());
    EXPECT_EQ(formatOf(outputs[0].get()), KVX_DATA_FORMAT_NC4HW4);
    EXPECT_EQ(outputs[1]->shape(), (Shape{600, 1, 1, 1}));
    // The second output's type and layout are not set here.
    EXPECT_EQ(outputs[1]->getType(), halide_type_of<int8_t>());
    EXPECT_EQ(formatOf(outputs[1].get()), KVX_DATA_FORMAT_NCHW);

    p.afterNmsTopN = -1;
    OpBuffer negative(makeOp(OpType_Proposal, {0}, {1}, p));
    // Starts as true, so the expectation below passes only if the call really returned false for
    // the negative count.
    bool ok = true;
    captureLog([&]() { ok = computeShape(negative.op(), {scores}, outputs); });
    EXPECT_FALSE(ok);
}

TEST(DetectionOutputShape, KeepTopK) {
    DetectionOutputParamT p;
    p.keepTopK = 200;
    OpBuffer op(makeOp(OpType_DetectionOutput, {0, 1, 2}, {3}, p));
    // With default parameters the shape is still computed: the result is {1, 1, 0, 6}, with a 0
    // where keepTopK would stand, and not a failure.
    OpBuffer absent(makeOp(OpType_DetectionOutput, {0, 1, 2}, {3}, DetectionOutputParamT()));
    const struct {
        // These pointers come from op and absent, which stay in scope for the whole loop.
        const Op* op;
        Shape output;
    } cases[] = {{op.op(), {1, 1, 200, 6}}, {absent.op(), {1, 1, 0, 6}}};
    for (auto& c : cases) {
        // New outputs for each case, so the second cannot pass on what the first one wrote.
        auto outputs = freshOutputs(1);
        ASSERT_TRUE(computeShape(c.op, {makeShapeTensor({1, 8})}, outputs));
        EXPECT_EQ(outputs[0]->shape(), c.output);
        EXPECT_EQ(formatOf(outputs[0].get()), KVX_DATA_FORMAT_NC4HW4);
        EXPECT_EQ(outputs[0]->getType(), halide_type_of<float>());
    }
}

TEST(DetectionOutputShape, OtherTablesAreNotReadAtKeepTopKsSlot) {
    // A table of another member holds a one-byte field at that slot.
    ReductionParamT reduction;
    // Makes the byte nonzero, so that reading it as part of keepTopK would show up in the third
    // extent. The expected 0 means that a table of the wrong kind counts as no parameter at all.
    reduction.keepDims = true;
    OpBuffer op(makeOp(OpType_DetectionOutput, {0}, {1}, reduction));
    auto outputs = freshOutputs(1);
    ASSERT_TRUE(computeShape(op.op(), {makeShapeTensor({1, 8})}, outputs));
    EXPECT_EQ(outputs[0]->shape(), (Shape{1, 1, 0, 6}));
}

TEST(DetectionPostProcessShape, FourOutputs) {
    DetectionPostProcessParamT p;
    // The detection count is maxDetections x maxClassesPerDetection, here 10 x 1 = 10. CountChecks
    // uses 10 x 2 = 20, which proves that both factors are used.
    p.maxDetections          = 10;
    p.maxClassesPerDetection = 1;
    OpBuffer op(makeOp(OpType_DetectionPostProcess, {0, 1, 2}, {3, 4, 5, 6}, p));
    auto boxes   = makeShapeTensor({1, 1917, 4});
    auto inputs  = std::vector<TensorP>{boxes, makeShapeTensor({1, 1917, 91}), makeShapeTensor({1917, 4})};
    auto outputs = freshOutputs(4);
    ASSERT_TRUE(computeShape(op.op(), inputs, outputs));
    const Shape expected[] = {{1, 10, 4}, {1, 10}, {1, 10}, {1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(outputs[i]->shape(), expected[i]);
        EXPECT_EQ(outputs[i]->getType(), halide_type_of<float>());
    }
}

TEST(DetectionPostProcessShape, CountChecks) {
    DetectionPostProcessParamT p;
    p.maxDetections          = 10;
    p.maxClassesPerDetection = 2;
    OpBuffer op(makeOp(OpType_DetectionPostProcess, {0, 1}, {3, 4, 5, 6}, p));
    // Compared for equality, including the newline, so rewording the check or even respelling its
    // condition in the shape code breaks this test.
    const std::string inputCheck =
            "Check failed: inputs.size() == 3 ==> \"DetectionPostProcess should have 3 inputs!\"\n";
    const std::string outputCheck =
            "Check failed: outputs.size() == 4 ==> \"DetectionPostProcess should have 4 outputs!\"\n";

    // A wrong input count is only reported.
    auto outputs = freshOutputs(4);
    bool ok      = false;
    auto text    = captureLog([&]() {
        ok = computeShape(op.op(), {makeShapeTensor({2, 100, 4}), makeShapeTensor({2, 100, 3})}, outputs);
    });
    EXPECT_EQ(text, inputCheck);
    EXPECT_TRUE(ok);
    EXPECT_EQ(outputs[0]->shape(), (Shape{2, 20, 4}));

    // Missing outputs cannot be written: reported, then refused.
    auto three = freshOutputs(3);
    // One input and three outputs fail both checks, the input check being printed first. ok is
    // still true from the call before, so the refusal must come from this call, and the rank of 0
    // shows that nothing was written to the first output.
    text       = captureLog([&]() { ok = computeShape(op.op(), {makeShapeTensor({2, 100, 4})}, three); });
    EXPECT_EQ(text, inputCheck + outputCheck);
    EXPECT_FALSE(ok);
    EXPECT_EQ(three[0]->dimensions(), 0);
}

// The result depends on the op type and the number of inputs. The forward form gives {regions, map
// channels, pooledHeight, pooledWidth}, here {300, 256, 6, 7}; the unequal height and width would
// expose a swap. The gradient form, with four inputs for ROIAlign and three for ROIPooling, gives
// the shape of the map itself.
TEST(ROIShape, ForwardAndGradientForms) {
    ROIPoolingParamT p;
    p.pooledWidth  = 7;
    p.pooledHeight = 6;
    OpBuffer align(makeOp(OpType_ROIAlign, {0, 1}, {2}, p));
    OpBuffer pool(makeOp(OpType_ROIPooling, {0, 1}, {2}, p));
    auto map     = makeShapeTensor({1, 256, 38, 50}, KVX_DATA_FORMAT_NC4HW4);
    auto regions = makeShapeTensor({300, 5});
    auto extra   = makeShapeTensor({300});
    const Shape pooled{300, 256, 6, 7};
    const Shape same{1, 256, 38, 50};
    const struct {
        const Op* op;
        std::vector<TensorP> inputs;
        Shape output;
    } cases[] = {
            {align.op(), {map, regions}, pooled},
            {align.op(), {map, regions, extra}, pooled},
            {align.op(), {map, regions, extra, extra}, same},
            {align.op(), {map}, {9}},
            {pool.op(), {map, regions}, pooled},
            {pool.op(), {map, regions, extra}, same},
            {pool.op(), {map}, {9}},
            {pool.op(), {map, regions, extra, extra}, {9}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(EnumNameOpType(c.op->type())) + " with " + std::to_string(c.inputs.size()));
        // The extent 9 marks an untouched output: for input counts that match neither form,
        // computeShape still returns true and {9} must survive.
        auto output = makeShapeTensor({9});
        ASSERT_TRUE(computeShape(c.op, c.inputs, {output}));
        EXPECT_EQ(output->shape(), c.output);
        if (c.output != Shape{9}) {
            EXPECT_EQ(formatOf(output.get()), KVX_DATA_FORMAT_NC4HW4);
        }
    }
}

// Each bin takes the maximum of its window of the map: the estimate counts the
// windows of regions as large as the map (it was one read per output bin, so a
// large map with many regions ran for seconds under a tiny estimate).
TEST(ROIShape, PoolingWorkCountsTheWindowsOverTheMap) {
    ROIPoolingParamT p;
    p.pooledWidth  = 7;
    p.pooledHeight = 7;
    OpBuffer pool(makeOp(OpType_ROIPooling, {0, 1}, {2}, p));
    const struct {
        Shape map;
        int regions;
        bool backward;
        // Regions x channels x bins x elements per bin, divided by 1048576. A bin's side is the
        // map's side over 7, rounded up: 8 / 7 gives 2 and 1024 / 7 gives 147. The large cases
        // come to about 2068.
        double megaFlops;
    } cases[] = {
            // 8 x 8 map: bins of 2 x 2; 1 x 4 x 49 bins.
            {{1, 4, 8, 8}, 1, false, 4 * 49 * 4 / 1048576.0},
            // 7 x 7 map: one element a bin, as much as the plain count.
            {{1, 4, 7, 7}, 1, false, 4 * 49 / 1048576.0},
            // 1024 x 1024 map: bins of 147 x 147, past the fuzz driver's bound of 64.
            {{1, 64, 1024, 1024}, 32, false, 32.0 * 64 * 49 * 147 * 147 / 1048576.0},
            // Backward: the gradient's bins search the same windows.
            {{1, 64, 1024, 1024}, 32, true, 32.0 * 64 * 49 * 147 * 147 / 1048576.0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.map[2]) + (c.backward ? " backward" : " forward"));
        auto map     = makeShapeTensor(c.map, KVX_DATA_FORMAT_NC4HW4);
        auto regions = makeShapeTensor({c.regions, 5});
        // Has the shape of the pooled output. Adding it as third input is what selects the
        // backward form.
        auto grad    = makeShapeTensor({c.regions, c.map[1], 7, 7}, KVX_DATA_FORMAT_NC4HW4);
        std::vector<TensorP> inputs{map, regions};
        if (c.backward) {
            inputs.push_back(grad);
        }
        auto output = makeShapeTensor({9});
        // Must run before the estimate, because computeFlops receives this same output tensor and
        // would otherwise see {9}.
        ASSERT_TRUE(computeShape(pool.op(), inputs, {output}));
        std::vector<Tensor*> in;
        for (auto& t : inputs) {
            in.push_back(t.get());
        }
        const float flops = SizeComputer::computeFlops(pool.op(), in, {output.get()});
        // The tolerance is relative because the expected values run from about 0.0002 to about
        // 2068; one fixed margin could not suit both ends.
        EXPECT_NEAR(flops, c.megaFlops, c.megaFlops * 1e-5);
    }
}

TEST(NonMaxSuppressionV2Shape, LengthBoundByMaximumSize) {
    ensureShapeComputers();
    OpBuffer op(makeOp(OpType_NonMaxSuppressionV2, {0, 1, 2, 3}, {4}));
    // The contents of inputs 2 and 3 must be available before the shape is computed, not just
    // their extents.
    EXPECT_EQ(SizeComputer::needInputContent(op.op(), 4), (std::vector<int>{2, 3}));
    auto boxes  = makeShapeTensor({1000, 4}, KVX_DATA_FORMAT_NHWC);
    auto scores = makeShapeTensor({1000});
    auto iou    = makeFloatTensor({}, {0.5f});
    // The length is the smaller of the box count and the value of input 2: 100 stays 100, while
    // 5000 is cut to 1000. If input 2 is absent or has no content, the box count is used. A
    // negative or float maximum is refused, and length is then not looked at.
    const struct {
        std::vector<TensorP> inputs;
        bool ok;
        int length;
    } cases[] = {
            {{boxes, scores, makeIntTensor({}, {100}), iou}, true, 100},
            {{boxes, scores, makeIntTensor({}, {5000}), iou}, true, 1000},
            {{boxes, scores}, true, 1000},
            {{boxes, scores, makeShapeTensor({}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>())}, true, 1000},
            {{boxes, scores, makeIntTensor({}, {-1}), iou}, false, 0},
            {{boxes, scores, makeFloatTensor({}, {100.0f}), iou}, false, 0},
    };
    for (auto& c : cases) {
        auto output = makeShapeTensor({});
        bool ok     = false;
        captureLog([&]() { ok = computeShape(op.op(), c.inputs, {output}); });
        ASSERT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(output->shape(), (Shape{c.length}));
            EXPECT_EQ(output->getType(), halide_type_of<int32_t>());
            EXPECT_EQ(formatOf(output.get()), KVX_DATA_FORMAT_NHWC);
        }
    }
}

} // namespace
