/*
 * Runs the CumSum and CumProd operators through the harness and compares them with hand-written
 * results and with running(), a plain loop over the same data. Small known vectors pin down the
 * exclusive and reverse modes; pseudo-random tensors then cover other ranks and axes, including a
 * scalar and an axis of length 1. The operators receive the axis as the case states it, negative
 * or not, while running() needs it already converted to a non-negative index.
 */
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Running sum or product along `axis` of a tensor of `shape`.
std::vector<float> running(const std::vector<float>& x, const std::vector<int>& shape, int axis, bool product,
                           bool exclusive, bool reverse) {
    // The tensor is treated as outside x L x inside around the axis: shape {3, 4, 5} with axis 1
    // gives 3, 4 and 5. The axis must not be negative here, since it is compared with dimension
    // indexes and used to index shape.
    int outside = 1, inside = 1;
    for (int i = 0; i < (int)shape.size(); ++i) {
        if (i < axis) outside *= shape[i];
        if (i > axis) inside *= shape[i];
    }
    // A scalar has no axis to look up; it counts as one line of length 1.
    const int L = shape.empty() ? 1 : shape[axis];
    std::vector<float> y(x.size());
    for (int o = 0; o < outside; ++o) {
        for (int i = 0; i < inside; ++i) {
            float acc = product ? 1.0f : 0.0f;
            for (int s = 0; s < L; ++s) {
                // Reverse only changes the order of visits; each result is still stored at the
                // position it belongs to.
                const int k = reverse ? L - 1 - s : s;
                const size_t at = ((size_t)o * L + k) * inside + i;
                // Exclusive stores the total before adding the element. For {1, 2, 3, 4} with
                // reverse, the visits store 0, 4, 7 and 9 from the back, giving {9, 7, 4, 0}. An
                // exclusive line therefore starts with the neutral value, 0 or 1.
                if (exclusive) {
                    y[at] = acc;
                    acc = product ? acc * x[at] : acc + x[at];
                } else {
                    acc = product ? acc * x[at] : acc + x[at];
                    y[at] = acc;
                }
            }
        }
    }
    return y;
}

// CumSum of `x` along a constant `axis`.
template <typename T>
kvxtest::OpHarness cumSum(const std::vector<int>& shape, const std::vector<T>& x, int axis, bool exclusive,
                          bool reverse) {
    CumSumParamT param;
    param.exclusive = exclusive;
    param.reverse = reverse;
    kvxtest::OpHarness h(OpType_CumSum);
    h.param(std::move(param)).input("x", shape, x).constant("axis", {1}, std::vector<int32_t>{axis}).output("y");
    return h;
}

TEST(CumulativeEndToEnd, CumSumInEveryModeAlongEveryAxis) {
    const std::vector<float> four = {1, 2, 3, 4};
    struct Known {
        bool exclusive, reverse;
        std::vector<float> expected;
    };
    const Known known[] = {
        {false, false, {1, 3, 6, 10}},
        {true, false, {0, 1, 3, 6}},
        {false, true, {10, 9, 7, 4}},
        {true, true, {9, 7, 4, 0}},
    };
    for (auto& k : known) {
        // The first mode sweeps the allocation failures.
        cumSum({4}, four, 0, k.exclusive, k.reverse)
            .sweep(&k == &known[0])
            .check({kvxtest::HostTensor::of("y", {4}, k.expected)});
    }
    struct Case {
        std::vector<int> shape;
        int axis;
    };
    const Case cases[] = {{{2, 3}, 1}, {{2, 3}, -1}, {{3, 4, 5}, 1}, {{3, 1, 5}, 1}, {{2, 3, 4}, -3}, {{}, 0}};
    for (auto& c : cases) {
        size_t n = 1;
        for (int d : c.shape) n *= d;
        auto v = pseudoRandom(n, 5);
        // Converts a negative axis for running(): -3 at rank 3 becomes 0, and 1 at rank 2 stays 1.
        // A scalar is handled apart because the remainder by rank 0 is undefined.
        const int axis = c.shape.empty() ? 0 : (c.axis + (int)c.shape.size()) % (int)c.shape.size();
        for (bool exclusive : {false, true}) {
            for (bool reverse : {false, true}) {
                SCOPED_TRACE(testing::PrintToString(c.shape) + " axis " + std::to_string(c.axis));
                auto e = running(v, c.shape, axis, false, exclusive, reverse);
                // The operator gets the unconverted c.axis, so its own handling of negative axes
                // is under test too.
                cumSum(c.shape, v, c.axis, exclusive, reverse)
                    .sweep(false)
                    .check({kvxtest::HostTensor::of("y", c.shape, e)}, 1e-5);
            }
        }
    }
    // int32 sums run with the integer kernels.
    cumSum({2, 2}, std::vector<int32_t>{1, 2, 3, 4}, 0, false, false)
        .check({kvxtest::HostTensor::of("y", {2, 2}, std::vector<int32_t>{1, 2, 4, 6})});
}

TEST(CumulativeEndToEnd, CumSumRefusesAnAxisOutsideItsInput) {
    // Capture has to start before the run, because the message checked below is logged while the
    // operator is being refused.
    kvxtest::startLogCapture();
    cumSum({2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6}, -3, false, false).expectError(ERROR_NOT_SUPPORTED);
    auto out = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, out.find("axis -3 is outside a tensor of rank 2")) << out;
}

TEST(CumulativeEndToEnd, CumProdAlongItsAxis) {
    struct Case {
        std::vector<int> shape;
        int axis;
        bool withParam;
    };
    // A case without a parameter expects the product along axis 0, whatever the operator was told
    // elsewhere.
    const Case cases[] = {{{4}, 0, false}, {{2, 3, 2}, 1, true}, {{2, 3}, -1, true}, {{3, 2}, 0, false}};
    for (auto& c : cases) {
        size_t n = 1;
        for (int d : c.shape) n *= d;
        auto v = pseudoRandom(n, 9, 2.0f);
        if (c.shape.size() == 1) v = {1, 2, 3, 4};
        kvxtest::OpHarness h(OpType_CumProd);
        if (c.withParam) {
            AxisParamT axis;
            axis.axis = c.axis;
            h.param(std::move(axis));
        }
        h.input("x", c.shape, v).output("y").sweep(&c == &cases[0]);
        const int axis = c.withParam ? (c.axis + (int)c.shape.size()) % (int)c.shape.size() : 0;
        auto e = running(v, c.shape, axis, true, false, false);
        SCOPED_TRACE(testing::PrintToString(c.shape));
        if (c.shape.size() == 1) {
            // Checks running() itself against a product worked out by hand before it serves as the
            // expected value.
            EXPECT_EQ((std::vector<float>{1, 2, 6, 24}), e);
            h.check({kvxtest::HostTensor::of("y", c.shape, e)});
        } else {
            h.check({kvxtest::HostTensor::of("y", c.shape, e)}, 1e-5);
        }
    }
}

} // namespace
