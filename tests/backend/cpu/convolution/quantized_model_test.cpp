// A small 8-bit model built here and run through the interpreter: float input,
// a convolution, a depthwise convolution, a max pooling, an addition and a
// mostly-zero 1x1 convolution in 8 bits, the conversions the type pass
// inserts, a float ReLU at the end. Every processor must give the same output
// bytes: their hash is fixed here.

#include <math.h>
#include <stdint.h>
#include <memory>
#include <utility>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "support/ModelBuilder.hpp"
#include "support/SessionHelpers.hpp"

using namespace VostraKVX;

namespace {

// Assembles a small network with buildModel, runs it through a session and checks the output first
// for plausibility, then for exact bytes. The first convolution feeds both the depthwise branch
// and the addition, so those two paths must keep the same shape. Weights, bias and input come from
// seeded generators, and the expected hash depends on them: a change to a seed, a scale, the order
// of the draws or the graph calls for a new hash.
const int kChannels = 8, kSize = 10, kMid = 12;

// Draws all weights first and then one bias per output from the caller's generator, so the order
// of the calls in buildModel decides which values each layer gets.
std::unique_ptr<Convolution2DParamT> int8Conv(int ic, int oc, int kernel, bool depthwise, std::mt19937& rng) {
    std::unique_ptr<Convolution2DParamT> conv(new Convolution2DParamT);
    conv->common.reset(new Convolution2DCommonT);
    auto& c = *conv->common;
    c.outputCount = oc;
    c.inputCount = depthwise ? 1 : ic;
    c.group = depthwise ? oc : 1;
    c.kernelX = c.kernelY = kernel;
    // Half the kernel as padding keeps the 10x10 size with kernels 3 and 1, which lets the
    // addition take c1 and p1 without any reshaping.
    c.padX = c.padY = kernel / 2;
    c.relu = depthwise;
    conv->quantizedWeights.reset(new WeightQuantParamT);
    auto& q = *conv->quantizedWeights;
    q.encoding = WeightEncoding_INT8;
    q.scaleMultiplier = 1.0f;
    const int per = (depthwise ? 1 : ic) * kernel * kernel;
    for (int i = 0; i < oc * per; ++i) {
        q.encodedWeights.push_back((int8_t)((int)(rng() % 255) - 127));
    }
    for (int o = 0; o < oc; ++o) {
        // Scales cycle through 0.002 to 0.004 so that neighbouring channels differ, and the bias
        // lies between -1 and 1 in steps of 0.05.
        q.scales.push_back(0.002f + 0.0005f * (float)(o % 5));
        conv->bias.push_back(0.05f * (float)((int)(rng() % 41) - 20));
    }
    return conv;
}

std::vector<uint8_t> buildModel() {
    std::mt19937 rng(11);
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, kChannels, kSize, kSize}, "x"));
    b.add(kvxtest::makeOp(OpType_Convolution, {b.tensor("x")}, {b.tensor("c1")},
                          std::move(*int8Conv(kChannels, kMid, 3, false, rng)), "c1"));
    b.add(kvxtest::makeOp(OpType_ConvolutionDepthwise, {b.tensor("c1")}, {b.tensor("d1")},
                          std::move(*int8Conv(kMid, kMid, 3, true, rng)), "d1"));
    PoolingParamT pool;
    // A 3x3 window with stride 1 and pad 1 also leaves the size at 10x10.
    pool.kernelX = pool.kernelY = 3;
    pool.strideX = pool.strideY = 1;
    pool.padX = pool.padY = 1;
    pool.type = PoolType_MAXPOOL;
    b.add(kvxtest::makeOp(OpType_Pooling, {b.tensor("d1")}, {b.tensor("p1")}, std::move(pool), "p1"));
    b.add(kvxtest::binaryOp(BinaryOpOperation_ADD, {b.tensor("c1"), b.tensor("p1")}, {b.tensor("s1")}, "s1"));
    // A 1x1 convolution with two thirds of its weights zero: the sparse execution.
    auto sparse = int8Conv(kMid, kMid, 1, false, rng);
    auto& levels = sparse->quantizedWeights->encodedWeights;
    int nnz = 0;
    for (size_t i = 0; i < levels.size(); ++i) {
        // At most 48 of the 144 weights stay. The count is taken from the stored values, because a
        // kept weight may have been drawn as 0.
        levels[i] = i % 3 == 0 ? levels[i] : 0;
        nnz += levels[i] != 0;
    }
    sparse->sparse.reset(new SparseParamT);
    const std::pair<const char*, int> args[] = {{"NNZElement", nnz}, {"blockNumber", nnz}, {"sparseBlockOC", 4}};
    for (auto& a : args) {
        sparse->sparse->args.emplace_back(new AttributeT);
        sparse->sparse->args.back()->key = a.first;
        sparse->sparse->args.back()->intValue = a.second;
    }
    b.add(kvxtest::makeOp(OpType_Convolution, {b.tensor("s1")}, {b.tensor("e1")}, std::move(*sparse), "e1"));
    b.add(kvxtest::reluOp({b.tensor("e1")}, {b.tensor("y")}, "y"));
    b.output("y");
    // Quantization of every tensor but the float result.
    const struct {
        // Names must match the tensors above, since each entry is tied to its tensor by the index
        // looked up from the name. p1 repeats the scale and zero of d1, as a maximum only picks
        // among existing levels.
        const char* name;
        float scale, zero;
    } quant[] = {{"x", 1.0f / 32, 0.0f}, {"c1", 0.05f, -3.0f}, {"d1", 0.04f, 5.0f}, {"p1", 0.04f, 5.0f},
                 {"s1", 0.08f, 1.0f}, {"e1", 0.1f, -2.0f}};
    for (auto& q : quant) {
        std::unique_ptr<TensorInfoT> info(new TensorInfoT);
        info->index = b.tensor(q.name);
        info->quantInfo.reset(new TensorQuantInfoT);
        info->quantInfo->scale = q.scale;
        info->quantInfo->zero = q.zero;
        b.net().tensorInfos.emplace_back(std::move(info));
    }
    return b.finish();
}

