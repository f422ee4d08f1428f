#ifndef KVX_TESTS_BACKEND_CPU_ONEOPNET_HPP
#define KVX_TESTS_BACKEND_CPU_ONEOPNET_HPP

// Runs a small net through the interpreter on the CPU: inputs are fed from host
// vectors (float or int32, any layout), one output is read back as plain NCHW.

#include <string.h>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "support/ModelBuilder.hpp"

namespace kvxcputest {

struct Feed {
    std::string name;
    std::vector<int> dims;
    std::vector<float> floats;
    std::vector<int32_t> ints;
    VostraKVX::KVX_DATA_FORMAT format = VostraKVX::KVX_DATA_FORMAT_NCHW;
    bool isInt() const {
        return !ints.empty() || floats.empty();
    }
};

inline Feed floatFeed(std::string name, std::vector<int> dims, std::vector<float> values,
                      VostraKVX::KVX_DATA_FORMAT format = VostraKVX::KVX_DATA_FORMAT_NCHW) {
    Feed f;
    f.name = std::move(name);
    f.dims = std::move(dims);
    f.floats = std::move(values);
    f.format = format;
    return f;
}
inline Feed intFeed(std::string name, std::vector<int> dims, std::vector<int32_t> values) {
    Feed f;
    f.name = std::move(name);
    f.dims = std::move(dims);
    f.ints = std::move(values);
    return f;
}

// An Input op for the feed.
inline kvxtest::OpPtr feedInput(kvxtest::NetBuilder& b, const Feed& f) {
    VostraKVX::InputParamT param;
    param.dims = f.dims;
    param.dataFormat = f.format;
    param.dataType = f.isInt() ? VostraKVX::DataType_INT32 : VostraKVX::DataType_FLOAT;
    return kvxtest::makeOp(VostraKVX::OpType_Input, {}, {b.tensor(f.name)}, std::move(param), f.name);
}

// The net made of the feeds' inputs and `op` (whose inputs and outputs are
// already tensor indexes of `b`), with output `out`.
inline std::vector<uint8_t> oneOpNet(kvxtest::NetBuilder& b, const std::vector<Feed>& feeds, kvxtest::OpPtr op,
                                     const std::string& out) {
    for (auto& f : feeds) {
        b.add(feedInput(b, f));
    }
    b.add(std::move(op));
    b.output(out);
    return b.finish();
}

struct RunResult {
    VostraKVX::ErrorCode code = VostraKVX::ERROR_NONE;
    std::vector<int> shape;
    std::vector<float> floats;
    std::vector<int32_t> ints;
    // The output's bytes as read back (any element type).
    std::vector<uint8_t> raw;
};

// Creates a session with `threads`, feeds, runs twice (the second run must
// agree with the first) and reads `out`.
inline RunResult runNet(const std::vector<uint8_t>& bytes, const std::vector<Feed>& feeds, const std::string& out,
                        int threads, int geometryMask = -1) {
    using namespace VostraKVX;
    RunResult result;
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    EXPECT_NE(nullptr, net);
    if (net == nullptr) {
        result.code = ERROR_INVALID_VALUE;
        return result;
    }
    if (geometryMask >= 0) {
        net->setSessionHint(Interpreter::HINT_GEOMETRY_MASK, geometryMask);
    }
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    config.numThread = threads;
    auto session = net->createSession(config);
    EXPECT_NE(nullptr, session);
    if (session == nullptr) {
        result.code = ERROR_INVALID_VALUE;
        return result;
    }
    for (int run = 0; run < 2; ++run) {
        for (auto& f : feeds) {
            auto input = net->getSessionInput(session, f.name.c_str());
            std::unique_ptr<Tensor> host;
            if (f.isInt()) {
                host.reset(Tensor::create<int32_t>(f.dims, (void*)f.ints.data(), Tensor::DIMENSION_NCHW));
            } else {
                host.reset(Tensor::create<float>(f.dims, (void*)f.floats.data(), Tensor::DIMENSION_NCHW));
            }
            // Fails only when the session could not be resized; the run reports it.
            input->copyFromHostTensor(host.get());
        }
        result.code = net->runSession(session);
        if (result.code != ERROR_NONE) {
            return result;
        }
        auto output = net->getSessionOutput(session, out.c_str());
        result.shape = output->shape();
        std::unique_ptr<Tensor> plain(new Tensor(output, Tensor::DIMENSION_NCHW, true));
        size_t n = 1;
        for (int d : result.shape) {
            n *= (size_t)d;
        }
        // An empty output has nothing to copy.
        EXPECT_TRUE(n == 0 || output->copyToHostTensor(plain.get()));
        std::vector<float> floats;
        std::vector<int32_t> ints;
        const size_t width = (size_t)(plain->getType().bits + 7) / 8;
        result.raw.assign(plain->host<uint8_t>(), plain->host<uint8_t>() + n * width);
        if (width != 4) {
            // Neither float nor int32: only the raw bytes are read.
        } else if (plain->getType().code == halide_type_float) {
            floats.assign(plain->host<float>(), plain->host<float>() + n);
        } else {
            ints.assign(plain->host<int32_t>(), plain->host<int32_t>() + n);
        }
        if (run == 1) {
            EXPECT_EQ(floats.size(), result.floats.size()) << "second run differs";
            if (!floats.empty() && floats.size() == result.floats.size()) {
                EXPECT_EQ(0, memcmp(floats.data(), result.floats.data(), floats.size() * 4)) << "second run differs";
            }
            EXPECT_EQ(ints, result.ints) << "second run differs";
        }
        result.floats = std::move(floats);
        result.ints = std::move(ints);
    }
    return result;
}

} // namespace kvxcputest

#endif
