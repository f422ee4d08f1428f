/*
 * Checks how an execution is created for an operator whose weights lie in an external file.
 * createExecutionWithExternal reads the ranges, rebuilds the operator with the data in place and
 * passes it to the backend. If the resulting execution can be cloned onto the original operator,
 * the rebuilt buffer is dropped; otherwise it is handed to the caller, who must keep it as long as
 * the execution. The backend here records the operator it receives, so the tests can compare its
 * vectors with the known contents of the file. Ranges and paths that are refused must never reach
 * the backend.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <memory>
#include <string>
#include <vector>
#include "core/Backend.hpp"
#include "core/Command.hpp"
#include "core/FileLoader.hpp"
#include "core/OpCommonUtils.hpp"
#include "support/ModelBuilder.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"
#include "support/StubBackend.hpp"

using namespace VostraKVX;

namespace {

// Does no work, but counts its destruction and can be told to refuse cloning. The counter belongs
// to the backend, which therefore has to outlive every execution.
class NoopExecution : public Execution {
public:
    NoopExecution(Backend* bn, bool canClone, int* destroyed) : Execution(bn), mCanClone(canClone), mDestroyed(destroyed) {
    }
    ~NoopExecution() {
        (*mDestroyed)++;
    }
    ErrorCode onExecute(const std::vector<Tensor*>&, const std::vector<Tensor*>&) override {
        return ERROR_NONE;
    }
    bool onClone(Backend* bn, const Op* op, Execution** dst) override {
        if (!mCanClone) {
            return false;
        }
        clonedFor = op;
        // A null dst only asks whether cloning is possible, so nothing is created.
        if (dst != nullptr) {
            *dst = new NoopExecution(bn, true, mDestroyed);
        }
        return true;
    }
    static const Op* clonedFor;

private:
    bool mCanClone;
    int* mDestroyed;
};
const Op* NoopExecution::clonedFor = nullptr;

// Keeps a copy of the operator it was asked to create.
class OpRecordingBackend : public kvxtest::StubBackend {
public:
    OpRecordingBackend() = default;
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op* op) override {
        // This pointer leads into the caller's or the rebuilt buffer and is valid only as long as
        // that buffer. The unpacked record is a copy of its own and can be read after the buffer
        // is gone.
        seen = op;
        record.reset(op->UnPack());
        return new NoopExecution(this, canClone, &destroyed);
    }
    const Op* seen = nullptr;
    std::unique_ptr<OpT> record;
    bool canClone = false;
    int destroyed = 0;
};

std::vector<float> floats(size_t count, float start) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i) {
        v[i] = start + (float)i;
    }
    return v;
}

// Writes raw values at a byte offset and grows the file when needed. A gap before the offset is
// filled with zeros, and existing bytes past the end of the values are kept.
template <typename T>
void put(std::vector<uint8_t>& file, size_t offset, const std::vector<T>& values) {
    if (file.size() < offset + values.size() * sizeof(T)) {
        file.resize(offset + values.size() * sizeof(T));
    }
    ::memcpy(file.data() + offset, values.data(), values.size() * sizeof(T));
}

struct ExternalFixture : public ::testing::Test {
    ExternalFixture() {
        // The weights 1 to 8 take bytes 16 to 47, the bias 100 and 101 bytes 48 to 55, and the
        // indexes bytes 56 to 67. The rest is zero up to 256.
        put(file, 16, floats(8, 1.0f));    // weights
        put(file, 48, floats(2, 100.0f));  // bias
        put(file, 56, std::vector<uint32_t>{5, 6, 7});
        file.resize(256, 0);
        dir.write("model.kvx.weight", file);
        net.reset(new FileLoader(dir.file("model.kvx.weight").c_str()));
    }
    // The external list starts with an offset, followed by the lengths of consecutive pieces. For
    // plain weights these are weights and bias; for quantized ones they are encoded weights,
    // scales, bias and indexes.
    kvxtest::OpPtr conv(std::vector<int64_t> external, bool quantized = false, float inputScale = 0.0f) {
        Convolution2DParamT param;
        param.common.reset(new Convolution2DCommonT);
        param.common->outputCount = 2;
        param.external = std::move(external);
        if (quantized) {
            param.quantizedWeights.reset(new WeightQuantParamT);
            param.quantizedWeights->inputScale = inputScale;
        }
        return kvxtest::makeOp(OpType_Convolution, {0}, {1}, std::move(param), "conv0");
    }
    // The caller owns the returned execution. The store member receives the rebuilt operator if
    // the execution still depends on it.
    Execution* create(const kvxtest::OpBuffer& op, FileLoader* loader) {
        return OpCommonUtils::createExecutionWithExternal(&backend, {}, {}, op.op(), loader, store);
    }
    kvxtest::TempDir dir;
    std::vector<uint8_t> file;
    std::unique_ptr<FileLoader> net;
    OpRecordingBackend backend;
    std::shared_ptr<BufferStorage> store;
};

} // namespace

TEST_F(ExternalFixture, ConvolutionWeightsComeFromTheFileAndTheBufferIsKept) {
    kvxtest::OpBuffer op(conv({16, 32, 8}));
    std::unique_ptr<Execution> exe(create(op, net.get()));
    ASSERT_NE(exe, nullptr);
    auto param = backend.record->param.AsConvolution2DParam();
    EXPECT_EQ(param->weight, floats(8, 1.0f));
    EXPECT_EQ(param->bias, floats(2, 100.0f));
    // It cannot clone itself: it still reads the rebuilt operator, which the caller keeps.
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(flatbuffers::GetRoot<Op>(store->buffer()), backend.seen);
    // This reads the rebuilt operator itself after creation, not the copy, so it relies on store
    // keeping the buffer alive.
    EXPECT_EQ(backend.seen->param_as_Convolution2DParam()->weight()->Get(7), 8.0f);
}

TEST_F(ExternalFixture, ACloneDropsTheRebuiltBuffer) {
    backend.canClone = true;
    kvxtest::OpBuffer op(conv({16, 32, 8}));
    std::unique_ptr<Execution> exe(create(op, net.get()));
    ASSERT_NE(exe, nullptr);
    // The execution made from the rebuilt operator is destroyed once its clone exists; the clone
    // is the one returned.
    EXPECT_EQ(backend.destroyed, 1);
    EXPECT_EQ(NoopExecution::clonedFor, op.op());
    EXPECT_EQ(store, nullptr);
}

TEST_F(ExternalFixture, OperatorsWithoutExternalWeightsAreCreatedAsGiven) {
    // A single entry names no range, so the operator is passed on unchanged and no loader is
    // needed.
    kvxtest::OpBuffer one(conv({16}));
    std::unique_ptr<Execution> exe(create(one, nullptr));
    EXPECT_EQ(backend.seen, one.op());
    kvxtest::OpBuffer relu(kvxtest::makeOp(OpType_ReLU, {0}, {1}));
    exe.reset(create(relu, nullptr));
    EXPECT_EQ(backend.seen, relu.op());
    EXPECT_EQ(store, nullptr);
}

TEST_F(ExternalFixture, NoLoader) {
    kvxtest::OpBuffer op(conv({16, 32, 8}));
    Execution* exe = nullptr;
    EXPECT_EQ(kvxtest::captureLog([&] { exe = create(op, nullptr); }),
              "Can't rebuild external op because external is nullptr\nRebuild External Op failed\n");
    EXPECT_EQ(exe, nullptr);
    EXPECT_EQ(backend.seen, nullptr);
}

TEST_F(ExternalFixture, QuantizedWeightsLeftInTheFile) {
    // Encoded weights (32 bytes) and scales (8) stay in the file; the bias follows them.
    kvxtest::OpBuffer op(conv({16, 32, 0, 8}, true, 0.0f));
    std::unique_ptr<Execution> exe(create(op, net.get()));
    ASSERT_NE(exe, nullptr);
    // With an input scale of 0 the encoded weights are not read. The operator carries the path of
    // the file instead, so they can be found later.
    EXPECT_EQ(backend.record->externalPath, net->path());
    auto param = backend.record->param.AsConvolution2DParam();
    EXPECT_TRUE(param->quantizedWeights->encodedWeights.empty());
    // The bias starts after both preceding lengths, at 16 + 32 + 0 = 48.
    EXPECT_EQ(param->bias, floats(2, 100.0f));
}

TEST_F(ExternalFixture, QuantizedWeightsReadIntoTheOperator) {
    // Weights 32 bytes at 16, scales 8 bytes, a zero bias of outputCount, 12 bytes of indexes.
    kvxtest::OpBuffer op(conv({16, 32, 8, 0, 12}, true, 0.5f));
    std::unique_ptr<Execution> exe(create(op, net.get()));
    ASSERT_NE(exe, nullptr);
    auto quan = backend.record->param.AsConvolution2DParam()->quantizedWeights.get();
    ASSERT_EQ(quan->encodedWeights.size(), 32u);
    EXPECT_EQ(::memcmp(quan->encodedWeights.data(), file.data() + 16, 32), 0);
    // The scales follow the weights at 16 + 32 = 48, and the indexes start at 48 + 8 + 0 = 56. A
    // bias length of 0 takes no bytes from the file and gives one zero for each of the two
    // outputs.
    EXPECT_EQ(quan->scales, floats(2, 100.0f));
    EXPECT_EQ(backend.record->param.AsConvolution2DParam()->bias, std::vector<float>(2, 0.0f));
    EXPECT_EQ(quan->denseIndexes, (std::vector<uint32_t>{5, 6, 7}));
    EXPECT_TRUE(backend.record->externalPath.empty());
}

TEST_F(ExternalFixture, ScaleAndLayerNorm) {
    ScaleParamT scale;
    // Two floats at 16 are the scale, and the bias follows at 24 with the values 3 and 4.
    scale.external = {16, 8, 8};
    kvxtest::OpBuffer sop(kvxtest::makeOp(OpType_Scale, {0}, {1}, std::move(scale)));
    std::unique_ptr<Execution> exe(create(sop, net.get()));
    ASSERT_NE(exe, nullptr);
    EXPECT_EQ(backend.record->param.AsScaleParam()->scaleData, floats(2, 1.0f));
    EXPECT_EQ(backend.record->param.AsScaleParam()->biasData, floats(2, 3.0f));

    LayerNormParamT norm;
    norm.external = {16, 12, 8};
    kvxtest::OpBuffer nop(kvxtest::makeOp(OpType_LayerNorm, {0}, {1}, std::move(norm)));
    exe.reset(create(nop, net.get()));
    ASSERT_NE(exe, nullptr);
    EXPECT_EQ(backend.record->param.AsLayerNormParam()->gamma, floats(3, 1.0f));
    // beta gets as many elements as gamma. Its 8 bytes at 28 hold 4 and 5, and the third element
    // stays zero.
    EXPECT_EQ(backend.record->param.AsLayerNormParam()->beta, (std::vector<float>{4, 5, 0}));
}

TEST_F(ExternalFixture, OddWeightLengthKeepsTheLayout) {
    // 10 bytes of weights: two floats, and the bias still starts at 16 + 10.
    kvxtest::OpBuffer op(conv({16, 10, 8}));
    std::unique_ptr<Execution> exe(create(op, net.get()));
    ASSERT_NE(exe, nullptr);
    auto param = backend.record->param.AsConvolution2DParam();
    EXPECT_EQ(param->weight, floats(2, 1.0f));
    // Offset 26 is not a multiple of 4, so the expected floats are copied out bytewise. They
    // straddle the stored values and are not round numbers.
    float bias[2];
    ::memcpy(bias, file.data() + 26, 8);
    EXPECT_EQ(param->bias, std::vector<float>(bias, bias + 2));
}

TEST_F(ExternalFixture, OwnFileBesideTheModel) {
    // The values differ from those in the model's file, so reading the wrong file would be
    // noticed.
    std::vector<uint8_t> own;
    put(own, 0, floats(8, -8.0f));
    put(own, 32, floats(2, 50.0f));
    dir.write("conv.bin", own);
    auto desc = conv({0, 32, 8});
    desc->externalPath = "conv.bin";
    kvxtest::OpBuffer op(desc);
    std::unique_ptr<Execution> exe(create(op, net.get()));
    ASSERT_NE(exe, nullptr);
    EXPECT_EQ(backend.record->param.AsConvolution2DParam()->weight, floats(8, -8.0f));
}

TEST_F(ExternalFixture, RefusedRebuilds) {
    struct Row {
        kvxtest::OpPtr op;
        std::string message;
    };
    std::vector<Row> rows;
    rows.push_back({conv({16, 1ll << 40, 8}), "beyond the end"});
    // The range ends at 250 + 32 = 282, beyond the 256 bytes of the file.
    rows.push_back({conv({250, 32, 8}), "beyond the end"});
    rows.push_back({conv({-1, 32, 8}), "Invalid external data range"});
    rows.push_back({conv({16, 32, 8, 1ll << 50}, true, 0.5f), "beyond the end"});
    {
        ScaleParamT scale;
        // The bias gets the size of the scale data, 8 bytes, so a length of 12 does not fit.
        scale.external = {16, 8, 12};
        rows.push_back({kvxtest::makeOp(OpType_Scale, {0}, {1}, std::move(scale)), "larger than its destination"});
    }
    {
        LayerNormParamT norm;
        norm.external = {16, 8, 12};
        rows.push_back({kvxtest::makeOp(OpType_LayerNorm, {0}, {1}, std::move(norm)), "larger than its destination"});
    }
    for (auto path : {"../model.kvx.weight", "/etc/passwd", "a/b"}) {
        auto op = conv({16, 32, 8});
        op->externalPath = path;
        rows.push_back({std::move(op), "Refuse external path"});
    }
    {
        auto op = conv({16, 32, 0, 0}, true, 0.5f);
        // With a bias length of 0 the bias would be filled with zeros, and 2^30 floats would take
        // 4 GiB.
        op->param.AsConvolution2DParam()->common->outputCount = 1 << 30;
        rows.push_back({std::move(op), "Invalid output count"});
    }
    for (auto& row : rows) {
        kvxtest::OpBuffer op(row.op);
        // A non-null start value, never dereferenced, shows that the call itself returned null.
        Execution* exe = reinterpret_cast<Execution*>(1);
        auto out = kvxtest::captureLog([&] { exe = create(op, net.get()); });
        EXPECT_EQ(exe, nullptr) << row.message;
        EXPECT_NE(out.find(row.message), std::string::npos) << out;
        EXPECT_NE(out.find("Rebuild External Op failed"), std::string::npos);
    }
    // Every refusal happens before onCreate, so the backend has not seen a single operator.
    EXPECT_EQ(backend.seen, nullptr);
    // A model from memory has no directory for an op's own file.
    FileLoader fromMemory(nullptr);
    auto desc = conv({0, 32, 8});
    desc->externalPath = "conv.bin";
    kvxtest::OpBuffer op(desc);
    Execution* exe = nullptr;
    auto out = kvxtest::captureLog([&] { exe = create(op, &fromMemory); });
    EXPECT_EQ(exe, nullptr);
    EXPECT_NE(out.find("no directory"), std::string::npos);
}
