/*
 * Exercises the registry that maps a forward type to a runtime creator, then the default behaviour
 * of the runtime, execution and backend base classes and the CPU buffer copy. TrialCreator counts
 * how often the registry asks for a runtime, and NullRuntime counts how many of those still exist,
 * so a test can tell a plain look-up from a trial one. FixedBackend and CountedMem do the same for
 * tensor memory. The tests take nothing out of the registry again, so they use different type
 * numbers, and the concurrent first look-up needs a process in which nothing has registered yet.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>
#include "backend/cpu/CPUTensorConverter.hpp"
#include "core/Backend.hpp"
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/TestUtils.hpp"
#include "support/StubBackend.hpp"

using namespace VostraKVX;

namespace {

class NullRuntime : public Runtime {
public:
    explicit NullRuntime(std::atomic<int>* alive) : mAlive(alive) {
        (*mAlive)++;
    }
    ~NullRuntime() {
        (*mAlive)--;
    }
    Backend* onCreate(const BackendConfig*, Backend*) const override {
        return nullptr;
    }
    void onReleaseUnusedMemory(int) const override {
    }

private:
    std::atomic<int>* mAlive;
};

// Makes a runtime, or fails, and counts what it made.
class TrialCreator : public RuntimeCreator {
public:
    explicit TrialCreator(bool succeed) : mSucceed(succeed) {
    }
    Runtime* onCreate(const Backend::Info& info) const override {
        // The counters are mutable because this method is const, and created goes up before the
        // outcome is chosen, so failed attempts count too.
        created++;
        lastThreads = info.numThread;
        return mSucceed ? new NullRuntime(&alive) : nullptr;
    }
    mutable std::atomic<int> created{0};
    mutable std::atomic<int> alive{0};
    mutable int lastThreads = 0;

private:
    bool mSucceed;
};

} // namespace

// Run in a forked child; death-test suites run before all others, so the
// registration has not happened in this process yet.
TEST(RuntimeRegistryDeathTest, ConcurrentFirstLookupsRegisterOnce) {
    // Finding the suite here means registration has already run, and a forked child would inherit
    // it, so there would be no first look-up left to race.
    if (SizeComputerSuite::get() != nullptr) {
        GTEST_SKIP() << "the engine was registered before this test ran";
    }
    EXPECT_EXIT(
        {
            std::vector<std::thread> threads;
            std::vector<const RuntimeCreator*> results(8, reinterpret_cast<const RuntimeCreator*>(1));
            std::vector<SizeComputerSuite*> suites(8, nullptr);
            // A registration that deadlocks fails here instead of stalling the run.
            kvxtest::finishWithin(120, "concurrent first look-ups", [&] {
                for (int i = 0; i < 8; ++i) {
                    // i is captured by value because the loop goes on changing it, and a thread
                    // writes only its own elements, which is why the vectors need no lock.
                    threads.emplace_back([&, i] {
                        results[i] = KVXGetExtraRuntimeCreator(FORWARD_CPU);
                        // Registration is complete when any look-up returns.
                        suites[i] = SizeComputerSuite::get();
                    });
                }
                for (auto& t : threads) {
                    t.join();
                }
            });
            std::set<SizeComputerSuite*> distinct(suites.begin(), suites.end());
            bool ok = distinct.size() == 1 && *distinct.begin() != nullptr;
            // Every look-up sees the same creator of kind 0.
            for (auto r : results) {
                ok = ok && r != nullptr && r == results[0];
            }
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeRegistry, InsertAndLookUp) {
    EXPECT_EQ(KVXGetExtraRuntimeCreator((KVXForwardType)77), nullptr);
    // The creators are static because the registry hands back the very address it was given, so
    // that address must stay valid after the test ends.
    static TrialCreator first(true);
    static TrialCreator second(true);
    EXPECT_TRUE(KVXInsertExtraRuntimeCreator((KVXForwardType)21, &first, false));
    EXPECT_FALSE(KVXInsertExtraRuntimeCreator((KVXForwardType)21, &second, false));
    EXPECT_EQ(KVXGetExtraRuntimeCreator((KVXForwardType)21), &first);
    // Without the trial flag nothing is created by a look-up.
    EXPECT_EQ(first.created, 0);
}

TEST(RuntimeRegistry, TrialCreators) {
    static TrialCreator failing(false);
    static TrialCreator working(true);
    ASSERT_TRUE(KVXInsertExtraRuntimeCreator((KVXForwardType)22, &failing, true));
    ASSERT_TRUE(KVXInsertExtraRuntimeCreator((KVXForwardType)23, &working, true));
    EXPECT_EQ(KVXGetExtraRuntimeCreator((KVXForwardType)22), nullptr);
    // One look-up, one attempt: the insert itself tries nothing, even with the trial flag. The
    // failed attempt makes the look-up answer null although the creator is registered.
    EXPECT_EQ(failing.created, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(KVXGetExtraRuntimeCreator((KVXForwardType)23), &working);
    }
    // Tried on every look-up, with four threads, and never kept.
    EXPECT_EQ(working.created, 3);
    // The trial runtimes are gone once the look-ups have returned; only the creator is handed out.
    EXPECT_EQ(working.alive, 0);
    EXPECT_EQ(working.lastThreads, 4);
}

TEST(RuntimeRegistry, InsertsRaceWithLookUps) {
    static TrialCreator creators[16] = {TrialCreator(true), TrialCreator(true), TrialCreator(true), TrialCreator(true),
                                        TrialCreator(true), TrialCreator(true), TrialCreator(true), TrialCreator(true),
                                        TrialCreator(true), TrialCreator(true), TrialCreator(true), TrialCreator(true),
                                        TrialCreator(true), TrialCreator(true), TrialCreator(true), TrialCreator(true)};
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    kvxtest::finishWithin(120, "inserts racing look-ups", [&] {
        std::thread reader([&] {
            while (!stop) {
                passes++;
                for (int k = 100; k < 116; ++k) {
                    auto c = KVXGetExtraRuntimeCreator((KVXForwardType)k);
                    // Null is fine, as type k may not be inserted yet; what must not appear is
                    // another type's creator or a half-written entry.
                    if (c != nullptr && c != &creators[k - 100]) {
                        ADD_FAILURE() << "wrong creator for " << k;
                    }
                }
            }
        });
        // passes goes up at the start of a round, so two increments mean that one full round over
        // the 16 types ran after the snapshot: with seen at 5 the wait ends at 7, when round 6 is
        // complete.
        for (int k = 100; k < 116; ++k) {
            // Let the reader run between insertions.
            for (int seen = passes; passes < seen + 2;) {
                std::this_thread::yield();
            }
            EXPECT_TRUE(KVXInsertExtraRuntimeCreator((KVXForwardType)k, &creators[k - 100], false));
        }
        // The reader loops until it sees the flag, and it uses locals of this test by reference,
        // so it must be stopped and joined before they go away.
        stop = true;
        reader.join();
    });
}

TEST(RuntimeRegistry, EnsureEngineRegisteredIsIdempotent) {
    ensureEngineRegistered();
    auto suite = SizeComputerSuite::get();
    ASSERT_NE(suite, nullptr);
    ensureEngineRegistered();
    EXPECT_EQ(SizeComputerSuite::get(), suite);
}

TEST(Execution, ExtraCreatorStubs) {
    EXPECT_EQ(Execution::searchExtraCreator("any", FORWARD_CPU), nullptr);
    // Insertion and removal report success but store nothing: the look-up stays null after the
    // insert, and removal succeeds with nothing to remove.
    EXPECT_TRUE(Execution::insertExtraCreator(nullptr, "any", FORWARD_CPU));
    EXPECT_EQ(Execution::searchExtraCreator("any", FORWARD_CPU), nullptr);
    EXPECT_TRUE(Execution::removeExtraCreator("any", FORWARD_CPU));
}

TEST(Runtime, BaseDefaults) {
    std::atomic<int> alive{0};
    NullRuntime runtime(&alive);
    EXPECT_EQ(runtime.onQueryCompilerType(), Runtime::COMPILER_LOOP);
    EXPECT_TRUE(runtime.onLoadCache(nullptr, 0));
    EXPECT_EQ(runtime.onQueryCache().first, nullptr);
    EXPECT_EQ(runtime.onQueryCache().second, 0u);
    Backend::Info info;
    info.numThread = 7;
    EXPECT_TRUE(runtime.onFillInfo(&info));
    EXPECT_EQ(info.numThread, 7);
    EXPECT_FALSE(runtime.hasAsyncWork());
    runtime.waitAsyncWork();
    runtime.setAsyncWork(std::async(std::launch::async, [] { return 3; }));
    EXPECT_TRUE(runtime.hasAsyncWork());
    runtime.waitAsyncWork();
    // The value can still be read after the wait, so waiting must not consume it.
    EXPECT_EQ(runtime.asyncWork.get(), 3);
    RuntimeHints hints;
    hints.staticMmapPath = "/somewhere";
    hints.allocatorKind = 1;
    runtime.setHints(hints);
    EXPECT_EQ(runtime.hints.staticMmapPath, "/somewhere");
    EXPECT_EQ(runtime.hints.allocatorKind, 1);
}

namespace {

// Reports its destruction through an int of the test, which must outlive the last reference.
class CountedMem : public Backend::MemObj {
public:
    explicit CountedMem(int* destroyed) : mDestroyed(destroyed) {
    }
    ~CountedMem() {
        (*mDestroyed)++;
    }

private:
    int* mDestroyed;
};

// Hands out a given object, or fails.
class FixedBackend : public kvxtest::StubBackend {
public:
    FixedBackend() = default;
    MemObj* onAcquireMemory(const Tensor*, StorageType) override {
        return next;
    }
    MemObj* next = nullptr;
};

} // namespace

TEST(Backend, AcquireAndReleaseBuffer) {
    FixedBackend backend;
    std::unique_ptr<Tensor> tensor(Tensor::createDevice<float>({2, 2}));
    auto holder = TensorUtils::getDescribeOrigin(tensor.get());
    int destroyed = 0;

    EXPECT_FALSE(backend.onAcquireBuffer(tensor.get(), Backend::STORAGE_DYNAMIC));
    auto first = new CountedMem(&destroyed);
    backend.next = first;
    EXPECT_TRUE(backend.onAcquireBuffer(tensor.get(), Backend::STORAGE_STATIC));
    EXPECT_EQ(holder->memory.get(), first);
    // The tensor holds the only reference, so first dangles once the tensor lets go of it and
    // isn't used after the replacement below.
    EXPECT_EQ(first->count(), 1);
    // The current object again: no new reference, nothing released.
    EXPECT_TRUE(backend.onAcquireBuffer(tensor.get(), Backend::STORAGE_STATIC));
    EXPECT_EQ(first->count(), 1);
    // A failure leaves the old memory.
    backend.next = nullptr;
    EXPECT_FALSE(backend.onAcquireBuffer(tensor.get(), Backend::STORAGE_STATIC));
    EXPECT_EQ(holder->memory.get(), first);
    // A new object replaces the old one, which is released.
    backend.next = new CountedMem(&destroyed);
    EXPECT_TRUE(backend.onAcquireBuffer(tensor.get(), Backend::STORAGE_DYNAMIC));
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(backend.onReleaseBuffer(tensor.get(), Backend::STORAGE_DYNAMIC));
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(holder->memory.get(), nullptr);
    EXPECT_TRUE(backend.onReleaseBuffer(tensor.get(), Backend::STORAGE_DYNAMIC));
}

TEST(SharedPtr, CountsReferences) {
    int destroyed = 0;
    {
        SharedPtr<Backend::MemObj> a(new CountedMem(&destroyed));
        EXPECT_EQ(a->count(), 1);
        {
            SharedPtr<Backend::MemObj> b = a;
            EXPECT_EQ(a->count(), 2);
            SharedPtr<Backend::MemObj> c;
            c = b;
            EXPECT_EQ(a->count(), 3);
            // A move hands over b's reference: c gives up its own, which takes the count from 3 to
            // 2, and b ends up empty.
            c = std::move(b);
            EXPECT_EQ(a->count(), 2);
        }
        EXPECT_EQ(a->count(), 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

namespace {

// Builds a host tensor whose format field is exactly the one given. Formats other than NHWC and
// NC4HW4, the unknown one included, are created with the NCHW dimension type.
std::shared_ptr<Tensor> hostTensor(const std::vector<int>& shape, KVX_DATA_FORMAT format, halide_type_t type) {
    auto dimType = format == KVX_DATA_FORMAT_NHWC ? Tensor::DIMENSION_NHWC
                   : format == KVX_DATA_FORMAT_NC4HW4 ? Tensor::DIMENSION_NC4HW4
                                                      : Tensor::DIMENSION_NCHW;
    std::shared_ptr<Tensor> t(Tensor::create(shape, type, nullptr, dimType));
    // Written after creation because the dimension type can't express an unknown format, which a
    // test below needs.
    TensorUtils::getDescribe(t.get())->format = format;
    return t;
}

} // namespace

TEST(KVXCPUCopyBuffer, CopiesAcrossLayouts) {
    auto src = hostTensor({1, 3, 2, 2}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>());
    auto dst = hostTensor({1, 2, 2, 3}, KVX_DATA_FORMAT_NHWC, halide_type_of<float>());
    for (int i = 0; i < 12; ++i) {
        src->host<float>()[i] = (float)i;
    }
    // The source value is c * 4 + h * 2 + w and the target index is (h * 2 + w) * 3 + c. For c =
    // 2, h = 0, w = 1 the value 9 lands at index 5.
    EXPECT_TRUE(KVXCPUCopyBuffer(src.get(), dst.get()));
    // (h, w, c) of NHWC from (c, h, w).
    std::vector<float> expected{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11};
    EXPECT_EQ(std::vector<float>(dst->host<float>(), dst->host<float>() + 12), expected);
}

TEST(KVXCPUCopyBuffer, RefusesWithoutHostAndReportsFailedConversions) {
    auto host = hostTensor({1, 4, 2, 2}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>());
    std::unique_ptr<Tensor> device(Tensor::createDevice<float>({1, 4, 2, 2}));
    // A tensor without host memory on either side is refused silently, while the failed conversion
    // further down does write to the log.
    EXPECT_EQ(kvxtest::captureLog([&] { EXPECT_FALSE(KVXCPUCopyBuffer(host.get(), device.get())); }), "");
    EXPECT_EQ(kvxtest::captureLog([&] { EXPECT_FALSE(KVXCPUCopyBuffer(device.get(), host.get())); }), "");

    auto unknown = hostTensor({1, 4, 2, 2}, KVX_DATA_FORMAT_UNKNOWN, halide_type_of<float>());
    bool result = true;
    auto out = kvxtest::captureLog([&] { result = KVXCPUCopyBuffer(unknown.get(), host.get()); });
    EXPECT_FALSE(result);
    EXPECT_EQ(out, "unknown data format!\nsrc: UNKNOWN, dst: NCHW\nError in CPUBackend::onCopyBuffer\n");
}
