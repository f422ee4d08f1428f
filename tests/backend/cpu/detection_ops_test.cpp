#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "OneOpNet.hpp"
#include "OpRunHelpers.hpp"
#include "backend/cpu/CPUNonMaxSuppression.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

kvxtest::OpPtr intConst(kvxtest::NetBuilder& b, const std::string& name, int value) {
    BlobT blob;
    blob.dims = {1};
    blob.dataType = DataType_INT32;
    blob.int32s = {value};
    return kvxtest::makeOp(OpType_Const, {}, {b.tensor(name)}, std::move(blob), name);
}

// An op record packed on its own, for direct runs on a rig.
struct PackedOp {
    explicit PackedOp(kvxtest::OpPtr op) {
        fbb.Finish(Op::Pack(fbb, op.get()));
    }
    const Op* op() const {
        return flatbuffers::GetRoot<Op>(fbb.GetBufferPointer());
    }
    flatbuffers::FlatBufferBuilder fbb;
};

RunResult nms(const std::vector<float>& boxes, const std::vector<float>& scores, int maxOut, int thresholds,
              float iou, float score) {
    kvxtest::NetBuilder b;
    b.add(intConst(b, "max", maxOut));
    b.add(kvxtest::makeConst(b.tensor("iou"), {1}, {iou}, "iou"));
    b.add(kvxtest::makeConst(b.tensor("score"), {1}, {score}, "score"));
    std::vector<int> in{b.tensor("boxes"), b.tensor("scores"), b.tensor("max")};
    if (thresholds >= 1) in.push_back(b.tensor("iou"));
    if (thresholds >= 2) in.push_back(b.tensor("score"));
    auto op = kvxtest::makeOp(OpType_NonMaxSuppressionV2, in, {b.tensor("y")}, "y");
    const int n = (int)scores.size();
    std::vector<Feed> feeds{floatFeed("boxes", {n, 4}, boxes), floatFeed("scores", {n}, scores)};
    return runNet(oneOpNet(b, feeds, std::move(op), "y"), feeds, "y", 1);
}

TEST(NonMaxSuppressionV2, ThresholdsAreStrictAndOutputIsPadded) {
    const std::vector<float> boxes{
        0, 0, 2, 2,   // 0
        0, 1, 2, 3,   // 1: IoU 1/3 with box 0
        2, 2, 0, 0,   // 2: box 0 with swapped corners
        5, 5, 5, 8,   // 3: no area
        0, 0, 1, 1};  // 4: score at the threshold
    const std::vector<float> scores{0.9f, 0.8f, 0.7f, 0.6f, 0.5f};
    auto both = nms(boxes, scores, 5, 2, 1.0f / 3.0f, 0.5f);
    ASSERT_EQ(ERROR_NONE, both.code);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 3, -1, -1}), both.ints);
    // Three inputs: IoU threshold 0, so any overlap suppresses; no score threshold.
    auto three = nms(boxes, scores, 9, 0, 0.0f, 0.0f);
    ASSERT_EQ(ERROR_NONE, three.code);
    EXPECT_EQ((std::vector<int32_t>{0, 3, -1, -1, -1}), three.ints);
    // A negative IoU threshold still keeps boxes that do not overlap at all.
    auto negative = nms({0, 0, 1, 1, 3, 3, 4, 4}, {0.5f, 0.4f}, 2, 1, -1.0f, 0.0f);
    EXPECT_EQ((std::vector<int32_t>{0, 1}), negative.ints);
}

TEST(NonMaxSuppressionV2, EqualScoresLeaveInHeapOrder) {
    Rig rig(1);
    auto boxes = rig.tensor({5, 4}, KVX_DATA_FORMAT_NCHW);
    for (int i = 0; i < 5; ++i) {
        float box[4] = {(float)(3 * i), 0, (float)(3 * i + 1), 1};
        ::memcpy(boxes->host<float>() + 4 * i, box, sizeof(box));
    }
    const float scores[5] = {1, 1, 1, 1, 1};
    std::vector<int32_t> selected;
    nonMaxSuppressionSingleClass(boxes, scores, 5, &selected, 0.5f, 0.0f);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 3, 4, 2}), selected);
    selected.clear();
    nonMaxSuppressionSingleClass(boxes, scores, -3, &selected, 0.5f, 0.0f);
    EXPECT_TRUE(selected.empty());
}

struct PostProcess {
    DetectionPostProcessParamT param;
    std::vector<float> encodings, scores, anchors;
    int boxes, classesWithBackground, anchorRows;
};

