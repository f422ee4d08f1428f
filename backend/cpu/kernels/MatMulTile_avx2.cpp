// The float tile with AVX2 and FMA: 12 columns x 8 channels in 12 ymm
// accumulators.
#include "backend/cpu/kernels/MatMulKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "MatMulTile_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include "backend/cpu/kernels/MatMulTileX86.hpp"

namespace VostraKVX {
namespace {

template <bool BLOCKED>
struct Avx2Columns {
    template <int COLS>
    static void columns(float* C, const float* A, size_t aStride, const float* B, size_t l, size_t hC4,
                        size_t cStride, size_t bBlock, const float* post, const float* bias) {
        for (size_t g = 0; g < hC4; g += 2) {
            block256<COLS, BLOCKED>(C + g * cStride, A, aStride, B + (g / 2) * bBlock, l, cStride, post,
                                    bias == nullptr ? nullptr : bias + g * 4, g + 1 < hC4 ? 2 : 1);
        }
    }
};
typedef Avx2Columns<false> Avx2Driver;

void tileAvx2(float* C, const float* A, const float* B, const size_t* parameter, const float* post,
              const float* bias) {
    const size_t l = parameter[1];
    Avx2Driver::columns<12>(C, A, 12, B, l, (parameter[2] + 3) / 4, parameter[3] / 4, l * 8 + parameter[5] / 4,
                            post, bias);
}

void remainAvx2(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter, const float* post,
                const float* bias) {
    remainColumns<Avx2Driver>(C, A, B, eSize, parameter, post, bias);
}

// A read in place, 12 columns at a time.
void blockedAvx2(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter, const float* post,
                 const float* bias) {
    const size_t aStride = parameter[0] / 4, l = parameter[1], hC4 = (parameter[2] + 3) / 4;
    const size_t cStride = parameter[3] / 4, bBlock = l * 8 + parameter[5] / 4;
    for (; eSize >= 12; eSize -= 12, A += 48, C += 48) {
        Avx2Columns<true>::columns<12>(C, A, aStride, B, l, hC4, cStride, bBlock, post, bias);
    }
    remainColumns<Avx2Columns<true>, 4>(C, A, B, eSize, parameter, post, bias);
}

} // namespace

MatMulTileVariant KVXMatMulTileAvx2() {
    return {"avx2-fma", tileAvx2, remainAvx2, blockedAvx2};
}

} // namespace VostraKVX
