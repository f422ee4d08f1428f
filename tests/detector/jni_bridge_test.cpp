#include <gtest/gtest.h>
#include <stdio.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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
// call it was stalled in. Each VM call of a frame's event and update is
// stalled in turn.
TEST(JniBridge, DroppedDelegateGetsOnlyTheCommittedCallWhereverTheCameraStalls) {
    for (const bool release : {true, false}) {
        SCOPED_TRACE(release ? "release()" : "config() of another delegate");
        Bridge b;
        ASSERT_TRUE(b.init(b.models.turned.path()));
        int stalls = 0;
        for (int k = 0;; ++k) {
            SCOPED_TRACE("stalled at VM call " + std::to_string(k) + " of the up-calls");
            std::atomic<bool> dropped{false};
            std::atomic<int> late{0};
            ObjectPtr old = b.vm.newDelegate([&](Env&, const Call&) {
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
            if (!stalled.waitFor(std::chrono::seconds(10))) {
                done.raise();
                camera.join();
                FAIL() << "the frame neither stalled nor ended";
            }
            const bool stalledThisTime = !stalledIn.empty();
            if (stalledThisTime) {
                if (release) {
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
        EXPECT_GE(stalls, 8) << "the frame's two up-calls made fewer VM calls than two calls need";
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

// Frames from several camera threads count in one counter, and the last
// config() made on any thread sets the delegate for all of them.
TEST(JniBridge, CameraThreadsShareOneDelegateAndOneCount) {
    Bridge b;
    ASSERT_TRUE(b.init(b.models.upright.path()));
    std::vector<std::string> first, second;
    ObjectPtr d1 = b.vm.newDelegate([&](Env&, const Call& call) { first.push_back(call.method); });
    ObjectPtr d2 = b.vm.newDelegate([&](Env&, const Call& call) { second.push_back(call.method); });
    ASSERT_TRUE(b.config(d1));
    auto onNewThread = [](const std::function<void()>& body) { std::thread(body).join(); };
    for (int camera = 0; camera < 2; ++camera) {
        onNewThread([&] {
            for (int i = 0; i < 5; ++i) EXPECT_TRUE(b.processImage(b.card));
        });
    }
    onNewThread([&] { EXPECT_TRUE(b.config(d2)); });
    // The eleventh counted frame, on yet another thread, finishes on the new delegate.
    onNewThread([&] { EXPECT_TRUE(b.processImage(b.card)); });
    EXPECT_EQ(std::vector<std::string>(10, "handleUpdate"), first);
    EXPECT_EQ((std::vector<std::string>{"handleFinish", "handleUpdate"}), second);
    EXPECT_EQ(std::vector<std::string>{}, b.vm.faults());
}

namespace {

// Each storm runs for this long, longer only where it has seen too little by
// then; nothing is measured against either.
const auto kStormTime = std::chrono::milliseconds(1500);
const auto kStormBound = std::chrono::seconds(60);

// What the storms record: per delegate, when its drop (release() or config()
// of another delegate) returned; per camera thread, when each frame was
// handed over and when each up-call started and ended. A delegate may block
// in an up-call until its own drop has returned: a drop that waits for a
// delegate's code then times out instead of returning.
struct Storm {
    struct Delegate {
        size_t index;
        ObjectPtr object;
        std::mutex m;
        std::condition_variable cv;
        bool dropped = false;
        Clock::time_point droppedAt;
    };
    struct UpCall {
        size_t delegate;
        size_t frame;
        Clock::time_point start, end;
    };
    struct Camera {
        std::vector<Clock::time_point> entered; // per frame
        std::vector<UpCall> calls;
    };

    Bridge& b;
    std::vector<Camera> cameras; // each written only by its own thread
    std::atomic<bool> running{true};
    std::atomic<int> upCalls{0}, blocks{0}, dropWaits{0};
    std::mutex control; // the interface threads' drops, one at a time
    Delegate* current = nullptr;
    std::deque<Delegate> delegates;

    static thread_local Camera* tCamera;

    Storm(Bridge& bridge, int count) : b(bridge), cameras((size_t)count) {
    }

    Delegate* newDelegate() {
        std::lock_guard<std::mutex> lock(control);
        delegates.emplace_back();
        Delegate* d = &delegates.back();
        d->index = delegates.size() - 1;
        d->object = b.vm.newDelegate([this, d](Env&, const Call&) { upCall(*d); });
        return d;
    }
    void upCall(Delegate& d) {
        UpCall call{d.index, tCamera->entered.size() - 1, Clock::now(), {}};
        // Now and then the delegate waits for the interface thread to be done with it.
        if (++upCalls % 8 == 3) {
            blocks++;
            std::unique_lock<std::mutex> lock(d.m);
            if (!d.cv.wait_for(lock, std::chrono::seconds(5), [&] { return d.dropped; })) dropWaits++;
        }
        call.end = Clock::now();
        tCamera->calls.push_back(call);
    }
    // Under control: marks the current delegate dropped once the native has returned.
    void dropped(Delegate* next) {
        if (current != nullptr) {
            std::lock_guard<std::mutex> lock(current->m);
            current->dropped = true;
            current->droppedAt = Clock::now();
            current->cv.notify_all();
        }
        current = next;
    }
    void config(Delegate* d) {
        std::lock_guard<std::mutex> lock(control);
        b.config(d->object);
        dropped(d);
    }
    void release() {
        std::lock_guard<std::mutex> lock(control);
        b.release();
        dropped(nullptr);
    }
    void camera(int index, const ObjectPtr& frame) {
        tCamera = &cameras[(size_t)index];
        while (running) {
            tCamera->entered.push_back(Clock::now());
            b.processImage(frame);
        }
    }

    // Runs the cameras on the frame and each interface loop on a thread of its
    // own, for a storm's time and until enough has happened (a slow, loaded or
    // emulated machine makes few frames), then stops the interface threads,
    // releases the last delegate (freeing one still waiting for its drop) and
    // stops the cameras.
    void run(const ObjectPtr& frame, const std::vector<std::function<void()>>& interfaceLoops) {
        config(newDelegate());
        std::vector<std::thread> cams, uis;
        for (size_t i = 0; i < cameras.size(); ++i) cams.emplace_back([this, i, &frame] { camera((int)i, frame); });
        for (const auto& loop : interfaceLoops) {
            uis.emplace_back([this, &loop] {
                while (running) {
                    loop();
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
        }
        // The frames without a model and the failed loads write their messages here.
        kvxtest::captureLog([this] {
            const Clock::time_point start = Clock::now();
            while (Clock::now() - start < kStormTime ||
                   ((upCalls < 24 || blocks < 2) && Clock::now() - start < kStormBound)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        running = false;
        for (std::thread& t : uis) t.join();
        release();
        for (std::thread& t : cams) t.join();
    }

    // The contract, once every thread has ended. An up-call may start after
    // its delegate's drop has returned only when the camera's thread had
    // committed to it before: the frame was already handed over, and the
    // thread was no longer inside an earlier up-call of that frame (it takes
    // the count for the next one only once the earlier one has returned).
    void check(const char* what) {
        int calls = 0, late = 0;
        Clock::duration latest{0};
        for (size_t k = 0; k < cameras.size(); ++k) {
            const Camera& cam = cameras[k];
            for (size_t i = 0; i < cam.calls.size(); ++i) {
                const UpCall& c = cam.calls[i];
                const Delegate& d = delegates[c.delegate];
                ++calls;
                ASSERT_TRUE(d.dropped) << what << ": a delegate was never dropped";
                if (c.start <= d.droppedAt) continue;
                ++late;
                latest = std::max(latest, c.start - d.droppedAt);
                EXPECT_LT(cam.entered[c.frame], d.droppedAt)
                    << what << ": camera " << k << " reached a dropped delegate from a frame handed over later";
                if (i > 0 && cam.calls[i - 1].frame == c.frame) {
                    EXPECT_LT(cam.calls[i - 1].end, d.droppedAt)
                        << what << ": camera " << k << " reached a dropped delegate with a call it began after "
                        << "the drop (it was still in the frame's previous up-call)";
                }
            }
        }
        EXPECT_EQ(0, dropWaits.load()) << what << ": a drop waited for a delegate's code";
        EXPECT_GE(calls, 24) << what << ": too few up-calls were made";
        EXPECT_GE(blocks.load(), 2) << what << ": too few delegates blocked in an up-call";
        EXPECT_EQ(0, b.vm.liveGlobalRefs()) << what << ": a dropped delegate's global reference was not deleted";
        EXPECT_EQ(std::vector<std::string>{}, b.vm.faults()) << what;
        size_t frames = 0;
        for (const Camera& cam : cameras) frames += cam.entered.size();
        printf("%s: %zu frames, %zu delegates, %d up-calls, %d after their delegate's drop (%.3f ms at most)\n",
               what, frames, delegates.size(), calls, late,
               std::chrono::duration<double, std::milli>(latest).count());
    }
};

thread_local Storm::Camera* Storm::tCamera = nullptr;

} // namespace

// Two camera threads back to back, one thread configuring a new delegate in a
// loop, one releasing, loading and failing to load at random.
TEST(JniBridge, DropsDuringTwoCamerasKeepTheContract) {
    Bridge b;
    ASSERT_TRUE(b.init(b.models.turned.path()));
    Storm storm(b, 2);
    const std::string dirs[] = {b.models.turned.path(), b.models.upright.path(), b.models.corrupt.path(),
                                b.models.turned.path() + "/missing"};
    unsigned seed = 7;
    storm.run(b.card, {[&] { storm.config(storm.newDelegate()); },
                       [&] {
                           seed = seed * 1103515245u + 12345u;
                           const unsigned op = (seed >> 16) % 8;
                           if (op < 4) {
                               storm.release();
                           } else {
                               // Mostly a model that loads, so that frames reach the delegates.
                               b.init(dirs[op < 7 ? op % 2 : 2 + (seed >> 20) % 2]);
                           }
                       }});
    storm.check("two cameras");
}

// One camera thread while the interface thread configures, releases, resets
// and loads at random.
TEST(JniBridge, DropsDuringOneCameraChurnKeepTheContract) {
    Bridge b;
    ASSERT_TRUE(b.init(b.models.turned.path()));
    Storm storm(b, 1);
    unsigned seed = 11;
    storm.run(b.card, {[&] {
                  seed = seed * 1103515245u + 12345u;
                  switch ((seed >> 16) % 4) {
                      case 0: storm.config(storm.newDelegate()); break;
                      case 1: storm.release(); break;
                      case 2: b.reset(); break;
                      default: b.init((seed >> 20) % 2 ? b.models.turned.path() : b.models.upright.path()); break;
                  }
              }});
    storm.check("one camera");
}
