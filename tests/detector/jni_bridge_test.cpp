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

} // namespace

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

