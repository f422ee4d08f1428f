#ifndef VOSTRAKVX_WINOGRADKERNELS_HPP
#define VOSTRAKVX_WINOGRADKERNELS_HPP

// Winograd source and destination transforms of the float kernel table, with
// their choosers. Each chooser has one variant per operation set: the generic
// one (separate multiply and add), the fused one on 64-bit ARM and the
// AVX2/FMA one on x86-64; the table takes one set of choosers per processor.

#include "backend/cpu/kernels/KernelTypes.hpp"

namespace VostraKVX {

WinoSourceTransformFn chooseWinoSourceTransform(int k, int w);
WinoSourcePackTransformFn chooseWinoSourcePackTransform(int k, int w, int ePack, int lPack, int pack);
void chooseWinoDestUnrollTransform(WinoDestTransformFn* funcs, int count, int k, int h);

void KVXWinoSourceTransform4x4(const float* src, float* dst, size_t srcColStride, size_t dstColStride,
                               size_t srcRowStride, size_t dstRowStride);
void KVXWinoSourceTransform6x6(const float* src, float* dst, size_t srcColStride, size_t dstColStride,
                               size_t srcRowStride, size_t dstRowStride);
void KVXWinoSourceTransform8x8(const float* src, float* dst, size_t srcColStride, size_t dstColStride,
                               size_t srcRowStride, size_t dstRowStride);
void KVXWinoSourcePackTransform4x4(float* src, float* dst, size_t stride);
void KVXWinoSourcePackTransform6x6(float* src, float* dst, size_t stride);
void KVXWinoSourcePackTransform8x8(float* src, float* dst, size_t stride);

// Copies the table row of (k, h) into funcs (at most count entries, the rest
// null); prints the chooser's message when no row exists.
void KVXCopyWinoDestRow(WinoDestTransformFn* funcs, int count, int k, int h, const WinoDestTransformFn (*t4)[5],
                        const WinoDestTransformFn (*t6)[7], const WinoDestTransformFn (*t8)[9]);

#if defined(__aarch64__)
WinoSourceTransformFn chooseWinoSourceTransformFused(int k, int w);
WinoSourcePackTransformFn chooseWinoSourcePackTransformFused(int k, int w, int ePack, int lPack, int pack);
void chooseWinoDestUnrollTransformFused(WinoDestTransformFn* funcs, int count, int k, int h);
#endif
#if defined(__x86_64__)
WinoSourceTransformFn chooseWinoSourceTransformAvx2(int k, int w);
WinoSourcePackTransformFn chooseWinoSourcePackTransformAvx2(int k, int w, int ePack, int lPack, int pack);
void chooseWinoDestUnrollTransformAvx2(WinoDestTransformFn* funcs, int count, int k, int h);
#endif

} // namespace VostraKVX

#endif