RunResult postProcess(const PostProcess& c, const std::string& out) {
    kvxtest::NetBuilder b;
    auto op = kvxtest::makeOp(OpType_DetectionPostProcess, {b.tensor("enc"), b.tensor("cls"), b.tensor("anc")},
                              {b.tensor("boxes"), b.tensor("classes"), b.tensor("scores"), b.tensor("count")},
                              c.param, "dpp");
    std::vector<Feed> feeds{floatFeed("enc", {1, c.boxes, 4}, c.encodings),
                            floatFeed("cls", {1, c.boxes, c.classesWithBackground}, c.scores),
                            floatFeed("anc", {c.anchorRows, 4}, c.anchors)};
    return runNet(oneOpNet(b, feeds, std::move(op), out), feeds, out, 1);
}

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
    c.anchors = {0.5f, 0.5f, 1, 1, 2.5f, 2.5f, 1, 2};
    c.boxes = 2;
    c.classesWithBackground = 3;
    c.anchorRows = 2;
    return c;
}

TEST(DetectionPostProcess, DecodesAndReportsBestClasses) {
    auto c = twoBoxes();
    auto decode = [&](int i) {
        const float* e = &c.encodings[4 * i];
        const float* a = &c.anchors[4 * i];
        const float yc = fmaf(a[2], e[0] * (1.0f / 10), a[0]), xc = fmaf(a[3], e[1] * (1.0f / 10), a[1]);
        const float hh = expf(e[2] * (1.0f / 5)) * (0.5f * a[2]), hw = expf(e[3] * (1.0f / 5)) * (0.5f * a[3]);
        return std::vector<float>{yc - hh, xc - hw, yc + hh, xc + hw};
    };
    auto boxes = postProcess(c, "boxes");
    ASSERT_EQ(ERROR_NONE, boxes.code);
    auto expect = decode(1);
    auto second = decode(0);
    expect.insert(expect.end(), second.begin(), second.end());
    EXPECT_EQ(expect, boxes.floats);
    EXPECT_EQ((std::vector<float>{0, 1}), postProcess(c, "classes").floats);
    EXPECT_EQ((std::vector<float>{0.7f, 0.6f}), postProcess(c, "scores").floats);
    EXPECT_EQ((std::vector<float>{2}), postProcess(c, "count").floats);
    // More classes per detection than classes: each box reports all, best first.
    c.param.maxClassesPerDetection = 5;
    c.param.maxDetections = 1;
    // (entries past the count are not written)
    auto classes = postProcess(c, "classes").floats;
    ASSERT_EQ(5u, classes.size());
    EXPECT_EQ((std::vector<float>{0, 1}), std::vector<float>(classes.begin(), classes.begin() + 2));
    EXPECT_EQ((std::vector<float>{2}), postProcess(c, "count").floats);
    // Nothing above the score threshold: no detection.
    c.param.nmsScoreThreshold = 0.95f;
    EXPECT_EQ((std::vector<float>{0}), postProcess(c, "count").floats);
}

TEST(DetectionPostProcess, RefusesInputsItWouldReadPast) {
    auto c = twoBoxes();
    c.anchors.resize(4);
    c.anchorRows = 1;
    testing::internal::CaptureStdout();
    auto r = postProcess(c, "count");
    auto text = testing::internal::GetCapturedStdout();
    EXPECT_NE(ERROR_NONE, r.code);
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
    c = twoBoxes();
    c.param.maxDetections = -1;
    PackedOp op(kvxtest::makeOp(OpType_DetectionPostProcess, {}, {}, c.param));
    testing::internal::CaptureStdout();
    auto run = runDirect(rig, op.op(), {enc, cls, anc}, {o0, o1, o2, o3});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ERROR_INVALID_VALUE, run.resize);
}

RunResult detectionOutput(int classCount, float nms, int keepTopK, float confidence, const std::vector<float>& loc,
                          const std::vector<float>& conf, const std::vector<float>& prior, int confChannels = 0) {
    const int priors = (int)prior.size() / 8;
    DetectionOutputParamT param;
    param.classCount = classCount;
    param.nmsThreshold = nms;
    param.keepTopK = keepTopK;
    param.confidenceThreshold = confidence;
    kvxtest::NetBuilder b;
    auto op = kvxtest::makeOp(OpType_DetectionOutput, {b.tensor("loc"), b.tensor("conf"), b.tensor("prior")},
                              {b.tensor("y")}, param, "y");
    std::vector<Feed> feeds{floatFeed("loc", {1, priors * 4, 1, 1}, loc, KVX_DATA_FORMAT_NC4HW4),
                            floatFeed("conf", {1, confChannels > 0 ? confChannels : priors * classCount, 1, 1}, conf, KVX_DATA_FORMAT_NC4HW4),
                            floatFeed("prior", {1, 2, priors * 4, 1}, prior, KVX_DATA_FORMAT_NC4HW4)};
    return runNet(oneOpNet(b, feeds, std::move(op), "y"), feeds, "y", 1);
}

