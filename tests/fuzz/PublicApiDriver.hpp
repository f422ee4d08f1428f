#ifndef KVX_TESTS_FUZZ_PUBLIC_API_DRIVER_HPP
#define KVX_TESTS_FUZZ_PUBLIC_API_DRIVER_HPP

// The call sequence of the whole-interface fuzz target, shared with the test that
// replays its kept findings: whatever loads gets sessions of 1 and 4 threads,
// filled inputs, a run, copies of every output, then inputs resized to shapes
// derived from the bytes, a session resize, a run and copies again.
#include <stdint.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include <vector>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>

namespace kvxfuzz {

using namespace VostraKVX;

// Host copies larger than this are skipped: the engine's refusals are the point, not the copy.
constexpr size_t kMaxHostBytes = 1 << 22;

inline uint64_t hashOf(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 1099511628211ULL;
    }
    return h;
}

// Mostly small extents, sometimes 0 or values near the limits of an int.
inline int extentFrom(uint64_t& h) {
    static const int kExtents[] = {1, 2, 3, 4, 5, 7, 8, 16, 0, 1, 2, 33, 65536, 2147483647, -1, 200};
    int e = kExtents[h & 15];
    h = (h >> 4) | (h << 60);
    return e;
}

inline void fill(Tensor* input) {
    if (input->usize() > kMaxHostBytes) {
        return;
    }
    std::unique_ptr<Tensor> host(Tensor::createHostTensorFromDevice(input, false));
    if (host == nullptr || host->buffer().host == nullptr) {
        return;
    }
    auto bytes = host->usize();
    for (size_t i = 0; i < bytes; ++i) {
        host->buffer().host[i] = (uint8_t)(i * 37 + 11);
    }
    (void)input->copyFromHostTensor(host.get());
}

inline void readOutputs(Interpreter* net, Session* session) {
    for (auto& iter : net->getSessionOutputAll(session)) {
        auto output = iter.second;
        if (output == nullptr || output->usize() > kMaxHostBytes) {
            continue;
        }
        std::unique_ptr<Tensor> host(Tensor::createHostTensorFromDevice(output, true));
    }
}

// Sessions whose estimated work is above this are resized but not run: a model may
// ask for large legitimate work, and a fuzz run must test the engine, not its speed.
constexpr float kMaxRunMegaFlops = 64.0f;

inline void runOnce(Interpreter* net, Session* session) {
    float flops = 0.0f;
    if (!net->getSessionInfo(session, Interpreter::INFO_FLOPS, &flops) || !(flops <= kMaxRunMegaFlops)) {
        return;
    }
    for (auto& iter : net->getSessionInputAll(session)) {
        fill(iter.second);
    }
    (void)net->runSession(session);
    readOutputs(net, session);
}

// A call script may follow the model: int32 values, their count (uint32) and the
// marker "KVXs". Each step is an input index, a rank and that many extents (the
// input is resized to them), or -1: resize the session and run. A script replaces
// the resizes derived from the bytes, so a kept finding replays its own sequence.
constexpr uint32_t kScriptMarker = 0x7358564bu; // "KVXs" in little-endian order
constexpr uint32_t kMaxScriptValues = 256;

inline std::vector<int32_t> splitScript(const uint8_t* data, size_t& size) {
    std::vector<int32_t> script;
    uint32_t marker = 0, count = 0;
    if (size < 8) {
        return script;
    }
    ::memcpy(&marker, data + size - 4, 4);
    ::memcpy(&count, data + size - 8, 4);
    if (marker != kScriptMarker || count > kMaxScriptValues || (size_t)count * 4 + 8 > size) {
        return script;
    }
    script.resize(count);
    size -= (size_t)count * 4 + 8;
    if (count > 0) {
        ::memcpy(script.data(), data + size, (size_t)count * 4);
    }
    return script;
}

// The model's bytes followed by `script` in the form splitScript reads.
inline std::vector<uint8_t> withScript(std::vector<uint8_t> model, const std::vector<int32_t>& script) {
    const size_t at = model.size();
    model.resize(at + script.size() * 4 + 8);
    const uint32_t count = (uint32_t)script.size(), marker = kScriptMarker;
    if (!script.empty()) {
        ::memcpy(model.data() + at, script.data(), script.size() * 4);
    }
    ::memcpy(model.data() + at + script.size() * 4, &count, 4);
    ::memcpy(model.data() + at + script.size() * 4 + 4, &marker, 4);
    return model;
}

// Accepted large shapes are shrunk, so a run tests the engine rather than the speed
// of its kernels; shapes the engine must refuse stay.
inline void shrinkLarge(std::vector<int>& dims) {
    int64_t count = 1;
    for (auto d : dims) {
        const int64_t factor = d > 1 ? d : 1;
        count = count > (1LL << 40) / factor ? (1LL << 40) : count * factor;
    }
    if (count > (1 << 20) && count < (1LL << 31)) {
        *std::max_element(dims.begin(), dims.end()) = 3;
    }
}

inline void runScript(Interpreter* net, Session* session, const std::vector<int32_t>& script) {
    std::vector<Tensor*> inputs;
    for (auto& iter : net->getSessionInputAll(session)) {
        inputs.push_back(iter.second);
    }
    size_t at = 0;
    while (at < script.size()) {
        const int32_t index = script[at++];
        if (index < 0) {
            if (net->resizeSession(session) == ERROR_NONE) {
                runOnce(net, session);
            }
            continue;
        }
        if (at >= script.size()) {
            return;
        }
        const int32_t rank = script[at++];
        if (rank < 0 || rank > 9 || at + rank > script.size()) {
            return;
        }
        std::vector<int> dims(script.begin() + at, script.begin() + at + rank);
        at += rank;
        shrinkLarge(dims);
        if (!inputs.empty()) {
            net->resizeTensor(inputs[(size_t)index % inputs.size()], dims);
        }
    }
}

inline void drivePublicApi(const uint8_t* data, size_t size) {
    auto script = splitScript(data, size);
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(data, size));
    if (net == nullptr) {
        return;
    }
    uint64_t h = hashOf(data, size);
    for (int threads : {1, 4}) {
        ScheduleConfig config;
        config.type      = FORWARD_CPU;
        config.numThread = threads;
        auto session     = net->createSession(config);
        if (session == nullptr) {
            continue;
        }
        runOnce(net.get(), session);
        if (!script.empty()) {
            runScript(net.get(), session, script);
            net->releaseSession(session);
            continue;
        }
        for (auto& iter : net->getSessionInputAll(session)) {
            auto input = iter.second;
            std::vector<int> dims(input->dimensions());
            if ((h & 7) == 0) {
                dims.resize((h >> 3) % 6);
            }
            for (auto& d : dims) {
                d = extentFrom(h);
            }
            shrinkLarge(dims);
            net->resizeTensor(input, dims);
        }
        (void)net->resizeSession(session);
        runOnce(net.get(), session);
        net->releaseSession(session);
    }
}

} // namespace kvxfuzz

#endif
