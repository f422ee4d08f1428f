// The generic 8-bit tile's input packer with Advanced SIMD: adjacent source
// columns of four quads of one depth block are a 4 x 4 transpose of 4-byte
// units, one interleaving store per whole tile; any other quad (also of
// sources whose columns are every other quad) goes four columns per load.
// Plain headers only.

#include "backend/cpu/kernels/PackInt8Kernels.hpp"

#if !defined(__aarch64__)
#error "PackInt8Kernels_neon.cpp is built for aarch64 only"
#endif
#include <arm_neon.h>
#include <string.h>

namespace VostraKVX {

namespace {

const ptrdiff_t kColumns = kTileInt8Generic.columns;
const ptrdiff_t kDepth = kTileInt8Generic.depthBytes;

// Columns [j, j + run) of the four rows into one tile, starting at column col.
inline void copyRun(int8_t* tile, const int8_t* const* rows, ptrdiff_t j, ptrdiff_t col, ptrdiff_t run) {
    for (ptrdiff_t k = 0; k < run; ++k) {
        for (int q = 0; q < 4; ++q) {
            ::memcpy(tile + (col + k) * kDepth + 4 * q, rows[q] + 4 * (j + k), 4);
        }
    }
}

// One quad of columns [0, e) of a row (columns `offset` quads apart) into its
// 4-byte slot of every column: four lanes stored at the 16-byte column pitch.
inline void packQuad4x16(int8_t* step, const int8_t* row, ptrdiff_t e, ptrdiff_t eOffset, ptrdiff_t eDest,
                     ptrdiff_t offset) {
    ptrdiff_t tile = eOffset / kColumns, col = eOffset % kColumns, j = 0;
    auto plain = [&](ptrdiff_t run) {
        for (ptrdiff_t k = 0; k < run; ++k) {
            ::memcpy(step + tile * eDest + (col + k) * kDepth, row + 4 * (j + k) * offset, 4);
        }
        j += run;
        col = 0;
        ++tile;
    };
    if (col != 0) {
        plain(kColumns - col < e ? kColumns - col : e);
    }
    // A pair load of every other column reads one quad past the fourth
    // column: it stays inside the row while a fifth column follows.
    const ptrdiff_t last = offset == 1 ? e : e - 1;
    for (; j + kColumns <= last; j += kColumns, ++tile) {
        const uint32x4_t v = offset == 1 ? vreinterpretq_u32_s8(vld1q_s8(row + 4 * j))
                                         : vld2q_u32((const uint32_t*)(const void*)(row + 8 * j)).val[0];
        uint32_t* to = (uint32_t*)(void*)(step + tile * eDest);
        vst1q_lane_u32(to, v, 0);
        vst1q_lane_u32(to + 4, v, 1);
        vst1q_lane_u32(to + 8, v, 2);
        vst1q_lane_u32(to + 12, v, 3);
    }
    while (j < e) {
        plain(kColumns < e - j ? kColumns : e - j);
    }
}

// The same for a layout of COLUMNS columns by DEPTH bytes: stored as lanes
// at the DEPTH-byte column pitch, or as one store where slots are adjacent.
template <int COLUMNS, int DEPTH>
inline void packQuad(int8_t* step, const int8_t* row, ptrdiff_t e, ptrdiff_t eOffset, ptrdiff_t eDest,
                     ptrdiff_t offset) {
    ptrdiff_t tile = eOffset / COLUMNS, col = eOffset % COLUMNS, j = 0;
    // A pair load of every other column reads one quad past the fourth
    // column: it stays inside the row while a fifth column follows.
    const ptrdiff_t last = offset == 1 ? e : e - 1;
    while (j < e) {
        const ptrdiff_t run = COLUMNS - col < e - j ? COLUMNS - col : e - j;
        int8_t* to = step + tile * eDest + col * DEPTH;
        ptrdiff_t k = 0;
        for (; k + 4 <= run && j + k + 4 <= last; k += 4, to += 4 * DEPTH) {
            const int8_t* from = row + 4 * (j + k) * offset;
            const uint32x4_t v = offset == 1 ? vreinterpretq_u32_s8(vld1q_s8(from))
                                             : vld2q_u32((const uint32_t*)(const void*)from).val[0];
            uint32_t* slot = (uint32_t*)(void*)to;
            if (DEPTH == 4) {
                vst1q_u32(slot, v);
            } else {
                vst1q_lane_u32(slot, v, 0);
                vst1q_lane_u32(slot + DEPTH / 4, v, 1);
                vst1q_lane_u32(slot + DEPTH / 2, v, 2);
                vst1q_lane_u32(slot + 3 * DEPTH / 4, v, 3);
            }
        }
        for (; k < run; ++k, to += DEPTH) {
            ::memcpy(to, row + 4 * (j + k) * offset, 4);
        }
        j += run;
        col = 0;
        ++tile;
    }
}

// Every quad of every source alone through packQuad.
template <int COLUMNS, int DEPTH>
void packByQuads(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el) {
    const ptrdiff_t eReal = info[1];
    for (int n = 0; n < info[0]; ++n) {
        const int32_t* entry = el + 4 * n;
        for (ptrdiff_t q = 0; q < entry[1] / 4; ++q) {
            const ptrdiff_t d = entry[3] + 4 * q;
            packQuad<COLUMNS, DEPTH>(dst + (d / DEPTH) * COLUMNS * DEPTH + d % DEPTH, sources[n] + 4 * q * eReal,
                                     entry[0], entry[2], info[2], info[3]);
        }
    }
}

} // namespace

void KVXPackMatMulInt8A4x16Neon(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el) {
    const ptrdiff_t offset = info[3];
    if (offset != 1 && offset != 2) {
        KVXPackMatMulInt8A4x16(dst, sources, info, el);
        return;
    }
    const int count = info[0];
    const ptrdiff_t eReal = info[1];
    const ptrdiff_t eDest = info[2];
    for (int n = 0; n < count; ++n) {
        const int32_t* entry = el + 4 * n;
        const ptrdiff_t e = entry[0];
        const ptrdiff_t quads = entry[1] / 4;
        const ptrdiff_t eOffset = entry[2];
        const ptrdiff_t lOffset = entry[3];
        ptrdiff_t q = 0;
        while (q < quads) {
            const ptrdiff_t d = lOffset + 4 * q;
            const int8_t* row = sources[n] + 4 * q * eReal;
            if (d % kDepth != 0 || q + 4 > quads || offset != 1) {
                // One quad alone, four columns at a time.
                packQuad4x16(dst + (d / kDepth) * kColumns * kDepth + d % kDepth, row, e, eOffset, eDest, offset);
                ++q;
                continue;
            }
            const int8_t* rows[4] = {row, row + 4 * eReal, row + 8 * eReal, row + 12 * eReal};
            int8_t* step = dst + (d / kDepth) * kColumns * kDepth;
            ptrdiff_t tile = eOffset / kColumns, col = eOffset % kColumns, j = 0;
            if (col != 0) {
                const ptrdiff_t run = kColumns - col < e ? kColumns - col : e;
                copyRun(step + tile * eDest, rows, 0, col, run);
                j = run;
                ++tile;
            }
            // src: 4 quad rows of 4 columns  dst: 4 columns of 4 quads
            for (; j + kColumns <= e; j += kColumns, ++tile) {
                uint32x4x4_t v;
                v.val[0] = vreinterpretq_u32_s8(vld1q_s8(rows[0] + 4 * j));
                v.val[1] = vreinterpretq_u32_s8(vld1q_s8(rows[1] + 4 * j));
                v.val[2] = vreinterpretq_u32_s8(vld1q_s8(rows[2] + 4 * j));
                v.val[3] = vreinterpretq_u32_s8(vld1q_s8(rows[3] + 4 * j));
                vst4q_u32((uint32_t*)(void*)(step + tile * eDest), v);
            }
            if (j < e) {
                copyRun(step + tile * eDest, rows, j, 0, e - j);
            }
            q += 4;
        }
    }
}

// Sources whose columns are every other quad (stride 2) go quad by quad,
// four columns per store; the others are the generic block copies already.
void KVXPackMatMulInt8A12x4Neon(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el) {
    if (info[3] != 2) {
        KVXPackMatMulInt8A12x4(dst, sources, info, el);
        return;
    }
    packByQuads<kTileInt8DotProduct.columns, kTileInt8DotProduct.depthBytes>(dst, sources, info, el);
}

// Adjacent source columns: the two quads of one 8-byte slot come from two
// rows, interleaved by the pair stores, four (then two) columns at a time
// while a run stays in one tile. Everything else the generic way.
void KVXPackMatMulInt8A10x8Neon(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el) {
    const ptrdiff_t kCols = kTileInt8MatrixMultiply.columns, kBytes = kTileInt8MatrixMultiply.depthBytes;
    if (info[3] != 1) {
        KVXPackMatMulInt8A10x8(dst, sources, info, el);
        return;
    }
    const ptrdiff_t eReal = info[1];
    const ptrdiff_t eDest = info[2];
    for (int n = 0; n < info[0]; ++n) {
        const int32_t* entry = el + 4 * n;
        const ptrdiff_t e = entry[0];
        const ptrdiff_t quads = entry[1] / 4;
        const ptrdiff_t eOffset = entry[2];
        const ptrdiff_t lOffset = entry[3];
        ptrdiff_t q = 0;
        while (q < quads) {
            const ptrdiff_t d = lOffset + 4 * q;
            const int8_t* row0 = sources[n] + 4 * q * eReal;
            if (d % kBytes != 0 || q + 1 >= quads) {
                const int32_t one[4] = {(int32_t)e, 4, (int32_t)eOffset, (int32_t)d};
                const int32_t oneInfo[4] = {1, info[1], info[2], 1};
                KVXPackMatMulInt8A10x8(dst, &row0, oneInfo, one);
                ++q;
                continue;
            }
            const int8_t* row1 = row0 + 4 * eReal;
            int8_t* step = dst + (d / kBytes) * kCols * kBytes;
            // src: two quad rows of columns  dst: 8-byte column slots (quad d, then d + 4)
            for (ptrdiff_t j = 0; j < e;) {
                const ptrdiff_t x = eOffset + j;
                const ptrdiff_t run = kCols - x % kCols < e - j ? kCols - x % kCols : e - j;
                int8_t* out = step + (x / kCols) * eDest + (x % kCols) * kBytes;
                const uint32_t* a = (const uint32_t*)(const void*)(row0 + 4 * j);
                const uint32_t* b = (const uint32_t*)(const void*)(row1 + 4 * j);
                uint32_t* to = (uint32_t*)(void*)out;
                ptrdiff_t k = 0;
                for (; k + 4 <= run; k += 4) {
                    vst2q_u32(to + 2 * k, (uint32x4x2_t{{vld1q_u32(a + k), vld1q_u32(b + k)}}));
                }
                if (k + 2 <= run) {
                    vst2_u32(to + 2 * k, (uint32x2x2_t{{vld1_u32(a + k), vld1_u32(b + k)}}));
                    k += 2;
                }
                if (k < run) {
                    ::memcpy(to + 2 * k, a + k, 4);
                    ::memcpy(to + 2 * k + 1, b + k, 4);
                }
                j += run;
            }
            q += 2;
        }
    }
}

} // namespace VostraKVX
