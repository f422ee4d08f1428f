/*
 * Moves tensor data between channel planes, C4 and C2 packed groups and channel-last pixels, and
 * transposes matrices in fixed blocks. The public functions with void pointers only pick an
 * element type and forward to a shared template; the Area forms build a two-entry offset array
 * from one value. The plane/C4 movers and the float C2 packer first check that source and
 * destination bytes do not overlap, then run 16-byte vector steps and finish the remaining pixels
 * one by one. With overlap, the scalar loop starts at pixel 0 instead. Strides count elements, not
 * bytes, and no state survives a call.
 */
#include "backend/cpu/kernels/PackKernels.hpp"

#include <string.h>
#include "backend/cpu/kernels/KVXVector.hpp"

namespace VostraKVX {

namespace {
// Maps an element type to its 16-byte vector. The primary template is declared but not defined, so
// using a plane/C4 mover with another element type fails to compile rather than running with a
// wrong lane count.
template <typename T>
struct VectorOf;
template <>
struct VectorOf<float> {
    typedef Vec::Float4 Type;
};
template <>
struct VectorOf<int16_t> {
    typedef Vec::Short8 Type;
};
template <>
struct VectorOf<int8_t> {
    typedef Vec::Byte16 Type;
};
} // namespace

// Half-open byte ranges: buffers that merely touch count as disjoint. The vector loops depend on
// this test because they load a whole block before storing it, which differs from the
// element-by-element order as soon as a store can change a later load.
static inline bool _disjoint(const void* a, size_t aBytes, const void* b, size_t bBytes) {
    auto pa = (const uint8_t*)a;
    auto pb = (const uint8_t*)b;
    return pa + aBytes <= pb || pb + bBytes <= pa;
}

// Bytes spanned by `depth` planes `stride` elements apart, `area` long.
template <typename T>
static inline size_t _planesBytes(size_t depth, size_t stride, size_t area) {
    // The last plane adds only `area`, not a full stride, so padding behind it is not counted.
    // Three float planes with stride 10 and area 8 span (2 * 10 + 8) * 4 = 112 bytes. The early
    // zero keeps depth - 1 from wrapping around.
    return depth == 0 ? 0 : ((depth - 1) * stride + area) * sizeof(T);
}

// Bytes spanned by the packed groups of `depth` channels.
template <typename T>
static inline size_t _packedBytes(size_t depth, size_t stride, size_t area) {
    // Rounds up, since a partial group still occupies four lanes per pixel. Depth 5, stride 10 and
    // area 8 give 2 groups and 1 * 40 + 32 = 72 elements.
    size_t groups = (depth + 3) / 4;
    return groups == 0 ? 0 : ((groups - 1) * 4 * stride + 4 * area) * sizeof(T);
}

// Planes to C4: channel c of pixel p goes from src[c * srcStride + p] to dst[(c / 4) * 4 *
// dstStride + 4 * p + c % 4]. With dstStride 10, channel 5 of pixel 2 lands at 40 + 8 + 1 = 49.
// Full groups come first, then the partial one.
template <typename T>
static void _packC4(T* dst, const T* src, size_t area, size_t depth, const int32_t* areaOffset) {
    typedef typename VectorOf<T>::Type V;
    // Pixels per vector step: 4 for float, 8 for int16_t, 16 for int8_t.
    const size_t lanes = 16 / sizeof(T);
    const size_t srcStride = (size_t)areaOffset[0];
    const size_t dstStride = (size_t)areaOffset[1];
    if (area == 0 || depth == 0) {
        return;
    }
    // Tested once over the full spans, gaps between planes included, so one decision holds for
    // each group. Buffers that only interleave through those gaps are treated as overlapping and
    // take the scalar path.
    const bool vector = _disjoint(dst, _packedBytes<T>(depth, dstStride, area), src,
                                  _planesBytes<T>(depth, srcStride, area));
    const size_t groups = depth / 4;
    for (size_t z = 0; z < groups; ++z) {
        const T* s0 = src + 4 * z * srcStride;
        const T* s1 = s0 + srcStride;
        const T* s2 = s1 + srcStride;
        const T* s3 = s2 + srcStride;
        T* d = dst + 4 * z * dstStride;
        size_t p = 0;
        if (vector) {
            // The bound is p + lanes <= area, so no load or store passes the last pixel. With area
            // 10 and float, steps run at p = 0 and 4, and the scalar loop below takes pixels 8 and
            // 9.
            for (; p + lanes <= area; p += lanes) {
                V a = Vec::load(s0 + p), b = Vec::load(s1 + p), c = Vec::load(s2 + p), e = Vec::load(s3 + p);
                Vec::storeInterleave4(d + 4 * p, a, b, c, e);
            }
        }
        for (; p < area; ++p) {
            d[4 * p] = s0[p];
            d[4 * p + 1] = s1[p];
            d[4 * p + 2] = s2[p];
            d[4 * p + 3] = s3[p];
        }
    }
    const size_t rest = depth % 4;
    if (rest > 0) {
        const T* s = src + 4 * groups * srcStride;
        T* d = dst + 4 * groups * dstStride;
        for (size_t p = 0; p < area; ++p) {
            for (size_t k = 0; k < 4; ++k) {
                // The condition guards the read as well as choosing the value: planes at k >= rest
                // do not belong to the source. For depth 6, lanes 0 and 1 hold channels 4 and 5,
                // and lanes 2 and 3 become zero.
                d[4 * p + k] = k < rest ? s[k * srcStride + p] : (T)0;
            }
        }
    }
}

// Inverse of _packC4 with the roles of the two strides swapped: srcStride now spaces packed groups
// and dstStride spaces planes. Padding lanes of a partial group are never written out, so dst
// needs room for exactly `depth` planes.
template <typename T>
static void _unpackC4(T* dst, const T* src, size_t area, size_t depth, const int32_t* areaOffset) {
    typedef typename VectorOf<T>::Type V;
    const size_t lanes = 16 / sizeof(T);
    const size_t srcStride = (size_t)areaOffset[0];
    const size_t dstStride = (size_t)areaOffset[1];
    if (area == 0 || depth == 0) {
        return;
    }
    const bool vector = _disjoint(dst, _planesBytes<T>(depth, dstStride, area), src,
                                  _packedBytes<T>(depth, srcStride, area));
    const size_t groups = depth / 4;
    for (size_t z = 0; z < groups; ++z) {
        const T* s = src + 4 * z * srcStride;
        T* d0 = dst + 4 * z * dstStride;
        T* d1 = d0 + dstStride;
        T* d2 = d1 + dstStride;
        T* d3 = d2 + dstStride;
        size_t p = 0;
        if (vector) {
            for (; p + lanes <= area; p += lanes) {
                V a, b, c, e;
                // Reads 4 * lanes elements, which are `lanes` whole pixels, and splits them into
                // one vector per channel. That is why the source index advances by 4 * p while
                // each plane advances by p.
                Vec::loadDeinterleave4(s + 4 * p, a, b, c, e);
                Vec::store(d0 + p, a);
                Vec::store(d1 + p, b);
                Vec::store(d2 + p, c);
                Vec::store(d3 + p, e);
            }
        }
        for (; p < area; ++p) {
            d0[p] = s[4 * p];
            d1[p] = s[4 * p + 1];
            d2[p] = s[4 * p + 2];
            d3[p] = s[4 * p + 3];
        }
    }
    const size_t rest = depth % 4;
    if (rest > 0) {
        const T* s = src + 4 * groups * srcStride;
        T* d = dst + 4 * groups * dstStride;
        size_t p = 0;
        if (vector) {
            // The last group as a whole one, storing only its channels.
            for (; p + lanes <= area; p += lanes) {
                V a, b, c, e;
                Vec::loadDeinterleave4(s + 4 * p, a, b, c, e);
                Vec::store(d + p, a);
                // The load above always yields four lanes, but planes from `rest` on lie outside
                // the destination, so each store needs its own check. A fourth store is not needed
                // because rest is at most 3 here.
                if (rest > 1) {
                    Vec::store(d + dstStride + p, b);
                }
                if (rest > 2) {
                    Vec::store(d + 2 * dstStride + p, c);
                }
            }
        }
        for (size_t k = 0; k < rest; ++k) {
            // Starts at the pixel where the vector loop stopped, or at 0 if it did not run. p must
            // stay unchanged across channels, hence the separate counter q.
            for (size_t q = p; q < area; ++q) {
                d[k * dstStride + q] = s[4 * q + k];
            }
        }
    }
}

// Pixels outside, channel groups inside; the C4 side is the destination.
template <typename T>
static void _packC4FromNhwc(T* dst, const T* src, size_t area, size_t depth, const int32_t* areaOffset) {
    // Matters only from depth 5 on, when there is a second group to place. For depth 6, pixel 2
    // starts at src + 12; its first four channels go to dst + 8 and the other two to dst + 4 *
    // dstStride + 8, followed by two zeros.
    const size_t dstStride = (size_t)areaOffset[1];
    if (depth == 4) {
        // One group whose pixels are the source's pixels.
        ::memcpy(dst, src, area * 4 * sizeof(T));
        return;
    }
    const size_t groups = depth / 4;
    const size_t rest = depth % 4;
    // A single partial group, so the position depends on p alone. The conditions on depth also
    // keep s[1] and s[2] from being read when a pixel has one channel, where they would belong to
    // the following pixels.
    if (depth == 1 || depth == 3) {
        for (size_t p = 0; p < area; ++p) {
            const T* s = src + p * depth;
            T* d = dst + 4 * p;
            d[0] = s[0];
            d[1] = depth == 3 ? s[1] : (T)0;
            d[2] = depth == 3 ? s[2] : (T)0;
            d[3] = (T)0;
        }
        return;
    }
    for (size_t p = 0; p < area; ++p) {
        const T* s = src + p * depth;
        for (size_t z = 0; z < groups; ++z) {
            ::memcpy(dst + 4 * z * dstStride + 4 * p, s + 4 * z, 4 * sizeof(T));
        }
        if (rest > 0) {
            T* d = dst + 4 * groups * dstStride + 4 * p;
            for (size_t k = 0; k < 4; ++k) {
                // Stops reading at the pixel's last channel; the next source element is already
                // channel 0 of the following pixel, not padding.
                d[k] = k < rest ? s[4 * groups + k] : (T)0;
            }
        }
    }
}

// The C4 side is the source; only valid channels are written.
template <typename T>
static void _unpackC4ToNhwc(T* dst, const T* src, size_t area, size_t depth, const int32_t* areaOffset) {
    const size_t srcStride = (size_t)areaOffset[0];
    // With four channels both layouts are the same sequence of elements, so the stride plays no
    // part and one copy is enough.
    if (depth == 4) {
        ::memcpy(dst, src, area * 4 * sizeof(T));
        return;
    }
    const size_t groups = depth / 4;
    const size_t rest = depth % 4;
    for (size_t p = 0; p < area; ++p) {
        T* d = dst + p * depth;
        for (size_t z = 0; z < groups; ++z) {
            ::memcpy(d + 4 * z, src + 4 * z * srcStride + 4 * p, 4 * sizeof(T));
        }
        // When depth is a multiple of 4 this address lies past the last group, but rest is 0 and
        // the loop below does not read it.
        const T* s = src + 4 * groups * srcStride + 4 * p;
        for (size_t k = 0; k < rest; ++k) {
            // Writing only `rest` elements is essential here: pixels are `depth` elements apart,
            // so a full four-lane copy would run into the next pixel, and past the buffer on the
            // last one.
            d[4 * groups + k] = s[k];
        }
    }
}

// The element type follows from the function chosen, not from the arguments; areaOffset must hold
// two entries, source side first.
void KVXPackC4Float(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset) {
    _packC4((float*)dst, (const float*)src, area, depth, areaOffset);
}

void KVXUnpackC4Float(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset) {
    _unpackC4((float*)dst, (const float*)src, area, depth, areaOffset);
}

void KVXPackC4Int16(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset) {
    _packC4((int16_t*)dst, (const int16_t*)src, area, depth, areaOffset);
}

void KVXUnpackC4Int16(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset) {
    _unpackC4((int16_t*)dst, (const int16_t*)src, area, depth, areaOffset);
}

void KVXPackC4Int8(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset) {
    _packC4((int8_t*)dst, (const int8_t*)src, area, depth, areaOffset);
}

void KVXUnpackC4Int8(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset) {
    _unpackC4((int8_t*)dst, (const int8_t*)src, area, depth, areaOffset);
}

void KVXPackC4FromNhwcFloat(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset) {
    _packC4FromNhwc((float*)dst, (const float*)src, area, depth, areaOffset);
}

void KVXUnpackC4ToNhwcFloat(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset) {
    _unpackC4ToNhwc((float*)dst, (const float*)src, area, depth, areaOffset);
}

void KVXPackC4FromNhwcInt16(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset) {
    _packC4FromNhwc((int16_t*)dst, (const int16_t*)src, area, depth, areaOffset);
}

void KVXUnpackC4ToNhwcInt16(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset) {
    _unpackC4ToNhwc((int16_t*)dst, (const int16_t*)src, area, depth, areaOffset);
}

void KVXPackC4FromNhwcInt8(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset) {
    _packC4FromNhwc((int8_t*)dst, (const int8_t*)src, area, depth, areaOffset);
}

void KVXUnpackC4ToNhwcInt8(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset) {
    _unpackC4ToNhwc((int8_t*)dst, (const int8_t*)src, area, depth, areaOffset);
}

// Repeats the single offset for both sides, since the template reads two entries. The array only
// has to live for the duration of the call.
void KVXPackC4FloatArea(float* dst, const float* src, size_t area, size_t depth, int areaOffset) {
    const int32_t offsets[2] = {areaOffset, areaOffset};
    _packC4(dst, src, area, depth, offsets);
}

void KVXUnpackC4FloatArea(float* dst, const float* src, size_t area, size_t depth, int areaOffset) {
    const int32_t offsets[2] = {areaOffset, areaOffset};
    _unpackC4(dst, src, area, depth, offsets);
}

// Planes -> pairs of elements of `units` words.
template <typename T>
static void _packC2(T* dst, const T* src, size_t area, size_t depth, size_t srcStride, size_t dstStride,
                    size_t units) {
    // Strides and pixel positions count elements of `units` words, so each offset is scaled by
    // units. With units 2 and srcStride 10, pair z = 1 reads its planes at src + 40 and src + 60.
    const size_t pairs = depth / 2;
    const size_t bytes = units * sizeof(T);
    for (size_t z = 0; z < pairs; ++z) {
        const T* s0 = src + 2 * z * srcStride * units;
        const T* s1 = s0 + srcStride * units;
        T* d = dst + 2 * z * dstStride * units;
        for (size_t p = 0; p < area; ++p) {
            ::memcpy(d + 2 * p * units, s0 + p * units, bytes);
            ::memcpy(d + (2 * p + 1) * units, s1 + p * units, bytes);
        }
    }
    // An odd last channel still takes a full pair per pixel; the second element is cleared so that
    // the destination holds no stale data there.
    if (depth % 2 != 0) {
        const T* s0 = src + 2 * pairs * srcStride * units;
        T* d = dst + 2 * pairs * dstStride * units;
        for (size_t p = 0; p < area; ++p) {
            ::memcpy(d + 2 * p * units, s0 + p * units, bytes);
            ::memset(d + (2 * p + 1) * units, 0, bytes);
        }
    }
}

template <typename T>
static void _unpackC2(T* dst, const T* src, size_t area, size_t depth, size_t srcStride, size_t dstStride,
                      size_t units) {
    // Works channel by channel rather than pair by pair, so an odd depth needs no special case.
    // Channel c starts in pair c / 2 at element c % 2 and steps two elements per pixel: with
    // srcStride 10 and units 1, channel 3 reads 21, 23, 25 and so on.
    const size_t bytes = units * sizeof(T);
    for (size_t c = 0; c < depth; ++c) {
        const T* s = src + (c / 2) * 2 * srcStride * units + (c % 2) * units;
        T* d = dst + c * dstStride * units;
        for (size_t p = 0; p < area; ++p) {
            ::memcpy(d + p * units, s + 2 * p * units, bytes);
        }
    }
}

// Float version of _packC2 for one-word elements, with a vector path of four pixels per step.
void KVXPackC2Float(float* dst, const float* src, size_t area, size_t depth, const int32_t* areaOffset) {
    const size_t srcStride = (size_t)areaOffset[0];
    const size_t dstStride = (size_t)areaOffset[1];
    const size_t pairs = depth / 2;
    if (area == 0 || depth == 0) {
        return;
    }
    for (size_t z = 0; z < pairs; ++z) {
        const float* s0 = src + 2 * z * srcStride;
        const float* s1 = s0 + srcStride;
        float* d = dst + 2 * z * dstStride;
        size_t p = 0;
        // Checked per pair, unlike in _packC4: a pair is finished before the next begins, so only
        // its own ranges decide whether vectors give the scalar result. srcStride + area covers
        // both source planes.
        if (_disjoint(d, 2 * area * sizeof(float), s0, (srcStride + area) * sizeof(float))) {
            for (; p + 4 <= area; p += 4) {
                Vec::storeInterleave2(d + 2 * p, Vec::load(s0 + p), Vec::load(s1 + p));
            }
        }
        for (; p < area; ++p) {
            d[2 * p] = s0[p];
            d[2 * p + 1] = s1[p];
        }
    }
    if (depth % 2 != 0) {
        const float* s0 = src + 2 * pairs * srcStride;
        float* d = dst + 2 * pairs * dstStride;
        for (size_t p = 0; p < area; ++p) {
            d[2 * p] = s0[p];
            d[2 * p + 1] = 0.0f;
        }
    }
}

void KVXPackC2FloatArea(float* dst, const float* src, size_t area, size_t depth, int areaOffset) {
    const int32_t offsets[2] = {areaOffset, areaOffset};
    KVXPackC2Float(dst, src, area, depth, offsets);
}

// The sign check must come before the cast to size_t, which would turn a negative units into a
// huge count. A rejected call leaves dst untouched.
void KVXUnpackC2Units32(float* dst, const float* src, size_t area, size_t depth, const int32_t* areaOffset,
                        int units) {
    if (units <= 0) {
        return;
    }
    _unpackC2(dst, src, area, depth, (size_t)areaOffset[0], (size_t)areaOffset[1], (size_t)units);
}

void KVXUnpackC2FloatArea(float* dst, const float* src, size_t area, size_t depth, int areaOffset) {
    const int32_t offsets[2] = {areaOffset, areaOffset};
    KVXUnpackC2Units32(dst, src, area, depth, offsets, 1);
}

void KVXUnpackC2Units64(int64_t* dst, const int64_t* src, size_t area, size_t depth, const int32_t* areaOffset,
                        int units) {
    if (units <= 0) {
        return;
    }
    _unpackC2(dst, src, area, depth, (size_t)areaOffset[0], (size_t)areaOffset[1], (size_t)units);
}

void KVXUnpackC2Int64Area(int64_t* dst, const int64_t* src, size_t area, size_t depth, int areaOffset) {
    const int32_t offsets[2] = {areaOffset, areaOffset};
    KVXUnpackC2Units64(dst, src, area, depth, offsets, 1);
}

// Goes through the memcpy-based template with units 1, as VectorOf has no 64-bit entry.
void KVXPackC2Int64Area(int64_t* dst, const int64_t* src, size_t area, size_t depth, int areaOffset) {
    _packC2(dst, src, area, depth, (size_t)areaOffset, (size_t)areaOffset, 1);
}

// Handles whole 4x4 blocks only: dims[0] = 10 gives rows = 8, and source rows 8 and 9 are not
// moved. The four loads finish before the first store of a block.
void KVXTranspose32Unit(int32_t* dst, const int32_t* src, const int32_t* dims) {
    const size_t rows = (size_t)(dims[0] / 4) * 4;
    const size_t columns = (size_t)(dims[1] / 4) * 4;
    const size_t srcStride = (size_t)dims[2];
    const size_t dstStride = (size_t)dims[3];
    for (size_t i = 0; i < columns; i += 4) {
        for (size_t j = 0; j < rows; j += 4) {
            const int32_t* s = src + j * srcStride + i;
            Vec::Int4 a = Vec::load(s), b = Vec::load(s + srcStride), c = Vec::load(s + 2 * srcStride),
                      d = Vec::load(s + 3 * srcStride);
            Vec::transpose4(a, b, c, d);
            int32_t* o = dst + i * dstStride + j;
            Vec::store(o, a);
            Vec::store(o + dstStride, b);
            Vec::store(o + 2 * dstStride, c);
            Vec::store(o + 3 * dstStride, d);
        }
    }
}

// Same scheme with 8x8 blocks; a dimension below 8 rounds to 0 and nothing is moved.
void KVXTranspose16Unit(int16_t* dst, const int16_t* src, const int32_t* dims) {
    const size_t rows = (size_t)(dims[0] / 8) * 8;
    const size_t columns = (size_t)(dims[1] / 8) * 8;
    const size_t srcStride = (size_t)dims[2];
    const size_t dstStride = (size_t)dims[3];
    for (size_t i = 0; i < columns; i += 8) {
        for (size_t j = 0; j < rows; j += 8) {
            const int16_t* s = src + j * srcStride + i;
            Vec::Short8 r[8];
            for (int k = 0; k < 8; ++k) {
                r[k] = Vec::load(s + k * srcStride);
            }
            // 16-bit, then 32-bit, then 64-bit interleaves.
            Vec::Int4 t[8];
            for (int k = 0; k < 4; ++k) {
                // After this step t[0] holds columns 0 to 3 of rows 0 and 1 interleaved, and t[1]
                // holds columns 4 to 7. The view as Int4 makes the next interleave move such row
                // pairs as one unit.
                t[2 * k] = Vec::asInt4(Vec::zipLow(r[2 * k], r[2 * k + 1]));
                t[2 * k + 1] = Vec::asInt4(Vec::zipHigh(r[2 * k], r[2 * k + 1]));
            }
            Vec::Int4 u[8];
            for (int k = 0; k < 2; ++k) {
                // Joins two row pairs, so u[0] to u[3] hold columns 0-1, 2-3, 4-5 and 6-7 of rows
                // 0 to 3, and u[4] to u[7] the same columns of rows 4 to 7.
                u[4 * k] = Vec::zipLow(t[4 * k], t[4 * k + 2]);
                u[4 * k + 1] = Vec::zipHigh(t[4 * k], t[4 * k + 2]);
                u[4 * k + 2] = Vec::zipLow(t[4 * k + 1], t[4 * k + 3]);
                u[4 * k + 3] = Vec::zipHigh(t[4 * k + 1], t[4 * k + 3]);
            }
            int16_t* o = dst + i * dstStride + j;
            for (int k = 0; k < 4; ++k) {
                // u[k] and u[k + 4] carry the same two columns, so the low 64-bit halves form
                // source column 2k, which is destination row 2k, and the high halves form the next
                // row.
                Vec::store(o + (2 * k) * dstStride, Vec::asShort8(Vec::zipLow64(u[k], u[k + 4])));
                Vec::store(o + (2 * k + 1) * dstStride, Vec::asShort8(Vec::zipHigh64(u[k], u[k + 4])));
            }
        }
    }
}

} // namespace VostraKVX
