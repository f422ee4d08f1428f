// The float tile with AVX2 and FMA: 12 columns x 8 channels in 12 ymm
// accumulators.
#include "backend/cpu/kernels/MatMulKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "MatMulTile_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include "backend/cpu/kernels/MatMulTileX86.hpp"

namespace VostraKVX {
namespace {

// Wraps the column loop in a type so remainColumns can take it as its Driver and instantiate
// columns for 8, 4 and 1. BLOCKED is fixed by the type, because the driver is called with a width
// only.
template <bool BLOCKED>
struct Avx2Columns {
    template <int COLS>
    static void columns(float* C, const float* A, size_t aStride, const float* B, size_t l, size_t hC4,
                        size_t cStride, size_t bBlock, const float* post, const float* bias) {
        for (size_t g = 0; g < hC4; g += 2) {
            // Two channel groups share one block of B, hence g / 2. An odd last group passes 1,
            // which makes block256 load only 4 bias floats and skip the upper store. A null bias
            // is forwarded as null instead of being offset.
            block256<COLS, BLOCKED>(C + g * cStride, A, aStride, B + (g / 2) * bBlock, l, cStride, post,
                                    bias == nullptr ? nullptr : bias + g * 4, g + 1 < hC4 ? 2 : 1);
        }
    }
};
typedef Avx2Columns<false> Avx2Driver;

void tileAvx2(float* C, const float* A, const float* B, const size_t* parameter, const float* post,
              const float* bias) {
    const size_t l = parameter[1];
    // Packed tiles have a fixed depth stride of 12 floats, so parameter[0] is unused; the other
    // strides arrive in bytes and are divided by 4.
    Avx2Driver::columns<12>(C, A, 12, B, l, (parameter[2] + 3) / 4, parameter[3] / 4, l * 8 + parameter[5] / 4,
                            post, bias);
}

void remainAvx2(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter, const float* post,
                const float* bias) {
    remainColumns<Avx2Driver>(C, A, B, eSize, parameter, post, bias);
}

// COLS columns of A in place against two blocks of B (16 channels): two
// weight loads and COLS broadcasts feed 2 COLS multiply-adds per depth step.
template <int COLS>
inline __attribute__((always_inline)) void blockedWide(float* C, const float* A, size_t aStride, const float* b0,
                                                       size_t bBlock, size_t l, size_t cStride, const float* post,
                                                       const float* bias) {
    // Six columns need 12 accumulators, which with two weight vectors and one broadcast makes 15
    // of the 16 ymm registers. A wider COLS would force spills.
    __m256 acc0[COLS], acc1[COLS];
#pragma GCC unroll 6
    for (int y = 0; y < COLS; ++y) {
        acc0[y] = _mm256_setzero_ps();
        acc1[y] = _mm256_setzero_ps();
    }
    const float* b1 = b0 + bBlock;
    const float* a = A;
    // Depth advances in whole planes of 4, so l must be a multiple of 4; l = 6 would process only
    // four depths.
    for (size_t q = 0; q < l / 4; ++q, a += aStride) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k, b0 += 8, b1 += 8) {
            const __m256 w0 = _mm256_loadu_ps(b0), w1 = _mm256_loadu_ps(b1);
#pragma GCC unroll 6
            for (int y = 0; y < COLS; ++y) {
                const __m256 x = _mm256_broadcast_ss(a + 4 * y + k);
                acc0[y] = _mm256_fmadd_ps(x, w0, acc0[y]);
                acc1[y] = _mm256_fmadd_ps(x, w1, acc1[y]);
            }
        }
    }
    if (post != nullptr) {
        const __m256 lo = _mm256_set1_ps(post[2]), hi = _mm256_set1_ps(post[3]), m = _mm256_set1_ps(post[1]);
        // Reads 16 bias floats, so the caller must have four full channel groups left.
        const __m256 bv0 = _mm256_mul_ps(_mm256_loadu_ps(bias), m), bv1 = _mm256_mul_ps(_mm256_loadu_ps(bias + 8), m);
#pragma GCC unroll 6
        for (int y = 0; y < COLS; ++y) {
            acc0[y] = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(acc0[y], bv0), lo), hi);
            acc1[y] = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(acc1[y], bv1), lo), hi);
        }
    }
#pragma GCC unroll 6
    for (int y = 0; y < COLS; ++y) {
        _mm_storeu_ps(C + y * 4, _mm256_castps256_ps128(acc0[y]));
        // The upper half of each accumulator is the next channel group, so acc0 fills groups 0 and
        // 1 and acc1 groups 2 and 3.
        _mm_storeu_ps(C + cStride + y * 4, _mm256_extractf128_ps(acc0[y], 1));
        _mm_storeu_ps(C + 2 * cStride + y * 4, _mm256_castps256_ps128(acc1[y]));
        _mm_storeu_ps(C + 3 * cStride + y * 4, _mm256_extractf128_ps(acc1[y], 1));
    }
}

// A read in place, 6 columns at a time: 16 channels per pass, the rest of
// the channels 8 at a time.
void blockedAvx2(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter, const float* post,
                 const float* bias) {
    const size_t aStride = parameter[0] / 4, l = parameter[1], hC4 = (parameter[2] + 3) / 4;
    const size_t cStride = parameter[3] / 4, bBlock = l * 8 + parameter[5] / 4;
    // Six columns take 24 floats both in A's plane and in a channel group of C, so both pointers
    // advance equally.
    for (; eSize >= 6; eSize -= 6, A += 24, C += 24) {
        size_t g = 0;
        // For hC4 = 7 the wide pass covers groups 0 to 3, then block256 takes groups 4 and 5
        // together and group 6 alone.
        for (; g + 4 <= hC4; g += 4) {
            blockedWide<6>(C + g * cStride, A, aStride, B + (g / 2) * bBlock, bBlock, l, cStride, post,
                           bias == nullptr ? nullptr : bias + g * 4);
        }
        for (; g < hC4; g += 2) {
            block256<6, true>(C + g * cStride, A, aStride, B + (g / 2) * bBlock, l, cStride, post,
                              bias == nullptr ? nullptr : bias + g * 4, g + 1 < hC4 ? 2 : 1);
        }
    }
    // At most five columns remain, run as 4 and 1. The 4 tells remainColumns that neighbouring
    // columns of A are 4 floats apart.
    remainColumns<Avx2Columns<true>, 4>(C, A, B, eSize, parameter, post, bias);
}

} // namespace

// Expanded outside the unnamed namespace so that the three entries have external linkage while
// their bodies stay local to this source.
KVX_DEFINE_MATMUL_TILE_ENTRIES(Avx2, tileAvx2, remainAvx2, blockedAvx2)

} // namespace VostraKVX
