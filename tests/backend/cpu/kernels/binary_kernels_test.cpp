/*
 * Checks the float and int32 binary kernels that two selector functions return for an operation
 * number. Each kernel writes through an untyped pointer and takes a flag: -1 for two arrays, 0
 * when the first operand is a single value, 1 when the second is. Large sweeps compare elements
 * with floatReference or intReference, and smaller tests pin down NaN, signs, zero divisors,
 * overflow and refused numbers. Comparison results are int32 0 or 1 even for float inputs, so they
 * are read differently from the rest.
 */
#include <math.h>
#include <string.h>
#include <limits>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "backend/cpu/kernels/BinaryKernels.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Per-element definitions of the float operations (int32 results as floats).
double floatReference(int op, float a, float b) {
    switch (op) {
        case 0: return a + b;
        case 1: return a - b;
        case 2: return a * b;
        case 6: return powf(a, b);
        case 7: return a / b;
        // A NaN on either side wins. Equal values reach the sign test, which picks -0 over +0; the
        // maximum below makes the opposite choice.
        case 8: return (isnan(a) || isnan(b)) ? kNaN : (a < b ? a : (b < a ? b : (signbit(a) ? a : b)));
        case 9: return (isnan(a) || isnan(b)) ? kNaN : (a > b ? a : (b > a ? b : (signbit(a) ? b : a)));
        case 10: return a > b;
        case 11: return a >= b;
        case 12: return a < b;
        // Divided in double before the floor, so a float quotient rounded up to a whole number
        // cannot change the result.
        case 13: return (float)floor((double)a / (double)b);
        case 14: return (a - b) * (a - b);
        case 15: return a == b;
        // Written as a negation so that NaN gives 1; a <= b would give 0.
        case 16: return !(a > b);
        // The remainder takes the divisor's sign: for -7.5 and 2 the floored quotient is -4 and
        // the result 0.5. Operation 19 truncates instead and gives -1.5.
        case 17: return fmaf(-floorf(a / b), b, a);
        case 19: return fmodf(a, b);
        case 20: return atan2f(a, b);
        case 22: return a != b;
    }
    return 0;
}

bool isComparison(int op) {
    // These operations store an integer 0 or 1, so the caller must not read their output as float
    // bits.
    return (op >= 10 && op <= 12) || op == 15 || op == 16 || op == 22;
}

// Fills a, b (with NaN, zeros of both signs and ties) and checks every
// count from 0 to 40 and a long run, every flag, separate and in place.
TEST(BinaryFloatKernels, MatchTheirDefinitionsOverEveryTail) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
    const std::vector<int> ops = {0, 1, 2, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 22};
    std::vector<int> counts;
    for (int c = 0; c <= 40; ++c) counts.push_back(c);
    counts.push_back(1037);
    for (int op : ops) {
        auto fn = KVXSelectBinaryFloatFunction(op);
        ASSERT_NE(nullptr, fn) << op;
        for (int count : counts) {
            // One spare element keeps a[0] and b[0] present for a count of 0.
            std::vector<float> a(count + 1), b(count + 1);
            for (int i = 0; i <= count; ++i) {
                // Values are rounded to quarters, which makes ties and zeros likely in addition to
                // those placed by index.
                a[i] = i % 11 == 3 ? kNaN : i % 7 == 2 ? -0.0f : std::round(dist(rng) * 4) / 4;
                b[i] = i % 13 == 5 ? kNaN : i % 5 == 1 ? a[i] : std::round(dist(rng) * 4) / 4;
                if (b[i] == 0.0f && i % 2) b[i] = 0.0f;
            }
            for (int flag = -1; flag <= 1; ++flag) {
                for (int inPlace = 0; inPlace < 2; ++inPlace) {
                    std::vector<float> x = a, y = b;
                    std::vector<uint32_t> out(count + 8, 0xDEADBEEF);
                    void* dst = out.data();
                    if (inPlace) {
                        // The output goes over the operand that is a full array. With flag 0 that
                        // is the second one; writing over the first would destroy the single value
                        // while it is still needed.
                        dst = flag == 0 ? (void*)y.data() : (void*)x.data();
                    }
                    fn(dst, x.data(), y.data(), count, flag);
                    const uint32_t* got = inPlace ? (const uint32_t*)dst : out.data();
                    for (int i = 0; i < count; ++i) {
                        // Expected values are read from a and b, because an in-place run has
                        // overwritten x or y by now.
                        const float ea = flag == 0 ? a[0] : a[i];
                        const float eb = flag == 1 ? b[0] : b[i];
                        const double e = floatReference(op, ea, eb);
                        if (isComparison(op)) {
                            ASSERT_EQ((int32_t)e, (int32_t)got[i]) << "op " << op << " i " << i;
                        } else {
                            float g;
                            memcpy(&g, &got[i], 4);
                            const float ef = (float)e;
                            // Any NaN is accepted, whatever its bits; other results must match to
                            // the last bit, including the sign of zero.
                            if (isnan(ef)) {
                                ASSERT_TRUE(isnan(g)) << "op " << op << " i " << i;
                            } else {
                                ASSERT_EQ(0, memcmp(&ef, &g, 4))
                                    << "op " << op << " count " << count << " flag " << flag << " i " << i << " "
                                    << ea << " " << eb << " -> " << g << " want " << ef;
                            }
                        }
                    }
                    if (!inPlace) {
                        for (size_t i = count; i < out.size(); ++i) {
                            ASSERT_EQ(0xDEADBEEFu, out[i]) << "op " << op << " wrote past " << count;
                        }
                    }
                }
            }
        }
    }
}

