/*
 * Compares the gather and scatter operators with references computed here from row-major offsets.
 * The table-driven tests build a one-operator model for each case, derive the expected shape and
 * values through count, tupleOffset or scatterReference, and hand both to the harness. Inputs made
 * by ramp hold distinct values, so an element taken from a wrong place is noticed. Two rules
 * recur: a gather outside its range reads zeros, and a scatter outside its range writes nothing.
 * Offsets are held in 64 bits, so the references do not wrap for the indices in the tables.
 */
#include <stdint.h>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"

using namespace VostraKVX;
using kvxtest::HostTensor;
using kvxtest::OpHarness;

namespace {

// Multiplies the extents from `from` up to but not including `to`. An empty span gives 1, which is
// the stride of the last axis: for {2, 3, 4}, count(s, 1) is 12 and count(s, 3) is 1. A zero
// extent makes the product 0. The default `to` is cut down to the rank.
int64_t count(const std::vector<int>& s, size_t from = 0, size_t to = 1000) {
    int64_t n = 1;
    for (size_t i = from; i < std::min(to, s.size()); ++i) n *= s[i];
    return n;
}

// The default start of 1 keeps the data free of zeros, so a zero in a gather's output can be told
// from an element that was really read.
std::vector<float> ramp(size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + (float)i;
    return v;
}

// Gather and GatherV2: constant short index lists become regions, the rest loops; both zero a row whose index
// is outside the axis.
TEST(GatherScatterEndToEnd, GatherRowsAlongAnAxis) {
    struct Case {
        std::vector<int> params;
        int axis;
        std::vector<int> indexShape;
        std::vector<int32_t> indices;
        bool constant, axisInput;
    };
    // The table mixes valid rows with indices at or past the extent, a negative index, repeated
    // indices, an empty index list and the largest int32 value. A negative axis is counted from
    // the end, a negative index is not.
    const Case cases[] = {
        {{4, 5}, 0, {2}, {3, 1}, true, false},
        {{4, 5}, 0, {2}, {3, 7}, true, false},
        {{2, 3, 4}, 1, {5}, {2, 0, 3, -1, 1}, false, false},
        {{2, 3, 4}, -1, {2, 2}, {3, 0, 0, 3}, false, true},
        {{3, 2}, 0, {0}, {}, false, false},
        {{6}, 0, {3}, {5, 5, 2147483647}, true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.indices));
        OpHarness h(OpType_GatherV2);
        // The axis reaches the operator in one of two ways: as its parameter, or as a third,
        // constant input. In the second case no parameter is set at all.
        if (!c.axisInput) {
            AxisParamT axis;
            axis.axis = c.axis;
            h.param(std::move(axis));
        }
        auto pv = ramp(count(c.params));
        h.input("p", c.params, pv);
        if (c.constant) {
            h.constant("i", c.indexShape, c.indices);
        } else {
            h.input("i", c.indexShape, c.indices);
        }
        if (c.axisInput) {
            h.constant("axis", {1}, std::vector<int32_t>{c.axis});
        }
        // The region form (constant indices) and the loop form each sweep once.
        h.output("o").sweep(&c == &cases[0] || &c == &cases[2]);
        const int rank = (int)c.params.size(), axis = c.axis < 0 ? c.axis + rank : c.axis;
        // The tensor is seen as outside blocks of extent rows with inside values each. For {2, 3,
        // 4} and axis 1 that is 2 blocks of 3 rows of 4.
        const int64_t outside = count(c.params, 0, axis), inside = count(c.params, axis + 1);
        const int extent = c.params[axis], n = (int)c.indices.size();
        std::vector<float> expected;
        for (int64_t o = 0; o < outside; ++o) {
            for (int i = 0; i < n; ++i) {
                for (int64_t k = 0; k < inside; ++k) {
                    const int m = c.indices[i];
                    // The test is on the index, not on the flat offset: in block 1, index -1 would
                    // give (3 - 1) * 4 = 8, which lies inside block 0. A valid index 2 in block 1
                    // gives offset 20, whose value is 21.
                    expected.push_back(m >= 0 && m < extent ? pv[(o * extent + m) * inside + k] : 0.0f);
                }
            }
        }
        // The index shape takes the place of the gathered axis: {2, 3, 4} on its last axis with
        // indices {2, 2} gives {2, 3, 2, 2}.
        std::vector<int> shape(c.params.begin(), c.params.begin() + axis);
        shape.insert(shape.end(), c.indexShape.begin(), c.indexShape.end());
        shape.insert(shape.end(), c.params.begin() + axis + 1, c.params.end());
        h.check({HostTensor::of("o", shape, expected)});
    }
}

