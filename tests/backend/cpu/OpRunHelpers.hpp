#ifndef KVX_TESTS_BACKEND_CPU_OPRUNHELPERS_HPP
#define KVX_TESTS_BACKEND_CPU_OPRUNHELPERS_HPP

// Runs one CPU execution directly on a rig, or a one-operator model through
// the interpreter, for the window and resampling operators' tests.

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "CPUTestHelpers.hpp"
#include "support/ModelBuilder.hpp"

namespace kvxcputest {

// A model input: name, NCHW shape and values.
struct NetInput {
    std::string name;
    std::vector<int> shape;
    std::vector<float> values;
};

// Runs a finished model whose inputs are NCHW float tensors and returns output
// `outputName` in NCHW order (with its shape in `shape`).
inline std::vector<float> runModel(const std::vector<uint8_t>& model, const std::vector<NetInput>& inputs,
                                   const std::string& outputName, int threads, std::vector<int>* shape = nullptr,
                                   ErrorCode* code = nullptr) {
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
    EXPECT_NE(nullptr, net);
    if (net == nullptr) {
        return {};
    }
    ScheduleConfig config;
    config.type      = FORWARD_CPU;
    config.numThread = threads;
    auto session     = net->createSession(config);
    EXPECT_NE(nullptr, session);
    for (const auto& in : inputs) {
        if (in.values.empty()) {
            continue; // an empty tensor has nothing to copy
        }
        auto tensor = net->getSessionInput(session, in.name.c_str());
        EXPECT_NE(nullptr, tensor);
        std::unique_ptr<Tensor> host(
            Tensor::create<float>(in.shape, (void*)in.values.data(), Tensor::DIMENSION_NCHW));
        EXPECT_TRUE(tensor->copyFromHostTensor(host.get()));
    }
    auto result = net->runSession(session);
    if (code != nullptr) {
        *code = result;
    } else {
        EXPECT_EQ(ERROR_NONE, result);
    }
    if (result != ERROR_NONE) {
        return {};
    }
    auto output = net->getSessionOutput(session, outputName.c_str());
    EXPECT_NE(nullptr, output);
    std::unique_ptr<Tensor> host(new Tensor(output, Tensor::DIMENSION_NCHW, true));
    if (shape != nullptr) {
        *shape = host->shape();
    }
    if (host->usize() == 0) {
        return {};
    }
    EXPECT_TRUE(output->copyToHostTensor(host.get()));
    return std::vector<float>(host->host<float>(), host->host<float>() + host->usize() / sizeof(float));
}

} // namespace kvxcputest

#endif
