// A whole model: load it, fill its inputs, W warm-up runs, then R timed runs
// at the given thread count.
//   kvx_benchmark model --arg MODEL [--arg W] [--arg ops|layers] [--iterations R] [--threads T]
// With "ops" it also prints the time and MFLOP per operator type, with
// "layers" per operator in the order they run, with their shapes.

#include <stdio.h>
#include <stdlib.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <memory>
#include <vector>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/OperatorInfo.hpp>
#include <VostraKVX/Tensor.hpp>
#include "Bench.hpp"

using namespace VostraKVX;

namespace kvxbench {

// Loads a model, feeds it fixed inputs and measures whole inferences, with optional breakdowns by
// operator. runModel reads the arguments and calls timeModel, which the thread benchmark also
// calls from its child processes. timeModel makes the session, fills host copies of the inputs,
// warms up and then times plain runs. The breakdowns come from further runs with callbacks, so the
// callbacks' cost stays out of the minimum, median and mean handed back.
static std::string shapeOf(const Tensor* t) {
    std::string s;
    for (int d = 0; d < t->dimensions(); ++d) {
        s += (d == 0 ? "" : "x") + std::to_string(t->length(d));
    }
    return s;
}

// Returns false when the model can't be loaded, the session can't be created or a warm-up run
// fails. timing is written only at the very end, so a false return leaves it as it was.
bool timeModel(const std::string& path, int threads, int warmups, int iterations, bool perOperator,
               Timing& timing, bool perLayer) {
    std::unique_ptr<Interpreter> net(Interpreter::createFromFile(path.c_str()));
    if (net == nullptr) {
        return false;
    }
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    config.numThread = threads;
    auto session = net->createSession(config);
    if (session == nullptr) {
        return false;
    }
    // Inputs in [-1, 1), the same every run.
    std::vector<std::pair<Tensor*, std::shared_ptr<Tensor>>> inputs;
    for (auto& named : net->getSessionInputAll(session)) {
        std::shared_ptr<Tensor> host(new Tensor(named.second, named.second->getDimensionType(), true));
        auto data = host->host<float>();
        for (size_t i = 0; i < host->usize() / sizeof(float); ++i) {
            // The multiplier scatters neighbouring values: i = 0 gives -1.0 and i = 1 gives 1761 /
            // 1000 - 1 = 0.761.
            data[i] = (float)((i * 2654435761u) % 2000) / 1000.0f - 1.0f;
        }
        inputs.emplace_back(named.second, host);
    }
    // The input copy is part of a run, so the timed figures include it.
    auto runOnce = [&]() {
        for (auto& in : inputs) {
            in.first->copyFromHostTensor(in.second.get());
        }
        return net->runSession(session);
    };
    for (int i = 0; i < warmups; ++i) {
        if (runOnce() != ERROR_NONE) {
            fprintf(stderr, "model: the run of %s failed\n", path.c_str());
            return false;
        }
    }
    std::vector<double> ms;
    // At least one run is made even for zero iterations, because the statistics below read the
    // first and the middle element.
    for (int i = 0; i < std::max(iterations, 1); ++i) {
        auto start = std::chrono::steady_clock::now();
        runOnce();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    if (perLayer) {
        // Operators by name in the order they run: shapes, time, MFLOP.
        struct Row {
            std::string type, shapes;
            double ms = 0, mflop = 0;
        };
        std::vector<std::string> order;
        std::map<std::string, Row> rows;
        // The callback before an operator writes start and inShape, and the one after it reads
        // them. This pairing holds only while operators run one after another.
        std::chrono::steady_clock::time_point start;
        std::string inShape;
        for (int i = 0; i < std::max(iterations, 1); ++i) {
            net->runSessionWithCallBackInfo(
                session,
                [&](const std::vector<Tensor*>& ins, const OperatorInfo*) {
                    inShape = ins.empty() ? "" : shapeOf(ins[0]);
                    start = std::chrono::steady_clock::now();
                    return true;
                },
                [&](const std::vector<Tensor*>& outs, const OperatorInfo* info) {
                    const double ms =
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                    auto it = rows.find(info->name());
                    // The first sight of a name fixes its place in the printout, as the map itself
                    // sorts by name. It also seeds ms with a real time; left at 0, the minimum
                    // below would stay 0. Operators that share a name share one row.
                    if (it == rows.end()) {
                        order.push_back(info->name());
                        it = rows.emplace(info->name(), Row()).first;
                        it->second.type = info->type();
                        it->second.shapes = inShape + " -> " + (outs.empty() ? "" : shapeOf(outs[0]));
                        it->second.ms = ms;
                    }
                    it->second.ms = std::min(it->second.ms, ms);
                    it->second.mflop = info->flops();
                    return true;
                });
        }
        for (auto& name : order) {
            auto& r = rows[name];
            printf("  %-20s %-24s %-32s %8.4f ms %7.2f MFLOP\n", r.type.c_str(), name.c_str(), r.shapes.c_str(),
                   r.ms, r.mflop);
        }
    }
    if (perOperator) {
        // Sums over all operators of a type and all iterations, divided by the iterations when
        // printed. Three operators of 0.2 ms over 10 iterations add up to 6 ms and print as 0.6
        // ms.
        std::map<std::string, std::pair<double, double>> perType;  // ms, MFLOP
        std::chrono::steady_clock::time_point start;
        for (int i = 0; i < std::max(iterations, 1); ++i) {
            net->runSessionWithCallBackInfo(
                session,
                [&](const std::vector<Tensor*>&, const OperatorInfo*) {
                    start = std::chrono::steady_clock::now();
                    return true;
                },
                [&](const std::vector<Tensor*>&, const OperatorInfo* info) {
                    auto& entry = perType[info->type()];
                    entry.first +=
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                    entry.second += info->flops();
                    return true;
                });
        }
        for (auto& e : perType) {
            printf("  %-24s %8.3f ms %9.1f MFLOP per inference\n", e.first.c_str(),
                   e.second.first / std::max(iterations, 1), e.second.second / std::max(iterations, 1));
        }
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) {
        sum += v;
    }
    // The order is minimum, median, mean. For an even count the median is the upper of the two
    // middle values: with 4 runs, the third smallest.
    timing = {ms.front(), ms[ms.size() / 2], sum / (double)ms.size()};
    return true;
}

} // namespace kvxbench

static int runModel(const kvxbench::Options& options) {
    if (options.args.empty()) {
        fprintf(stderr, "model: give the model file with --arg\n");
        return 1;
    }
    // The arguments go by position, so "ops" or "layers" needs a warm-up count before it. atoi
    // turns text that is no number into 0, which means no warm-up.
    const int warmups = options.args.size() > 1 ? atoi(options.args[1].c_str()) : 3;
    const bool perOperator = options.args.size() > 2 && options.args[2] == "ops";
    const bool perLayer = options.args.size() > 2 && options.args[2] == "layers";
    kvxbench::Timing t;
    if (!kvxbench::timeModel(options.args[0], options.threads, warmups, options.iterations, perOperator, t,
                             perLayer)) {
        return 1;
    }
    printf("model %s, %d threads, %d warm-ups: min %.3f ms, median %.3f ms per inference (%d runs)\n",
           options.args[0].c_str(), options.threads, warmups, t.minMs, t.medianMs, std::max(options.iterations, 1));
    return 0;
}

KVX_BENCH_CASE("model", "per-inference min and median of a model (--arg MODEL [--arg WARMUPS])", runModel);
