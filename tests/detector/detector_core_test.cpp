/*
 * Drives whole frames through processFrame with hand-built models whose answers are known in
 * advance, and checks both the return value and what reaches the delegate. The fixture holds the
 * core, the scan state and a recording delegate together, so state carries over between frames
 * within a test. Build has to succeed before a frame is accepted, and take() empties the record,
 * so a check sees just the calls since the previous one.
 */
#include <limits.h>
#include <gtest/gtest.h>
#include "CardModels.hpp"
#include "RecordingDelegate.hpp"
#include "support/TestUtils.hpp"
#include "detector/BaseCore.hpp"
#include "detector/ScanState.hpp"

using Calls = std::vector<std::string>;

namespace {

const VostraKVX::CV::ImageFormat kRgb = VostraKVX::CV::RGB;

struct Detector {
    BaseCore core;
    quil::ScanState scan;
    kvxtest::RecordingDelegate delegate;
    bool frame(const std::vector<uint8_t>& nv21, int width = 480, int height = 640, int rotation = 0) {
        return quil::processFrame(core, scan, nv21.data(), (long long)nv21.size(), width, height, rotation,
                                  &delegate);
    }
};

// The hand-built model in its own directory.
struct ModelDir {
    kvxtest::TempDir dir;
    explicit ModelDir(const kvxtest::CardModelParams& params = kvxtest::CardModelParams()) {
        dir.write("CardDetection.kvx", kvxtest::buildCardModel(params));
    }
};


} // namespace

TEST(DetectorCore, HandBuiltModelGivesItsCardsExactly) {
    ModelDir upright;
    Detector d;
    ASSERT_TRUE(d.core.Build(upright.dir.path().c_str(), kRgb));
    // One spot at cell (30, 40): corners ((30.5 -/+ 10) x 8, (40.5 -/+ 8) x 8).
    ASSERT_TRUE(d.frame(kvxtest::spotFrame({{30, 40}})));
    EXPECT_EQ(Calls{"update"}, d.delegate.take());
    // The reference follows lastUpdate, which take() leaves in place, so a later update changes
    // what it shows. The corners run round the card: 20.5 x 8 = 164 and 32.5 x 8 = 260 up to 40.5
    // x 8 = 324 and 48.5 x 8 = 388.
    const CardResult::Card& card = d.delegate.lastUpdate;
    EXPECT_EQ(0, card.angle);
    EXPECT_EQ(164, card.p1.x);
    EXPECT_EQ(260, card.p1.y);
    EXPECT_EQ(324, card.p2.x);
    EXPECT_EQ(260, card.p2.y);
    EXPECT_EQ(324, card.p3.x);
    EXPECT_EQ(388, card.p3.y);
    EXPECT_EQ(164, card.p4.x);
    EXPECT_EQ(388, card.p4.y);

    // Two spots, or none, give an event and no update, yet the frame still counts as processed and
    // returns true.
    ASSERT_TRUE(d.frame(kvxtest::spotFrame({{20, 20}, {50, 60}})));
    EXPECT_EQ(Calls{"event 0"}, d.delegate.take());
    ASSERT_TRUE(d.frame(kvxtest::spotFrame({})));
    EXPECT_EQ(Calls{"event -1"}, d.delegate.take());

    kvxtest::CardModelParams turnedParams;
    // Raising the second of the four class biases makes index 1 win, so the same spot now reports
    // angle 1.
    turnedParams.classBias = {0, 4, 0, 0};
    ModelDir turned(turnedParams);
    ASSERT_TRUE(d.core.Build(turned.dir.path().c_str(), kRgb));
    ASSERT_TRUE(d.frame(kvxtest::spotFrame({{30, 40}})));
    EXPECT_EQ((Calls{"event 3", "update"}), d.delegate.take());
    EXPECT_EQ(1, d.delegate.lastUpdate.angle);
}

