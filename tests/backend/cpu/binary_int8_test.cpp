// The 8-bit BinaryOp execution against its step-by-step formula.

#include <math.h>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "support/TestUtils.hpp"
#include "CPUTestHelpers.hpp"
#include "support/ModelBuilder.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Takes one operator through creation, resize and execution on the rig's backend. A refused
// creation and a failed resize both come back as an error code, so tests can check either in the
// same way. The caller fills a and b beforehand and reads y afterwards.
ErrorCode runBinary(Rig& rig, int operation, int activation, Tensor* a, Tensor* b, Tensor* y) {
    BinaryOpParamT param;
    param.opType = (BinaryOpOperation)operation;
    param.activationType = (decltype(param.activationType))activation;
    OpT record;
    record.type = OpType_BinaryOp;
    record.param.Set(param);
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, &record));
    // op points into the builder's buffer, so the builder has to stay alive until the execution is
    // done.
    auto op = flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    std::unique_ptr<Execution> exe(rig.backend->onCreate({a, b}, {y}, op));
    if (exe == nullptr) {
        return ERROR_NOT_SUPPORTED;
    }
    rig.backend->onResizeBegin();
    auto code = exe->onResize({a, b}, {y});
    // The resize phase is closed before the code is examined, so a failure does not leave the
    // backend in the middle of it.
    rig.backend->onResizeEnd();
    if (code != ERROR_NONE) {
        return code;
    }
    rig.backend->onExecuteBegin();
    code = exe->onExecute({a, b}, {y});
    rig.backend->onExecuteEnd();
    return code;
}

// Halves move away from zero on both sides: 2.5 becomes 3 and -2.5 becomes -3, where floorf(x +
// 0.5f) alone would give -2.
int32_t roundHalfAway(float x) {
    return (int32_t)(x < 0 ? -floorf(-x + 0.5f) : floorf(x + 0.5f));
}

// The parameter is the thread count handed to the Rig.
class BinaryInt8 : public testing::TestWithParam<int> {};

// ADD with zero points, a fused ReLU and counts that leave a tail.
TEST_P(BinaryInt8, AddWithZeroPointsReluAndTrailingElements) {
    Rig rig(GetParam());
    for (int count : {7, 13, 64, 1}) {
        for (int relu : {0, 1}) {
            for (int broadcast : {-1, 1}) {
                auto a = rig.tensor({count}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>());
                auto b = rig.tensor({broadcast == 1 ? 1 : count}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>());
                // Allocated three elements longer than the length set next, so that the spare ones
                // can hold a marker behind the output.
                auto y = rig.tensor({count + 3}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>());
                y->setLength(0, count);
                Rig::quantize(a, 0.05f, -7, -128, 127);
                Rig::quantize(b, 0.08f, 12, -128, 127);
                Rig::quantize(y, 0.07f, 9, -127, 127);
                for (int i = 0; i < count; ++i) {
                    // The cast wraps larger counts round the 8-bit range: i = 7 gives 103, while i
                    // = 8 gives 132, stored as -124.
                    a->host<int8_t>()[i] = (int8_t)(i * 29 - 100);
                }
                for (int i = 0; i < b->length(0); ++i) {
                    b->host<int8_t>()[i] = (int8_t)(80 - i * 17);
                }
                for (int i = count; i < count + 3; ++i) {
                    y->host<int8_t>()[i] = 99;
                }
                ASSERT_EQ(ERROR_NONE, runBinary(rig, BinaryOpOperation_ADD, relu, a, b, y));
                const float r = 1.0f / 0.07f;
                for (int i = 0; i < count; ++i) {
                    const int8_t x1 = b->host<int8_t>()[broadcast == 1 ? 0 : i];
                    // Each input is turned back into a real number as (stored - zero point) *
                    // scale. For i = 0 that is (-100 + 7) * 0.05 + (80 - 12) * 0.08 = -4.65 + 5.44
                    // = 0.79.
                    const float v = (float)(a->host<int8_t>()[i] + 7) * 0.05f + (float)(x1 - 12) * 0.08f;
                    // Dividing by the output scale and adding its zero point gives the stored
                    // value: 0.79 / 0.07 is about 11.29, which rounds to 11 and becomes 20.
                    int q = std::max(-128, std::min(127, roundHalfAway(v * r) + 9));
                    // Real zero is stored as the zero point 9, so a fused ReLU raises the lower
                    // bound to 9. Without it the bound is the output's own minimum of -127, one
                    // above the int8 limit applied before.
                    q = std::max(relu ? 9 : -127, std::min(127, q));
                    ASSERT_EQ(y->host<int8_t>()[i], q) << "element " << i << " of " << count << " relu " << relu;
                }
                for (int i = count; i < count + 3; ++i) {
                    EXPECT_EQ(y->host<int8_t>()[i], 99) << "written past the output";
                }
            }
        }
    }
}

