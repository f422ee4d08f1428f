#ifndef KVX_TESTS_CONVOLUTION_EXECUTIONRUN_HPP
#define KVX_TESTS_CONVOLUTION_EXECUTIONRUN_HPP

// Running one convolution execution directly on a test rig, and the plain
// double-precision convolution its results are held against.

#include <float.h>
#include <math.h>
#include <vector>
#include <gtest/gtest.h>
#include "../CPUTestHelpers.hpp"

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
// weights; `mag` gets sum |w x| + |bias| per output for the tolerance.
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
    const int oh = g.oh(), ow = g.ow();
    out.assign((size_t)g.batch * g.oc * oh * ow, 0.0);
    mag.assign(out.size(), 0.0);
    for (int n = 0; n < g.batch; ++n) {
        for (int o = 0; o < g.oc; ++o) {
            for (int y = 0; y < oh; ++y) {
                for (int x = 0; x < ow; ++x) {
                    double sum = bias[o], m = fabs(bias[o]);
                    for (int c = 0; c < g.ic; ++c) {
                        for (int ky = 0; ky < g.k; ++ky) {
                            for (int kx = 0; kx < g.k; ++kx) {
                                const int sy = y * g.stride - g.pad + ky, sx = x * g.stride - g.pad + kx;
                                if (sy < 0 || sy >= g.ih || sx < 0 || sx >= g.iw) {
                                    continue;
                                }
                                const double p = (double)weight[((o * g.ic + c) * g.k + ky) * g.k + kx] *
                                                 data[(((size_t)n * g.ic + c) * g.ih + sy) * g.iw + sx];
                                sum += p;
                                m += fabs(p);
                            }
                        }
                    }
                    const size_t at = (((size_t)n * g.oc + o) * oh + y) * ow + x;
                    out[at] = fmin(fmax(sum, lower), upper);
                    mag[at] = m;
                }
            }
        }
    }
}

} // namespace kvxcputest

#endif
