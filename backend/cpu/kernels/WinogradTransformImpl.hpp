/*
 * Defines Winograd transforms for tile sizes 4, 6 and 8 as templates, then stamps them out as
 * named functions and lookup tables through macros. On the source side, sourceColumn turns K
 * points into K by applying a SourceMatrix through combine. On the destination side, destColumn
 * turns K points into H using sums and differences of paired points. Both work along one axis,
 * which the caller selects through the strides. The operation set O supplies the arithmetic, so
 * expanding the macros with another O and suffix gives the same algebra under separate names.
 */
#ifndef VOSTRAKVX_WINOGRADTRANSFORMIMPL_HPP
#define VOSTRAKVX_WINOGRADTRANSFORMIMPL_HPP

// The one-dimensional Winograd transforms over C4 vectors, written once over an
// operation set (FloatOps.hpp). The points are 0, 1, -1, 2, -2, 3, -3 and
// infinity, in that order; the matrices are not normalised (the weight
// transform carries the factors). Coefficients are compile-time constants:
// after unrolling, zero terms vanish and +-1 terms become plain additions.

#include <stddef.h>
#include "backend/cpu/kernels/FloatOps.hpp"

namespace VostraKVX {
namespace WinogradImpl {

// B^T per alpha: row r = output point, column i = input point.
template <int K>
struct SourceMatrix;
// Each row holds, from the constant term up, the coefficients of the product of (x - q) over the
// finite points q other than the row's own; the infinity row takes all finite points. Row 0 here
// is 1 - x^2, the negative of (x - 1)(x + 1), and the last row is x^3 - x.
template <>
struct SourceMatrix<4> {
    static constexpr float bt[4][4] = {{1, 0, -1, 0}, {0, 1, 1, 0}, {0, -1, 1, 0}, {0, -1, 0, 1}};
};
// For point 1 the product is x(x + 1)(x^2 - 4) = x^4 + x^3 - 4x^2 - 4x, which read from the
// constant term up is row 1: 0, -4, -4, 1, 1, 0.
template <>
struct SourceMatrix<6> {
    static constexpr float bt[6][6] = {{4, 0, -5, 0, 1, 0},   {0, -4, -4, 1, 1, 0}, {0, 4, -4, -1, 1, 0},
                                       {0, -2, -1, 2, 1, 0},  {0, 2, -1, -2, 1, 0}, {0, 4, 0, -5, 0, 1}};
};
// Row 0 is negated as in the 4-point matrix: 36 - 49x^2 + 14x^4 - x^6 is minus (x^2 - 1)(x^2 -
// 4)(x^2 - 9). Rescaling a row or flipping its sign requires the matching factor in the weight
// transform to change too.
template <>
struct SourceMatrix<8> {
    static constexpr float bt[8][8] = {
        {36, 0, -49, 0, 14, 0, -1, 0},   {0, 36, 36, -13, -13, 1, 1, 0}, {0, -36, 36, 13, -13, -1, 1, 0},
        {0, 18, 9, -20, -10, 2, 1, 0},   {0, -18, 9, 20, -10, -2, 1, 0}, {0, 12, 4, -15, -5, 3, 1, 0},
        {0, -12, 4, 15, -5, -3, 1, 0},   {0, -36, 0, 49, 0, -14, 0, 1}};
};

// Rows 2q-1 and 2q (points +p and -p) share their even terms and differ in the
// sign of their odd terms; the transforms rely on it.
template <int K>
constexpr bool sourcePairsShareTerms() {
    // The rows for 0 and infinity have no partner, so the walk starts at row 1 and stops before
    // row K - 1. For K = 8 it checks rows 1 and 2, 3 and 4, 5 and 6.
    for (int r = 1; r + 1 < K - 1; r += 2) {
        for (int i = 0; i < K; ++i) {
            float a = SourceMatrix<K>::bt[r][i], b = SourceMatrix<K>::bt[r + 1][i];
            if ((i % 2 == 0 && a != b) || (i % 2 == 1 && a != -b)) {
                return false;
            }
        }
    }
    return true;
}
// sourceColumn reads just the first row of each pair, so an edit to the second row alone would not
// reach the results. This check turns such an edit into a build error.
static_assert(sourcePairsShareTerms<4>() && sourcePairsShareTerms<6>() && sourcePairsShareTerms<8>(),
              "paired rows of B^T");

// Sum of c[i] * x[i] over the indices of one parity (0 even, 1 odd, 2 all).
template <class O, int K>
KVX_VEC_INLINE typename O::V combine(const float* c, const typename O::V* x, int parity) {
    // Returned as zero only if no coefficient is selected. Otherwise the first selected term
    // replaces it, which saves an addition.
    typename O::V acc = O::zero();
    bool first = true;
#pragma GCC unroll 8
    for (int i = 0; i < K; ++i) {
        const float ci = c[i];
        // On row 1 of the 6-point matrix, parity 0 keeps -4 * x[2] + x[4] and parity 1 keeps -4 *
        // x[1] + x[3].
        if ((parity != 2 && (i & 1) != parity) || ci == 0.0f) {
            continue;
        }
        if (first) {
            acc = ci == 1.0f ? x[i] : (ci == -1.0f ? O::neg(x[i]) : O::mulScalar(x[i], ci));
            first = false;
        } else if (ci == 1.0f) {
            acc = O::add(acc, x[i]);
        } else if (ci == -1.0f) {
            acc = O::sub(acc, x[i]);
        } else {
            acc = O::maddScalar(acc, x[i], ci);
        }
    }
    return acc;
}

// One column: K points at src (stride srcRow) to K points at dst (stride dstRow).
template <class O, int K>
KVX_VEC_INLINE void sourceColumn(const float* src, float* dst, size_t srcRow, size_t dstRow) {
    typedef typename O::V V;
    // All K points are loaded before the first store, so the results do not depend on the order of
    // the stores below.
    V x[K];
#pragma GCC unroll 8
    for (int i = 0; i < K; ++i) {
        x[i] = O::load(src + i * srcRow);
    }
    const auto& bt = SourceMatrix<K>::bt;
    // The row for point 0 stands alone, so it is summed over all indices at once.
    O::store(dst, combine<O, K>(bt[0], x, 2));
#pragma GCC unroll 4
    for (int r = 1; r + 1 < K - 1; r += 2) {
        // Each half is computed once and used twice. For K = 6 and r = 3, even is x[4] - x[2] and
        // odd is 2 * x[3] - 2 * x[1]; their sum is the value at point 2 and their difference the
        // value at -2.
        V even = combine<O, K>(bt[r], x, 0);
        V odd = combine<O, K>(bt[r], x, 1);
        O::store(dst + r * dstRow, O::add(even, odd));
        O::store(dst + (r + 1) * dstRow, O::sub(even, odd));
    }
    // The infinity row has no partner either and goes last, at row K - 1.
    O::store(dst + (K - 1) * dstRow, combine<O, K>(bt[K - 1], x, 2));
}

template <class O, int K>
KVX_VEC_INLINE void sourceTransform(const float* src, float* dst, size_t srcCol, size_t dstCol, size_t srcRow,
                                    size_t dstRow) {
    // One call transforms K columns along a single axis, reading and writing K * K vectors.
    for (int c = 0; c < K; ++c) {
        sourceColumn<O, K>(src + c * srcCol, dst + c * dstCol, srcRow, dstRow);
    }
}

// 12 tiles of one channel pack: each point block (12 tiles x 4 lanes) is
// transposed in place to 4 lanes x 12 tiles, then the 12 vectors of a block
// position are transformed across the K blocks.
// src: point-tile-lane (48 floats per point)  dst: row r at r * stride, lane-tile
template <class O, int K>
KVX_VEC_INLINE void sourcePackTransform(float* src, float* dst, size_t stride) {
    for (int i = 0; i < K; ++i) {
        float* block = src + 48 * i;
        // The block is rewritten in its own memory, so all 12 vectors must be loaded before any is
        // stored.
        Vec::Float4 v[12];
        for (int t = 0; t < 12; ++t) {
            v[t] = Vec::load(block + 4 * t);
        }
        // Group g holds tiles 4g to 4g + 3. After the transpose, v[4 * g + c] holds lane c of
        // those four tiles.
        for (int g = 0; g < 3; ++g) {
            Vec::transpose4(v[4 * g], v[4 * g + 1], v[4 * g + 2], v[4 * g + 3]);
        }
        for (int g = 0; g < 3; ++g) {
            for (int c = 0; c < 4; ++c) {
                // Tile t, lane c moves from 4 * t + c to 12 * c + t within the block: tile 5, lane
                // 2 goes from 22 to 29. The caller's src stays in this new order.
                Vec::store(block + 12 * c + 4 * g, v[4 * g + c]);
            }
        }
    }
    // This pass needs every block already reordered, since each column reads one vector from all K
    // blocks, 48 floats apart. The 12 columns write 48 consecutive floats to each output row, so a
    // stride below 48 would make rows overlap.
    for (int q = 0; q < 12; ++q) {
        sourceColumn<O, K>(src + 4 * q, dst + 4 * q, 48, stride);
    }
}

// A^T(K, H): row r, column i = p_i^r over the points 0, 1, -1, 2, -2, 3, -3,
// plus the infinity column (1 in the last row only). m(+p) and m(-p) enter as
// their sum s_p (even rows) and difference d_p (odd rows).
template <int K>
struct DestPowers {
    // powers[q][r] = p_q^r for the pair points p_q = 1, 2, 3.
    static constexpr float powers[3][7] = {
        {1, 1, 1, 1, 1, 1, 1}, {1, 2, 4, 8, 16, 32, 64}, {1, 3, 9, 27, 81, 243, 729}};
};

// Evaluates H outputs from K points. For K = 4 and H = 2 the results are m0 + m1 + m2 and m1 - m2
// + inf, where m1 and m2 are the values at points 1 and -1.
template <class O, int K, int H>
KVX_VEC_INLINE void destColumn(const float* src, float* dst, size_t srcRow, size_t dstRow) {
    typedef typename O::V V;
    // Leaving out 0 and infinity gives 1, 2 or 3 pairs for K = 4, 6 or 8.
    constexpr int pairs = (K - 2) / 2;
    V s[pairs], d[pairs];
    const V m0 = O::load(src);
#pragma GCC unroll 4
    // Pair q stands for the points q + 1 and -(q + 1), stored at rows 2q + 1 and 2q + 2. Each sum
    // and difference is formed once and shared by all output rows.
    for (int q = 0; q < pairs; ++q) {
        V plus = O::load(src + (2 * q + 1) * srcRow);
        V minus = O::load(src + (2 * q + 2) * srcRow);
        s[q] = O::add(plus, minus);
        d[q] = O::sub(plus, minus);
    }
    const V inf = O::load(src + (K - 1) * srcRow);
#pragma GCC unroll 8
    for (int r = 0; r < H; ++r) {
        V acc;
        // Every finite point to the power 0 is 1, so this row is a plain sum. It is also the one
        // row that takes m0, because higher powers of 0 vanish.
        if (r == 0) {
            acc = m0;
#pragma GCC unroll 4
            for (int q = 0; q < pairs; ++q) {
                acc = O::add(acc, s[q]);
            }
        } else {
            // An odd power changes sign with its point, so p and -p contribute p^r times their
            // difference; an even power gives p^r times their sum.
            const V* terms = (r & 1) ? d : s;
            // The first pair is 1 and -1, whose powers have size 1, so it needs no multiplication.
            acc = terms[0];
#pragma GCC unroll 4
            for (int q = 1; q < pairs; ++q) {
                // For K = 8 and r = 3 this builds d[0] + 8 * d[1] + 27 * d[2]. The power table
                // ends at exponent 6, so H may be at most 7.
                acc = O::maddScalar(acc, terms[q], DestPowers<K>::powers[q][r]);
            }
        }
        // The infinity point carries the highest coefficient, so it enters only the last output
        // row. Its place therefore depends on H, not on K.
        if (r == H - 1) {
            acc = O::add(acc, inf);
        }
        O::store(dst + r * dstRow, acc);
    }
}

template <class O, int K, int H, int J>
KVX_VEC_INLINE void destTransform(const float* src, float* dst, size_t srcCol, size_t dstCol, size_t srcRow,
                                  size_t dstRow) {
#pragma GCC unroll 8
    // J is a compile-time column count, so each member handles a fixed number of columns and the
    // caller picks the one that fits.
    for (int c = 0; c < J; ++c) {
        destColumn<O, K, H>(src + c * srcCol, dst + c * dstCol, srcRow, dstRow);
    }
}

} // namespace WinogradImpl
} // namespace VostraKVX

