/*
 * Rearranges 8-bit inputs and sparse weights into the layouts matrix-multiply kernels read, and
 * reports the tile shapes. The dense packers share one scheme: a source holds rows of 4-byte
 * quads, eReal quads apart, and a quad is placed by its column eOffset + j and its depth lOffset +
 * 4 * q. _packDense does this for any tile; the 12x4 and 10x8 packers turn to it when source
 * columns are not adjacent. The sparse weight packer emits byte steps through an input with eP
 * bytes per depth position, so eP has to match the row length used by the sparse input packer.
 */
#include "backend/cpu/kernels/PackInt8Kernels.hpp"

#include <string.h>
#include "backend/cpu/kernels/KVXVector.hpp"

namespace VostraKVX {

namespace {

// Output order is channels, depth bytes, columns: the generic tile gives 4, 16, 4 and the
// dot-product tile 8, 4, 12. The packers take their layout from the same constants, which keeps
// shape and packed data in step.
void writeShape(const TileShapeInt8& shape, int* unit, int* srcUnit, int* dstXUnit) {
    *unit = shape.channels;
    *srcUnit = shape.depthBytes;
    *dstXUnit = shape.columns;
}

constexpr TileShapeInt8 kDot = kTileInt8DotProduct;
constexpr TileShapeInt8 kMatrix = kTileInt8MatrixMultiply;

} // namespace

void KVXMatMulInt8Shape(int* unit, int* srcUnit, int* dstXUnit) {
    writeShape(kTileInt8Generic, unit, srcUnit, dstXUnit);
}

void KVXMatMulInt8ShapeSdot(int* unit, int* srcUnit, int* dstXUnit) {
    writeShape(kDot, unit, srcUnit, dstXUnit);
}

void KVXMatMulInt8ShapeI8mm(int* unit, int* srcUnit, int* dstXUnit) {
    writeShape(kMatrix, unit, srcUnit, dstXUnit);
}

// The order differs from the dense shapes: columns come first and channels last, giving 16, 1, 4.
void KVXSparseMatMulInt8Shape(int* eP, int* lP, int* hP) {
    *eP = kTileInt8Sparse.columns;
    *lP = kTileInt8Sparse.depthBytes;
    *hP = kTileInt8Sparse.channels;
}

// Layout of COLUMNS columns by DEPTH bytes per step: quad (x, d) of column x at depth d
// lies at (x / COLUMNS) * eDest + (d / DEPTH) * COLUMNS * DEPTH + (x % COLUMNS) * DEPTH + d % DEPTH.
// The column position is carried along, so the inner loop divides nothing.
template <int COLUMNS, int DEPTH>
static void _packDense(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el) {
    const int count = info[0];
    const ptrdiff_t eReal = info[1];
    // Bytes from one tile to the next, whereas eReal and offset count quads of the source.
    const ptrdiff_t eDest = info[2];
    const ptrdiff_t offset = info[3];
    for (int n = 0; n < count; ++n) {
        const int8_t* source = sources[n];
        const int32_t* entry = el + 4 * n;
        const ptrdiff_t e = entry[0];
        // Depth moves in whole quads, so a remainder of l below 4 is not copied.
        const ptrdiff_t quads = entry[1] / 4;
        const ptrdiff_t eOffset = entry[2];
        const ptrdiff_t lOffset = entry[3];
        for (ptrdiff_t q = 0; q < quads; ++q) {
            const int8_t* row = source + 4 * q * eReal;
            const ptrdiff_t d = lOffset + 4 * q;
            // Start of this depth in tile 0. In the 4 x 16 layout, depth 20 lies in the second
            // step at byte 4: 1 * 64 + 4 = 68. lOffset has to be a multiple of 4, or a quad could
            // run over the end of its slot.
            int8_t* base = dst + (d / DEPTH) * COLUMNS * DEPTH + d % DEPTH;
            ptrdiff_t tile = eOffset / COLUMNS, col = eOffset % COLUMNS;
            // Runs inside one tile: both pointers step by a constant.
            for (ptrdiff_t j = 0; j < e;) {
                // The first run may start mid-tile and the last may end early: with 4 columns,
                // eOffset 3 and e 6 give runs of 1, 4 and 1.
                const ptrdiff_t run = COLUMNS - col < e - j ? COLUMNS - col : e - j;
                int8_t* to = base + tile * eDest + col * DEPTH;
                const int8_t* from = row + 4 * j * offset;
                for (ptrdiff_t k = 0; k < run; ++k, to += DEPTH, from += 4 * offset) {
                    ::memcpy(to, from, 4);
                }
                j += run;
                col = 0;
                ++tile;
            }
        }
    }
}

void KVXPackMatMulInt8A4x16(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el) {
    _packDense<kTileInt8Generic.columns, kTileInt8Generic.depthBytes>(dst, sources, info, el);
}

void KVXPackMatMulInt8A12x4(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el) {
    if (info[3] != 1) {
        _packDense<kDot.columns, kDot.depthBytes>(dst, sources, info, el);
        return;
    }
    // Consecutive source columns are adjacent quads, and so are the columns of
    // one destination tile: each run inside a tile is one block copy.
    const int count = info[0];
    const ptrdiff_t eReal = info[1];
    const ptrdiff_t eDest = info[2];
    for (int n = 0; n < count; ++n) {
        const int32_t* entry = el + 4 * n;
        const ptrdiff_t e = entry[0];
        const ptrdiff_t quads = entry[1] / 4;
        const ptrdiff_t eOffset = entry[2];
        const ptrdiff_t lOffset = entry[3];
        // Each quad row of a source starts at the same column, so this division is done once per
        // source.
        const ptrdiff_t firstTile = eOffset / kDot.columns, firstCol = eOffset % kDot.columns;
        for (ptrdiff_t q = 0; q < quads; ++q) {
            const int8_t* row = sources[n] + 4 * q * eReal;
            const ptrdiff_t d = lOffset + 4 * q;
            int8_t* step = dst + (d / kDot.depthBytes) * kDot.columns * kDot.depthBytes;
            ptrdiff_t j = 0, tile = firstTile, col = firstCol;
            for (; j < e; ++tile, col = 0) {
                const ptrdiff_t run = kDot.columns - col < e - j ? kDot.columns - col : e - j;
                int8_t* to = step + tile * eDest + col * kDot.depthBytes;
                // A whole tile's step as one fixed-size copy (a variable-size
                // one of 48 bytes costs a library call or a string move).
                if (run == kDot.columns) {
                    ::memcpy(to, row + 4 * j, 4 * kDot.columns);
                } else {
                    ::memcpy(to, row + 4 * j, 4 * run);
                }
                j += run;
            }
        }
    }
}

void KVXPackMatMulInt8A10x8(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el) {
    if (info[3] != 1) {
        _packDense<kMatrix.columns, kMatrix.depthBytes>(dst, sources, info, el);
        return;
    }
    // Adjacent source columns: the two quads of one 8-byte slot come from two
    // rows, interleaved four columns at a time while a run stays in one tile.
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
            // Pairing needs a depth at the start of an 8-byte slot and a following quad to fill
            // its second half. With lOffset 4 and l 16 the quads lie at depths 4, 8, 12 and 16:
            // the first goes alone, 8 and 12 form a pair, and 16 goes alone.
            if (d % kMatrix.depthBytes != 0 || q + 1 >= quads) {
                // A single quad: the generic way.
                const int32_t one[4] = {(int32_t)e, 4, (int32_t)eOffset, (int32_t)d};
                const int8_t* row = sources[n] + 4 * q * eReal;
                const int32_t oneInfo[4] = {1, (int32_t)eReal, (int32_t)eDest, 1};
                _packDense<kMatrix.columns, kMatrix.depthBytes>(dst, &row, oneInfo, one);
                ++q;
                continue;
            }
            const int8_t* row0 = sources[n] + 4 * q * eReal;
            const int8_t* row1 = row0 + 4 * eReal;
            int8_t* step = dst + (d / kMatrix.depthBytes) * kMatrix.columns * kMatrix.depthBytes;
            ptrdiff_t j = 0;
            while (j < e) {
                const ptrdiff_t x = eOffset + j;
                // Columns left in the current tile, then capped by what the source still has:
                // eOffset 7 and e 15 give runs of 3, 10 and 2.
                ptrdiff_t run = kMatrix.columns - x % kMatrix.columns;
                run = run > e - j ? e - j : run;
                int8_t* out = step + (x / kMatrix.columns) * eDest + (x % kMatrix.columns) * kMatrix.depthBytes;
                ptrdiff_t k = 0;
                for (; k + 4 <= run; k += 4) {
                    const Vec::Int4 a = Vec::load((const int32_t*)(const void*)(row0 + 4 * (j + k)));
                    const Vec::Int4 b = Vec::load((const int32_t*)(const void*)(row1 + 4 * (j + k)));
                    // Each half of the zip holds two finished 8-byte slots, the quad from row0
                    // before the one from row1. A run of 10 takes two such passes and leaves two
                    // columns for the copies below.
                    Vec::store((int32_t*)(void*)(out + 8 * k), Vec::zipLow(a, b));
                    Vec::store((int32_t*)(void*)(out + 8 * k + 16), Vec::zipHigh(a, b));
                }
                for (; k < run; ++k) {
                    ::memcpy(out + 8 * k, row0 + 4 * (j + k), 4);
                    ::memcpy(out + 8 * k + 4, row1 + 4 * (j + k), 4);
                }
                j += run;
            }
            q += 2;
        }
    }
}

