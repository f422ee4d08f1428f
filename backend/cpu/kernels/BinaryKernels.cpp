/*
 * Computes element-wise float and int32 binary operations over arrays, where either operand may be
 * a single value applied to all elements. Two loop templates do the work, one on 4-lane vectors
 * and one element by element, and small op structs supply the arithmetic. Thin wrappers fix the
 * element types, and two tables map an operation code to the finished function. A caller asks a
 * selector for the function once and then runs it with a count and a flag.
 */
#include "backend/cpu/kernels/BinaryKernels.hpp"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include "backend/cpu/kernels/KVXVectorMath.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Shape 1: 16 elements per step, then 4-lane steps, then the last count mod 4
// elements through one 4-lane temporary (the single operand in every lane).
template <typename TIn, typename TOut, typename VIn, typename VOut, typename Op>
void _vectorBinary(void* dstV, const void* src0V, const void* src1V, int count, int flag) {
    // Must come before the splats below, which read element 0 of both operands.
    if (count <= 0) {
        return;
    }
    auto dst = (TOut*)dstV;
    auto a = (const TIn*)src0V;
    auto b = (const TIn*)src1V;
    const int quads = count / 4;
    const VIn sa = Vec::splat(a[0]);
    const VIn sb = Vec::splat(b[0]);
    // Flag 0 makes the first operand the single value and flag 1 the second; other flags walk both
    // arrays. The lambdas test this on each load, so one loop body serves all three layouts.
    auto loadA = [&](int i) { return flag == 0 ? sa : Vec::load(a + i); };
    auto loadB = [&](int i) { return flag == 1 ? sb : Vec::load(b + i); };
    int q = 0;
    // For count 23 quads is 5: one pass here covers elements 0 to 15, one 4-lane step covers 16 to
    // 19, and the last 3 go through the temporaries.
    for (; q + 4 <= quads; q += 4) {
        const int i = q * 4;
        // All four loads before any store: dst may be one of the inputs.
        VIn a0 = loadA(i), a1 = loadA(i + 4), a2 = loadA(i + 8), a3 = loadA(i + 12);
        VIn b0 = loadB(i), b1 = loadB(i + 4), b2 = loadB(i + 8), b3 = loadB(i + 12);
        VOut r0 = Op::apply(a0, b0), r1 = Op::apply(a1, b1), r2 = Op::apply(a2, b2), r3 = Op::apply(a3, b3);
        Vec::store(dst + i, r0);
        Vec::store(dst + i + 4, r1);
        Vec::store(dst + i + 8, r2);
        Vec::store(dst + i + 12, r3);
    }
    for (; q < quads; ++q) {
        const int i = q * 4;
        Vec::store(dst + i, Op::apply(loadA(i), loadB(i)));
    }
    const int rest = count - quads * 4;
    if (rest > 0) {
        const int i = quads * 4;
        TIn ta[4], tb[4];
        TOut tr[4];
        // Lanes past the end repeat the first leftover element, so nothing beyond the inputs is
        // read and no lane is uninitialized. Only the first `rest` results are copied out, which
        // keeps the write within dst.
        for (int k = 0; k < 4; ++k) {
            ta[k] = flag == 0 ? a[0] : (k < rest ? a[i + k] : a[i]);
            tb[k] = flag == 1 ? b[0] : (k < rest ? b[i + k] : b[i]);
        }
        Vec::store(tr, Op::apply(Vec::load(ta), Vec::load(tb)));
        ::memcpy(dst + i, tr, rest * sizeof(TOut));
    }
}

// Shape 2: element by element.
template <typename TIn, typename TOut, typename Op>
void _elementBinary(void* dstV, const void* src0V, const void* src1V, int count, int flag) {
    auto dst = (TOut*)dstV;
    auto a = (const TIn*)src0V;
    auto b = (const TIn*)src1V;
    // A count of zero or less reads neither operand, so no separate guard is needed here.
    for (int i = 0; i < count; ++i) {
        const TIn x = flag == 0 ? a[0] : a[i];
        const TIn y = flag == 1 ? b[0] : b[i];
        dst[i] = Op::apply(x, y);
    }
}

// EXPR is pasted into a body whose parameters are named a and b, so each use below must write its
// operands with these names.
#define KVX_VEC_OP(NAME, IN, OUT, EXPR)                    \
    struct NAME {                                          \
        static inline __attribute__((always_inline)) OUT apply(IN a, IN b) { \
            return EXPR;                                   \
        }                                                  \
    };

