/*
 * Stamps one list of prototypes per instruction-set suffix, so that every variant shares the
 * signatures that the function pointers of DepthwiseKernelSet require. On the 3x3 path the source
 * transform runs first and writes tiles of 16 floats, which the multiply then reads through its
 * row pointers, combining them with transformed weights into two output pixels per tile. The line
 * and unit kernels work on untransformed pixels and need no such preparation. Callers normally
 * arrive through the variant table, which holds all of these except the WinoSourceFloatUnit
 * functions.
 */
#ifndef VOSTRAKVX_DEPTHWISEKERNELS_HPP
#define VOSTRAKVX_DEPTHWISEKERNELS_HPP

// Float depthwise kernels: the F(2,3) row transform and multiply of the 3x3
// path, the direct line and unit kernels, and the deconvolution scatter. Each
// exists generic (no suffix), fused on 64-bit ARM (Fused) and with AVX2/FMA
// on x86-64 (Avx2), and with the wide AVX-512 forms of the hot shapes (Avx512).

#include <stddef.h>
#include "backend/cpu/kernels/DepthwiseVariants.hpp"

// Steps count floats, not pixels or bytes: with C4 pixels, srcWStep 8 and dilateXStep 4 mean
// stride 2 without dilation. The source and deconvolution kernels take src before dst, the others
// dst first. Source tiles overlap by two pixels: in the x86-64 forms, count 3 reads floats 0 to 31
// and writes 0 to 47. Their 3-row multiply with width 5 makes two full tiles, then one last pixel
// at dst + 16. It adds bias unscaled, whereas LineBiasClamp first multiplies bias by post[1].
#define KVX_DECLARE_DEPTHWISE_KERNELS(suffix)                                                                      \
    void KVXDepthwise3x3WinoSourceFloatUnit##suffix(const float* src, float* dst, size_t count);                 \
    void KVXDepthwise3x3WinoSourceFloat##suffix(const float* src, float* dst, int end, int width, int pad,       \
                                                int count, int start);                                           \
    void KVXDepthwise3x3WinoMultiplyFloat##suffix(const float* const* rows, const float* weight, float* dst,    \
                                                  int rowCount, int width, const float* bias,                    \
                                                  const float* postParameters);                                  \
    void KVXDepthwise3x3WinoMultiply3RowsFloat##suffix(const float* const* rows, const float* weight,           \
                                                       float* dst, size_t width, const float* bias,              \
                                                       const float* postParameters);                             \
    void KVXConvDepthwiseLineFloat##suffix(float* dst, const float* src, const float* weight, size_t width,      \
                                           size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,            \
                                           size_t dilateYStep, size_t height, size_t srcHStep, size_t dstHStep); \
    void KVXConvDepthwiseLineBiasClampFloat##suffix(float* dst, const float* src, const float* weight,          \
                                                    size_t width, size_t srcWStep, size_t fw, size_t fh,         \
                                                    size_t dilateXStep, size_t dilateYStep, size_t height,       \
                                                    size_t srcHStep, size_t dstHStep, const float* bias,         \
                                                    const float* post);                                          \
    void KVXConvDepthwiseUnitFloat##suffix(float* dst, const float* src, const float* weight, size_t fw,         \
                                           size_t fh, size_t weightYStep, size_t dilateXStep,                    \
                                           size_t dilateYStep);                                                  \
    void KVXDeconvDepthwiseUnitFloat##suffix(const float* src, float* dst, const float* weight, size_t fw,       \
                                             size_t fh, size_t weightYStep, size_t dilateXStep,                  \
                                             size_t dilateYStep); \
    void KVXSmallDepthConvLineFloat##suffix(float* dst, const float* src, const float* weight,                   \
                                            const SmallDepthConvParam* p);                                       \
    void KVXDeconvDepthwiseLineFloat##suffix(const float* src, float* dst, const float* weight, size_t width,    \
                                             size_t dstStep, size_t fw, size_t fh, size_t dilateXStep,           \
                                             size_t dilateYStep);

namespace VostraKVX {

// The empty argument yields the unsuffixed generic names, declared on every platform. The guards
// below test only the architecture, not instruction flags, so a source built without AVX flags can
// still take the addresses of the AVX kernels.
KVX_DECLARE_DEPTHWISE_KERNELS()
#if defined(__aarch64__)
KVX_DECLARE_DEPTHWISE_KERNELS(Fused)
#endif
#if defined(__x86_64__)
KVX_DECLARE_DEPTHWISE_KERNELS(Avx2)
KVX_DECLARE_DEPTHWISE_KERNELS(Avx512)
#endif

} // namespace VostraKVX

#endif
