/*
 * Pins the virtual-table layout that separately built backends rely on, by reading from the
 * compiler where a virtual member sits and comparing that with a written number. slotOf turns a
 * member pointer into a slot index, the tests collect the results as SlotCase rows, and
 * expectSlots compares them and names the row that moved. No object is created and no virtual
 * member is called, so the tests need no working backend.
 */
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>
#include <vector>
#include "core/Backend.hpp"

using namespace VostraKVX;

namespace {

// The virtual-table slot a pointer to a virtual member names. The common C++
// ABI stores the slot's byte offset plus one; the ARM ABIs store the offset
// and mark virtuals in the adjustment instead.
template <typename F>
long slotOf(F member) {
    struct Representation {
        ptrdiff_t ptr;
        ptrdiff_t adj;
    } r;
    // The copy below takes sizeof(r) bytes, so an ABI with a member pointer of another size must
    // stop the build instead of giving a wrong slot.
    static_assert(sizeof(member) == sizeof(r), "unexpected member pointer layout");
    ::memcpy(&r, &member, sizeof(r));
#if defined(__arm__) || defined(__aarch64__)
    // EXPECT, because the fatal ASSERT form can't be used in a function that returns a value.
    EXPECT_EQ(1, r.adj & 1) << "not a virtual member";
    return (long)(r.ptr / (ptrdiff_t)sizeof(void*));
#else
    // For slot 2 with 8-byte pointers ptr is 2 * 8 + 1 = 17, and (17 - 1) / 8 gives 2 again.
    EXPECT_EQ(1, r.ptr & 1) << "not a virtual member";
    return (long)((r.ptr - 1) / (ptrdiff_t)sizeof(void*));
#endif
}

struct SlotCase {
    const char* name;
    long slot;
    long expected;
};

void expectSlots(const std::vector<SlotCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, c.slot) << c.name;
    }
}

} // namespace

// External backends are built against this table: the fixed slots keep their
// places and what was added comes after them.
TEST(BackendInterface, BackendSlotsKeepTheirOrder) {
    // These names must stay free of overloads: with two functions of one name, F could not be
    // deduced and the row would not compile.
    expectSlots({
        {"onCreate", slotOf(&Backend::onCreate), 2},
        {"onResizeBegin", slotOf(&Backend::onResizeBegin), 3},
        {"onResizeEnd", slotOf(&Backend::onResizeEnd), 4},
        {"onExecuteBegin", slotOf(&Backend::onExecuteBegin), 5},
        {"onExecuteEnd", slotOf(&Backend::onExecuteEnd), 6},
        {"ownerRuntime", slotOf(&Backend::ownerRuntime), 7},
        {"onAcquireMemory", slotOf(&Backend::onAcquireMemory), 8},
        {"onSwitchDynamicAllocator", slotOf(&Backend::onSwitchDynamicAllocator), 9},
        {"onQueryTensorInfo", slotOf(&Backend::onQueryTensorInfo), 10},
        {"onReleaseDynamicBuffers", slotOf(&Backend::onReleaseDynamicBuffers), 11},
        {"onCopyBuffer", slotOf(&Backend::onCopyBuffer), 12},
        {"onMapTensor", slotOf(&Backend::onMapTensor), 13},
        {"onUnmapTensor", slotOf(&Backend::onUnmapTensor), 14},
        {"onWaitTensor", slotOf(&Backend::onWaitTensor), 15},
        {"onHoldsShape", slotOf(&Backend::onHoldsShape), 16},
        {"onCopyBufferChecked", slotOf(&Backend::onCopyBufferChecked), 17},
    });
}

TEST(BackendInterface, RuntimeExecutionAndCreatorSlotsKeepTheirOrder) {
    // Each class counts its own table from 0, so the same number may appear for several classes.
    expectSlots({
        {"Runtime::onQueryCompilerType", slotOf(&Runtime::onQueryCompilerType), 0},
        {"Runtime::onCreate", slotOf(&Runtime::onCreate), 3},
        {"Runtime::onReset", slotOf(&Runtime::onReset), 4},
        {"Runtime::onReleaseUnusedMemory", slotOf(&Runtime::onReleaseUnusedMemory), 5},
        {"Runtime::onQueryMemoryMB", slotOf(&Runtime::onQueryMemoryMB), 6},
        {"Runtime::onLoadCache", slotOf(&Runtime::onLoadCache), 7},
        {"Runtime::onQueryCache", slotOf(&Runtime::onQueryCache), 8},
        {"Runtime::onQueryStatus", slotOf(&Runtime::onQueryStatus), 9},
        {"Runtime::onFillInfo", slotOf(&Runtime::onFillInfo), 10},
        {"Runtime::onEstimateOp", slotOf(&Runtime::onEstimateOp), 11},
        {"Runtime::onPrepareOp", slotOf(&Runtime::onPrepareOp), 12},
        {"Execution::onResize", slotOf(&Execution::onResize), 2},
        {"Execution::onExecute", slotOf(&Execution::onExecute), 3},
        {"Execution::onClone", slotOf(&Execution::onClone), 4},
        {"RuntimeCreator::onCreate", slotOf(&RuntimeCreator::onCreate), 2},
        {"RuntimeCreator::onCheckInfo", slotOf(&RuntimeCreator::onCheckInfo), 3},
    });
}