// The output type decides the wrapper: float comparisons yield Int4 and must be instantiated
// through _vfc, float arithmetic through _vf, and the integer ops through _vi.
KVX_VEC_OP(VAddF, Vec::Float4, Vec::Float4, Vec::add(a, b))
KVX_VEC_OP(VSubF, Vec::Float4, Vec::Float4, Vec::sub(a, b))
KVX_VEC_OP(VMulF, Vec::Float4, Vec::Float4, Vec::mul(a, b))
KVX_VEC_OP(VMinF, Vec::Float4, Vec::Float4, Vec::min(a, b))
KVX_VEC_OP(VMaxF, Vec::Float4, Vec::Float4, Vec::max(a, b))
KVX_VEC_OP(VSqdF, Vec::Float4, Vec::Float4, Vec::mul(Vec::sub(a, b), Vec::sub(a, b)))
KVX_VEC_OP(VGtF, Vec::Float4, Vec::Int4, Vec::cmpGt(a, b))
KVX_VEC_OP(VGeF, Vec::Float4, Vec::Int4, Vec::cmpGe(a, b))
KVX_VEC_OP(VLtF, Vec::Float4, Vec::Int4, Vec::cmpLt(a, b))
KVX_VEC_OP(VEqF, Vec::Float4, Vec::Int4, Vec::cmpEq(a, b))
KVX_VEC_OP(VLeF, Vec::Float4, Vec::Int4, Vec::cmpNotGt(a, b))
KVX_VEC_OP(VAddI, Vec::Int4, Vec::Int4, Vec::add(a, b))
KVX_VEC_OP(VSubI, Vec::Int4, Vec::Int4, Vec::sub(a, b))
KVX_VEC_OP(VMulI, Vec::Int4, Vec::Int4, Vec::mul(a, b))
KVX_VEC_OP(VMinI, Vec::Int4, Vec::Int4, Vec::min(a, b))
KVX_VEC_OP(VMaxI, Vec::Int4, Vec::Int4, Vec::max(a, b))
KVX_VEC_OP(VSqdI, Vec::Int4, Vec::Int4, Vec::mul(Vec::sub(a, b), Vec::sub(a, b)))
KVX_VEC_OP(VGtI, Vec::Int4, Vec::Int4, Vec::cmpGt(a, b))
KVX_VEC_OP(VGeI, Vec::Int4, Vec::Int4, Vec::cmpGe(a, b))
KVX_VEC_OP(VLtI, Vec::Int4, Vec::Int4, Vec::cmpLt(a, b))
KVX_VEC_OP(VEqI, Vec::Int4, Vec::Int4, Vec::cmpEq(a, b))
KVX_VEC_OP(VLeI, Vec::Int4, Vec::Int4, Vec::cmpNotGt(a, b))

#define KVX_ELEM_OP(NAME, IN, OUT, EXPR)             \
    struct NAME {                                    \
        static inline OUT apply(IN a, IN b) {        \
            return EXPR;                             \
        }                                            \
    };

// A double converted to int32 without undefined behaviour: truncated toward
// zero, saturated, NaN as 0.
inline int32_t _toInt32(double v) {
    // Only NaN differs from itself. It has to be caught first, since both range tests are false
    // for it and the final cast would be undefined.
    if (v != v) {
        return 0;
    }
    if (v >= 2147483647.0) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0) {
        return INT32_MIN;
    }
    return (int32_t)v;
}

// Floored remainder: 0 or the sign of b; b = 0 gives a.
inline int32_t _floorMod(int32_t a, int32_t b) {
    if (b == 0) {
        return a;
    }
    // INT32_MIN % -1 overflows in C++, and the remainder by -1 is 0 for every a.
    if (b == -1) {
        return 0;
    }
    int32_t r = a % b;
    // C++ gives the remainder the sign of a, so a mismatch with b is moved by one b: -7 and 3 give
    // -1, then 2; 7 and -3 give 1, then -2. The two have opposite signs, so the sum cannot
    // overflow.
    if (r != 0 && ((r < 0) != (b < 0))) {
        r += b;
    }
    return r;
}

// Quotient truncated toward zero, with 0 for a zero divisor.
inline int32_t _divInt(int32_t a, int32_t b) {
    if (b == 0) {
        return 0;
    }
    // Negating in unsigned arithmetic wraps instead of overflowing, so INT32_MIN divided by -1
    // stays INT32_MIN.
    if (b == -1) {
        return (int32_t)(0u - (uint32_t)a);
    }
    return a / b;
}

// Shifts by amounts outside 0..31 shift every bit out.
inline int32_t _shiftLeft(int32_t a, int32_t b) {
    // The shift runs on the unsigned value because shifting a negative int left is undefined in
    // older C++ standards, as is any shift by 32 or more.
    return (b < 0 || b > 31) ? 0 : (int32_t)((uint32_t)a << b);
}
inline int32_t _shiftRight(int32_t a, int32_t b) {
    // Out-of-range amounts give what a full sign fill would leave: -1 for negative a, otherwise 0.
    return (b < 0 || b > 31) ? (a < 0 ? -1 : 0) : (a >> b);
}

