/*
 * Runs one-operator ImageProcess models through the Interpreter and Session calls and checks what
 * comes back through host tensors. imageNet builds the serialised model and expectedValue
 * recomputes one output element from the raw pixels, so mean, scale, channel order and step must
 * be changed in both together. One test compares the converted output element by element, one
 * expects an unsupported format pair to end in an error, and one looks at the input tensor after a
 * draw run. The tests that check pixels keep the order of session, copy in, run, copy out.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <memory>
#include <random>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "support/ModelBuilder.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

// image [1, 30, 40, 3] uint8 NHWC -> ImageProcess (RGB to BGR, scale 2, bilinear, normalised) -> [1, 15, 20, 3]
std::vector<uint8_t> imageNet(std::vector<float> transform, bool draw = false) {
    kvxtest::NetBuilder b;
    auto input = kvxtest::makeInput(b.tensor("image"), {1, 30, 40, 3}, "image", KVX_DATA_FORMAT_NHWC);
    input->param.AsInputParam()->dataType = DataType_UINT8;
    b.add(std::move(input));
    ImageProcessParamT param;
    param.filter = 1;
    param.srcFormat = 1;
    param.dstFormat = 2;
    param.mean = {10.0f, 20.0f, 30.0f, 40.0f};
    param.scale = {0.5f, 0.25f, 2.0f, 1.0f};
    param.transform = std::move(transform);
    // The target size is given as batch, channels, height, width, although the first test reads
    // the result back channel-last as 15 by 20 by 3.
    param.shape = {1, 3, 15, 20};
    param.outputType = DataType_FLOAT;
    param.draw = draw;
    b.add(kvxtest::makeOp(OpType_ImageProcess, {b.tensor("image")}, {b.tensor("out")}, param, "process"));
    b.output("out");
    return b.finish();
}

// Mean and scale are indexed by the output plane, after the channel swap. For x 3, y 2, plane 0
// the source pixel is (6, 4) and the channel 2, so v is src[(4 * 40 + 6) * 3 + 2], which is
// src[500], and the result is (v - 10) * 0.5. The largest positions are 38 and 28, so the clamps
// at 39 and 29 do not alter this grid.
float expectedValue(const std::vector<uint8_t>& src, int x, int y, int plane) {
    const float mean[3] = {10.0f, 20.0f, 30.0f}, scale[3] = {0.5f, 0.25f, 2.0f};
    const float sx = std::min(2.0f * x, 39.0f), sy = std::min(2.0f * y, 29.0f);
    const int c = 2 - plane;
    // Integral positions: bilinear sampling returns the pixel itself.
    const float v = src[((size_t)sy * 40 + (size_t)sx) * 3 + c];
    return (v - mean[plane]) * scale[plane];
}

} // namespace

TEST(CPUImageProcessOp, ConvertsInsideANetwork) {
    // Six values: affine, the perspective row stays (0, 0, 1).
    auto bytes = imageNet({2, 0, 0, 0, 2, 0});
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(nullptr, net);
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    auto session = net->createSession(config);
    ASSERT_NE(nullptr, session);
    std::mt19937 rng(3);
    std::vector<uint8_t> src(30 * 40 * 3);
    for (auto& v : src) {
        v = (uint8_t)(rng() & 0xFF);
    }
    auto input = net->getSessionInput(session, "image");
    std::unique_ptr<Tensor> host(Tensor::create<uint8_t>({1, 30, 40, 3}, src.data(), Tensor::DIMENSION_NHWC));
    ASSERT_TRUE(input->copyFromHostTensor(host.get()));
    ASSERT_EQ(ERROR_NONE, net->runSession(session));
    auto output = net->getSessionOutput(session, "out");
    std::unique_ptr<Tensor> result(Tensor::create<float>({1, 15, 20, 3}, nullptr, Tensor::DIMENSION_NHWC));
    ASSERT_TRUE(output->copyToHostTensor(result.get()));
    for (int y = 0; y < 15; ++y) {
        for (int x = 0; x < 20; ++x) {
            for (int p = 0; p < 3; ++p) {
                // Exact equality holds because the means are whole numbers and the scales powers
                // of two, so no float step rounds a byte value.
                ASSERT_EQ(expectedValue(src, x, y, p), result->host<float>()[(y * 20 + x) * 3 + p])
                    << x << "," << y << "," << p;
            }
        }
    }
}

// A format pair without a converter fails the resize instead of running nothing.
TEST(CPUImageProcessOp, RefusedConversionFailsTheResize) {
    kvxtest::NetBuilder b;
    auto input = kvxtest::makeInput(b.tensor("image"), {1, 8, 8, 3}, "image", KVX_DATA_FORMAT_NHWC);
    input->param.AsInputParam()->dataType = DataType_UINT8;
    b.add(std::move(input));
    ImageProcessParamT param;
    param.srcFormat = 1; // RGB
    param.dstFormat = 4; // BGRA: no converter
    param.shape = {1, 4, 8, 8};
    param.outputType = DataType_UINT8;
    b.add(kvxtest::makeOp(OpType_ImageProcess, {b.tensor("image")}, {b.tensor("out")}, param, "process"));
    b.output("out");
    auto bytes = b.finish();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(nullptr, net);
    ScheduleConfig config;
    Session* session = nullptr;
    kvxtest::startLogCapture();
    session = net->createSession(config);
    // The refusal may show up as a null session or as a failed run. A null session is mapped to an
    // error code so that both end in the same check.
    const ErrorCode code = session != nullptr ? net->runSession(session) : ERROR_INPUT_DATA;
    kvxtest::takeLogCapture();
    EXPECT_NE(code, ERROR_NONE);
}

// With draw set the input converts onto itself: 8-bit input stays as it was.
TEST(CPUImageProcessOp, DrawFormLeavesBytesUnchanged) {
    auto bytes = imageNet({}, true);
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(nullptr, net);
    ScheduleConfig config;
    auto session = net->createSession(config);
    ASSERT_NE(nullptr, session);
    std::vector<uint8_t> src(30 * 40 * 3);
    for (size_t i = 0; i < src.size(); ++i) {
        // The cast wraps modulo 256, so index 20 gives 260 - 256 = 4. As 13 is odd, any 256
        // neighbouring bytes all differ and a shifted or swapped byte shows.
        src[i] = (uint8_t)(i * 13);
    }
    auto input = net->getSessionInput(session, "image");
    std::unique_ptr<Tensor> host(Tensor::create<uint8_t>({1, 30, 40, 3}, src.data(), Tensor::DIMENSION_NHWC));
    ASSERT_TRUE(input->copyFromHostTensor(host.get()));
    ASSERT_EQ(ERROR_NONE, net->runSession(session));
    std::unique_ptr<Tensor> back(Tensor::create<uint8_t>({1, 30, 40, 3}, nullptr, Tensor::DIMENSION_NHWC));
    // The input tensor is read back here, not "out", because the draw form works on its own input.
    ASSERT_TRUE(input->copyToHostTensor(back.get()));
    EXPECT_EQ(0, memcmp(back->host<uint8_t>(), src.data(), src.size()));
}
