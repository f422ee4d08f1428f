/*
 * Compares the suite of registered shape computers with the table that KVX_SHAPE_COMPUTERS expands
 * to. The macro yields pairs of class name and operator type; the first test looks up each type
 * and checks the class, the content inputs and that no object is shared, then checks that other
 * types have no computer. The second test asks the same content question through
 * SizeComputer::needInputContent. The expected content inputs are kept by hand in a map, so a
 * change to a registration may need a change there too.
 */
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <map>
#include <set>
#include <string>
#include <typeinfo>
#include "core/OpManifest.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"

using namespace VostraKVX;

namespace {
// The class name is kept as text, to be compared with the demangled name of the object found. The
// type is an int so that it can serve as a key in the sets and the map.
struct Registration {
    const char* computer;
    int type;
};

// Every registration of the shape-computer table: class and operator type.
#define KVX_TEST_SHAPE(CLASS, TYPE) {#CLASS, TYPE},
// The named form carries a registration function as well, which is dropped so that both forms give
// the same kind of entry.
#define KVX_TEST_SHAPE_NAMED(CLASS, TYPE, FUNCTION) {#CLASS, TYPE},
const Registration kRegistrations[] = {KVX_SHAPE_COMPUTERS(KVX_TEST_SHAPE, KVX_TEST_SHAPE_NAMED)};
#undef KVX_TEST_SHAPE
#undef KVX_TEST_SHAPE_NAMED

// The inputs whose content each registration's shape reads; every registration
// not named here reads none.
const std::map<int, std::vector<int>> kContentInputs = {
        {OpType_BroadcastTo, {1}},
        {OpType_Interp, {1}},
        {OpType_Reshape, {1}},
        {OpType_QuantizedReshape, {1}},
        {OpType_StridedSlice, {1, 2, 3, 4}},
        {OpType_Reduction, {1}},
        {OpType_GridSample, {2}},
        {OpType_SliceTf, {1, 2}},
        {OpType_Segment, {1}},
        {OpType_Transpose, {1}},
        {OpType_Where, {0}},
        {OpType_RandomUniform, {0}},
        {OpType_RandomNormal, {0}},
        {OpType_NonMaxSuppressionV2, {2, 3}},
        {OpType_GatherV2, {2}},
        {OpType_BatchToSpaceND, {1, 2}},
        {OpType_LinSpace, {2}},
        {OpType_Tile, {1}},
        {OpType_SetDiff1D, {0, 1}},
        {OpType_ExpandDims, {1}},
        {OpType_OneHot, {1}},
        {OpType_Padding, {1}},
        {OpType_CropAndResize, {3}},
        {OpType_Range, {0, 1, 2}},
        {OpType_TopKV2, {1, 2}},
        {OpType_Unique, {0}},
        {OpType_Fill, {0}},
        {OpType_CosineSimilarity, {2}},
        {OpType_TensorArray, {0}},
        {OpType_TensorArrayRead, {1}},
        {OpType_TensorArrayWrite, {1}},
        {OpType_TensorArrayGather, {1}},
        {OpType_TensorArrayScatter, {1}},
        {OpType_TensorArraySplit, {2}},
        {OpType_TensorArrayInsert, {1}},
        {OpType_TensorArrayErase, {1}},
        {OpType_Col2Im, {1}},
        {OpType_ScatterNd, {2}},
        {OpType_Slice, {1}},
        {OpType_SpaceToBatchND, {1, 2}},
};

// A type without an entry yields an empty list, and the tests compare that as a real expectation.
std::vector<int> contentInputs(int type) {
    auto found = kContentInputs.find(type);
    return found == kContentInputs.end() ? std::vector<int>{} : found->second;
}

std::string className(const SizeComputer* computer) {
    int status = 0;
    // Given a null buffer, __cxa_demangle allocates the result with malloc, hence the free below.
    // On failure it returns null, the mangled name is used, and free accepts the null.
    char* name = abi::__cxa_demangle(typeid(*computer).name(), nullptr, nullptr, &status);
    std::string result = status == 0 ? name : typeid(*computer).name();
    free(name);
    // Keeps what follows the last "::", so A::B becomes B and matches the unqualified name in the
    // table.
    auto colon = result.rfind("::");
    return colon == std::string::npos ? result : result.substr(colon + 2);
}
} // namespace

TEST(ShapeRegistration, RegisteredSetEqualsTheTable) {
    kvxtest::ensureShapeComputers();
    auto suite = SizeComputerSuite::get();
    ASSERT_NE(nullptr, suite);
    std::set<int> registered;
    std::set<const SizeComputer*> objects;
    std::set<std::string> classes;
    for (const auto& r : kRegistrations) {
        SCOPED_TRACE(std::string(EnumNameOpType((OpType)r.type)) + " -> " + r.computer);
        // insert reports false in second when the type is already in the set.
        EXPECT_TRUE(registered.insert(r.type).second) << "listed twice";
        auto computer = suite->search((OpType)r.type);
        ASSERT_NE(nullptr, computer);
        EXPECT_EQ(r.computer, className(computer));
        EXPECT_EQ(contentInputs(r.type), computer->neededContentInputs);
        // Each registration owns its own object, also where classes repeat.
        EXPECT_TRUE(objects.insert(computer).second);
        classes.insert(r.computer);
    }
    // There are fewer classes than types because one class may serve several operators. Both
    // totals have to be updated when the table changes.
    EXPECT_EQ(109u, registered.size());
    EXPECT_EQ(93u, classes.size());
    // No content list for a type without a registration.
    for (const auto& entry : kContentInputs) {
        EXPECT_EQ(1u, registered.count(entry.first)) << EnumNameOpType((OpType)entry.first);
    }
    // Runs five values past either end of the slot range, so search must also answer null for a
    // type that has no slot.
    for (int type = -5; type < SizeComputerSuite::kSlotCount + 5; ++type) {
        if (registered.count(type) == 0) {
            EXPECT_EQ(nullptr, suite->search((OpType)type)) << type;
        }
    }
}

TEST(ShapeRegistration, NeedInputContentFollowsTheRegistrations) {
    kvxtest::ensureShapeComputers();
    for (const auto& r : kRegistrations) {
        OpT record;
        record.type = (OpType)r.type;
        kvxtest::OpBuffer op(record);
        // The operator carries a type and no parameter, so the answer has to follow from the type
        // alone.
        EXPECT_EQ(contentInputs(r.type), SizeComputer::needInputContent(op.op(), 1)) << r.computer;
    }
}
