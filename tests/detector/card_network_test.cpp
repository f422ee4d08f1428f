/*
 * Runs the card detector from network file to delegate up-calls and compares each stage with
 * stored references. The first two tests take a stage alone: the network with its box decoder,
 * then the preparation of a frame into the input tensor. The others send whole sequences through
 * quil::processFrame() and compare the words a RecordingDelegate collects. A Player carries its
 * scan state from frame to frame, so frames must be played in order, after the sequence's guide is
 * set.
 */
#include <math.h>
#include <fstream>
#include <memory>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "RecordingDelegate.hpp"
#include "core/TensorUtils.hpp"
#include "support/TestUtils.hpp"
#include "detector/BaseCore.hpp"
#include "detector/BaseCoreImpl.hpp"
#include "detector/DetectorUtils.hpp"
#include "detector/ScanState.hpp"
#include "detector/jimgutil/jimgutil.h"

// The shipped card network on the shipped camera frames, as the application
// drives it: NV21 frames turned by 90, the guide of each sequence.
using Calls = std::vector<std::string>;
using nlohmann::json;

namespace {

const std::string kModels = std::string(KVX_SOURCE_DIR) + "/data/models";
const std::string kFrameData = std::string(KVX_SOURCE_DIR) + "/data/frames";

json readJson(const std::string& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// Reads raw floats in the byte order of the host. Bytes after the last whole float are dropped.
std::vector<float> readFloats(const std::string& path) {
    const std::vector<uint8_t> bytes = kvxtest::readFile(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

struct Sequence {
    json seq;
    std::string name;
    explicit Sequence(const std::string& n) : seq(readJson(kFrameData + "/" + n + "/seq.json")), name(n) {
    }
    // seq.json lists the compressed name, but the bytes come from KVX_DETECTOR_FRAMES, where the
    // unpacked file has the same name without the ending.
    std::vector<uint8_t> frame(const json& f) const {
        std::string file = f.at("file").get<std::string>();
        file = file.substr(0, file.size() - 3); // without ".gz"
        return kvxtest::readFile(std::string(KVX_DETECTOR_FRAMES) + "/" + name + "/" + file);
    }
};

// Each player has its own network, scan state and recorder, so two can run the same frames without
// touching each other's progress. The constructor only notes whether Build() worked, since a fatal
// gtest assertion cannot be used in a constructor.
struct Player {
    BaseCore core;
    quil::ScanState scan;
    kvxtest::RecordingDelegate delegate;
    bool loaded = false;
    explicit Player(const std::string& models = kModels) {
        loaded = core.Build(models.c_str(), VostraKVX::CV::RGB);
    }
};

// A macro because ASSERT_TRUE returns from the function it stands in; from a helper function the
// test itself would run on.
#define REQUIRE_NETWORK(player) ASSERT_TRUE((player).loaded) << "the card network did not load"

// The expected calls of seq.json as our words.
Calls expectedCalls(const json& frame) {
    Calls calls;
    for (const auto& call : frame.at("expected_calls_if_detector_exact")) {
        const std::string name = call.at(0).get<std::string>();
        if (name == "handleUpdate") {
            calls.push_back("update");
        } else if (name == "handleFinish") {
            calls.push_back("finish");
        } else {
            // Any other name counts as an event with its code as second element: ["handleEvent",
            // -1] becomes "event -1".
            calls.push_back("event " + std::to_string(call.at(1).get<int>()));
        }
    }
    return calls;
}

} // namespace

TEST(CardNetwork, FixtureFrameMatchesTheReferenceOutputs) {
    std::unique_ptr<VostraKVX::Interpreter> net(
        VostraKVX::Interpreter::createFromFile((kModels + "/CardDetection.kvx").c_str()));
    ASSERT_NE(nullptr, net);
    VostraKVX::ScheduleConfig config;
    config.numThread = 1;
    VostraKVX::Session* session = net->createSession(config);
    ASSERT_NE(nullptr, session);
    VostraKVX::Tensor* input = net->getSessionInput(session, nullptr);
    ASSERT_NE(nullptr, input);
    ASSERT_EQ(VostraKVX::ERROR_NONE, net->resizeSession(session));
    const std::string fixture = kModels + "/CardDetection.fixture/";
    std::vector<float> in = readFloats(fixture + "input.f32");
    // Checked before a tensor of this shape is built on in.data(), since a short file would not
    // fill it.
    ASSERT_EQ(3u * 320 * 320, in.size());
    std::unique_ptr<VostraKVX::Tensor> host(VostraKVX::Tensor::create<float>({1, 3, 320, 320}, in.data()));
    ASSERT_TRUE(input->copyFromHostTensor(host.get()));
    ASSERT_EQ(VostraKVX::ERROR_NONE, net->runSession(session));

    std::unique_ptr<VostraKVX::Tensor> outputs[3];
    const char* names[3] = {"hm", "cls", "wh"};
    for (int i = 0; i < 3; ++i) {
        VostraKVX::Tensor* out = net->getSessionOutput(session, names[i]);
        ASSERT_NE(nullptr, out) << names[i];
        outputs[i].reset(new VostraKVX::Tensor(out, out->getDimensionType(), true));
        ASSERT_TRUE(out->copyToHostTensor(outputs[i].get()));
        const std::vector<float> expect = readFloats(fixture + names[i] + ".f32");
        // Sizes must agree before the loop, which indexes both buffers by the count of the
        // reference. The largest single difference is judged, so one wrong value cannot hide in an
        // average.
        ASSERT_EQ(expect.size() * sizeof(float), outputs[i]->usize()) << names[i];
        float worst = 0.0f;
        for (size_t k = 0; k < expect.size(); ++k) {
            worst = std::max(worst, fabsf(expect[k] - outputs[i]->host<float>()[k]));
        }
        EXPECT_LT(worst, 2e-3f) << names[i];
    }
    // The decoded card of the reference outputs.
    BaseCore::BaseCoreImpl decoder;
    // Set by hand, as no frame goes through this decoder. An image of 480 by 640 fits the 320
    // square at scale 640 / 320 = 2.
    decoder.mScoreThreshold = 0.65f;
    decoder.mInputWidth = decoder.mInputHeight = 320;
    decoder.mScale = 2.0f;
    decoder.mImageWidth = 480;
    decoder.mImageHeight = 640;
    json result = json::object();
    ASSERT_TRUE(decoder.generateBBox(result, outputs[0].get(), outputs[1].get(), outputs[2].get()));
    const CardResult::CardInfo info = CardResult::CardInfo::fromJson(result);
    ASSERT_EQ(1, info.card_num);
    const CardResult::Card& c = info.cards[0];
    EXPECT_EQ(0, c.angle);
    EXPECT_NEAR(0.9826f, c.score, 1e-3f);
    const int expect[8] = {47, 195, 424, 197, 423, 434, 46, 433};
    const CardResult::Point p[4] = {c.p1, c.p2, c.p3, c.p4};
    // expect holds x and y in turn: k = 2 compares p3 with expect[4] = 423 and expect[5] = 434,
    // give or take one pixel.
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(expect[2 * k], p[k].x, 1) << "corner " << k + 1;
        EXPECT_NEAR(expect[2 * k + 1], p[k].y, 1) << "corner " << k + 1;
    }
}

// Frame 20 turned, converted and scaled into the input as the fixture's was.
TEST(CardNetwork, FramePreparationMatchesTheFixtureInput) {
    Player player;
    REQUIRE_NETWORK(player);
    Sequence seq("card_into_guide");
    std::vector<uint8_t> nv21 = seq.frame(seq.seq.at("frames").at(20));
    std::vector<uint8_t> rgb(480 * 640 * 3);
    // The turn works in place, so the buffer then holds an image of 480 by 640 and the next call
    // takes the sides swapped.
    ASSERT_EQ(0, jimgutil_nv21Rotate(nv21.data(), (int)nv21.size(), 640, 480, 90));
    ASSERT_EQ(0, jimgutil_NV212RGB(nv21.data(), (int)nv21.size(), 480, 640, rgb.data(), (int)rgb.size()));
    KelmarshImageStruct image;
    image.data = rgb.data();
    image.width = 480;
    image.height = 640;
    BaseCore::BaseCoreImpl* impl = player.core.impl();
    // The shipped network takes packed channels: the image process writes them in place.
    EXPECT_EQ(VostraKVX::KVX_DATA_FORMAT_NC4HW4, VostraKVX::TensorUtils::getDescribe(impl->mInputTensor)->format);
    ASSERT_TRUE(impl->prepareInput(image));
    EXPECT_EQ(2.0f, impl->mScale);
    // Copying into a plain 1x3x320x320 tensor undoes the packed layout, so indexes match the
    // fixture's. The last check reads row 100, column 300 of the first channel: 100 * 320 + 300 =
    // 32300.
    std::unique_ptr<VostraKVX::Tensor> input(VostraKVX::Tensor::create<float>({1, 3, 320, 320}));
    ASSERT_TRUE(impl->mInputTensor->copyToHostTensor(input.get()));
    const std::vector<float> expect = readFloats(kModels + "/CardDetection.fixture/input.f32");
    ASSERT_EQ(expect.size() * sizeof(float), input->usize());
    float worst = 0.0f;
    for (size_t k = 0; k < expect.size(); ++k) {
        worst = std::max(worst, fabsf(expect[k] - input->host<float>()[k]));
    }
    EXPECT_LT(worst, 1e-4f);
    // Input columns from 240 on lie outside the frame: the fill value 0, normalised.
    EXPECT_NEAR((0.0f - 104.04f) * 0.013569f, input->host<float>()[100 * 320 + 300], 1e-5f);
}

TEST(CardNetwork, CardIntoGuideIsCapturedWithItsCorners) {
    Player player;
    REQUIRE_NETWORK(player);
    Sequence seq("card_into_guide");
    std::vector<float> guide = seq.seq.at("guide_points").get<std::vector<float>>();
    player.scan.setGuide(guide.data(), (int)guide.size());
    int agreeing = 0, measured = 0;
    double errorSum = 0, errorMax = 0;
    const json& frames = seq.seq.at("frames");
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::vector<uint8_t> nv21 = seq.frame(frames[i]);
        // NV21 has one luma byte per pixel and half as many chroma bytes: 640 * 480 * 3 / 2 =
        // 460800.
        ASSERT_EQ(640u * 480 * 3 / 2, nv21.size());
        ASSERT_TRUE(quil::processFrame(player.core, player.scan, nv21.data(), (long long)nv21.size(), 640, 480, 90,
                                       &player.delegate));
        const Calls calls = player.delegate.take();
        agreeing += calls == expectedCalls(frames[i]);
        // From frame 16 on each frame has to be captured. Earlier frames count through agreeing
        // and, when they bring an update, through the corner error.
        if (i >= 16) {
            EXPECT_EQ((Calls{"finish", "update"}), calls) << "frame " << i;
        }
        // lastUpdate belongs to this frame only when an update came just now; otherwise it is left
        // from an earlier one.
        if (!calls.empty() && calls.back() == "update") {
            const json& corners = frames[i].at("cards").at(0).at("corners_rotated");
            const CardResult::Card& c = player.delegate.lastUpdate;
            const CardResult::Point p[4] = {c.p1, c.p2, c.p3, c.p4};
            for (int k = 0; k < 4; ++k) {
                // The distance in pixels of the turned image, taken corner by corner, so right
                // corners in a wrong order count as large errors.
                const double e = hypot(p[k].x - corners[k][0].get<double>(), p[k].y - corners[k][1].get<double>());
                errorSum += e;
                errorMax = std::max(errorMax, e);
                ++measured;
            }
        }
        if (!calls.empty() && calls.front() == "finish") {
            // The captured frame is the turned frame in RGB.
            EXPECT_EQ(480, player.delegate.finishWidth);
            EXPECT_EQ(640, player.delegate.finishHeight);
            // The turn overwrites its buffer, so it runs on a copy of the frame.
            std::vector<uint8_t> turned = nv21, rgb(480 * 640 * 3);
            ASSERT_EQ(0, jimgutil_nv21Rotate(turned.data(), (int)turned.size(), 640, 480, 90));
            ASSERT_EQ(0, jimgutil_NV212RGB(turned.data(), (int)turned.size(), 480, 640, rgb.data(), (int)rgb.size()));
            EXPECT_TRUE(rgb == player.delegate.finishPixels) << "frame " << i;
        }
    }
    // A lower bound, not equality: the expected calls are those of an exact detector, which the
    // network only comes near.
    EXPECT_GE(agreeing, 29);
    // Fatal, because the mean below divides by measured.
    ASSERT_GT(measured, 0);
    EXPECT_LE(errorSum / measured, 15.0) << "mean corner error";
    EXPECT_LE(errorMax, 40.0) << "largest corner error";
    printf("card_into_guide: %d of %zu frames as expected, corner error %.1f px on average, %.1f at most\n",
           agreeing, frames.size(), errorSum / measured, errorMax);
}

// The 8-bit card network in the detector's place: the same up-calls, frame
// by frame, as the float one.
TEST(CardNetwork, Int8NetworkGivesTheSameCallsOnCardIntoGuide) {
    Player fp32;
    Player int8(KVX_DETECTOR_INT8_MODELS);
    REQUIRE_NETWORK(fp32);
    REQUIRE_NETWORK(int8);
    Sequence seq("card_into_guide");
    std::vector<float> guide = seq.seq.at("guide_points").get<std::vector<float>>();
    fp32.scan.setGuide(guide.data(), (int)guide.size());
    int8.scan.setGuide(guide.data(), (int)guide.size());
    const json& frames = seq.seq.at("frames");
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::vector<uint8_t> nv21 = seq.frame(frames[i]);
        for (Player* p : {&fp32, &int8}) {
            ASSERT_TRUE(quil::processFrame(p->core, p->scan, nv21.data(), (long long)nv21.size(), 640, 480, 90,
                                           &p->delegate));
        }
        // take() also empties both recorders, so a difference in one frame is not reported again
        // for the next.
        EXPECT_EQ(fp32.delegate.take(), int8.delegate.take()) << "frame " << i;
    }
}

TEST(CardNetwork, TurnedCardAndEmptyViewGiveTheirEvents) {
    Player player;
    REQUIRE_NETWORK(player);
    // One player goes through both sequences, with only the guide set anew between them.
    for (const char* name : {"card_turned_90", "no_card"}) {
        Sequence seq(name);
        std::vector<float> guide = seq.seq.at("guide_points").get<std::vector<float>>();
        player.scan.setGuide(guide.data(), (int)guide.size());
        // Holds for each frame of the sequence: the turned card gives its event and an update but
        // no finish, the empty view its event alone.
        const Calls expect = std::string(name) == "no_card" ? Calls{"event -1"} : Calls{"event 3", "update"};
        for (const json& f : seq.seq.at("frames")) {
            const std::vector<uint8_t> nv21 = seq.frame(f);
            ASSERT_TRUE(quil::processFrame(player.core, player.scan, nv21.data(), (long long)nv21.size(), 640, 480,
                                           90, &player.delegate));
            EXPECT_EQ(expect, player.delegate.take()) << name << " " << f.at("file");
        }
    }
}
