/*
 * Gives kernel code one set of names for loading, filling, interleaving and transposing 16-byte
 * vectors, with two bodies chosen at compile time by KVX_VEC_NEON. Overloads are picked by pointer
 * or vector type, so a kernel written once builds on both sides. Both branches must put the same
 * element in the same lane: changing a shuffle in one means changing its twin in the other. Data
 * goes from memory through a load or de-interleave, then lane rearrangements held in registers,
 * and back through a store or interleave. The functions share no state and check no bounds.
 */
#ifndef VOSTRAKVX_KVXVECTOR_HPP
#define VOSTRAKVX_KVXVECTOR_HPP

// A thin layer of 128-bit vectors for the kernels: Advanced SIMD on 64-bit ARM,
// the compiler's generic vectors elsewhere. Every function has internal linkage
// (static inline): sources built with extra -march flags include this header
// too, and their copies must never be picked by the linker for other sources.

#include <stdint.h>
#include <string.h>

#if defined(__aarch64__)
#include <arm_neon.h>
// Set only for 64-bit ARM, so 32-bit ARM takes the generic branch even where it has Advanced SIMD.
#define KVX_VEC_NEON 1
#endif

#define KVX_VEC_INLINE static inline __attribute__((always_inline))

namespace VostraKVX {
namespace Vec {

#ifdef KVX_VEC_NEON
typedef float32x4_t Float4;
typedef int32x4_t Int4;
typedef int16x8_t Short8;
typedef int8x16_t Byte16;
#else
// vector_size counts bytes, not lanes: 16 bytes give 4 floats here, 8 lanes for int16_t and 16 for
// int8_t. These types allow a[i] and lane-wise operators, which the code of the generic branch
// below relies on.
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));
typedef int16_t Short8 __attribute__((vector_size(16)));
typedef int8_t Byte16 __attribute__((vector_size(16)));
#endif

