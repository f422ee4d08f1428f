// The card network at 1, 2, 4 and 8 threads, both stored forms (or the models
// given with --arg), side by side with the speed-up over one thread.
//   kvx_benchmark threads [--iterations R] [--arg MODEL]...

#include <stdio.h>
#include <string>
#include <vector>
#include "Bench.hpp"

static int runThreads(const kvxbench::Options& options) {
    std::vector<std::string> models = options.args;
    if (models.empty()) {
        models = {KVX_SOURCE_DIR "/data/models/CardDetection.kvx", KVX_SOURCE_DIR "/data/models/CardDetection-nchw.kvx"};
    }
    for (const auto& model : models) {
        double single = 0;
        for (int threads : {1, 2, 4, 8}) {
            kvxbench::Timing t;
            if (!kvxbench::timeModel(model, threads, 3, options.iterations, false, t)) {
                fprintf(stderr, "threads: can't run %s\n", model.c_str());
                return 1;
            }
            if (threads == 1) {
                single = t.minMs;
            }
            printf("%s, %d threads: min %.3f ms, median %.3f ms, %.2fx one thread (by minimum)\n", model.c_str(),
                   threads, t.minMs, t.medianMs, single / t.minMs);
        }
    }
    return 0;
}

KVX_BENCH_CASE("threads", "the card network, both forms, at 1, 2, 4 and 8 threads (--arg MODEL...)", runThreads);
