#ifndef VOSTRAKVX_FLOATOPS_HPP
#define VOSTRAKVX_FLOATOPS_HPP

// Operation sets over one C4 vector for the kernel templates of the Winograd
// and depthwise families. A family writes its loops once over an operation set
// `O` and instantiates them with:
//   PlainOps  separate multiply and add (the generic reference on every target)
//   FusedOps  fused multiply-add on Advanced SIMD (64-bit ARM only)
//   Avx2Ops   128-bit VEX with FMA3 (x86-64 sources built with -mavx2 -mfma)
// The sets live in an anonymous namespace: every source gets its own types, so
// template copies made under different -march flags can never be merged by the
// linker.

#include "backend/cpu/kernels/KVXVector.hpp"

#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define KVX_OPS_AVX2 1
#endif

namespace VostraKVX {
namespace {

struct PlainOps {
    typedef Vec::Float4 V;
    KVX_VEC_INLINE V load(const float* p) {
        return Vec::load(p);
    }
    KVX_VEC_INLINE void store(float* p, V v) {
        Vec::store(p, v);
    }
    KVX_VEC_INLINE V zero() {
        return Vec::zeroFloat4();
    }
    KVX_VEC_INLINE V splat(float s) {
        return Vec::splat(s);
    }
    KVX_VEC_INLINE V add(V a, V b) {
        return a + b;
    }
    KVX_VEC_INLINE V sub(V a, V b) {
        return a - b;
    }
    KVX_VEC_INLINE V neg(V a) {
        return Vec::zeroFloat4() - a;
    }
    KVX_VEC_INLINE V mul(V a, V b) {
        return a * b;
    }
    // acc + a * b, rounded twice.
    KVX_VEC_INLINE V madd(V acc, V a, V b) {
        return acc + a * b;
    }
    KVX_VEC_INLINE V maddScalar(V acc, V a, float s) {
        return acc + a * Vec::splat(s);
    }
    KVX_VEC_INLINE V mulScalar(V a, float s) {
        return a * Vec::splat(s);
    }
    // acc + a * lane L of v.
    template <int L>
    KVX_VEC_INLINE V maddLane(V acc, V a, V v) {
        return acc + a * Vec::splat(v[L]);
    }
#ifdef KVX_VEC_NEON
    KVX_VEC_INLINE V min(V a, V b) {
        return vminq_f32(a, b);
    }
    KVX_VEC_INLINE V max(V a, V b) {
        return vmaxq_f32(a, b);
    }
#else
    KVX_VEC_INLINE V min(V a, V b) {
        V r;
        for (int i = 0; i < 4; ++i) {
            r[i] = b[i] < a[i] ? b[i] : a[i];
        }
        return r;
    }
    KVX_VEC_INLINE V max(V a, V b) {
        V r;
        for (int i = 0; i < 4; ++i) {
            r[i] = b[i] > a[i] ? b[i] : a[i];
        }
        return r;
    }
#endif
};

#ifdef KVX_VEC_NEON
struct FusedOps : PlainOps {
    KVX_VEC_INLINE V madd(V acc, V a, V b) {
        return vfmaq_f32(acc, a, b);
    }
    KVX_VEC_INLINE V maddScalar(V acc, V a, float s) {
        return vfmaq_n_f32(acc, a, s);
    }
    template <int L>
    KVX_VEC_INLINE V maddLane(V acc, V a, V v) {
        return vfmaq_laneq_f32(acc, a, v, L);
    }
};
#endif

#ifdef KVX_OPS_AVX2
struct Avx2Ops {
    typedef __m128 V;
    KVX_VEC_INLINE V load(const float* p) {
        return _mm_loadu_ps(p);
    }
    KVX_VEC_INLINE void store(float* p, V v) {
        _mm_storeu_ps(p, v);
    }
    KVX_VEC_INLINE V zero() {
        return _mm_setzero_ps();
    }
    KVX_VEC_INLINE V splat(float s) {
        return _mm_set1_ps(s);
    }
    KVX_VEC_INLINE V add(V a, V b) {
        return _mm_add_ps(a, b);
    }
    KVX_VEC_INLINE V sub(V a, V b) {
        return _mm_sub_ps(a, b);
    }
    KVX_VEC_INLINE V neg(V a) {
        return _mm_sub_ps(_mm_setzero_ps(), a);
    }
    KVX_VEC_INLINE V mul(V a, V b) {
        return _mm_mul_ps(a, b);
    }
    KVX_VEC_INLINE V madd(V acc, V a, V b) {
        return _mm_fmadd_ps(a, b, acc);
    }
    KVX_VEC_INLINE V maddScalar(V acc, V a, float s) {
        return _mm_fmadd_ps(a, _mm_set1_ps(s), acc);
    }
    KVX_VEC_INLINE V mulScalar(V a, float s) {
        return _mm_mul_ps(a, _mm_set1_ps(s));
    }
    template <int L>
    KVX_VEC_INLINE V maddLane(V acc, V a, V v) {
        return _mm_fmadd_ps(a, _mm_shuffle_ps(v, v, _MM_SHUFFLE(L, L, L, L)), acc);
    }
    // Operand order keeps the generic choice when a lane compares equal.
    KVX_VEC_INLINE V min(V a, V b) {
        return _mm_min_ps(b, a);
    }
    KVX_VEC_INLINE V max(V a, V b) {
        return _mm_max_ps(b, a);
    }
};
#endif

} // namespace
} // namespace VostraKVX

#endif