// Defines the destination transform of (K, H) over J columns, named
// KVXWinoDestTransform<K>x<H>Unroll<J><suffix>, over the operation set O.
#define KVX_WINO_DEST_FN(O, suffix, K, H, J)                                                                     \
    void KVXWinoDestTransform##K##x##H##Unroll##J##suffix(const float* src, float* dst, size_t, size_t,          \
                                                          size_t srcCol, size_t dstCol, size_t srcRow,           \
                                                          size_t dstRow) {                                       \
        WinogradImpl::destTransform<O, K, H, J>(src, dst, srcCol, dstCol, srcRow, dstRow);                       \
    }
// One member for each column count from 1 to K, here 4. These names are spelled out again in the
// matching row macro, so the two lists must agree.
#define KVX_WINO_DEST_FNS4(O, s, H)                                                                                \
    KVX_WINO_DEST_FN(O, s, 4, H, 1) KVX_WINO_DEST_FN(O, s, 4, H, 2) KVX_WINO_DEST_FN(O, s, 4, H, 3)                \
        KVX_WINO_DEST_FN(O, s, 4, H, 4)
// Six column counts for each H; KVX_WINO_DEST_ALL expands this for H = 2 to 5, giving 24 members.
#define KVX_WINO_DEST_FNS6(O, s, H)                                                                                \
    KVX_WINO_DEST_FN(O, s, 6, H, 1) KVX_WINO_DEST_FN(O, s, 6, H, 2) KVX_WINO_DEST_FN(O, s, 6, H, 3)                \
        KVX_WINO_DEST_FN(O, s, 6, H, 4) KVX_WINO_DEST_FN(O, s, 6, H, 5) KVX_WINO_DEST_FN(O, s, 6, H, 6)
