/*
 * Tests the detection operators: non-maximum suppression, the two detection output stages and
 * region proposals. Most cases describe an operator with a small builder function, run it through
 * the harness and compare whole outputs with values worked out by hand or by a short decode
 * lambda. Cases that need a hand-made output tensor or the status of the resize step pack the
 * operator with PackedOp and run it directly on a Rig. Inputs are chosen to sit exactly on
 * thresholds, so a change from strict to non-strict comparison alters the expected rows.
 */
#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "backend/cpu/CPUNonMaxSuppression.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;
using kvxtest::HostTensor;
using kvxtest::OpHarness;

namespace {

using Outputs = std::vector<HostTensor>;

// An op record packed on its own, for direct runs on a rig.
struct PackedOp {
    explicit PackedOp(kvxtest::OpPtr op) {
        fbb.Finish(Op::Pack(fbb, op.get()));
    }
    // The pointer leads into fbb's buffer, so it is valid only while this PackedOp is alive; keep
    // the object in a named variable across the run.
    const Op* op() const {
        return flatbuffers::GetRoot<Op>(fbb.GetBufferPointer());
    }
    flatbuffers::FlatBufferBuilder fbb;
};

// `thresholds` is the number of optional inputs to attach: 0 for none, 1 for iou, 2 for iou and
// score. Inputs are told apart by position, so score cannot be given without iou. An unattached
// threshold argument is ignored.
OpHarness nms(const std::vector<float>& boxes, const std::vector<float>& scores, int maxOut, int thresholds,
              float iou, float score) {
    const int n = (int)scores.size();
    OpHarness h(OpType_NonMaxSuppressionV2);
    h.input("boxes", {n, 4}, boxes).input("scores", {n}, scores).constant("max", {1}, std::vector<int32_t>{maxOut});
    if (thresholds >= 1) h.constant("iou", {1}, std::vector<float>{iou});
    if (thresholds >= 2) h.constant("score", {1}, std::vector<float>{score});
    h.output("y");
    return h;
}

// The length includes the -1 entries, so callers list the padding as well.
HostTensor selected(const std::vector<int32_t>& indexes) {
    return HostTensor::of("y", {(int)indexes.size()}, indexes);
}

TEST(NonMaxSuppressionV2, ThresholdsAreStrictAndOutputIsPadded) {
    const std::vector<float> boxes{
        0, 0, 2, 2,   // 0
        0, 1, 2, 3,   // 1: IoU 1/3 with box 0
        2, 2, 0, 0,   // 2: box 0 with swapped corners
        5, 5, 5, 8,   // 3: no area
        0, 0, 1, 1};  // 4: score at the threshold
    const std::vector<float> scores{0.9f, 0.8f, 0.7f, 0.6f, 0.5f};
    // Box 1 stays because its IoU equals the threshold and does not exceed it, box 2 goes with an
    // IoU of 1, and box 4 goes because 0.5 is not above 0.5. The free places are filled with -1.
    nms(boxes, scores, 5, 2, 1.0f / 3.0f, 0.5f).check({selected({0, 1, 3, -1, -1})});
    // Three inputs: IoU threshold 0, so any overlap suppresses; no score threshold.
    nms(boxes, scores, 9, 0, 0.0f, 0.0f).sweep(false).check({selected({0, 3, -1, -1, -1})});
    // A negative IoU threshold still keeps boxes that do not overlap at all.
    nms({0, 0, 1, 1, 3, 3, 4, 4}, {0.5f, 0.4f}, 2, 1, -1.0f, 0.0f).sweep(false).check({selected({0, 1})});
}

TEST(NonMaxSuppressionV2, EqualScoresLeaveInHeapOrder) {
    Rig rig(1);
    auto boxes = rig.tensor({5, 4}, KVX_DATA_FORMAT_NCHW);
    // The boxes are one unit long with gaps of two, so none suppresses another and only the order
    // of equal scores is left to observe.
    for (int i = 0; i < 5; ++i) {
        float box[4] = {(float)(3 * i), 0, (float)(3 * i + 1), 1};
        ::memcpy(boxes->host<float>() + 4 * i, box, sizeof(box));
    }
    const float scores[5] = {1, 1, 1, 1, 1};
    std::vector<int32_t> selected;
    nonMaxSuppressionSingleClass(boxes, scores, 5, &selected, 0.5f, 0.0f);
    // Ties do not leave in index order: box 2 comes last. Replacing the heap with a stable sort
    // would change this result.
    EXPECT_EQ((std::vector<int32_t>{0, 1, 3, 4, 2}), selected);
    // Cleared so that the emptiness check below speaks only for the call with a negative limit,
    // which must select nothing.
    selected.clear();
    nonMaxSuppressionSingleClass(boxes, scores, -3, &selected, 0.5f, 0.0f);
    EXPECT_TRUE(selected.empty());
}

// One DetectionPostProcess case: the parameters, the flat input data and the dimensions used to
// shape it. The dimensions must agree with the vector lengths. anchorRows is kept apart from boxes
// so that a test can make the two differ.
struct PostProcess {
    DetectionPostProcessParamT param;
    std::vector<float> encodings, scores, anchors;
    int boxes, classesWithBackground, anchorRows;
};

// Outputs "boxes", "classes", "scores" and "count", in that order.
OpHarness postProcess(const PostProcess& c) {
    OpHarness h(OpType_DetectionPostProcess, "dpp");
    h.param(c.param)
        .input("enc", {1, c.boxes, 4}, c.encodings)
        .input("cls", {1, c.boxes, c.classesWithBackground}, c.scores)
        .input("anc", {c.anchorRows, 4}, c.anchors)
        .output("boxes")
        .output("classes")
        .output("scores")
        .output("count");
    return h;
}

// Two boxes that do not overlap once decoded, so suppression at IoU 0.5 removes neither. Box 0 is
// best in class 1 with 0.6 and box 1 in class 0 with 0.7; class numbers do not count the
// background column.
PostProcess twoBoxes() {
    PostProcess c;
    c.param.maxDetections = 2;
    c.param.maxClassesPerDetection = 1;
    c.param.nmsScoreThreshold = 0.1f;
    c.param.iouThreshold = 0.5f;
    c.param.numClasses = 2;
    c.param.centerSizeEncoding = {10, 10, 5, 5};
    c.encodings = {0, 0, 0, 0, 5, -2, 1, 0.5f};
    // column 0 is a background class that is never considered
    c.scores = {0.99f, 0.3f, 0.6f, 0.0f, 0.7f, 0.2f};
    // Each anchor is centre y, centre x, height, width, in the same order as the encodings.
    c.anchors = {0.5f, 0.5f, 1, 1, 2.5f, 2.5f, 1, 2};
    c.boxes = 2;
    c.classesWithBackground = 3;
    c.anchorRows = 2;
    return c;
}

TEST(DetectionPostProcess, DecodesAndReportsBestClasses) {
    auto c = twoBoxes();
    // Centres move by the encoding over 10 times the anchor size; half sizes scale by the
    // exponential of the encoding over 5. For box 1 the centre becomes y = 2.5 + 0.5 = 3 and x =
    // 2.5 - 0.4 = 2.1. The result is in corner order y1, x1, y2, x2.
    auto decode = [&](int i) {
        const float* e = &c.encodings[4 * i];
        const float* a = &c.anchors[4 * i];
        const float yc = fmaf(a[2], e[0] * (1.0f / 10), a[0]), xc = fmaf(a[3], e[1] * (1.0f / 10), a[1]);
        const float hh = expf(e[2] * (1.0f / 5)) * (0.5f * a[2]), hw = expf(e[3] * (1.0f / 5)) * (0.5f * a[3]);
        return std::vector<float>{yc - hh, xc - hw, yc + hh, xc + hw};
    };
    // Box 1 comes first because detections are ordered by score, 0.7 before 0.6.
    auto expect = decode(1);
    auto second = decode(0);
    expect.insert(expect.end(), second.begin(), second.end());
    postProcess(c).check({HostTensor::of("boxes", {1, 2, 4}, expect),
                          HostTensor::of("classes", {1, 2}, std::vector<float>{0, 1}),
                          HostTensor::of("scores", {1, 2}, std::vector<float>{0.7f, 0.6f}),
                          HostTensor::of("count", {1}, std::vector<float>{2})});
    // More classes per detection than classes: each box reports all, best first.
    c.param.maxClassesPerDetection = 5;
    // One detection with five class slots gives five entries. Only two classes exist, and both
    // scores of box 1, 0.7 and 0.2, pass the threshold of 0.1, so the count is 2.
    c.param.maxDetections = 1;
    postProcess(c).sweep(false).forEachRun([](const kvxtest::HarnessRun&, const Outputs& outputs) {
        // (entries past the count are not written)
        auto classes = outputs[1].values<float>();
        ASSERT_EQ(5u, classes.size());
        EXPECT_EQ((std::vector<float>{0, 1}), std::vector<float>(classes.begin(), classes.begin() + 2));
        EXPECT_EQ((std::vector<float>{2}), outputs[3].values<float>());
    });
    // Nothing above the score threshold: no detection.
    c.param.nmsScoreThreshold = 0.95f;
    // The highest real score is 0.7. The background score of 0.99 is above 0.95 but still must not
    // produce a detection.
    postProcess(c).sweep(false).forEachRun([](const kvxtest::HarnessRun&, const Outputs& outputs) {
        EXPECT_EQ((std::vector<float>{0}), outputs[3].values<float>());
    });
}

TEST(DetectionPostProcess, RefusesInputsItWouldReadPast) {
    auto c = twoBoxes();
    // Leaves one anchor for two boxes, with the tensor shape kept consistent with the shortened
    // data.
    c.anchors.resize(4);
    c.anchorRows = 1;
    kvxtest::startLogCapture();
    postProcess(c).expectError(ERROR_INVALID_VALUE);
    auto text = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos,
              text.find("Check failed: numBoxes == numAnchors ==> \"the number of input boxes should be equal to the "
                        "number of anchors!\""))
        << text;
    // A negative count is refused before anything is written.
    Rig rig(1);
    auto enc = rig.tensor({1, 2, 4}, KVX_DATA_FORMAT_NCHW);
    auto cls = rig.tensor({1, 2, 3}, KVX_DATA_FORMAT_NCHW);
    auto anc = rig.tensor({2, 4}, KVX_DATA_FORMAT_NCHW);
    auto o0 = rig.tensor({1, 2, 4}, KVX_DATA_FORMAT_NCHW);
    auto o1 = rig.tensor({1, 2}, KVX_DATA_FORMAT_NCHW);
    auto o2 = rig.tensor({1, 2}, KVX_DATA_FORMAT_NCHW);
    auto o3 = rig.tensor({1}, KVX_DATA_FORMAT_NCHW);
    // Starts again from the full case, since the anchors were cut down above; the negative limit
    // is then the one changed setting.
    c = twoBoxes();
    c.param.maxDetections = -1;
    PackedOp op(kvxtest::makeOp(OpType_DetectionPostProcess, {}, {}, c.param));
    kvxtest::startLogCapture();
    auto run = runDirect(rig, op.op(), {enc, cls, anc}, {o0, o1, o2, o3});
    kvxtest::takeLogCapture();
    // The refusal has to come from the resize step, before execution.
    EXPECT_EQ(ERROR_INVALID_VALUE, run.resize);
}

