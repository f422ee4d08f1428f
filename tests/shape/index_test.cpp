/*
 * Checks shape computation for operators that deal in indexes, where the output extents often
 * depend on the values in an input and not just on its shape. Tables pair input tensors with the
 * expected result; each row runs through computeShape inside captureLog, which keeps expected
 * messages out of the test output. Inputs from makeIntTensor, makeFloatTensor and hostTensor carry
 * memory, while those from makeShapeTensor have a shape but no readable content, which several
 * operators must refuse.
 */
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

TensorP hostTensor(const Shape& shape, halide_type_t type) {
    return TensorP(Tensor::create(shape, type));
}

TEST(WhereShape, UpperBoundOrCountedSelection) {
    // Without a parameter the output is sized for the worst case, in which each element is
    // selected. With one, even an empty ExtraParamT, the elements are counted.
    OpBuffer plain(makeOp(OpType_Where, {0}, {1}));
    OpBuffer counted(makeOp(OpType_Where, {0}, {1}, ExtraParamT()));
    auto uint8Condition   = hostTensor({2, 3}, halide_type_of<uint8_t>());
    // Three of the six bytes are nonzero. 255 must count as a positive number, which it would not
    // if the bytes were read as signed.
    const uint8_t bytes[] = {0, 7, 0, 0, 1, 255};
    memcpy(uint8Condition->host<uint8_t>(), bytes, sizeof(bytes));
    // The output is {rows, rank of the condition}. Only values above zero count: {1, 0, 0, 2, 0,
    // -1} gives 2 rows when counted, but 6 as the upper bound. A condition without content counts
    // as having no selected element instead of failing, so {4, 5} gives {0, 2}.
    const struct {
        const char* what;
        const Op* op;
        TensorP condition;
        bool ok;
        Shape output;
    } cases[] = {
            {"no parameter", plain.op(), makeIntTensor({2, 3}, {1, 0, 0, 2, 0, -1}), true, {6, 2}},
            {"int32", counted.op(), makeIntTensor({2, 3}, {1, 0, 0, 2, 0, -1}), true, {2, 2}},
            {"all zero", counted.op(), makeIntTensor({2, 3}, {0, 0, 0, 0, 0, 0}), true, {0, 2}},
            {"float", counted.op(), makeFloatTensor({3}, {0.5f, -1.0f, 2.0f}), true, {2, 1}},
            {"uint8", counted.op(), uint8Condition, true, {3, 2}},
            {"no content", counted.op(), makeShapeTensor({4, 5}), true, {0, 2}},
            {"int8 is not supported", counted.op(), hostTensor({4}, halide_type_of<int8_t>()), false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto output = makeShapeTensor({});
        bool ok     = false;
        captureLog([&]() { ok = computeShape(c.op, {c.condition}, {output}); });
        ASSERT_EQ(ok, c.ok);
        // A refused row has no expected shape, so the output is left unread.
        if (c.ok) {
            EXPECT_EQ(output->shape(), c.output);
            EXPECT_EQ(output->getType(), halide_type_of<int32_t>());
        }
    }
}

TEST(UnravelIndexShape, DimsAndIndexes) {
    OpBuffer op(makeOp(OpType_UnravelIndex, {0, 1}, {2}));
    const std::string check = "Check failed: dims->dimensions() == 1 ==> \"dims should be one dimension tensor!\"\n";
    // The output has one row per entry of dims and one column per index, with the indexes
    // flattened: {2, 3} against 3 dims gives {3, 6}. A scalar index drops the column extent and
    // leaves {2}. The last row shows that dims of rank 2 are reported in the log, yet the call
    // still succeeds.
    const struct {
        Shape indexes, dims;
        Shape output;
        std::string message;
    } cases[] = {
            {{5}, {2}, {2, 5}, ""},
            {{2, 3}, {3}, {3, 6}, ""},
            {{}, {2}, {2}, ""},
            {{5}, {2, 1}, {2, 5}, check},
    };
    for (auto& c : cases) {
        auto output = makeShapeTensor({});
        bool ok     = false;
        auto text   = captureLog([&]() {
            ok = computeShape(op.op(),
                                {makeShapeTensor(c.indexes, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>()),
                               makeShapeTensor(c.dims, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>())},
                                {output});
        });
        EXPECT_TRUE(ok);
        EXPECT_EQ(text, c.message);
        EXPECT_EQ(output->shape(), c.output);
        EXPECT_EQ(output->getType(), halide_type_of<int32_t>());
    }
}

// A packed [2, 3] int32 tensor holding `values` (plain order); its padding lanes hold 42.
TensorP packedInts(const std::vector<int>& values) {
    TensorP t(Tensor::create({2, 3}, halide_type_of<int32_t>(), nullptr, Tensor::DIMENSION_NC4HW4));
    // Three channels round up to four lanes, so two batches take 2 * 4 = 8 values in memory
    // although the tensor has 6 elements. Filling them all first leaves 42 in slots 3 and 7 after
    // the loop below.
    for (int i = 0; i < 8; ++i) t->host<int32_t>()[i] = 42;
    // src: n-c dst: c/4-n-4
    for (int n = 0; n < 2; ++n) {
        // The packed stride is 4 and the plain one is 3: for n = 1, c = 2, values[5] goes to slot
        // 6.
        for (int c = 0; c < 3; ++c) t->host<int32_t>()[n * 4 + c] = values[n * 3 + c];
    }
    return t;
}

// The padding lanes of packed channels are no elements: a packed input gives
// the shapes of the same values laid plain.
TEST(IndexShapes, PackedInputsCountTheirElementsNotTheirPadding) {
    // Chosen so that counting the padding would show. Three values are positive, but the two lanes
    // of 42 would make it 5; four values are distinct, and 42 would be a fifth. The upper bound
    // and the index count would be 8 instead of 6.
    const std::vector<int> values = {5, 0, 7, 5, 0, -1};
    OpBuffer where(makeOp(OpType_Where, {0}, {1}));
    OpBuffer counted(makeOp(OpType_Where, {0}, {1}, ExtraParamT()));
    OpBuffer unravel(makeOp(OpType_UnravelIndex, {0, 1}, {2}));
    OpBuffer unique(makeOp(OpType_Unique, {0}, {1, 2}));
    const struct {
        const char* what;
        const Op* op;
        bool withDims;
        Shape output;
    } cases[] = {
            {"Where", where.op(), false, {6, 2}},
            {"Where counted", counted.op(), false, {3, 2}},
            {"UnravelIndex", unravel.op(), true, {3, 6}},
            {"Unique", unique.op(), false, {4}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TensorP> inputs = {packedInts(values)};
        if (c.withDims) inputs.push_back(makeIntTensor({3}, {2, 2, 2}));
        // Unique needs two outputs. The other operators get the same pair, and only the first
        // output is checked.
        std::vector<TensorP> outputs = {makeShapeTensor({}), makeShapeTensor({})};
        bool ok = false;
        captureLog([&]() { ok = computeShape(c.op, inputs, outputs); });
        ASSERT_TRUE(ok);
        EXPECT_EQ(outputs[0]->shape(), c.output);
    }
}

TEST(OneHotShape, DepthAtTheAxis) {
    // Index and on-value tensors differ in both type and format, so the checks below can tell the
    // source of each: the output takes its type from the on value and its format from the indexes.
    auto indexes = makeShapeTensor({2, 3}, KVX_DATA_FORMAT_NHWC, halide_type_of<int32_t>());
    auto onValue = makeShapeTensor({}, KVX_DATA_FORMAT_NCHW, halide_type_of<int8_t>());
    auto param   = [](int axis) {
        OneHotParamT p;
        p.axis = axis;
        return p;
    };
    // The axis refers to the output, whose rank is one more than that of the indexes. For rank 2
    // the valid range is -3 to 2, and a negative axis has 3 added: -3 becomes 0 and puts the depth
    // first. With no axis or no parameter the depth goes last.
    const struct {
        const char* what;
        OpPtr op;
        int depth;
        bool ok;
        Shape output;
    } cases[] = {
            {"default axis", makeOp(OpType_OneHot, {0, 1, 2, 3}, {4}, OneHotParamT()), 5, true, {2, 3, 5}},
            {"no parameter", makeOp(OpType_OneHot, {0, 1, 2, 3}, {4}), 5, true, {2, 3, 5}},
            {"axis 0", makeOp(OpType_OneHot, {0, 1, 2, 3}, {4}, param(0)), 5, true, {5, 2, 3}},
            {"axis 1", makeOp(OpType_OneHot, {0, 1, 2, 3}, {4}, param(1)), 5, true, {2, 5, 3}},
            {"axis -3", makeOp(OpType_OneHot, {0, 1, 2, 3}, {4}, param(-3)), 5, true, {5, 2, 3}},
            {"axis beyond the rank", makeOp(OpType_OneHot, {0, 1, 2, 3}, {4}, param(3)), 5, false, {}},
            {"axis below", makeOp(OpType_OneHot, {0, 1, 2, 3}, {4}, param(-4)), 5, false, {}},
            {"negative depth", makeOp(OpType_OneHot, {0, 1, 2, 3}, {4}, OneHotParamT()), -1, false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The table holds operators in object form, and computeShape takes a serialized one. The
        // buffer is a local here so that op.op() stays valid for the whole iteration.
        OpBuffer op(*c.op);
        auto output = makeShapeTensor({});
        bool ok     = false;
        captureLog([&]() {
            ok = computeShape(op.op(), {indexes, makeIntTensor({}, {c.depth}), onValue, onValue}, {output});
        });
        ASSERT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(output->shape(), c.output);
            EXPECT_EQ(output->getType(), halide_type_of<int8_t>());
            EXPECT_EQ(formatOf(output.get()), KVX_DATA_FORMAT_NHWC);
        }
    }
    // Eight index dimensions would give nine: the limit.
    OpBuffer op(makeOp(OpType_OneHot, {0, 1, 2, 3}, {4}));
    auto output = makeShapeTensor({});
    bool ok     = true;
    captureLog([&]() {
        // Nine index dimensions would need a tenth for the depth, so this is refused. The call
        // below has eight and passes. Both leave out the off value, which the shape does not need.
        ok = computeShape(op.op(), {makeShapeTensor({1, 1, 1, 1, 1, 1, 1, 1, 1}), makeIntTensor({}, {2}), onValue},
                          {output});
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(computeShape(op.op(), {makeShapeTensor({1, 1, 1, 1, 1, 1, 1, 2}), makeIntTensor({}, {2}), onValue},
                             {output}));
    EXPECT_EQ(output->shape(), (Shape{1, 1, 1, 1, 1, 1, 1, 2, 2}));
    // The depth must be readable.
    captureLog([&]() {
        ok = computeShape(op.op(),
                          {indexes, makeShapeTensor({}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>()), onValue},
                          {output});
    });
    EXPECT_FALSE(ok);
}

TEST(UniqueShape, DistinctValues) {
    OpBuffer op(makeOp(OpType_Unique, {0}, {1, 2}));
    // The distinct values are 1, 2 and 3, so the first output has 3 elements. The second keeps the
    // input's length of 5, whatever the number of duplicates.
    auto values  = makeIntTensor({5}, {1, 2, 2, 3, 1}, KVX_DATA_FORMAT_NHWC);
    auto outputs = std::vector<TensorP>{makeShapeTensor({}), makeShapeTensor({})};
    ASSERT_TRUE(computeShape(op.op(), {values}, outputs));
    EXPECT_EQ(outputs[0]->shape(), (Shape{3}));
    EXPECT_EQ(outputs[0]->getType(), halide_type_of<int32_t>());
    EXPECT_EQ(formatOf(outputs[0].get()), KVX_DATA_FORMAT_NHWC);
    EXPECT_EQ(outputs[1]->shape(), (Shape{5}));
    EXPECT_EQ(outputs[1]->getType(), halide_type_of<int32_t>());

    // An empty input has no memory but a known content.
    ASSERT_TRUE(computeShape(op.op(), {makeIntTensor({0}, {})}, outputs));
    EXPECT_EQ(outputs[0]->shape(), (Shape{0}));

    // Counting needs readable int32 values: the first tensor has the wrong type, the second has no
    // content and the third is an integer type of another width.
    const TensorP refused[] = {
            makeFloatTensor({3}, {1, 2, 3}),
            makeShapeTensor({3}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>()),
            hostTensor({3}, halide_type_of<int8_t>()),
    };
    for (auto& input : refused) {
        bool ok = true;
        captureLog([&]() { ok = computeShape(op.op(), {input}, outputs); });
        EXPECT_FALSE(ok);
    }
}

TEST(SetDiff1DShape, KeptElements) {
    OpBuffer op(makeOp(OpType_SetDiff1D, {0, 1}, {2}));
    // Each value found in the second input is dropped with all its duplicates, and those that stay
    // are not merged: {1, 2, 2, 3} without 2 keeps 2 elements, and with nothing to remove it keeps
    // 4. Both inputs must be readable int32.
    const struct {
        TensorP values, remove;
        bool ok;
        int kept;
    } cases[] = {
            {makeIntTensor({4}, {1, 2, 2, 3}), makeIntTensor({1}, {2}), true, 2},
            {makeIntTensor({4}, {1, 2, 2, 3}), makeIntTensor({0}, {}), true, 4},
            {makeIntTensor({3}, {4, 4, 4}), makeIntTensor({2}, {5, 4}), true, 0},
            {makeFloatTensor({2}, {1, 2}), makeIntTensor({1}, {2}), false, 0},
            {makeIntTensor({2}, {1, 2}), makeShapeTensor({1}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>()), false,
             0},
            {makeIntTensor({2}, {1, 2}), hostTensor({4}, halide_type_of<int16_t>()), false, 0},
    };
    for (auto& c : cases) {
        auto output = makeShapeTensor({});
        bool ok     = false;
        captureLog([&]() { ok = computeShape(op.op(), {c.values, c.remove}, {output}); });
        ASSERT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(output->shape(), (Shape{c.kept}));
            EXPECT_EQ(output->getType(), halide_type_of<int32_t>());
        }
    }
}

TEST(SegmentShape, LastIdPlusOne) {
    OpBuffer op(makeOp(OpType_Segment, {0, 1}, {2}));
    // The first extent becomes the last id plus one and the others come from the data. Ids {0, 1,
    // 1, 3} give 4 segments although 2 never occurs. With no rows there is no last id, and the
    // extent is 0. An id of -2 would give -1, so it is refused.
    const struct {
        const char* what;
        Shape data;
        TensorP ids;
        bool ok;
        Shape output;
    } cases[] = {
            {"two segments", {4, 8}, makeIntTensor({4}, {0, 0, 1, 1}), true, {2, 8}},
            {"gaps count", {4, 8}, makeIntTensor({4}, {0, 1, 1, 3}), true, {4, 8}},
            {"no rows", {0, 8}, makeIntTensor({0}, {}), true, {0, 8}},
            {"fewer ids than rows", {4, 8}, makeIntTensor({2}, {0, 1}), false, {}},
            {"ids without content", {4, 8}, makeShapeTensor({4}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>()), false, {}},
            {"negative last id", {2, 8}, makeIntTensor({2}, {-3, -2}), false, {}},
            {"scalar data", {}, makeIntTensor({1}, {0}), false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto output = makeShapeTensor({});
        bool ok     = false;
        // The data tensor has no content; only the ids need to be readable.
        captureLog([&]() { ok = computeShape(op.op(), {makeShapeTensor(c.data), c.ids}, {output}); });
        ASSERT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(output->shape(), c.output);
        }
    }
}

} // namespace