// Mixes the bytes in order with 64-bit wraparound, so position matters as well as value. It sees
// bits, not numbers: 0.0f and -0.0f compare equal but hash differently.
uint64_t fnv1a(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 1099511628211ull;
    }
    return h;
}

class QuantizedModel : public testing::TestWithParam<int> {};

TEST_P(QuantizedModel, GivesTheSameBytesOnEveryProcessor) {
    auto model = buildModel();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
    ASSERT_NE(net, nullptr);
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    config.numThread = GetParam();
    auto session = net->createSession(config);
    ASSERT_NE(session, nullptr);
    auto input = net->getSessionInput(session, "x");
    ASSERT_NE(input, nullptr);
    std::vector<float> values((size_t)kChannels * kSize * kSize);
    std::mt19937 rng(3);
    for (auto& v : values) {
        // Values run from -4 to 4. The top one, 4.0, is level 128 at this scale, one past the
        // signed 8-bit range.
        v = (float)((int)(rng() % 257) - 128) / 32.0f; // whole steps of the input scale
    }
    std::unique_ptr<Tensor> host(
        Tensor::create<float>({1, kChannels, kSize, kSize}, values.data(), Tensor::DIMENSION_NCHW));
    ASSERT_TRUE(input->copyFromHostTensor(host.get()));
    ASSERT_EQ(net->runSession(session), ERROR_NONE);
    auto out = net->getSessionOutput(session, "y");
    ASSERT_NE(out, nullptr);
    // Copied out in plain NCHW order, so the hash covers exactly 12 * 10 * 10 floats, 4800 bytes,
    // and no layout padding.
    std::unique_ptr<Tensor> result(new Tensor(out, Tensor::DIMENSION_NCHW, true));
    ASSERT_TRUE(out->copyToHostTensor(result.get()));
    ASSERT_EQ(result->usize(), sizeof(float) * kMid * kSize * kSize);
    const float* y = result->host<float>();
    int nonZero = 0;
    for (int i = 0; i < kMid * kSize * kSize; ++i) {
        // The last convolution's 8-bit levels, dequantized and through the ReLU.
        const float level = y[i] / 0.1f - 2.0f;
        // Undoing the scale and zero point of e1 must give a whole number: 0.3 becomes 3 - 2 = 1,
        // and a value cut by the ReLU becomes -2. The tolerance is there because 0.1 has no exact
        // binary form.
        ASSERT_LE(fabsf(level - roundf(level)), 1e-3f) << "at " << i << ": " << y[i];
        nonZero += y[i] > 0.0f;
    }
    // More than 300 of the 1200 values must be positive, so that the hash cannot be that of a
    // nearly empty output.
    EXPECT_GT(nonZero, kMid * kSize * kSize / 4);
    EXPECT_EQ(fnv1a(result->host<uint8_t>(), result->usize()), 10678779990413501584ull) << "output bytes hash";
}

// Both thread counts are held to the same hash, so splitting the work must not change a single
// bit.
INSTANTIATE_TEST_SUITE_P(Threads, QuantizedModel, testing::Values(1, 4));

} // namespace
