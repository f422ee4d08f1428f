/*
 * Checks the shape computers that rearrange extents without changing the element count: Reshape,
 * Flatten, Squeeze, Unsqueeze and ExpandDims. Small helpers build an operator with a given
 * parameter table or with none, and run passes it to computeShape while collecting what is
 * printed. The target shape or the axes come either from the parameter or from the content of a
 * second input, and the tables cover both sources. Refused cases are checked through the answer
 * and, where the text matters, through the exact message.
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

// Set picks the union tag from the type P, so any table can be attached to any operator type. The
// refusal tests use this to give an operator a table that is not its own.
template <typename P>
OpBuffer paramOp(OpType type, P param) {
    OpT op;
    op.type = type;
    op.param.Set(std::move(param));
    return OpBuffer(op);
}

// The parameter union stays unset, which some computers accept and others refuse.
OpBuffer bareOp(OpType type) {
    OpT op;
    op.type = type;
    return OpBuffer(op);
}

// In dims a 0 normally copies the input's extent at the same place and a -1 is inferred from the
// remaining elements. The default type can be replaced to reach the quantized registration.
OpBuffer reshapeDims(std::vector<int> dims, OpType type = OpType_Reshape) {
    ReshapeParamT param;
    param.dims = std::move(dims);
    return paramOp(type, param);
}

// Runs the computer and returns its answer with everything it printed.
struct Result {
    bool ok;
    std::string printed;
};

Result run(const OpBuffer& op, const std::vector<std::shared_ptr<Tensor>>& inputs,
           const std::vector<std::shared_ptr<Tensor>>& outputs) {
    Result result{false, ""};
    // The call runs inside the capture and hands its answer out by reference, so a refusal's text
    // ends up in printed.
    result.printed = kvxtest::captureLog([&] { result.ok = computeShape(op.op(), inputs, outputs); });
    return result;
}

} // namespace

TEST(ReshapeShape, ParameterTargets) {
    struct Case {
        std::vector<int> input;
        std::vector<int> dims;
        bool ok;
        std::vector<int> expected;
        std::string message;
    };
    // An input of {2, 3, 4} has 24 elements. For {0, -1} the 0 copies the 2 and -1 becomes 24 / 2
    // = 12. For {5, -1} integer division gives 4, and 5 * 4 = 20 no longer matches 24. With two -1
    // entries the last is inferred, 24 / 6 = 4, and the first becomes 1. An input with no elements
    // gives 0 / 4 = 0. An empty shape counts as one element, so {1} and {} convert into each
    // other.
    const Case cases[] = {
            {{2, 3, 4}, {0, -1}, true, {2, 12}, ""},
            {{2, 3, 4}, {-1}, true, {24}, ""},
            {{2, 3, 4}, {5, -1}, false, {}, "Reshape error: 24 -> 20\n"},
            {{2, 3, 4}, {-1, -1, 6}, true, {1, 4, 6}, ""},
            {{2, 3, 4}, {4, 0, 2}, true, {4, 3, 2}, ""},
            {{2, 3, 4}, {6, 5}, false, {}, "Reshape error: 24 -> 30\n"},
            {{2, 0, 4}, {-1, 4}, true, {0, 4}, ""},
            {{1}, {}, true, {}, ""},
            {{}, {1, 1}, true, {1, 1}, ""},
    };
    for (const auto& c : cases) {
        auto op     = reshapeDims(c.dims);
        auto output = makeShapeTensor({1});
        // Targets from the parameter give the same extents in each of the three formats, and the
        // output takes over format and type.
        for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NHWC, KVX_DATA_FORMAT_NC4HW4}) {
            auto input = makeShapeTensor(c.input, format, halide_type_of<int8_t>());
            auto r     = run(op, {input}, {output});
            EXPECT_EQ(c.ok, r.ok);
            EXPECT_EQ(c.message, r.printed);
            if (c.ok) {
                EXPECT_EQ(c.expected, output->shape());
                EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
                EXPECT_EQ(format, formatOf(output.get()));
            }
        }
    }
    // The second registration is the same computer.
    auto quantized = reshapeDims({0, -1}, OpType_QuantizedReshape);
    auto output    = makeShapeTensor({1});
    ASSERT_TRUE(computeShape(quantized.op(), {makeShapeTensor({2, 3, 4})}, {output}));
    EXPECT_EQ(std::vector<int>({2, 12}), output->shape());
}

TEST(ReshapeShape, ShapeInputAndItsLayout) {
    // The parameter holds no dims, so the target has to come from the second input.
    auto op     = reshapeDims({});
    auto output = makeShapeTensor({1});
    auto input  = makeShapeTensor({2, 3, 4});

    // Made without a format argument, the shape tensor keeps the usual meaning of 0: it copies the
    // 2.
    ASSERT_TRUE(computeShape(op.op(), {input, makeIntTensor({2}, {0, -1})}, {output}));
    EXPECT_EQ(std::vector<int>({2, 12}), output->shape());

    // In a channel-last shape tensor a 0 is an extent of its own.
    auto r = run(op, {input, makeIntTensor({2}, {0, 6}, KVX_DATA_FORMAT_NHWC)}, {output});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("Reshape error: 24 -> 0\n", r.printed);
    // The literal 0 is accepted once the input has no elements either, because both sides then
    // count 0.
    ASSERT_TRUE(computeShape(op.op(), {makeShapeTensor({0, 6}), makeIntTensor({2}, {0, 6}, KVX_DATA_FORMAT_NHWC)},
                             {output}));
    EXPECT_EQ(std::vector<int>({0, 6}), output->shape());
}

TEST(ReshapeShape, PackedInputReadsChannelLastTargets) {
    // Holds 1 * 8 * 2 * 2 = 32 elements, as do the targets below, so the element count never
    // decides these cases.
    auto packed = makeShapeTensor({1, 8, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
    auto target = makeIntTensor({4}, {1, 4, 2, 4});
    auto output = makeShapeTensor({1});

    ReshapeParamT nhwc;
    nhwc.dimType = KVX_DATA_FORMAT_NHWC;
    auto tagged  = paramOp(OpType_Reshape, nhwc);
    ASSERT_TRUE(computeShape(tagged.op(), {packed, target}, {output}));
    // The target {1, 4, 2, 4} is read as batch 1, height 4, width 2, channel 4 and stored
    // channel-first as {1, 4, 4, 2}.
    EXPECT_EQ(std::vector<int>({1, 4, 4, 2}), output->shape());
    EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, formatOf(output.get()));

    // Not a ReshapeParam at all: also channel-last.
    auto untagged = bareOp(OpType_Reshape);
    ASSERT_TRUE(computeShape(untagged.op(), {packed, target}, {output}));
    EXPECT_EQ(std::vector<int>({1, 4, 4, 2}), output->shape());

    // A ReshapeParam without dimType keeps the stored order.
    auto plain = reshapeDims({});
    ASSERT_TRUE(computeShape(plain.op(), {packed, target}, {output}));
    EXPECT_EQ(std::vector<int>({1, 4, 2, 4}), output->shape());

    // The reordering needs exactly four values.
    auto r = run(tagged, {packed, makeIntTensor({3}, {1, 8, 4})}, {output});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(std::string::npos, r.printed.find("needs 4 values"));
}

TEST(ReshapeShape, RefusesTargetsItCannotHold) {
    auto output = makeShapeTensor({1});
    auto input  = makeShapeTensor({2, 3});
    struct Case {
        const char* what;
        std::vector<std::shared_ptr<Tensor>> inputs;
        OpBuffer op;
    };
    // Two rows show why separate checks are needed. With {-2, -1} on 24 elements the inferred
    // extent would be -12, and -2 * -12 gives 24 again, so comparing element counts would not
    // catch it. 65536 * 65536 is 2^32, which does not fit in an int extent. A shape input must
    // also have content and hold 32-bit integers.
    Case cases[] = {
            {"ten target values", {input}, reshapeDims(std::vector<int>(10, 1))},
            {"ten values in the shape input", {input, makeIntTensor({10}, std::vector<int>(10, 1))}, reshapeDims({})},
            {"an extent below -1", {makeShapeTensor({24})}, reshapeDims({-2, -1})},
            {"a 0 past the input rank", {input}, reshapeDims({6, 0})},
            {"no slot-0 vector", {input}, paramOp(OpType_Reshape, AxisParamT())},
            {"no parameter", {input}, bareOp(OpType_Reshape)},
            {"a shape input without memory",
             {input, makeShapeTensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>())},
             reshapeDims({})},
            {"a shape input narrower than int32",
             {input, makeShapeTensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int8_t>())},
             reshapeDims({})},
            {"an inferred extent past int", {makeShapeTensor({65536, 65536})}, reshapeDims({-1})},
    };
    for (auto& c : cases) {
        // Only the answer is compared; run keeps the printed text out of the test output.
        EXPECT_FALSE(run(c.op, c.inputs, {output}).ok) << c.what;
    }
}

// endAxis chooses between two forms. 0 gives a two-axis result: the product of the extents before
// axis, then the product from axis on. Any other value merges axis to endAxis, both included, into
// one extent.
TEST(FlattenShape, AxisAndEndAxis) {
    struct Case {
        std::vector<int> input;
        int axis, endAxis;
        bool ok;
        std::vector<int> expected;
    };
    // In {2, 3, 4, 5}, axes 1 to 2 merge into 3 * 4 = 12. With endAxis 0, axis 1 splits into 2 and
    // 60, and axis 4 leaves nothing behind it, hence {120, 1}. An endAxis one below axis is an
    // empty range and inserts a 1. Negative values count from the end. In the two-axis form axis
    // may equal the rank, while endAxis must name an existing axis, so 4 is refused there.
    const Case cases[] = {
            {{2, 3, 4, 5}, 1, 2, true, {2, 12, 5}},
            {{2, 3, 4, 5}, 1, 0, true, {2, 60}},
            {{2, 3, 4, 5}, 0, -1, true, {120}},
            {{2, 3, 4, 5}, 0, 0, true, {1, 120}},
            {{2, 3, 4, 5}, -1, 0, true, {24, 5}},
            {{2, 3, 4, 5}, 4, 0, true, {120, 1}},
            {{2, 3, 4, 5}, 2, 1, true, {2, 3, 1, 4, 5}},
            {{2, 3, 4, 5}, 1, 4, false, {}},
            {{2, 3, 4, 5}, 5, 0, false, {}},
            {{2, 3, 4, 5}, -6, 2, false, {}},
    };
    for (const auto& c : cases) {
        FlattenParamT param;
        param.axis    = c.axis;
        param.endAxis = c.endAxis;
        auto op       = paramOp(OpType_Flatten, param);
        auto output   = makeShapeTensor({1});
        auto r        = run(op, {makeShapeTensor(c.input, KVX_DATA_FORMAT_NHWC, halide_type_of<int32_t>())}, {output});
        EXPECT_EQ(c.ok, r.ok) << c.axis << ", " << c.endAxis;
        if (c.ok) {
            EXPECT_EQ(c.expected, output->shape());
            EXPECT_EQ(halide_type_of<int32_t>(), output->getType());
            EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
        }
    }
    // Only a FlattenParam will do, and it says nothing.
    auto wrong = paramOp(OpType_Flatten, AxisParamT());
    auto r     = run(wrong, {makeShapeTensor({2, 3})}, {makeShapeTensor({1})});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("", r.printed);
}

TEST(SqueezeShape, ListedAndUnitAxes) {
    struct Case {
        std::vector<int> input;
        std::vector<int> axes;
        bool asInput;
        bool ok;
        std::vector<int> expected;
    };
    // An empty list, from either source, removes all axes of extent 1. In rank 4, -2 means axis 2,
    // so {1, 3, 1, 5} becomes {1, 3, 5}. Axis 4 is past the end, and {0, -4} names axis 0 twice,
    // which is refused.
    const Case cases[] = {
            {{1, 3, 1, 5}, {}, false, true, {3, 5}},    {{1, 3, 1, 5}, {-2}, false, true, {1, 3, 5}},
            {{1, 3, 1, 5}, {0, 2}, true, true, {3, 5}}, {{1, 3, 1, 5}, {}, true, true, {3, 5}},
            {{1, 3, 1, 5}, {4}, false, false, {}},      {{1, 3, 1, 5}, {0, -4}, false, false, {}},
    };
    for (const auto& c : cases) {
        SqueezeParamT param;
        // Rows that use the second input leave the parameter's list empty, so the axes can come
        // only from the tensor.
        if (!c.asInput) {
            param.squeezeDims = c.axes;
        }
        auto op = paramOp(OpType_Squeeze, param);
        std::vector<std::shared_ptr<Tensor>> inputs{makeShapeTensor(c.input)};
        if (c.asInput) {
            inputs.push_back(makeIntTensor({(int)c.axes.size()}, c.axes));
        }
        auto output = makeShapeTensor({1});
        auto r      = run(op, inputs, {output});
        EXPECT_EQ(c.ok, r.ok);
        if (c.ok) {
            EXPECT_EQ(c.expected, output->shape());
        }
    }
    SqueezeParamT param;
    param.squeezeDims = {1};
    auto op           = paramOp(OpType_Squeeze, param);
    // Axis 1 has extent 3, and an axis named explicitly must have extent 1.
    auto r            = run(op, {makeShapeTensor({1, 3, 1, 5})}, {makeShapeTensor({1})});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("Cannot Squeeze dim[1], 1 is expected, 3 is got. input shape:\t**Tensor shape**: 1, 3, 1, 5, \n",
              r.printed);
}

TEST(UnsqueezeShape, InsertsUnitAxes) {
    struct Case {
        std::vector<int> input;
        std::vector<int> axes;
        bool asInput;
        bool ok;
        std::vector<int> expected;
    };
    // The axes are positions in the output. Two insertions into {3, 5} give rank 4, so -1 is
    // position 3 and the result is {1, 3, 5, 1}. One insertion gives rank 3, where 4 is out of
    // range. Naming a position twice is refused, and so is growing eight dimensions to ten.
    const Case cases[] = {
            {{3, 5}, {0, -1}, false, true, {1, 3, 5, 1}},
            {{3, 5}, {1}, true, true, {3, 1, 5}},
            {{3, 5}, {}, false, true, {3, 5}},
            {{3, 5}, {4}, false, false, {}},
            {{3, 5}, {1, 1}, false, false, {}},
            {{1, 1, 1, 1, 1, 1, 1, 1}, {0, 1}, false, false, {}},
    };
    for (const auto& c : cases) {
        // Unsqueeze shares the SqueezeParam table, so its positions travel in squeezeDims.
        SqueezeParamT param;
        if (!c.asInput) {
            param.squeezeDims = c.axes;
        }
        auto op = paramOp(OpType_Unsqueeze, param);
        std::vector<std::shared_ptr<Tensor>> inputs{makeShapeTensor(c.input, KVX_DATA_FORMAT_NHWC)};
        if (c.asInput) {
            inputs.push_back(makeIntTensor({(int)c.axes.size()}, c.axes));
        }
        auto output = makeShapeTensor({1});
        auto r      = run(op, inputs, {output});
        EXPECT_EQ(c.ok, r.ok);
        if (c.ok) {
            EXPECT_EQ(c.expected, output->shape());
            EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
        }
    }
}

TEST(ExpandDimsShape, AxisFromParameterOrInput) {
    struct Case {
        std::vector<int> input;
        int axis;
        bool asInput;
        std::vector<int> expected;
    };
    // For {3, 5} the insertion points run from -3 to 2, where -1 appends at the end. The rows with
    // 3 and -4 lie outside and leave the shape as it was, yet still count as success. A scalar
    // with axis 0 becomes {1}.
    const Case cases[] = {
            {{3, 5}, -1, false, {3, 5, 1}},
            {{3, 5}, 0, false, {1, 3, 5}},
            {{3, 5}, 1, true, {3, 1, 5}},
            {{3, 5}, 2, true, {3, 5, 1}},
            {{3, 5}, 3, false, {3, 5}},
            {{3, 5}, -4, false, {3, 5}},
            {{}, 0, false, {1}},
    };
    for (const auto& c : cases) {
        SpareParam15T param;
        // The axis is read from reserved2. When it should come from the second input, the 7 is a
        // decoy: used by mistake, it would be out of range and leave {3, 5} unchanged, which fails
        // the comparison.
        param.reserved2 = c.asInput ? 7 : c.axis;
        auto op         = paramOp(OpType_ExpandDims, param);
        std::vector<std::shared_ptr<Tensor>> inputs{makeShapeTensor(c.input)};
        if (c.asInput) {
            inputs.push_back(makeIntTensor({1}, {c.axis}));
        }
        auto output = makeShapeTensor({1});
        ASSERT_TRUE(computeShape(op.op(), inputs, {output}));
        EXPECT_EQ(c.expected, output->shape()) << c.axis;
    }
    // Without a table (or one without a 4-byte field 2) the axis is 0.
    auto none   = bareOp(OpType_ExpandDims);
    auto output = makeShapeTensor({1});
    ASSERT_TRUE(computeShape(none.op(), {makeShapeTensor({3, 5})}, {output}));
    EXPECT_EQ(std::vector<int>({1, 3, 5}), output->shape());
    // Nine dimensions cannot grow.
    EXPECT_FALSE(run(none, {makeShapeTensor(std::vector<int>(9, 1))}, {output}).ok);
}