// Eight column counts for each H; with H = 2 to 7 this gives 48 members, which with the 24 of size
// 6 and the 8 of size 4 make up the total of 80.
#define KVX_WINO_DEST_FNS8(O, s, H)                                                                                \
    KVX_WINO_DEST_FN(O, s, 8, H, 1) KVX_WINO_DEST_FN(O, s, 8, H, 2) KVX_WINO_DEST_FN(O, s, 8, H, 3)                \
        KVX_WINO_DEST_FN(O, s, 8, H, 4) KVX_WINO_DEST_FN(O, s, 8, H, 5) KVX_WINO_DEST_FN(O, s, 8, H, 6)            \
            KVX_WINO_DEST_FN(O, s, 8, H, 7) KVX_WINO_DEST_FN(O, s, 8, H, 8)
// All 80 members.
#define KVX_WINO_DEST_ALL(O, s)                                                                                    \
    KVX_WINO_DEST_FNS4(O, s, 2) KVX_WINO_DEST_FNS4(O, s, 3) KVX_WINO_DEST_FNS6(O, s, 2)                           \
        KVX_WINO_DEST_FNS6(O, s, 3) KVX_WINO_DEST_FNS6(O, s, 4) KVX_WINO_DEST_FNS6(O, s, 5)                       \
            KVX_WINO_DEST_FNS8(O, s, 2) KVX_WINO_DEST_FNS8(O, s, 3) KVX_WINO_DEST_FNS8(O, s, 4)                   \
                KVX_WINO_DEST_FNS8(O, s, 5) KVX_WINO_DEST_FNS8(O, s, 6) KVX_WINO_DEST_FNS8(O, s, 7)

