#ifndef KVX_BENCH_BENCH_HPP
#define KVX_BENCH_BENCH_HPP

// kvx_benchmark: cases registered one line each from their own source
// (tools/bench/<case>_bench.cpp):
//
//     static int runMyCase(const kvxbench::Options& options) { ...; return 0; }
//     KVX_BENCH_CASE("my-case", "what it times", runMyCase);
//
// `kvx_benchmark` lists the cases, `kvx_benchmark NAME... [--iterations N]
// [--threads T] [--arg VALUE]...` runs them, `all` runs every case.
// Build the release configuration (the default) for figures.

#include <functional>
#include <string>
#include <vector>
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace kvxbench {

struct Options {
    int iterations = 20;
    int threads = 1;
    std::vector<std::string> args; // values of --arg, in order
};

// Returns 0 on success.
typedef int (*CaseFn)(const Options& options);

struct CaseRegistrar {
    CaseRegistrar(const char* name, const char* summary, CaseFn fn);
};

#define KVX_BENCH_CASE(name, summary, fn) static kvxbench::CaseRegistrar kvxBenchCase_##fn(name, summary, fn)

struct Timing {
    double minMs, medianMs, meanMs;
};

// Runs fn once to warm up, then `iterations` times; prints and returns
// "label: min / median / mean ms".
Timing measure(const std::string& label, int iterations, const std::function<void()>& fn);

// Loads a model, fills its inputs with fixed values, runs it `warmups` times,
// then times `iterations` runs at `threads` threads (with perOperator, also
// prints the time and MFLOP per operator type; with perLayer, the minimum
// time per operator in the order they run). False when it can't run.
bool timeModel(const std::string& path, int threads, int warmups, int iterations, bool perOperator,
               Timing& timing, bool perLayer = false);

// This processor's features.
VostraKVX::KVXFeatureSet features();

// Calls fn(variant) for each variant of `family` this processor can run.
template <typename Kernels, typename Fn>
void forEachRunnableVariant(const VostraKVX::KernelFamily<Kernels>& family, Fn fn) {
    for (size_t i = 0; i < family.count; ++i) {
        if (VostraKVX::KVXHasFeatures(features(), family.variants[i].needs)) {
            fn(family.variants[i]);
        }
    }
}

} // namespace kvxbench

#endif
