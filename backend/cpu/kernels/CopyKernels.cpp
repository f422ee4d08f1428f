/*
 * Moves or adds runs of elements and 4-float blocks between strided buffers. The plain strided
 * copies share one scalar template. The copy-or-broadcast kernels work in vector blocks while
 * enough elements remain, then finish one element at a time. The block kernels load and store one
 * whole vector per step in index order, so a result can depend on that order when runs overlap.
 * Nothing is kept between calls.
 */
#include "backend/cpu/kernels/CopyKernels.hpp"

#include "backend/cpu/kernels/KVXVector.hpp"

namespace VostraKVX {

template <typename T>
static inline void _copyStrided(T* dst, const T* src, int count, int srcStride, int dstStride) {
    for (int i = 0; i < count; ++i) {
        // The index is widened before the multiply because the product can exceed int: i = 70000
        // with stride 40000 gives 2,800,000,000, past 2,147,483,647.
        dst[(ptrdiff_t)i * dstStride] = src[(ptrdiff_t)i * srcStride];
    }
}

void KVXCopyStrided32(int32_t* dst, const int32_t* src, int count, int srcStride, int dstStride) {
    _copyStrided(dst, src, count, srcStride, dstStride);
}

void KVXCopyStrided16(int16_t* dst, const int16_t* src, int count, int srcStride, int dstStride) {
    _copyStrided(dst, src, count, srcStride, dstStride);
}

void KVXCopyStrided8(int8_t* dst, const int8_t* src, int count, int srcStride, int dstStride) {
    _copyStrided(dst, src, count, srcStride, dstStride);
}

// Blocks of one full vector (V elements) and of half a vector (V / 2 elements,
// moved as 8 bytes), decided once per call; the tail goes element by element.
template <typename T>
static inline void _copyOrBroadcast(T* dst, const T* src, int count, int srcStride, int dstStride) {
    // For 16-bit elements full is 8 and half is 4, so a count of 13 splits into 8 + 4 + 1; for
    // 8-bit elements they are 16 and 8.
    const int full = 16 / (int)sizeof(T);
    const int half = full / 2;
    int i = 0;
    if (srcStride == 1) {
        for (; i + full <= count; i += full) {
            Vec::store(dst + i, Vec::load(src + i));
        }
        // Fewer than full elements remain here, so this loop runs at most once.
        for (; i + half <= count; i += half) {
            Vec::move8Bytes(dst + i, src + i);
        }
        dst += i;
        src += i;
    } else {
        // src[0] is read before any count test, so it must be readable even when count is 0.
        auto value = Vec::splat(src[0]);
        for (; i + full <= count; i += full) {
            Vec::store(dst + i, value);
        }
        for (; i + half <= count; i += half) {
            Vec::move8Bytes(dst + i, &value);
        }
        // src stays on element 0, unlike in the copy branch; with srcStride 0 the tail then keeps
        // repeating that element.
        dst += i;
    }
    // Only this tail uses dstStride; the blocks above write contiguously, so both agree only when
    // dstStride is 1.
    for (; i < count; ++i) {
        *dst = *src;
        dst += dstStride;
        src += srcStride;
    }
}

// 32-bit elements go through two 4-lane vectors per block of 8.
void KVXCopyOrBroadcast32(int32_t* dst, const int32_t* src, int count, int srcStride, int dstStride) {
    int i = 0;
    if (srcStride == 1) {
        for (; i + 8 <= count; i += 8) {
            // Both halves are loaded before either store, so a block of 8 is read whole even if
            // dst overlaps src.
            Vec::Int4 a = Vec::load(src + i);
            Vec::Int4 b = Vec::load(src + i + 4);
            Vec::store(dst + i, a);
            Vec::store(dst + i + 4, b);
        }
        for (; i + 4 <= count; i += 4) {
            Vec::store(dst + i, Vec::load(src + i));
        }
        dst += i;
        src += i;
    } else {
        Vec::Int4 value = Vec::splat(src[0]);
        for (; i + 8 <= count; i += 8) {
            Vec::store(dst + i, value);
            Vec::store(dst + i + 4, value);
        }
        // At most one pass: after the blocks of 8, a count of 15 leaves 7, of which 4 go here and
        // 3 to the tail.
        for (; i + 4 <= count; i += 4) {
            Vec::store(dst + i, value);
        }
        dst += i;
    }
    for (; i < count; ++i) {
        *dst = *src;
        dst += dstStride;
        src += srcStride;
    }
}

void KVXCopyOrBroadcast16(int16_t* dst, const int16_t* src, int count, int srcStride, int dstStride) {
    _copyOrBroadcast(dst, src, count, srcStride, dstStride);
}

void KVXCopyOrBroadcast8(int8_t* dst, const int8_t* src, int count, int srcStride, int dstStride) {
    _copyOrBroadcast(dst, src, count, srcStride, dstStride);
}

// Eight blocks per step, each moved whole before the next one is read, so
// overlapping runs behave like the plain loop.
void KVXCopyC4WithStrideFloat(const float* src, float* dst, size_t srcStride, size_t dstStride, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (size_t k = i; k < i + 8; ++k) {
            Vec::store(dst + k * dstStride, Vec::load(src + k * srcStride));
        }
    }
    for (; i < count; ++i) {
        Vec::store(dst + i * dstStride, Vec::load(src + i * srcStride));
    }
}

void KVXAddC4WithStrideFloat(const float* src, float* dst, size_t srcStride, size_t dstStride, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (size_t k = i; k < i + 8; ++k) {
            // dst is an input too and must hold valid values beforehand. Each sum is stored before
            // the next load, so with dstStride 0 all the source blocks accumulate into one.
            Vec::store(dst + k * dstStride, Vec::add(Vec::load(dst + k * dstStride), Vec::load(src + k * srcStride)));
        }
    }
    for (; i < count; ++i) {
        Vec::store(dst + i * dstStride, Vec::add(Vec::load(dst + i * dstStride), Vec::load(src + i * srcStride)));
    }
}

} // namespace VostraKVX
