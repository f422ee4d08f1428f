#ifndef KVX_TESTS_FUZZ_PUBLIC_API_DRIVER_HPP
#define KVX_TESTS_FUZZ_PUBLIC_API_DRIVER_HPP

// The call sequence of the whole-interface fuzz target, shared with the test that
// replays its kept findings: whatever loads gets sessions of 1 and 4 threads,
// filled inputs, a run, copies of every output, then inputs resized to shapes
// derived from the bytes, a session resize, a run and copies again.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <VostraKVX/ImageProcess.hpp>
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

// An image-process call instead of a model: the marker "KVXi", the fields of
// ImageCall, then bytes that fill the source image over and over. The buffers
// are exactly as large as the call says it may use, so the sanitizer sees any
// access beyond them.
constexpr uint32_t kImageMarker = 0x6958564bu; // "KVXi" in little-endian order

struct ImageCall {
    int32_t srcFormat, dstFormat, filter, edge;
    int32_t iw, ih, stride;   // source
    int32_t ow, oh, bpp;      // destination (bpp 0: the format's bytes per pixel)
    int32_t typeCode, typeBits;
    float matrix[9];
};

// The image calls of ImageCall, with `pixels` after them.
inline std::vector<uint8_t> imageCallBytes(const ImageCall& call, const std::vector<uint8_t>& pixels) {
    std::vector<uint8_t> bytes(4 + sizeof(ImageCall));
    ::memcpy(bytes.data(), &kImageMarker, 4);
    ::memcpy(bytes.data() + 4, &call, sizeof(ImageCall));
    bytes.insert(bytes.end(), pixels.begin(), pixels.end());
    return bytes;
}

// Sizes beyond this are skipped: the engine's checks are the point, not its speed.
constexpr int64_t kMaxImageBytes = 1 << 22;

inline void driveImageProcess(const uint8_t* data, size_t size) {
    ImageCall call;
    if (size < 4 + sizeof(call)) {
        return;
    }
    ::memcpy(&call, data + 4, sizeof(call));
    const uint8_t* pixels = data + 4 + sizeof(call);
    const size_t pixelCount = size - 4 - sizeof(call);
    // The source a caller must provide: ih rows of the stride (or of 4 bytes a
    // pixel), twice over for the chroma planes of the YUV formats.
    const int64_t row = std::max<int64_t>(call.stride, (int64_t)call.iw * 4);
    if (row > kMaxImageBytes || call.ih > kMaxImageBytes) {
        return;
    }
    const int64_t sourceBytes = call.iw > 0 && call.ih > 0 ? row * call.ih * 2 : 0;
    // The destination: ow x oh pixels of bpp (0: up to 4) elements of the type's bytes.
    const int64_t channels = call.bpp > 0 ? call.bpp : 4;
    const int64_t elementBytes = ((call.typeBits & 0xff) + 7) / 8;
    const int64_t pixelsOut = call.ow > 0 && call.oh > 0 ? (int64_t)call.ow * call.oh : 0;
    if (sourceBytes > kMaxImageBytes || pixelsOut > kMaxImageBytes ||
        pixelsOut * channels * elementBytes > kMaxImageBytes) {
        return;
    }
    const size_t destBytes = (size_t)(pixelsOut * channels * elementBytes);
    std::unique_ptr<uint8_t[]> source(new uint8_t[sourceBytes > 0 ? (size_t)sourceBytes : 1]);
    for (int64_t i = 0; i < sourceBytes; ++i) {
        source[i] = pixelCount > 0 ? pixels[(size_t)i % pixelCount] : (uint8_t)i;
    }
    std::unique_ptr<uint8_t[]> dest(new uint8_t[destBytes > 0 ? destBytes : 1]);
    CV::ImageProcess::Config config;
    config.srcFormat = (CV::ImageFormat)call.srcFormat;
    config.dstFormat = (CV::ImageFormat)call.dstFormat;
    config.filter    = (CV::ImageProcess::SampleFilter)call.filter;
    config.edge      = (CV::ImageProcess::EdgeMode)call.edge;
    std::unique_ptr<CV::ImageProcess, void (*)(CV::ImageProcess*)> process(CV::ImageProcess::create(config),
                                                                            CV::ImageProcess::destroy);
    if (process == nullptr) {
        return;
    }
    CV::Matrix matrix;
    matrix.set9(call.matrix);
    process->setMatrix(matrix);
    halide_type_t type((halide_type_code_t)(call.typeCode & 3), (uint8_t)(call.typeBits & 0xff));
    (void)process->convert(source.get(), call.iw, call.ih, call.stride, dest.get(), call.ow, call.oh, call.bpp, 0,
                           type);
}

// A model loaded from a file instead of a buffer: the marker "KVXf", then the
// model (and its call script). The file is written into a directory of its own
// beside kExternalFileName, whose bytes the model's external-data operators
// may read (a model from a buffer has no directory to find them in).
constexpr uint32_t kFileMarker = 0x6658564bu; // "KVXf" in little-endian order
constexpr const char* kExternalFileName = "external.bin";

// The bytes of kExternalFileName: 64 small floats.
inline std::vector<uint8_t> externalFileBytes() {
    std::vector<uint8_t> bytes(256);
    for (size_t i = 0; i < bytes.size() / 4; ++i) {
        const float v = (float)((int)(i % 9) - 4) * 0.25f;
        ::memcpy(bytes.data() + 4 * i, &v, 4);
    }
    return bytes;
}

inline bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// The directory of file models, made once per process with its external file
// and removed at exit; empty when it cannot be made.
struct FileModelDirectory {
    std::string path;
    FileModelDirectory() {
        char pattern[] = "/tmp/kvx-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        path = pattern;
        auto bytes = externalFileBytes();
        if (!writeFile(path + "/" + kExternalFileName, bytes.data(), bytes.size())) {
            remove();
        }
    }
    ~FileModelDirectory() {
        remove();
    }
    void remove() {
        if (path.empty()) {
            return;
        }
        (void)::unlink((path + "/" + kExternalFileName).c_str());
        (void)::unlink((path + "/model.kvx").c_str());
        (void)::rmdir(path.c_str());
        path.clear();
    }
};

inline const std::string& fileModelDirectory() {
    static FileModelDirectory directory;
    return directory.path;
}

// `model` in the form the file mode reads.
inline std::vector<uint8_t> asFileModel(const std::vector<uint8_t>& model) {
    std::vector<uint8_t> bytes(4);
    ::memcpy(bytes.data(), &kFileMarker, 4);
    bytes.insert(bytes.end(), model.begin(), model.end());
    return bytes;
}

inline void drivePublicApi(const uint8_t* data, size_t size) {
    uint32_t marker = 0;
    if (size >= 4) {
        ::memcpy(&marker, data, 4);
    }
    if (marker == kImageMarker) {
        driveImageProcess(data, size);
        return;
    }
    const bool fromFile = marker == kFileMarker;
    if (fromFile) {
        data += 4;
        size -= 4;
    }
    auto script = splitScript(data, size);
    std::unique_ptr<Interpreter> net;
    if (fromFile) {
        const std::string& dir = fileModelDirectory();
        const std::string path = dir + "/model.kvx";
        if (dir.empty() || !writeFile(path, data, size)) {
            return;
        }
        net.reset(Interpreter::createFromFile(path.c_str()));
    } else {
        net.reset(Interpreter::createFromBuffer(data, size));
    }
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
