// The float movers between channel planes and C4 blocks on 256-bit AVX2: eight
// pixels of four planes per step, transposed in registers. Built with -mavx2
// -mfma; equal to the generic movers element for element.

#include "backend/cpu/kernels/PackKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "PackKernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>

namespace VostraKVX {

namespace {

// src: 4 planes x 8 pixels dst: 8 pixels x 4 lanes
inline void _pack8(float* d, __m256 a, __m256 b, __m256 c, __m256 e) {
    // The unpacks work inside each 128-bit half, so t0 is a0 b0 a1 b1 | a4 b4 a5 b5 and t2 is the
    // same for c and e.
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
    const __m256 t2 = _mm256_unpacklo_ps(c, e), t3 = _mm256_unpackhi_ps(c, e);
    // 0x44 joins the low pairs and 0xEE the high pairs of each half: u0 holds pixels 0 and 4, u1
    // pixels 1 and 5, u2 pixels 2 and 6, u3 pixels 3 and 7.
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    // 0x20 takes the low halves and 0x31 the high ones. This restores pixel order: 0 and 1, then 2
    // and 3, then 4 and 5, then 6 and 7.
    _mm256_storeu_ps(d, _mm256_permute2f128_ps(u0, u1, 0x20));
    _mm256_storeu_ps(d + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
    _mm256_storeu_ps(d + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
    _mm256_storeu_ps(d + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
}

// src: 8 pixels x 4 lanes dst: 4 planes x 8 pixels
inline void _unpack8(const float* s, __m256& a, __m256& b, __m256& c, __m256& e) {
    const __m256 v0 = _mm256_loadu_ps(s), v1 = _mm256_loadu_ps(s + 8);
    const __m256 v2 = _mm256_loadu_ps(s + 16), v3 = _mm256_loadu_ps(s + 24);
    // Undoes the half order first: v0 holds pixels 0 and 1 and v2 pixels 4 and 5, so u0 becomes 0
    // | 4 and u1 becomes 1 | 5. The in-half steps that follow then leave each plane in pixel order
    // without a final permute.
    const __m256 u0 = _mm256_permute2f128_ps(v0, v2, 0x20), u1 = _mm256_permute2f128_ps(v0, v2, 0x31);
    const __m256 u2 = _mm256_permute2f128_ps(v1, v3, 0x20), u3 = _mm256_permute2f128_ps(v1, v3, 0x31);
    const __m256 t0 = _mm256_unpacklo_ps(u0, u1), t1 = _mm256_unpackhi_ps(u0, u1);
    const __m256 t2 = _mm256_unpacklo_ps(u2, u3), t3 = _mm256_unpackhi_ps(u2, u3);
    a = _mm256_shuffle_ps(t0, t2, 0x44);
    b = _mm256_shuffle_ps(t0, t2, 0xEE);
    c = _mm256_shuffle_ps(t1, t3, 0x44);
    e = _mm256_shuffle_ps(t1, t3, 0xEE);
}

} // namespace

void KVXPackC4FloatAvx2(void* dstVoid, const void* srcVoid, size_t area, size_t depth, const int32_t* areaOffset) {
    auto dst = (float*)dstVoid;
    auto src = (const float*)srcVoid;
    const size_t srcStride = (size_t)areaOffset[0];
    const size_t dstStride = (size_t)areaOffset[1];
    const size_t dstBytes = KVXFloatPackedBytes(depth, dstStride, area);
    // Below eight pixels the vector loop would never run. On overlap the generic mover repeats the
    // test and takes its scalar loop, because loading eight pixels ahead could miss values already
    // stored.
    if (area < 8 || !KVXBytesDisjoint(dst, dstBytes, src, KVXFloatPlanesBytes(depth, srcStride, area))) {
        KVXPackC4Float(dstVoid, srcVoid, area, depth, areaOffset);
        return;
    }
    const __m256 zero = _mm256_setzero_ps();
    // Rounds up so that the partial group goes through the same loop. For depth 6, z = 1 has
    // planes = 2, and c and e are the zero vector. Depth 0 runs no iteration.
    for (size_t z = 0; z < (depth + 3) / 4; ++z) {
        const size_t planes = depth - 4 * z < 4 ? depth - 4 * z : 4;
        const float* s0 = src + 4 * z * srcStride;
        const float* s1 = s0 + srcStride;
        const float* s2 = s1 + srcStride;
        const float* s3 = s2 + srcStride;
        float* d = dst + 4 * z * dstStride;
        size_t p = 0;
        for (; p + 8 <= area; p += 8) {
            const __m256 a = _mm256_loadu_ps(s0 + p);
            // Planes beyond the count are not part of the source, so the check must stand before
            // the load; the zero vector supplies the padding lanes instead.
            const __m256 b = planes > 1 ? _mm256_loadu_ps(s1 + p) : zero;
            const __m256 c = planes > 2 ? _mm256_loadu_ps(s2 + p) : zero;
            const __m256 e = planes > 3 ? _mm256_loadu_ps(s3 + p) : zero;
            _pack8(d + 4 * p, a, b, c, e);
        }
        for (; p < area; ++p) {
            d[4 * p] = s0[p];
            // Same plane checks as in the vector loop, so the padding is zero for the leftover
            // pixels too.
            d[4 * p + 1] = planes > 1 ? s1[p] : 0.0f;
            d[4 * p + 2] = planes > 2 ? s2[p] : 0.0f;
            d[4 * p + 3] = planes > 3 ? s3[p] : 0.0f;
        }
    }
}

void KVXUnpackC4FloatAvx2(void* dstVoid, const void* srcVoid, size_t area, size_t depth, const int32_t* areaOffset) {
    auto dst = (float*)dstVoid;
    auto src = (const float*)srcVoid;
    const size_t srcStride = (size_t)areaOffset[0];
    const size_t dstStride = (size_t)areaOffset[1];
    const size_t dstBytes = KVXFloatPlanesBytes(depth, dstStride, area);
    // The spans swap roles compared with packing: planes are written and groups are read.
    if (area < 8 || !KVXBytesDisjoint(dst, dstBytes, src, KVXFloatPackedBytes(depth, srcStride, area))) {
        KVXUnpackC4Float(dstVoid, srcVoid, area, depth, areaOffset);
        return;
    }
    for (size_t z = 0; z < (depth + 3) / 4; ++z) {
        const size_t planes = depth - 4 * z < 4 ? depth - 4 * z : 4;
        const float* s = src + 4 * z * srcStride;
        // Pointers are built only for planes that exist in this group; the rest stay null and must
        // not be used without a check on planes.
        float* d[4] = {dst + 4 * z * dstStride, nullptr, nullptr, nullptr};
        for (size_t k = 1; k < planes; ++k) {
            d[k] = d[k - 1] + dstStride;
        }
        size_t p = 0;
        for (; p + 8 <= area; p += 8) {
            __m256 a, b, c, e;
            _unpack8(s + 4 * p, a, b, c, e);
            _mm256_storeu_ps(d[0] + p, a);
            // _unpack8 always produces four vectors, but those from padding lanes have no
            // destination plane. The first store needs no check, as each group in the loop has at
            // least one channel.
            if (planes > 1) {
                _mm256_storeu_ps(d[1] + p, b);
            }
            if (planes > 2) {
                _mm256_storeu_ps(d[2] + p, c);
            }
            if (planes > 3) {
                _mm256_storeu_ps(d[3] + p, e);
            }
        }
        for (; p < area; ++p) {
            for (size_t k = 0; k < planes; ++k) {
                d[k][p] = s[4 * p + k];
            }
        }
    }
}

} // namespace VostraKVX
