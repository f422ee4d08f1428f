/*
 * Multiplies packed 8-bit input columns by a sparse weight stream and writes int8 results in
 * groups of four channels. sparse cuts the eSize columns into pieces of eP, then of 8, 4, 2 and 1,
 * and replays the whole weight stream for each piece. Within a piece, the block and single-channel
 * functions consume counts, weights and offsets through one shared Walk and one shared input
 * pointer, so channels must run in ascending order. Each finished sum passes through requantize as
 * it is stored.
 */
#include "backend/cpu/kernels/SparseInt8Kernels.hpp"

#include "backend/cpu/kernels/QuantizeScalar.hpp"
#include "backend/cpu/kernels/RoundingInt8.hpp"

namespace VostraKVX {

namespace {

// Sums start at the int32 bias, which may be saturated: they are kept in 64 bits
// (the same values wherever 32 bits hold them).
inline int8_t requantize(int64_t acc, size_t c, const QuantPostParams* post) {
    int64_t v = acc;
    if (post->scale != nullptr) {
        v = kvxRoundToInt32((float)acc * post->scale[c]);
    }
    // The clamp runs in 64 bits, before the cast narrows the value to int32.
    v = v < post->minValue ? post->minValue : (v > post->maxValue ? post->maxValue : v);
    return kvxSaturateInt8((int32_t)v);
}

// The channels of one walk, `width` columns from `a`: `blocks` blocks of 4
// channels, then single channels up to h.
struct Walk {
    const int8_t* B;
    const int32_t* counts;
    const int32_t* offsets;
};

void singleChannel(int8_t* C, const int8_t*& a, Walk& walk, size_t c, size_t width, size_t cStride,
                   const QuantPostParams* post) {
    // Sixteen accumulators per channel limit width, and with it eP, to 16.
    int64_t acc[16];
    const int32_t start = post->biasInt32 != nullptr ? post->biasInt32[c] : 0;
    for (size_t j = 0; j < width; ++j) {
        acc[j] = start;
    }
    // A count of 0 leaves just the bias and does not move a. The offset read after a channel's
    // last entry carries a to the next entry in the stream, which belongs to a later channel.
    for (int32_t n = *walk.counts++; n > 0; --n) {
        const int32_t w = *walk.B++;
        for (size_t j = 0; j < width; ++j) {
            acc[j] += (int32_t)a[j] * w;
        }
        a += *walk.offsets++;
    }
    // Channel 9 goes to group 2, lane 1, at C + 2 * cStride + 1; its next column is 4 bytes
    // further on.
    int8_t* out = C + (c / 4) * cStride + (c % 4);
    for (size_t j = 0; j < width; ++j) {
        out[4 * j] = requantize(acc[j], c, post);
    }
}

void blockOfFour(int8_t* C, const int8_t*& a, Walk& walk, size_t c0, size_t width, size_t cStride,
                 const QuantPostParams* post) {
    int64_t acc[4][16];
    for (size_t i = 0; i < 4; ++i) {
        const int32_t start = post->biasInt32 != nullptr ? post->biasInt32[c0 + i] : 0;
        for (size_t j = 0; j < width; ++j) {
            acc[i][j] = start;
        }
    }
    // One count and one offset serve four channels: each entry multiplies one input row by four
    // consecutive weights.
    for (int32_t n = *walk.counts++; n > 0; --n) {
        for (size_t j = 0; j < width; ++j) {
            for (size_t i = 0; i < 4; ++i) {
                acc[i][j] += (int32_t)a[j] * walk.B[i];
            }
        }
        walk.B += 4;
        a += *walk.offsets++;
    }
    int8_t* out = C + (c0 / 4) * cStride;
    for (size_t j = 0; j < width; ++j) {
        for (size_t i = 0; i < 4; ++i) {
            out[4 * j + i] = requantize(acc[i][j], c0 + i, post);
        }
    }
}

template <bool BLOCK4>
void sparse(int8_t* C, const int8_t* A, const int8_t* B, const size_t* sizes, const QuantPostParams* post,
            const int32_t* blockNonZero, const int32_t* dataOffset) {
    const size_t eSize = sizes[0], eP = sizes[1], aStride = sizes[2], h = sizes[4], cStride = sizes[5];
    // One column piece: every channel over `width` columns from `a`.
    auto piece = [&](int8_t* c, const int8_t* a, size_t width) {
        // A fresh Walk restarts the stream for every piece. dataOffset[0] places a on the first
        // entry, and the later offsets are steps taken after each entry.
        Walk walk = {B, blockNonZero, dataOffset + 1};
        a += dataOffset[0];
        size_t channel = 0;
        if (BLOCK4) {
            for (; channel + 4 <= h; channel += 4) {
                blockOfFour(c, a, walk, channel, width, cStride, post);
            }
        }
        for (; channel < h; ++channel) {
            singleChannel(c, a, walk, channel, width, cStride, post);
        }
    };
    size_t column = 0;
    for (; column + eP <= eSize; column += eP) {
        piece(C + 4 * column, A, eP);
        A += aStride;
    }
    const size_t left = eSize - column;
    // left is below eP, so at most 15, and its binary digits pick the pieces: 11 gives 8, 2 and 1.
    // These share the same rows, so A advances by width instead of aStride.
    for (size_t width = 8; width >= 1; width /= 2) {
        if ((left & width) != 0) {
            piece(C + 4 * column, A, width);
            A += width;
            column += width;
        }
    }
}

} // namespace

void KVXSparseMatMulInt8Block1(int8_t* C, const int8_t* A, const int8_t* B, const size_t* sizes,
                               const QuantPostParams* post, const int32_t* blockNonZero, const int32_t* dataOffset) {
    sparse<false>(C, A, B, sizes, post, blockNonZero, dataOffset);
}

void KVXSparseMatMulInt8Block4(int8_t* C, const int8_t* A, const int8_t* B, const size_t* sizes,
                               const QuantPostParams* post, const int32_t* blockNonZero, const int32_t* dataOffset) {
    sparse<true>(C, A, B, sizes, post, blockNonZero, dataOffset);
}

} // namespace VostraKVX
