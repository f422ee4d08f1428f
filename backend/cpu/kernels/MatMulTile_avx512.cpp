// The float tile with AVX-512: 12 columns x 16 channels (two blocks of packed
// B) in 12 zmm accumulators; what is left of the channels goes through the
// 256-bit blocks.
#include "backend/cpu/kernels/MatMulKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX512F__) || !defined(__AVX512BW__)
#error "MatMulTile_avx512.cpp is built with -mavx512f -mavx512bw only"
#endif
// The compiler's own AVX-512 intrinsics start from self-initialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "backend/cpu/kernels/MatMulTileX86.hpp"

namespace VostraKVX {
namespace {

// COLS columns against two 8-channel blocks; stores 3 or 4 groups.
template <int COLS>
inline __attribute__((always_inline)) void block512(float* C, const float* A, size_t aStride, const float* b,
                                                    size_t bBlock, size_t l, size_t cStride, const float* post,
                                                    const float* bias, int groups) {
    __m512 acc[COLS];
#pragma GCC unroll 12
    for (int y = 0; y < COLS; ++y) {
        acc[y] = _mm512_setzero_ps();
    }
    const float* a = A;
    const float* b1 = b + bBlock;
    for (size_t k = 0; k < l; ++k, a += aStride) {
        const __m512 w = _mm512_castpd_ps(_mm512_insertf64x4(
            _mm512_castps_pd(_mm512_zextps256_ps512(_mm256_loadu_ps(b + k * 8))),
            _mm256_castps_pd(_mm256_loadu_ps(b1 + k * 8)), 1));
#pragma GCC unroll 12
        for (int y = 0; y < COLS; ++y) {
            acc[y] = _mm512_fmadd_ps(_mm512_set1_ps(a[y]), w, acc[y]);
        }
    }
    if (post != nullptr) {
        const __m512 lo = _mm512_set1_ps(post[2]), hi = _mm512_set1_ps(post[3]);
        __m512 bv = groups == 4 ? _mm512_loadu_ps(bias)
                                : _mm512_insertf32x4(_mm512_zextps256_ps512(_mm256_loadu_ps(bias)),
                                                     _mm_loadu_ps(bias + 8), 2);
        bv = _mm512_mul_ps(bv, _mm512_set1_ps(post[1]));
#pragma GCC unroll 12
        for (int y = 0; y < COLS; ++y) {
            acc[y] = _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(acc[y], bv), lo), hi);
        }
    }
#pragma GCC unroll 12
    for (int y = 0; y < COLS; ++y) {
        _mm_storeu_ps(C + y * 4, _mm512_castps512_ps128(acc[y]));
        _mm_storeu_ps(C + cStride + y * 4, _mm512_extractf32x4_ps(acc[y], 1));
        _mm_storeu_ps(C + 2 * cStride + y * 4, _mm512_extractf32x4_ps(acc[y], 2));
    }
    if (groups == 4) {
#pragma GCC unroll 12
        for (int y = 0; y < COLS; ++y) {
            _mm_storeu_ps(C + 3 * cStride + y * 4, _mm512_extractf32x4_ps(acc[y], 3));
        }
    }
}

struct Avx512Driver {
    template <int COLS>
    static void columns(float* C, const float* A, size_t aStride, const float* B, size_t l, size_t hC4,
                        size_t cStride, size_t bBlock, const float* post, const float* bias) {
        size_t g = 0;
        for (; g + 2 < hC4; g += 4) {
            block512<COLS>(C + g * cStride, A, aStride, B + (g / 2) * bBlock, bBlock, l, cStride, post,
                           bias == nullptr ? nullptr : bias + g * 4, g + 3 < hC4 ? 4 : 3);
        }
        for (; g < hC4; g += 2) {
            block256<COLS>(C + g * cStride, A, aStride, B + (g / 2) * bBlock, l, cStride, post,
                           bias == nullptr ? nullptr : bias + g * 4, g + 1 < hC4 ? 2 : 1);
        }
    }
};

void tileAvx512(float* C, const float* A, const float* B, const size_t* parameter, const float* post,
                const float* bias) {
    const size_t l = parameter[1];
    Avx512Driver::columns<12>(C, A, 12, B, l, (parameter[2] + 3) / 4, parameter[3] / 4, l * 8 + parameter[5] / 4,
                              post, bias);
}

void remainAvx512(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter,
                  const float* post, const float* bias) {
    remainColumns<Avx512Driver>(C, A, B, eSize, parameter, post, bias);
}

} // namespace

MatMulTileVariant KVXMatMulTileAvx512() {
    return {"avx512", tileAvx512, remainAvx512, nullptr};
}

} // namespace VostraKVX
