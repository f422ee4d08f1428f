#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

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
    const size_t off = c.size() - s.size();
    for (size_t i = 0; i < s.size(); ++i) {
        index = index * s[i] + (s[i] == 1 ? 0 : c[off + i]);
    }
    return index;
}

template <typename T, typename In, typename Fn>
std::vector<T> reference(const std::vector<int>& sa, const std::vector<int>& sb, const std::vector<In>& a,
                         const std::vector<In>& b, Fn fn) {
    auto so = broadcastShape(sa, sb);
    size_t total = 1;
    for (int d : so) total *= d;
    std::vector<T> out(total);
    std::vector<int> c(so.size(), 0);
    for (size_t k = 0; k < total; ++k) {
        size_t rest = k;
        for (int i = (int)so.size() - 1; i >= 0; --i) {
            c[i] = rest % so[i];
            rest /= so[i];
        }
        out[k] = (T)fn(a[operandIndex(sa, c)], b[operandIndex(sb, c)]);
    }
    return out;
}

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

std::vector<uint8_t> binaryNet(const Feed& a, const Feed& b, int opType, int activation) {
    kvxtest::NetBuilder builder;
    BinaryOpParamT param;
    param.opType = (BinaryOpOperation)opType;
    param.activationType = activation;
    auto op = kvxtest::makeOp(OpType_BinaryOp, {builder.tensor(a.name), builder.tensor(b.name)},
                              {builder.tensor("o")}, param, "o");
    return oneOpNet(builder, {a, b}, std::move(op), "o");
}

struct Pattern {
    std::vector<int> a, b;
    KVX_DATA_FORMAT format;
};

class BinaryEndToEnd : public testing::TestWithParam<int> {};

// Every rank pattern of broadcasting, both geometry masks (view form and the
// default), against an element-by-element reference.
TEST_P(BinaryEndToEnd, BroadcastsEveryRankPattern) {
    const std::vector<Pattern> patterns = {
        {{2, 3, 4}, {2, 3, 4}, KVX_DATA_FORMAT_NCHW}, {{2, 3, 4}, {4}, KVX_DATA_FORMAT_NCHW},
        {{4}, {2, 3, 4}, KVX_DATA_FORMAT_NCHW},       {{2, 1, 4}, {3, 1}, KVX_DATA_FORMAT_NCHW},
        {{1}, {2, 3}, KVX_DATA_FORMAT_NCHW},          {{2, 3}, {1}, KVX_DATA_FORMAT_NCHW},
        {{5, 1, 1}, {1, 6, 7}, KVX_DATA_FORMAT_NCHW}, {{2, 3, 1, 5}, {3, 4, 1}, KVX_DATA_FORMAT_NCHW},
        {{6}, {6}, KVX_DATA_FORMAT_NCHW},             {{1, 5, 2, 3}, {1, 5, 1, 1}, KVX_DATA_FORMAT_NC4HW4},
        {{2, 6, 3, 3}, {2, 6, 3, 3}, KVX_DATA_FORMAT_NC4HW4},
    };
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
        auto bv = values(count(p.b), -2.25f, 0.75f);
        for (auto& op : ops) {
            for (int mask : {0, -1}) {
                auto a = floatFeed("a", p.a, av, p.format);
                auto b = floatFeed("b", p.b, bv, p.format);
                auto r = runNet(binaryNet(a, b, op.code, 0), {a, b}, "o", GetParam(), mask);
                ASSERT_EQ(ERROR_NONE, r.code);
                EXPECT_EQ(broadcastShape(p.a, p.b), r.shape);
                auto e = reference<float>(p.a, p.b, av, bv, op.fn);
                ASSERT_EQ(e.size(), r.floats.size());
                for (size_t i = 0; i < e.size(); ++i) {
                    ASSERT_EQ(e[i], r.floats[i]) << "op " << op.code << " a " << testing::PrintToString(p.a)
                                                 << " b " << testing::PrintToString(p.b) << " i " << i;
                }
            }
        }
    }
}

TEST_P(BinaryEndToEnd, FusedReluComparisonsAndInt32) {
    auto av = values(24, -3.0f, 0.5f);
    auto bv = values(4, -2.0f, 0.5f);
    auto a = floatFeed("a", {2, 3, 4}, av);
    auto b = floatFeed("b", {4}, bv);
    auto relu = runNet(binaryNet(a, b, 0, 1), {a, b}, "o", GetParam());
    ASSERT_EQ(ERROR_NONE, relu.code);
    auto e = reference<float>({2, 3, 4}, {4}, av, bv, [](float x, float y) { return fmaxf(x + y, 0.0f); });
    EXPECT_EQ(e, relu.floats);

    // LESS with the broadcast on A: float operands, int32 output.
    auto less = runNet(binaryNet(b, a, 12, 1), {b, a}, "o", GetParam());
    ASSERT_EQ(ERROR_NONE, less.code);
    EXPECT_EQ((reference<int32_t>({4}, {2, 3, 4}, bv, av, [](float x, float y) { return x < y ? 1 : 0; })),
              less.ints);

    std::vector<int32_t> ia = {-7, 7, 5, 5, INT32_MAX, -9, 0, 12};
    std::vector<int32_t> ib = {2, -2};
    auto x = intFeed("a", {4, 2}, ia);
    auto y = intFeed("b", {2}, ib);
    auto mod = runNet(binaryNet(x, y, 19, 0), {x, y}, "o", GetParam());
    ASSERT_EQ(ERROR_NONE, mod.code);
    EXPECT_EQ((std::vector<int32_t>{1, -1, 1, -1, 1, -1, 0, 0}), mod.ints);
    auto add = runNet(binaryNet(x, y, 0, 1), {x, y}, "o", GetParam());
    ASSERT_EQ(ERROR_NONE, add.code);
    EXPECT_EQ((std::vector<int32_t>{0, 5, 7, 3, 0, 0, 2, 10}), add.ints);
}

TEST_P(BinaryEndToEnd, UnsupportedCasesFailTheSession) {
    auto a = floatFeed("a", {4}, {1, 2, 3, 4});
    auto b = floatFeed("b", {4}, {1, 2, 3, 4});
    auto r = runNet(binaryNet(a, b, 21, 0), {a, b}, "o", GetParam());
    EXPECT_NE(ERROR_NONE, r.code);
}

INSTANTIATE_TEST_SUITE_P(Threads, BinaryEndToEnd, testing::Values(1, 4));

} // namespace
