/*
 * Checks the one-dimensional outputs of OpType_Range and OpType_LinSpace, whose length depends on
 * input values and not on input shapes. Small builders supply start, limit and delta as scalars
 * with content; computeShape then either sizes the output, with the layout of input 0, or refuses.
 * Calls that may fail run inside captureLog, which keeps their messages out of the test output.
 */
#include <math.h>
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

using Shape   = std::vector<int>;
using TensorP = std::shared_ptr<Tensor>;

// Only start names a layout, because the range takes its layout from input 0.
std::vector<TensorP> ints(int start, int limit, int delta) {
    return {makeIntTensor({}, {start}, KVX_DATA_FORMAT_NHWC), makeIntTensor({}, {limit}), makeIntTensor({}, {delta})};
}

std::vector<TensorP> floats(float start, float limit, float delta) {
    return {makeFloatTensor({}, {start}), makeFloatTensor({}, {limit}), makeFloatTensor({}, {delta})};
}

TEST(RangeShape, Length) {
    // A scalar with a shape but no content, so there is no start value to compute a length from.
    const auto unread = makeShapeTensor({}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>());
    const auto narrow = TensorP(Tensor::create({1}, halide_type_of<int8_t>()));
    // The length is (limit - start) / delta rounded up: 10 / 3 gives 4, and so does 1.0 / 0.3. A
    // delta that points away from the limit gives 0 and still succeeds, as does a NaN operand. A
    // delta of 0 is refused even when start equals limit, and so is a length that does not fit an
    // int, such as 1e30.
    const struct {
        const char* what;
        std::vector<TensorP> inputs;
        bool ok;
        int length;
        halide_type_t type;
    } cases[] = {
            {"int up", ints(0, 10, 3), true, 4, halide_type_of<int32_t>()},
            {"int down", ints(10, 0, -3), true, 4, halide_type_of<int32_t>()},
            {"int wrong way", ints(0, 10, -1), true, 0, halide_type_of<int32_t>()},
            {"int empty", ints(5, 5, 1), true, 0, halide_type_of<int32_t>()},
            {"float", floats(0.0f, 1.0f, 0.3f), true, 4, halide_type_of<float>()},
            {"float down", floats(1.0f, 0.0f, -0.25f), true, 4, halide_type_of<float>()},
            {"float wrong way", floats(1.0f, 0.0f, 0.25f), true, 0, halide_type_of<float>()},
            {"int delta 0", ints(0, 10, 0), false, 0, {}},
            {"float delta 0", floats(0.0f, 0.0f, 0.0f), false, 0, {}},
            {"NaN", floats(0.0f, NAN, 1.0f), true, 0, halide_type_of<float>()},
            {"NaN delta", floats(0.0f, 1.0f, NAN), true, 0, halide_type_of<float>()},
            {"too long", floats(0.0f, 1e30f, 1.0f), false, 0, {}},
            {"no content", {unread, makeIntTensor({}, {1}), makeIntTensor({}, {1})}, false, 0, {}},
            {"narrow limit", {makeIntTensor({}, {0}), narrow, makeIntTensor({}, {1})}, false, 0, {}},
    };
    OpBuffer op(makeOp(OpType_Range, {0, 1, 2}, {3}));
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Created as uint8, which no successful case expects, so a matching type must have been
        // written by the call.
        auto output = makeShapeTensor({}, KVX_DATA_FORMAT_NCHW, halide_type_of<uint8_t>());
        bool ok     = false;
        captureLog([&]() { ok = computeShape(op.op(), c.inputs, {output}); });
        ASSERT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(output->shape(), (Shape{c.length}));
            EXPECT_EQ(output->getType(), c.type);
            EXPECT_EQ(formatOf(output.get()), formatOf(c.inputs[0].get()));
        }
    }
    // Any other element type: an empty range, its type not set.
    auto output = makeShapeTensor({}, KVX_DATA_FORMAT_NCHW, halide_type_of<uint8_t>());
    // One int16 scalar serves as start, limit and delta. The call succeeds, yet the output still
    // has the uint8 it was created with, so success alone does not mean the type was set.
    auto other  = TensorP(Tensor::create({}, halide_type_of<int16_t>()));
    ASSERT_TRUE(computeShape(op.op(), {other, other, other}, {output}));
    EXPECT_EQ(output->shape(), (Shape{0}));
    EXPECT_EQ(output->getType(), halide_type_of<uint8_t>());
}

TEST(LinSpaceShape, Count) {
    OpBuffer op(makeOp(OpType_LinSpace, {0, 1, 2}, {3}));
    auto start  = makeFloatTensor({}, {0.0f}, KVX_DATA_FORMAT_NHWC);
    auto stop   = makeFloatTensor({}, {1.0f});
    auto output = makeShapeTensor({});
    ASSERT_TRUE(computeShape(op.op(), {start, stop, makeIntTensor({}, {7})}, {output}));
    EXPECT_EQ(output->shape(), (Shape{7}));
    EXPECT_EQ(output->getType(), halide_type_of<float>());
    EXPECT_EQ(formatOf(output.get()), KVX_DATA_FORMAT_NHWC);
    // Refused in turn: a negative count, a float count even though 7.0 is whole, and an int32
    // count without content.
    for (auto count : {makeIntTensor({}, {-1}), makeFloatTensor({}, {7.0f}),
                       makeShapeTensor({}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>())}) {
        bool ok = true;
        captureLog([&]() { ok = computeShape(op.op(), {start, stop, count}, {output}); });
        EXPECT_FALSE(ok);
    }
}

} // namespace