// Flat offset of a tuple in a tensor of `shape` from axis `first`, plus the batch start.
int64_t tupleOffset(const std::vector<int>& shape, int first, const int32_t* tuple, int depth, int64_t batchStart) {
    // For shape {4, 5, 6} the tuple (3, 4) gives 3 * 30 + 4 * 6 = 114. Each coordinate is widened
    // before it is multiplied. No bounds are checked here; the callers compare the result with the
    // tensor's size.
    int64_t off = batchStart;
    for (int j = 0; j < depth; ++j) off += (int64_t)tuple[j] * count(shape, first + j + 1);
    return off;
}

TEST(GatherScatterEndToEnd, GatherNDWithAndWithoutBatchDimensions) {
    struct Case {
        std::vector<int> params, indexShape;
        std::vector<int32_t> indices;
        int batchDims;
    };
    // In the second case the indices 4 and -1 give offsets 120 and -30 for 120 values, so both
    // slices are zeros.
    const Case cases[] = {
        {{4, 5, 6}, {2, 2}, {3, 4, 1, 2}, 0},
        {{4, 5, 6}, {3, 1}, {2, 4, -1}, 0},
        {{2, 3, 4}, {2, 2, 1}, {2, 0, 1, 1}, 1},
        {{2, 3, 4}, {2, 1, 2}, {2, 3, 0, 1}, 1},
        {{4, 5}, {0, 2}, {}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.indices) + " batch " + std::to_string(c.batchDims));
        AxisParamT axis;
        // For this operator the axis parameter carries the number of leading batch dimensions.
        axis.axis = c.batchDims;
        auto pv = ramp(count(c.params));
        OpHarness h(OpType_GatherND);
        h.param(std::move(axis)).input("p", c.params, pv).input("i", c.indexShape, c.indices).output("o");
        h.sweep(&c == &cases[0]);
        // The last index extent is the tuple length, the others count the tuples. For params {2,
        // 3, 4}, index shape {2, 2, 1} and one batch dimension there are 4 tuples of one
        // coordinate, slices of 4 values and 2 batches of 12.
        const int depth = c.indexShape.back();
        const int64_t tuples = count(c.indexShape, 0, c.indexShape.size() - 1);
        const int64_t slice = count(c.params, c.batchDims + depth);
        const int64_t batches = count(c.params, 0, c.batchDims), batchSize = count(c.params, c.batchDims);
        std::vector<float> expected;
        for (int64_t t = 0; t < tuples; ++t) {
            // Tuples are shared out evenly in order: of 4 tuples, 0 and 1 read batch 0, 2 and 3
            // read batch 1. Tuple 2 holds index 1, so its offset is 12 + 4 = 16. With no tuples
            // the loop body is not entered, so the division by zero tuples per batch does not
            // happen.
            const int64_t batch = t / (tuples / batches);
            const int64_t off = tupleOffset(c.params, c.batchDims, c.indices.data() + t * depth, depth, batch * batchSize);
            for (int64_t k = 0; k < slice; ++k) {
                // Only the flat offset is tested, so a case put in the table must not have a
                // coordinate outside its axis whose offset still lands in params. The last test of
                // this group covers such tuples with written-out results.
                const bool inside = off >= 0 && off + slice <= (int64_t)pv.size();
                expected.push_back(inside ? pv[off + k] : 0.0f);
            }
        }
        std::vector<int> shape(c.indexShape.begin(), c.indexShape.end() - 1);
        shape.insert(shape.end(), c.params.begin() + c.batchDims + depth, c.params.end());
        // Without this the shape would be just {0}, since a tuple of two coordinates uses up both
        // axes of {4, 5}; the expected one is {0, 5}.
        if (tuples == 0) {
            shape = {0, c.params.back()}; // no tuples: [0, params' last extent]
        }
        h.check({HostTensor::of("o", shape, expected)});
    }
}