// Builds a DetectionOutput operator. `prior` holds 8 floats per prior: all corner boxes first,
// then all variances, so 16 floats mean 2 priors. A positive confChannels replaces the usual
// priors x classCount, which lets a test supply too few confidences.
OpHarness detectionOutput(int classCount, float nms, int keepTopK, float confidence, const std::vector<float>& loc,
                          const std::vector<float>& conf, const std::vector<float>& prior, int confChannels = 0) {
    const int priors = (int)prior.size() / 8;
    DetectionOutputParamT param;
    param.classCount = classCount;
    param.nmsThreshold = nms;
    param.keepTopK = keepTopK;
    param.confidenceThreshold = confidence;
    OpHarness h(OpType_DetectionOutput);
    h.param(std::move(param))
        .input("loc", {1, priors * 4, 1, 1}, loc, KVX_DATA_FORMAT_NC4HW4)
        .input("conf", {1, confChannels > 0 ? confChannels : priors * classCount, 1, 1}, conf, KVX_DATA_FORMAT_NC4HW4)
        .input("prior", {1, 2, priors * 4, 1}, prior, KVX_DATA_FORMAT_NC4HW4)
        .output("y");
    return h;
}

TEST(DetectionOutput, KeepsTheBestOverClassesWithoutBackground) {
    // p0 (0,0,1,1) and p1 (0.5,0,1.5,1) overlap by IoU 1/3; then the variances.
    const std::vector<float> prior{0, 0, 1, 1, 0.5f, 0, 1.5f, 1, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f};
    // Three classes per prior, with class 0 as background. Class 1 has 0.9 and 0.8, and class 2
    // has 0.2 and 0.95; 0.2 is not above the confidence threshold. With keepTopK 2 the rows are
    // 0.95 and 0.9, each as class, score, x1, y1, x2, y2.
    const std::vector<float> conf{0.99f, 0.9f, 0.2f, 0.99f, 0.8f, 0.95f};
    detectionOutput(3, 1.0f / 3.0f, 2, 0.2f, std::vector<float>(8, 0.0f), conf, prior)
        .check({HostTensor::of("y", {1, 1, 2, 6}, std::vector<float>{2, 0.95f, 0.5f, 0, 1.5f, 1, 1, 0.9f, 0, 0, 1, 1})});
    // All three survive with room for them (IoU at the threshold keeps both of class 1).
    detectionOutput(3, 1.0f / 3.0f, 5, 0.2f, std::vector<float>(8, 0.0f), conf, prior)
        .sweep(false)
        .forEachRun([](const kvxtest::HarnessRun&, const Outputs& outputs) {
            EXPECT_EQ((std::vector<int>{1, 1, 3, 6}), outputs[0].shape);
        });
    // keepTopK 0 writes no row (run on a rig: an empty output has nothing to copy back).
    Rig rig(1);
    auto loc = rig.tensor({1, 8, 1, 1}, KVX_DATA_FORMAT_NC4HW4);
    auto confidence = rig.tensor({1, 6, 1, 1}, KVX_DATA_FORMAT_NC4HW4);
    auto priors = rig.tensor({1, 2, 8, 1}, KVX_DATA_FORMAT_NC4HW4);
    auto out = rig.tensor({1, 1, 4, 6}, KVX_DATA_FORMAT_NC4HW4);
    setLogical(confidence, conf);
    setLogical(priors, prior);
    DetectionOutputParamT param;
    param.classCount = 3;
    param.keepTopK = 0;
    PackedOp op(kvxtest::makeOp(OpType_DetectionOutput, {}, {}, param));
    auto run = runDirect(rig, op.op(), {loc, confidence, priors}, {out});
    ASSERT_EQ(ERROR_NONE, run.execute);
    // The output was created with 4 rows, so a length of 0 shows that the operator itself set the
    // number of rows.
    EXPECT_EQ(0, out->length(2));
}

