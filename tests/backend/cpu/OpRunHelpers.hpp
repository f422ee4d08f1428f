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

struct DirectRun {
    std::unique_ptr<Execution> execution;
    ErrorCode resize  = ERROR_NONE;
    ErrorCode execute = ERROR_NONE;
};

// Creates, resizes and runs the execution of `op` on `rig`; a null creation
// leaves both codes at ERROR_NONE and execution null.
inline DirectRun runDirect(Rig& rig, const Op* op, const std::vector<Tensor*>& inputs,
                           const std::vector<Tensor*>& outputs) {
    DirectRun run;
    run.execution.reset(rig.backend->onCreate(inputs, outputs, op));
    if (run.execution == nullptr) {
        return run;
    }
    rig.backend->onResizeBegin();
    run.resize = run.execution->onResize(inputs, outputs);
    EXPECT_EQ(ERROR_NONE, rig.backend->onResizeEnd());
    if (run.resize != ERROR_NONE) {
        return run;
    }
    rig.backend->onExecuteBegin();
    run.execute = run.execution->onExecute(inputs, outputs);
    rig.backend->onExecuteEnd();
    return run;
}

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

// Deterministic values in [-scale, scale) that are not all exactly representable sums.
inline std::vector<float> pseudoRandom(size_t count, unsigned seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(count);
    for (auto& x : v) {
        x = dist(gen);
    }
    return v;
}

// The work estimate (MFLOPS) of a default session of a model; -1 when it has none.
inline float estimatedMegaFlops(const std::vector<uint8_t>& model) {
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
    EXPECT_NE(nullptr, net);
    float flops = -1.0f;
    if (net != nullptr) {
        auto session = net->createSession(ScheduleConfig());
        EXPECT_TRUE(net->getSessionInfo(session, Interpreter::INFO_FLOPS, &flops));
    }
    return flops;
}

} // namespace kvxcputest

#endif