TEST(GatherScatterEndToEnd, GatherElementsReadsAlongItsAxis) {
    struct Case {
        std::vector<int> data, indexShape;
        std::vector<int32_t> indices;
        int axis;
    };
    // Apart from the chosen axis, the index shape may be smaller than the data: {1, 3} against {2,
    // 3} reads one row of results.
    const Case cases[] = {
        {{2, 3}, {2, 2}, {2, 0, 1, 1}, 1},
        {{3, 2, 2}, {2, 2, 2}, {2, 0, 1, 1, 0, 2, 2, 2}, 0},
        {{2, 3}, {1, 3}, {1, 0, 1}, -2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.indices));
        auto dv = ramp(count(c.data));
        OpHarness h(OpType_GatherElements);
        h.input("d", c.data, dv).input("i", c.indexShape, c.indices).constant("axis", {1}, std::vector<int32_t>{c.axis});
        h.output("o").sweep(&c == &cases[0]);
        const int rank = (int)c.data.size(), axis = c.axis < 0 ? c.axis + rank : c.axis;
        std::vector<float> expected;
        for (size_t e = 0; e < c.indices.size(); ++e) {
            // Splits the position in the output into coordinates by the strides of the index
            // shape, then builds the data offset with the strides of the data. In the first case
            // element 2 is at (1, 0); its index 1 replaces the second coordinate, so the offset is
            // 1 * 3 + 1 = 4 and the value 5.
            int64_t rest = (int64_t)e, off = 0;
            for (int k = 0; k < rank; ++k) {
                const int64_t inner = count(c.indexShape, k + 1);
                const int64_t coordinate = k == axis ? c.indices[e] : (rest / inner);
                // Needed on the gathered axis too, although the quotient is not used there,
                // because the axes after it work on the remainder.
                rest %= inner;
                off += coordinate * count(c.data, k + 1);
            }
            // There is no range test here, so the indices in this table have to lie inside the
            // data.
            expected.push_back(dv[off]);
        }
        h.check({HostTensor::of("o", c.indexShape, expected)});
    }
}

// out = base (or zeros); each tuple in order writes or combines its slice; slices outside are skipped.
template <typename T>
std::vector<T> scatterReference(std::vector<T> out, const std::vector<int>& shape, const std::vector<int32_t>& idx,
                                int depth, const std::vector<T>& updates, int fuse) {
    // The guard on depth avoids a division by zero for empty tuples.
    const int64_t slice = count(shape, depth), tuples = depth > 0 ? (int64_t)idx.size() / depth : 0;
    for (int64_t t = 0; t < tuples; ++t) {
        const int64_t off = tupleOffset(shape, 0, idx.data() + t * depth, depth, 0);
        // A slice is skipped whole; none of its values is written when any part lies outside.
        if (off < 0 || off + slice > (int64_t)out.size()) continue;
        for (int64_t k = 0; k < slice; ++k) {
            T& o = out[off + k];
            const T u = updates[t * slice + k];
            // Since tuples are applied in order, a repeated tuple overwrites under -1 and
            // accumulates under the other codes. A code without a case here would leave the output
            // unchanged.
            switch (fuse) {
                case -1: o = u; break;
                case BinaryOpOperation_ADD: o = o + u; break;
                case BinaryOpOperation_SUB: o = o - u; break;
                case BinaryOpOperation_MUL: o = o * u; break;
                case BinaryOpOperation_MAXIMUM: o = std::max(o, u); break;
            }
        }
    }
    return out;
}

