/*
 * Builds the runtimes and small nets that session tests start from. Both runtime helpers register
 * the CPU kind first, then place one shared runtime in the map and in the default slot. The net
 * helpers compose operators through NetBuilder and return finished bytes, while makeStatic edits a
 * net that is still an object.
 */
#include "support/SessionHelpers.hpp"

#include "core/Backend.hpp"
#include "support/TestBackend.hpp"

using namespace VostraKVX;

namespace kvxtest {

void ensureCpuKind() {
    registerTestBackend(FORWARD_CPU);
}

SessionRuntimes recordingRuntimes(const std::shared_ptr<RecordingScript>& script, KVXForwardType kind) {
    ensureCpuKind();
    std::shared_ptr<Runtime> runtime(new RecordingRuntime(kind, script));
    SessionRuntimes runtimes;
    runtimes.first[kind] = runtime;
    runtimes.second = runtime;
    return runtimes;
}

SessionRuntimes testRuntimes(int threads) {
    ensureCpuKind();
    Backend::Info info;
    info.type = FORWARD_CPU;
    info.numThread = threads;
    std::shared_ptr<Runtime> runtime(new TestRuntime(info));
    SessionRuntimes runtimes;
    runtimes.first[FORWARD_CPU] = runtime;
    runtimes.second = runtime;
    return runtimes;
}

OpPtr binaryOp(BinaryOpOperation type, std::vector<int> inputs, std::vector<int> outputs, const std::string& name) {
    BinaryOpParamT param;
    param.opType = type;
    return makeOp(OpType_BinaryOp, std::move(inputs), std::move(outputs), std::move(param), name);
}

OpPtr reluOp(std::vector<int> inputs, std::vector<int> outputs, const std::string& name) {
    return makeOp(OpType_ReLU, std::move(inputs), std::move(outputs), name);
}

std::vector<uint8_t> chainNet(bool withOutputName) {
    NetBuilder b;
    b.add(makeInput(b.tensor("x"), {1, 1, 2, 2}, "x", KVX_DATA_FORMAT_NCHW));
    // A single element, so it broadcasts: 1 is added to each of the four values of x.
    b.add(makeConst(b.tensor("c"), {1}, {1.0f}, "c"));
    b.add(binaryOp(BinaryOpOperation_ADD, {b.tensor("x"), b.tensor("c")}, {b.tensor("t")}, "A"));
    b.add(reluOp({b.tensor("t")}, {b.tensor("y")}, "B"));
    if (withOutputName) {
        b.output("y");
    }
    return b.finish();
}

void makeStatic(NetT& net, const std::vector<std::vector<int>>& shapes) {
    net.usage = NetUsage_STATIC_SHAPE;
    for (size_t i = 0; i < shapes.size(); ++i) {
        std::unique_ptr<TensorInfoT> info(new TensorInfoT);
        // The position in shapes is the tensor index, so shapes must follow the net's tensor
        // numbering. Entries are appended, and any already in tensorInfos stay.
        info->index = (int)i;
        info->blob.reset(new BlobT);
        info->blob->dims = shapes[i];
        net.tensorInfos.emplace_back(std::move(info));
    }
}

} // namespace kvxtest
