#ifndef VOSTRAKVX_CPUINTERP_HPP
#define VOSTRAKVX_CPUINTERP_HPP

#include <math.h>
#include <stdint.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUTask.hpp"

namespace VostraKVX {

// Source index clamped into 0 .. n - 1.
inline int clampIndex(int v, int n) {
    return v < 0 ? 0 : (v > n - 1 ? n - 1 : v);
}

// The nearest source index along one axis of every output coordinate o:
// floor(o * scale + offset), clamped into the input of n. `round` (resize type
// 4) adds 0.499 first: folded into the offset, or with `roundThenOffset`
// (the rows of 2-D, the slices of 3-D) added to the product before the offset.
inline void interpNearestSources(int32_t* sources, int count, float scale, float offset, bool round,
                                 bool roundThenOffset, int n) {
    for (int o = 0; o < count; ++o) {
        float x;
        if (!round) {
            x = fmaf((float)o, scale, offset);
        } else if (roundThenOffset) {
            x = fmaf((float)o, scale, 0.499f) + offset;
        } else {
            x = fmaf((float)o, scale, offset + 0.499f);
        }
        sources[o] = clampIndex((int)floorf(x), n);
    }
}

// Interpolation of the height and width of an NC4HW4 tensor. Output coordinate x
// maps to input coordinate x * scale + offset; the geometry has folded the
// coordinate rule into the four numbers.
class CPUInterp : public Execution {
public:
    CPUInterp(Backend* backend, const InterpParam* param, const char* name);
    ~CPUInterp() override;
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

    float widthScale, heightScale, widthOffset, heightOffset;
    int resizeType;

private:
    const CPUBackend* _backend() const {
        return static_cast<const CPUBackend*>(backend());
    }
    // pixel: bytes of one pixel; planes of (area * pixel) bytes.
    // Nearest samples through the source columns and rows decided in onResize.
    void _nearest(const uint8_t* src, uint8_t* dst, int batch, int blocks, int inW, int inH, int outW, int outH,
                  int pixel);
    void _bilinear(const uint8_t* src, uint8_t* dst, int planes, int inW, int inH, int outW, int outH, bool int8);
    void _cubic(const uint8_t* src, uint8_t* dst, int batch, int blocks, int inW, int inH, int outW, int outH,
                bool int8);

    std::string mName;
    Tensor mWidthPosition, mWidthFactor, mHeightPosition, mHeightFactor, mLineBuffer;
    std::shared_ptr<Tensor> mTempInput, mTempOutput;
    bool mInt8 = false;
    bool mEmpty = false; // the output has no elements: nothing to compute
    int8_t mInputZero = 0, mOutputZero = 0;
    int64_t mOutputMin = -127, mOutputMax = 127;
};

} // namespace VostraKVX

#endif