TEST(GatherScatterEndToEnd, ScatterNdCombinesByItsCode) {
    struct Case {
        std::vector<int> shape, indexShape;
        std::vector<int32_t> indices;
        bool withBase;
    };
    // The third case repeats row 2 and has rows -1 and 4 outside. The first value of row 2 starts
    // at 3 and meets the updates 0.5 and 3.5: replacing gives 3.5, adding 7, multiplying 5.25 and
    // the maximum 3.5.
    const Case cases[] = {
        {{5, 4}, {2, 1}, {1, 3}, false},
        {{4, 4, 3}, {2, 2}, {0, 1, 3, 3}, true},
        {{4, 3}, {4, 1}, {2, 2, -1, 4}, true},
        {{4, 3}, {0, 1}, {}, true},
        {{4, 3}, {0, 1}, {}, false},
    };
    for (int fuse : {-1, (int)BinaryOpOperation_ADD, (int)BinaryOpOperation_SUB, (int)BinaryOpOperation_MUL,
                     (int)BinaryOpOperation_MAXIMUM}) {
        for (auto& c : cases) {
            const int depth = c.indexShape.back();
            const int64_t tuples = count(c.indexShape, 0, c.indexShape.size() - 1);
            // An update holds one slice per tuple: the index shape without its last extent, then
            // the axes the tuple does not address. Shape {4, 4, 3} with indices {2, 2} needs
            // updates of {2, 3}.
            std::vector<int> updateShape(c.indexShape.begin(), c.indexShape.end() - 1);
            updateShape.insert(updateShape.end(), c.shape.begin() + depth, c.shape.end());
            auto updates = ramp(tuples * count(c.shape, depth), 0.5f);
            auto base = ramp(count(c.shape), -3.0f);
            SCOPED_TRACE("fuse " + std::to_string(fuse) + " " + testing::PrintToString(c.indices));
            OpHarness h(OpType_ScatterNd);
            // The code -1 stands for plain replacement and is expressed by giving the operator no
            // parameter.
            if (fuse >= 0) {
                BinaryOpParamT param;
                param.opType = (BinaryOpOperation)fuse;
                h.param(std::move(param));
            }
            h.input("i", c.indexShape, c.indices).input("u", updateShape, updates);
            h.constant("shape", {(int)c.shape.size()}, c.shape);
            if (c.withBase) {
                h.input("base", c.shape, base);
            }
            // The first case of each code sweeps the allocation failures.
            h.output("o").sweep(&c == &cases[0]);
            // Without a base input the slices are combined with zeros, so a multiplication leaves
            // the output at 0.
            auto start = c.withBase ? base : std::vector<float>(count(c.shape), 0.0f);
            h.check({HostTensor::of("o", c.shape, scatterReference(start, c.shape, c.indices, depth, updates, fuse))});
        }
    }
    // int32 data combines too.
    BinaryOpParamT param;
    param.opType = BinaryOpOperation_ADD;
    OpHarness h(OpType_ScatterNd);
    h.param(std::move(param))
        .input("i", {3, 1}, std::vector<int32_t>{2, 0, 2})
        .input("u", {3}, std::vector<int32_t>{5, 6, 7})
        .constant("shape", {1}, std::vector<int32_t>{3})
        .output("o");
    // Index 2 occurs twice, so 5 + 7 = 12 is collected there; element 1 is named by no index and
    // stays 0.
    h.check({HostTensor::of("o", {3}, std::vector<int32_t>{6, 0, 12})});
}

TEST(GatherScatterEndToEnd, ScatterElementsWritesAlongItsAxis) {
    for (int fuse : {-1, (int)BinaryOpOperation_ADD}) {
        SCOPED_TRACE(fuse);
        OpHarness h(OpType_ScatterElements);
        if (fuse >= 0) {
            BinaryOpParamT param;
            // The parameter keeps its default operation, and the second set of expected values
            // shows that this is an addition.
            h.param(std::move(param));
        }
        h.input("d", {2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6})
            .input("i", {1, 3}, std::vector<int32_t>{0, 2, 0})
            .input("u", {1, 3}, std::vector<float>{5, 6, 7})
            .constant("axis", {1}, std::vector<int32_t>{1})
            .output("o");
        // Column 0 is addressed twice. Replacement keeps the later update 7, addition gives 1 + 5
        // + 7 = 13, and column 2 gives 3 + 6 = 9. The indices have one row, so the second row of
        // data is unchanged.
        const std::vector<float> expected =
            fuse < 0 ? std::vector<float>{7, 2, 6, 4, 5, 6} : std::vector<float>{13, 2, 9, 4, 5, 6};
        h.check({HostTensor::of("o", {2, 3}, expected)});
    }
}