void KVXPackSparseMatMulInt8A(int8_t* dst, const int8_t** sources, const int32_t* info, const int32_t* el) {
    const int count = info[0];
    const ptrdiff_t eReal = info[1];
    const ptrdiff_t eDest = info[2];
    const ptrdiff_t offset = info[3];
    for (int n = 0; n < count; ++n) {
        const int8_t* source = sources[n];
        const int32_t* entry = el + 4 * n;
        const ptrdiff_t e = entry[0];
        const ptrdiff_t l = entry[1];
        const ptrdiff_t eOffset = entry[2];
        const ptrdiff_t lOffset = entry[3];
        if (e <= 0) {
            continue;
        }
        for (ptrdiff_t j = 0; j < e; ++j) {
            for (ptrdiff_t k = 0; k < l; ++k) {
                // Depth advances by single bytes here, so l need not be a multiple of 4. The
                // source is still stored in quads: byte k = 6 of column j = 2, with eReal 10 and
                // offset 1, is read at 4 * (10 + 2) + 2 = 50.
                dst[eOffset + (j % eDest) + (lOffset + k) * eDest] = source[4 * ((k / 4) * eReal + j * offset) + (k % 4)];
            }
        }
    }
}

// dst receives the kept weights block after block, and dataOffset receives one step per kept
// position plus a closing one, so it needs room for one entry more than the kept count. The first
// step counts from the start of the packed input.
void KVXPackSparseInt8Weight(int8_t* dst, int32_t* blockNonZero, int32_t* dataOffset, int blockOC,
                             const int8_t* weight, size_t outputCount, size_t kernelSize, size_t inputCount, int eP) {
    const size_t positions = kernelSize * inputCount;
    const int64_t step = eP;
    int64_t run = 0; // bytes from the last kept position to the walk's position
    size_t block = 0;
    size_t kept = 0;
    size_t out = 0;
    // Weights are stored with k running fastest, but the walk below runs c fastest. The steps
    // therefore fit a packed input whose depth order is k * inputCount + c.
    auto at = [&](size_t channel, size_t k, size_t c) {
        return weight[channel * positions + c * kernelSize + k];
    };
    // Walks every position of channels [first, first + width) as one block.
    auto walk = [&](size_t first, size_t width) {
        int32_t nonZero = 0;
        for (size_t k = 0; k < kernelSize; ++k) {
            for (size_t c = 0; c < inputCount; ++c) {
                bool any = false;
                for (size_t i = 0; i < width && !any; ++i) {
                    any = at(first + i, k, c) != 0;
                }
                if (any) {
                    // One non-zero channel keeps the whole group, zeros included, so a kept
                    // position always takes width bytes.
                    for (size_t i = 0; i < width; ++i) {
                        dst[out++] = at(first + i, k, c);
                    }
                    dataOffset[kept++] = (int32_t)run;
                    run = 0;
                    ++nonZero;
                }
                run += step;
            }
        }
        // Moves the reference back to position 0 for the next block, which makes steps negative.
        // With eP 16, four positions and non-zeros at 1 and 3, the steps are 16 and 32; run then
        // ends at 16 - 64 = -48, the way back from position 3. A block with nothing kept leaves
        // run as it was and still records a count of 0.
        run -= step * (int64_t)positions;
        blockNonZero[block++] = nonZero;
    };
    size_t channel = 0;
    // Without a positive blockOC this loop could not advance properly, so all channels go singly.
    // With outputCount 10 and blockOC 4, the blocks start at 0 and 4, channels 8 and 9 follow
    // alone, and blockNonZero gets four entries.
    if (blockOC > 0) {
        for (; channel + (size_t)blockOC <= outputCount; channel += (size_t)blockOC) {
            walk(channel, (size_t)blockOC);
        }
    }
    for (; channel < outputCount; ++channel) {
        walk(channel, 1);
    }
    // Closing step from the last kept position back to the start of the input; it is 0 when
    // nothing was kept.
    dataOffset[kept] = (int32_t)run;
}

} // namespace VostraKVX
