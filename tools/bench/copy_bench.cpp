// The strided copies of the raster, each runnable variant.

#include <vector>
#include "Bench.hpp"
#include "backend/cpu/kernels/CopyVariants.hpp"

using namespace VostraKVX;

// Times three copy kernels of each variant whose processor needs are met, under labels that start
// with the variant's name so that results can be compared.
static int runCopy(const kvxbench::Options& options) {
    // 1,048,576 elements per call. The int32 buffers hold twice that, so steps of two stay inside
    // them, and the float buffers hold four floats for each of count blocks.
    const int count = 1 << 20;
    std::vector<int32_t> src((size_t)count * 2), dst((size_t)count * 2);
    std::vector<float> blocks((size_t)count * 4), out((size_t)count * 4);
    kvxbench::forEachRunnableVariant(KVXCopyFamily(), [&](const KernelVariant<CopyKernelSet>& v) {
        const std::string name = v.name;
        kvxbench::measure("copy/" + name + "/strided32 stride 2", options.iterations,
                          [&]() { v.kernels.copyStrided32(dst.data(), src.data(), count, 2, 1); });
        // A stride of 0 in place of the 2 above selects the broadcast case.
        kvxbench::measure("copy/" + name + "/broadcast32", options.iterations,
                          [&]() { v.kernels.copyOrBroadcast32(dst.data(), src.data(), count, 0, 1); });
        kvxbench::measure("copy/" + name + "/addC4", options.iterations,
                          [&]() { v.kernels.addC4WithStride(blocks.data(), out.data(), 4, 4, (size_t)count); });
    });
    return 0;
}

KVX_BENCH_CASE("copy", "strided copies of every runnable copy variant", runCopy);
