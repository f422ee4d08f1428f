#ifndef VOSTRAKVX_POOLKERNELS_HPP
#define VOSTRAKVX_POOLKERNELS_HPP

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace VostraKVX {

// Pooling of one plane of 4-lane pixels (rows of inW pixels). Output (ox, oy)
// reads the window starting at (ox * strideX - padX, oy * strideY - padY).
// Max pooling starts from negative infinity and sees only the positions inside
// the input: a window with no input position gives negative infinity (and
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