TEST(DetectorCore, RefusedFramesSendNothing) {
    ModelDir upright;
    Detector d;
    const std::vector<uint8_t> good = kvxtest::spotFrame({{30, 40}});
    EXPECT_FALSE(d.frame(good)) << "before a model is built";
    ASSERT_TRUE(d.core.Build(upright.dir.path().c_str(), kRgb));
    const float guide[8] = {0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f};
    d.scan.setGuide(guide, 8);
    ASSERT_TRUE(d.frame(good));
    ASSERT_EQ(1, d.scan.count());
    // Without this the emptiness checks below would see the accepted frame's calls. Starting from
    // a count of 1 lets the loop catch a refusal that resets the count as well as one that
    // advances it.
    d.delegate.take();

    struct Case {
        const char* what;
        long long length;
        int width, height;
    };
    const long long bytes = (long long)good.size();
    // A 480 x 640 frame takes 460800 bytes. The negative sizes multiply to the same positive area,
    // so a length check alone would pass them; 65536 x 65536 x 3 is 12884901888, above INT_MAX.
    const Case cases[] = {
        {"short data", bytes - 1, 480, 640},
        {"long data", bytes + 1, 480, 640},
        {"odd width", bytes, 479, 640},
        {"odd height", bytes, 480, 639},
        {"zero width", bytes, 0, 640},
        {"zero height", bytes, 480, 0},
        {"negative sizes", bytes, -480, -640},
        {"rgb bytes overflow an int", bytes, 65536, 65536},
    };
    // The spare byte backs the long-data case, whose length would otherwise run past the buffer.
    std::vector<uint8_t> padded = good;
    padded.push_back(0);
    for (const Case& c : cases) {
        kvxtest::startLogCapture();
        EXPECT_FALSE(quil::processFrame(d.core, d.scan, padded.data(), c.length, c.width, c.height, 0, &d.delegate))
            << c.what;
        EXPECT_FALSE(kvxtest::takeLogCapture().empty()) << c.what;
        EXPECT_TRUE(d.delegate.take().empty()) << c.what;
        EXPECT_EQ(1, d.scan.count()) << c.what;
    }
    EXPECT_FALSE(quil::processFrame(d.core, d.scan, nullptr, bytes, 480, 640, 0, &d.delegate));
}

TEST(DetectorCore, ModelsThatCannotBeLoadedLeaveNoModel) {
    ModelDir upright;
    Detector d;
    kvxtest::TempDir empty;
    std::vector<uint8_t> corrupt = kvxtest::buildCardModel();
    corrupt.resize(corrupt.size() / 2);
    kvxtest::TempDir broken;
    broken.write("CardDetection.kvx", corrupt);
    for (const std::string& dir : {empty.path(), broken.path(), empty.path() + "/missing"}) {
        kvxtest::startLogCapture();
        kvxtest::startLogCapture();
        EXPECT_FALSE(d.core.Build(dir.c_str(), kRgb)) << dir;
        kvxtest::takeLogCapture();
        kvxtest::takeLogCapture();
    }
    EXPECT_FALSE(d.core.Build(nullptr, kRgb));
    kvxtest::startLogCapture();
    EXPECT_FALSE(d.frame(kvxtest::spotFrame({{30, 40}})));
    EXPECT_NE(std::string::npos, kvxtest::takeLogCapture().find("not loaded"));
    EXPECT_TRUE(d.delegate.take().empty());

    // A good model after a failed one, and a failed one after a good one.
    ASSERT_TRUE(d.core.Build(upright.dir.path().c_str(), kRgb));
    EXPECT_TRUE(d.frame(kvxtest::spotFrame({{30, 40}})));
    kvxtest::startLogCapture();
    kvxtest::startLogCapture();
    EXPECT_FALSE(d.core.Build(broken.path().c_str(), kRgb));
    // The same frame was accepted just before: a failed Build drops the earlier model and does not
    // fall back to it.
    EXPECT_FALSE(d.frame(kvxtest::spotFrame({{30, 40}})));
    kvxtest::takeLogCapture();
    kvxtest::takeLogCapture();
}

TEST(DetectorCore, AModelWithoutAnOutputIsRefusedPerFrame) {
    kvxtest::NetBuilder b;
    const int input = b.tensor("input");
    b.add(kvxtest::makeInput(input, {1, 3, 320, 320}, "input", VostraKVX::KVX_DATA_FORMAT_NCHW));
    b.add(kvxtest::makePointConvolution(input, b.tensor("hm"), 1, {1, 0, 0}, {0}, "hm"));
    b.add(kvxtest::makePointConvolution(input, b.tensor("wh"), 8, std::vector<float>(24, 0.0f),
                                        std::vector<float>(8, 0.0f), "wh"));
    // Build accepts this model, so the gap shows only once a frame asks for the outputs.
    b.output("hm").output("wh");
    kvxtest::TempDir dir;
    dir.write("CardDetection.kvx", b.finish());
    Detector d;
    ASSERT_TRUE(d.core.Build(dir.path().c_str(), kRgb));
    kvxtest::startLogCapture();
    EXPECT_FALSE(d.frame(kvxtest::spotFrame({{30, 40}})));
    EXPECT_NE(std::string::npos,
              kvxtest::takeLogCapture().find("Error: Output tensors not found or improperly sized."));
    EXPECT_TRUE(d.delegate.take().empty());
}
