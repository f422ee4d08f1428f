/*
 * Tests the output shapes of BroadcastTo and Tile, whose second input is an integer tensor holding
 * the target shape or the multiples. Each case builds an operator, runs computeShape and compares
 * the result with the shape worked out by hand, or expects a refusal. Calls that may be refused
 * run inside captureLog, and the accepted ones also check that type and format come from the data
 * input.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::computeShape;
using kvxtest::formatOf;
using kvxtest::makeIntTensor;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

OpBuffer broadcastOp(int flag) {
    OpT op;
    op.type = OpType_BroadcastTo;
    AxisParamT param;
    // BroadcastTo gets its flag through the axis field of this parameter: 0 asks for broadcasting,
    // 1 for the target itself.
    param.axis = flag;
    op.param.Set(param);
    return OpBuffer(op);
}

} // namespace

TEST(BroadcastToShape, AlignsAtTheLastDimension) {
    struct Case {
        std::vector<int> input, target;
        int flag;
        bool ok;
        std::vector<int> expected;
        std::string message;
    };
    // Extents are paired from the right. For {3, 1} and {2, 1, 4}, 1 meets 4, 3 meets 1 and the
    // leading 2 has no partner, giving {2, 3, 4}. An extent of 1 yields to its partner even when
    // that is 0, but 5 against 0 is an error. In both error rows the larger extent is printed as
    // dim1, whichever side it came from.
    const Case cases[] = {
            {{3, 1}, {2, 1, 4}, 0, true, {2, 3, 4}, ""},
            {{3, 2}, {4}, 0, false, {}, "Broad cast error, dim1 = 4, dim2 = 2\n"},
            {{2, 3, 4}, {3, 1}, 0, true, {2, 3, 4}, ""},
            {{2, 1}, {1, 5}, 0, true, {2, 5}, ""},
            {{1}, {0}, 0, true, {0}, ""},
            {{5}, {0}, 0, false, {}, "Broad cast error, dim1 = 5, dim2 = 0\n"},
            {{}, {2, 2}, 0, true, {2, 2}, ""},
            {{3, 1}, {}, 0, true, {3, 1}, ""},
            // The flag takes the target as it stands.
            {{3, 1}, {7, 8}, 1, true, {7, 8}, ""},
            {{3, 1}, {2, 7, 8}, 1, true, {2, 7, 8}, ""},
    };
    for (const auto& c : cases) {
        auto op     = broadcastOp(c.flag);
        auto input  = makeShapeTensor(c.input, KVX_DATA_FORMAT_NHWC, halide_type_of<int8_t>());
        // The output starts with a shape that no accepted row expects, so a call that left it
        // alone would fail the comparison.
        auto output = makeShapeTensor({1});
        bool ok     = false;
        auto out    = kvxtest::captureLog([&] {
            ok = computeShape(op.op(), {input, makeIntTensor({(int)c.target.size()}, c.target)}, {output});
        });
        EXPECT_EQ(c.ok, ok);
        EXPECT_EQ(c.message, out);
        if (c.ok) {
            EXPECT_EQ(c.expected, output->shape());
            EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
            EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
        }
    }
}

TEST(BroadcastToShape, RefusesTargetsItCannotHold) {
    struct Case {
        const char* what;
        std::vector<int> input, target;
        int flag;
    };
    const Case cases[] = {
            {"a flagged target shorter than the input", {3, 1, 2}, {7, 8}, 1},
            {"a negative extent", {3, 1}, {-1, 1}, 0},
            {"ten extents", {1}, std::vector<int>(10, 1), 0},
    };
    for (const auto& c : cases) {
        auto op = broadcastOp(c.flag);
        // Starting from true means that only a refusal reported by computeShape can satisfy the
        // check below.
        bool ok = true;
        kvxtest::captureLog([&] {
            ok = computeShape(op.op(), {makeShapeTensor(c.input), makeIntTensor({(int)c.target.size()}, c.target)},
                              {makeShapeTensor({1})});
        });
        EXPECT_FALSE(ok) << c.what;
    }
}

TEST(TileShape, MultipliesEachExtent) {
    OpT record;
    record.type = OpType_Tile;
    OpBuffer op(record);
    auto input  = makeShapeTensor({2, 3}, KVX_DATA_FORMAT_NHWC, halide_type_of<int32_t>());
    auto output = makeShapeTensor({1});
    ASSERT_TRUE(computeShape(op.op(), {input, makeIntTensor({2}, {2, 1})}, {output}));
    EXPECT_EQ(std::vector<int>({4, 3}), output->shape());
    EXPECT_EQ(halide_type_of<int32_t>(), output->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
    // A multiple of 0 is accepted: {2, 3} times {0, 5} is {0, 15}.
    ASSERT_TRUE(computeShape(op.op(), {input, makeIntTensor({2}, {0, 5})}, {output}));
    EXPECT_EQ(std::vector<int>({0, 15}), output->shape());

    // The refused multiples are one value for two dimensions, a negative value, and a product that
    // does not fit an int: 3 * 2^30 is 3221225472, above 2147483647.
    for (auto multiples : {std::vector<int>{2}, std::vector<int>{-1, 1}, std::vector<int>{1, 1 << 30}}) {
        bool ok = true;
        kvxtest::captureLog([&] {
            ok = computeShape(op.op(), {input, makeIntTensor({(int)multiples.size()}, multiples)}, {output});
        });
        EXPECT_FALSE(ok) << multiples.size();
    }
}
