#ifndef KVX_TESTS_FUZZ_PUBLIC_API_DRIVER_HPP
#define KVX_TESTS_FUZZ_PUBLIC_API_DRIVER_HPP

// The call sequence of the whole-interface fuzz target, shared with the test that
// replays its kept findings: whatever loads gets sessions of 1 and 4 threads,
// filled inputs, a run, copies of every output, then inputs resized to shapes
// derived from the bytes, a session resize, a run and copies again.
#include <stdint.h>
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

inline void drivePublicApi(const uint8_t* data, size_t size) {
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
        for (auto& iter : net->getSessionInputAll(session)) {
            auto input = iter.second;
            std::vector<int> dims(input->dimensions());
            if ((h & 7) == 0) {
                dims.resize((h >> 3) % 6);
            }
            for (auto& d : dims) {
                d = extentFrom(h);
            }
            // Shapes the engine must refuse stay; large ones it would accept are
            // shrunk, so a run tests the engine rather than the speed of its kernels.
            int64_t count = 1;
            for (auto d : dims) {
                const int64_t factor = d > 1 ? d : 1;
                count = count > (1LL << 40) / factor ? (1LL << 40) : count * factor;
            }
            if (count > (1 << 20) && count < (1LL << 31)) {
                *std::max_element(dims.begin(), dims.end()) = 3;
            }
            net->resizeTensor(input, dims);
        }
        (void)net->resizeSession(session);
        runOnce(net.get(), session);
        net->releaseSession(session);
    }
}

} // namespace kvxfuzz

#endif
