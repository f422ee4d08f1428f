/*
 * Runs BinaryOp models end to end and compares them with an element-by-element reference. The
 * reference derives the broadcast output shape, walks its coordinates and maps each one back to an
 * index in either operand. The same shapes and values go to the harness, so model and reference
 * see identical inputs. Further cases cover fused ReLU, a comparison with int32 output, integer
 * arithmetic and a refused operation.
 */
#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "support/OpHarness.hpp"

using namespace VostraKVX;

namespace {

// The shorter shape is padded with leading ones, then the larger extent is taken per axis: {2, 1,
// 4} with {3, 1} gives {2, 3, 4}. Compatibility is not checked, so callers must pass shapes that
// do broadcast.
std::vector<int> broadcastShape(std::vector<int> a, std::vector<int> b) {
    const size_t n = std::max(a.size(), b.size());
    a.insert(a.begin(), n - a.size(), 1);
    b.insert(b.begin(), n - b.size(), 1);
    std::vector<int> o(n);
    for (size_t i = 0; i < n; ++i) o[i] = std::max(a[i], b[i]);
    return o;
}

// Index into an operand of shape `s` (aligned at the last axis) for output
// coordinates `c`.
size_t operandIndex(const std::vector<int>& s, const std::vector<int>& c) {
    size_t index = 0;
    // The subtraction is unsigned, so s must not have more axes than c.
    const size_t off = c.size() - s.size();
    for (size_t i = 0; i < s.size(); ++i) {
        // An axis of extent 1 adds nothing, which repeats its single element. For s {3, 1} and c
        // {1, 2, 3} the index goes 0, 2, 2.
        index = index * s[i] + (s[i] == 1 ? 0 : c[off + i]);
    }
    return index;
}

// T is the output's element type and In the operands', so a comparison can take floats and yield
// int32. The operand order matters, since fn receives the element of a first.
template <typename T, typename In, typename Fn>
std::vector<T> reference(const std::vector<int>& sa, const std::vector<int>& sb, const std::vector<In>& a,
                         const std::vector<In>& b, Fn fn) {
    auto so = broadcastShape(sa, sb);
    size_t total = 1;
    for (int d : so) total *= d;
    std::vector<T> out(total);
    std::vector<int> c(so.size(), 0);
    for (size_t k = 0; k < total; ++k) {
        // Unravels k with the last axis fastest: in {2, 3, 4}, k = 17 leaves 1, then 1, then 1,
        // which is the coordinate {1, 1, 1}.
        size_t rest = k;
        for (int i = (int)so.size() - 1; i >= 0; --i) {
            c[i] = rest % so[i];
            rest /= so[i];
        }
        out[k] = (T)fn(a[operandIndex(sa, c)], b[operandIndex(sb, c)]);
    }
    return out;
}

// The pattern repeats after 23 elements and is not monotonic, so a misplaced element is likely to
// show up as a wrong value.
std::vector<float> values(size_t n, float start, float step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + step * (float)((i * 7) % 23);
    return v;
}

size_t count(const std::vector<int>& s) {
    size_t n = 1;
    for (int d : s) n *= d;
    return n;
}

// Inputs are added by the caller, and their order decides which one is the left operand.
kvxtest::OpHarness binaryHarness(int opType, int activation) {
    BinaryOpParamT param;
    param.opType = (BinaryOpOperation)opType;
    param.activationType = activation;
    kvxtest::OpHarness h(OpType_BinaryOp, "o");
    h.param(param);
    return h;
}

struct Pattern {
    std::vector<int> a, b;
    KVX_DATA_FORMAT format;
};

// Every rank pattern of broadcasting, both geometry masks (view form and the
// default), against an element-by-element reference.
TEST(BinaryEndToEnd, BroadcastsEveryRankPattern) {
    const std::vector<Pattern> patterns = {
        {{2, 3, 4}, {2, 3, 4}, KVX_DATA_FORMAT_NCHW}, {{2, 3, 4}, {4}, KVX_DATA_FORMAT_NCHW},
        {{4}, {2, 3, 4}, KVX_DATA_FORMAT_NCHW},       {{2, 1, 4}, {3, 1}, KVX_DATA_FORMAT_NCHW},
        {{1}, {2, 3}, KVX_DATA_FORMAT_NCHW},          {{2, 3}, {1}, KVX_DATA_FORMAT_NCHW},
        {{5, 1, 1}, {1, 6, 7}, KVX_DATA_FORMAT_NCHW}, {{2, 3, 1, 5}, {3, 4, 1}, KVX_DATA_FORMAT_NCHW},
        {{6}, {6}, KVX_DATA_FORMAT_NCHW},             {{1, 5, 2, 3}, {1, 5, 1, 1}, KVX_DATA_FORMAT_NC4HW4},
        {{2, 6, 3, 3}, {2, 6, 3, 3}, KVX_DATA_FORMAT_NC4HW4},
    };
    // The lambdas below capture nothing, so they convert to plain function pointers.
    struct FloatOp {
        int code;
        float (*fn)(float, float);
    };
    const std::vector<FloatOp> ops = {
        {0, [](float x, float y) { return x + y; }},
        {1, [](float x, float y) { return x - y; }},
        {2, [](float x, float y) { return x * y; }},
        {9, [](float x, float y) { return x > y ? x : y; }},
        {7, [](float x, float y) { return x / y; }},
    };
    for (auto& p : patterns) {
        auto av = values(count(p.a), -3.0f, 0.5f);
        // With 0.75 steps b is exactly 0 at index 7, since 49 % 23 is 3 and -2.25 + 2.25 is 0. For
        // a b of eight or more elements the division therefore also has to produce infinities.
        auto bv = values(count(p.b), -2.25f, 0.75f);
        for (auto& op : ops) {
            for (int mask : {0, -1}) {
                SCOPED_TRACE("op " + std::to_string(op.code) + " a " + testing::PrintToString(p.a) + " b " +
                             testing::PrintToString(p.b) + " mask " + std::to_string(mask));
                auto h = binaryHarness(op.code, 0);
                h.input("a", p.a, av, p.format).input("b", p.b, bv, p.format).output("o");
                // A mask of -1 sets no hint at all, which leaves the interpreter's default in
                // force.
                if (mask >= 0) {
                    h.hint(Interpreter::HINT_GEOMETRY_MASK, mask);
                }
                // The sweep over every pattern and mask of one operation.
                h.sweep(op.code == 0);
                h.check({kvxtest::HostTensor::of("o", broadcastShape(p.a, p.b),
                                                 reference<float>(p.a, p.b, av, bv, op.fn))});
            }
        }
    }
}

TEST(BinaryEndToEnd, FusedReluComparisonsAndInt32) {
    auto av = values(24, -3.0f, 0.5f);
    auto bv = values(4, -2.0f, 0.5f);
    binaryHarness(0, 1)
        .input("a", {2, 3, 4}, av)
        .input("b", {4}, bv)
        .output("o")
        .check({kvxtest::HostTensor::of(
            "o", {2, 3, 4},
            reference<float>({2, 3, 4}, {4}, av, bv, [](float x, float y) {
                // The fused ReLU multiplies negatives by 0: their sign stays.
                const float s = x + y;
                // For the first element s is -3 + -2 = -5, and the expected result is -0.0f.
                return s <= 0.0f ? s * 0.0f : s;
            }))});

    // LESS with the broadcast on A: float operands, int32 output.
    binaryHarness(12, 1)
        .input("b", {4}, bv)
        .input("a", {2, 3, 4}, av)
        .output("o")
        .sweep(false)
        .check({kvxtest::HostTensor::of(
            "o", {2, 3, 4},
            reference<int32_t>({4}, {2, 3, 4}, bv, av, [](float x, float y) { return x < y ? 1 : 0; }))});

    std::vector<int32_t> ia = {-7, 7, 5, 5, INT32_MAX, -9, 0, 12};
    std::vector<int32_t> ib = {2, -2};
    // The remainder takes the sign of the divisor: -7 with 2 gives 1, and 7 with -2 gives -1.
    binaryHarness(19, 0)
        .input("a", {4, 2}, ia)
        .input("b", {2}, ib)
        .output("o")
        .sweep(false)
        .check({kvxtest::HostTensor::of("o", {4, 2}, std::vector<int32_t>{1, -1, 1, -1, 1, -1, 0, 0})});
    // INT32_MAX + 2 wraps to a negative number, so the ReLU turns it into 0, just as it does for
    // -7 + 2.
    binaryHarness(0, 1)
        .input("a", {4, 2}, ia)
        .input("b", {2}, ib)
        .output("o")
        .check({kvxtest::HostTensor::of("o", {4, 2}, std::vector<int32_t>{0, 5, 7, 3, 0, 0, 2, 10})});
}

TEST(BinaryEndToEnd, UnsupportedCasesFailTheSession) {
    binaryHarness(21, 0)
        .input("a", {4}, std::vector<float>{1, 2, 3, 4})
        .input("b", {4}, std::vector<float>{1, 2, 3, 4})
        .output("o")
        .expectError(ERROR_NOT_SUPPORTED);
}

} // namespace
