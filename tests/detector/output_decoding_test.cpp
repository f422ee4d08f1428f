/*
 * Feeds hand-made heat map, class and offset tensors to generateBBox and checks the cards it
 * reports. Outputs builds the tensors and places peaks, Decoder sets threshold and sizes and runs
 * the decoding, and CardInfo::fromJson turns the JSON result into structs to compare. Before any
 * limiting, a corner lies at (cell + 0.5 - offset) x 320 / grid size x scale in frame pixels. A
 * run rewrites hm and cls, so tensors used twice enter the second run as logistic values, not
 * logits.
 */
#include <stdlib.h>
#include <memory>
#include <gtest/gtest.h>
#include <VostraKVX/Tensor.hpp>
#include "detector/BaseCoreImpl.hpp"
#include "detector/CardResult.hpp"
#include "support/TestUtils.hpp"

using VostraKVX::Tensor;
using nlohmann::json;

namespace {

const float kLow = -20.0f; // a logit whose logistic value is ~0

// Host copies of the three outputs on an h x w grid, filled with logits.
struct Outputs {
    // The channel counts and whH exist to build shapes that must be refused; a negative whH gives
    // wh the same height as the other two.
    Outputs(int h, int w, int clsChannels = 4, int whChannels = 8, int whH = -1)
        : h(h), w(w), hm(Tensor::create<float>({1, 1, h, w})), cls(Tensor::create<float>({1, clsChannels, h, w})),
          wh(Tensor::create<float>({1, whChannels, whH < 0 ? h : whH, w})) {
        // A logit of 0 would already score 0.5, so the background has to be set far below it.
        for (int i = 0; i < h * w; ++i) hm->host<float>()[i] = kLow;
    }
    // Channels are whole planes, so value c of cell (x, y) sits at (c * h + y) * w + x. Offsets
    // come as x, y for corners 1 to 4 and are taken away from the cell centre: a positive x moves
    // a corner left. Pass offsets only when wh has the grid of hm, since h is used to index both.
    void peak(int x, int y, float logit, std::vector<float> offsets = {}, std::vector<float> angles = {}) {
        hm->host<float>()[y * w + x] = logit;
        for (size_t c = 0; c < offsets.size(); ++c) wh->host<float>()[(c * h + y) * w + x] = offsets[c];
        for (size_t c = 0; c < angles.size(); ++c) cls->host<float>()[(c * h + y) * w + x] = angles[c];
    }
    int h, w;
    std::unique_ptr<Tensor> hm, cls, wh;
};

// Sets the core's fields directly. The input is 320 x 320, so an 80-cell grid has 4 input pixels
// per cell, and scale takes input pixels to frame pixels.
struct Decoder {
    BaseCore::BaseCoreImpl core;
    Decoder(float scale, int imageWidth, int imageHeight) {
        core.mScoreThreshold = 0.65f;
        core.mInputWidth = core.mInputHeight = 320;
        core.mScale = scale;
        core.mImageWidth = imageWidth;
        core.mImageHeight = imageHeight;
    }
    // With expectOk false the call must return false and leave the JSON object empty; the CardInfo
    // returned then is a default one.
    CardResult::CardInfo run(Outputs& o, bool expectOk = true) {
        json result = json::object();
        EXPECT_EQ(expectOk, core.generateBBox(result, o.hm.get(), o.cls.get(), o.wh.get()));
        if (!expectOk) {
            EXPECT_TRUE(result.empty());
            return {};
        }
        return CardResult::CardInfo::fromJson(result);
    }
};

void expectCorners(const CardResult::Card& c, std::vector<int> xy) {
    const CardResult::Point p[4] = {c.p1, c.p2, c.p3, c.p4};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(xy[2 * k], p[k].x) << "corner " << k + 1;
        EXPECT_EQ(xy[2 * k + 1], p[k].y) << "corner " << k + 1;
    }
}

} // namespace

