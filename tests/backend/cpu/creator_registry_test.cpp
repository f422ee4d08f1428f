#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "backend/cpu/CPUOpRegistry.hpp"
#include "core/OpManifest.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace VostraKVX {
#define KVX_TEST_DECLARE(TYPE, FUNCTION) void FUNCTION();
KVX_CPU_CREATORS(KVX_TEST_DECLARE)
#undef KVX_TEST_DECLARE
} // namespace VostraKVX

namespace {

struct Registration {
    const char* function;
    void (*run)();
    int type;
};

// Every CPU registration with the operator type it adds.
#define KVX_TEST_CREATOR(TYPE, FUNCTION) {#FUNCTION, &FUNCTION, TYPE},
const Registration kRegistrations[] = {KVX_CPU_CREATORS(KVX_TEST_CREATOR)};
#undef KVX_TEST_CREATOR

// The 69 operator types of the registrations, and nothing else.
TEST(CPUCreatorRegistry, HoldsExactlyTheTableTypes) {
    Rig rig(1); // registers the engine's components
    std::set<int> expect;
    for (const auto& r : kRegistrations) {
        EXPECT_TRUE(expect.insert(r.type).second) << "listed twice: " << r.function;
    }
    ASSERT_EQ(69u, expect.size());
    std::set<int> registered;
    std::set<const CPUBackend::Creator*> creators;
    for (auto& entry : getCPUCreatorMap()) {
        registered.insert((int)entry.first);
        // Types that share a creator class still have their own object.
        EXPECT_TRUE(creators.insert(entry.second).second) << EnumNameOpType(entry.first);
    }
    EXPECT_EQ(expect, registered);
    EXPECT_EQ(nullptr, findCPUCreator(OpType_BatchNorm));
}

// Each registration function adds the type listed with it and no other: run
// again, it is refused for exactly that type and changes nothing.
TEST(CPUCreatorRegistry, EachFunctionAddsItsListedType) {
    Rig rig(1);
    const auto before = getCPUCreatorMap();
    for (const auto& r : kRegistrations) {
        SCOPED_TRACE(r.function);
        kvxtest::startLogCapture();
        r.run();
        std::string log = kvxtest::takeLogCapture();
        std::vector<std::string> refused;
        const std::string tail = " type has be added\n";
        for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
            size_t start = log.rfind("Error: ", at);
            ASSERT_NE(start, std::string::npos) << log;
            refused.push_back(log.substr(start + 7, at - start - 7));
        }
        EXPECT_EQ(std::vector<std::string>{std::to_string(r.type)}, refused) << log;
    }
    EXPECT_EQ(before, getCPUCreatorMap());
}

// Every creator declares the element types its executions take. Taking any type
// is for those that move bytes whatever they hold (or create nothing).
TEST(CPUCreatorRegistry, EveryCreatorDeclaresItsElementTypes) {
    Rig rig(1);
    const std::set<int> anyType = {OpType_Raster, OpType_While, OpType_Const, OpType_TrainableParam,
                                   OpType_Cast,   OpType_Select, OpType_Plugin};
    ASSERT_FALSE(getCPUCreatorMap().empty());
    for (auto& entry : getCPUCreatorMap()) {
        SCOPED_TRACE(EnumNameOpType(entry.first));
        auto types = findCPUElementTypes(entry.first);
        const bool takesAny = types.data == kCPUAnyType && types.inputs == kCPUAnyType &&
                              types.outputs == kCPUAnyType && (types.output == 0 || types.output == kCPUAnyType);
        EXPECT_EQ(takesAny, anyType.count((int)entry.first) > 0);
        // Input 0 and output 0 always name what they hold.
        EXPECT_NE(types.data, 0u);
        EXPECT_TRUE(takesAny || types.data != kCPUAnyType || types.output != 0);
    }
}

} // namespace
