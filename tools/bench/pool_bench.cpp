// The pool's cost per command: an empty task handed to T threads (default
// 2, 4 and 8), as an execution hands its work to the pool, R times.
//   kvx_benchmark pool [--threads T] [--iterations R]

#include <stdio.h>
#include <algorithm>
#include <chrono>
#include <vector>
#include "Bench.hpp"
#include "backend/cpu/ThreadPool.hpp"

using namespace VostraKVX;

// Measures what it costs to hand an empty task to the thread pool, at several thread counts. Each
// count gets a pool of its own: the old one is destroyed, a new one started, a work slot acquired
// and the pool made active before the first command. The same steps are undone in reverse order
// after the last round.
static int runPool(const kvxbench::Options& options) {
    std::vector<int> counts = {2, 4, 8};
    if (options.threads > 1) {
        counts = {options.threads};
    }
    const int commands = 10000;
    for (int threads : counts) {
        ThreadPool::destroy();
        const int got = ThreadPool::init(threads);
        const int slot = ThreadPool::acquireWorkIndex();
        if (got < threads || slot < 0) {
            fprintf(stderr, "pool: can't start %d threads\n", threads);
            ThreadPool::destroy();
            return 1;
        }
        ThreadPool::active(threads);
        std::function<void(int)> empty = [](int) {};
        std::vector<double> ns;
        for (int r = 0; r < std::max(options.iterations, 1) + 1; ++r) {
            auto start = std::chrono::steady_clock::now();
            for (int c = 0; c < commands; ++c) {
                // std::cref passes a reference to the one empty function, so it isn't copied for
                // each command; it has to outlive the loop.
                ThreadPool::enqueue(ThreadPool::Task(std::function<void(int)>(std::cref(empty)), threads), slot,
                                    threads);
            }
            auto end = std::chrono::steady_clock::now();
            if (r > 0) { // the first round wakes the workers
                // The mean over a round: 25 ms for 10000 commands gives 2500 ns. The extra round
                // in the loop keeps this list from being empty.
                ns.push_back(std::chrono::duration<double, std::nano>(end - start).count() / commands);
            }
        }
        ThreadPool::deactive(threads);
        ThreadPool::releaseWorkIndex(slot);
        ThreadPool::destroy();
        std::sort(ns.begin(), ns.end());
        printf("pool, %d threads: an empty command costs %.0f ns at least, %.0f ns median (%d rounds of %d)\n",
               threads, ns.front(), ns[ns.size() / 2], (int)ns.size(), commands);
    }
    return 0;
}

KVX_BENCH_CASE("pool", "the cost of an empty command on the pool at 2, 4 and 8 threads (or --threads T)", runPool);
