// Asynchronous tuning of executions that are slow to create.

#include "core/Pipeline.hpp"

#include <stdio.h>
#include <algorithm>
#include <set>
#include "core/FileLoader.hpp"
#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"
#include "core/WrapExecution.hpp"
#include "core/PipelineInternal.hpp"

namespace VostraKVX {


// Swaps each tensor in the list for a clone with the same type, shape and regions. Sharing
// `clones` across calls keeps the links between commands: if one writes t and the next reads t,
// both end up with the same clone.
void cloneTensorList(std::map<Tensor*, std::shared_ptr<Tensor>>& clones, std::vector<Tensor*>& list) {
    for (auto& t : list) {
        auto iter = clones.find(t);
        if (iter != clones.end()) {
            t = iter->second.get();
            continue;
        }
        std::shared_ptr<Tensor> clone(new Tensor(4, Tensor::DIMENSION_NCHW));
        clone->buffer().type = t->getType();
        TensorUtils::copyShape(t, clone.get(), true, false);
        _des(clone.get())->regions = _des(t)->regions;
        clones[t] = clone;
        // A clone is also its own key, so meeting it again in a list leaves it in place instead of
        // cloning it twice.
        clones[clone.get()] = clone;
        t = clone.get();
    }
}

namespace {
// Everything the task needs on its own thread. `clones` owns the tensors that the commands in
// `ops` point to, while `pipeline` and `stop` are plain pointers whose targets must outlive the
// task.
struct TuningJob {
    Pipeline* pipeline;
    std::vector<Schedule::OpCacheInfo> ops;
    std::map<Tensor*, std::shared_ptr<Tensor>> clones;
    std::shared_ptr<Backend> backend;
    std::atomic_bool* stop;
};

// Creates and resizes each execution once, then discards it without running it. Returns 0 after
// going through all commands, or -1 when stopped or when a resize or buffer request fails.
int asyncTuningTask(std::shared_ptr<TuningJob> job) {
    std::vector<std::shared_ptr<BufferStorage>> kept;
    std::shared_ptr<Backend> backend = std::move(job->backend);
    FileLoader loader(job->pipeline->externalFile().c_str(), false);
    backend->onReleaseDynamicBuffers();
    backend->onResizeBegin();
    for (auto& info : job->ops) {
        if (info.type == 1) {
            continue;
        }
        for (auto& cmd : info.runBuffer.command) {
            // The flag is read once per command, so a stop request waits for the command in
            // progress.
            if (job->stop->load(std::memory_order_acquire)) {
                return -1;
            }
            job->pipeline->runtime()->onPrepareOp(cmd->inputs, cmd->outputs, cmd->op);
            std::shared_ptr<BufferStorage> rebuilt;
            std::unique_ptr<Execution> execution(OpCommonUtils::createExecutionWithExternal(
                backend.get(), cmd->inputs, cmd->outputs, cmd->op, &loader, rebuilt));
            // An operator the backend cannot create is skipped and does not fail the task.
            if (execution == nullptr) {
                continue;
            }
            if (rebuilt != nullptr) {
                kept.push_back(rebuilt);
            }
            std::vector<Tensor*> acquired;
            bool ok = true;
            // Only successful requests enter `acquired`. If the third of three tensors fails, the
            // first two are released below, onResize is skipped and the task returns -1.
            for (auto list : {&cmd->inputs, &cmd->outputs}) {
                for (auto t : *list) {
                    if (!backend->onAcquireBuffer(t, Backend::STORAGE_DYNAMIC)) {
                        ok = false;
                        break;
                    }
                    acquired.push_back(t);
                }
                if (!ok) {
                    break;
                }
            }
            ErrorCode code = ok ? execution->onResize(cmd->inputs, cmd->outputs) : ERROR_OUT_OF_MEMORY;
            for (auto t : acquired) {
                _dropMemory(t);
            }
            execution.reset();
            if (code != ERROR_NONE) {
                return -1;
            }
        }
    }
    backend->onResizeEnd();
    return 0;
}
} // namespace

// Takes over `slow` and leaves it empty. Commands are rebuilt around cloned tensors, so the
// buffers the task acquires and drops are never attached to the pipeline's own tensors.
void Pipeline::startAsyncTuning(std::vector<Schedule::OpCacheInfo>& slow) {
    std::shared_ptr<TuningJob> job(new TuningJob);
    for (auto& info : slow) {
        if (info.type == 1) {
            continue;
        }
        for (auto& cmd : info.runBuffer.command) {
            std::shared_ptr<Command> fresh(new Command);
            fresh->op = cmd->op;
            fresh->inputs = cmd->inputs;
            fresh->outputs = cmd->outputs;
            fresh->buffer = _opType(cmd->op) == OpType_Raster ? mContext->rasterOp() : cmd->buffer;
            cloneTensorList(job->clones, fresh->inputs);
            cloneTensorList(job->clones, fresh->outputs);
            // This replaces the pointer in the list; the original Command object keeps its
            // tensors.
            cmd = fresh;
        }
    }
    // Cleared before the launch, or a flag left set by an earlier stop would end the task at its
    // first command.
    mRuntime->stopAsyncWork.store(false, std::memory_order_release);
    job->pipeline = this;
    job->ops = std::move(slow);
    slow.clear();
    job->backend = mInfo.first.backend;
    job->stop = &mRuntime->stopAsyncWork;
    // The future must be handed on: the destructor of one from std::async waits for the task, so
    // dropping it here would block the caller.
    mRuntime->setAsyncWork(std::async(std::launch::async, asyncTuningTask, job));
}

} // namespace VostraKVX