TEST(OutputDecoding, APeakGivesItsCornersScoreAndAngle) {
    Decoder d(2.0f, 480, 640);
    Outputs o(80, 80);
    o.peak(10, 20, 3.0f);
    CardResult::CardInfo info = d.run(o);
    ASSERT_EQ(1, info.card_num);
    ASSERT_EQ(1u, info.cards.size());
    // 10.5 x 4 x 2 and 20.5 x 4 x 2: a box of zero area.
    expectCorners(info.cards[0], {84, 164, 84, 164, 84, 164, 84, 164});
    EXPECT_EQ(1.0f / (expf(-3.0f) + 1.0f), info.cards[0].score);
    EXPECT_EQ(0, info.cards[0].angle);

    Outputs turned(80, 80);
    // Corner 1 is (10.5 - 3) x 8 = 60 and (20.5 - 2) x 8 = 148; corner 3 is 13.5 x 8 = 108 and
    // 22.5 x 8 = 180. Classes 1 and 2 tie at 2, so the angle is 1.
    turned.peak(10, 20, 3.0f, {3, 2, -3, 2, -3, -2, 3, -2}, {0, 2, 2, 0});
    info = d.run(turned);
    ASSERT_EQ(1, info.card_num);
    expectCorners(info.cards[0], {60, 148, 108, 148, 108, 180, 60, 180});
    EXPECT_EQ(1, info.cards[0].angle) << "ties go to the lowest class";
}

TEST(OutputDecoding, ThresholdBorderAndTopK) {
    Decoder d(1.0f, 320, 320);
    d.core.mScoreThreshold = 0.5f; // the logistic value of 0 is exactly 0.5
    Outputs equal(20, 20);
    equal.peak(5, 5, 0.0f);
    // Its logistic value is about 0.50025, just over the threshold.
    equal.peak(12, 12, 0.001f);
    CardResult::CardInfo info = d.run(equal);
    ASSERT_EQ(1, info.card_num) << "a value equal to the threshold is not a candidate";
    EXPECT_EQ(200, info.cards[0].p1.x); // 12.5 x 16

    Outputs border(20, 20);
    border.peak(0, 7, 5.0f);
    border.peak(19, 7, 5.0f);
    border.peak(7, 0, 5.0f);
    border.peak(7, 19, 5.0f);
    EXPECT_EQ(0, d.run(border).card_num) << "the border is zeroed";

    // Twelve separate peaks of zero-area boxes: the 8 best stay, best first.
    Outputs many(40, 40);
    // The lowest logit, 1.0, scores 0.73 and passes 0.5, so only the limit of 8 drops cards.
    // Scores rise with i: the first card is i = 11 at 35.5 x 8 = 284, the last i = 4 at 14.5 x 8 =
    // 116.
    for (int i = 0; i < 12; ++i) many.peak(2 + 3 * i, 2 + 3 * i, 1.0f + 0.25f * i);
    info = d.run(many);
    ASSERT_EQ(8, info.card_num);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ((int)((2 + 3 * (11 - k) + 0.5f) * 8), info.cards[k].p1.x) << k;
    }
}

TEST(OutputDecoding, OverlapsKeepTheHigherScore) {
    Decoder d(1.0f, 320, 320);
    // Boxes 8 cells wide two cells apart: IoU 6 / 10 = 0.6.
    const std::vector<float> box = {4, 4, -4, 4, -4, -4, 4, -4};
    for (float left : {2.0f, 4.0f}) {
        Outputs o(80, 80);
        o.peak(20, 30, left, box);
        o.peak(22, 30, 3.0f, box);
        CardResult::CardInfo info = d.run(o);
        ASSERT_EQ(1, info.card_num);
        // The left box starts at (20.5 - 4) x 4 = 66, the right one at (22.5 - 4) x 4 = 74. Peaks
        // two cells apart do not share a 3 x 3 window centre, so both reach the overlap step.
        EXPECT_EQ(left > 3.0f ? 66 : 74, info.cards[0].p1.x);
    }
    // Equal scores: the earlier record goes.
    Outputs tie(80, 80);
    tie.peak(20, 30, 3.0f, box);
    tie.peak(22, 30, 3.0f, box);
    CardResult::CardInfo info = d.run(tie);
    ASSERT_EQ(1, info.card_num);
    EXPECT_EQ(74, info.cards[0].p1.x);
    // Far apart: both stay.
    Outputs apart(80, 80);
    apart.peak(20, 30, 3.0f, box);
    apart.peak(50, 30, 2.0f, box);
    EXPECT_EQ(2, d.run(apart).card_num);
}