// Loads and stores need only element alignment.
#ifdef KVX_VEC_NEON
KVX_VEC_INLINE Float4 load(const float* p) {
    return vld1q_f32(p);
}
KVX_VEC_INLINE void store(float* p, Float4 v) {
    vst1q_f32(p, v);
}
KVX_VEC_INLINE Int4 load(const int32_t* p) {
    return vld1q_s32(p);
}
KVX_VEC_INLINE void store(int32_t* p, Int4 v) {
    vst1q_s32(p, v);
}
KVX_VEC_INLINE Short8 load(const int16_t* p) {
    return vld1q_s16(p);
}
KVX_VEC_INLINE void store(int16_t* p, Short8 v) {
    vst1q_s16(p, v);
}
KVX_VEC_INLINE Byte16 load(const int8_t* p) {
    return vld1q_s8(p);
}
KVX_VEC_INLINE void store(int8_t* p, Byte16 v) {
    vst1q_s8(p, v);
}
// The argument's type picks the vector type. An int literal gives Int4, and so does the sum of two
// int16_t values, because the sum is promoted to int; cast it back to int16_t to get Short8. A
// double matches no overload better than another and does not compile.
KVX_VEC_INLINE Float4 splat(float v) {
    return vdupq_n_f32(v);
}
KVX_VEC_INLINE Int4 splat(int32_t v) {
    return vdupq_n_s32(v);
}
KVX_VEC_INLINE Short8 splat(int16_t v) {
    return vdupq_n_s16(v);
}
KVX_VEC_INLINE Byte16 splat(int8_t v) {
    return vdupq_n_s8(v);
}
KVX_VEC_INLINE Float4 add(Float4 a, Float4 b) {
    return vaddq_f32(a, b);
}
KVX_VEC_INLINE Float4 zeroFloat4() {
    return vdupq_n_f32(0.0f);
}
// In-register 4 x 4 transpose: rows a, b, c, d become columns.
KVX_VEC_INLINE void transpose4(Float4& a, Float4& b, Float4& c, Float4& d) {
    // The four temporaries are complete before a is written, which makes the in-place update work.
    // The first stage pairs lanes: t0 = {a0, b0, a2, b2}, t1 = {a1, b1, a3, b3}, and t2, t3 do the
    // same with c and d.
    float32x4_t t0 = vtrn1q_f32(a, b);
    float32x4_t t1 = vtrn2q_f32(a, b);
    float32x4_t t2 = vtrn1q_f32(c, d);
    float32x4_t t3 = vtrn2q_f32(c, d);
    // The second stage moves 64-bit halves, so each pair travels as one unit: the low halves of t0
    // and t2 give {a0, b0, c0, d0}, their high halves {a2, b2, c2, d2}. That is why a and c come
    // from t0 and t2, and b and d from t1 and t3.
    a = vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(t0), vreinterpretq_f64_f32(t2)));
    b = vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(t1), vreinterpretq_f64_f32(t3)));
    c = vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(t0), vreinterpretq_f64_f32(t2)));
    d = vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(t1), vreinterpretq_f64_f32(t3)));
}
KVX_VEC_INLINE void transpose4(Int4& a, Int4& b, Int4& c, Int4& d) {
    int32x4_t t0 = vtrn1q_s32(a, b);
    int32x4_t t1 = vtrn2q_s32(a, b);
    int32x4_t t2 = vtrn1q_s32(c, d);
    int32x4_t t3 = vtrn2q_s32(c, d);
    a = vreinterpretq_s32_s64(vtrn1q_s64(vreinterpretq_s64_s32(t0), vreinterpretq_s64_s32(t2)));
    b = vreinterpretq_s32_s64(vtrn1q_s64(vreinterpretq_s64_s32(t1), vreinterpretq_s64_s32(t3)));
    c = vreinterpretq_s32_s64(vtrn2q_s64(vreinterpretq_s64_s32(t0), vreinterpretq_s64_s32(t2)));
    d = vreinterpretq_s32_s64(vtrn2q_s64(vreinterpretq_s64_s32(t1), vreinterpretq_s64_s32(t3)));
}
// Two 8 x 16-bit rows: interleave the low halves and the high halves.
KVX_VEC_INLINE Short8 zipLow(Short8 a, Short8 b) {
    return vzip1q_s16(a, b);
}
KVX_VEC_INLINE Short8 zipHigh(Short8 a, Short8 b) {
    return vzip2q_s16(a, b);
}
KVX_VEC_INLINE Int4 zipLow(Int4 a, Int4 b) {
    return vzip1q_s32(a, b);
}
KVX_VEC_INLINE Int4 zipHigh(Int4 a, Int4 b) {
    return vzip2q_s32(a, b);
}
// Joins the low 64-bit halves: {a0, a1, b0, b1}. Applied to the results of the 32-bit zips, it
// completes a transpose in two stages.
KVX_VEC_INLINE Int4 zipLow64(Int4 a, Int4 b) {
    return vreinterpretq_s32_s64(vzip1q_s64(vreinterpretq_s64_s32(a), vreinterpretq_s64_s32(b)));
}
KVX_VEC_INLINE Int4 zipHigh64(Int4 a, Int4 b) {
    return vreinterpretq_s32_s64(vzip2q_s64(vreinterpretq_s64_s32(a), vreinterpretq_s64_s32(b)));
}
// Reinterprets the 128 bits without converting numbers. After zipLow of a Short8 of 1s and one of
// 2s, each 32-bit lane reads 2 * 65536 + 1 = 131073 on a little-endian target.
KVX_VEC_INLINE Int4 asInt4(Short8 v) {
    return vreinterpretq_s32_s16(v);
}
KVX_VEC_INLINE Short8 asShort8(Int4 v) {
    return vreinterpretq_s16_s32(v);
}
// Interleaving stores and de-interleaving loads: lane i of vector k is element
// n * i + k of memory (n = 4 or 2).
KVX_VEC_INLINE void storeInterleave4(float* p, Float4 a, Float4 b, Float4 c, Float4 d) {
    float32x4x4_t v = {{a, b, c, d}};
    vst4q_f32(p, v);
}
KVX_VEC_INLINE void storeInterleave4(int16_t* p, Short8 a, Short8 b, Short8 c, Short8 d) {
    int16x8x4_t v = {{a, b, c, d}};
    vst4q_s16(p, v);
}
KVX_VEC_INLINE void storeInterleave4(int8_t* p, Byte16 a, Byte16 b, Byte16 c, Byte16 d) {
    int8x16x4_t v = {{a, b, c, d}};
    vst4q_s8(p, v);
}
// Reads 16 floats, 64 bytes, whatever the caller needs of them, so p must have that much readable.
// The int16_t and int8_t overloads also span 64 bytes.
KVX_VEC_INLINE void loadDeinterleave4(const float* p, Float4& a, Float4& b, Float4& c, Float4& d) {
    float32x4x4_t v = vld4q_f32(p);
    a = v.val[0], b = v.val[1], c = v.val[2], d = v.val[3];
}
// Four consecutive 4-lane vectors, transposed: lane k of each into vector k.
KVX_VEC_INLINE void loadTransposed4(const float* p, Float4& a, Float4& b, Float4& c, Float4& d) {
    // With 4 lanes, taking every fourth element is the same as transposing four rows: a receives
    // p[0], p[4], p[8], p[12].
    loadDeinterleave4(p, a, b, c, d);
}
KVX_VEC_INLINE void loadDeinterleave4(const int16_t* p, Short8& a, Short8& b, Short8& c, Short8& d) {
    int16x8x4_t v = vld4q_s16(p);
    a = v.val[0], b = v.val[1], c = v.val[2], d = v.val[3];
}
KVX_VEC_INLINE void loadDeinterleave4(const int8_t* p, Byte16& a, Byte16& b, Byte16& c, Byte16& d) {
    int8x16x4_t v = vld4q_s8(p);
    a = v.val[0], b = v.val[1], c = v.val[2], d = v.val[3];
}
KVX_VEC_INLINE void storeInterleave2(float* p, Float4 a, Float4 b) {
    float32x4x2_t v = {{a, b}};
    vst2q_f32(p, v);
}
#else
// V appears only in the return type, so callers must name it; T is deduced. The copy through
// memcpy keeps the load valid at element alignment, where dereferencing a V pointer would assume
// 16-byte alignment.
template <typename V, typename T>
KVX_VEC_INLINE V _load(const T* p) {
    V v;
    ::memcpy(&v, p, sizeof(V));
    return v;
}
template <typename V, typename T>
KVX_VEC_INLINE void _store(T* p, V v) {
    ::memcpy(p, &v, sizeof(V));
}
KVX_VEC_INLINE Float4 load(const float* p) {
    return _load<Float4>(p);
}
KVX_VEC_INLINE void store(float* p, Float4 v) {
    _store(p, v);
}
KVX_VEC_INLINE Int4 load(const int32_t* p) {
    return _load<Int4>(p);
}
KVX_VEC_INLINE void store(int32_t* p, Int4 v) {
    _store(p, v);
}
KVX_VEC_INLINE Short8 load(const int16_t* p) {
    return _load<Short8>(p);
}
KVX_VEC_INLINE void store(int16_t* p, Short8 v) {
    _store(p, v);
}
KVX_VEC_INLINE Byte16 load(const int8_t* p) {
    return _load<Byte16>(p);
}
KVX_VEC_INLINE void store(int8_t* p, Byte16 v) {
    _store(p, v);
}
KVX_VEC_INLINE Float4 splat(float v) {
    return Float4{v, v, v, v};
}
KVX_VEC_INLINE Int4 splat(int32_t v) {
    return Int4{v, v, v, v};
}
KVX_VEC_INLINE Short8 splat(int16_t v) {
    return Short8{v, v, v, v, v, v, v, v};
}
KVX_VEC_INLINE Byte16 splat(int8_t v) {
    return Byte16{v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v};
}
KVX_VEC_INLINE Float4 add(Float4 a, Float4 b) {
    return a + b;
}
KVX_VEC_INLINE Float4 zeroFloat4() {
    return Float4{0.0f, 0.0f, 0.0f, 0.0f};
}
KVX_VEC_INLINE void transpose4(Float4& a, Float4& b, Float4& c, Float4& d) {
    // Indices 0-3 pick lanes of the first operand and 4-7 lanes of the second, so 0, 4, 2, 6 gives
    // {a0, b0, a2, b2}, the same intermediate as the trn1 step of the ARM branch.
    Float4 t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    Float4 t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    Float4 t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6);
    Float4 t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
    a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    b = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    c = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}