TEST(DetectionOutput, KeepsTheBestOverClassesWithoutBackground) {
    // p0 (0,0,1,1) and p1 (0.5,0,1.5,1) overlap by IoU 1/3; then the variances.
    const std::vector<float> prior{0, 0, 1, 1, 0.5f, 0, 1.5f, 1, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f};
    const std::vector<float> conf{0.99f, 0.9f, 0.2f, 0.99f, 0.8f, 0.95f};
    auto r = detectionOutput(3, 1.0f / 3.0f, 2, 0.2f, std::vector<float>(8, 0.0f), conf, prior);
    ASSERT_EQ(ERROR_NONE, r.code);
    EXPECT_EQ((std::vector<int>{1, 1, 2, 6}), r.shape);
    EXPECT_EQ((std::vector<float>{2, 0.95f, 0.5f, 0, 1.5f, 1, 1, 0.9f, 0, 0, 1, 1}), r.floats);
    // All three survive with room for them (IoU at the threshold keeps both of class 1).
    auto all = detectionOutput(3, 1.0f / 3.0f, 5, 0.2f, std::vector<float>(8, 0.0f), conf, prior);
    ASSERT_EQ(ERROR_NONE, all.code);
    EXPECT_EQ((std::vector<int>{1, 1, 3, 6}), all.shape);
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
    EXPECT_EQ(0, out->length(2));
}

TEST(DetectionOutput, DecodesByVariances) {
    const std::vector<float> prior{0.5f, 0, 1.5f, 2, 0.1f, 0.1f, 0.2f, 0.2f};
    const std::vector<float> loc{1, -1, 0.5f, 0};
    auto r = detectionOutput(2, 0.5f, 1, 0.0f, loc, {0.1f, 0.7f}, prior);
    ASSERT_EQ(ERROR_NONE, r.code);
    const float pw = 1.0f, ph = 2.0f, cx = fmaf(1.0f, 0.1f * pw, 1.0f), cy = fmaf(-1.0f, 0.1f * ph, 1.0f);
    const float hw = pw * (0.5f * expf(0.5f * 0.2f)), hh = ph * (0.5f * expf(0.0f));
    EXPECT_EQ((std::vector<float>{1, 0.7f, cx - hw, cy - hh, cx + hw, cy + hh}), r.floats);
    // Confidences shorter than priors x classes are refused, not read past.
    testing::internal::CaptureStdout();
    auto shortConf = detectionOutput(4, 0.5f, 1, 0.0f, loc, {0.1f, 0.7f}, prior, 2);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(ERROR_NONE, shortConf.code);
}

