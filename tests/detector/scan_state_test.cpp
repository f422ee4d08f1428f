#include <gtest/gtest.h>
#include "RecordingDelegate.hpp"
#include "detector/ScanState.hpp"

using CardResult::Card;
using CardResult::CardInfo;
using Calls = std::vector<std::string>;

namespace {

// A 480 x 640 frame (a 640 x 480 sensor frame turned by 90) and the guide of the camera sequences.
const float kGuide[8] = {0.08f, 0.3f, 0.92f, 0.3f, 0.92f, 0.7f, 0.08f, 0.7f};
// Guide corner 1 is (38.4, 192), corner 3 (441.6, 448).

KelmarshImageStruct frame() {
    static uint8_t pixel[480 * 640 * 3];
    KelmarshImageStruct image;
    image.data = pixel;
    image.width = 480;
    image.height = 640;
    image.rotation = 90;
    return image;
}

CardInfo cards(int n, int angle = 0, int x1 = 50, int y1 = 200, int x3 = 430, int y3 = 440) {
    CardInfo info;
    info.card_num = n;
    for (int i = 0; i < n; ++i) {
        Card c;
        c.angle = angle;
        c.score = 0.9f;
        c.p1 = {x1, y1};
        c.p2 = {x3, y1};
        c.p3 = {x3, y3};
        c.p4 = {x1, y3};
        info.cards.push_back(c);
    }
    return info;
}

struct Scan {
    quil::ScanState state;
    kvxtest::RecordingDelegate delegate;
    Scan() {
        state.setGuide(kGuide, 8);
    }
    Calls decide(const CardInfo& info) {
        state.decide(info, frame(), &delegate);
        return delegate.take();
    }
};

} // namespace

TEST(ScanState, EachCaseOfOneFrame) {
    struct Case {
        const char* what;
        CardInfo info;
        Calls calls;
        int count; // after one frame with the counter at 5
    };
    const Case cases[] = {
        {"no card", cards(0), {"event -1"}, 0},
        {"two cards", cards(2), {"event 0"}, 0},
        {"turned by 90", cards(1, 1), {"event 3", "update"}, 0},
        {"turned by 270", cards(1, 3), {"event 3", "update"}, 0},
        {"upright inside", cards(1, 0), {"update"}, 6},
        {"upside down inside", cards(1, 2), {"update"}, 6},
        {"unknown angle", cards(1, 7), {"update"}, 0},
        {"outside", cards(1, 0, 10, 50), {"update"}, 0},
    };
    for (const Case& c : cases) {
        Scan scan;
        for (int i = 0; i < 5; ++i) scan.decide(cards(1));
        ASSERT_EQ(5, scan.state.count());
        EXPECT_EQ(c.calls, scan.decide(c.info)) << c.what;
        EXPECT_EQ(c.count, scan.state.count()) << c.what;
    }
}

TEST(ScanState, FinishComesOnTheEleventhCountedFrameAndAfter) {
    Scan scan;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Calls{"update"}, scan.decide(cards(1))) << i;
    }
    EXPECT_EQ(10, scan.state.count());
    EXPECT_EQ((Calls{"finish", "update"}), scan.decide(cards(1)));
    EXPECT_EQ((Calls{"finish", "update"}), scan.decide(cards(1)));
    EXPECT_EQ(10, scan.state.count());
    EXPECT_EQ(480, scan.delegate.finishWidth);
    EXPECT_EQ(640, scan.delegate.finishHeight);

    // No card after nine counted frames: the count starts again.
    Scan again;
    for (int i = 0; i < 9; ++i) again.decide(cards(1));
    EXPECT_EQ(Calls{"event -1"}, again.decide(cards(0)));
    EXPECT_EQ(0, again.state.count());
    again.state.decide(cards(1), frame(), nullptr);
    EXPECT_EQ(1, again.state.count()) << "without a delegate the counter still moves";
    again.state.reset();
    EXPECT_EQ(0, again.state.count());
}

TEST(ScanState, ToleranceBoxAroundTheGuidesFirstCorner) {
    // Corner 3 outside the guide, so only corner 1's tolerance box decides.
    struct Case {
        float dx, dy;
        bool counts;
    };
    const Case cases[] = {
        {-40, 90, true}, {-50, 100, true}, {50, -100, true}, {-51, 0, false}, {0, 101, false}, {51, 0, false},
    };
    // Exact fractions: guide corner 1 at (60, 160), corner 3 at (240, 320).
    const float guide[8] = {0.125f, 0.25f, 0.5f, 0.25f, 0.5f, 0.5f, 0.125f, 0.5f};
    for (const Case& c : cases) {
        Scan scan;
        scan.state.setGuide(guide, 8);
        scan.decide(cards(1, 0, 60, 160, 240, 320));
        ASSERT_EQ(1, scan.state.count());
        scan.decide(cards(1, 0, 60 + (int)c.dx, 160 + (int)c.dy, 470, 460));
        EXPECT_EQ(c.counts ? 2 : 0, scan.state.count()) << c.dx << " " << c.dy;
    }
}

TEST(ScanState, GuideTakesOneToEightValues) {
    quil::ScanState state;
    state.setGuide(kGuide, 8);
    const float nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    state.setGuide(nine, 9);
    EXPECT_EQ(0.08f, state.guide()[0]) << "9 values change nothing";
    const float two[2] = {0.5f, 0.25f};
    state.setGuide(two, 2);
    EXPECT_EQ(0.5f, state.guide()[0]);
    EXPECT_EQ(0.25f, state.guide()[1]);
    EXPECT_EQ(0.92f, state.guide()[2]);
    EXPECT_EQ(0.7f, state.guide()[5]);
    state.setGuide(two, 0);
    EXPECT_EQ(0.5f, state.guide()[0]);
}

// A delegate that runs an in-guide frame from inside the event of a frame that
// resets the scan: the event reaches it before the counter goes back to 0, so
// the nested frame still counts (or finishes) and the outer frame zeroes after.
TEST(ScanState, ResettingEventComesBeforeTheCounterGoesToZero) {
    struct Nesting : kvxtest::RecordingDelegate {
        quil::ScanState* state = nullptr;
        void handleEvent(int32_t code) override {
            RecordingDelegate::handleEvent(code);
            state->decide(cards(1), frame(), this);
            countInside = state->count();
        }
        int countInside = -1;
    };
    struct Case {
        const char* what;
        CardInfo outer;
        int counted;     // in-guide frames before the outer one
        Calls calls;     // the outer event, then the nested frame's calls
        int countInside; // after the nested frame
    };
    const Case cases[] = {
        {"no card after 9", cards(0), 9, {"event -1", "update"}, 10},
        {"no card after 10", cards(0), 10, {"event -1", "finish", "update"}, 10},
        {"two cards after 9", cards(2), 9, {"event 0", "update"}, 10},
        {"two cards after 10", cards(2), 10, {"event 0", "finish", "update"}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quil::ScanState state;
        state.setGuide(kGuide, 8);
        for (int i = 0; i < c.counted; ++i) state.decide(cards(1), frame(), nullptr);
        ASSERT_EQ(c.counted, state.count());
        Nesting d;
        d.state = &state;
        state.decide(c.outer, frame(), &d);
        EXPECT_EQ(c.calls, d.take());
        EXPECT_EQ(c.countInside, d.countInside);
        EXPECT_EQ(0, state.count()) << "the outer frame zeroes after its event";
    }
}