KVX_VEC_INLINE void loadTransposed4(const float* p, Float4& a, Float4& b, Float4& c, Float4& d) {
    a = load(p);
    b = load(p + 4);
    c = load(p + 8);
    d = load(p + 12);
    transpose4(a, b, c, d);
}
KVX_VEC_INLINE void transpose4(Int4& a, Int4& b, Int4& c, Int4& d) {
    Int4 t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    Int4 t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    Int4 t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6);
    Int4 t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
    a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    b = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    c = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}
KVX_VEC_INLINE Short8 zipLow(Short8 a, Short8 b) {
    return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
}
KVX_VEC_INLINE Short8 zipHigh(Short8 a, Short8 b) {
    return __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
}
KVX_VEC_INLINE Int4 zipLow(Int4 a, Int4 b) {
    return __builtin_shufflevector(a, b, 0, 4, 1, 5);
}
KVX_VEC_INLINE Int4 zipHigh(Int4 a, Int4 b) {
    return __builtin_shufflevector(a, b, 2, 6, 3, 7);
}
// Indices 0, 1, 4, 5 keep each operand's low pair together, matching the 64-bit zip of the ARM
// branch.
KVX_VEC_INLINE Int4 zipLow64(Int4 a, Int4 b) {
    return __builtin_shufflevector(a, b, 0, 1, 4, 5);
}
KVX_VEC_INLINE Int4 zipHigh64(Int4 a, Int4 b) {
    return __builtin_shufflevector(a, b, 2, 3, 6, 7);
}
KVX_VEC_INLINE Int4 asInt4(Short8 v) {
    // A cast between vectors of equal size keeps the bits; it does not widen the 16-bit lanes.
    return (Int4)v;
}
KVX_VEC_INLINE Short8 asShort8(Int4 v) {
    return (Short8)v;
}
// L must equal the lane count of V, since it bounds both the lane index and the 4 * L elements
// written: 8 for Short8, 16 for Byte16. It cannot be deduced, so callers spell it out.
template <int L, typename V, typename T>
KVX_VEC_INLINE void _storeInterleave4(T* p, V a, V b, V c, V d) {
    for (int i = 0; i < L; ++i) {
        p[4 * i] = a[i];
        p[4 * i + 1] = b[i];
        p[4 * i + 2] = c[i];
        p[4 * i + 3] = d[i];
    }
}
template <int L, typename V, typename T>
KVX_VEC_INLINE void _loadDeinterleave4(const T* p, V& a, V& b, V& c, V& d) {
    // Each output is filled lane by lane, so its earlier content is lost only because L covers
    // every lane; a smaller L would leave old lanes behind.
    for (int i = 0; i < L; ++i) {
        a[i] = p[4 * i];
        b[i] = p[4 * i + 1];
        c[i] = p[4 * i + 2];
        d[i] = p[4 * i + 3];
    }
}
// Four floats each way are a 4 x 4 transpose, kept in registers.
KVX_VEC_INLINE void storeInterleave4(float* p, Float4 a, Float4 b, Float4 c, Float4 d) {
    // The vectors are passed by value, so transposing them here leaves the caller's unchanged.
    // Afterwards a holds {a0, b0, c0, d0}, the first four floats of the interleaved output.
    transpose4(a, b, c, d);
    store(p, a);
    store(p + 4, b);
    store(p + 8, c);
    store(p + 12, d);
}
KVX_VEC_INLINE void storeInterleave4(int16_t* p, Short8 a, Short8 b, Short8 c, Short8 d) {
    _storeInterleave4<8>(p, a, b, c, d);
}
KVX_VEC_INLINE void storeInterleave4(int8_t* p, Byte16 a, Byte16 b, Byte16 c, Byte16 d) {
    _storeInterleave4<16>(p, a, b, c, d);
}
KVX_VEC_INLINE void loadDeinterleave4(const float* p, Float4& a, Float4& b, Float4& c, Float4& d) {
    a = load(p);
    b = load(p + 4);
    c = load(p + 8);
    d = load(p + 12);
    transpose4(a, b, c, d);
}
KVX_VEC_INLINE void loadDeinterleave4(const int16_t* p, Short8& a, Short8& b, Short8& c, Short8& d) {
    _loadDeinterleave4<8>(p, a, b, c, d);
}
KVX_VEC_INLINE void loadDeinterleave4(const int8_t* p, Byte16& a, Byte16& b, Byte16& c, Byte16& d) {
    _loadDeinterleave4<16>(p, a, b, c, d);
}
KVX_VEC_INLINE void storeInterleave2(float* p, Float4 a, Float4 b) {
    // Writes 8 floats in the order a0, b0, a1, b1 and so on, as vst2q_f32 does.
    for (int i = 0; i < 4; ++i) {
        p[2 * i] = a[i];
        p[2 * i + 1] = b[i];
    }
}
#endif

// 64-bit moves for the half-width blocks of the copy kernels.
KVX_VEC_INLINE void move8Bytes(void* dst, const void* src) {
    // All 8 bytes are read into v before the first is written, so overlapping dst and src still
    // copy correctly, and neither pointer needs alignment.
    uint64_t v;
    ::memcpy(&v, src, 8);
    ::memcpy(dst, &v, 8);
}

} // namespace Vec
} // namespace VostraKVX

#endif
