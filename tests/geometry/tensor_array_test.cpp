/*
 * Covers the tensor array operators, which keep an array as one flat tensor plus a record of its
 * element count and shapes. arrayTensor builds such a tensor, TransformRun applies one operator,
 * and the tests compare the values as well as the number and sizes of the regions. Region counts
 * matter because neighbouring elements should be copied as one long run, even for arrays of a
 * million elements. The final test checks that indexes outside the array make the transform fail.
 */
#include <gtest/gtest.h>
#include "TransformTestHelpers.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// The defaults describe an array whose elements share one shape and are joined or split along axis
// 0 without a new axis. A caller with elements of differing shapes passes false for same.
OpBuffer arrayOp(OpType type, int axis = 0, bool same = true, bool newAxis = false) {
    TensorArrayParamT p;
    p.identicalElementShapes = same;
    p.axis = axis;
    p.newAxis = newAxis;
    return packOp(opOf(type, p));
}

// An array tensor of `size` elements with its record; `content` its flattened elements.
TensorPtr arrayTensor(int size, std::vector<std::vector<int>> shapes, bool same, const std::vector<float>& content) {
    auto t = makeHostTensor({(int)content.size()}, content);
    auto attr = std::make_shared<TensorArrayAttribute>();
    attr->sameElementShape = same;
    attr->arraySize = size;
    attr->elementShapes = std::move(shapes);
    // The transforms take size and element shapes from this record, since the tensor itself has
    // just one flat dimension.
    TensorUtils::getDescribe(t.get())->tensorArray = attr;
    return t;
}

TensorPtr ints(std::vector<int32_t> values) {
    return makeHostTensorInt({(int)values.size()}, values);
}

// The end is excluded, so range(0, 6) has six values, and the result is empty when from is not
// below to. Floats represent whole numbers exactly up to 2^24, which covers the largest arrays
// here.
std::vector<float> range(int from, int to) {
    std::vector<float> v;
    for (int i = from; i < to; ++i) {
        v.push_back((float)i);
    }
    return v;
}

std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> v;
    for (auto& p : parts) {
        v.insert(v.end(), p.begin(), p.end());
    }
    return v;
}

TEST(TensorArrayGeometry, NewArrayIsOneZeroRegionKeptWithTheCommands) {
    TensorArrayParamT p;
    p.identicalElementShapes = true;
    p.elementShape = {2, 3};
    auto op = packOp(opOf(OpType_TensorArray, p));
    TransformRun run;
    // Five elements of shape {2, 3} make 5 * 6 = 30 values, and both outputs must read as 30
    // zeros.
    ASSERT_TRUE(run.run(op.op(), registerTensorArrayGeometry, {ints({5})}, 2));
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(regionsOf(run.out(i)).size(), 1u);
        EXPECT_EQ(regionsOf(run.out(i))[0].size[2], 30); // one row
        EXPECT_EQ(run.values(i), std::vector<float>(30, 0.0f));
    }
    // The zero source lives as long as the commands that read it.
    ASSERT_EQ(run.buffer.extras.size(), 1u);
    // There are two outputs but one extra tensor, so they share the same zero source.
    EXPECT_EQ(regionsOf(run.out(1))[0].origin, run.buffer.extras[0].get());
}

TEST(TensorArrayGeometry, WriteAndInsertKeepTheOtherElements) {
    auto old = [] { return arrayTensor(5, {{2, 3}}, true, range(100, 130)); };
    {
        TransformRun run;
        auto a = old();
        ASSERT_TRUE(run.run(arrayOp(OpType_TensorArrayWrite).op(), registerTensorArrayGeometry,
                            {a, ints({2}), makeHostTensor({2, 3}, range(0, 6)), a}));
        EXPECT_EQ(regionsOf(run.out()).size(), 3u);
        // Elements hold six values, so index 2 starts at offset 12. The head is 100 to 111, the
        // new element takes six places, and the tail resumes at 118: three regions, with the old
        // values 112 to 117 gone.
        EXPECT_EQ(run.values(), join({range(100, 112), range(0, 6), range(118, 130)}));
    }
    for (int index : {0, 4}) {
        TransformRun run;
        auto a = old();
        ASSERT_TRUE(run.run(arrayOp(OpType_TensorArrayWrite).op(), registerTensorArrayGeometry,
                            {a, ints({index}), makeHostTensor({2, 3}, range(0, 6)), a}));
        EXPECT_EQ(regionsOf(run.out()).size(), 2u) << index; // no head at 0, no tail at the end
    }
    {
        TransformRun run;
        auto a = arrayTensor(3, {{2}}, true, range(10, 16));
        ASSERT_TRUE(run.run(arrayOp(OpType_TensorArrayInsert).op(), registerTensorArrayGeometry,
                            {a, ints({0}), makeHostTensor({2}, range(0, 2)), a}));
        EXPECT_EQ(regionsOf(run.out()).size(), 2u);
        // Inserting at 0 leaves no head, so there are two regions, and the result grows from 6 to
        // 8 values because nothing is overwritten.
        EXPECT_EQ(run.values(), join({range(0, 2), range(10, 16)}));
    }
    {
        TransformRun run;
        auto a = arrayTensor(3, {{2}}, true, range(10, 16));
        ASSERT_TRUE(run.run(arrayOp(OpType_TensorArrayInsert).op(), registerTensorArrayGeometry,
                            {a, ints({-1}), makeHostTensor({2}, range(0, 2)), a}));
        // For an array of three, index -1 means index 2, so the new element lands before the last
        // one and not after it.
        EXPECT_EQ(run.values(), join({range(10, 14), range(0, 2), range(14, 16)}));
    }
}