TEST(DetectionOutput, RefinedPriorsAndObjectness) {
    // Two priors; the second has objectness 0.005 < 0.01 and is dropped. The
    // first is refined by its offsets, then decoded by the location offsets.
    const std::vector<float> prior{0, 0, 1, 1, 2, 2, 3, 3, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f};
    const std::vector<float> loc{0.5f, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<float> arm{1, 1, 0.5f, 0, 0, 0, 0, 0};
    DetectionOutputParamT param;
    param.classCount = 2;
    param.nmsThreshold = 0.5f;
    param.keepTopK = 4;
    param.confidenceThreshold = 0.1f;
    kvxtest::NetBuilder b;
    auto op = kvxtest::makeOp(OpType_DetectionOutput,
                              {b.tensor("loc"), b.tensor("conf"), b.tensor("prior"), b.tensor("obj"), b.tensor("arm")},
                              {b.tensor("y")}, param, "y");
    std::vector<Feed> feeds{floatFeed("loc", {1, 8, 1, 1}, loc, KVX_DATA_FORMAT_NC4HW4),
                            floatFeed("conf", {1, 4, 1, 1}, {0.1f, 0.8f, 0.1f, 0.9f}, KVX_DATA_FORMAT_NC4HW4),
                            floatFeed("prior", {1, 2, 8, 1}, prior, KVX_DATA_FORMAT_NC4HW4),
                            floatFeed("obj", {1, 4, 1, 1}, {0.5f, 0.5f, 0.995f, 0.005f}, KVX_DATA_FORMAT_NC4HW4),
                            floatFeed("arm", {1, 8, 1, 1}, arm, KVX_DATA_FORMAT_NC4HW4)};
    auto r = runNet(oneOpNet(b, feeds, std::move(op), "y"), feeds, "y", 1);
    ASSERT_EQ(ERROR_NONE, r.code);
    auto decode = [](const float* p, const float* v, const float* l, float* out) {
        const float pw = p[2] - p[0], ph = p[3] - p[1], pcx = (p[0] + p[2]) * 0.5f, pcy = (p[1] + p[3]) * 0.5f;
        const float cx = fmaf(l[0], v[0] * pw, pcx), cy = fmaf(l[1], v[1] * ph, pcy);
        const float hw = pw * (0.5f * expf(l[2] * v[2])), hh = ph * (0.5f * expf(l[3] * v[3]));
        out[0] = cx - hw, out[1] = cy - hh, out[2] = cx + hw, out[3] = cy + hh;
    };
    float refined[4], box[4];
    decode(&prior[0], &prior[8], &arm[0], refined);
    decode(refined, &prior[8], &loc[0], box);
    EXPECT_EQ((std::vector<int>{1, 1, 1, 6}), r.shape);
    EXPECT_EQ((std::vector<float>{1, 0.8f, box[0], box[1], box[2], box[3]}), r.floats);
}

RunResult proposal(int minSize, int afterNms, const std::string& out,
                   KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NC4HW4) {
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
    kvxtest::NetBuilder b;
    auto op = kvxtest::makeOp(OpType_Proposal, {b.tensor("score"), b.tensor("delta"), b.tensor("info")},
                              {b.tensor("rois"), b.tensor("scores")}, param, "p");
    std::vector<Feed> feeds{floatFeed("score", {1, 2, 2, 2}, {0, 0, 0, 0, 0.9f, 0.8f, 0.7f, 0.6f}, format),
                            floatFeed("delta", {1, 4, 2, 2}, std::vector<float>(16, 0.0f), format),
                            floatFeed("info", {3}, {32, 32, 1})};
    return runNet(oneOpNet(b, feeds, std::move(op), out), feeds, out, 1);
}

TEST(Proposal, AnchorsAtEveryCellClippedAndRanked) {
    // Ratio 1, scale 1, base 16: the anchor (0, 0, 16, 16), shifted by 16 per
    // cell and clipped to 31; touching boxes do not overlap.
    auto r = proposal(0, 3, "rois");
    ASSERT_EQ(ERROR_NONE, r.code);
    EXPECT_EQ((std::vector<float>{0, 0, 0, 16, 16, 0, 16, 0, 31, 16, 0, 0, 16, 16, 31}), r.floats);
    EXPECT_EQ((std::vector<float>{0.9f, 0.8f, 0.7f}), proposal(0, 3, "scores").floats);
    // Plain (constant-like) layouts give the same rows.
    EXPECT_EQ(r.floats, proposal(0, 3, "rois", KVX_DATA_FORMAT_NCHW).floats);
    // minSize 17: only the first box has width + 1 and height + 1 of 17; the
    // other rows stay zero.
    auto small = proposal(17, 2, "rois");
    ASSERT_EQ(ERROR_NONE, small.code);
    EXPECT_EQ((std::vector<float>{0, 0, 0, 16, 16, 0, 0, 0, 0, 0}), small.floats);
}

TEST(Proposal, NegativeAfterNmsTopNIsRefused) {
    ProposalParamT param;
    param.afterNmsTopN = -2;
    PackedOp op(kvxtest::makeOp(OpType_Proposal, {}, {}, param));
    Rig rig(1);
    auto score = rig.tensor({1, 2, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
    auto delta = rig.tensor({1, 4, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
    auto info = rig.tensor({3}, KVX_DATA_FORMAT_NCHW);
    auto rois = rig.tensor({1, 5, 1, 1}, KVX_DATA_FORMAT_NC4HW4);
    testing::internal::CaptureStdout();
    auto run = runDirect(rig, op.op(), {score, delta, info}, {rois});
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("afterNmsTopN -2"));
    EXPECT_EQ(ERROR_INVALID_VALUE, run.resize);
}

} // namespace
