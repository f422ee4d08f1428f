#include "jimgutil.h"

#include <stddef.h>
#include <string.h>
#include <vector>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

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

#if defined(__aarch64__)
// One 8 x 8 block of luma at (x0, y0), transposed in registers and stored turned.
inline void turnBlock8(const uint8_t* src, uint8_t* dst, int w, int h, int rotation, int x0, int y0) {
    uint8x8_t r[8];
    for (int i = 0; i < 8; ++i) {
        r[i] = vld1_u8(src + (size_t)(y0 + i) * w + x0);
    }
    const uint8x8x2_t t0 = vtrn_u8(r[0], r[1]), t1 = vtrn_u8(r[2], r[3]);
    const uint8x8x2_t t2 = vtrn_u8(r[4], r[5]), t3 = vtrn_u8(r[6], r[7]);
    const uint16x4x2_t u0 = vtrn_u16(vreinterpret_u16_u8(t0.val[0]), vreinterpret_u16_u8(t1.val[0]));
    const uint16x4x2_t u1 = vtrn_u16(vreinterpret_u16_u8(t0.val[1]), vreinterpret_u16_u8(t1.val[1]));
    const uint16x4x2_t u2 = vtrn_u16(vreinterpret_u16_u8(t2.val[0]), vreinterpret_u16_u8(t3.val[0]));
    const uint16x4x2_t u3 = vtrn_u16(vreinterpret_u16_u8(t2.val[1]), vreinterpret_u16_u8(t3.val[1]));
    const uint32x2x2_t v0 = vtrn_u32(vreinterpret_u32_u16(u0.val[0]), vreinterpret_u32_u16(u2.val[0]));
    const uint32x2x2_t v1 = vtrn_u32(vreinterpret_u32_u16(u1.val[0]), vreinterpret_u32_u16(u3.val[0]));
    const uint32x2x2_t v2 = vtrn_u32(vreinterpret_u32_u16(u0.val[1]), vreinterpret_u32_u16(u2.val[1]));
    const uint32x2x2_t v3 = vtrn_u32(vreinterpret_u32_u16(u1.val[1]), vreinterpret_u32_u16(u3.val[1]));
    // c[j][i] = source (x0 + j, y0 + i).
    const uint8x8_t c[8] = {vreinterpret_u8_u32(v0.val[0]), vreinterpret_u8_u32(v1.val[0]),
                            vreinterpret_u8_u32(v2.val[0]), vreinterpret_u8_u32(v3.val[0]),
                            vreinterpret_u8_u32(v0.val[1]), vreinterpret_u8_u32(v1.val[1]),
                            vreinterpret_u8_u32(v2.val[1]), vreinterpret_u8_u32(v3.val[1])};
    for (int j = 0; j < 8; ++j) {
        if (rotation == 90) {
            vst1_u8(dst + (size_t)(x0 + j) * h + (h - 8 - y0), vrev64_u8(c[j]));
        } else {
            vst1_u8(dst + (size_t)(w - 1 - x0 - j) * h + y0, c[j]);
        }
    }
}
#endif

template <int N>
void rotatePlane(const uint8_t* src, uint8_t* dst, int w, int h, int rotation) {
    if (rotation == 180) {
        const size_t count = (size_t)w * h;
        for (size_t i = 0; i < count; ++i) {
            move<N>(dst, count - 1 - i, src, i);
        }
        return;
    }
    int w8 = 0, h8 = 0;
#if defined(__aarch64__)
    if (N == 1) {
        w8 = w / 8 * 8;
        h8 = h / 8 * 8;
        for (int ty = 0; ty < h8; ty += kTile) {
            for (int tx = 0; tx < w8; tx += kTile) {
                for (int y = ty; y < ty + kTile && y < h8; y += 8) {
                    for (int x = tx; x < tx + kTile && x < w8; x += 8) {
                        turnBlock8(src, dst, w, h, rotation, x, y);
                    }
                }
            }
        }
    }
#endif
    // What the blocks leave: the right strip of the block rows, then the bottom rows.
    turnRange<N>(src, dst, w, h, rotation, w8, w, 0, h8);
    turnRange<N>(src, dst, w, h, rotation, 0, w, h8, h);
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
