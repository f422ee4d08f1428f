#ifndef KVX_TESTS_SUPPORT_SESSIONHELPERS_HPP
#define KVX_TESTS_SUPPORT_SESSIONHELPERS_HPP

#include <memory>
#include <string>
#include <vector>
#include <VostraKVX/Interpreter.hpp>
#include "KVX_generated.h"
#include "support/ModelBuilder.hpp"
#include "support/RecordingBackend.hpp"

namespace kvxtest {

// Registers the test backend for kind 0 (so kind 0 resolves without a message).
void ensureCpuKind();

// Runtimes of one recording runtime that serves `kind` and is the default runtime.
VostraKVX::SessionRuntimes recordingRuntimes(const std::shared_ptr<RecordingScript>& script,
                                             KVXForwardType kind = FORWARD_CPU);
// Runtimes of one test runtime (the test backend) for kind 0.
VostraKVX::SessionRuntimes testRuntimes(int threads = 1);

// A binary op of `type` named `name`.
OpPtr binaryOp(VostraKVX::BinaryOpOperation type, std::vector<int> inputs, std::vector<int> outputs,
               const std::string& name);
OpPtr reluOp(std::vector<int> inputs, std::vector<int> outputs, const std::string& name);

// x[1,1,2,2] -> A (x + c) -> t -> B (relu) -> y, with c = {1}; NCHW input.
std::vector<uint8_t> chainNet(bool withOutputName = true);

// Every tensor of `net` given a shape by a TensorInfo, and the usage set to STATIC_SHAPE.
void makeStatic(VostraKVX::NetT& net, const std::vector<std::vector<int>>& shapes);

} // namespace kvxtest

#endif
