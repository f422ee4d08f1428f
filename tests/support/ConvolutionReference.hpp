#ifndef KVX_TESTS_SUPPORT_CONVOLUTIONREFERENCE_HPP
#define KVX_TESTS_SUPPORT_CONVOLUTIONREFERENCE_HPP

// The plain double-precision 2-D convolution every float convolution test is
// held against: NCHW input and output, [oc][ic / group][ky][kx] weights.

#include <math.h>
#include <stddef.h>
#include <vector>

namespace kvxtest {

struct ConvolutionGeometry {
    int batch, ic, oc, ih, iw;
    int kernelX, kernelY;
    int strideX = 1, strideY = 1, dilateX = 1, dilateY = 1;
    int padX = 0, padY = 0; // left and top; the right and bottom follow from the output extent
    int group = 1;
    int oh = 0, ow = 0;
};

// `out` gets the clamped sums, `mag` the sum |w x| + |bias| per output for the tolerance.
inline void convolutionReference(const ConvolutionGeometry& g, const std::vector<float>& input,
                                 const std::vector<float>& weight, const std::vector<float>& bias, double lower,
                                 double upper, std::vector<double>& out, std::vector<double>& mag) {
    const int icg = g.ic / g.group, ocg = g.oc / g.group;
    out.assign((size_t)g.batch * g.oc * g.oh * g.ow, 0.0);
    mag.assign(out.size(), 0.0);
    for (int n = 0; n < g.batch; ++n) {
        for (int o = 0; o < g.oc; ++o) {
            const int first = (o / ocg) * icg;
            for (int y = 0; y < g.oh; ++y) {
                for (int x = 0; x < g.ow; ++x) {
                    double sum = bias[o], m = fabs(bias[o]);
                    for (int c = 0; c < icg; ++c) {
                        for (int ky = 0; ky < g.kernelY; ++ky) {
                            for (int kx = 0; kx < g.kernelX; ++kx) {
                                const int sy = y * g.strideY + ky * g.dilateY - g.padY;
                                const int sx = x * g.strideX + kx * g.dilateX - g.padX;
                                if (sy < 0 || sy >= g.ih || sx < 0 || sx >= g.iw) {
                                    continue;
                                }
                                const double w = weight[(((size_t)o * icg + c) * g.kernelY + ky) * g.kernelX + kx];
                                const double v = input[(((size_t)n * g.ic + first + c) * g.ih + sy) * g.iw + sx];
                                sum += w * v;
                                m += fabs(w * v);
                            }
                        }
                    }
                    const size_t at = (((size_t)n * g.oc + o) * g.oh + y) * g.ow + x;
                    out[at] = fmin(fmax(sum, lower), upper);
                    mag[at] = m;
                }
            }
        }
    }
}

} // namespace kvxtest

#endif
