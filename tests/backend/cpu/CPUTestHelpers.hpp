#ifndef KVX_TESTS_BACKEND_CPU_CPUTESTHELPERS_HPP
#define KVX_TESTS_BACKEND_CPU_CPUTESTHELPERS_HPP

// Small rigs shared by the CPU backend tests: a runtime and backend made the way
// the engine makes them, tensors with static memory, raster ops, and plain
// reference layouts.

#include <stdint.h>
#include <string.h>
#include <memory>
#include <random>
#include <vector>
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <VostraKVX/Interpreter.hpp>
#include "KVX_generated.h"
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "core/Backend.hpp"
#include "core/TensorUtils.hpp"

namespace kvxcputest {

using namespace VostraKVX;

// A finished one-op buffer; op() points into it.
class OpBuffer {
public:
    explicit OpBuffer(OpType type, const char* name = nullptr, OpParameter paramType = OpParameter_NONE,
                      flatbuffers::Offset<void> (*param)(flatbuffers::FlatBufferBuilder&) = nullptr) {
        flatbuffers::Offset<flatbuffers::String> nameOffset;
        if (name != nullptr) {
            nameOffset = mBuilder.CreateString(name);
        }
        flatbuffers::Offset<void> paramOffset;
        if (param != nullptr) {
            paramOffset = param(mBuilder);
        }
        OpBuilder op(mBuilder);
        op.add_type(type);
        if (name != nullptr) {
            op.add_name(nameOffset);
        }
        if (param != nullptr) {
            op.add_param_type(paramType);
            op.add_param(paramOffset);
        }
        mBuilder.Finish(op.Finish());
    }
    const Op* op() const {
        return flatbuffers::GetRoot<Op>(mBuilder.GetBufferPointer());
    }

private:
    flatbuffers::FlatBufferBuilder mBuilder;
};

inline Backend::Info cpuInfo(int threads, BackendConfig* config = nullptr) {
    Backend::Info info;
    info.type = FORWARD_CPU;
    info.numThread = threads;
    info.user = config;
    return info;
}

// A pool of at least `threads` workers; only while no runtime holds a slot.
inline void ensurePool(int threads) {
    if (threads > 1 && ThreadPool::init(threads) < threads) {
        ThreadPool::destroy();
        ThreadPool::init(threads);
    }
}

// A runtime and one backend over it, with tensors that hold static memory.
class Rig {
public:
    explicit Rig(int threads, int allocatorKind = 0, BackendConfig* config = nullptr) {
        // The op creators come with the engine's registration.
        ensureEngineRegistered();
        ensurePool(threads);
        runtime.reset(new CPURuntime(cpuInfo(threads, config)));
        RuntimeHints hints;
        hints.allocatorKind = allocatorKind;
        runtime->setHints(hints);
        backend.reset(static_cast<CPUBackend*>(runtime->onCreate(config)));
    }
    ~Rig() {
        tensors.clear();
        backend.reset();
        runtime.reset();
    }

    // A tensor of `shape` (in the order of its layout) with static memory, zeroed;
    // `int8` makes it an 8-bit quantized tensor (float type, one stored byte).
    Tensor* tensor(const std::vector<int>& shape, KVX_DATA_FORMAT format,
                   halide_type_t type = halide_type_of<float>(), bool int8 = false, float zero = 0.0f) {
        std::unique_ptr<Tensor> t(new Tensor((int)shape.size(), Tensor::DIMENSION_NCHW));
        for (size_t i = 0; i < shape.size(); ++i) {
            t->setLength((int)i, shape[i]);
        }
        t->buffer().type = type;
        if (int8) {
            quantize(t.get(), 1.0f, zero);
        }
        TensorUtils::getDescribe(t.get())->format = format;
        TensorUtils::setLinearLayout(t.get());
        TensorUtils::getDescribeOrigin(t.get())->backend = backend.get();
        if (!backend->onAcquireBuffer(t.get(), Backend::STORAGE_STATIC)) {
            return nullptr;
        }
        ::memset(t->host<void>(), 0, (size_t)backend->getTensorSize(t.get(), true));
        tensors.emplace_back(std::move(t));
        return tensors.back().get();
    }
    static void quantize(Tensor* t, float scale, float zero, float min = -127.0f, float max = 127.0f) {
        auto des = TensorUtils::getDescribe(t);
        des->quantization = std::make_shared<QuantAttributes>();
        des->quantization->scale = scale;
        des->quantization->zero = zero;
        des->quantization->min = min;
        des->quantization->max = max;
        des->dataType = DataType_INT8;
    }

