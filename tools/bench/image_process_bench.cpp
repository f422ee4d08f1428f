// The card detector's own conversion: a 480 x 640 RGB frame scaled by its
// longer side into a 1 x 3 x 320 x 320 BGR float tensor (NCHW, through the
// packed staging tensor), bilinear, edge fill, normalised. `--arg fractional`
// scales by 1.37 instead, so that every pixel is interpolated.

#include <memory>
#include <string>
#include <vector>
#include <VostraKVX/ImageProcess.hpp>
#include "Bench.hpp"

using namespace VostraKVX;

static int runImageProcess(const kvxbench::Options& options) {
    const int iw = 480, ih = 640;
    std::vector<uint8_t> frame((size_t)iw * ih * 3);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = (uint8_t)(i * 7 + (i >> 9));
    }
    CV::ImageProcess::Config config;
    config.filter = CV::ImageProcess::BILINEAR;
    config.srcFormat = CV::RGB;
    config.dstFormat = CV::BGR;
    config.edge = CV::ImageProcess::FILL;
    const float mean[3] = {103.94f, 116.78f, 123.68f}, normal[3] = {0.017f, 0.017f, 0.017f};
    for (int i = 0; i < 3; ++i) {
        config.mean[i] = mean[i];
        config.scale[i] = normal[i];
    }
    std::unique_ptr<CV::ImageProcess> process(CV::ImageProcess::create(config));
    const bool fractional = !options.args.empty() && options.args[0] == "fractional";
    const float scale = fractional ? 1.37f : (float)ih / 320.0f;
    CV::Matrix matrix;
    matrix.setScale(scale, scale);
    process->setMatrix(matrix);
    std::unique_ptr<Tensor> input(Tensor::create<float>({1, 3, 320, 320}, nullptr, Tensor::DIMENSION_NCHW));
    ErrorCode code = ERROR_NONE;
    kvxbench::measure(std::string("image-process/rgb480x640-bgr320x320") + (fractional ? "/fractional" : ""),
                      options.iterations,
                      [&]() { code = (ErrorCode)(code | process->convert(frame.data(), iw, ih, 0, input.get())); });
    return code == ERROR_NONE ? 0 : 1;
}

KVX_BENCH_CASE("image-process", "the detector's frame conversion (RGB to normalised BGR NCHW floats)",
               runImageProcess);