TEST(TensorArrayGeometry, ReadGatherScatterEraseAndSize) {
    auto a = arrayTensor(4, {{3}}, true, range(0, 12));
    {
        TransformRun run;
        ASSERT_TRUE(run.run(arrayOp(OpType_TensorArrayRead).op(), registerTensorArrayGeometry, {a, ints({-1}), a}));
        // Index -1 reads element 3 of four, which starts at offset 3 * 3 = 9.
        EXPECT_EQ(run.values(), range(9, 12));
    }
    {
        TransformRun run;
        ASSERT_TRUE(run.run(arrayOp(OpType_TensorArrayGather).op(), registerTensorArrayGeometry, {a, ints({2, 0}), a}));
        // The result follows the order of the indexes and not the order of storage: element 2
        // first, then element 0.
        EXPECT_EQ(run.values(), join({range(6, 9), range(0, 3)}));
    }
    {
        TransformRun run;
        auto b = arrayTensor(3, {{2}}, true, range(10, 16));
        ASSERT_TRUE(run.run(arrayOp(OpType_TensorArrayScatter).op(), registerTensorArrayGeometry,
                            {b, ints({1}), makeHostTensor({1, 2}, range(0, 2)), b}));
        // One region for the element before index 1, one for the written element and one for the
        // element after it.
        EXPECT_EQ(regionsOf(run.out()).size(), 3u);
        EXPECT_EQ(run.values(), join({range(10, 12), range(0, 2), range(14, 16)}));
    }
    {
        TransformRun run;
        auto b = arrayTensor(3, {{2}, {1}, {3}}, false, range(0, 6));
        ASSERT_TRUE(
            run.run(arrayOp(OpType_TensorArrayErase, 0, false).op(), registerTensorArrayGeometry, {b, ints({-1}), b}));
        EXPECT_EQ(regionsOf(run.out()).size(), 1u);
        // Elements of 2, 1 and 3 values start at offsets 0, 2 and 3. Index -1 removes the last
        // element, leaving one head run of three values.
        EXPECT_EQ(run.values(), range(0, 3));
    }
    {
        TransformRun run;
        auto b = arrayTensor(3, {{2}, {1}, {3}}, false, range(0, 6));
        ASSERT_TRUE(
            run.run(arrayOp(OpType_TensorArrayErase, 0, false).op(), registerTensorArrayGeometry, {b, ints({1}), b}));
        // Removing element 1 drops just the value at offset 2. Its place comes from adding up the
        // sizes of the elements before it, as their shapes differ.
        EXPECT_EQ(run.values(), join({range(0, 2), range(3, 6)}));
    }
    {
        TransformRun run;
        ASSERT_TRUE(run.run(arrayOp(OpType_TensorArraySize).op(), registerTensorArrayGeometry, {a, a}));
        // The size is read straight from the output's host memory after the transform, with no
        // command or region to follow. It is the record's element count, 4, and not the 12 stored
        // values.
        EXPECT_EQ(run.out()->host<int32_t>()[0], 4);
    }
}

