#include <gtest/gtest.h>
#include <stdio.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include "CardModels.hpp"
#include "FakeVm.hpp"
#include "support/TestUtils.hpp"

// The JNI layer on the fake VM: what reaches a delegate once release() or
// config() of another delegate has returned, with the camera's thread stalled
// at each of its VM calls, and under storms of interface calls.
namespace {

using kvxtest::vm::Call;
using kvxtest::vm::Env;
using kvxtest::vm::Object;
using Clock = std::chrono::steady_clock;
using ObjectPtr = std::shared_ptr<Object>;

const std::vector<float> kWideGuide = {0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f};

jobject jref(const ObjectPtr& o) {
    return reinterpret_cast<jobject>(o.get());
}

// The hand-built models: a card upright, the same card turned by 90, a model
// cut in half.
struct Models {
    kvxtest::TempDir upright, turned, corrupt;
    Models() {
        kvxtest::CardModelParams turnedParams;
        turnedParams.classBias = {0, 4, 0, 0};
        upright.write("CardDetection.kvx", kvxtest::buildCardModel());
        turned.write("CardDetection.kvx", kvxtest::buildCardModel(turnedParams));
        std::vector<uint8_t> cut = kvxtest::buildCardModel();
        cut.resize(cut.size() / 2);
        corrupt.write("CardDetection.kvx", cut);
    }
};

// The detector's state is process-wide, so is the VM the natives are
// registered on; each test starts released and reset.
struct Bridge {
    kvxtest::vm::Vm& vm;
    const Models& models;
    ObjectPtr card;

    Bridge() : vm(sharedVm()), models(sharedModels()) {
        card = vm.newFrame(kvxtest::spotFrame({{30, 40}}), 480, 640, 0);
        release();
        reset();
    }
    ~Bridge() {
        release();
    }
    static kvxtest::vm::Vm& sharedVm() {
        static kvxtest::vm::Vm* vm = [] {
            auto* v = new kvxtest::vm::Vm;
            EXPECT_TRUE(v->load());
            return v;
        }();
        return *vm;
    }
    static const Models& sharedModels() {
        static Models models;
        return models;
    }

    bool config(const ObjectPtr& delegate, const std::vector<float>* guide = &kWideGuide) {
        ObjectPtr c = vm.newConfig(guide);
        jboolean r = JNI_FALSE;
        vm.env().native([&](JNIEnv* e) { r = vm.natives().config(e, nullptr, jref(delegate), jref(c)); });
        return r == JNI_TRUE;
    }
    bool init(const std::string& dir) {
        ObjectPtr s = vm.newString(dir);
        jboolean r = JNI_FALSE;
        vm.env().native(
            [&](JNIEnv* e) { r = vm.natives().init(e, nullptr, nullptr, reinterpret_cast<jstring>(jref(s)), nullptr); });
        return r == JNI_TRUE;
    }
    bool processImage(const ObjectPtr& frame) {
        jboolean r = JNI_FALSE;
        vm.env().native([&](JNIEnv* e) { r = vm.natives().processImage(e, nullptr, jref(frame)); });
        return r == JNI_TRUE;
    }
    void reset() {
        vm.env().native([&](JNIEnv* e) { vm.natives().reset(e, nullptr); });
    }
    void release() {
        vm.env().native([&](JNIEnv* e) { vm.natives().release(e, nullptr); });
    }
};

// A flag one thread sets and another waits for, within a bound.
struct Signal {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    void raise() {
        std::lock_guard<std::mutex> lock(m);
        set = true;
        cv.notify_all();
    }
    bool waitFor(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, bound, [&] { return set; });
    }
};

} // namespace

// A thread preempted, or a VM at a safepoint, inside any VM call of the
// up-calls' part of a frame, while the interface thread drops the delegate:
// the drop returns without waiting, and the old delegate gets no up-call that
// starts afterwards, but for the one the camera's thread had committed to: the
// call it was stalled in. Each VM call of the frame is stalled in turn.
TEST(JniBridge, DroppedDelegateGetsOnlyTheCommittedCallWhereverTheCameraStalls) {
    struct Case {
        const char* what;
        bool turnedModel; // an event and an update per frame, else an update alone
        bool release;     // else config() of another delegate
    };
    const Case cases[] = {
        {"event and update, release", true, true},
        {"event and update, config", true, false},
        {"update, release", false, true},
        {"update, config", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bridge b;
        ASSERT_TRUE(b.init(c.turnedModel ? b.models.turned.path() : b.models.upright.path()));
        int stalls = 0;
        for (int k = 0;; ++k) {
            SCOPED_TRACE("stalled at VM call " + std::to_string(k) + " of the up-calls");
            std::atomic<bool> dropped{false};
            std::atomic<int> late{0}, calls{0};
            ObjectPtr old = b.vm.newDelegate([&](Env&, const Call&) {
                calls++;
                if (dropped) late++;
            });
            ObjectPtr next = b.vm.newDelegate([](Env&, const Call&) {});
            ASSERT_TRUE(b.config(old));
            Signal stalled, done;
            std::string stalledIn;
            bool waited = false;
            std::thread camera([&] {
                Env& env = b.vm.env();
                // The up-calls' part of a frame begins with its first local frame.
                int seen = -1;
                env.onEntry = [&](const char* function) {
                    if (seen < 0 && std::string(function) != "PushLocalFrame") return;
                    if (++seen != k) return;
                    stalledIn = function;
                    stalled.raise();
                    waited = !done.waitFor(std::chrono::seconds(10));
                };
                b.processImage(b.card);
                env.onEntry = nullptr;
                stalled.raise();
            });
            ASSERT_TRUE(stalled.waitFor(std::chrono::seconds(10)));
            const bool stalledThisTime = !stalledIn.empty();
            if (stalledThisTime) {
                if (c.release) {
                    b.release();
                } else {
                    b.config(next);
                }
                dropped = true;
                done.raise();
            }
            camera.join();
            if (!stalledThisTime) break; // the frame made fewer VM calls
            ++stalls;
            EXPECT_FALSE(waited) << "the drop waited for the camera's thread stalled in " << stalledIn;
            const int allowed = stalledIn == "CallVoidMethodV" ? 1 : 0;
            EXPECT_LE(late.load(), allowed) << "up-calls after the drop, the camera stalled in " << stalledIn;
            b.release();
        }
        EXPECT_GE(stalls, c.turnedModel ? 8 : 4) << "the frame's up-calls made fewer VM calls than a call needs";
        EXPECT_EQ(std::vector<std::string>{}, b.vm.faults());
    }
}

// A delegate class lacking one of the methods: that up-call is a no-operation
// and the others still come; the failed look-up leaves nothing pending.
TEST(JniBridge, DelegateClassWithoutAMethodMissesOnlyThatCall) {
    Bridge b;
    ASSERT_TRUE(b.init(b.models.turned.path()));
    std::vector<std::string> got;
    ObjectPtr d = b.vm.newDelegate([&](Env&, const Call& call) { got.push_back(call.method); }, false);
    ASSERT_TRUE(b.config(d));
    ASSERT_TRUE(b.processImage(b.card));
    EXPECT_EQ(std::vector<std::string>{"handleUpdate"}, got);
    EXPECT_FALSE(b.vm.env().pending());
    EXPECT_EQ(std::vector<std::string>{}, b.vm.faults());
}

