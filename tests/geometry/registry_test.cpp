/*
 * Pins down how GeometryComputer::search picks a computer for an operator type and compiler type,
 * and what the registry accepts on insert. MarkerComputer objects are placed in the tables and
 * recognised by address, while fallback() gives the address of the registry's own default computer
 * for comparison. Later tests call the computers directly: the fallback wraps an operator in one
 * command and can keep it on update, while the convolution transforms refuse an update. The tests
 * share one global registry, so init() has to run before gInstance is dereferenced.
 */
#include <gtest/gtest.h>
#include "KVX_generated.h"
#include "geometry/GeometryComputer.hpp"
#include "support/GeometryTestSupport.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// A stand-alone object whose address identifies a table entry. It reports success without adding a
// command, since the search tests compare pointers and never run it.
class MarkerComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op*, const std::vector<Tensor*>&, const std::vector<Tensor*>&, Context&,
                           CommandBuffer&) const override {
        return true;
    }
};

// Calls init first so that gInstance is set when it is dereferenced. The result points into the
// current registry object, so it is fetched anew for each comparison and must not outlive that
// registry.
GeometryComputer* fallback() {
    GeometryComputerRegistry::init();
    return &GeometryComputerRegistry::gInstance->fallbackComputer;
}

TEST(GeometryRegistry, TablesHaveOneSlotPerOpType) {
    GeometryComputerRegistry::init();
    auto registry = GeometryComputerRegistry::gInstance;
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->geometryTable.size(), 605u);
    EXPECT_EQ(registry->loopTable.size(), 605u);
    // A second init keeps the same registry.
    GeometryComputerRegistry::init();
    EXPECT_EQ(GeometryComputerRegistry::gInstance, registry);
}

// One entry in the geometry table is searched under four compiler values. Only the direct compiler
// passes it over; the other three reach the same marker.
TEST(GeometryRegistry, DirectCompilerAlwaysGetsFallback) {
    auto geometry = std::make_shared<MarkerComputer>();
    ScopedRegistration reg(geometry, OpType_Reshape, Runtime::COMPILER_GEOMETRY);
    EXPECT_EQ(GeometryComputer::search(OpType_Reshape, Runtime::COMPILER_DIRECT), fallback());
    EXPECT_EQ(GeometryComputer::search(OpType_Reshape, Runtime::COMPILER_GEOMETRY), geometry.get());
    // The loop compiler falls through to the geometry table.
    EXPECT_EQ(GeometryComputer::search(OpType_Reshape, Runtime::COMPILER_LOOP), geometry.get());
    // An unknown compiler type behaves like the geometry compiler.
    EXPECT_EQ(GeometryComputer::search(OpType_Reshape, (Runtime::CompilerType)3), geometry.get());
}

// The mirror case: an entry in the loop table is invisible to the geometry compiler, so falling
// through works from loop to geometry and not the other way round.
TEST(GeometryRegistry, LoopEntryOnlyUnderLoopCompiler) {
    auto loop = std::make_shared<MarkerComputer>();
    ScopedRegistration reg(loop, OpType_MatMul, Runtime::COMPILER_LOOP);
    EXPECT_EQ(GeometryComputer::search(OpType_MatMul, Runtime::COMPILER_LOOP), loop.get());
    EXPECT_EQ(GeometryComputer::search(OpType_MatMul, Runtime::COMPILER_GEOMETRY), fallback());
    EXPECT_EQ(GeometryComputer::search(OpType_MatMul, Runtime::COMPILER_DIRECT), fallback());
}

TEST(GeometryRegistry, UnknownAndOutOfRangeTypesGetFallback) {
    // The tables have 605 slots, so valid indexes run from 0 to 604: -1 and 605 are the nearest
    // values outside and 100000 is far beyond. OpType_Softmax is inside the range but has no
    // computer in either table, so it tests an empty slot.
    for (int type : {-1, 605, 100000, (int)OpType_Softmax}) {
        for (auto compiler : {Runtime::COMPILER_GEOMETRY, Runtime::COMPILER_LOOP}) {
            EXPECT_EQ(GeometryComputer::search(type, compiler), fallback()) << type;
        }
    }
}

