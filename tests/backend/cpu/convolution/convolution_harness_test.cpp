// The float convolutions whose per-thread bookkeeping asks the allocation gate
// run as one-op models through the harness: every kernel configuration and
// thread count against the double reference, then each allocation of a run
// failing in turn must end as out of memory with the guards intact.

#include <gtest/gtest.h>
#include "ConvolutionTestSupport.hpp"
#include "support/OpHarness.hpp"

using namespace kvxconvtest;

namespace {

TEST(ConvolutionHarness, EveryPathSurvivesEachAllocationFailing) {
    // name, batch, channels, height, width, outputs, kernelX, kernelY, strides, dilations, pads, group
    const ConvCase cases[] = {
        {"winograd3x3", 1, 6, 13, 11, 9, 3, 3, 1, 1, 1, 1, 1, 1},
        {"tiled5x5Stride2", 2, 5, 9, 8, 7, 5, 5, 2, 2, 1, 1, 2, 2},
        {"tiledOneRow", 1, 3, 1, 17, 6, 3, 1, 1, 1, 1, 1, 1, 0},
        {"depthwise3x3", 1, 8, 9, 10, 8, 3, 3, 1, 1, 1, 1, 1, 1, 8},
        {"pointwise", 2, 16, 7, 9, 12, 1, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = makeData(c, 13);
        std::vector<double> want, mag;
        reference(c, d, want, mag);
        std::vector<float> expected(want.begin(), want.end());
        const int oh = outExtent(c.height, c.kernelY, c.strideY, c.dilateY, c.padY, c.same);
        const int ow = outExtent(c.width, c.kernelX, c.strideX, c.dilateX, c.padX, c.same);
        kvxtest::OpHarness h(c.group > 1 ? OpType_ConvolutionDepthwise : OpType_Convolution, c.name);
        h.input("x", {c.batch, c.channels, c.height, c.width}, d.input).param(std::move(*convParam(c, d))).output("y");
        // Winograd and blocked sums round differently from the double reference.
        h.check({kvxtest::HostTensor::of("y", {c.batch, c.outputs, oh, ow}, expected)}, 1e-4);
    }
}

} // namespace