// The division-like ops differ on negative input: for -7 and 3 EFloorModF gives 2 and EModF gives
// -1, while EDivI gives -2 and EFloorDivI gives -3. EFloorDivI divides in double, so a zero
// divisor yields an infinity that saturates (5 by 0 becomes INT32_MAX) and 0 by 0 becomes 0. EPowI
// saturates too: 2 to the 31 gives INT32_MAX, and 2 to the -1 truncates to 0.
KVX_ELEM_OP(EPowF, float, float, powf(a, b))
KVX_ELEM_OP(EDivF, float, float, a / b)
KVX_ELEM_OP(EFloorDivF, float, float, (float)floor((double)a / (double)b))
KVX_ELEM_OP(EFloorModF, float, float, fmaf(-floorf(a / b), b, a))
KVX_ELEM_OP(EModF, float, float, fmodf(a, b))
KVX_ELEM_OP(EAtan2F, float, float, atan2f(a, b))
KVX_ELEM_OP(ENotEqF, float, int32_t, a != b ? 1 : 0)
KVX_ELEM_OP(EPowI, int32_t, int32_t, _toInt32(pow((double)a, (double)b)))
KVX_ELEM_OP(EDivI, int32_t, int32_t, _divInt(a, b))
KVX_ELEM_OP(EFloorDivI, int32_t, int32_t, _toInt32(floor((double)a / (double)b)))
KVX_ELEM_OP(EFloorModI, int32_t, int32_t, _floorMod(a, b))
KVX_ELEM_OP(ELogicalOrI, int32_t, int32_t, (a != 0 || b != 0) ? 1 : 0)
KVX_ELEM_OP(ENotEqI, int32_t, int32_t, a != b ? 1 : 0)
KVX_ELEM_OP(EAndI, int32_t, int32_t, a & b)
KVX_ELEM_OP(EOrI, int32_t, int32_t, a | b)
KVX_ELEM_OP(EXorI, int32_t, int32_t, a ^ b)
KVX_ELEM_OP(ELeftShiftI, int32_t, int32_t, _shiftLeft(a, b))
KVX_ELEM_OP(ERightShiftI, int32_t, int32_t, _shiftRight(a, b))

template <typename Op>
void _vf(void* d, const void* a, const void* b, int n, int f) {
    _vectorBinary<float, float, Vec::Float4, Vec::Float4, Op>(d, a, b, n, f);
}
template <typename Op>
void _vfc(void* d, const void* a, const void* b, int n, int f) {
    _vectorBinary<float, int32_t, Vec::Float4, Vec::Int4, Op>(d, a, b, n, f);
}
template <typename Op>
void _vi(void* d, const void* a, const void* b, int n, int f) {
    _vectorBinary<int32_t, int32_t, Vec::Int4, Vec::Int4, Op>(d, a, b, n, f);
}
template <typename Op>
void _ef(void* d, const void* a, const void* b, int n, int f) {
    _elementBinary<float, float, Op>(d, a, b, n, f);
}
template <typename Op>
void _ei(void* d, const void* a, const void* b, int n, int f) {
    _elementBinary<int32_t, int32_t, Op>(d, a, b, n, f);
}

// Indexed by BinaryOpOperation code.
const BinaryElementFn gFloatKernels[23] = {
    _vf<VAddF>, _vf<VSubF>, _vf<VMulF>, nullptr, nullptr, nullptr,
    _ef<EPowF>, _ef<EDivF>, _vf<VMinF>, _vf<VMaxF>, _vfc<VGtF>, _vfc<VGeF>,
    _vfc<VLtF>, _ef<EFloorDivF>, _vf<VSqdF>, _vfc<VEqF>, _vfc<VLeF>, _ef<EFloorModF>,
    nullptr, _ef<EModF>, _ef<EAtan2F>, nullptr, _elementBinary<float, int32_t, ENotEqF>,
};

// Also indexed by operation code, so a new entry must keep every position. Code 19 shares the
// floored remainder of code 17, while the float table uses fmodf there; codes 22 and 26 share one
// kernel.
const BinaryElementFn gInt32Kernels[29] = {
    _vi<VAddI>, _vi<VSubI>, _vi<VMulI>, nullptr, nullptr, nullptr,
    _ei<EPowI>, _ei<EDivI>, _vi<VMinI>, _vi<VMaxI>, _vi<VGtI>, _vi<VGeI>,
    _vi<VLtI>, _ei<EFloorDivI>, _vi<VSqdI>, _vi<VEqI>, _vi<VLeI>, _ei<EFloorModI>,
    nullptr, _ei<EFloorModI>, nullptr, _ei<ELogicalOrI>, _ei<ENotEqI>, _ei<EAndI>,
    _ei<EOrI>, _ei<EXorI>, _ei<ENotEqI>, _ei<ELeftShiftI>, _ei<ERightShiftI>,
};

} // namespace

BinaryElementFn KVXSelectBinaryFloatFunction(int opType) {
    // The unsigned cast turns a negative code into a huge one, so a single comparison rejects both
    // ends.
    if ((unsigned)opType >= sizeof(gFloatKernels) / sizeof(gFloatKernels[0])) {
        return nullptr;
    }
    return gFloatKernels[opType];
}

BinaryElementFn selectBinaryInt32Function(int opType) {
    BinaryElementFn fn = nullptr;
    if ((unsigned)opType < sizeof(gInt32Kernels) / sizeof(gInt32Kernels[0])) {
        fn = gInt32Kernels[opType];
    }
    // Reached both by codes outside the table and by null slots inside it, so either case logs the
    // message.
    if (fn == nullptr) {
        KVX_ERROR("Don't support binary - int compute for type %d\n", opType);
    }
    return fn;
}

} // namespace VostraKVX
