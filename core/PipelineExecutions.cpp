// Execution creation: every command gets its execution from the backend, or
// from the CPU companion when the backend cannot make one.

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

// Asks the runtime which operators are slow to create. With at least one, it drops all executions,
// offers the slow operators for background tuning and puts a CPU backend in place of the main one.
// It returns false, with nothing changed, when none is slow.
bool Pipeline::_fallBackToCpu() {
    auto& cache = mInfo.first;
    std::vector<Schedule::OpCacheInfo> slow;
    int count = 0;
    for (auto& info : mInfo.second) {
        if (info.type == 1) {
            continue;
        }
        for (auto& cmd : info.runBuffer.command) {
            bool slowToCreate = false;
            mRuntime->onEstimateOp(cmd->inputs, cmd->outputs, cmd->op, &slowToCreate);
            if (slowToCreate) {
                Schedule::OpCacheInfo copy;
                copy.op = info.op;
                copy.inputs = info.inputs;
                copy.outputs = info.outputs;
                copy.type = info.type;
                // The list holds shared pointers, so the copy names the same Command objects, and
                // the reset of executions below shows there too.
                copy.runBuffer.command = info.runBuffer.command;
                slow.emplace_back(std::move(copy));
                count++;
                // An operator counts once however many slow commands it has. With a limit of 5 the
                // scan ends at the fifth slow operator.
                break;
            }
        }
        if (count >= mTuning.tuningOpLimit) {
            break;
        }
    }
    if (count < 1) {
        return false;
    }
    KVX_PRINT("Turn back to cpu\n");
    // Executions and tensor memory belong to the old backend, so they are let go before it is
    // replaced.
    for (auto& info : mInfo.second) {
        info.executionCache.clear();
        for (auto& cmd : info.runBuffer.command) {
            cmd->execution.reset();
            releaseCommandTensors(cmd.get());
        }
    }
    if (!mRuntime->hasAsyncWork()) {
        startAsyncTuning(slow);
    }
    // The result may be null even though the function returns true, so allocMemory tests the
    // backend before using it.
    cache.backend.reset(mCpuRuntime->onCreate(nullptr, nullptr));
    return true;
}

// Visits the operators that were recomputed, or all of them with `visitAll`, and fills in missing
// executions. An existing execution is kept.
ErrorCode Pipeline::_createExecutions(bool visitAll) {
    auto& cache = mInfo.first;
    FileLoader loader(mExternalFile.c_str(), false);
    for (auto& info : mInfo.second) {
        if (info.type == 1) {
            continue;
        }
        bool visit = visitAll || info.resizeCache.recomputed;
        if (!visit) {
            // Commands left without an execution (a fall-back dropped them) get one again.
            for (auto& cmd : info.runBuffer.command) {
                if (cmd->execution == nullptr) {
                    visit = true;
                    break;
                }
            }
        }
        if (!visit) {
            continue;
        }
        for (auto& cmd : info.runBuffer.command) {
            bool fromCache = false;
            if (cmd->execution == nullptr) {
                // Encoding makes new commands, but the cache is kept per operator and keyed by op,
                // so an execution made earlier can serve the new command.
                auto iter = info.executionCache.find(cmd->op);
                if (iter != info.executionCache.end()) {
                    cmd->execution = iter->second;
                    fromCache = true;
                } else {
                    std::shared_ptr<BufferStorage> rebuilt;
                    auto execution = OpCommonUtils::createExecutionWithExternal(
                        cache.backend.get(), cmd->inputs, cmd->outputs, cmd->op, &loader, rebuilt);
                    if (execution == nullptr) {
                        execution = OpCommonUtils::createExecutionWithExternal(
                            cache.cpuBackend.get(), cmd->inputs, cmd->outputs, cmd->op, &loader, rebuilt);
                    }
                    if (execution == nullptr) {
                        if (cache.printCreateErrors) {
                            KVX_PRINT("Create execution error : %d\n", _opType(cmd->op));
                        }
                        return ERROR_NOT_SUPPORTED;
                    }
                    cmd->execution.reset(execution);
                    // The execution may refer to the rebuilt op, so the pipeline holds its buffer
                    // beyond this loop.
                    if (rebuilt != nullptr) {
                        mRebuiltBuffers.push_back(rebuilt);
                    }
                }
            }
            // Tested before the insertion below, so an execution that failed to construct never
            // enters the cache through here.
            if (!cmd->execution->constructedOk) {
                cmd->execution.reset();
                return ERROR_OUT_OF_MEMORY;
            }
            int type = _opType(cmd->op);
            // Only a command without a buffer of its own is cached, because the key is the bare op
            // pointer. Binary and raster operators are left out as well.
            if (!fromCache && cmd->buffer == nullptr && type != OpType_BinaryOp && type != OpType_Raster) {
                info.executionCache.insert(std::make_pair(cmd->op, cmd->execution));
            }
        }
    }
    return ERROR_NONE;
}

} // namespace VostraKVX