TEST(OutputDecoding, XIsHeldInsideTheFrameAndYIsNot) {
    // A 640 x 480 frame (scale 2): input rows reach 640 frame pixels.
    Decoder d(2.0f, 640, 480);
    Outputs o(80, 80);
    // Corner 1 at (-0.925 cells) x 8 = -7.4 -> 0; corners 2 and 3 far right and low.
    o.peak(40, 60, 3.0f, {41.425f, 0, -60, 0, -60, -30, 0, -30});
    CardResult::CardInfo info = d.run(o);
    ASSERT_EQ(1, info.card_num);
    // Row 60.5 x 8 = 484 lies below the 480 frame rows and stays. Corner 2's column, 100.5 x 8 =
    // 804, is cut to the width 640, and row 90.5 x 8 = 724 to 640, which is 320 input rows times
    // the scale.
    expectCorners(info.cards[0], {0, 484, 640, 484, 640, 640, 324, 640});

    Decoder portrait(2.0f, 480, 640);
    // These tensors were already decoded once: the peak now enters as 0.953 and scores 0.72, still
    // over 0.65, while the zeroed cells score 0.5 and stay out.
    info = portrait.run(o);
    ASSERT_EQ(1, info.card_num);
    EXPECT_EQ(480, info.cards[0].p2.x);
    EXPECT_EQ(480, info.cards[0].p3.x);
    EXPECT_EQ(640, info.cards[0].p3.y);
}

TEST(OutputDecoding, OutputsThatDoNotFitAreRefused) {
    Decoder d(1.0f, 320, 320);
    Outputs threeClasses(20, 20, 3);
    Outputs fourOffsets(20, 20, 4, 4);
    // Only wh differs here, with 10 rows against 20; no offsets are passed to peak for it.
    Outputs otherGrid(20, 20, 4, 8, 10);
    for (Outputs* o : {&threeClasses, &fourOffsets, &otherGrid}) {
        o->peak(5, 5, 5.0f);
        kvxtest::startLogCapture();
        d.run(*o, false);
        EXPECT_NE(std::string::npos, kvxtest::takeLogCapture().find("do not fit"));
    }
    Outputs nhwc(20, 20);
    // The heat map alone is channel-last; its class and offset partners have shapes that fit.
    std::unique_ptr<Tensor> channelLast(Tensor::create<float>({1, 20, 20, 1}, nullptr, Tensor::DIMENSION_NHWC));
    json result = json::object();
    kvxtest::startLogCapture();
    EXPECT_FALSE(d.core.generateBBox(result, channelLast.get(), nhwc.cls.get(), nhwc.wh.get()));
    kvxtest::takeLogCapture();
    EXPECT_TRUE(result.empty());
}

