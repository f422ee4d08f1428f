/*
 * Checks that computing the shape of a plugin operator fails with the exact log text expected,
 * both with tensors and with empty lists, where a failed check is logged ahead of the same
 * refusal.
 */
#include <gtest/gtest.h>
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

TEST(PluginShape, AlwaysRefused) {
    OpBuffer op(makeOp(OpType_Plugin, {0}, {1}));
    const std::string refusal = "Plugin is not supported. Please recompile with `KVX_WITH_PLUGIN` enabled.";
    // Starts as true so that the first expectation can only be met by a returned false.
    bool ok                   = true;
    auto text = captureLog([&]() { ok = computeShape(op.op(), {makeShapeTensor({1, 3})}, {makeShapeTensor({})}); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, refusal);

    text = captureLog([&]() { ok = computeShape(op.op(), {}, {}); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(text,
              "Check failed: inputs.size() > 0 || outputs.size() > 0 ==> \"Plugin op should has inputs or "
              "outputs, or both of them.\"\n" +
                      refusal);
}

} // namespace
