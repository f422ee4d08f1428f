/*
 * Packs float matrices and multiplies them on the CPU, dense and sparse, with further kernels for
 * matrix-vector products and for combining blocks of 4-float vectors. On the dense path A is
 * packed into depth rows of columns and B into blocks of 8 channels; the tile, remainder and
 * in-place entries turn the byte strides in parameter into float strides and share tileColumns.
 * The sparse entries share sparseProduct, which replays one set of values, counts and deltas over
 * every block of columns. Nothing is kept between calls, so B must be packed before a dense
 * product, and A too unless it is read in place.
 */
#include "backend/cpu/kernels/MatMulKernels.hpp"

#include <string.h>
#include <algorithm>
#include "backend/cpu/kernels/KVXVector.hpp"

namespace VostraKVX {

using Vec::Float4;

namespace {

// Lane-wise maximum. In the portable branch a lane changes only when the comparison holds, so a
// NaN in a is passed through.
KVX_VEC_INLINE Float4 maxOf(Float4 a, Float4 lo) {
#ifdef KVX_VEC_NEON
    return vmaxq_f32(a, lo);
#else
    return a < lo ? lo : a;
#endif
}
KVX_VEC_INLINE Float4 minOf(Float4 a, Float4 hi) {
#ifdef KVX_VEC_NEON
    return vminq_f32(a, hi);
#else
    return a > hi ? hi : a;
#endif
}

// COLS columns of packed A (aStride floats per depth step) against every
// channel group of packed B (bBlock floats between 8-channel blocks). With
// BLOCKED, A is read in place from a channel-blocked plane instead: column y,
// depth k at A[(k / 4) * aStride + y * 4 + k % 4].
template <int COLS, bool BLOCKED = false>
void tileColumns(float* C, const float* A, size_t aStride, const float* B, size_t l, size_t hC4, size_t cStride,
                 size_t bBlock, const float* post, const float* bias) {
    // Floats between neighbouring columns at one depth: 4 in a channel-blocked plane, where a
    // column's four depths lie side by side, and 1 in packed A.
    constexpr size_t columnStep = BLOCKED ? 4 : 1;
    Float4 mult = Vec::zeroFloat4(), lo = mult, hi = mult;
    if (post != nullptr) {
        mult = Vec::splat(post[1]);
        lo = Vec::splat(post[2]);
        hi = Vec::splat(post[3]);
    }
    // g counts groups of 4 channels and each pass handles two of them. With hC4 = 5 the passes
    // start at g = 0, 2 and 4, and the last has a single group.
    for (size_t g = 0; g < hC4; g += 2) {
        const bool pair = g + 1 < hC4;
        Float4 acc0[COLS], acc1[COLS];
        for (int y = 0; y < COLS; ++y) {
            acc0[y] = Vec::zeroFloat4();
            acc1[y] = Vec::zeroFloat4();
        }
        // B advances one 8-channel block per two groups, hence g / 2; bBlock also covers the extra
        // floats that may follow a block's l * 8 weights.
        const float* b = B + (g / 2) * bBlock;
        const float* a = A;
        for (size_t k = 0; k < l; ++k, b += 8) {
            Float4 w0 = Vec::load(b);
            // For a lone last group w0 stands in for w1, so the block's upper half is not read.
            // acc1 is still computed but never stored.
            Float4 w1 = pair ? Vec::load(b + 4) : w0;
            for (int y = 0; y < COLS; ++y) {
                // In place, a stays at the start and the index does the walking: depth 6 of column
                // 2 is at aStride + 2 * 4 + 2. Packed A instead moves a by aStride after every
                // depth.
                Float4 s = Vec::splat(BLOCKED ? a[(k / 4) * aStride + y * columnStep + k % 4] : a[y]);
                acc0[y] = acc0[y] + w0 * s;
                acc1[y] = acc1[y] + w1 * s;
            }
            if (!BLOCKED) {
                a += aStride;
            }
        }
        // A null post skips bias and clamp together, so bias is not touched then. With post set,
        // bias must be valid and padded to whole groups of 4: h = 5 gives two groups and reads 8
        // floats.
        if (post != nullptr) {
            Float4 b0 = Vec::load(bias + g * 4) * mult;
            Float4 b1 = pair ? Vec::load(bias + g * 4 + 4) * mult : b0;
            for (int y = 0; y < COLS; ++y) {
                // The scaled bias has to be added before clamping, otherwise the stored value
                // could leave the range lo to hi.
                acc0[y] = minOf(maxOf(acc0[y] + b0, lo), hi);
                acc1[y] = minOf(maxOf(acc1[y] + b1, lo), hi);
            }
        }
        float* c0 = C + g * cStride;
        for (int y = 0; y < COLS; ++y) {
            Vec::store(c0 + y * 4, acc0[y]);
        }
        // The second group goes one cStride further on, and only if it exists; storing it for a
        // lone group would write past the last channel group of C.
        if (pair) {
            for (int y = 0; y < COLS; ++y) {
                Vec::store(c0 + cStride + y * 4, acc1[y]);
            }
        }
    }
}

} // namespace

// These sizes are tied to the kernels: 12 is the column count and packed stride that
// KVXMatMulFloatTile12x8 assumes, and 8 is the block width KVXPackMatMulFloatB produces. Change
// them together.
void KVXMatMulFloatShape(int* eP, int* lP, int* hP) {
    *eP = 12;
    *lP = 1;
    *hP = 8;
}

// The 16 columns equal the accumulator capacity in sparseColumns, and 4 is the channel group of
// the grouped sparse kernel.
void KVXSparseMatMulFloatShape(int* eP, int* lP, int* hP) {
    *eP = 16;
    *lP = 1;
    *hP = 4;
}

// src: per source (depth/4)-(column)-(depth%4)   dst: depth-column (eDest columns per depth step)
void KVXPackMatMulFloatA(float* dst, const float** sources, const int32_t* info, const int32_t* el) {
    // eReal is the source's column count per plane of 4 depths, while eDest is the row width of
    // the packed tile; they are independent strides.
    const int number = info[0], eReal = info[1], eDest = info[2], offset = info[3];
    for (int n = 0; n < number; ++n) {
        const float* src = sources[n];
        const int e = el[4 * n], l = el[4 * n + 1], eOffset = el[4 * n + 2], lOffset = el[4 * n + 3];
        // Several sources can fill separate rectangles of one tile. With eDest = 12, lOffset = 4
        // and eOffset = 3, this source starts at float 4 * 12 + 3 = 51.
        float* d = dst + (size_t)lOffset * eDest + eOffset;
        // offset is counted in 4-float pixels, so 1 means adjacent columns and 2 means every other
        // one.
        const size_t columnStep = (size_t)offset * 4;
        const int lC4 = l / 4;
        for (int x = 0; x < lC4; ++x) {
            const float* s = src + (size_t)x * eReal * 4;
            float* dd = d + (size_t)x * 4 * eDest;
            int y = 0;
            if (columnStep == 4) {
                // Adjacent pixels: one transposing load of four (a single instruction on NEON).
                for (; y + 3 < e; y += 4) {
                    Float4 v0, v1, v2, v3;
                    Vec::loadTransposed4(s + y * 4, v0, v1, v2, v3);
                    Vec::store(dd + y, v0);
                    Vec::store(dd + eDest + y, v1);
                    Vec::store(dd + 2 * eDest + y, v2);
                    Vec::store(dd + 3 * eDest + y, v3);
                }
            }
            // Serves columns that are not adjacent. After the adjacent-pixel loop fewer than four
            // columns remain, so this loop is then skipped.
            for (; y + 3 < e; y += 4) {
                Float4 v0 = Vec::load(s + y * columnStep);
                Float4 v1 = Vec::load(s + (y + 1) * columnStep);
                Float4 v2 = Vec::load(s + (y + 2) * columnStep);
                Float4 v3 = Vec::load(s + (y + 3) * columnStep);
                Vec::transpose4(v0, v1, v2, v3);
                Vec::store(dd + y, v0);
                Vec::store(dd + eDest + y, v1);
                Vec::store(dd + 2 * eDest + y, v2);
                Vec::store(dd + 3 * eDest + y, v3);
            }
            for (; y < e; ++y) {
                for (int i = 0; i < 4; ++i) {
                    dd[i * eDest + y] = s[y * columnStep + i];
                }
            }
        }
        // The last, partial depth block: whole 4-lane pixels are read (blocks are
        // padded to 4 lanes), only its real depths are written.
        const int rest = l - lC4 * 4;
        if (rest > 0) {
            const float* s = src + (size_t)lC4 * eReal * 4;
            float* dd = d + (size_t)lC4 * 4 * eDest;
            int y = 0;
            for (; y + 3 < e; y += 4) {
                Float4 v[4] = {Vec::load(s + y * columnStep), Vec::load(s + (y + 1) * columnStep),
                               Vec::load(s + (y + 2) * columnStep), Vec::load(s + (y + 3) * columnStep)};
                Vec::transpose4(v[0], v[1], v[2], v[3]);
                // All four lanes were transposed, but for l = 6 only depths 4 and 5 are stored.
                // Writing the padding lanes would spill into rows outside this source's rectangle.
                for (int i = 0; i < rest; ++i) {
                    Vec::store(dd + i * eDest + y, v[i]);
                }
            }
            for (; y < e; ++y) {
                for (int i = 0; i < rest; ++i) {
                    dd[i * eDest + y] = s[y * columnStep + i];
                }
            }
        }
    }
}

// src: h rows of l   dst: h/8-l-8 (whole 8 x 8 squares only)
void KVXTransposePack8Float(float* dst, const float* src, size_t l, size_t h) {
    for (size_t b = 0; b < h / 8; ++b) {
        for (size_t k8 = 0; k8 < l / 8; ++k8) {
            for (int jr = 0; jr < 2; ++jr) {
                for (int kr = 0; kr < 2; ++kr) {
                    // Each 8 x 8 square is done as four 4 x 4 transposes: jr picks the upper or
                    // lower four channels, kr the first or last four depths.
                    const float* s = src + (b * 8 + jr * 4) * l + k8 * 8 + kr * 4;
                    Float4 v0 = Vec::load(s), v1 = Vec::load(s + l), v2 = Vec::load(s + 2 * l),
                           v3 = Vec::load(s + 3 * l);
                    Vec::transpose4(v0, v1, v2, v3);
                    // Depth selects the row of 8 and channel the lane within it. For b = 0, k8 =
                    // 0, jr = 1, kr = 1 the target is float 4 * 8 + 4 = 36, which is depth 4,
                    // channel 4.
                    float* d = dst + b * 8 * l + (k8 * 8 + kr * 4) * 8 + jr * 4;
                    Vec::store(d, v0);
                    Vec::store(d + 8, v1);
                    Vec::store(d + 16, v2);
                    Vec::store(d + 24, v3);
                }
            }
        }
    }
}

// src: l-h (or h-l transposed)   dst: h/8-l-8, missing channels 0
void KVXPackMatMulFloatB(float* dst, const float* src, size_t h, size_t l, bool transpose) {
    const size_t full = h / 8, rest = h % 8;
    // Clearing must come before any copying, because the last block is only partly written. With h
    // = 10, lanes 2 to 7 of the second block keep these zeros.
    if (rest != 0) {
        ::memset(dst, 0, sizeof(float) * (full + 1) * 8 * l);
    }
    if (!transpose) {
        for (size_t b = 0; b < full; ++b) {
            for (size_t k = 0; k < l; ++k) {
                ::memcpy(dst + b * 8 * l + k * 8, src + k * h + 8 * b, 8 * sizeof(float));
            }
        }
        if (rest != 0) {
            for (size_t k = 0; k < l; ++k) {
                ::memcpy(dst + full * 8 * l + k * 8, src + k * h + 8 * full, rest * sizeof(float));
            }
        }
        return;
    }
    size_t lDone = 0;
    // The vector path covers whole 8 x 8 squares only. lDone records how many depths it finished,
    // so l = 13 leaves depths 8 to 12 to the scalar loops; if it did not run, lDone stays 0.
    if (h >= 8 && l >= 8) {
        KVXTransposePack8Float(dst, src, l, h);
        lDone = l / 8 * 8;
    }
    // Channels beyond the last full block were not touched by the square transpose, so they are
    // copied over every depth.
    for (size_t c = full * 8; c < h; ++c) {
        for (size_t k = 0; k < l; ++k) {
            dst[(c / 8) * 8 * l + k * 8 + c % 8] = src[c * l + k];
        }
    }
    // Full-block channels need only the depths from lDone on. Together with the loop above, each
    // source element is then written exactly once.
    for (size_t c = 0; c < full * 8; ++c) {
        for (size_t k = lDone; k < l; ++k) {
            dst[(c / 8) * 8 * l + k * 8 + c % 8] = src[c * l + k];
        }
    }
}

void KVXMatMulFloatTile12x8(float* C, const float* A, const float* B, const size_t* parameter,
                            const float* postParameters, const float* bias) {
    // Channels round up to groups of 4, so h = 10 computes and stores 12 channels; C needs room
    // for the padded ones.
    const size_t l = parameter[1], hC4 = (parameter[2] + 3) / 4, cStride = parameter[3] / sizeof(float);
    const size_t bBlock = l * 8 + parameter[5] / sizeof(float);
    // The depth stride is fixed at 12 floats here; parameter[0] is not consulted, unlike in the
    // remainder functions.
    tileColumns<12>(C, A, 12, B, l, hC4, cStride, bBlock, postParameters, bias);
}

namespace {
// The greedy 8 / 4 / 1 column blocks of the remainder; with BLOCKED, A in place.
template <bool BLOCKED>
void remainderColumns(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter,
                      const float* postParameters, const float* bias) {
    const size_t aStride = parameter[0] / sizeof(float), l = parameter[1], hC4 = (parameter[2] + 3) / 4;
    const size_t cStride = parameter[3] / sizeof(float), bBlock = l * 8 + parameter[5] / sizeof(float);
    while (eSize > 0) {
        // Eleven columns run as 8, 1, 1, 1 and seven as 4, 1, 1, 1. The final width of 1
        // guarantees the loop reaches zero for every eSize.
        size_t block = eSize >= 8 ? 8 : (eSize >= 4 ? 4 : 1);
        if (block == 8) {
            tileColumns<8, BLOCKED>(C, A, aStride, B, l, hC4, cStride, bBlock, postParameters, bias);
        } else if (block == 4) {
            tileColumns<4, BLOCKED>(C, A, aStride, B, l, hC4, cStride, bBlock, postParameters, bias);
        } else {
            tileColumns<1, BLOCKED>(C, A, aStride, B, l, hC4, cStride, bBlock, postParameters, bias);
        }
        // Moves to the next columns within the same tile or plane. The depth stride stays aStride
        // whatever the block width, so narrower blocks still read the same layout.
        A += block * (BLOCKED ? 4 : 1);
        C += block * 4;
        eSize -= block;
    }
}
} // namespace

// Expects A packed by columns, with the distance between depth steps taken from parameter[0], so a
// partly filled tile keeps its full row width.
void KVXMatMulFloatRemain(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter,
                          const float* postParameters, const float* bias) {
    remainderColumns<false>(C, A, B, eSize, parameter, postParameters, bias);
}

void KVXMatMulFloatBlocked(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter,
                           const float* postParameters, const float* bias) {
    remainderColumns<true>(C, A, B, eSize, parameter, postParameters, bias);
}

// blockOC is both request and answer: 8 comes back as 4 and 6 as 1. The weights must be encoded
// for the returned block size, since it decides how many channels share a count.
void KVXSelectSparseMatMulFloat(int* blockOC, SparseMatMulFn* kernelOut) {
    if (*blockOC > 0 && *blockOC % 4 == 0) {
        *blockOC = 4;
        *kernelOut = KVXSparseMatMulFloatBlock4;
    } else {
        *blockOC = 1;
        *kernelOut = KVXSparseMatMulFloatBlock1;
    }
}

namespace {

// One column block of the sparse product; `group` channels share a count.
void sparseColumns(float* C, const float* A, int cols, const float* values, size_t h, size_t cStride,
                   const float* post, const float* bias, const int32_t* counts, const int32_t* deltas,
                   bool grouped) {
    // post is read unconditionally, so it must not be null here. bias may be null, and it is added
    // without the multiplier the dense kernels apply.
    const float lo = post[2], hi = post[3];
    // The first delta places A on the first nonzero's depth row. Every later delta is applied
    // after a product and leads to the next nonzero, across channels too, so one more delta is
    // read than there are nonzeros.
    A += deltas[0];
    ++deltas;
    size_t oc = 0;
    if (grouped) {
        // Grouped weights still end in single channels when h is not a multiple of 4: h = 10
        // consumes two shared counts, then one count each for channels 8 and 9.
        for (; oc + 4 <= h; oc += 4) {
            // Room for 16 columns is a hard limit on cols.
            float acc[16][4];
            for (int x = 0; x < cols; ++x) {
                for (int i = 0; i < 4; ++i) {
                    acc[x][i] = bias == nullptr ? 0.0f : bias[oc + i];
                }
            }
            // A count of zero is valid: no value or delta is consumed and the output is the
            // clamped bias.
            for (int32_t n = *counts++; n > 0; --n) {
                for (int x = 0; x < cols; ++x) {
                    for (int i = 0; i < 4; ++i) {
                        acc[x][i] = acc[x][i] + A[x] * values[i];
                    }
                }
                values += 4;
                A += *deltas++;
            }
            float* c = C + (oc / 4) * cStride;
            for (int x = 0; x < cols; ++x) {
                for (int i = 0; i < 4; ++i) {
                    c[x * 4 + i] = std::max(std::min(acc[x][i], hi), lo);
                }
            }
        }
    }
    for (; oc < h; ++oc) {
        float acc[16];
        for (int x = 0; x < cols; ++x) {
            acc[x] = bias == nullptr ? 0.0f : bias[oc];
        }
        for (int32_t n = *counts++; n > 0; --n) {
            for (int x = 0; x < cols; ++x) {
                acc[x] = acc[x] + A[x] * values[0];
            }
            values += 1;
            A += *deltas++;
        }
        // Single channels still land in the 4-lane layout: channel 9 goes to group 2, lane 1, with
        // consecutive columns 4 floats apart.
        float* c = C + (oc / 4) * cStride + oc % 4;
        for (int x = 0; x < cols; ++x) {
            c[x * 4] = std::max(std::min(acc[x], hi), lo);
        }
    }
}

void sparseProduct(float* C, const float* A, const float* values, size_t eSize, const size_t* parameter,
                   const float* post, const float* bias, const int32_t* counts, const int32_t* deltas,
                   bool grouped) {
    const size_t aStep = parameter[0] / sizeof(float), l = parameter[1], h = parameter[2];
    const size_t cStride = parameter[3] / sizeof(float);
    // The full tile width is A's depth stride in floats, so it must not exceed the 16 columns
    // sparseColumns can hold.
    const size_t tile = aStep;
    // The check for a positive tile prevents an endless loop when the stride is 0, since eSize
    // would never shrink.
    while (eSize >= tile && tile > 0) {
        sparseColumns(C, A, (int)tile, values, h, cStride, post, bias, counts, deltas, grouped);
        // A full tile holds aStep columns for each of l depths, so the next begins aStep * l
        // floats later. values, counts and deltas are passed by value and restart for each block.
        A += aStep * l;
        C += tile * 4;
        eSize -= tile;
    }
    // Fewer than 16 columns remain after full tiles, so these widths cover them by their bits: 13
    // runs as 8, 4, 1. A moves by columns only, as all of them share one tile.
    for (int width : {8, 4, 2, 1}) {
        if (eSize & (size_t)width) {
            sparseColumns(C, A, width, values, h, cStride, post, bias, counts, deltas, grouped);
            A += width;
            C += width * 4;
        }
    }
}

} // namespace

void KVXSparseMatMulFloatBlock1(float* C, const float* A, const float* values, size_t eSize,
                                const size_t* parameter, const float* postParameters, const float* bias,
                                const int32_t* counts, const int32_t* deltas) {
    sparseProduct(C, A, values, eSize, parameter, postParameters, bias, counts, deltas, false);
}

void KVXSparseMatMulFloatBlock4(float* C, const float* A, const float* values, size_t eSize,
                                const size_t* parameter, const float* postParameters, const float* bias,
                                const int32_t* counts, const int32_t* deltas) {
    sparseProduct(C, A, values, eSize, parameter, postParameters, bias, counts, deltas, true);
}

// Multiplies A by the vector B, giving one output per row y of the product. Threads interleave by
// numberThread, which must be positive; C is complete only after every tId from 0 to numberThread
// - 1 has run.
void KVXMatMulFloatSingleRow(const float* A, const float* B, float* C, const float* bias,
                             const SingleMatMulParam* param, size_t tId) {
    const int e = param->e, l = param->l, step = param->numberThread;
    const float bias0 = bias == nullptr ? 0.0f : bias[0];
    if (!param->transposeA) {
        for (int y = (int)tId; y < e; y += step) {
            const float* a = A + (size_t)y * l;
            Float4 sum = Vec::zeroFloat4();
            int k = 0;
            for (; k + 3 < l; k += 4) {
                sum = sum + Vec::load(a + k) * Vec::load(B + k);
            }
            float total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
            for (; k < l; ++k) {
                total = total + a[k] * B[k];
            }
            C[y] = total + bias0;
        }
        return;
    }
    // Transposed A stores the e outputs of one depth side by side, so four outputs accumulate at
    // once and no horizontal sum is needed.
    for (int g = (int)tId; g < e / 4; g += step) {
        Float4 sum = Vec::splat(bias0);
        for (int k = 0; k < l; ++k) {
            sum = sum + Vec::load(A + (size_t)k * e + g * 4) * Vec::splat(B[k]);
        }
        Vec::store(C + g * 4, sum);
    }
    // The e % 4 outputs left over belong to thread 0 alone, so no two threads write them. For e =
    // 10 these are outputs 8 and 9.
    if (tId == 0) {
        for (int y = e / 4 * 4; y < e; ++y) {
            float total = bias0;
            for (int k = 0; k < l; ++k) {
                total = total + A[(size_t)k * e + y] * B[k];
            }
            C[y] = total;
        }
    }
}

// Multiplies the row vector A by B, giving h outputs, each with its own bias entry rather than the
// single bias[0] of the row variant.
void KVXMatMulFloatSingleColumn(const float* A, const float* B, float* C, const float* bias,
                                const SingleMatMulParam* param, size_t tId) {
    const int l = param->l, h = param->h, step = param->numberThread;
    if (!param->transposeB) {
        // Threads take turns on stripes of 16 outputs, and the leftovers below are dealt singly.
        // With h = 38 and two threads, thread 0 gets stripe 0 and outputs 32, 34 and 36.
        for (int j = (int)tId; j < h / 16; j += step) {
            Float4 acc[4];
            for (int i = 0; i < 4; ++i) {
                acc[i] = bias == nullptr ? Vec::zeroFloat4() : Vec::load(bias + j * 16 + i * 4);
            }
            for (int k = 0; k < l; ++k) {
                Float4 a = Vec::splat(A[k]);
                const float* b = B + (size_t)k * h + j * 16;
                for (int i = 0; i < 4; ++i) {
                    acc[i] = acc[i] + Vec::load(b + i * 4) * a;
                }
            }
            for (int i = 0; i < 4; ++i) {
                Vec::store(C + j * 16 + i * 4, acc[i]);
            }
        }
        for (int c = h / 16 * 16 + (int)tId; c < h; c += step) {
            float total = bias == nullptr ? 0.0f : bias[c];
            for (int k = 0; k < l; ++k) {
                total = total + A[k] * B[(size_t)k * h + c];
            }
            C[c] = total;
        }
        return;
    }
    // With transposed B the l weights of an output are contiguous, so each output is a plain dot
    // product.
    for (int c = (int)tId; c < h; c += step) {
        const float* b = B + (size_t)c * l;
        float total = bias == nullptr ? 0.0f : bias[c];
        for (int k = 0; k < l; ++k) {
            total = total + A[k] * b[k];
        }
        C[c] = total;
    }
}

// Updates c12, c21 and c22 in place; c11 and x are only read, and all five use cStride. For c11 =
// 1, c12 = 2, c21 = 3, c22 = 4 and x = 5, t is 7, and the results are c21 = 10, c22 = 14 and c12 =
// 12.
void KVXStrassenMergeC4Float(float* c11, float* c12, float* c21, float* c22, const float* x, size_t cStride,
                             size_t eSub, size_t hSub) {
    for (size_t y = 0; y < hSub; ++y) {
        const size_t row = y * cStride;
        for (size_t v = 0; v < eSub; ++v) {
            const size_t at = row + v * 4;
            Float4 t = Vec::load(c12 + at) + Vec::load(x + at);
            // The old c22 is kept because c12 needs it after c22 has been overwritten.
            Float4 oldC22 = Vec::load(c22 + at);
            Float4 newC21 = Vec::load(c21 + at) + t;
            Vec::store(c21 + at, newC21);
            Vec::store(c22 + at, oldC22 + newC21);
            Vec::store(c12 + at, (t + oldC22) + Vec::load(c11 + at));
        }
    }
}

// Element (i, j) of D sums S(m, j) * T(m, i) over m, so T acts transposed on the rows of S. D must
// not overlap S, as later sums reread elements of S after parts of D are stored.
void KVXMatrixProdLeftFloatUnit(const float* S, const float* T, float* D, size_t a, size_t b, size_t k,
                                size_t length) {
    const size_t unit = length * 4;
    for (size_t i = 0; i < b; ++i) {
        for (size_t j = 0; j < a; ++j) {
            float* d = D + (i * a + j) * unit;
            for (size_t v = 0; v < length; ++v) {
                Float4 sum = Vec::zeroFloat4();
                for (size_t m = 0; m < k; ++m) {
                    sum = sum + Vec::load(S + (m * a + j) * unit + v * 4) * Vec::splat(T[m * b + i]);
                }
                Vec::store(d + v * 4, sum);
            }
        }
    }
}

void KVXMatrixProdRightFloatUnit(const float* S, const float* T, float* D, size_t a, size_t b, size_t k,
                                 size_t length) {
    const size_t unit = length * 4;
    for (size_t i = 0; i < b; ++i) {
        for (size_t j = 0; j < a; ++j) {
            float* d = D + (i * a + j) * unit;
            for (size_t v = 0; v < length; ++v) {
                Float4 sum = Vec::zeroFloat4();
                for (size_t m = 0; m < k; ++m) {
                    // S is walked along row i, with k elements per row, whereas the left variant
                    // walks down column j with a elements per row.
                    sum = sum + Vec::load(S + (i * k + m) * unit + v * 4) * Vec::splat(T[m * b + j]);
                }
                Vec::store(d + v * 4, sum);
            }
        }
    }
}

// Passes c on as the summation length and n as the number of 4-float vectors per element.
void KVXMatrixProdLeftFloat(const float* S, const float* T, float* D, size_t a, size_t b, size_t c, size_t n) {
    KVXMatrixProdLeftFloatUnit(S, T, D, a, b, c, n);
}

void KVXMatrixProdRightFloat(const float* S, const float* T, float* D, size_t a, size_t b, size_t c, size_t n) {
    KVXMatrixProdRightFloatUnit(S, T, D, a, b, c, n);
}

} // namespace VostraKVX
