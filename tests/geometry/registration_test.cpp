/*
 * Compares the registration manifest with the tables of the global registry, first after the full
 * engine registration and then for each step run alone. The manifest macro expands into kSteps,
 * which pairs each registration function with the types it should fill, and the tests match those
 * lists against the occupied slots that filledTypes reports. The second test swaps
 * GeometryComputerRegistry::gInstance for a new registry, runs one step and puts the full one
 * back. That pointer is shared by the whole process, so the restore must come before other code
 * searches the registry.
 */
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>
#include "KVX_generated.h"
#include "core/OpManifest.hpp"
#include "geometry/GeometryComputer.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

// KVX_TEST_STEP fills this aggregate by position, so the fields must keep the order name,
// function, geometry types, loop types. The function takes no arguments, which is why a test
// redirects it through the global registry pointer.
struct Step {
    const char* name;
    void (*run)();
    std::vector<int> geometryTypes;
    std::vector<int> loopTypes;
};

// Every registration step with the operator types it puts into each table.
#define KVX_TEST_STEP(FUNCTION, GEOMETRY, LOOP) \
    {#FUNCTION, &FUNCTION, {KVX_MANIFEST_LIST GEOMETRY}, {KVX_MANIFEST_LIST LOOP}},
const Step kSteps[] = {KVX_GEOMETRY_STEPS(KVX_TEST_STEP)};
#undef KVX_TEST_STEP

typedef std::vector<std::shared_ptr<GeometryComputer>> Table;

// The types whose slot in `table` holds a computer.
std::set<int> filledTypes(const Table& table) {
    std::set<int> types;
    for (int type = 0; type < (int)table.size(); ++type) {
        if (table[type] != nullptr) {
            types.insert(type);
        }
    }
    return types;
}

// The operand of typeid is a polymorphic object, so this names the derived class and not
// GeometryComputer. The pointer must not be null: typeid on a dereferenced null pointer throws
// std::bad_typeid.
std::string className(const GeometryComputer* computer) {
    return typeid(*computer).name();
}

std::set<int> asSet(const std::vector<int>& types) {
    return std::set<int>(types.begin(), types.end());
}

TEST(GeometryRegistration, TablesHoldExactlyTheStepsTypes) {
    ensureEngineRegistered();
    auto registry = GeometryComputerRegistry::gInstance;
    ASSERT_NE(registry, nullptr);
    std::set<int> geometry, loop;
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.name);
        for (int type : step.geometryTypes) {
            // insert reports false in second when the type is already in the set, so a type listed
            // by two steps, or twice in one step, fails here under the name of the later step.
            EXPECT_TRUE(geometry.insert(type).second) << "listed twice: " << EnumNameOpType((OpType)type);
        }
        for (int type : step.loopTypes) {
            EXPECT_TRUE(loop.insert(type).second) << "listed twice: " << EnumNameOpType((OpType)type);
        }
    }
    for (int type : loop) {
        EXPECT_EQ(0u, geometry.count(type)) << "in both tables: " << EnumNameOpType((OpType)type);
    }
    EXPECT_EQ(40u, sizeof(kSteps) / sizeof(kSteps[0]));
    // The two sizes can be added because the loop above expects no type in both sets. Adding a
    // step or a type to the manifest means updating these totals too.
    EXPECT_EQ(95u, geometry.size() + loop.size());
    EXPECT_EQ(geometry, filledTypes(registry->geometryTable));
    EXPECT_EQ(loop, filledTypes(registry->loopTable));

    // 69 entries of 68 classes: types of one entry share its object.
    std::set<const GeometryComputer*> objects;
    std::set<std::string> classes;
    for (const Table* table : {&registry->geometryTable, &registry->loopTable}) {
        for (const auto& computer : *table) {
            if (computer != nullptr) {
                // Pointers count distinct objects and names count distinct classes, so two slots
                // sharing one computer add a single entry to each set.
                objects.insert(computer.get());
                classes.insert(className(computer.get()));
            }
        }
    }
    EXPECT_EQ(69u, objects.size());
    EXPECT_EQ(68u, classes.size());
}

// Runs each step alone into an empty registry: it fills exactly the types the
// manifest gives it, with the classes the full registration put there.
TEST(GeometryRegistration, EachStepFillsItsOwnTypes) {
    ensureEngineRegistered();
    auto full = GeometryComputerRegistry::gInstance;
    ASSERT_NE(full, nullptr);
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.name);
        // The step needs an empty registry behind gInstance before it runs, otherwise slots filled
        // by the full registration would be counted as its own.
        GeometryComputerRegistry::create();
        auto alone = GeometryComputerRegistry::gInstance;
        // A repeated step declares its 8-bit uses again; that message is expected.
        kvxtest::startLogCapture();
        step.run();
        kvxtest::takeLogCapture();
        GeometryComputerRegistry::gInstance = full;
        EXPECT_EQ(asSet(step.geometryTypes), filledTypes(alone->geometryTable));
        EXPECT_EQ(asSet(step.loopTypes), filledTypes(alone->loopTable));
        for (int type = 0; type < GeometryComputerRegistry::kTableSize; ++type) {
            for (auto pair : {std::make_pair(&alone->geometryTable, &full->geometryTable),
                              std::make_pair(&alone->loopTable, &full->loopTable)}) {
                auto mine = (*pair.first)[type].get();
                auto all  = (*pair.second)[type].get();
                // Slots missing on one side are skipped here because the set comparisons above
                // already report them. Class names are compared since the two registries may hold
                // separate objects of one class.
                if (mine != nullptr && all != nullptr) {
                    EXPECT_EQ(className(all), className(mine)) << EnumNameOpType((OpType)type);
                }
            }
        }
        delete alone;
    }
}

} // namespace