// One set of tensors serves all the cases, so their order matters: y is given an extreme scale
// only at the end, after the cases that need the usual one.
TEST_P(BinaryInt8, MaximumAndRefusals) {
    Rig rig(GetParam());
    auto a = rig.tensor({1, 4, 1, 1}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    auto b = rig.tensor({1, 4, 1, 1}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    auto y = rig.tensor({1, 4, 1, 1}, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    for (auto t : {a, b, y}) {
        // Equal scales and zero points on all three tensors make the stored maximum the plain
        // maximum of the stored inputs, so 10 and 20 give 20.
        Rig::quantize(t, 0.3f, 0.0f);
    }
    a->host<int8_t>()[0] = 10;
    b->host<int8_t>()[0] = 20;
    ASSERT_EQ(ERROR_NONE, runBinary(rig, BinaryOpOperation_MAXIMUM, 0, a, b, y));
    EXPECT_EQ(y->host<int8_t>()[0], 20);
    // No 8-bit kernel for LESS; tensors 8-bit by width alone carry no scales.
    EXPECT_EQ(ERROR_NOT_SUPPORTED, runBinary(rig, BinaryOpOperation_LESS, 0, a, b, y));
    auto u = rig.tensor({4}, KVX_DATA_FORMAT_NCHW, halide_type_of<uint8_t>());
    EXPECT_EQ(ERROR_NOT_SUPPORTED, runBinary(rig, BinaryOpOperation_ADD, 0, u, u, u));
    // Input over output scale past 2^31 has no fixed-point form.
    Rig::quantize(y, 1e-30f, 0.0f);
    // 0.3 / 1e-30 is about 3e29, far beyond 2^31. The refusal must also say why, hence the
    // captured log.
    std::string log = kvxtest::captureLog(
        [&] { EXPECT_EQ(ERROR_INVALID_VALUE, runBinary(rig, BinaryOpOperation_ADD, 0, a, b, y)); });
    EXPECT_NE(std::string::npos, log.find("too far apart")) << log;
}

INSTANTIATE_TEST_SUITE_P(Threads, BinaryInt8, testing::Values(1, 4));

// The float and the 8-bit path share one broadcast plan: a single element
// repeats, an input shorter than the output is refused with the path's name.
TEST(BinaryBroadcast, SingleElementsRepeatShortInputsAreRefused) {
    struct Case {
        int a, b, y;
        bool ok;
    };
    // An input fits when its length is 1 or that of the output. The refused rows cover both inputs
    // short at different lengths, both short at the same length, and one short input beside a
    // valid single element.
    const Case cases[] = {{4, 4, 4, true}, {1, 6, 6, true}, {6, 1, 6, true}, {3, 2, 6, false}, {4, 4, 6, false},
                          {1, 3, 6, false}};
    for (bool int8 : {false, true}) {
        for (const auto& c : cases) {
            Rig rig(1);
            auto a = rig.tensor({c.a}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>());
            auto b = rig.tensor({c.b}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>());
            auto y = rig.tensor({c.y}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>());
            for (auto t : {a, b, y}) {
                // Quantizing the float tensors is what selects the 8-bit path; left alone, they
                // take the float one.
                if (int8) {
                    Rig::quantize(t, 0.5f, 0.0f);
                }
            }
            const std::string what = std::to_string(c.a) + " " + std::to_string(c.b) + " -> " +
                                     std::to_string(c.y) + (int8 ? " int8" : " float");
            // No input values are written, because only the returned code and the log are
            // compared.
            ErrorCode code = ERROR_NONE;
            const std::string log =
                    kvxtest::captureLog([&] { code = runBinary(rig, BinaryOpOperation_MAXIMUM, 0, a, b, y); });
            if (c.ok) {
                EXPECT_EQ(code, ERROR_NONE) << what << log;
                continue;
            }
            EXPECT_EQ(code, ERROR_INVALID_VALUE) << what;
            const std::string lead = int8 ? "BinaryOp int8: inputs of " : "BinaryOp: inputs of ";
            // rfind with position 0 can match only at the start, so the log has to begin with the
            // lead of the path that ran.
            EXPECT_EQ(log.rfind(lead, 0), 0u) << what << ": " << log;
        }
    }
}

} // namespace