// Table rows: entry 0 null, entry j the member over j columns.
#define KVX_WINO_DEST_ROW4(s, H)                                                                                   \
    { nullptr, KVXWinoDestTransform4x##H##Unroll1##s, KVXWinoDestTransform4x##H##Unroll2##s,                     \
      KVXWinoDestTransform4x##H##Unroll3##s, KVXWinoDestTransform4x##H##Unroll4##s }
// Seven entries, so that the index equals the column count and the null at 0 keeps the others in
// step.
#define KVX_WINO_DEST_ROW6(s, H)                                                                                   \
    { nullptr,                                KVXWinoDestTransform6x##H##Unroll1##s,                             \
      KVXWinoDestTransform6x##H##Unroll2##s, KVXWinoDestTransform6x##H##Unroll3##s,                             \
      KVXWinoDestTransform6x##H##Unroll4##s, KVXWinoDestTransform6x##H##Unroll5##s,                             \
      KVXWinoDestTransform6x##H##Unroll6##s }
// Nine entries for the same reason: index 8 is the full tile width.
#define KVX_WINO_DEST_ROW8(s, H)                                                                                   \
    { nullptr,                                KVXWinoDestTransform8x##H##Unroll1##s,                             \
      KVXWinoDestTransform8x##H##Unroll2##s, KVXWinoDestTransform8x##H##Unroll3##s,                             \
      KVXWinoDestTransform8x##H##Unroll4##s, KVXWinoDestTransform8x##H##Unroll5##s,                             \
      KVXWinoDestTransform8x##H##Unroll6##s, KVXWinoDestTransform8x##H##Unroll7##s,                             \
      KVXWinoDestTransform8x##H##Unroll8##s }
// Each table is indexed first by H and then by column count. The empty braces fill rows 0 and 1
// with null pointers so that H can be used directly as an index. The first dimension is K because
// H stops at K - 1. The functions named in the rows must already be declared, so KVX_WINO_DEST_ALL
// with the same suffix has to come first.
#define KVX_WINO_DEST_TABLES(s)                                                                                    \
    static const WinoDestTransformFn gWinoDestUnrollTransforms4##s[4][5] = {                                     \
        {}, {}, KVX_WINO_DEST_ROW4(s, 2), KVX_WINO_DEST_ROW4(s, 3)};                                             \
    static const WinoDestTransformFn gWinoDestUnrollTransforms6##s[6][7] = {                                     \
        {}, {}, KVX_WINO_DEST_ROW6(s, 2), KVX_WINO_DEST_ROW6(s, 3), KVX_WINO_DEST_ROW6(s, 4),                    \
        KVX_WINO_DEST_ROW6(s, 5)};                                                                               \
    static const WinoDestTransformFn gWinoDestUnrollTransforms8##s[8][9] = {                                     \
        {},                                                                                                      \
        {},                                                                                                      \
        KVX_WINO_DEST_ROW8(s, 2),                                                                                \
        KVX_WINO_DEST_ROW8(s, 3),                                                                                \
        KVX_WINO_DEST_ROW8(s, 4),                                                                                \
        KVX_WINO_DEST_ROW8(s, 5),                                                                                \
        KVX_WINO_DEST_ROW8(s, 6),                                                                                \
        KVX_WINO_DEST_ROW8(s, 7)};


