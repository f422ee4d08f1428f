#include <stddef.h>
#include <string.h>
#include "detector/kernels/FrameKernels.hpp"

namespace quil {

namespace {

// Tiles keep both the rows read and the rows written in cache for the turns
// that transpose.
constexpr int kTile = 32;

// Moves one element of N bytes (luma 1, a V,U pair 2).
template <int N>
inline void move(uint8_t* dst, size_t to, const uint8_t* src, size_t from) {
    memcpy(dst + to * N, src + from * N, N);
}

// src: h rows of w elements of N bytes  dst: the same picture turned clockwise.
// Turns the elements of columns [x0, x1) and rows [y0, y1) only.
template <int N>
void turnRange(const uint8_t* src, uint8_t* dst, int w, int h, int rotation, int x0, int x1, int y0, int y1) {
    // 90: source (x, y) lands at column h-1-y of row x; 270: at column y of row w-1-x.
    for (int ty = y0; ty < y1; ty += kTile) {
        const int ty1 = ty + kTile < y1 ? ty + kTile : y1;
        for (int tx = x0; tx < x1; tx += kTile) {
            const int tx1 = tx + kTile < x1 ? tx + kTile : x1;
            for (int y = ty; y < ty1; ++y) {
                const size_t row = (size_t)y * w;
                if (rotation == 90) {
                    for (int x = tx; x < tx1; ++x) {
                        move<N>(dst, (size_t)x * h + (h - 1 - y), src, row + x);
                    }
                } else {
                    for (int x = tx; x < tx1; ++x) {
                        move<N>(dst, (size_t)(w - 1 - x) * h + y, src, row + x);
                    }
                }
            }
        }
    }
}

template <int N>
void turnPlane(const uint8_t* src, uint8_t* dst, int w, int h, int rotation,
               void (*blocks)(const uint8_t*, uint8_t*, int, int, int), int block) {
    if (rotation == 180) {
        const size_t count = (size_t)w * h;
        for (size_t i = 0; i < count; ++i) {
            move<N>(dst, count - 1 - i, src, i);
        }
        return;
    }
    int wb = 0, hb = 0;
    if (block > 0) {
        blocks(src, dst, w, h, rotation);
        wb = w / block * block;
        hb = h / block * block;
    }
    // What the blocks leave: the right strip of the block rows, then the bottom rows.
    turnRange<N>(src, dst, w, h, rotation, wb, w, 0, hb);
    turnRange<N>(src, dst, w, h, rotation, 0, w, hb, h);
}

} // namespace

void turnNv21(const uint8_t* src, uint8_t* dst, int width, int height, int rotation, const FrameKernelSet& kernels) {
    const size_t lumaBytes = (size_t)width * height;
    if (rotation != 90 && rotation != 180 && rotation != 270) {
        memcpy(dst, src, lumaBytes * 3 / 2);
        return;
    }
    turnPlane<1>(src, dst, width, height, rotation, kernels.turnLuma, kernels.lumaBlock);
    turnPlane<2>(src + lumaBytes, dst + lumaBytes, width / 2, height / 2, rotation, kernels.turnChroma,
                 kernels.chromaBlock);
}

} // namespace quil
