#include <string.h>
#include "detector/DetectorUtils.hpp"
#include "detector/kernels/FrameKernels.hpp"

namespace quil {

namespace {
inline uint8_t limit(int v) {
    return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
}
} // namespace

void nv21RowScalar(const uint8_t* luma, const uint8_t* chroma, const uint8_t* chromaEnd, int begin, int end,
                   uint8_t* out) {
    for (int i = begin; i < end; ++i) {
        const uint8_t* pair = chroma + (i - (i & 1));
        // Only the last pixel of an odd width, or a frame without a full chroma
        // row, reaches past the frame; it reads the frame's last byte instead.
        const uint8_t* second = pair + 1;
        if (pair >= chromaEnd) {
            pair = chromaEnd - 1;
        }
        if (second >= chromaEnd) {
            second = chromaEnd - 1;
        }
        const int y = luma[i];
        const int c0 = (int)*pair - 128;
        const int c1 = (int)*second - 128;
        // >> on negative ints is arithmetic with GCC and clang (rounds toward minus infinity).
        out[3 * i + 0] = limit(y + ((443 * c0) >> 8));
        out[3 * i + 1] = limit(y - ((86 * c0 + 179 * c1) >> 8));
        out[3 * i + 2] = limit(y + ((351 * c1) >> 8));
    }
}

} // namespace quil

extern "C" int jimgutil_NV212RGB(const uint8_t* nv21, int nv21Size, int width, int height, uint8_t* out,
                                 int outSize) {
    if (nv21 == nullptr || out == nullptr) {
        return -1;
    }
    // 64-bit sizes: width x height x 3 overflows an int for large frames.
    const long long pixels = (long long)width * height;
    if ((long long)nv21Size != pixels * 3 / 2) {
        return -2;
    }
    if ((long long)outSize != pixels * 3) {
        return -3;
    }
    if (height < 1 || width < 1) {
        return 0;
    }
    const uint8_t* chromaPlane = nv21 + pixels;
    const uint8_t* frameEnd = nv21 + nv21Size;
    const int chromaRows = height / 2;
    const auto rowKernel = quil::frameKernels().nv21Row;
    for (int r = 0; r < height; ++r) {
        // An odd height's last row shares the chroma row above it.
        int cr = r / 2;
        if (cr >= chromaRows && chromaRows > 0) {
            cr = chromaRows - 1;
        }
        const uint8_t* luma = nv21 + (size_t)r * width;
        const uint8_t* chroma = chromaPlane + (size_t)cr * width;
        uint8_t* row = out + (size_t)r * width * 3;
        int done = 0;
        // The kernel reads whole chroma rows, so it needs one.
        if (chromaRows > 0) {
            done = rowKernel(luma, chroma, width, row);
        }
        quil::nv21RowScalar(luma, chroma, frameEnd, done, width, row);
    }
    return 0;
}
