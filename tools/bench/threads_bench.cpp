// The card network at 1, 2, 4 and 8 threads, both stored forms (or the models
// given with --arg), side by side with the speed-up over one thread.
//   kvx_benchmark threads [--iterations R] [--arg MODEL]...
// Each count runs in a child process of its own: the process-wide pool keeps
// the size it was first made with, so one process would cap later counts.

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "Bench.hpp"

// Times `model` at `threads` threads in a fresh process; false when it can't.
static bool timeInChild(const std::string& model, int threads, int iterations, kvxbench::Timing& t) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        kvxbench::Timing got{};
        const bool ok = kvxbench::timeModel(model, threads, 3, iterations, false, got);
        const bool sent = ok && write(fds[1], &got, sizeof(got)) == (ssize_t)sizeof(got);
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    const bool read_ok = read(fds[0], &t, sizeof(t)) == (ssize_t)sizeof(t);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return read_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static int runThreads(const kvxbench::Options& options) {
    std::vector<std::string> models = options.args;
    if (models.empty()) {
        models = {KVX_SOURCE_DIR "/data/models/CardDetection.kvx", KVX_SOURCE_DIR "/data/models/CardDetection-nchw.kvx"};
    }
    for (const auto& model : models) {
        double single = 0;
        for (int threads : {1, 2, 4, 8}) {
            kvxbench::Timing t;
            if (!timeInChild(model, threads, options.iterations, t)) {
                fprintf(stderr, "threads: can't run %s at %d threads\n", model.c_str(), threads);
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
