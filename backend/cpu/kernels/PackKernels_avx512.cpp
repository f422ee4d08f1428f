// The float movers between channel planes and C4 blocks on 512-bit AVX-512:
// sixteen pixels of four planes per step through two-source permutes. Built
// with -mavx512f -mavx512bw; equal to the generic movers element for element.

#include "backend/cpu/kernels/PackKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX512F__) || !defined(__AVX512BW__)
#error "PackKernels_avx512.cpp is built with -mavx512f -mavx512bw only"
#endif
#include <immintrin.h>

namespace VostraKVX {

void KVXPackC4FloatAvx512(void* dstVoid, const void* srcVoid, size_t area, size_t depth,
                          const int32_t* areaOffset) {
    auto dst = (float*)dstVoid;
    auto src = (const float*)srcVoid;
    const size_t srcStride = (size_t)areaOffset[0];
    const size_t dstStride = (size_t)areaOffset[1];
    const size_t dstBytes = KVXFloatPackedBytes(depth, dstStride, area);
    // One step takes sixteen pixels, so smaller areas go to the generic mover, which steps by
    // four. Overlapping buffers go there too and end up in its scalar loop.
    if (area < 16 || !KVXBytesDisjoint(dst, dstBytes, src, KVXFloatPlanesBytes(depth, srcStride, area))) {
        KVXPackC4Float(dstVoid, srcVoid, area, depth, areaOffset);
        return;
    }
    // Pairs of planes interleaved (x0 y0 x1 y1 ...), then pairs of pairs as 64-bit units.
    const __m512i pairLow = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    // An index below 16 picks a lane of the first operand, 16 and above a lane of the second. So
    // 8, 24 yields x8 y8, and this permute covers pixels 8 to 15 where pairLow covers 0 to 7.
    const __m512i pairHigh = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    // Here a unit is one 64-bit pair and 8 and above selects the second operand. The indices 0, 8
    // put the a, b pair of pixel 0 next to its c, e pair, which completes that pixel's four lanes.
    const __m512i quadLow = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
    const __m512i quadHigh = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    const __m512 zero = _mm512_setzero_ps();
    for (size_t z = 0; z < (depth + 3) / 4; ++z) {
        // Four for full groups, less for the last one if depth is not a multiple of 4. Depth 7
        // gives 4 and then 3, so e is zero in the second group.
        const size_t planes = depth - 4 * z < 4 ? depth - 4 * z : 4;
        const float* s0 = src + 4 * z * srcStride;
        const float* s1 = s0 + srcStride;
        const float* s2 = s1 + srcStride;
        const float* s3 = s2 + srcStride;
        float* d = dst + 4 * z * dstStride;
        size_t p = 0;
        for (; p + 16 <= area; p += 16) {
            const __m512 a = _mm512_loadu_ps(s0 + p);
            // A missing plane is replaced by zeros without touching memory behind the source.
            const __m512 b = planes > 1 ? _mm512_loadu_ps(s1 + p) : zero;
            const __m512 c = planes > 2 ? _mm512_loadu_ps(s2 + p) : zero;
            const __m512 e = planes > 3 ? _mm512_loadu_ps(s3 + p) : zero;
            // The casts to double only relabel the bits so that the 64-bit permute can move float
            // pairs; no value is converted.
            const __m512d ab0 = _mm512_castps_pd(_mm512_permutex2var_ps(a, pairLow, b));
            const __m512d ab1 = _mm512_castps_pd(_mm512_permutex2var_ps(a, pairHigh, b));
            const __m512d ce0 = _mm512_castps_pd(_mm512_permutex2var_ps(c, pairLow, e));
            const __m512d ce1 = _mm512_castps_pd(_mm512_permutex2var_ps(c, pairHigh, e));
            float* o = d + 4 * p;
            // Each store holds four complete pixels: 0 to 3 and 4 to 7 from ab0 and ce0, then 8 to
            // 11 and 12 to 15 from ab1 and ce1. The destination therefore advances 64 floats per
            // step.
            _mm512_storeu_ps(o, _mm512_castpd_ps(_mm512_permutex2var_pd(ab0, quadLow, ce0)));
            _mm512_storeu_ps(o + 16, _mm512_castpd_ps(_mm512_permutex2var_pd(ab0, quadHigh, ce0)));
            _mm512_storeu_ps(o + 32, _mm512_castpd_ps(_mm512_permutex2var_pd(ab1, quadLow, ce1)));
            _mm512_storeu_ps(o + 48, _mm512_castpd_ps(_mm512_permutex2var_pd(ab1, quadHigh, ce1)));
        }
        // Takes the area % 16 pixels left over; with area 35, these are pixels 32 to 34.
        for (; p < area; ++p) {
            d[4 * p] = s0[p];
            d[4 * p + 1] = planes > 1 ? s1[p] : 0.0f;
            d[4 * p + 2] = planes > 2 ? s2[p] : 0.0f;
            d[4 * p + 3] = planes > 3 ? s3[p] : 0.0f;
        }
    }
}

void KVXUnpackC4FloatAvx512(void* dstVoid, const void* srcVoid, size_t area, size_t depth,
                            const int32_t* areaOffset) {
    auto dst = (float*)dstVoid;
    auto src = (const float*)srcVoid;
    const size_t srcStride = (size_t)areaOffset[0];
    const size_t dstStride = (size_t)areaOffset[1];
    const size_t dstBytes = KVXFloatPlanesBytes(depth, dstStride, area);
    // Both byte counts use this direction's strides: the written planes with dstStride, the read
    // groups with srcStride.
    if (area < 16 || !KVXBytesDisjoint(dst, dstBytes, src, KVXFloatPackedBytes(depth, srcStride, area))) {
        KVXUnpackC4Float(dstVoid, srcVoid, area, depth, areaOffset);
        return;
    }
    // Lanes 0 and 1 of eight pixels from two vectors (x0..x7 y0..y7), lanes 2
    // and 3 likewise, then the halves of two such vectors joined.
    const __m512i lanes01 = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
    const __m512i lanes23 = _mm512_setr_epi32(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
    // In 64-bit units, joins the first halves of two vectors, so x0..x7 and x8..x15 become one
    // plane vector; highHalves does the same for the second lane of each.
    const __m512i lowHalves = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11);
    const __m512i highHalves = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    for (size_t z = 0; z < (depth + 3) / 4; ++z) {
        const size_t planes = depth - 4 * z < 4 ? depth - 4 * z : 4;
        const float* s = src + 4 * z * srcStride;
        // Only planes that exist get an address; entries from `planes` on stay null, and the
        // checks before the stores below keep them unused.
        float* d[4] = {dst + 4 * z * dstStride, nullptr, nullptr, nullptr};
        for (size_t k = 1; k < planes; ++k) {
            d[k] = d[k - 1] + dstStride;
        }
        size_t p = 0;
        for (; p + 16 <= area; p += 16) {
            const float* i = s + 4 * p;
            const __m512 v0 = _mm512_loadu_ps(i), v1 = _mm512_loadu_ps(i + 16);
            const __m512 v2 = _mm512_loadu_ps(i + 32), v3 = _mm512_loadu_ps(i + 48);
            const __m512d t0 = _mm512_castps_pd(_mm512_permutex2var_ps(v0, lanes01, v1));
            const __m512d t1 = _mm512_castps_pd(_mm512_permutex2var_ps(v0, lanes23, v1));
            const __m512d t2 = _mm512_castps_pd(_mm512_permutex2var_ps(v2, lanes01, v3));
            const __m512d t3 = _mm512_castps_pd(_mm512_permutex2var_ps(v2, lanes23, v3));
            _mm512_storeu_ps(d[0] + p, _mm512_castpd_ps(_mm512_permutex2var_pd(t0, lowHalves, t2)));
            // t0 and t2 already contain lane 1, but a one-channel group has no second plane to
            // receive it. The same holds for lanes 2 and 3 below.
            if (planes > 1) {
                _mm512_storeu_ps(d[1] + p, _mm512_castpd_ps(_mm512_permutex2var_pd(t0, highHalves, t2)));
            }
            if (planes > 2) {
                _mm512_storeu_ps(d[2] + p, _mm512_castpd_ps(_mm512_permutex2var_pd(t1, lowHalves, t3)));
            }
            if (planes > 3) {
                _mm512_storeu_ps(d[3] + p, _mm512_castpd_ps(_mm512_permutex2var_pd(t1, highHalves, t3)));
            }
        }
        for (; p < area; ++p) {
            // Limiting k to planes drops the padding lanes and avoids the null entries of d.
            for (size_t k = 0; k < planes; ++k) {
                d[k][p] = s[4 * p + k];
            }
        }
    }
}

} // namespace VostraKVX
