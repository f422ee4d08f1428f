// The float element-wise kernels (binary ADD, MAXIMUM, the exponential-based
// unary codes), each runnable variant.

#include <vector>
#include "Bench.hpp"
#include "backend/cpu/kernels/ElementwiseVariants.hpp"

using namespace VostraKVX;

// Runs the binary and unary float kernels of each runnable variant over the same 1048576 floats.
// Kernels are looked up by operation code before the timing starts, so the lookup costs nothing in
// the result. The inputs are filled once and the output buffer is reused by all the calls.
static int runElementwise(const kvxbench::Options& options) {
    const int count = 1 << 20;
    std::vector<float> a(count), b(count), out(count);
    for (int i = 0; i < count; ++i) {
        // a runs from -4.0 to 5.6 and b from -2.0 to 2.4. The periods 97 and 89 share no factor,
        // so a pair of values repeats only after 8633 elements.
        a[i] = (float)(i % 97) * 0.1f - 4.0f;
        b[i] = (float)(i % 89) * 0.05f - 2.0f;
    }
    kvxbench::forEachRunnableVariant(KVXElementwiseFamily(), [&](const KernelVariant<ElementwiseKernelSet>& v) {
        const std::string name = v.name;
        for (int op : {0, 9}) {
            auto fn = v.kernels.selectBinaryFloatFunction(op);
            kvxbench::measure("elementwise/" + name + (op == 0 ? "/add" : "/maximum") + " 1M", options.iterations,
                              [&]() { fn(out.data(), a.data(), b.data(), count, -1); });
        }
        const char* names[] = {"exp", "sigmoid", "tanh"};
        const int codes[] = {7, 29, 30};
        for (int k = 0; k < 3; ++k) {
            auto fn = v.kernels.selectUnaryFloatFunction(codes[k], 0);
            kvxbench::measure("elementwise/" + name + "/" + names[k] + " 1M", options.iterations,
                              [&]() { fn(out.data(), a.data(), (size_t)count); });
        }
    });
    return 0;
}

KVX_BENCH_CASE("elementwise", "binary and exponential-based unary kernels of every runnable variant", runElementwise);
