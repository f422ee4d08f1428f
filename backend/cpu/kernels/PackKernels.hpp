#ifndef VOSTRAKVX_PACKKERNELS_HPP
#define VOSTRAKVX_PACKKERNELS_HPP

#include <stddef.h>
#include <stdint.h>

namespace VostraKVX {

// Layout movers between channel planes, channel-packed blocks (C4, C2) and
// channel-last pixels. areaOffset[0] describes the source side, areaOffset[1]
// the destination side: the element stride of a plane, or the pixel capacity of
// one packed plane. Packing zero-fills the lanes of the last group beyond depth.
void KVXPackC4Float(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXUnpackC4Float(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXPackC4Int16(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXUnpackC4Int16(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXPackC4Int8(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXUnpackC4Int8(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXPackC4FromNhwcFloat(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXUnpackC4ToNhwcFloat(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXPackC4FromNhwcInt16(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXUnpackC4ToNhwcInt16(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXPackC4FromNhwcInt8(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXUnpackC4ToNhwcInt8(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);

// Bytes a float mover touches: `depth` planes `stride` apart, and the C4 groups
// of `depth` channels (static: the vector sources include this header too).
static inline size_t KVXFloatPlanesBytes(size_t depth, size_t stride, size_t area) {
    return depth == 0 ? 0 : ((depth - 1) * stride + area) * sizeof(float);
}
static inline size_t KVXFloatPackedBytes(size_t depth, size_t stride, size_t area) {
    const size_t groups = (depth + 3) / 4;
    return groups == 0 ? 0 : ((groups - 1) * 4 * stride + 4 * area) * sizeof(float);
}
static inline bool KVXBytesDisjoint(const void* a, size_t aBytes, const void* b, size_t bBytes) {
    auto pa = (const char*)a;
    auto pb = (const char*)b;
    return pa + aBytes <= pb || pb + bBytes <= pa;
}

// The float plane <-> C4 movers on x86-64 vectors (PackKernels_avx2.cpp,
// PackKernels_avx512.cpp); overlapping buffers take the generic movers.
void KVXPackC4FloatAvx2(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXUnpackC4FloatAvx2(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXPackC4FloatAvx512(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXUnpackC4FloatAvx512(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);

// The same with one area offset for both sides.
void KVXPackC4FloatArea(float* dst, const float* src, size_t area, size_t depth, int areaOffset);
void KVXUnpackC4FloatArea(float* dst, const float* src, size_t area, size_t depth, int areaOffset);

// Pairs of channels; an odd last channel pairs with zeros. The Units forms move
// elements of `units` consecutive words.
void KVXPackC2Float(float* dst, const float* src, size_t area, size_t depth, const int32_t* areaOffset);
void KVXPackC2FloatArea(float* dst, const float* src, size_t area, size_t depth, int areaOffset);
void KVXUnpackC2Units32(float* dst, const float* src, size_t area, size_t depth, const int32_t* areaOffset,
                        int units);
void KVXUnpackC2FloatArea(float* dst, const float* src, size_t area, size_t depth, int areaOffset);
void KVXUnpackC2Units64(int64_t* dst, const int64_t* src, size_t area, size_t depth, const int32_t* areaOffset,
                        int units);
void KVXUnpackC2Int64Area(int64_t* dst, const int64_t* src, size_t area, size_t depth, int areaOffset);
void KVXPackC2Int64Area(int64_t* dst, const int64_t* src, size_t area, size_t depth, int areaOffset);

// Block steps of the 2-D transposes. dims = {d0, d1, d2, d3}, K the block size
// (4 or 8): dst[i * d3 + j] = src[j * d2 + i] for i < K * (d1 / K), j < K * (d0 / K).
void KVXTranspose32Unit(int32_t* dst, const int32_t* src, const int32_t* dims);
void KVXTranspose16Unit(int16_t* dst, const int16_t* src, const int32_t* dims);

} // namespace VostraKVX

#endif