TEST(DetectionOutput, DecodesByVariances) {
    const std::vector<float> prior{0.5f, 0, 1.5f, 2, 0.1f, 0.1f, 0.2f, 0.2f};
    const std::vector<float> loc{1, -1, 0.5f, 0};
    // The prior has centre (1, 1), width 1 and height 2. The offsets move the centre to (1.1,
    // 0.8), each scaled by its variance and the prior's size. The top edge becomes -0.2 and is
    // expected as it is, without clipping.
    const float pw = 1.0f, ph = 2.0f, cx = fmaf(1.0f, 0.1f * pw, 1.0f), cy = fmaf(-1.0f, 0.1f * ph, 1.0f);
    const float hw = pw * (0.5f * expf(0.5f * 0.2f)), hh = ph * (0.5f * expf(0.0f));
    detectionOutput(2, 0.5f, 1, 0.0f, loc, {0.1f, 0.7f}, prior)
        .sweep(false)
        .check({HostTensor::of("y", {1, 1, 1, 6}, std::vector<float>{1, 0.7f, cx - hw, cy - hh, cx + hw, cy + hh})});
    // Confidences shorter than priors x classes are refused, not read past.
    kvxtest::startLogCapture();
    // One prior with 4 classes needs 4 confidences, but the input has 2.
    detectionOutput(4, 0.5f, 1, 0.0f, loc, {0.1f, 0.7f}, prior, 2).expectError(ERROR_INVALID_VALUE);
    kvxtest::takeLogCapture();
}