// The three choosers of one operation set O, named <chooser><suffix>: its 80
// destination members and their tables, and its source transforms; the
// pairs they accept are the generic choosers'.
#define KVX_WINO_CHOOSERS(O, suffix)                                                                               \
    KVX_WINO_DEST_ALL(O, suffix)                                                                                   \
    KVX_WINO_DEST_TABLES(suffix)                                                                                   \
    void chooseWinoDestUnrollTransform##suffix(WinoDestTransformFn* funcs, int count, int k, int h) {            \
        KVXCopyWinoDestRow(funcs, count, k, h, gWinoDestUnrollTransforms4##suffix,                               \
                           gWinoDestUnrollTransforms6##suffix, gWinoDestUnrollTransforms8##suffix);              \
    }                                                                                                            \
    template <int K>                                                                                             \
    static void _source##suffix(const float* src, float* dst, size_t srcCol, size_t dstCol, size_t srcRow,       \
                                size_t dstRow) {                                                                 \
        WinogradImpl::sourceTransform<O, K>(src, dst, srcCol, dstCol, srcRow, dstRow);                           \
    }                                                                                                            \
    template <int K>                                                                                             \
    static void _sourcePack##suffix(float* src, float* dst, size_t stride) {                                     \
        WinogradImpl::sourcePackTransform<O, K>(src, dst, stride);                                               \
    }                                                                                                            \
    WinoSourceTransformFn chooseWinoSourceTransform##suffix(int k, int w) {                                      \
        if (chooseWinoSourceTransform(k, w) == nullptr) {                                                        \
            return nullptr;                                                                                      \
        }                                                                                                        \
        return k == 4 ? _source##suffix<4> : (k == 6 ? _source##suffix<6> : _source##suffix<8>);                \
    }                                                                                                            \
    WinoSourcePackTransformFn chooseWinoSourcePackTransform##suffix(int k, int w, int ePack, int lPack,          \
                                                                     int pack) {                                 \
        if (chooseWinoSourcePackTransform(k, w, ePack, lPack, pack) == nullptr) {                                \
            return nullptr;                                                                                      \
        }                                                                                                        \
        return k == 4 ? _sourcePack##suffix<4> : (k == 6 ? _sourcePack##suffix<6> : _sourcePack##suffix<8>);    \
    }

#endif
