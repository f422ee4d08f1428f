// One detector frame end to end on a shipped camera frame: the NV21 turn, the
// conversion to RGB, the image process into the network's input, the network,
// the decoding, each step timed alone and then the whole frame.
// --arg network, other (all but the network), turn, rgb, image or decode runs
// only those steps (for instruction counts).

#include <stdio.h>
#include <string>
#include <vector>
#include "Bench.hpp"
#include "detector/BaseCore.hpp"
#include "detector/BaseCoreImpl.hpp"
#include "detector/DetectorUtils.hpp"
#include "detector/ScanState.hpp"
#include "detector/jimgutil/jimgutil.h"
#include "detector/kernels/FrameKernels.hpp"

namespace {

// Times the stages of the card detector on one stored frame. The frame is turned and converted
// once before any timing, so a later stage has its input even when the earlier ones aren't
// selected. The stages share one detector object: prepareInput has to come before runNetwork, and
// runNetwork before decodeOutputs. The medians of the stages beside the network add up in one sum,
// which a full run sets against the network's median.
std::vector<uint8_t> readAll(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

int runDetectorFrame(const kvxbench::Options& options) {
    const std::string steps = options.args.empty() ? "all" : options.args[0];
    const std::string framePath = std::string(KVX_BENCH_FRAMES) + "/card_into_guide/frame_020.nv21";
    const std::vector<uint8_t> nv21 = readAll(framePath);
    const int w = 640, h = 480;
    // NV21 takes 1.5 bytes per pixel, here 460800 bytes. readAll returns an empty vector when the
    // file can't be opened, so a missing frame ends here too.
    if (nv21.size() != (size_t)w * h * 3 / 2) {
        fprintf(stderr, "can't read %s (build the kvx_tool_frames target)\n", framePath.c_str());
        return 1;
    }
    BaseCore core;
    if (!core.Build(KVX_SOURCE_DIR "/data/models", VostraKVX::CV::RGB)) {
        fprintf(stderr, "can't load the card network\n");
        return 1;
    }
    BaseCore::BaseCoreImpl* impl = core.impl();
    std::vector<uint8_t> turned = nv21, rgb((size_t)w * h * 3);
    jimgutil_nv21Rotate(turned.data(), (int)turned.size(), w, h, 90);
    // The quarter turn swaps the sides, so from here on the frame is h wide and w high: 480 x 640.
    jimgutil_NV212RGB(turned.data(), (int)turned.size(), h, w, rgb.data(), (int)rgb.size());
    KelmarshImageStruct image;
    // The struct borrows rgb's memory, so rgb must stay alive and unresized while prepareInput
    // uses it.
    image.data = rgb.data();
    image.width = h;
    image.height = w;
    image.rotation = 90;
    const int n = options.iterations;
    auto wanted = [&](const char* step) {
        return steps == "all" || steps == step || (steps == "other" && std::string(step) != "network");
    };
    double others = 0, network = 0;
    if (wanted("turn")) {
        // Allocated outside the timed lambda, so the turn's time holds no allocation.
        std::vector<uint8_t> frame(nv21.size());
        others += kvxbench::measure("detector/nv21 turn", n, [&]() {
                      quil::turnNv21(nv21.data(), frame.data(), w, h, 90, quil::frameKernels());
                  }).medianMs;
    }
    if (wanted("rgb")) {
        others += kvxbench::measure("detector/nv21 to rgb", n, [&]() {
                      jimgutil_NV212RGB(turned.data(), (int)turned.size(), h, w, rgb.data(), (int)rgb.size());
                  }).medianMs;
    }
    if (wanted("image")) {
        others += kvxbench::measure("detector/image process", n, [&]() { impl->prepareInput(image); }).medianMs;
    }
    // Decoding needs the outputs of a finished run, so the network runs once untimed even when
    // decode is timed alone.
    if (wanted("network") || wanted("decode")) {
        impl->prepareInput(image);
        impl->runNetwork();
    }
    if (wanted("network")) {
        network = kvxbench::measure("detector/network", n, [&]() { impl->runNetwork(); }).medianMs;
    }
    if (wanted("decode")) {
        others += kvxbench::measure("detector/decode", n, [&]() {
                      // A fresh object per iteration keeps results from piling up; creating it
                      // counts in the decode time.
                      nlohmann::json result = nlohmann::json::object();
                      impl->decodeOutputs(result);
                  }).medianMs;
    }
    // The ratio needs both sums, which a partial run leaves at zero. With 1.5 ms for the others
    // and 6 ms for the network it prints 25.0 %.
    if (steps == "all") {
        // As the JNI layer runs it: the frame's buffers kept across frames.
        quil::ScanState scan;
        quil::FrameBuffers buffers;
        kvxbench::measure("detector/frame end to end", n, [&]() {
            quil::processFrame(core, scan, nv21.data(), (long long)nv21.size(), w, h, 90, nullptr, &buffers);
        });
        printf("detector: everything beside the network costs %.1f %% of the network's time\n",
               100.0 * others / network);
    }
    return 0;
}

} // namespace

KVX_BENCH_CASE("detector-frame", "one card-detector frame: turn, RGB, image process, network, decode",
               runDetectorFrame);