TEST(GeometryRegistry, InsertIgnoresOtherCompilersAndOutOfRangeTypes) {
    GeometryComputerRegistry::init();
    auto registry = GeometryComputerRegistry::gInstance;
    // Keeps the slot's earlier content, so the check after the insert holds whether or not the
    // slot was empty.
    auto before   = registry->geometryTable[OpType_Softmax];
    auto marker   = std::make_shared<MarkerComputer>();
    GeometryComputerRegistry::insert(marker, {OpType_Softmax}, Runtime::COMPILER_DIRECT);
    EXPECT_EQ(registry->geometryTable[OpType_Softmax], before);
    EXPECT_EQ(registry->loopTable[OpType_Softmax], nullptr);
    kvxtest::startLogCapture();
    GeometryComputerRegistry::insert(marker, {-3, 605}, Runtime::COMPILER_GEOMETRY);
    EXPECT_NE(kvxtest::takeLogCapture().find("outside the table"), std::string::npos);
    // A count of one means the local variable is the sole owner, so none of the inserts stored the
    // marker in a table, neither the one for the direct compiler nor the one with -3 and 605.
    EXPECT_EQ(marker.use_count(), 1);
}

TEST(GeometryRegistry, FallbackRunsOperatorUnchanged) {
    auto op = packOp(OpType_Softmax);
    Tensor a, b;
    std::shared_ptr<Backend> none;
    GeometryComputer::Context context(0xffff, none);
    CommandBuffer buffer;
    auto computer = fallback();
    ASSERT_TRUE(computer->onComputeGeometry(op.op(), {&a}, {&b}, context, buffer));
    ASSERT_EQ(buffer.command.size(), 1u);
    auto& cmd = *buffer.command[0];
    // The command refers to the caller's operator and tensors by pointer. With buffer and
    // execution null, it carries no operator data of its own and no execution yet.
    EXPECT_EQ(cmd.op, op.op());
    EXPECT_EQ(cmd.inputs, std::vector<Tensor*>{&a});
    EXPECT_EQ(cmd.outputs, std::vector<Tensor*>{&b});
    EXPECT_EQ(cmd.buffer, nullptr);
    EXPECT_EQ(cmd.execution, nullptr);
    // The update keeps exactly one command.
    EXPECT_TRUE(computer->onUpdateGeometry(op.op(), {&a}, {&b}, context, buffer));
    // The same command pushed twice makes a buffer of two, which the update must refuse; the
    // cleared buffer below covers zero. One command is the single size it accepts.
    buffer.command.push_back(buffer.command[0]);
    EXPECT_FALSE(computer->onUpdateGeometry(op.op(), {&a}, {&b}, context, buffer));
    buffer.command.clear();
    EXPECT_FALSE(computer->onUpdateGeometry(op.op(), {&a}, {&b}, context, buffer));
}

// The convolution transforms are rebuilt at every resize, even where a
// buffer holds the single command the fallback would keep.
TEST(GeometryRegistry, ConvolutionTransformsNeverUpdateInPlace) {
    GeometryComputerRegistry::init();
    Tensor a, b;
    std::shared_ptr<Backend> none;
    GeometryComputer::Context context(0xffff, none);
    for (int type : {(int)OpType_Convolution, (int)OpType_Deconvolution, (int)OpType_Im2Col, (int)OpType_Col2Im}) {
        SCOPED_TRACE(EnumNameOpType((OpType)type));
        auto op       = packOp((OpType)type);
        auto computer = GeometryComputer::search(type, Runtime::COMPILER_GEOMETRY);
        // Rules out the fallback first, because the fallback would accept the one-command buffer
        // built below and the refusal expected from a transform would mean nothing.
        ASSERT_NE(computer, fallback());
        CommandBuffer buffer;
        auto cmd     = std::make_shared<Command>();
        cmd->op      = op.op();
        cmd->inputs  = {&a};
        cmd->outputs = {&b};
        buffer.command.push_back(cmd);
        EXPECT_FALSE(computer->onUpdateGeometry(op.op(), {&a}, {&b}, context, buffer));
        // A refused update must leave the buffer as it was: still one command, and the same
        // object.
        ASSERT_EQ(buffer.command.size(), 1u);
        EXPECT_EQ(buffer.command[0], cmd);
    }
}

} // namespace
