// The float tile with AVX-512: 12 columns x 16 channels (two blocks of packed
// B) in 12 zmm accumulators; what is left of the channels goes through the
// 256-bit blocks. The product from A in place keeps C's layout in its
// accumulators instead.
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

// Depth step K of a group of 4: each accumulator of A's plane row at a
// against the step's weights (lanes as in blockedGroups).
template <int CG, int HG, int K>
inline __attribute__((always_inline)) void blockedStep(__m512 (&acc)[CG][HG], const float* a, const float* b,
                                                       size_t bBlock, __mmask16 last) {
    __m512 w[HG];
#pragma GCC unroll 4
    for (int i = 0; i < HG; ++i) {
        w[i] = _mm512_broadcast_f32x4(_mm_loadu_ps(b + (i / 2) * bBlock + K * 8 + (i % 2) * 4));
    }
#pragma GCC unroll 6
    for (int c = 0; c < CG; ++c) {
        const __m512 plane = c == CG - 1 ? _mm512_maskz_loadu_ps(last, a + 16 * c) : _mm512_loadu_ps(a + 16 * c);
        const __m512 x = _mm512_permute_ps(plane, K * 0x55);
#pragma GCC unroll 4
        for (int i = 0; i < HG; ++i) {
            acc[c][i] = _mm512_fmadd_ps(x, w[i], acc[c][i]);
        }
    }
}

// A read in place: CG groups of 4 columns against HG groups of 4 channels.
// Each accumulator holds one output group of 4 columns as C stores it (16
// floats in a row), so results go out in whole-vector stores. Column x of a
// group takes A's depth step k from lane 4x+k of its plane row, spread over
// the lane's 4 floats by a permute; a channel group's 4 weights of the step
// repeat in every lane. `last` masks the columns of the last group.
template <int CG, int HG>
void blockedGroups(float* C, const float* A, size_t aStride, const float* B, size_t bBlock, size_t l,
                   size_t cStride, const float* post, const float* bias, __mmask16 last) {
    __m512 acc[CG][HG];
#pragma GCC unroll 6
    for (int c = 0; c < CG; ++c) {
#pragma GCC unroll 4
        for (int i = 0; i < HG; ++i) {
            acc[c][i] = _mm512_setzero_ps();
        }
    }
    const float* a = A;
    for (size_t q = 0; q < l / 4; ++q, a += aStride) {
        const float* b = B + q * 32;
        blockedStep<CG, HG, 0>(acc, a, b, bBlock, last);
        blockedStep<CG, HG, 1>(acc, a, b, bBlock, last);
        blockedStep<CG, HG, 2>(acc, a, b, bBlock, last);
        blockedStep<CG, HG, 3>(acc, a, b, bBlock, last);
    }
    if (post != nullptr) {
        const __m512 lo = _mm512_set1_ps(post[2]), hi = _mm512_set1_ps(post[3]), m = _mm512_set1_ps(post[1]);
#pragma GCC unroll 4
        for (int i = 0; i < HG; ++i) {
            const __m512 bv = _mm512_mul_ps(_mm512_broadcast_f32x4(_mm_loadu_ps(bias + 4 * i)), m);
#pragma GCC unroll 6
            for (int c = 0; c < CG; ++c) {
                acc[c][i] = _mm512_min_ps(_mm512_max_ps(_mm512_add_ps(acc[c][i], bv), lo), hi);
            }
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < HG; ++i) {
#pragma GCC unroll 6
        for (int c = 0; c < CG; ++c) {
            float* out = C + i * cStride + 16 * c;
            if (c == CG - 1) {
                _mm512_mask_storeu_ps(out, last, acc[c][i]);
            } else {
                _mm512_storeu_ps(out, acc[c][i]);
            }
        }
    }
}

typedef void (*BlockedGroupsFn)(float* C, const float* A, size_t aStride, const float* B, size_t bBlock, size_t l,
                                size_t cStride, const float* post, const float* bias, __mmask16 last);

const int kBlockedColumnGroups = 6, kBlockedChannelGroups = 4;

#define KVX_BLOCKED_ROW(CG)                                                                                  \
    {blockedGroups<CG, 1>, blockedGroups<CG, 2>, blockedGroups<CG, 3>, blockedGroups<CG, 4>}
const BlockedGroupsFn kBlockedGroups[kBlockedColumnGroups][kBlockedChannelGroups] = {
    KVX_BLOCKED_ROW(1), KVX_BLOCKED_ROW(2), KVX_BLOCKED_ROW(3),
    KVX_BLOCKED_ROW(4), KVX_BLOCKED_ROW(5), KVX_BLOCKED_ROW(6),
};
#undef KVX_BLOCKED_ROW

// A read in place, 24 columns by 16 channels at a time; the channels run
// inside the columns so the columns' planes stay in the first-level cache.
void blockedAvx512(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter,
                   const float* post, const float* bias) {
    const size_t aStride = parameter[0] / 4, l = parameter[1], hC4 = (parameter[2] + 3) / 4;
    const size_t cStride = parameter[3] / 4, bBlock = l * 8 + parameter[5] / 4;
    const size_t columnStep = 4 * kBlockedColumnGroups;
    for (size_t x = 0; x < eSize; x += columnStep) {
        const size_t n = eSize - x < columnStep ? eSize - x : columnStep;
        const size_t groups = (n + 3) / 4, rest = n % 4;
        const __mmask16 last = rest == 0 ? (__mmask16)0xFFFF : (__mmask16)((1u << (4 * rest)) - 1);
        for (size_t g = 0; g < hC4; g += kBlockedChannelGroups) {
            const size_t hg = hC4 - g < (size_t)kBlockedChannelGroups ? hC4 - g : (size_t)kBlockedChannelGroups;
            kBlockedGroups[groups - 1][hg - 1](C + g * cStride + x * 4, A + x * 4, aStride, B + (g / 2) * bBlock,
                                               bBlock, l, cStride, post, bias == nullptr ? nullptr : bias + g * 4,
                                               last);
        }
    }
}

} // namespace

KVX_DEFINE_MATMUL_TILE_ENTRIES(Avx512, tileAvx512, remainAvx512, blockedAvx512)

} // namespace VostraKVX
