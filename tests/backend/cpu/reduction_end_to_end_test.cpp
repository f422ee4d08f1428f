/*
 * Runs the reduction operator through the test harness and compares its output with expected
 * tensors. The float test gets its numbers from reference(), which keeps each reduced extent as 1
 * in a flat result, and its shape from reducedShape(), so the same numbers serve the kept and the
 * dropped form. The integer test states its results by hand to pin rounding, truth and
 * wrap-around. Operations are passed as plain integers, and the switch in reference() defines what
 * each one computes.
 */
#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"

using namespace VostraKVX;

namespace {

// A null `dims` leaves the parameter's default list in place, which is how callers ask for a
// reduction over everything.
kvxtest::OpHarness reductionHarness(int operation, const std::vector<int>* dims, bool keep) {
    ReductionParamT param;
    param.operation = (ReductionType)operation;
    param.keepDims = keep;
    if (dims != nullptr) {
        param.dims = *dims;
    }
    kvxtest::OpHarness h(OpType_Reduction, "y");
    h.param(param);
    return h;
}

// The shape left after reducing `axes` (every axis when empty).
std::vector<int> reducedShape(const std::vector<int>& shape, const std::vector<int>& axes, bool keep) {
    const int rank = (int)shape.size();
    std::vector<bool> reduced(rank, axes.empty());
    // Negative axes count from the end: with rank 4, -1 marks axis 3 and -3 marks axis 1.
    for (int a : axes) reduced[a < 0 ? a + rank : a] = true;
    std::vector<int> out;
    for (int i = 0; i < rank; ++i) {
        if (!reduced[i]) {
            out.push_back(shape[i]);
        } else if (keep) {
            out.push_back(1);
        }
    }
    return out;
}

// Element-wise reference over the reduced axes (double accumulation).
template <typename T>
std::vector<double> reference(const std::vector<T>& x, const std::vector<int>& shape, std::vector<int> axes, int op) {
    const int rank = (int)shape.size();
    std::vector<bool> reduced(rank, axes.empty());
    for (int& a : axes) reduced[a < 0 ? a + rank : a] = true;
    std::vector<int> outShape;
    for (int i = 0; i < rank; ++i) outShape.push_back(reduced[i] ? 1 : shape[i]);
    size_t outCount = 1;
    for (int e : outShape) outCount *= e;
    // Product and logical "all" start from 1, which leaves them unchanged; starting from 0 would
    // hold the result at 0.
    std::vector<double> acc(outCount, op == 6 || op == 8 ? 1 : 0), n(outCount, 0);
    // Max and min take their first element instead of the seed, otherwise a group of negative
    // values would report a maximum of 0.
    std::vector<bool> first(outCount, true);
    std::vector<int> c(rank);
    for (size_t i = 0; i < x.size(); ++i) {
        // Row-major decode: for shape {2, 3, 4, 5}, i = 37 has coordinates (0, 1, 3, 2), and
        // reducing axis 1 folds it to o = (0 * 4 + 3) * 5 + 2 = 17.
        size_t rest = i, o = 0;
        for (int d = rank - 1; d >= 0; --d) {
            c[d] = rest % shape[d];
            rest /= shape[d];
        }
        for (int d = 0; d < rank; ++d) o = o * outShape[d] + (reduced[d] ? 0 : c[d]);
        const double v = x[i];
        switch (op) {
            case 0: case 3: acc[o] += v; break;
            case 4: acc[o] = first[o] ? v : std::max(acc[o], v); break;
            case 5: acc[o] = first[o] ? v : std::min(acc[o], v); break;
            case 6: acc[o] *= v; break;
            // "Any" counts only positive values as true while "all" counts every nonzero one, so
            // -1 is false here and true in the next case.
            case 7: acc[o] = acc[o] || v > 0; break;
            case 8: acc[o] = acc[o] && v != 0; break;
        }
        first[o] = false;
        n[o] += 1;
    }
    if (op == 3) {
        for (size_t o = 0; o < outCount; ++o) acc[o] /= n[o];
    }
    return acc;
}

TEST(ReductionEndToEnd, EveryModeOverAxisPatterns) {
    const std::vector<int> shape = {2, 3, 4, 5};
    std::vector<float> v(120);
    // The cast to int comes before the subtraction because i is unsigned. Zeros do occur: i = 1
    // gives (4 - 6) * 0.25 + 0.5 = 0.
    for (size_t i = 0; i < v.size(); ++i) v[i] = (float)((int)((i * 17) % 13) - 6) * 0.25f + (i % 7 == 0 ? 0.0f : 0.5f);
    const std::vector<std::vector<int>> axesList = {{1}, {-1}, {0, 2}, {1, 2}, {0, 1, 2, 3}, {3, -3}, {2}};
    for (int op : {0, 3, 4, 5, 6, 7, 8}) {
        // Must stay a reference, since the sweep is chosen by comparing its address with the first
        // list's.
        for (auto& axes : axesList) {
            for (bool keep : {false, true}) {
                SCOPED_TRACE("op " + std::to_string(op) + " axes " + testing::PrintToString(axes) +
                             (keep ? " kept" : ""));
                auto e = reference(v, shape, axes, op);
                // One sweep for the operator, with and without the kept axes.
                reductionHarness(op, &axes, keep)
                    .input("x", shape, v)
                    .output("y")
                    .sweep(op == 0 && &axes == &axesList[0])
                    .check({kvxtest::HostTensor::of("y", reducedShape(shape, axes, keep),
                                                    std::vector<float>(e.begin(), e.end()))},
                           1e-4);
            }
        }
    }
}

TEST(ReductionEndToEnd, IntegersAndAxisLists) {
    std::vector<int> one = {1};
    // The integer mean truncates toward zero: 5 / 3 gives 1 and -5 / 3 gives -1, where rounding
    // down would give -2.
    reductionHarness(3, &one, false)
        .input("x", {2, 3}, std::vector<int32_t>{1, 2, 2, -1, -2, -2})
        .output("y")
        .check({kvxtest::HostTensor::of("y", {2}, std::vector<int32_t>{1, -1})});
    reductionHarness(7, &one, false)
        .input("x", {2, 2}, std::vector<int32_t>{-1, 0, -1, 2})
        .output("y")
        .sweep(false)
        .check({kvxtest::HostTensor::of("y", {2}, std::vector<int32_t>{0, 1})});
    reductionHarness(8, &one, false)
        .input("x", {2, 2}, std::vector<int32_t>{-1, 2, 0, 3})
        .output("y")
        .sweep(false)
        .check({kvxtest::HostTensor::of("y", {2}, std::vector<int32_t>{1, 0})});
    // The integer sum is expected to wrap around, and reducing every axis without keeping them
    // leaves an empty shape.
    reductionHarness(0, nullptr, false)
        .input("x", {2}, std::vector<int32_t>{INT32_MAX, 1})
        .output("y")
        .sweep(false)
        .check({kvxtest::HostTensor::of("y", {}, std::vector<int32_t>{INT32_MIN})});
    // Without dims every element is reduced.
    reductionHarness(0, nullptr, false)
        .input("x", {2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6})
        .output("y")
        .sweep(false)
        .check({kvxtest::HostTensor::of("y", {}, std::vector<float>{21.0f})});
}

} // namespace