// Index values whose offsets wrap the 32-bit range back into the tensor are out of range: gathers read zeros,
// scatters leave the output as the base.
TEST(GatherScatterEndToEnd, IndicesThatWrapTheOffsetRangeStayOutOfRange) {
    // 6 * 715827883 = 2^32 + 2; 30 * 143165577 = 2^32 + 14; 3 * 1431655766 = 2^32 + 2; 4 * (2^30 + 1) = 2^32 + 4.
    {
        SCOPED_TRACE("GatherND, second coordinate");
        OpHarness h(OpType_GatherND);
        // Cut to 32 bits the offset would be 2, and elements 2 to 7 would be read in place of
        // zeros.
        h.input("p", {4, 5, 6}, ramp(120)).input("i", {1, 2}, std::vector<int32_t>{0, 715827883}).output("o");
        h.check({HostTensor::of("o", {1, 6}, std::vector<float>(6, 0.0f))});
    }
    {
        SCOPED_TRACE("GatherND, one coordinate");
        OpHarness h(OpType_GatherND);
        // Here the wrapped offset would be 14, with the 30 values of the slice still inside the
        // 120 of params.
        h.input("p", {4, 5, 6}, ramp(120)).input("i", {1, 1}, std::vector<int32_t>{143165577}).output("o");
        h.check({HostTensor::of("o", {1, 5, 6}, std::vector<float>(30, 0.0f))});
    }
    {
        // A coordinate outside its axis reads zeros even where the flat offset would land inside params.
        SCOPED_TRACE("GatherND, coordinates outside their axes");
        OpHarness h(OpType_GatherND);
        // The first three tuples have flat offsets that look valid: (1, -1) gives 24, (0, 5) gives
        // 30, and INT32_MIN * 30 wraps to 0, leaving 12. The fourth, (3, 4), is really inside and
        // proves that a valid tuple after them is still read.
        h.input("p", {4, 5, 6}, ramp(120))
            .input("i", {4, 2}, std::vector<int32_t>{1, -1, 0, 5, INT32_MIN, 2, 3, 4})
            .output("o");
        std::vector<float> expected(18, 0.0f);
        auto last = ramp(6, 115.0f); // tuple (3, 4): the last slice
        expected.insert(expected.end(), last.begin(), last.end());
        h.check({HostTensor::of("o", {4, 6}, expected)});
    }
    {
        SCOPED_TRACE("GatherElements");
        OpHarness h(OpType_GatherElements);
        // A wrapped offset of 2 would return the value 3.
        h.input("d", {2, 3}, ramp(6)).input("i", {1, 1}, std::vector<int32_t>{1431655766});
        h.constant("axis", {1}, std::vector<int32_t>{0}).output("o");
        h.check({HostTensor::of("o", {1, 1}, std::vector<float>{0.0f})});
    }
    {
        SCOPED_TRACE("ScatterNd");
        OpHarness h(OpType_ScatterNd);
        // A wrapped offset of 4 would write 9 to 12 into the second row of the output.
        h.input("i", {1, 1}, std::vector<int32_t>{(1 << 30) + 1}).input("u", {1, 4}, ramp(4, 9.0f));
        h.constant("shape", {2}, std::vector<int32_t>{5, 4}).output("o");
        h.check({HostTensor::of("o", {5, 4}, std::vector<float>(20, 0.0f))});
    }
    {
        SCOPED_TRACE("ScatterElements");
        OpHarness h(OpType_ScatterElements);
        // A wrapped offset of 2 would put 50 into the third element; the output must equal the
        // data.
        h.input("d", {2, 3}, ramp(6)).input("i", {1, 1}, std::vector<int32_t>{1431655766});
        h.input("u", {1, 1}, std::vector<float>{50.0f}).constant("axis", {1}, std::vector<int32_t>{0}).output("o");
        h.check({HostTensor::of("o", {2, 3}, ramp(6))});
    }
}

} // namespace
