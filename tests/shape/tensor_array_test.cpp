/*
 * Checks shape computation for the tensor array operators, whose state is a TensorArrayAttribute
 * record attached to the tensor's description and not the tensor's own shape. Tests attach a
 * record with makeArray, run computeShape and read the resulting record back with recordOf. Apart
 * from creation, the operators take a handle as first input and the array as last. Operators that
 * return an array give it one dimension whose extent is the total element count, for example 30
 * for five elements of {2, 3}. Reading, gathering and concatenating return ordinary shapes
 * instead.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::computeShape;
using kvxtest::makeIntTensor;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

typedef std::shared_ptr<Tensor> TensorPtr;
// One list of dimensions per array element, or a single entry that stands for all of them when the
// shapes are identical.
typedef std::vector<std::vector<int>> Shapes;

struct ArrayOptions {
    bool growable = false;
    bool same     = false;
    // An extent of -1 means unknown.
    std::vector<int> elementShape;
    int axis      = 0;
    bool keepDims = true;
    bool newAxis  = false;
};

// The parameter is set even when the options are all defaults, so these operators are never
// without one. The caller has to hold the returned pointer for as long as it uses op().
std::unique_ptr<OpBuffer> arrayOp(OpType type, const ArrayOptions& options = ArrayOptions()) {
    TensorArrayParamT param;
    param.dynamicSize            = options.growable;
    param.identicalElementShapes = options.same;
    param.elementShape           = options.elementShape;
    param.axis                   = options.axis;
    param.keepDims               = options.keepDims;
    param.newAxis                = options.newAxis;
    OpT op;
    op.type = type;
    op.param.Set(param);
    return std::unique_ptr<OpBuffer>(new OpBuffer(op));
}

// Returns null for a tensor without a record. The record stays owned by the tensor's description,
// so the pointer must not be kept after that tensor or its record is replaced.
TensorArrayAttribute* recordOf(const TensorPtr& t) {
    return TensorUtils::getDescribe(t.get())->tensorArray.get();
}

// An array tensor holding a record (as the TensorArray operator leaves it).
TensorPtr makeArray(int size, const Shapes& shapes, bool same = false, bool growable = false,
                    KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NHWC) {
    // The shape {1} says nothing about the array; size and shapes live in the record. The two are
    // not checked against each other here, so a test can list fewer shapes than elements on
    // purpose.
    auto t                 = makeShapeTensor({1}, format);
    auto attr              = std::make_shared<TensorArrayAttribute>();
    attr->arraySize        = size;
    attr->elementShapes    = shapes;
    attr->sameElementShape = same;
    attr->growable         = growable;
    TensorUtils::getDescribe(t.get())->tensorArray = attr;
    return t;
}

// Fills the first input. It carries no record, so an operator that looked for the array here would
// find none.
TensorPtr handle() {
    return makeShapeTensor({1});
}

// An index is read as content, so it needs a tensor with memory, unlike the value tensors, which
// have just a shape.
TensorPtr index(int value) {
    return makeIntTensor({1}, {value});
}

// The default format equals that of makeArray because a write refuses a value laid out differently
// from the array.
TensorPtr value(const std::vector<int>& shape, KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NHWC) {
    return makeShapeTensor(shape, format);
}

// Starts without a record, so one found afterwards was put there by computeShape.
TensorPtr output() {
    return makeShapeTensor({1});
}

} // namespace

TEST(TensorArrayShape, CreationRecordsUnknownExtentsAsZero) {
    ArrayOptions options;
    options.same         = true;
    options.elementShape = {2, -1};
    auto op              = arrayOp(OpType_TensorArray, options);
    // Creation fills two outputs, and both must describe the same array.
    auto handleOut = output(), flowOut = output();
    ASSERT_TRUE(computeShape(op->op(), {makeIntTensor({1}, {5})}, {handleOut, flowOut}));
    for (auto& out : {handleOut, flowOut}) {
        auto attr = recordOf(out);
        ASSERT_NE(nullptr, attr);
        EXPECT_EQ(5, attr->arraySize);
        EXPECT_TRUE(attr->sameElementShape);
        EXPECT_FALSE(attr->growable);
        // The unknown extent -1 is stored as 0, which makes the total 5 * 2 * 0 = 0 and the output
        // shape {0}.
        EXPECT_EQ(Shapes({{2, 0}}), attr->elementShapes);
        EXPECT_EQ(std::vector<int>({0}), out->shape());
        EXPECT_EQ(KVX_DATA_FORMAT_NHWC, kvxtest::formatOf(out.get()));
        EXPECT_EQ(halide_type_of<float>(), out->getType());
    }
    // Equal but separate records.
    EXPECT_NE(recordOf(handleOut), recordOf(flowOut));

    // Without an element shape nothing is stored and the tensor keeps one element.
    auto plain = arrayOp(OpType_TensorArray);
    auto out   = output();
    ASSERT_TRUE(computeShape(plain->op(), {makeIntTensor({1}, {3})}, {out}));
    EXPECT_TRUE(recordOf(out)->elementShapes.empty());
    // The 3 elements have no known shape, so no total can be formed from them.
    EXPECT_EQ(std::vector<int>({1}), out->shape());
}

TEST(TensorArrayShape, CreationRefusesBadSizes) {
    auto op  = arrayOp(OpType_TensorArray);
    auto out = output();
    EXPECT_FALSE(computeShape(op->op(), {makeIntTensor({1}, {-1})}, {out}));
    // The size is content: a tensor without memory cannot give it.
    EXPECT_FALSE(computeShape(op->op(), {makeShapeTensor({1}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>())}, {out}));
    // 3 * 1024 * 1024 elements of 1024 do not fit in one tensor.
    ArrayOptions options;
    options.elementShape = {1024};
    auto big             = arrayOp(OpType_TensorArray, options);
    // The product is 3221225472, above the largest 32-bit int, 2147483647.
    EXPECT_FALSE(computeShape(big->op(), {makeIntTensor({1}, {3 * 1024 * 1024})}, {out}));
}

TEST(TensorArrayShape, SizeIsOneInt) {
    auto op  = arrayOp(OpType_TensorArraySize);
    auto out = output();
    // The array is NCHW here, so the format check shows that the size tensor follows its array and
    // not a fixed layout.
    auto arr = makeArray(4, {{2}}, true, false, KVX_DATA_FORMAT_NCHW);
    ASSERT_TRUE(computeShape(op->op(), {handle(), arr}, {out}));
    EXPECT_EQ(std::vector<int>({1}), out->shape());
    EXPECT_EQ(halide_type_of<int>(), out->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NCHW, kvxtest::formatOf(out.get()));
}

TEST(TensorArrayShape, ReadPicksTheIndexedShape) {
    auto op = arrayOp(OpType_TensorArrayRead);
    struct Case {
        Shapes shapes;
        bool same;
        int index;
        std::vector<int> expected;
    };
    // A negative index is added to the array size of 3, so -2 reads entry 1 and -9 stays below 0.
    // Unlike a write, a read does not refuse an index out of range but falls back to entry 0. With
    // identical shapes the index makes no difference.
    const Case cases[] = {
            {{{2, 3}, {4}, {5, 6, 7}}, false, 2, {5, 6, 7}},
            {{{2, 3}, {4}, {5, 6, 7}}, false, -2, {4}},        // from the end
            {{{2, 3}, {4}, {5, 6, 7}}, false, 7, {2, 3}},      // past the shapes: entry 0
            {{{2, 3}, {4}, {5, 6, 7}}, false, -9, {2, 3}},     // before the start: entry 0
            {{{2, 3}, {4}, {5, 6, 7}}, true, 2, {2, 3}},       // identical shapes
            {{}, false, 0, {}},                                // nothing stored: no dimensions
    };
    for (auto& c : cases) {
        auto out = output();
        ASSERT_TRUE(computeShape(op->op(), {handle(), index(c.index), makeArray(3, c.shapes, c.same)}, {out}))
                << c.index;
        EXPECT_EQ(c.expected, out->shape()) << c.index;
        EXPECT_EQ(KVX_DATA_FORMAT_NHWC, kvxtest::formatOf(out.get()));
    }
    // An input without a record is not an array.
    auto out = output();
    EXPECT_FALSE(computeShape(op->op(), {handle(), index(0), makeShapeTensor({1})}, {out}));
    // With the array input left out, the call has to fail instead of reading past the inputs.
    EXPECT_FALSE(computeShape(op->op(), {handle(), index(0)}, {out}));
}

TEST(TensorArrayShape, WriteRecordsTheValue) {
    // Identical shapes: the value replaces entry 0; 5 elements of 6.
    {
        auto op  = arrayOp(OpType_TensorArrayWrite);
        auto arr = makeArray(5, {{2, 0}}, true);
        auto out = output();
        ASSERT_TRUE(computeShape(op->op(), {handle(), index(0), value({2, 3}), arr}, {out}));
        // The written shape fills in the extent that was stored as the unknown 0.
        EXPECT_EQ(Shapes({{2, 3}}), recordOf(out)->elementShapes);
        EXPECT_EQ(std::vector<int>({30}), out->shape());
        // The input's record is left as it was.
        EXPECT_EQ(Shapes({{2, 0}}), recordOf(arr)->elementShapes);
    }
    // A growable array written past its end grows.
    {
        auto op  = arrayOp(OpType_TensorArrayWrite);
        auto out = output();
        ASSERT_TRUE(computeShape(op->op(), {handle(), index(4), value({3}), makeArray(2, {}, false, true)}, {out}));
        // Index 4 needs 4 + 1 = 5 elements. The record held no shapes, so all five entries take
        // the shape of the value, and the total is 5 * 3 = 15.
        EXPECT_EQ(5, recordOf(out)->arraySize);
        EXPECT_EQ(Shapes(5, {3}), recordOf(out)->elementShapes);
        EXPECT_EQ(std::vector<int>({15}), out->shape());
    }
    // Separate shapes: entry index is set, the earlier ones padded with copies.
    {
        auto op  = arrayOp(OpType_TensorArrayWrite);
        auto out = output();
        ASSERT_TRUE(computeShape(op->op(), {handle(), index(1), value({4}), makeArray(3, {{2}}, false)}, {out}));
        EXPECT_EQ(Shapes({{2}, {4}}), recordOf(out)->elementShapes);
        // The total adds the stored shapes, 2 + 4. The third element has no shape yet and adds
        // nothing.
        EXPECT_EQ(std::vector<int>({6}), out->shape());
    }
}

// In the case with the huge index the value has shape {0}, so the total element count stays 0 and
// the refusal has to come from the length of the record. That array is growable, which rules out
// the plain range check as well.
TEST(TensorArrayShape, WriteRefusals) {
    auto op  = arrayOp(OpType_TensorArrayWrite);
    auto out = output();
    // A value laid out differently from the array.
    EXPECT_FALSE(computeShape(op->op(), {handle(), index(0), value({2}, KVX_DATA_FORMAT_NCHW), makeArray(2, {})},
                              {out}));
    // Negative index, and past the end of an array that cannot grow.
    EXPECT_FALSE(computeShape(op->op(), {handle(), index(-1), value({2}), makeArray(2, {})}, {out}));
    // Index 2 is the first position past an array of 2, and makeArray leaves growable off by
    // default.
    EXPECT_FALSE(computeShape(op->op(), {handle(), index(2), value({2}), makeArray(2, {})}, {out}));
    // An index that would make the record list millions of shapes.
    EXPECT_FALSE(computeShape(op->op(), {handle(), index(1 << 28), value({0}), makeArray(2, {}, false, true)}, {out}));
    // No record.
    EXPECT_FALSE(computeShape(op->op(), {handle(), index(0), value({2}), value({2})}, {out}));
}

TEST(TensorArrayShape, GatherStacksElementShapes) {
    struct Case {
        std::vector<int> elementShape;
        Shapes stored;
        std::vector<int> expected;
    };
    // The leading extent is the number of indices, 4. A shape in the parameter goes before the
    // stored one: in {5, -1} the 5 stays and the -1 takes the 3 from {2, 3}. With no single shape
    // to use, the output keeps just the leading dimension.
    const Case cases[] = {
            {{}, {{2, 3}}, {4, 2, 3}},
            {{}, {{2, 3}, {2, 3}}, {4}},    // several stored shapes: one dimension
            {{}, {}, {4}},
            {{5, -1}, {{2, 3}}, {4, 5, 3}}, // unknown extents from entry 0
    };
    for (auto& c : cases) {
        ArrayOptions options;
        options.elementShape = c.elementShape;
        auto op              = arrayOp(OpType_TensorArrayGather, options);
        auto out             = output();
        // The indices repeat over an array of two, which shows that their number sets the extent
        // and not the array size.
        ASSERT_TRUE(computeShape(op->op(), {handle(), makeIntTensor({4}, {0, 1, 0, 1}), makeArray(2, c.stored)}, {out}));
        EXPECT_EQ(c.expected, out->shape());
    }
    // An unknown extent with no stored shape to take it from.
    ArrayOptions options;
    options.elementShape = {-1};
    auto op              = arrayOp(OpType_TensorArrayGather, options);
    auto out             = output();
    EXPECT_FALSE(computeShape(op->op(), {handle(), makeIntTensor({2}, {0, 1}), makeArray(2, {})}, {out}));
}

TEST(TensorArrayShape, ScatterGrowsToTheLargestIndex) {
    ArrayOptions options;
    // The parameter allows growth, but the same operator is refused below for an array whose
    // record does not, so the record decides.
    options.growable = true;
    auto op          = arrayOp(OpType_TensorArrayScatter, options);
    auto out         = output();
    ASSERT_TRUE(computeShape(op->op(),
                             {handle(), makeIntTensor({2}, {5, 3}), value({2, 4, 2}), makeArray(2, {}, false, true)},
                             {out}));
    // The largest index, 5, sets the size to 5 + 1 = 6, although it comes first and two values are
    // written.
    EXPECT_EQ(6, recordOf(out)->arraySize);
    // The value's leading dimension matches the two indices and is dropped, leaving elements of
    // {4, 2}. One entry describes all six, so the total is 6 * 8 = 48.
    EXPECT_EQ(Shapes({{4, 2}}), recordOf(out)->elementShapes);
    EXPECT_EQ(std::vector<int>({48}), out->shape());

    // Past the end of an array that cannot grow, and negative indices.
    EXPECT_FALSE(computeShape(op->op(), {handle(), makeIntTensor({2}, {0, 2}), value({2, 4}), makeArray(2, {})},
                              {out}));
    // Growing extends the end alone, so a negative index is refused even for a growable array.
    EXPECT_FALSE(computeShape(op->op(), {handle(), makeIntTensor({1}, {-1}), value({1, 4}),
                                         makeArray(2, {}, false, true)},
                              {out}));
}

TEST(TensorArrayShape, SplitPieces) {
    struct Case {
        bool same;
        bool keepDims;
        int axis;
        // A single length is the size of every piece; several lengths give one piece each.
        std::vector<int> lengthShape;
        std::vector<int> lengths;
        int size;
        Shapes shapes;
        int extent;
    };
    // The value is {10, 3}. A length of 4 on axis 0 gives 10 / 4 rounded up, 3 pieces of 4, 4 and
    // 2, and the total is 12 + 12 + 6 = 30. Without keepDims the split axis is removed from the
    // stored shapes, so three pieces of {3} count as 9. Axis -1 is the last one, and a length of 1
    // there gives 3 pieces of {10, 1}. With identical shapes one entry is stored for all pieces.
    const Case cases[] = {
            {true, true, 0, {1}, {1}, 10, {{1, 3}}, 30},
            {true, false, 0, {1}, {1}, 10, {{3}}, 30},
            {true, true, -1, {1}, {1}, 3, {{10, 1}}, 30},               // axis counted from the end
            {false, true, 0, {1}, {4}, 3, {{4, 3}, {4, 3}, {2, 3}}, 30}, // the last piece is shorter
            {false, false, 0, {1}, {4}, 3, {{3}, {3}, {3}}, 9},
            {false, true, 0, {3}, {2, 5, 3}, 3, {{2, 3}, {5, 3}, {3, 3}}, 30},
    };
    for (auto& c : cases) {
        ArrayOptions options;
        options.same     = c.same;
        options.keepDims = c.keepDims;
        options.axis     = c.axis;
        auto op          = arrayOp(OpType_TensorArraySplit, options);
        auto out         = output();
        // The array starts with size 0 and is not growable; a split sets the size itself.
        ASSERT_TRUE(computeShape(op->op(),
                                 {handle(), value({10, 3}), makeIntTensor(c.lengthShape, c.lengths),
                                  makeArray(0, {}, c.same)},
                                 {out}));
        EXPECT_EQ(c.size, recordOf(out)->arraySize);
        EXPECT_EQ(c.shapes, recordOf(out)->elementShapes);
        EXPECT_EQ(std::vector<int>({c.extent}), out->shape());
    }
}

TEST(TensorArrayShape, SplitRefusals) {
    // The default options split on axis 0. Lengths 6 and 5 add up to 11 on an extent of 10, and
    // cutting 1 << 22 by 1 would make 4194304 pieces.
    auto op  = arrayOp(OpType_TensorArraySplit);
    auto out = output();
    // A length of 0 would divide by zero; a negative one means nothing.
    EXPECT_FALSE(computeShape(op->op(), {handle(), value({10, 3}), makeIntTensor({1}, {0}), makeArray(0, {})}, {out}));
    EXPECT_FALSE(computeShape(op->op(), {handle(), value({10, 3}), makeIntTensor({1}, {-2}), makeArray(0, {})}, {out}));
    // Lengths covering more than the value.
    EXPECT_FALSE(
            computeShape(op->op(), {handle(), value({10, 3}), makeIntTensor({2}, {6, 5}), makeArray(0, {})}, {out}));
    // A scalar value has no axis to split.
    EXPECT_FALSE(computeShape(op->op(), {handle(), value({}), makeIntTensor({1}, {1}), makeArray(0, {})}, {out}));
    // More pieces than a record may hold.
    EXPECT_FALSE(computeShape(op->op(), {handle(), value({1 << 22}), makeIntTensor({1}, {1}), makeArray(0, {})},
                              {out}));
}

TEST(TensorArrayShape, ConcatJoinsOrStacks) {
    ArrayOptions join;
    auto joinOp = arrayOp(OpType_TensorArrayConcat, join);
    ArrayOptions stack;
    stack.newAxis = true;
    auto stackOp  = arrayOp(OpType_TensorArrayConcat, stack);
    struct Case {
        // Does not own the operator, so joinOp and stackOp have to outlive the cases.
        const OpBuffer* op;
        Shapes stored;
        bool same;
        std::vector<int> expected;
    };
    // Joining adds up the extents on axis 0: 4 * 2 = 8 for identical shapes and 2 + 1 + 4 + 2 = 9
    // for separate ones. Stacking puts the element count, 4, in front of the common shape.
    const Case cases[] = {
            {joinOp.get(), {{2, 3}}, true, {8, 3}},
            {stackOp.get(), {{2, 3}}, true, {4, 2, 3}},
            {joinOp.get(), {{2, 3}, {1, 3}, {4, 3}, {2, 3}}, false, {9, 3}},
            {stackOp.get(), Shapes(4, {2, 3}), false, {4, 2, 3}},
    };
    for (auto& c : cases) {
        auto out = output();
        ASSERT_TRUE(computeShape(c.op->op(), {handle(), makeArray(4, c.stored, c.same)}, {out}));
        EXPECT_EQ(c.expected, out->shape());
    }
}

TEST(TensorArrayShape, ConcatRefusals) {
    ArrayOptions stack;
    stack.newAxis = true;
    auto stackOp  = arrayOp(OpType_TensorArrayConcat, stack);
    auto joinOp   = arrayOp(OpType_TensorArrayConcat);
    auto out      = output();
    // The capture spans both refusals below, so the expected text is the same line twice.
    kvxtest::startLogCapture();
    // The shapes differ in dimension 1, which is not the joined axis and has to agree.
    EXPECT_FALSE(computeShape(joinOp->op(), {handle(), makeArray(2, {{2, 3}, {2, 4}})}, {out}));
    // These two could be joined on axis 0 but not stacked, because stacking needs fully equal
    // shapes.
    EXPECT_FALSE(computeShape(stackOp->op(), {handle(), makeArray(2, {{2, 3}, {1, 3}})}, {out}));
    auto printed = kvxtest::takeLogCapture();
    const std::string line = "Invalid input, elements in seq have different shape [new_axis=true need same shape, "
                             "new_axis=false need same shape except concat_axis dim]\n";
    EXPECT_EQ(line + line, printed);
    // An empty array, fewer shapes than elements, an axis outside the element.
    EXPECT_FALSE(computeShape(joinOp->op(), {handle(), makeArray(0, {{2}})}, {out}));
    // The extent of the third element is unknown, so the joined length cannot be summed.
    EXPECT_FALSE(computeShape(joinOp->op(), {handle(), makeArray(3, {{2}, {2}})}, {out}));
    ArrayOptions far;
    // Elements of {2, 3} have axes 0 and 1, so 2 is the first one outside.
    far.axis   = 2;
    auto farOp = arrayOp(OpType_TensorArrayConcat, far);
    EXPECT_FALSE(computeShape(farOp->op(), {handle(), makeArray(2, {{2, 3}}, true)}, {out}));
}

TEST(TensorArrayShape, InsertAndErase) {
    auto insertOp = arrayOp(OpType_TensorArrayInsert);
    auto eraseOp  = arrayOp(OpType_TensorArrayErase);
    {
        auto out = output();
        // Index -1 becomes 2 - 1 = 1, so the value goes in before the last element and not after
        // it.
        ASSERT_TRUE(computeShape(insertOp->op(), {handle(), index(-1), value({5}), makeArray(2, {{2}, {3}})}, {out}));
        EXPECT_EQ(3, recordOf(out)->arraySize);
        EXPECT_EQ(Shapes({{2}, {5}, {3}}), recordOf(out)->elementShapes);
        // The total covers the inserted element: 2 + 5 + 3.
        EXPECT_EQ(std::vector<int>({10}), out->shape());
        // At the end.
        ASSERT_TRUE(computeShape(insertOp->op(), {handle(), index(2), value({5}), makeArray(2, {{2}, {3}})}, {out}));
        EXPECT_EQ(Shapes({{2}, {3}, {5}}), recordOf(out)->elementShapes);
        // Identical shapes with one stored: only the count changes.
        ASSERT_TRUE(computeShape(insertOp->op(), {handle(), index(0), value({2}), makeArray(2, {{2}}, true)}, {out}));
        EXPECT_EQ(3, recordOf(out)->arraySize);
        EXPECT_EQ(Shapes({{2}}), recordOf(out)->elementShapes);
        // The count grows to 3 while the shared shape {2} is stored once, giving 3 * 2 = 6.
        EXPECT_EQ(std::vector<int>({6}), out->shape());
    }
    {
        auto out = output();
        // For an erase, -1 is the last element: 3 - 1 = 2, and {3} disappears.
        ASSERT_TRUE(computeShape(eraseOp->op(), {handle(), index(-1), makeArray(3, {{1}, {2}, {3}})}, {out}));
        EXPECT_EQ(2, recordOf(out)->arraySize);
        EXPECT_EQ(Shapes({{1}, {2}}), recordOf(out)->elementShapes);
        ASSERT_TRUE(computeShape(eraseOp->op(), {handle(), index(0), makeArray(3, {{4}}, true)}, {out}));
        EXPECT_EQ(2, recordOf(out)->arraySize);
        // The shared shape stays after the erase, so two elements of 4 remain.
        EXPECT_EQ(std::vector<int>({8}), out->shape());
    }
    auto out = output();
    // Index 2 would append to an array of 2, so 3 is the first refused position. On the negative
    // side -3 gives 2 - 3 = -1, before the start.
    EXPECT_FALSE(computeShape(insertOp->op(), {handle(), index(3), value({5}), makeArray(2, {{2}, {3}})}, {out}));
    EXPECT_FALSE(computeShape(insertOp->op(), {handle(), index(-3), value({5}), makeArray(2, {{2}, {3}})}, {out}));
    // An erase needs an existing element, so an index equal to the size is refused here, although
    // an insert accepts it.
    EXPECT_FALSE(computeShape(eraseOp->op(), {handle(), index(3), makeArray(3, {{1}, {2}, {3}})}, {out}));
    EXPECT_FALSE(computeShape(eraseOp->op(), {handle(), index(0), makeArray(0, {})}, {out}));
    // Fewer stored shapes than elements: the erased one is not there.
    EXPECT_FALSE(computeShape(eraseOp->op(), {handle(), index(2), makeArray(3, {{1}, {2}})}, {out}));
}
