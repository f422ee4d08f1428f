/*
 * Command-line driver for the benchmarks. Each KVX_BENCH_CASE builds a static CaseRegistrar that
 * puts its function in the map behind cases() before main looks anything up. main reads the whole
 * command line first, so options apply to every named case wherever they stand, then runs the
 * cases in the order given. The cases call back into measure for their timings.
 */
#include "Bench.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <algorithm>
#include <chrono>
#include <map>

namespace kvxbench {

namespace {

struct Case {
    const char* summary;
    CaseFn fn;
};

std::map<std::string, Case>& cases() {
    // A local static is built on first use, so registrars in other source files can add to the map
    // whatever order static initialization takes.
    static std::map<std::string, Case> all;
    return all;
}

void usage() {
    printf("usage: kvx_benchmark CASE... [--iterations N] [--threads T] [--arg VALUE]...\ncases:\n");
    printf("  %-16s %s\n", "all", "every case below");
    for (auto& c : cases()) {
        printf("  %-16s %s\n", c.first.c_str(), c.second.summary);
    }
}

} // namespace

CaseRegistrar::CaseRegistrar(const char* name, const char* summary, CaseFn fn) {
    cases()[name] = {summary, fn};
}

Timing measure(const std::string& label, int iterations, const std::function<void()>& fn) {
    // This untimed call warms up caches and lazy setup, so fn runs one time more than is reported.
    fn();
    std::vector<double> ms;
    for (int i = 0; i < std::max(iterations, 1); ++i) {
        auto start = std::chrono::steady_clock::now();
        fn();
        auto end = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) {
        sum += v;
    }
    // With an even count the median is the upper of the two middle values: for 20 runs it is
    // ms[10], the eleventh smallest.
    Timing t = {ms.front(), ms[ms.size() / 2], sum / (double)ms.size()};
    printf("%s: %.4f / %.4f / %.4f ms (min / median / mean of %d)\n", label.c_str(), t.minMs, t.medianMs, t.meanMs,
           (int)ms.size());
    return t;
}

VostraKVX::KVXFeatureSet features() {
    static const VostraKVX::KVXFeatureSet value = VostraKVX::KVXProcessorFeatures();
    return value;
}

} // namespace kvxbench

int main(int argc, char** argv) {
    kvxbench::Options options;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (strcmp(argv[i], "--iterations") == 0 && hasValue) {
            options.iterations = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--threads") == 0 && hasValue) {
            options.threads = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--arg") == 0 && hasValue) {
            // The value is taken whatever it looks like, so it may start with a dash.
            options.args.push_back(argv[++i]);
        } else if (argv[i][0] == '-') {
            // An unknown option ends up here, and so does a known one that comes last without its
            // value.
            kvxbench::usage();
            return 2;
        } else {
            names.push_back(argv[i]);
        }
    }
    if (names.empty()) {
        kvxbench::usage();
        return 0;
    }
    if (names.size() == 1 && names[0] == "all") {
        names.clear();
        for (auto& c : kvxbench::cases()) {
            names.push_back(c.first);
        }
    }
    int failures = 0;
    for (auto& name : names) {
        auto found = kvxbench::cases().find(name);
        if (found == kvxbench::cases().end()) {
            fprintf(stderr, "kvx_benchmark: no case \"%s\"\n", name.c_str());
            kvxbench::usage();
            return 2;
        }
        printf("== %s\n", name.c_str());
        // A failing case doesn't stop the later ones; it only turns the exit status into 1. Status
        // 2 is kept for usage errors.
        if (found->second.fn(options) != 0) {
            fprintf(stderr, "kvx_benchmark: case \"%s\" failed\n", name.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
