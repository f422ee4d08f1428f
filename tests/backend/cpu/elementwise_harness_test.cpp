/*
 * Runs binary and unary operators on small float tensors through the interpreter and compares the
 * results with values computed directly. The binary expectations come from scalar lambdas, the
 * unary ones from calling the selected kernel function itself, so the unary half checks that the
 * interpreter agrees with the kernel, not how accurate the kernel is.
 */
#include <math.h>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/UnaryKernels.hpp"
#include "support/OpHarness.hpp"

using namespace VostraKVX;

namespace {

// Steps through the 29 whole numbers from -14 to 14 in scattered order, then repeats, times scale.
// Index 9 gives 333 % 29 - 14 = 0, which is +0 for a positive scale and -0 for a negative one, so
// the maximum below meets a pair of opposite zeros.
std::vector<float> pattern(size_t n, float scale) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = ((float)((i * 37) % 29) - 14.0f) * scale;
    return v;
}

// Binary and unary operators through the interpreter under every kernel
// choice of this processor: each equals the per-element result bit for bit.
TEST(ElementwiseThroughInterpreter, EveryKernelChoiceGivesTheSameBits) {
    const std::vector<int> shape = {2, 3, 7};
    auto a = pattern(42, 0.37f), b = pattern(42, -0.21f);
    // One NaN operand, so the binary cases also cover how NaN passes through.
    a[5] = NAN;
    struct BinaryCase {
        int op;
        float (*fn)(float, float);
    };
    const BinaryCase binaries[] = {
        {0, [](float x, float y) { return x + y; }},
        {2, [](float x, float y) { return x * y; }},
        // The larger; of two zeros +0 unless both are -0.
        {9, [](float x, float y) {
             return (isnan(x) || isnan(y)) ? x + y : x == y ? (signbit(x) ? y : x) : (x > y ? x : y);
         }},
    };
    for (auto& c : binaries) {
        SCOPED_TRACE("binary " + std::to_string(c.op));
        BinaryOpParamT p;
        p.opType = (BinaryOpOperation)c.op;
        kvxtest::OpHarness h(OpType_BinaryOp);
        h.input("a", shape, a).input("b", shape, b).param(p).output("y");
        std::vector<float> e(42);
        for (int i = 0; i < 42; ++i) e[i] = c.fn(a[i], b[i]);
        h.check({kvxtest::HostTensor::of("y", shape, e)});
    }
    for (int code : {7, 28, 29, 30, 31, 33}) {
        SCOPED_TRACE("unary " + std::to_string(code));
        UnaryOpParamT p;
        p.opType = (UnaryOpOperation)code;
        kvxtest::OpHarness h(OpType_UnaryOp);
        auto x = pattern(42, 0.9f);
        h.input("x", shape, x).param(p).output("y");
        std::vector<float> e(42);
        // The expected values come from a direct call over all 42 elements at once.
        KVXSelectUnaryFloatFunction(code, 0)(e.data(), x.data(), 42);
        h.check({kvxtest::HostTensor::of("y", shape, e)});
    }
}

} // namespace