TEST(BinaryFloatKernels, NaNAndRoundingCases) {
    auto run = [](int op, float a, float b) {
        uint32_t out = 0;
        // A count of 1 gives the kernel a single element, less than a whole vector, so these cases
        // test how it handles a short remainder.
        KVXSelectBinaryFloatFunction(op)(&out, &a, &b, 1, -1);
        return out;
    };
    auto asFloat = [](uint32_t v) {
        float f;
        memcpy(&f, &v, 4);
        return f;
    };
    EXPECT_TRUE(isnan(asFloat(run(8, kNaN, 1.0f))));
    EXPECT_TRUE(isnan(asFloat(run(9, 1.0f, kNaN))));
    EXPECT_EQ(0u, run(15, kNaN, kNaN));
    EXPECT_EQ(1u, run(22, kNaN, kNaN));
    EXPECT_EQ(1u, run(16, kNaN, 1.0f));
    EXPECT_EQ(0u, run(11, kNaN, 1.0f));
    EXPECT_EQ(-4.0f, asFloat(run(13, -7.0f, 2.0f)));
    EXPECT_EQ(0.5f, asFloat(run(17, -7.5f, 2.0f)));
    EXPECT_EQ(-1.5f, asFloat(run(19, -7.5f, 2.0f)));
    EXPECT_TRUE(isinf(asFloat(run(7, 1.0f, 0.0f))));
}

TEST(BinaryFloatKernels, SelectorRefusesSilently) {
    for (int op : {3, 4, 5, 18, 21, 23, 28, -1, 1000}) {
        kvxtest::startLogCapture();
        EXPECT_EQ(nullptr, KVXSelectBinaryFloatFunction(op)) << op;
        // Refusal here is a null pointer with an empty log, unlike the int32 selector, which
        // prints a message.
        EXPECT_EQ("", kvxtest::takeLogCapture());
    }
}

int32_t intReference(int op, int32_t a, int32_t b) {
    auto floorMod = [](int32_t x, int32_t y) -> int32_t {
        if (y == 0) return x;
        // The product is taken in 64 bits because the quotient of INT32_MIN and -1 does not fit in
        // 32; the remainder then comes out as 0.
        int64_t r = (int64_t)x - (int64_t)floor((double)x / (double)y) * y;
        return (int32_t)r;
    };
    switch (op) {
        // Unsigned arithmetic gives the wrapping result without signed overflow, which would be
        // undefined.
        case 0: return (int32_t)((uint32_t)a + (uint32_t)b);
        case 1: return (int32_t)((uint32_t)a - (uint32_t)b);
        case 2: return (int32_t)((uint32_t)a * (uint32_t)b);
        // A divisor of 0 yields 0. -1 is handled as a negation because INT32_MIN / -1 overflows;
        // the wrapped result is INT32_MIN again.
        case 7: return b == 0 ? 0 : (b == -1 ? (int32_t)(0u - (uint32_t)a) : a / b);
        case 8: return a < b ? a : b;
        case 9: return a > b ? a : b;
        case 10: return a > b;
        case 11: return a >= b;
        case 12: return a < b;
        case 14: return (int32_t)(((uint32_t)a - (uint32_t)b) * ((uint32_t)a - (uint32_t)b));
        case 15: return a == b;
        case 16: return a <= b;
        // For integers both operations follow the divisor's sign, whereas the float version of 19
        // follows the dividend.
        case 17: case 19: return floorMod(a, b);
        case 21: return a != 0 || b != 0;
        case 22: case 26: return a != b;
        case 23: return a & b;
        case 24: return a | b;
        case 25: return a ^ b;
        case 27: return (int32_t)((uint32_t)a << b);
        case 28: return a >> b;
    }
    return 0;
}