TEST(OutputDecoding, AllThreeOutputsAreTransformedInPlace) {
    // Callers may read the outputs again: "hm" holds its kept logistic values,
    // "cls" the logistic value of every cell, found or not, and "wh" stays.
    Decoder d(1.0f, 320, 320);
    Outputs o(6, 6);
    o.peak(2, 3, 3.0f, {1, 1, -1, 1, -1, -1, 1, -1}, {0, 1, 0, 0});
    for (int i = 0; i < 4 * 36; ++i) {
        // Values run from -1 to 1 in steps of 0.125. As 36 is no multiple of 17, the four class
        // planes differ from each other.
        o.cls->host<float>()[i] = 0.125f * (float)(i % 17) - 1.0f;
    }
    // Copied before the run, because cls is overwritten by it.
    std::vector<float> logits(o.cls->host<float>(), o.cls->host<float>() + 4 * 36);
    std::vector<float> offsets(o.wh->host<float>(), o.wh->host<float>() + 8 * 36);
    ASSERT_EQ(1, d.run(o).card_num);
    for (int i = 0; i < 4 * 36; ++i) {
        EXPECT_EQ(1.0f / (expf(-logits[i]) + 1.0f), o.cls->host<float>()[i]) << "cls " << i;
    }
    for (int i = 0; i < 8 * 36; ++i) {
        EXPECT_EQ(offsets[i], o.wh->host<float>()[i]) << "wh " << i;
    }
    // The peak and the flat cells away from it and the border are window maxima.
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 6; ++x) {
            const bool border = x == 0 || y == 0 || x == 5 || y == 5;
            const bool nearPeak = std::abs(x - 2) <= 1 && std::abs(y - 3) <= 1;
            // Flat cells tie with their neighbours and so keep their tiny value; cells beside the
            // peak lose to it and become exactly 0.
            const float expect = (x == 2 && y == 3) ? 1.0f / (expf(-3.0f) + 1.0f)
                                 : (border || nearPeak) ? 0.0f
                                                        : 1.0f / (expf(-kLow) + 1.0f);
            EXPECT_EQ(expect, o.hm->host<float>()[y * 6 + x]) << "hm " << x << ", " << y;
        }
    }
}

TEST(OutputDecoding, NmsKeepsEqualMaximaAndZeroesTheRest) {
    // 4 x 6 plane; the two 9s share a window and both stay, the 7 tops its own.
    float plane[24] = {0, 0, 0, 0, 0, 8,
                       0, 9, 9, 0, 0, 0,
                       0, 2, 3, 0, 7, 0,
                       5, 0, 0, 0, 0, 0};
    // The last argument is the window side, so each cell is compared with its direct neighbours.
    // The 8 and the 5 are the largest around them but lie on the border, which is zeroed
    // regardless.
    quil::Nms(plane, 1, 1, 4, 6, 3);
    const float expect[24] = {0, 0, 0, 0, 0, 0,
                              0, 9, 9, 0, 0, 0,
                              0, 0, 0, 0, 7, 0,
                              0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 24; ++i) EXPECT_EQ(expect[i], plane[i]) << i;

    const float src[2 * 3 * 2] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}; // c-h-w with c 2, h 3, w 2
    // The result is h-w-c: the two values of one cell come together, 1 from the first plane with 7
    // from the second.
    const std::vector<float> t = quil::transpose(src, 1, 2, 3, 2);
    EXPECT_EQ((std::vector<float>{1, 7, 2, 8, 3, 9, 4, 10, 5, 11, 6, 12}), t);
}

TEST(OutputDecoding, ReadingBackAResult) {
    // A count of 0 needs no "card_list" key.
    EXPECT_TRUE(CardResult::CardInfo::fromJson(json{{"card_num", 0}}).cards.empty());
    const json card = {{"p1", {{"x", 1}, {"y", 2}}}, {"p2", {{"x", 3}, {"y", 4}}}, {"p3", {{"x", 5}, {"y", 6}}},
                       {"p4", {{"x", 7}, {"y", 8}}}, {"score", 0.75}, {"angle", 2}};
    const CardResult::CardInfo info = CardResult::CardInfo::fromJson(json{{"card_num", 1}, {"card_list", {card}}});
    ASSERT_EQ(1u, info.cards.size());
    EXPECT_EQ(2, info.cards[0].angle);
    EXPECT_EQ(0.75f, info.cards[0].score);
    EXPECT_EQ(7, info.cards[0].p4.x);
    EXPECT_EQ(6, info.cards[0].p3.y);
}