// The elements a scatter leaves are copied in runs, one region per run: an
// array of millions of elements once took one region (and its fusion) each.
TEST(TensorArrayGeometry, ScatterKeepsTheUnwrittenElementsInRuns) {
    // The expected count is one region per written index plus one per unbroken run of kept
    // elements. For size 8 and indexes 2 and 5, the kept runs are 0 to 1, 3 to 4 and 6 to 7, so 2
    // + 3 = 5. Indexes 3 and 4 leave two runs and give 4, and no indexes at all leave a single
    // run.
    struct Case {
        int size;
        std::vector<int32_t> indexes;
        size_t regions;
    } cases[] = {
        {8, {2, 5}, 5}, {8, {0, 7}, 3}, {8, {3, 4}, 4}, {8, {}, 1}, {6, {0, 1, 2, 3, 4, 5}, 6}, {1 << 20, {7}, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        const int n = (int)c.indexes.size();
        auto b = arrayTensor(c.size, {{2}}, true, range(0, 2 * c.size));
        TransformRun run;
        // The written values are negative and the old ones are not, so the two cannot be confused.
        // The row count is held at 1 or more so that the case without indexes still passes a
        // tensor with elements.
        ASSERT_TRUE(run.run(arrayOp(OpType_TensorArrayScatter).op(), registerTensorArrayGeometry,
                            {b, ints(c.indexes), makeHostTensor({std::max(n, 1), 2}, range(-2 * n - 2, 0)), b}));
        EXPECT_EQ(regionsOf(run.out()).size(), c.regions);
        // For the array of 2^20 elements the region count is the point, so the element-by-element
        // comparison is skipped.
        if (c.size > 64) {
            continue;
        }
        auto expected = range(0, 2 * c.size);
        for (int i = 0; i < n; ++i) {
            // Row i of the update starts at -2n - 2 + 2i. With two indexes, the first element gets
            // -6, -5 and the second gets -4, -3.
            expected[2 * c.indexes[i]] = (float)(-2 * n - 2 + 2 * i);
            expected[2 * c.indexes[i] + 1] = (float)(-2 * n - 1 + 2 * i);
        }
        EXPECT_EQ(run.values(), expected);
    }
    // Old content of unknown shape reads as zero, in runs as well.
    auto unknown = arrayTensor(6, {}, true, range(0, 12));
    TransformRun run;
    ASSERT_TRUE(run.run(arrayOp(OpType_TensorArrayScatter).op(), registerTensorArrayGeometry,
                        {unknown, ints({3}), makeHostTensor({1, 2}, {5.0f, 6.0f}), unknown}));
    EXPECT_EQ(regionsOf(run.out()).size(), 3u);
    EXPECT_EQ(run.values(), std::vector<float>({0, 0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0}));
}

TEST(TensorArrayGeometry, SplitAndConcatInRunsOfEqualPieces) {
    auto value = makeHostTensor({6, 2}, range(0, 12));
    {
        TransformRun run;
        // An array with no elements and unknown shapes. Its tensor still holds one placeholder
        // value, and the split takes its content from value instead.
        auto a = arrayTensor(0, {}, true, {0});
        ASSERT_TRUE(
            run.run(arrayOp(OpType_TensorArraySplit).op(), registerTensorArrayGeometry, {a, value, ints({2}), a}));
        // Pieces of a single row follow each other on both sides: one row.
        ASSERT_EQ(regionsOf(run.out()).size(), 1u);
        EXPECT_EQ(regionsOf(run.out())[0].size[0], 1);
        EXPECT_EQ(regionsOf(run.out())[0].size[2], 12);
        EXPECT_EQ(run.values(), range(0, 12));
    }
    {
        TransformRun run;
        auto a = arrayTensor(0, {}, false, {0});
        ASSERT_TRUE(run.run(arrayOp(OpType_TensorArraySplit, 0, false).op(), registerTensorArrayGeometry,
                            {a, value, ints({1, 2, 3}), a}));
        // Pieces of 1, 2 and 3 rows differ in extent but remain contiguous in the source and in
        // the array, so they still merge into one region.
        EXPECT_EQ(regionsOf(run.out()).size(), 1u);
        EXPECT_EQ(run.values(), range(0, 12));
    }
    {
        // Along axis 1 the pieces are columns, stored one after the other.
        TransformRun run;
        auto a = arrayTensor(0, {}, true, {0});
        ASSERT_TRUE(run.run(arrayOp(OpType_TensorArraySplit, 1).op(), registerTensorArrayGeometry,
                            {a, makeHostTensor({2, 3}, range(0, 6)), ints({1}), a}));
        ASSERT_EQ(regionsOf(run.out()).size(), 1u); // equal pieces of two rows: size[0] counts them
        EXPECT_EQ(regionsOf(run.out())[0].size[0], 3);
        // The source rows are 0, 1, 2 and 3, 4, 5. Stored column by column they become 0, 3, then
        // 1, 4, then 2, 5, which needs a stride and cannot be a single row copy.
        EXPECT_EQ(run.values(), (std::vector<float>{0, 3, 1, 4, 2, 5}));
    }
    {
        TransformRun run;
        auto a = arrayTensor(3, {{2, 2}}, true, range(0, 12));
        ASSERT_TRUE(run.run(arrayOp(OpType_TensorArrayConcat, 1).op(), registerTensorArrayGeometry, {a, a}));
        EXPECT_EQ(run.out()->shape(), (std::vector<int>{2, 6}));
        EXPECT_EQ(regionsOf(run.out()).size(), 1u);
        // Each element is a 2 by 2 block of four values. Output row 0 takes the first row of each
        // block, 0 1, 4 5 and 8 9, and output row 1 takes the second rows.
        EXPECT_EQ(run.values(), (std::vector<float>{0, 1, 4, 5, 8, 9, 2, 3, 6, 7, 10, 11}));
    }
}

// A stretch of elements contiguous on both sides is one row copy, not one per
// element: a run of millions of elements laid across size[0] cost the copy a
// call per element (seconds a run under the sanitizers).
TEST(TensorArrayGeometry, ContiguousStretchesAreCopiedAsOneRowEach) {
    const int n = 1 << 20;
    TensorArrayParamT fresh;
    fresh.identicalElementShapes = true;
    fresh.elementShape = {1};
    auto array = [&] { return arrayTensor(n, {{1}}, true, range(0, n)); };
    auto a = array();
    // Two elements of half a million values each, so reading or gathering one of them is a long
    // contiguous copy.
    auto wide = arrayTensor(2, {{n / 2}}, true, range(0, n));
    auto value = makeHostTensor({n}, range(0, n));
    struct Case {
        const char* name;
        OpBuffer op;
        std::vector<TensorPtr> inputs;
        int outputs;
        int64_t rows;     // row copies at most: size[0] * size[1] summed over the regions
        int64_t elements; // elements the regions write
    };
    // The bounds follow from the contiguous stretches. Inserting at 7 copies 7 old elements, 1 new
    // one and n - 7 more: three rows and n + 1 elements. Erasing at 7 copies 7 and n - 8: two rows
    // and n - 1 elements. Gathering elements 1 and 0 needs two rows because the source order is
    // reversed.
    Case cases[] = {
        {"new array", packOp(opOf(OpType_TensorArray, fresh)), {ints({n})}, 2, 1, n},
        {"read", arrayOp(OpType_TensorArrayRead), {wide, ints({1}), wide}, 1, 1, n / 2},
        {"write", arrayOp(OpType_TensorArrayWrite), {a, ints({7}), makeHostTensor({1}, {5.0f}), a}, 1, 3, n},
        {"insert", arrayOp(OpType_TensorArrayInsert), {a, ints({7}), makeHostTensor({1}, {5.0f}), a}, 1, 3, n + 1},
        {"gather", arrayOp(OpType_TensorArrayGather), {wide, ints({1, 0}), wide}, 1, 2, n},
        {"scatter", arrayOp(OpType_TensorArrayScatter), {a, ints({7}), makeHostTensor({1, 1}, {5.0f}), a}, 1, 3, n},
        {"erase", arrayOp(OpType_TensorArrayErase), {a, ints({7}), a}, 1, 2, n - 1},
        {"split", arrayOp(OpType_TensorArraySplit), {a, value, ints({1}), a}, 1, 1, n},
        {"concat", arrayOp(OpType_TensorArrayConcat), {a, a}, 1, 1, n},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransformRun run;
        ASSERT_TRUE(run.run(c.op.op(), registerTensorArrayGeometry, c.inputs, c.outputs));
        for (int o = 0; o < c.outputs; ++o) {
            int64_t rows = 0, elements = 0;
            for (auto& r : regionsOf(run.out(o))) {
                // size[2] is the innermost extent, so size[0] * size[1] counts how many separate
                // rows a region copies. The casts keep the products in 64 bits.
                rows += (int64_t)r.size[0] * r.size[1];
                elements += (int64_t)r.size[0] * r.size[1] * r.size[2];
            }
            // Fewer rows than the bound are welcome, but the element total must match exactly, so
            // merging rows can neither lose nor repeat an element.
            EXPECT_LE(rows, c.rows);
            EXPECT_EQ(elements, c.elements);
        }
    }
    // The values stay those of the element-wise copies.
    TransformRun run;
    ASSERT_TRUE(run.run(arrayOp(OpType_TensorArrayConcat).op(), registerTensorArrayGeometry, {a, a}));
    EXPECT_EQ(run.values(), range(0, n));
    TransformRun split;
    auto empty = arrayTensor(0, {}, true, {0});
    ASSERT_TRUE(split.run(arrayOp(OpType_TensorArraySplit).op(), registerTensorArrayGeometry,
                          {empty, value, ints({1}), empty}));
    EXPECT_EQ(split.values(), range(0, n));
}

// Concatenation steps over elements of one extent at once; pieces of differing
// extents, new axes and single rows keep their order and values.
TEST(TensorArrayGeometry, ConcatJoinsPiecesOfEachLayout) {
    // In the first case the elements hold 0 to 1, 2 to 5 and 6 to 9. Output row 0 joins their
    // first rows as 0, 2, 3, 6, 7, and the two elements of extent 2 share a region, giving two in
    // total. A new axis stacks the elements instead: on axis 1, three {2, 2} elements become {2,
    // 3, 2}.
    struct Case {
        const char* name;
        int axis;
        bool same, newAxis;
        int size;
        std::vector<std::vector<int>> shapes;
        int elements;
        std::vector<int> shape;
        size_t regions;
        std::vector<float> values;
    } cases[] = {
        {"extents 1, 2, 2 along axis 1", 1, false, false, 3, {{2, 1}, {2, 2}, {2, 2}}, 10, {2, 5}, 2,
         {0, 2, 3, 6, 7, 1, 4, 5, 8, 9}},
        {"extents 1, 2 along axis 0", 0, false, false, 2, {{1, 2}, {2, 2}}, 6, {3, 2}, 1, range(0, 6)},
        {"new axis 0", 0, true, true, 3, {{2, 2}}, 12, {3, 2, 2}, 1, range(0, 12)},
        {"new axis 1", 1, true, true, 3, {{2, 2}}, 12, {2, 3, 2}, 1, {0, 1, 4, 5, 8, 9, 2, 3, 6, 7, 10, 11}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = arrayTensor(c.size, c.shapes, c.same, range(0, c.elements));
        TransformRun run;
        ASSERT_TRUE(run.run(arrayOp(OpType_TensorArrayConcat, c.axis, c.same, c.newAxis).op(),
                            registerTensorArrayGeometry, {a, a}));
        EXPECT_EQ(run.out()->shape(), c.shape);
        EXPECT_EQ(regionsOf(run.out()).size(), c.regions);
        EXPECT_EQ(run.values(), c.values);
    }
}

TEST(TensorArrayGeometry, RefusesIndexesOutsideTheArray) {
    // Four elements, so valid indexes run from 0 to 3.
    auto a = arrayTensor(4, {{3}}, true, range(0, 12));
    auto value = makeHostTensor({3}, range(0, 3));
    struct Case {
        const char* name;
        OpType type;
        std::vector<TensorPtr> inputs;
    };
    // Reading accepts -1 to -4 by counting from the end, so -5 is the first negative index to
    // fail, while writing refuses -1 outright. Inserting may name the position just past the end,
    // 4, but not 5. The last scatter case has valid indexes but three of them for a single row of
    // values.
    const Case cases[] = {
        {"read past the end", OpType_TensorArrayRead, {a, ints({4}), a}},
        {"read before the start", OpType_TensorArrayRead, {a, ints({-5}), a}},
        {"gather", OpType_TensorArrayGather, {a, ints({0, 7}), a}},
        {"write negative", OpType_TensorArrayWrite, {a, ints({-1}), value, a}},
        {"write past a fixed size", OpType_TensorArrayWrite, {a, ints({4}), value, a}},
        {"insert two past the end", OpType_TensorArrayInsert, {a, ints({5}), value, a}},
        {"scatter past a fixed size",
         OpType_TensorArrayScatter,
         {a, ints({9}), makeHostTensor({1, 3}, range(0, 3)), a}},
        {"scatter more indexes than rows",
         OpType_TensorArrayScatter,
         {a, ints({0, 1, 2}), makeHostTensor({1, 3}, range(0, 3)), a}},
        {"erase", OpType_TensorArrayErase, {a, ints({4}), a}},
    };
    for (auto& c : cases) {
        TransformRun run;
        // EXPECT_FALSE lets the loop go on, so one run reports each case that was wrongly
        // accepted, by name.
        EXPECT_FALSE(run.run(arrayOp(c.type).op(), registerTensorArrayGeometry, c.inputs)) << c.name;
    }
}

} // namespace