    std::shared_ptr<CPURuntime> runtime;
    std::shared_ptr<CPUBackend> backend;
    std::vector<std::unique_ptr<Tensor>> tensors;
};

// Logical element index of (n, c, p) of a tensor of batch N, channel C and area
// A stored in `format` (pack 4).
inline size_t storedIndex(KVX_DATA_FORMAT format, int N, int C, int A, int n, int c, int p) {
    switch (format) {
        case KVX_DATA_FORMAT_NHWC:
            return ((size_t)n * A + p) * C + c;
        case KVX_DATA_FORMAT_NC4HW4:
            return (((size_t)(c / 4) * N + n) * A + p) * 4 + c % 4;
        default:
            return ((size_t)n * C + c) * A + p;
    }
}

// The values of a channel-last tensor of `shape` [N, ..., C] in channel-first
// order, or (toChannelFirst false) back; below three dimensions both are one order.
template <typename T>
std::vector<T> relaidChannels(const std::vector<T>& values, const std::vector<int>& shape, bool toChannelFirst) {
    if (shape.size() < 3) {
        return values;
    }
    const int N = shape.front(), C = shape.back();
    int A = 1;
    for (size_t i = 1; i + 1 < shape.size(); ++i) {
        A *= shape[i];
    }
    std::vector<T> out(values.size());
    for (int n = 0; n < N; ++n) {
        for (int c = 0; c < C; ++c) {
            for (int p = 0; p < A; ++p) {
                const size_t last  = storedIndex(KVX_DATA_FORMAT_NHWC, N, C, A, n, c, p);
                const size_t first = storedIndex(KVX_DATA_FORMAT_NCHW, N, C, A, n, c, p);
                out[toChannelFirst ? first : last] = values[toChannelFirst ? last : first];
            }
        }
    }
    return out;
}

// Batch, channel and area of a channel-first shape.
inline void splitShape(const Tensor* t, int& N, int& C, int& A) {
    N = t->dimensions() > 0 ? t->length(0) : 1;
    C = t->dimensions() > 1 ? t->length(1) : 1;
    A = 1;
    for (int i = 2; i < t->dimensions(); ++i) {
        A *= t->length(i);
    }
}

// The elements of a tensor in the order regions address them: its own linear
// order, NCHW order for an NC4HW4 tensor.
template <typename T>
std::vector<T> logical(const Tensor* t) {
    int N, C, A;
    splitShape(t, N, C, A);
    std::vector<T> out((size_t)N * C * A);
    auto host = t->host<T>();
    const bool packed = TensorUtils::getDescribe(t)->format == KVX_DATA_FORMAT_NC4HW4 && t->dimensions() >= 2;
    for (int n = 0; n < N; ++n) {
        for (int c = 0; c < C; ++c) {
            for (int p = 0; p < A; ++p) {
                size_t at = ((size_t)n * C + c) * A + p;
                out[at] = packed ? host[storedIndex(KVX_DATA_FORMAT_NC4HW4, N, C, A, n, c, p)] : host[at];
            }
        }
    }
    return out;
}

// Writes logical elements into a tensor (see logical).
template <typename T>
void setLogical(Tensor* t, const std::vector<T>& values) {
    int N, C, A;
    splitShape(t, N, C, A);
    auto host = t->host<T>();
    const bool packed = TensorUtils::getDescribe(t)->format == KVX_DATA_FORMAT_NC4HW4 && t->dimensions() >= 2;
    for (int n = 0; n < N; ++n) {
        for (int c = 0; c < C; ++c) {
            for (int p = 0; p < A; ++p) {
                size_t at = ((size_t)n * C + c) * A + p;
                host[packed ? storedIndex(KVX_DATA_FORMAT_NC4HW4, N, C, A, n, c, p) : at] = values[at];
            }
        }
    }
}

// Distinct, exactly representable values.
template <typename T>
std::vector<T> ramp(size_t count, int start = 1) {
    std::vector<T> v(count);
    for (size_t i = 0; i < count; ++i) {
        v[i] = (T)((int)(i % 97) + start + (int)(i / 97) * 3);
    }
    return v;
}

// Direct runs of one execution on a rig.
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
