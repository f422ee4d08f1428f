// Executions that plan their scratch at resize run as one-op models through
// the harness: every kernel configuration and thread count against known
// results, the second run asking for no memory, then each allocation of a run
// failing in turn must end as out of memory with the host buffers' guards intact.

#include <math.h>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::HostTensor;
using kvxtest::OpHarness;

namespace {

TEST(PlannedScratchHarness, NonMaxSuppressionV2) {
    const std::vector<float> boxes{
        0, 0, 2, 2,   // 0
        0, 1, 2, 3,   // 1: IoU 1/3 with box 0
        2, 2, 0, 0,   // 2: box 0 with swapped corners
        5, 5, 5, 8,   // 3: no area
        0, 0, 1, 1};  // 4: score at the threshold
    OpHarness h(OpType_NonMaxSuppressionV2);
    h.input("boxes", {5, 4}, boxes)
        .input("scores", {5}, std::vector<float>{0.9f, 0.8f, 0.7f, 0.6f, 0.5f})
        .constant("max", {1}, std::vector<int32_t>{5})
        .constant("iou", {1}, std::vector<float>{1.0f / 3.0f})
        .constant("score", {1}, std::vector<float>{0.5f})
        .output("y");
    h.check({HostTensor::of("y", {5}, std::vector<int32_t>{0, 1, 3, -1, -1})});
}

TEST(PlannedScratchHarness, DetectionPostProcess) {
    DetectionPostProcessParamT param;
    param.maxDetections = 2;
    param.maxClassesPerDetection = 1;
    param.nmsScoreThreshold = 0.1f;
    param.iouThreshold = 0.5f;
    param.numClasses = 2;
    param.centerSizeEncoding = {10, 10, 5, 5};
    const std::vector<float> encodings{0, 0, 0, 0, 5, -2, 1, 0.5f};
    const std::vector<float> anchors{0.5f, 0.5f, 1, 1, 2.5f, 2.5f, 1, 2};
    auto decode = [&](int i) {
        const float* e = &encodings[4 * i];
        const float* a = &anchors[4 * i];
        const float yc = fmaf(a[2], e[0] * (1.0f / 10), a[0]), xc = fmaf(a[3], e[1] * (1.0f / 10), a[1]);
        const float hh = expf(e[2] * (1.0f / 5)) * (0.5f * a[2]), hw = expf(e[3] * (1.0f / 5)) * (0.5f * a[3]);
        return std::vector<float>{yc - hh, xc - hw, yc + hh, xc + hw};
    };
    auto boxes = decode(1), second = decode(0);
    boxes.insert(boxes.end(), second.begin(), second.end());
    OpHarness h(OpType_DetectionPostProcess);
    // column 0 of the scores is a background class that is never considered
    h.input("enc", {1, 2, 4}, encodings)
        .input("cls", {1, 2, 3}, std::vector<float>{0.99f, 0.3f, 0.6f, 0.0f, 0.7f, 0.2f})
        .input("anc", {2, 4}, anchors)
        .param(param)
        .output("boxes")
        .output("classes")
        .output("scores")
        .output("count");
    h.check({HostTensor::of("boxes", {1, 2, 4}, boxes), HostTensor::of("classes", {1, 2}, std::vector<float>{0, 1}),
             HostTensor::of("scores", {1, 2}, std::vector<float>{0.7f, 0.6f}),
             HostTensor::of("count", {1}, std::vector<float>{2})});
}

TEST(PlannedScratchHarness, DetectionOutput) {
    // p0 (0,0,1,1) and p1 (0.5,0,1.5,1) overlap by IoU 1/3; then the variances.
    DetectionOutputParamT param;
    param.classCount = 3;
    param.nmsThreshold = 1.0f / 3.0f;
    param.keepTopK = 2;
    param.confidenceThreshold = 0.2f;
    OpHarness h(OpType_DetectionOutput);
    h.input("loc", {1, 8, 1, 1}, std::vector<float>(8, 0.0f))
        .input("conf", {1, 6, 1, 1}, std::vector<float>{0.99f, 0.9f, 0.2f, 0.99f, 0.8f, 0.95f})
        .input("prior", {1, 2, 8, 1},
               std::vector<float>{0, 0, 1, 1, 0.5f, 0, 1.5f, 1, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f})
        .param(param)
        .output("y");
    h.check({HostTensor::of("y", {1, 1, 2, 6}, std::vector<float>{2, 0.95f, 0.5f, 0, 1.5f, 1, 1, 0.9f, 0, 0, 1, 1})});
}

TEST(PlannedScratchHarness, Interp3DNearest) {
    const int N = 2, C = 5, D = 2, H = 3, W = 2;
    std::vector<float> x((size_t)N * C * D * H * W);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = (float)i * 0.25f - 3.0f;
    }
    std::vector<float> want((size_t)N * C * 4 * 6 * 6);
    for (int p = 0; p < N * C; ++p) {
        for (int z = 0; z < 4; ++z) {
            for (int r = 0; r < 6; ++r) {
                for (int c = 0; c < 6; ++c) {
                    want[(((size_t)p * 4 + z) * 6 + r) * 6 + c] = x[(((size_t)p * D + z / 2) * H + r / 2) * W + c / 3];
                }
            }
        }
    }
    InterpParamT param;
    param.resizeType = 1;
    param.coordinateMode = (CoordinateTransformationMode)4;
    OpHarness h(OpType_Interp);
    h.input("x", {N, C, D, H, W}, x)
        .constant("s", {5}, std::vector<float>{1, 1, 2, 2, 3})
        .param(param)
        .output("y");
    h.check({HostTensor::of("y", {N, C, 4, 6, 6}, want)});
}

} // namespace
