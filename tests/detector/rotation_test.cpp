/*
 * Checks the in-place NV21 rotation against a plain index map and against itself. The map covers
 * one clockwise quarter turn; 180 and 270 are then checked as chains of turns. Each quarter turn
 * swaps width and height, so the next call in a chain must be given the swapped sizes. The last
 * test covers angles and frames that must leave the bytes alone.
 */
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "detector/jimgutil/jimgutil.h"

namespace {

std::vector<uint8_t> randomFrame(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v((size_t)w * h * 3 / 2);
    for (auto& b : v) b = (uint8_t)rng();
    return v;
}

// Index map: where each source element lands after one clockwise quarter turn.
std::vector<uint8_t> turnedOnceByMap(const std::vector<uint8_t>& f, int w, int h) {
    std::vector<uint8_t> out(f.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The turned frame is h wide: (x, y) goes to column h-1-y of row x.
            out[(size_t)x * h + (h - 1 - y)] = f[(size_t)y * w + x];
        }
    }
    // Chroma follows the luma at half size in both directions and moves in whole pairs, keeping
    // the byte order inside each. For 6 x 4, luma is 24 bytes and chroma 3 x 2 pairs: the pair at
    // byte 24 goes to column 1 of row 0, byte 26.
    const size_t luma = (size_t)w * h;
    const int cw = w / 2, ch = h / 2;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            const size_t to = luma + 2 * ((size_t)x * ch + (ch - 1 - y));
            const size_t from = luma + 2 * ((size_t)y * cw + x);
            out[to] = f[from];
            out[to + 1] = f[from + 1];
        }
    }
    return out;
}

} // namespace

TEST(Nv21Rotate, QuarterTurnsFollowTheIndexMap) {
    struct Size {
        int w, h;
    };
    // All sides are even; some are multiples of 8, others not.
    for (Size s : {Size{2, 2}, Size{6, 4}, Size{4, 10}, Size{48, 40}, Size{70, 36}, Size{66, 82}}) {
        const std::vector<uint8_t> frame = randomFrame(s.w, s.h, s.w * 100 + s.h);
        std::vector<uint8_t> turned = frame;
        ASSERT_EQ(0, jimgutil_nv21Rotate(turned.data(), (int)turned.size(), s.w, s.h, 90));
        EXPECT_EQ(turnedOnceByMap(frame, s.w, s.h), turned) << s.w << "x" << s.h;

        std::vector<uint8_t> half = frame, twice = frame;
        ASSERT_EQ(0, jimgutil_nv21Rotate(half.data(), (int)half.size(), s.w, s.h, 180));
        jimgutil_nv21Rotate(twice.data(), (int)twice.size(), s.w, s.h, 90);
        // The first turn left a frame s.h wide.
        jimgutil_nv21Rotate(twice.data(), (int)twice.size(), s.h, s.w, 90);
        EXPECT_EQ(twice, half);

        std::vector<uint8_t> three = frame, full = frame;
        ASSERT_EQ(0, jimgutil_nv21Rotate(three.data(), (int)three.size(), s.w, s.h, 270));
        jimgutil_nv21Rotate(full.data(), (int)full.size(), s.w, s.h, 90);
        // A half turn keeps the sizes, so the map still takes s.w by s.h.
        EXPECT_EQ(turnedOnceByMap(half, s.w, s.h), three) << "270 is a half turn and a quarter turn";
        // Four quarter turns give the frame back.
        jimgutil_nv21Rotate(full.data(), (int)full.size(), s.h, s.w, 90);
        jimgutil_nv21Rotate(full.data(), (int)full.size(), s.w, s.h, 90);
        jimgutil_nv21Rotate(full.data(), (int)full.size(), s.h, s.w, 90);
        EXPECT_EQ(frame, full);
    }
}

TEST(Nv21Rotate, OtherAnglesAndBadFramesLeaveTheBytes) {
    const std::vector<uint8_t> frame = randomFrame(8, 6, 5);
    // Only the exact values 90, 180 and 270 turn; -90 is not read as 270, and the 0 returned does
    // not tell whether bytes moved.
    for (int angle : {0, 45, -90, 360, 91}) {
        std::vector<uint8_t> f = frame;
        EXPECT_EQ(0, jimgutil_nv21Rotate(f.data(), (int)f.size(), 8, 6, angle));
        EXPECT_EQ(frame, f) << angle;
    }
    std::vector<uint8_t> f = frame;
    EXPECT_EQ(-1, jimgutil_nv21Rotate(nullptr, 72, 8, 6, 90));
    EXPECT_EQ(-2, jimgutil_nv21Rotate(f.data(), (int)f.size() - 1, 8, 6, 90));
    EXPECT_EQ(-3, jimgutil_nv21Rotate(f.data(), (int)f.size(), 7, 6, 90));
    EXPECT_EQ(-3, jimgutil_nv21Rotate(f.data(), (int)f.size(), 8, 0, 90));
    // The product of two negative sides is 48, which fits the 72 bytes, so only a sign check can
    // refuse this.
    EXPECT_EQ(-3, jimgutil_nv21Rotate(f.data(), (int)f.size(), -8, -6, 90));
    EXPECT_EQ(frame, f);
}