TEST(DetectionOutput, RefinedPriorsAndObjectness) {
    // Two priors; the second has objectness 0.005 < 0.01 and is dropped. The
    // first is refined by its offsets, then decoded by the location offsets.
    const std::vector<float> prior{0, 0, 1, 1, 2, 2, 3, 3, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f};
    // Only the first prior has offsets. The second has the higher confidence, 0.9 against 0.8, so
    // it would lead the output if its objectness did not remove it.
    const std::vector<float> loc{0.5f, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<float> arm{1, 1, 0.5f, 0, 0, 0, 0, 0};
    DetectionOutputParamT param;
    param.classCount = 2;
    param.nmsThreshold = 0.5f;
    param.keepTopK = 4;
    param.confidenceThreshold = 0.1f;
    OpHarness h(OpType_DetectionOutput);
    h.param(std::move(param))
        .input("loc", {1, 8, 1, 1}, loc, KVX_DATA_FORMAT_NC4HW4)
        .input("conf", {1, 4, 1, 1}, std::vector<float>{0.1f, 0.8f, 0.1f, 0.9f}, KVX_DATA_FORMAT_NC4HW4)
        .input("prior", {1, 2, 8, 1}, prior, KVX_DATA_FORMAT_NC4HW4)
        .input("obj", {1, 4, 1, 1}, std::vector<float>{0.5f, 0.5f, 0.995f, 0.005f}, KVX_DATA_FORMAT_NC4HW4)
        .input("arm", {1, 8, 1, 1}, arm, KVX_DATA_FORMAT_NC4HW4)
        .output("y");
    // Used for both stages. Here p is a corner box, v its variances and l the offsets; centre
    // offsets scale with the box size, and size offsets go through the exponential.
    auto decode = [](const float* p, const float* v, const float* l, float* out) {
        const float pw = p[2] - p[0], ph = p[3] - p[1], pcx = (p[0] + p[2]) * 0.5f, pcy = (p[1] + p[3]) * 0.5f;
        const float cx = fmaf(l[0], v[0] * pw, pcx), cy = fmaf(l[1], v[1] * ph, pcy);
        const float hw = pw * (0.5f * expf(l[2] * v[2])), hh = ph * (0.5f * expf(l[3] * v[3]));
        out[0] = cx - hw, out[1] = cy - hh, out[2] = cx + hw, out[3] = cy + hh;
    };
    float refined[4], box[4];
    // The order matters: the location offsets scale with the size of the refined box, not of the
    // prior. Both stages use the prior's variances.
    decode(&prior[0], &prior[8], &arm[0], refined);
    decode(refined, &prior[8], &loc[0], box);
    // The refined path sweeps on its own.
    h.check({HostTensor::of("y", {1, 1, 1, 6}, std::vector<float>{1, 0.8f, box[0], box[1], box[2], box[3]})});
}

// Outputs "rois" and "scores".
OpHarness proposal(int minSize, int afterNms, KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NC4HW4) {
    // A single ratio and scale give one anchor per cell, so the 2 x 2 map yields four candidates.
    // Zero deltas leave the anchors unchanged, which keeps the expected boxes easy to work out by
    // hand.
    ProposalParamT param;
    param.featStride = 16;
    param.baseSize = 16;
    param.preNmsTopN = 0;
    param.afterNmsTopN = afterNms;
    param.nmsThreshold = 0.5f;
    param.minSize = minSize;
    param.ratios.reset(new BlobT);
    param.ratios->float32s = {1.0f};
    param.scales.reset(new BlobT);
    param.scales->float32s = {1.0f};
    OpHarness h(OpType_Proposal, "p");
    h.param(std::move(param))
        .input("score", {1, 2, 2, 2}, std::vector<float>{0, 0, 0, 0, 0.9f, 0.8f, 0.7f, 0.6f}, format)
        .input("delta", {1, 4, 2, 2}, std::vector<float>(16, 0.0f), format)
        .input("info", {3}, std::vector<float>{32, 32, 1})
        .output("rois")
        .output("scores");
    return h;
}

TEST(Proposal, AnchorsAtEveryCellClippedAndRanked) {
    // Ratio 1, scale 1, base 16: the anchor (0, 0, 16, 16), shifted by 16 per
    // cell and clipped to 31; touching boxes do not overlap.
    const std::vector<HostTensor> three = {
        HostTensor::of("rois", {3, 5, 1, 1}, std::vector<float>{0, 0, 0, 16, 16, 0, 16, 0, 31, 16, 0, 0, 16, 16, 31}),
        HostTensor::of("scores", {3, 1, 1, 1}, std::vector<float>{0.9f, 0.8f, 0.7f})};
    // Four cells compete for three rows, so the box scored 0.6 is cut. The order follows the
    // scores of the second channel; the first channel is all zeros.
    proposal(0, 3).check(three);
    // Plain (constant-like) layouts give the same rows.
    proposal(0, 3, KVX_DATA_FORMAT_NCHW).sweep(false).check(three);
    // minSize 17: only the first box has width + 1 and height + 1 of 17; the
    // other rows stay zero.
    proposal(17, 2).sweep(false).check(
        {HostTensor::of("rois", {2, 5, 1, 1}, std::vector<float>{0, 0, 0, 16, 16, 0, 0, 0, 0, 0})});
}

// The limit would become the number of output rows, so a negative value has to be refused at
// resize, with a message that names it.
TEST(Proposal, NegativeAfterNmsTopNIsRefused) {
    ProposalParamT param;
    param.afterNmsTopN = -2;
    PackedOp op(kvxtest::makeOp(OpType_Proposal, {}, {}, param));
    Rig rig(1);
    auto score = rig.tensor({1, 2, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
    auto delta = rig.tensor({1, 4, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
    auto info = rig.tensor({3}, KVX_DATA_FORMAT_NCHW);
    auto rois = rig.tensor({1, 5, 1, 1}, KVX_DATA_FORMAT_NC4HW4);
    kvxtest::startLogCapture();
    auto run = runDirect(rig, op.op(), {score, delta, info}, {rois});
    EXPECT_NE(std::string::npos, kvxtest::takeLogCapture().find("afterNmsTopN -2"));
    EXPECT_EQ(ERROR_INVALID_VALUE, run.resize);
}

} // namespace
