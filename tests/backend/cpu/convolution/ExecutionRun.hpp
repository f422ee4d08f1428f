#ifndef KVX_TESTS_CONVOLUTION_EXECUTIONRUN_HPP
#define KVX_TESTS_CONVOLUTION_EXECUTIONRUN_HPP

// Running one convolution execution directly on a test rig, and the square
// geometry its results are held against by the shared plain reference.

#include <float.h>
#include <math.h>
#include <vector>
#include <gtest/gtest.h>
#include "../CPUTestHelpers.hpp"
#include "support/ConvolutionReference.hpp"

namespace kvxcputest {

// Resizes and runs one execution the way a pipeline does.
inline ErrorCode runExecution(Rig& rig, Execution* exe, const std::vector<Tensor*>& inputs, Tensor* output) {
    rig.backend->onResizeBegin();
    auto code = exe->onResize(inputs, {output});
    EXPECT_EQ(rig.backend->onResizeEnd(), ERROR_NONE);
    if (code != ERROR_NONE) {
        return code;
    }
    rig.backend->onExecuteBegin();
    code = exe->onExecute(inputs, {output});
    rig.backend->onExecuteEnd();
    return code;
}

// A square k x k convolution with equal pads, NCHW data, [oc][ic][k][k]
// weights, for the shared reference (support/ConvolutionReference.hpp).
struct DenseGeometry {
    int batch, ic, oc, ih, iw, k, stride, pad;
    int oh() const {
        return (ih + 2 * pad - k) / stride + 1;
    }
    int ow() const {
        return (iw + 2 * pad - k) / stride + 1;
    }
};

inline void denseReference(const DenseGeometry& g, const std::vector<float>& data, const std::vector<float>& weight,
                           const std::vector<float>& bias, double lower, double upper, std::vector<double>& out,
                           std::vector<double>& mag) {
    kvxtest::ConvolutionGeometry plain{g.batch, g.ic, g.oc, g.ih, g.iw, g.k, g.k};
    plain.strideX = plain.strideY = g.stride;
    plain.padX = plain.padY = g.pad;
    plain.oh = g.oh();
    plain.ow = g.ow();
    kvxtest::convolutionReference(plain, data, weight, bias, lower, upper, out, mag);
}

} // namespace kvxcputest

#endif
