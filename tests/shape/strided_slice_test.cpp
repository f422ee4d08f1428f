/*
 * Checks the output shape of StridedSlice in its three forms: begin, end and strides with masks;
 * begin and end with optional axes and steps; and a write form with a fifth input. The masks go
 * into the operator's parameter through stridedOp, while the positions are passed as int tensors
 * made by ints. The run helper returns both the result and the printed log, so an unexpected
 * failure shows its reason and a refusal can be matched against its exact message.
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

// Bit i of a mask speaks for position i, so 3 marks the first two. With fromType 0 the fourth
// input holds the strides; with 1 the third and fourth inputs hold axes and steps.
struct Masks {
    int begin = 0, end = 0, ellipsis = 0, newAxis = 0, shrink = 0, fromType = 0;
};

OpBuffer stridedOp(const Masks& m) {
    StridedSliceParamT param;
    param.beginMask      = m.begin;
    param.endMask        = m.end;
    param.ellipsisMask   = m.ellipsis;
    param.newAxisMask    = m.newAxis;
    param.shrinkAxisMask = m.shrink;
    param.fromType       = m.fromType;
    OpT op;
    op.type = OpType_StridedSlice;
    op.param.Set(param);
    return OpBuffer(op);
}

std::shared_ptr<Tensor> ints(const std::vector<int>& values) {
    return makeIntTensor({(int)values.size()}, values);
}

struct Result {
    bool ok;
    std::string printed;
};

Result run(const OpBuffer& op, const std::vector<std::shared_ptr<Tensor>>& inputs, std::shared_ptr<Tensor> output) {
    Result result{false, ""};
    // The lambda writes into result by reference, so ok is set by the time captureLog returns the
    // text.
    result.printed = kvxtest::captureLog([&] { result.ok = computeShape(op.op(), inputs, {output}); });
    return result;
}

} // namespace

TEST(StridedSliceShape, MasksAndSteps) {
    struct Case {
        std::vector<int> input;
        std::vector<int> begin, end, stride;
        Masks masks;
        std::vector<int> expected;
    };
    // Leaves fromType at 0, so these cases all use the form with strides.
    auto m = [](int begin, int end, int ellipsis, int newAxis, int shrink) {
        Masks masks;
        masks.begin    = begin;
        masks.end      = end;
        masks.ellipsis = ellipsis;
        masks.newAxis  = newAxis;
        masks.shrink   = shrink;
        return masks;
    };
    // The length is the span divided by the stride, rounded up: 1 to 4 by 2 gives 2. Going from 3
    // to 0 by -1 visits 3, 2 and 1; masking the end also takes 0. From -1 to -6 by -2 it visits 4,
    // 2 and 0. A span that runs against its stride gives 0. A shrink bit drops its dimension and a
    // new-axis bit adds an extent of 1. On {2, 3, 4} an ellipsis in entry 0 covers the first two
    // dimensions, so entry 1 cuts the last one to 3 - 1 = 2. Dimensions without an entry stay
    // whole.
    const Case cases[] = {
            {{5}, {1}, {4}, {1}, {}, {3}},
            {{5}, {1}, {4}, {2}, {}, {2}},
            {{5}, {1}, {4}, {2}, m(1, 0, 0, 0, 0), {2}},
            {{5}, {3}, {0}, {-1}, {}, {3}},
            {{5}, {3}, {0}, {-1}, m(0, 1, 0, 0, 0), {4}},
            {{5}, {3}, {1}, {2}, {}, {0}},
            {{5}, {2}, {2}, {2}, {}, {0}},
            {{5}, {0}, {0}, {-1}, m(1, 1, 0, 0, 0), {5}},
            {{5}, {-1}, {-6}, {-2}, {}, {3}},
            {{5}, {9}, {-9}, {-1}, {}, {5}},
            {{5}, {-3}, {9}, {1}, {}, {3}},
            {{5}, {-7}, {5}, {1}, {}, {2}},
            {{5}, {0}, {5}, {7}, {}, {1}},
            {{4, 5}, {1}, {2}, {1}, m(0, 0, 0, 0, 1), {5}},
            {{4, 5}, {1, 2}, {2, 3}, {1, 1}, m(0, 0, 0, 0, 3), {}},
            {{4}, {0, 0}, {0, 4}, {1, 1}, m(0, 0, 0, 1, 0), {1, 4}},
            {{2, 3, 4}, {0, 1}, {0, 3}, {1, 1}, m(0, 0, 1, 0, 0), {2, 3, 2}},
            {{2, 3, 4}, {1, 0}, {2, 0}, {1, 1}, m(0, 0, 2, 0, 0), {1, 3, 4}},
            {{2, 3, 4}, {0, 0, 1}, {0, 0, 3}, {1, 1, 1}, m(0, 0, 2, 0, 0), {0, 3, 2}},
            {{2, 3}, {-1}, {0}, {1}, m(0, 1, 0, 0, 0), {1, 3}},
            {{2, 0, 3}, {0, 1}, {2, 5}, {1, -1}, {}, {2, 0, 3}},
    };
    for (const auto& c : cases) {
        auto op     = stridedOp(c.masks);
        auto input  = makeShapeTensor(c.input, KVX_DATA_FORMAT_NHWC, halide_type_of<int8_t>());
        // The starting shape {9} matches no expected result, so a stale shape cannot pass.
        auto output = makeShapeTensor({9});
        auto r      = run(op, {input, ints(c.begin), ints(c.end), ints(c.stride)}, output);
        ASSERT_TRUE(r.ok) << r.printed;
        EXPECT_EQ(c.expected, output->shape())
                << "begin " << c.begin[0] << " end " << c.end[0] << " stride " << c.stride[0];
        EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
        EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
    }
}

TEST(StridedSliceShape, AxesForm) {
    Masks masks;
    masks.fromType = 1;
    auto op        = stridedOp(masks);
    auto input     = makeShapeTensor({4, 6, 8});
    auto output    = makeShapeTensor({1});
    // Axes and steps given: only the listed dimensions are cut.
    auto r = run(op, {input, ints({1, -4}), ints({-1, 8}), ints({2, -2}), ints({1, 2})}, output);
    ASSERT_TRUE(r.ok) << r.printed;
    // On {4, 6, 8}, axis 2 runs from 1 to 8 - 1 = 7 and keeps 6. Axis -2 is dimension 1, where -4
    // means 2 and the end 8 stops at 6, so a step of 2 keeps 2.
    EXPECT_EQ(std::vector<int>({4, 2, 6}), output->shape());
    // Without axes entry l is dimension l; without steps the stride is 1.
    r = run(op, {input, ints({1}), ints({3})}, output);
    ASSERT_TRUE(r.ok) << r.printed;
    EXPECT_EQ(std::vector<int>({2, 6, 8}), output->shape());
    // Mask bits stay with the entry positions.
    masks.shrink = 1;
    r            = run(stridedOp(masks), {input, ints({1}), ints({3}), ints({2})}, output);
    ASSERT_TRUE(r.ok) << r.printed;
    // Shrink bit 0 removes dimension 0 with its extent of 4, although the one entry names axis 2,
    // which is cut to 3 - 1 = 2.
    EXPECT_EQ(std::vector<int>({6, 2}), output->shape());
    // The last valid axis of a rank 3 input is 2.
    EXPECT_FALSE(run(op, {input, ints({0}), ints({1}), ints({3})}, output).ok);
}

TEST(StridedSliceShape, WriteFormKeepsTheInputShape) {
    auto op     = stridedOp({});
    auto input  = makeShapeTensor({3, 4}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<int32_t>());
    auto output = makeShapeTensor({1});
    // The fifth input holds the values to write and has the shape of the cut, {1, 4}. Its presence
    // makes the output take the whole input's shape instead of the cut's.
    auto r      = run(op, {input, ints({1}), ints({2}), ints({1}), makeShapeTensor({1, 4})}, output);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(std::vector<int>({3, 4}), output->shape());
    EXPECT_EQ(halide_type_of<int32_t>(), output->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, formatOf(output.get()));
}

TEST(StridedSliceShape, Refusals) {
    Masks twoEllipses;
    // The value 3 sets bits 0 and 1, which means two ellipses.
    twoEllipses.ellipsis = 3;
    auto output          = makeShapeTensor({1});
    auto input           = makeShapeTensor({2, 3});
    auto r               = run(stridedOp(twoEllipses), {input, ints({0, 0}), ints({1, 1}), ints({1, 1})}, output);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("only one non-zero bit is allowed in ellipsisMask\n", r.printed);

    Masks oneEllipsis;
    oneEllipsis.ellipsis = 1;
    Masks manyNew;
    // Nine set bits ask for nine new axes, which with the two input dimensions would make 11.
    manyNew.newAxis = 0x1ff;
    struct Case {
        const char* what;
        Masks masks;
        std::vector<std::shared_ptr<Tensor>> inputs;
    };
    const std::vector<int> ten(10, 0);
    // The input is {2, 3}. In the ellipsis case four entries leave three besides the ellipsis, one
    // more than the rank. Begin, end and strides must have equal lengths, and their content must
    // be readable because the extents depend on it.
    Case cases[] = {
            {"a scalar input", {}, {makeShapeTensor({}), ints({0}), ints({1}), ints({1})}},
            {"ten entries", {}, {input, ints(ten), ints(ten), ints(ten)}},
            {"more entries than dimensions", {}, {input, ints({0, 0, 0}), ints({1, 1, 1}), ints({1, 1, 1})}},
            {"stride 0", {}, {input, ints({0}), ints({1}), ints({0})}},
            {"end shorter than begin", {}, {input, ints({0, 0}), ints({1}), ints({1, 1})}},
            {"strides without memory",
             {},
             {input, ints({0}), ints({1}), makeShapeTensor({1}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>())}},
            {"no end input", {}, {input, ints({0})}},
            {"a scalar begin", {}, {input, makeIntTensor({}, {0}), ints({1}), ints({1})}},
            {"entries around an ellipsis past the rank",
             oneEllipsis,
             {input, ints({0, 0, 0, 0}), ints({1, 1, 1, 1}), ints({1, 1, 1, 1})}},
            {"nine new axes on two dimensions",
             manyNew,
             {input, ints(std::vector<int>(9, 0)), ints(std::vector<int>(9, 0)), ints(std::vector<int>(9, 1))}},
    };
    for (auto& c : cases) {
        EXPECT_FALSE(run(stridedOp(c.masks), c.inputs, output).ok) << c.what;
    }
    // Without a parameter there are no masks to read, and the operator is refused.
    OpT bare;
    bare.type = OpType_StridedSlice;
    EXPECT_FALSE(run(OpBuffer(bare), {input, ints({0}), ints({1}), ints({1})}, output).ok);
}