TEST(BinaryInt32Kernels, MatchTheirDefinitionsOverEveryTail) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int32_t> small(-9, 9);
    std::uniform_int_distribution<int32_t> shift(0, 31);
    const std::vector<int> ops = {0, 1, 2, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 19, 21, 22, 23, 24, 25, 26, 27, 28};
    for (int op : ops) {
        auto fn = selectBinaryInt32Function(op);
        ASSERT_NE(nullptr, fn) << op;
        for (int count = 0; count <= 41; ++count) {
            // The last pass stands for a long run of 517 elements.
            const int n = count == 41 ? 517 : count;
            std::vector<int32_t> a(n + 1), b(n + 1);
            for (int i = 0; i <= n; ++i) {
                a[i] = i % 9 == 4 ? INT32_MAX : small(rng) * 1000003;
                // Shift amounts stay within 0 to 31, where the reference's shifts are defined.
                // Other operations get a zero divisor at every sixth place.
                b[i] = (op == 27 || op == 28) ? shift(rng) : (i % 6 == 0 ? 0 : small(rng));
            }
            for (int flag = -1; flag <= 1; ++flag) {
                std::vector<int32_t> out(n + 4, 0x5A5A5A5A);
                fn(out.data(), a.data(), b.data(), n, flag);
                for (int i = 0; i < n; ++i) {
                    const int32_t x = flag == 0 ? a[0] : a[i];
                    const int32_t y = flag == 1 ? b[0] : b[i];
                    ASSERT_EQ(intReference(op, x, y), out[i]) << "op " << op << " " << x << " " << y;
                }
                for (size_t i = n; i < out.size(); ++i) {
                    ASSERT_EQ(0x5A5A5A5A, out[i]);
                }
            }
        }
    }
}

TEST(BinaryInt32Kernels, SignsDivisionByZeroAndWrapping) {
    auto run = [](int op, int32_t a, int32_t b) {
        int32_t out = 0;
        selectBinaryInt32Function(op)(&out, &a, &b, 1, -1);
        return out;
    };
    // Operation 7 truncates toward zero and gives -3, while operation 13 below floors the same
    // quotient to -4.
    EXPECT_EQ(-3, run(7, -7, 2));
    EXPECT_EQ(0, run(7, 7, 0));
    EXPECT_EQ(INT32_MIN, run(7, INT32_MIN, -1));
    EXPECT_EQ(-4, run(13, -7, 2));
    for (int op : {17, 19}) {
        EXPECT_EQ(1, run(op, -7, 2));
        EXPECT_EQ(-1, run(op, 7, -2));
        EXPECT_EQ(5, run(op, 5, 0));
        EXPECT_EQ(0, run(op, 5, -1));
        EXPECT_EQ(0, run(op, INT32_MIN, -1));
    }
    EXPECT_EQ(1, run(26, 1, 2));
    EXPECT_EQ(1, run(21, 0, -3));
    EXPECT_EQ(INT32_MIN, run(0, INT32_MAX, 1));
    EXPECT_EQ(8, run(6, 2, 3));
    // Powers that do not fit are held at INT32_MAX instead of wrapping as sums and products do.
    EXPECT_EQ(INT32_MAX, run(6, 10, 100));
    // Shifts of 32 or more are undefined in C++, so the kernel's own rule is fixed here: a left
    // shift empties the value, and a right shift leaves only the sign.
    EXPECT_EQ(0, run(27, 1, 32));
    EXPECT_EQ(-1, run(28, -5, 40));
}

TEST(BinaryInt32Kernels, SelectorRefusesWithAMessage) {
    // The supported sets differ by type: 20 is refused here but exists for floats, and 21 is the
    // other way round.
    for (int op : {3, 4, 5, 18, 20, 29, -2}) {
        kvxtest::startLogCapture();
        EXPECT_EQ(nullptr, selectBinaryInt32Function(op));
        EXPECT_EQ("Don't support binary - int compute for type " + std::to_string(op) + "\n",
                  kvxtest::takeLogCapture());
    }
}

} // namespace
