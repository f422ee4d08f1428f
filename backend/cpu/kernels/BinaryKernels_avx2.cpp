// The float binary kernels of the vector loop shape on 256-bit
// AVX2; built with -mavx2 -mfma and chosen only where the processor has both.
// Lanes follow the generic kernels' rules exactly (NaN-propagating minimum
// and maximum, -0 below +0, comparisons as 0 or 1).

#include "backend/cpu/kernels/BinaryKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "BinaryKernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include <immintrin.h>

namespace VostraKVX {

namespace {

// _mm256_min_ps returns its second operand when the inputs are equal or unordered, so both cases
// are patched. For equal inputs the OR keeps the sign bit if either has it, making min(+0, -0)
// equal -0 and leaving other equal values unchanged. For unordered inputs the sum carries the NaN
// through.
inline __m256 _minF(__m256 a, __m256 b) {
    __m256 m = _mm256_min_ps(a, b);
    m = _mm256_blendv_ps(m, _mm256_or_ps(a, b), _mm256_cmp_ps(a, b, _CMP_EQ_OQ));
    return _mm256_blendv_ps(m, _mm256_add_ps(a, b), _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
}
// Mirrors _minF with an AND: the sign bit survives only if both inputs have it, so max(+0, -0) is
// +0.
inline __m256 _maxF(__m256 a, __m256 b) {
    __m256 m = _mm256_max_ps(a, b);
    m = _mm256_blendv_ps(m, _mm256_and_ps(a, b), _mm256_cmp_ps(a, b, _CMP_EQ_OQ));
    return _mm256_blendv_ps(m, _mm256_add_ps(a, b), _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
}
// A true lane is all ones, that is -1 as an integer; masking with 1 gives the 0 or 1 the generic
// kernels write.
inline __m256i _bit(__m256 mask) {
    return _mm256_and_si256(_mm256_castps_si256(mask), _mm256_set1_epi32(1));
}

struct FloatIn {
    typedef float T;
    typedef __m256 V;
    static V load(const float* p) {
        return _mm256_loadu_ps(p);
    }
    static V splat(float v) {
        return _mm256_set1_ps(v);
    }
};
// The two overloads let _kernel store either result type: the op's return type selects the float
// or the int32 form.
inline void _store(float* p, __m256 v) {
    _mm256_storeu_ps(p, v);
}
inline void _store(int32_t* p, __m256i v) {
    _mm256_storeu_si256((__m256i*)p, v);
}

// Whole blocks of 8 here, the rest through the generic kernel.
template <typename In, typename TOut, typename Op, int Code>
void _kernel(void* dstV, const void* src0V, const void* src1V, int count, int flag) {
    typedef typename In::T T;
    auto dst = (TOut*)dstV;
    auto a = (const T*)src0V;
    auto b = (const T*)src1V;
    // A negative count gives no blocks, and the remainder test below then fails as well.
    const int blocks = count > 0 ? count / 8 : 0;
    const typename In::V sa = In::splat(a[0]);
    const typename In::V sb = In::splat(b[0]);
    for (int k = 0; k < blocks; ++k) {
        const int i = 8 * k;
        _store(dst + i, Op::apply(flag == 0 ? sa : In::load(a + i), flag == 1 ? sb : In::load(b + i)));
    }
    const int done = blocks * 8;
    // For count 21 two blocks cover 16 elements and the generic kernel gets the last 5. A single
    // operand keeps its pointer, since the generic kernel reads its element 0 again under the same
    // flag.
    if (count > done) {
        auto generic = KVXSelectBinaryFloatFunction(Code);
        generic(dst + done, flag == 0 ? a : a + done, flag == 1 ? b : b + done, count - done, flag);
    }
}

#define KVX_AVX2_OP(NAME, IN, OUT, EXPR)              \
    struct NAME {                                     \
        static inline OUT apply(IN a, IN b) {         \
            return EXPR;                              \
        }                                             \
    };

// The ordered predicates are false when either input is NaN. LeF is one minus greater-than, so it
// gives 1 for NaN, unlike GeF.
KVX_AVX2_OP(AddF, __m256, __m256, _mm256_add_ps(a, b))
KVX_AVX2_OP(SubF, __m256, __m256, _mm256_sub_ps(a, b))
KVX_AVX2_OP(MulF, __m256, __m256, _mm256_mul_ps(a, b))
KVX_AVX2_OP(MinF, __m256, __m256, _minF(a, b))
KVX_AVX2_OP(MaxF, __m256, __m256, _maxF(a, b))
KVX_AVX2_OP(SqdF, __m256, __m256, _mm256_mul_ps(_mm256_sub_ps(a, b), _mm256_sub_ps(a, b)))
KVX_AVX2_OP(GtF, __m256, __m256i, _bit(_mm256_cmp_ps(a, b, _CMP_GT_OQ)))
KVX_AVX2_OP(GeF, __m256, __m256i, _bit(_mm256_cmp_ps(a, b, _CMP_GE_OQ)))
KVX_AVX2_OP(LtF, __m256, __m256i, _bit(_mm256_cmp_ps(a, b, _CMP_LT_OQ)))
KVX_AVX2_OP(EqF, __m256, __m256i, _bit(_mm256_cmp_ps(a, b, _CMP_EQ_OQ)))
KVX_AVX2_OP(LeF, __m256, __m256i, _mm256_sub_epi32(_mm256_set1_epi32(1), _bit(_mm256_cmp_ps(a, b, _CMP_GT_OQ))))

} // namespace

// The last template argument must repeat the case number, because _kernel uses it to fetch the
// generic function for its remainder.
BinaryElementFn KVXSelectBinaryFloatFunctionAvx2(int opType) {
    switch (opType) {
        case 0: return _kernel<FloatIn, float, AddF, 0>;
        case 1: return _kernel<FloatIn, float, SubF, 1>;
        case 2: return _kernel<FloatIn, float, MulF, 2>;
        case 8: return _kernel<FloatIn, float, MinF, 8>;
        case 9: return _kernel<FloatIn, float, MaxF, 9>;
        case 10: return _kernel<FloatIn, int32_t, GtF, 10>;
        case 11: return _kernel<FloatIn, int32_t, GeF, 11>;
        case 12: return _kernel<FloatIn, int32_t, LtF, 12>;
        case 14: return _kernel<FloatIn, float, SqdF, 14>;
        case 15: return _kernel<FloatIn, int32_t, EqF, 15>;
        case 16: return _kernel<FloatIn, int32_t, LeF, 16>;
        default: return KVXSelectBinaryFloatFunction(opType);
    }
}

} // namespace VostraKVX
