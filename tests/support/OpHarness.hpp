#ifndef KVX_TESTS_SUPPORT_OPHARNESS_HPP
#define KVX_TESTS_SUPPORT_OPHARNESS_HPP

// The single-operator harness: one operator with its inputs, constants and
// parameter table becomes a one-op model, which runs through the interpreter
// on the CPU backend with 1 and 4 threads under every kernel configuration this
// processor can run (each selecting other family variants), twice per session.
// Inputs are read from, and outputs copied into, host buffers with guard
// bytes on both sides. Every output is compared with the reference; the second
// run of a session may ask for no memory. A passing check then fails each of
// the engine's allocations in turn and requires the out-of-memory error.
//
//     kvxtest::OpHarness h(OpType_Transpose);
//     h.input("x", {2, 3, 4}, xValues)          // float, NCHW order
//      .constant("perm", {3}, std::vector<int32_t>{2, 0, 1})
//      .output("y");                            // h.param(someParamT) when needed
//     h.check({kvxtest::HostTensor::of("y", {4, 2, 3}, expected)});     // bit-exact
//     h.check({...}, 1e-6);                     // |got - want| <= 1e-6 * (1 + |want|)
//     h.expectError(ERROR_...);                 // the run refuses, on every configuration
//     (a refusal while resizing at session creation is seen as that
//     resize's own code, with the reason in the log)
//     h.quantization("x", 0.25f, 3.0f);         // the tensor's 8-bit scale and zero point
//
// Operand order is the order of input()/constant() calls.
//
// A finished model (several operators, control flow) runs the same way:
//     auto h = kvxtest::OpHarness::ofModel(bytes);
//     h.input("x", {1, 4}, xValues).output("y");   // input() only feeds it
//
// A check sweeps the allocation failures once per harness; checks of further
// cases of an operator whose sweep has run elsewhere may leave it out with
// h.sweep(false).

#include <stdint.h>
#include <string.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/ErrorCode.hpp>
#include <VostraKVX/HalideRuntime.h>
#include <VostraKVX/Interpreter.hpp>
#include "KVX_generated.h"
#include "support/ModelBuilder.hpp"

namespace kvxtest {

// A named host tensor in NCHW order: shape, element type and bytes. The shape
// of a channel-last (NHWC) tensor is its own, N H W C, its values still NCHW.
struct HostTensor {
    std::string name;
    std::vector<int> shape;
    halide_type_t type;
    std::vector<uint8_t> bytes;

    template <typename T>
    static HostTensor of(const std::string& name, std::vector<int> shape, const std::vector<T>& values) {
        HostTensor t;
        t.name = name;
        t.shape = std::move(shape);
        t.type = halide_type_of<T>();
        t.bytes.resize(values.size() * sizeof(T));
        if (!values.empty()) {
            memcpy(t.bytes.data(), values.data(), t.bytes.size());
        }
        return t;
    }
    template <typename T>
    std::vector<T> values() const {
        std::vector<T> v(bytes.size() / sizeof(T));
        if (!v.empty()) {
            memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
        }
        return v;
    }
    size_t elementCount() const;
};

// One way of running: thread count and the kernel features the tables are filled for.
struct HarnessRun {
    int threads;
    uint32_t features;
    std::string kernels; // the chosen variant of each family that differs from the generic one
};

class OpHarness {
public:
    explicit OpHarness(VostraKVX::OpType type, std::string name = "op");
    // Type and parameter of a packed operator (its tensor indexes are not used).
    explicit OpHarness(const VostraKVX::Op* op, std::string name = "op");
    // A harness over a finished model; input() then feeds its inputs.
    static OpHarness ofModel(std::vector<uint8_t> model);

    // The values are in NCHW order; `format` is the layout the model's input
    // declares (the engine converts on copy). `shape` is what the input declares.
    template <typename T>
    OpHarness& input(const std::string& name, std::vector<int> shape, const std::vector<T>& values,
                     VostraKVX::KVX_DATA_FORMAT format = VostraKVX::KVX_DATA_FORMAT_NCHW) {
        return addInput(HostTensor::of(name, std::move(shape), values), false, format);
    }
    // A constant declared in `format`; NC4HW4 stores the values packed.
    template <typename T>
    OpHarness& constant(const std::string& name, std::vector<int> shape, const std::vector<T>& values,
                        VostraKVX::KVX_DATA_FORMAT format = VostraKVX::KVX_DATA_FORMAT_NCHW) {
        return addInput(HostTensor::of(name, std::move(shape), values), true, format);
    }
    template <typename P>
    OpHarness& param(P record) {
        VostraKVX::OpT op;
        op.param.Set(std::move(record));
        return setParam(op);
    }
    OpHarness& output(const std::string& name);
    // Quantization the model records for tensor `name` (8-bit executions run on it).
    OpHarness& quantization(const std::string& name, float scale, float zero);
    // Thread counts to run with (default 1 and 4).
    OpHarness& threads(std::vector<int> counts);
    // A session hint set before every session is made.
    OpHarness& hint(VostraKVX::Interpreter::HintMode which, int value);
    // Whether check() and forEachRun() end with the allocation-failure sweep (default on).
    OpHarness& sweep(bool on);

    // The one-op model.
    std::vector<uint8_t> model() const;

    // Runs every configuration; each output must equal its expectation (bit
    // for bit when tolerance is 0, otherwise as floats within
    // tolerance * (1 + |expected|)).
    void check(const std::vector<HostTensor>& expected, double tolerance = 0.0) const;
    // Runs every configuration and hands its outputs to `inspect`.
    void forEachRun(const std::function<void(const HarnessRun&, const std::vector<HostTensor>&)>& inspect) const;
    // Every configuration's session creation or run fails with `code`.
    void expectError(VostraKVX::ErrorCode code) const;

    // The configurations of this processor: thread counts x kernel choices.
    std::vector<HarnessRun> runs() const;

private:
    OpHarness& addInput(HostTensor tensor, bool constant,
                        VostraKVX::KVX_DATA_FORMAT format = VostraKVX::KVX_DATA_FORMAT_NCHW);
    OpHarness& setParam(const VostraKVX::OpT& op);
    // failAt >= 0: the allocation of that number (from 0, counted from session
    // creation on) fails.
    VostraKVX::ErrorCode runOnce(const HarnessRun& run, std::vector<HostTensor>* outputs, long failAt = -1) const;
    // Fails each allocation of a run in turn: every one must end in the
    // out-of-memory error with the host buffers' guards intact (and, under
    // AddressSanitizer, nothing leaked).
    void sweepAllocationFailures() const;

    VostraKVX::OpType mType;
    std::string mName;
    std::vector<uint8_t> mParamOp; // a packed op holding only the parameter
    struct Operand {
        HostTensor tensor;
        bool constant;
        VostraKVX::KVX_DATA_FORMAT format;
    };
    std::vector<Operand> mInputs;
    std::vector<std::string> mOutputs;
    struct Quantization {
        std::string name;
        float scale, zero;
    };
    std::vector<Quantization> mQuantizations;
    std::vector<int> mThreads = {1, 4};
    std::vector<std::pair<VostraKVX::Interpreter::HintMode, int>> mHints;
    std::vector<uint8_t> mModel; // a finished model, when set
    bool mSweep = true;
};

// The bytes of `t` (NCHW order) laid out in NC4HW4: channel block q of batch
// item n is plane q * N + n, each position four channels, the missing ones zero.
std::vector<uint8_t> packedBytes(const HostTensor& t);

// Bytes of guard written around host buffers.
static const size_t kHarnessGuardBytes = 64;

} // namespace kvxtest

#endif
