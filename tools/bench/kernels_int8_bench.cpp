// The 8-bit tiles and depthwise lines of every runnable variant on the card
// network's layer shapes, one call timed over a whole plane of columns.
//   kvx_benchmark int8-kernels [--iterations R]

#include <stdio.h>
#include <string>
#include <vector>
#include "Bench.hpp"
#include "backend/cpu/kernels/DepthwiseInt8Variants.hpp"
#include "backend/cpu/kernels/GemmInt8Variants.hpp"

using namespace VostraKVX;

namespace {

// Times 8-bit matrix tiles and 3x3 depthwise lines for each runnable variant and turns the fastest
// run into a multiply-accumulate rate. runInt8Kernels walks the variants and hands each to
// timeTiles or timeDepthwise with a layer shape. Both fill their buffers with fixed patterns,
// point a QuantPostParams at local arrays and call the kernel in a loop. Those arrays must outlive
// the timing, as the struct holds bare pointers to them.
struct TileShape {
    int inputs, outputs, columns;
};

// The tiles over `columns` columns of a 1x1 layer: int8 in, int8 out.
void timeTiles(const KernelVariant<GemmInt8KernelSet>& v, const TileShape& s, int iterations) {
    int unit, srcUnit, tileColumns;
    v.kernels.gemmShape(&unit, &srcUnit, &tileColumns);
    // Partial blocks are rounded up, since a kernel works on whole ones. Were unit and srcUnit 8
    // and tileColumns 10, the shape 48->16 over 6400 columns would give 6 steps, 4 quads, 2 groups
    // and 640 tiles.
    const int steps = (s.inputs + srcUnit - 1) / srcUnit;
    const int quads = (s.outputs + 3) / 4;
    const int groups = (4 * quads + unit - 1) / unit;
    const int tiles = (s.columns + tileColumns - 1) / tileColumns;
    std::vector<int8_t> src((size_t)tiles * steps * tileColumns * srcUnit);
    std::vector<int8_t> weight((size_t)groups * unit * steps * srcUnit);
    for (size_t i = 0; i < src.size(); ++i) {
        // The values cover -127 to 127 and never reach -128; i = 10 gives 370 % 255 - 127 = -12.
        src[i] = (int8_t)((i * 37) % 255 - 127);
    }
    for (size_t i = 0; i < weight.size(); ++i) {
        weight[i] = (int8_t)((i * 7919) % 255 - 127);
    }
    // One entry per output channel, with the count rounded up to whole quads.
    std::vector<float> scale(4 * quads, 0.001f), wbt(4 * quads, 0.01f), bias(4 * quads, 0.5f);
    std::vector<float> sums(tileColumns, 1.0f);
    QuantPostParams post;
    post.scale = scale.data();
    post.weightBiasTerms = wbt.data();
    post.bias = bias.data();
    post.inputSums = sums.data();
    post.int8Output = 1;
    post.minValue = -128;
    post.maxValue = 127;
    post.weightBlocks = 1;
    // The distance from one quad of output channels to the next: four bytes for each column of a
    // tile.
    const size_t dstStep = (size_t)tileColumns * 4;
    std::vector<int8_t> dst(dstStep * quads);
    char label[128];
    snprintf(label, sizeof(label), "int8-gemm/%s/1x1 %d->%d over %d columns", v.name, s.inputs, s.outputs,
             s.columns);
    auto t = kvxbench::measure(label, iterations, [&]() {
        // The source moves on by one tile per call, while the weights and the small output buffer
        // are reused, so each tile overwrites the last one's output.
        for (int x = 0; x < tiles; ++x) {
            v.kernels.gemmTile(dst.data(), src.data() + (size_t)x * steps * tileColumns * srcUnit, weight.data(),
                               steps, dstStep, quads, &post, (size_t)tileColumns);
        }
    });
    const double macs = (double)s.inputs * s.outputs * s.columns;
    // Milliseconds times 1e6 are nanoseconds, and operations per nanosecond are GMAC/s. 384->96
    // over 400 columns is 14745600 MACs, so 0.1 ms prints 147.5.
    printf("  %.1f GMAC/s\n", macs / (t.minMs * 1e6));
}

// A 3x3 depthwise line of `width` pixels of 16 channels, `rows` times.
void timeDepthwise(const KernelVariant<DepthwiseInt8KernelSet>& v, int width, int stride, int rows,
                   int iterations) {
    // Source pixels that a 3-wide window touches without padding: 40 outputs at stride 2 need 39 *
    // 2 + 3 = 81.
    const int rowPixels = (width - 1) * stride + 3;
    std::vector<int8_t> src((size_t)rowPixels * 3 * 16), weight(9 * 16), dst((size_t)width * 16);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = (int8_t)((i * 37) % 255 - 127);
    }
    for (size_t i = 0; i < weight.size(); ++i) {
        weight[i] = (int8_t)((i * 7919) % 255 - 127);
    }
    int32_t biasInt32[16] = {};
    float scale[16];
    for (int c = 0; c < 16; ++c) {
        scale[c] = 0.001f;
    }
    QuantPostParams post;
    post.scale = scale;
    post.biasInt32 = biasInt32;
    post.minValue = -128;
    post.maxValue = 127;
    char label[128];
    snprintf(label, sizeof(label), "int8-depthwise/%s/3x3 s%d, %d rows of %d pixels", v.name, stride, rows, width);
    auto t = kvxbench::measure(label, iterations, [&]() {
        for (int r = 0; r < rows; ++r) {
            // The steps count int8 values: 16 * stride to the next window, 16 * rowPixels to the
            // next source row. The same line is computed again for each row.
            v.kernels.depthwiseLine(dst.data(), src.data(), weight.data(), &post, (size_t)width,
                                    (size_t)16 * stride, 3, 3, 16, (size_t)16 * rowPixels, nullptr);
        }
    });
    printf("  %.1f GMAC/s\n", 9.0 * 16 * width * rows / (t.minMs * 1e6));
}

} // namespace

static int runInt8Kernels(const kvxbench::Options& options) {
    // The column counts are square planes: 80 x 80, 40 x 40, 20 x 20 and 10 x 10.
    const TileShape shapes[] = {{16, 64, 6400}, {48, 16, 6400}, {96, 24, 1600}, {384, 96, 400}, {768, 192, 100}};
    kvxbench::forEachRunnableVariant(KVXGemmInt8Family(), [&](const KernelVariant<GemmInt8KernelSet>& v) {
        for (auto& s : shapes) {
            timeTiles(v, s, options.iterations);
        }
    });
    kvxbench::forEachRunnableVariant(KVXDepthwiseInt8Family(), [&](const KernelVariant<DepthwiseInt8KernelSet>& v) {
        // 80 x 80 planes of 64 channels: 4 channel blocks of 80 rows.
        timeDepthwise(v, 80, 1, 320, options.iterations);
        timeDepthwise(v, 40, 2, 320, options.iterations);
    });
    return 0;
}

KVX_BENCH_CASE("int8-kernels", "8-bit tiles and depthwise lines of every runnable variant on the card layers",
               runInt8Kernels);
