/*
 * Produces the expected pixels of an image conversion, one at a time. referenceConvert cuts each
 * row into runs of at most 512 pixels, maps both ends of a run through the matrix and, in fill
 * mode, lets clipRun narrow it to the part inside the source. Sampling then fills an array of
 * Pixel values in the source format, and convertPixel turns these into destination bytes. The
 * functions share no state, but the order of the float operations is part of the result, since a
 * tiny difference can move a sample to a neighbouring pixel.
 */
#ifndef KVX_TESTS_CV_IMAGEREFERENCE_HPP
#define KVX_TESTS_CV_IMAGEREFERENCE_HPP

// A plain scalar model of an image conversion, written from the definitions:
// map each run through the matrix, clip (fill) or clamp, sample, convert the
// pixel format and normalise. Independent of the engine's code.

#include <math.h>
#include <stdint.h>
#include <vector>
#include <VostraKVX/ImageProcess.hpp>

namespace kvxcvtest {

using VostraKVX::CV::ImageProcess;
using VostraKVX::CV::Matrix;
using VostraKVX::CV::Point;
namespace CV = VostraKVX::CV;

inline int formatBytes(int f) {
    switch (f) {
        case CV::RGBA:
        case CV::BGRA: return 4;
        case CV::RGB:
        case CV::BGR: return 3;
        case CV::GRAY: return 1;
        // YUV formats also end here: their bytes are not interleaved per pixel, so they are
        // sampled by yuvLuma and yuvChroma instead.
        default: return 0;
    }
}

inline bool isYuv(int f) {
    return f == CV::NV21 || f == CV::NV12 || f == CV::I420;
}

struct Source {
    int format, iw, ih, stride; // stride: bytes per row (luma pitch for YUV)
    // For YUV the chroma data follows directly after stride x ih bytes of luma.
    std::vector<uint8_t> bytes;
};

inline float clampf(float v, float hi) {
    // fmaxf returns the other operand for a NaN, so a NaN position becomes 0.
    return fminf(fmaxf(v, 0.0f), hi);
}

// The pixel of a sampled run before format conversion: up to 4 bytes, or for
// YUV its luma with the V, U pair.
struct Pixel {
    uint8_t b[4] = {0, 0, 0, 0};
    // 128 is neutral chroma. A filled YUV pixel that gets no chroma pair therefore decodes to a
    // grey with the fill value in all three channels.
    uint8_t v = 128, u = 128;
};

inline void sampleNonYuv(const Source& s, const ImageProcess::Config& c, float x, float y, Pixel* p) {
    const int bpp = formatBytes(s.format);
    // Clamping first keeps every read inside the image and repeats the border pixel for positions
    // beyond it.
    x = clampf(x, (float)(s.iw - 1));
    y = clampf(y, (float)(s.ih - 1));
    auto at = [&](int xx, int yy, int ch) { return s.bytes[(size_t)yy * s.stride + (size_t)xx * bpp + ch]; };
    if (c.filter != ImageProcess::BILINEAR) {
        int xi, yi;
        // Halves round differently by pixel size. In the default rounding mode nearbyintf takes
        // them to the even neighbour, so 2.5 gives 2, while roundf takes them away from zero and
        // gives 3.
        if (bpp == 1) {
            xi = (int)nearbyintf(x), yi = (int)nearbyintf(y);
        } else {
            xi = (int)roundf(x), yi = (int)roundf(y);
        }
        for (int ch = 0; ch < bpp; ++ch) {
            p->b[ch] = at(xi, yi, ch);
        }
        return;
    }
    // At a whole position floor and ceil agree, so the last column and row never reach for a
    // neighbour outside the image.
    const int x0 = (int)floorf(x), x1 = (int)ceilf(x), y0 = (int)floorf(y), y1 = (int)ceilf(y);
    const float fx = x - x0, fy = y - y0;
    for (int ch = 0; ch < bpp; ++ch) {
        const float tl = at(x0, y0, ch), tr = at(x1, y0, ch), bl = at(x0, y1, ch), br = at(x1, y1, ch);
        // Three-byte pixels round the weighted sum, the others interpolate along x, then y, and
        // truncate. Halfway between 10 and 11 the first way gives 11 and the second 10.
        if (bpp == 3) {
            float v = (1 - fx) * (1 - fy) * tl + fx * (1 - fy) * tr + (1 - fx) * fy * bl + fx * fy * br;
            p->b[ch] = (uint8_t)roundf(fminf(fmaxf(v, 0.0f), 255.0f));
        } else {
            const float t = tl + (tr - tl) * fx, b = bl + (br - bl) * fx;
            const int v = (int)(t + (b - t) * fy);
            p->b[ch] = (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
}

// Luma and V, U of a YUV source at luma (x, y) and chroma (cx, cy) positions.
inline uint8_t yuvLuma(const Source& s, float x, float y) {
    // Luma takes the nearest pixel whatever filter is configured.
    const int xi = (int)nearbyintf(clampf(x, (float)(s.iw - 1)));
    const int yi = (int)nearbyintf(clampf(y, (float)(s.ih - 1)));
    return s.bytes[(size_t)yi * s.stride + xi];
}

inline void yuvChroma(const Source& s, float cx, float cy, uint8_t* v, uint8_t* u) {
    // Chroma dimensions round up, so a width of 5 has 3 chroma columns.
    const int cw = (s.iw + 1) / 2, ch = (s.ih + 1) / 2;
    const int x = (int)roundf(clampf(cx, (float)(cw - 1))), y = (int)roundf(clampf(cy, (float)(ch - 1)));
    const uint8_t* planes = s.bytes.data() + (size_t)s.stride * s.ih;
    if (s.format == CV::I420) {
        // I420 stores a whole U plane and then a whole V plane, both with this pitch. The other
        // two formats store interleaved pairs in rows as long as the luma stride.
        const size_t pitch = s.stride == s.iw ? (size_t)cw : (size_t)(s.stride + 1) / 2;
        *u = planes[y * pitch + x];
        *v = planes[pitch * ch + y * pitch + x];
        return;
    }
    const uint8_t* pair = planes + (size_t)y * s.stride + 2 * x;
    *v = s.format == CV::NV21 ? pair[0] : pair[1];
    *u = s.format == CV::NV21 ? pair[1] : pair[0];
}

inline int clampByte(int v) {
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Decodes a source pixel to R, G, B, A and converts it to the destination format.
// False for pairs without a converter.
inline bool convertPixel(int src, int dst, const Pixel& p, uint8_t* out) {
    int r, g, b, a = 255;
    bool grayIn = false;
    switch (src) {
        case CV::RGBA: r = p.b[0], g = p.b[1], b = p.b[2], a = p.b[3]; break;
        case CV::BGRA: b = p.b[0], g = p.b[1], r = p.b[2], a = p.b[3]; break;
        case CV::RGB: r = p.b[0], g = p.b[1], b = p.b[2]; break;
        case CV::BGR: b = p.b[0], g = p.b[1], r = p.b[2]; break;
        case CV::GRAY: r = g = b = p.b[0], grayIn = true; break;
        default: {
            // Fixed point with 6 fractional bits. Luma 100, V 138, U 128 gives sums 7130, 6030 and
            // 6400, which shift down to R 111, G 94, B 100. Negative sums become 0 before the
            // shift.
            const int l = p.b[0] * 64, v = p.v - 128, u = p.u - 128;
            const int s[3] = {l + 73 * v, l - 37 * v - 25 * u, l + 130 * u};
            r = s[0] < 0 ? 0 : clampByte(s[0] >> 6);
            g = s[1] < 0 ? 0 : clampByte(s[1] >> 6);
            b = s[2] < 0 ? 0 : clampByte(s[2] >> 6);
            // Grey output takes the luma as it is, with no round trip through RGB.
            if (dst == CV::GRAY) {
                out[0] = p.b[0];
                return true;
            }
        }
    }
    if ((src == CV::RGB && dst == CV::BGRA) || (src == CV::BGR && dst == CV::RGBA)) {
        return false;
    }
    switch (dst) {
        case CV::RGBA: out[0] = r, out[1] = g, out[2] = b, out[3] = a; break;
        case CV::BGRA: out[0] = b, out[1] = g, out[2] = r, out[3] = a; break;
        case CV::RGB: out[0] = r, out[1] = g, out[2] = b; break;
        case CV::BGR: out[0] = b, out[1] = g, out[2] = r; break;
        // The weights 19, 38 and 7 add up to 64, so white stays 255. Grey input is passed through
        // unweighted.
        case CV::GRAY: out[0] = grayIn ? r : (uint8_t)((19 * r + 38 * g + 7 * b) >> 6); break;
        default: return false;
    }
    return true;
}

inline int outcode(float x, float y, float w1, float h1) {
    // Bits 1 and 2 stand for left and right, 4 and 8 for above and below. Zero means inside,
    // borders included, and a bit set in both end codes means the whole run lies beyond that side.
    return (x < 0 ? 1 : (x > w1 ? 2 : 0)) | (y < 0 ? 4 : (y > h1 ? 8 : 0));
}

// The sampled part [d, e) of a run of `len` destination pixels starting at x0.
inline void clipRun(const Matrix& m, const Matrix& inverse, const Point& p0In, const Point& p1In, int x0, int len,
                    float w1, float h1, int* d, int* e) {
    const float dx = p1In.mX - p0In.mX, dy = p1In.mY - p0In.mY;
    // Slopes within 0.01 of zero, or of vertical, are treated as 0 to avoid dividing by a tiny
    // number. A vertical run then keeps its x when it is cut at the top or bottom.
    const float k = (dx >= -0.01f && dx <= 0.01f) ? 0.0f : dy / dx;
    const float mk = (k >= -0.01f && k <= 0.01f) ? 0.0f : dx / dy;
    Point p[2] = {p0In, p1In};
    int code[2] = {outcode(p[0].mX, p[0].mY, w1, h1), outcode(p[1].mX, p[1].mY, w1, h1)};
    float K = 0, J = (float)len;
    int passes = 0;
    while (code[0] | code[1]) {
        // The run is empty if both ends lie beyond the same side. The pass limit ends the loop if
        // rounding keeps an end outside; K = J then makes the result empty too.
        if ((code[0] & code[1]) || ++passes > 8) {
            K = J;
            break;
        }
        const int which = code[0] ? 0 : 1;
        Point q = p[which];
        const int c = code[which];
        if (c & 1) {
            q.mY = fmaf(-k, q.mX, q.mY), q.mX = 0;
        } else if (c & 2) {
            q.mY = fmaf(k, w1 - q.mX, q.mY), q.mX = w1;
        } else if (c & 8) {
            q.mX = fmaf(mk, h1 - q.mY, q.mX), q.mY = h1;
        } else {
            q.mX = fmaf(-mk, q.mY, q.mX), q.mY = 0;
        }
        Point back;
        // The cut point is mapped back to a destination column. The start is rounded and the end
        // is floored plus one because e is exclusive: with x0 = 0, a column of 10.4 gives K = 10
        // or J = 11.
        inverse.mapXY(q.mX, q.mY, &back);
        p[which] = q;
        code[which] = outcode(q.mX, q.mY, w1, h1);
        if (which == 0) {
            K = roundf(back.mX) - x0;
        } else {
            J = floorf(back.mX) - x0 + 1;
        }
    }
    // The negated test also sends NaN to 0, and large values are capped before the cast to int.
    // Taking the minimum below keeps d from passing e.
    auto toIndex = [len](float v) { return !(v > 0) ? 0 : (v >= len ? len : (int)v); };
    *e = toIndex(J);
    *d = std::min(toIndex(K), *e);
}

// Destination pixels (before normalisation) of every row: oh x ow x formatBytes(dst).
inline bool referenceConvert(const Source& s, const ImageProcess::Config& c, const Matrix& m, int ow, int oh,
                             uint8_t fillValue, std::vector<uint8_t>* out) {
    const int outBpp = formatBytes(c.dstFormat);
    out->assign((size_t)ow * oh * outBpp, 0);
    Matrix inverse;
    if (!m.isIdentity()) {
        m.invertNonIdentity(&inverse);
    }
    const float w1 = (float)(s.iw - 1), h1 = (float)(s.ih - 1);
    const bool yuv = isYuv(s.format);
    for (int y = 0; y < oh; ++y) {
        // Each run maps its own start again, so rounding error from stepping does not build up
        // across a wide row.
        for (int x0 = 0; x0 < ow; x0 += 512) {
            const int len = std::min(ow - x0, 512);
            // The second end is one past the last pixel, which is why the step divides by len: 4
            // pixels mapped to 0 and 8 advance by 2.
            Point ends[2] = {{(float)x0, (float)y}, {(float)(x0 + len), (float)y}};
            m.mapPoints(ends, ends, 2);
            int d = 0, e = len;
            Point start = ends[0];
            if (c.edge == ImageProcess::FILL) {
                clipRun(m, inverse, ends[0], ends[1], x0, len, w1, h1, &d, &e);
                // Sampling starts at the mapped position of pixel d, while the step still comes
                // from the unclipped ends.
                Point q[1] = {{(float)(x0 + d), (float)y}};
                m.mapPoints(q, q, 1);
                start = q[0];
            }
            const bool clipped = d > 0 || e < len;
            const Point step = {(ends[1].mX - ends[0].mX) / len, (ends[1].mY - ends[0].mY) / len};
            // Four lanes advanced by 4 x step after use.
            float lx[4], ly[4];
            // Repeated addition rounds differently from start + k x step, so simplifying the lanes
            // could change which pixel is picked.
            lx[0] = start.mX, ly[0] = start.mY;
            for (int i = 1; i < 4; ++i) {
                lx[i] = lx[i - 1] + step.mX, ly[i] = ly[i - 1] + step.mY;
            }
            std::vector<Pixel> run(len);
            for (int k = 0; k < len; ++k) {
                Pixel& p = run[k];
                // In a clipped YUV run even the sampled pixels are filled first; their luma then
                // overwrites byte 0.
                if (k < d || k >= e || (yuv && clipped)) {
                    for (auto& byte : p.b) byte = fillValue;
                }
                if (k < d || k >= e) {
                    continue;
                }
                const int j = k - d;
                const float px = lx[j & 3], py = ly[j & 3];
                lx[j & 3] += step.mX * 4, ly[j & 3] += step.mY * 4;
                if (yuv) {
                    p.b[0] = yuvLuma(s, px, py);
                } else {
                    sampleNonYuv(s, c, px, py, &p);
                }
            }
            if (yuv) {
                // Pairs from the start pair of d, at chroma position 0.5 x start - 0.005.
                const int pairs = (e - d + 1) / 2;
                float cx[4], cy[4];
                // One pair serves two pixels at half resolution, so moving by one pair equals one
                // full luma step. A start of 1 gives 0.495 and rounds to chroma column 0, and a
                // start of 3 gives 1.495 and rounds to 1.
                cx[0] = start.mX * 0.5f - 0.005f, cy[0] = start.mY * 0.5f - 0.005f;
                for (int i = 1; i < 4; ++i) {
                    cx[i] = cx[i - 1] + step.mX, cy[i] = cy[i - 1] + step.mY;
                }
                for (int j = 0; j < pairs && e > d; ++j) {
                    uint8_t v, u;
                    yuvChroma(s, cx[j & 3], cy[j & 3], &v, &u);
                    cx[j & 3] += step.mX * 4, cy[j & 3] += step.mY * 4;
                    // Pairs sit on even pixel positions. With d = 3 and e = 6 the two pairs cover
                    // pixels 2 to 5, so pixel 2 takes chroma although it lies before the run.
                    const int pair = d / 2 + j;
                    for (int k = 2 * pair; k < 2 * pair + 2 && k < len; ++k) {
                        run[k].v = v, run[k].u = u;
                    }
                }
            }
            for (int k = 0; k < len; ++k) {
                // Filled pixels are converted as well, so the fill value is meant in the source
                // format.
                if (!convertPixel(s.format, c.dstFormat, run[k], out->data() + ((size_t)y * ow + x0 + k) * outBpp)) {
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace kvxcvtest

#endif
