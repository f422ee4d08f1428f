#ifndef VOSTRAKVX_POOLKERNELS_HPP
#define VOSTRAKVX_POOLKERNELS_HPP

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <algorithm>

namespace VostraKVX {

// The interior of a pooling output grid: outputs xs <= ox < xe, ys <= oy < ye
// have their whole window inside the input; all others are border outputs.
struct KVXPoolInterior {
    int xs, xe, ys, ye;
    KVXPoolInterior(int inW, int inH, int outW, int outH, int kernelX, int kernelY, int strideX, int strideY,
                    int padX, int padY) {
        xs = _first(outW, strideX, padX);
        xe = _end(xs, outW, strideX, padX, kernelX, inW);
        ys = _first(outH, strideY, padY);
        ye = _end(ys, outH, strideY, padY, kernelY, inH);
    }
    bool inside(int ox, int oy) const {
        return ox >= xs && ox < xe && oy >= ys && oy < ye;
    }

private:
    static int _first(int out, int stride, int pad) {
        int o = 0;
        while (o < out && (int64_t)o * stride - pad < 0) {
            ++o;
        }
        return o;
    }
    static int _end(int first, int out, int stride, int pad, int kernel, int in) {
        int e = out;
        while (e > first && (int64_t)(e - 1) * stride - pad + kernel - 1 >= in) {
            --e;
        }
        return e;
    }
};

// A border window coordinate read as the nearest edge row or column (size > 0).
static inline int KVXPoolClamp(int v, int size) {
    return v < 0 ? 0 : (v >= size ? size - 1 : v);
}

// The positions [first, end) a border max window of `kernel` from `start` reads
// with clamped coordinates. The clamped walk repeats only the edge positions,
// each run next to itself, and a repeat cannot change a running maximum (NaN
// included), so each position is read once: the work stays within the input
// however large the kernel. size > 0, kernel > 0.
static inline void KVXPoolClampedSpan(int start, int kernel, int size, int& first, int& end) {
    first = KVXPoolClamp(start, size);
    end   = KVXPoolClamp((int)std::min<int64_t>((int64_t)start + kernel - 1, INT32_MAX), size) + 1;
}

// Divisor of a border average window at (ix, iy). Count mode 1 clips the
// window at the far edge of the padding only, so padding before and after the
// input counts; any other mode counts the positions inside the input.
static inline int64_t KVXPoolBorderDivisor(int ix, int iy, int kernelX, int kernelY, int inW, int inH, int padX,
                                           int padY, int mode) {
    if (mode == 1) {
        return (int64_t)(std::min(ix + kernelX, inW + padX) - ix) * (std::min(iy + kernelY, inH + padY) - iy);
    }
    const int cols = std::min(inW, ix + kernelX) - std::max(0, ix);
    const int rows = std::min(inH, iy + kernelY) - std::max(0, iy);
    return (int64_t)std::max(0, cols) * std::max(0, rows);
}

// Pooling of one plane of 4-lane pixels (rows of inW pixels). Output (ox, oy)
// reads the window starting at (ox * strideX - padX, oy * strideY - padY).
// Max pooling starts from negative infinity (so planes below -2^24 keep their
// values) and reads border windows with clamped coordinates: a window wholly
// in the padding gives the maximum of the nearest edge pixels. Max with index
// skips the positions outside the input instead (none: negative infinity,
// index 0). padType and countType steer the divisor of average pooling only.
void KVXPoolAvgC4Float(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX, int kernelY,
                       int strideX, int strideY, int padX, int padY, int padType, int countType);
void KVXPoolMaxC4Float(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX, int kernelY,
                       int strideX, int strideY, int padX, int padY, int padType, int countType);
void KVXPoolMaxWithIndexC4Float(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                                int kernelY, int strideX, int strideY, int padX, int padY, int padType,
                                int countType, int32_t* indexDst);

// The same two on Advanced SIMD (aarch64 builds only).
void KVXPoolAvgC4FloatNeon(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType);
void KVXPoolMaxC4FloatNeon(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType);

// The same two with 128-bit VEX and FMA3 (x86-64 builds only).
void KVXPoolAvgC4FloatAvx2(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType);
void KVXPoolMaxC4FloatAvx2(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType);

// 16-lane int8 pixels over windows the caller has clipped to the input: output
// j reads the kernelW x kernelH window at src + j * strideX pixels.
void KVXPoolAvgInt8(int8_t* dst, const int8_t* src, size_t count, size_t rowPixels, size_t kernelW, size_t kernelH,
                    size_t strideX, ssize_t padX, ssize_t factor);
void KVXPoolMaxInt8(int8_t* dst, const int8_t* src, size_t count, size_t rowPixels, size_t kernelW, size_t kernelH,
                    size_t strideX);

// Running lane minimum over `count` blocks of 8 floats into minInOut[0..3].
void KVXMinC4Float(const float* src, float* minInOut, size_t count);

} // namespace VostraKVX

#endif
