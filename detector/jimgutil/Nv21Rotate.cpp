#include "jimgutil.h"

#include <stddef.h>
#include <string.h>
#include <vector>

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
template <int N>
void rotatePlane(const uint8_t* src, uint8_t* dst, int w, int h, int rotation) {
    if (rotation == 180) {
        const size_t count = (size_t)w * h;
        for (size_t i = 0; i < count; ++i) {
            move<N>(dst, count - 1 - i, src, i);
        }
        return;
    }
    // 90: source (x, y) lands at column h-1-y of row x; 270: at column y of row w-1-x.
    for (int y0 = 0; y0 < h; y0 += kTile) {
        const int y1 = y0 + kTile < h ? y0 + kTile : h;
        for (int x0 = 0; x0 < w; x0 += kTile) {
            const int x1 = x0 + kTile < w ? x0 + kTile : w;
            for (int y = y0; y < y1; ++y) {
                const size_t row = (size_t)y * w;
                if (rotation == 90) {
                    for (int x = x0; x < x1; ++x) {
                        move<N>(dst, (size_t)x * h + (h - 1 - y), src, row + x);
                    }
                } else {
                    for (int x = x0; x < x1; ++x) {
                        move<N>(dst, (size_t)(w - 1 - x) * h + y, src, row + x);
                    }
                }
            }
        }
    }
}

} // namespace

extern "C" int jimgutil_nv21Rotate(uint8_t* data, int size, int width, int height, int rotation) {
    if (data == nullptr) {
        return -1;
    }
    if (width <= 0 || height <= 0 || (width % 2) != 0 || (height % 2) != 0) {
        return -3;
    }
    const long long lumaBytes = (long long)width * height;
    const long long frameBytes = lumaBytes * 3 / 2;
    if ((long long)size < frameBytes) {
        return -2;
    }
    if (rotation != 90 && rotation != 180 && rotation != 270) {
        return 0;
    }
    // Turning in place needs the untouched frame beside it.
    std::vector<uint8_t> copy(data, data + frameBytes);
    rotatePlane<1>(copy.data(), data, width, height, rotation);
    rotatePlane<2>(copy.data() + lumaBytes, data + lumaBytes, width / 2, height / 2, rotation);
    return 0;
}
