// Cross-backend wrapping: inputs that live on another backend reach each
// execution through copies.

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

// Rebuilds each command list with copies placed around the commands that need them. The tensors to
// run with go into `workInputs` and `workOutputs`, while `inputs` and `outputs` keep the original
// tensors, from which the work lists are filled again on each call.
ErrorCode Pipeline::_wrapCommands(bool forbidReplace) {
    auto& cache = mInfo.first;
    std::shared_ptr<BufferStorage> copyOp;
    auto copyCommand = [&](Backend* backend, Tensor* from, Tensor* to) {
        // Made on first use, then shared by all copy commands of this call.
        if (copyOp == nullptr) {
            copyOp = makeTypeOnlyOpBuffer(OpType_Copy, 32);
        }
        std::shared_ptr<Command> cmd(new Command);
        cmd->execution.reset(WrapExecution::makeCopyExecution(backend, cache.cpuBackend.get()));
        cmd->buffer = copyOp;
        cmd->op = _rootOp(copyOp);
        cmd->workInputs = {from};
        cmd->workOutputs = {to};
        return cmd;
    };
    for (auto& info : mInfo.second) {
        if (info.type == 1 || info.runBuffer.command.empty()) {
            continue;
        }
        auto commands = std::move(info.runBuffer.command);
        info.runBuffer.command.clear();
        for (auto& cmd : commands) {
            // Copies left in the list by an earlier call are dropped, as those still needed are
            // created again below.
            if (_opType(cmd->op) == OpType_Copy) {
                continue;
            }
            auto backend = cmd->execution->backend();
            cmd->workInputs = cmd->inputs;
            for (size_t i = 0; i < cmd->inputs.size(); ++i) {
                auto t = cmd->inputs[i];
                if (!WrapExecution::needWrap(t, backend)) {
                    continue;
                }
                auto des = _des(t);
                // Content that cannot change may be served from the constant cache. A null result
                // falls through to the other ways of copying.
                if (!des->mutableContent) {
                    auto copy = WrapExecution::copyConstCache(t, backend, mConstCopyCache, forbidReplace);
                    if (copy != nullptr) {
                        cmd->workInputs[i] = copy;
                        continue;
                    }
                }
                auto inputCopy = cache.inputCopies.find(t);
                // Inputs the pipeline does not allocate use the copy kept in `inputCopies`. No
                // copy command is added for them; `needCopy` records that the content still has to
                // be transferred.
                if (!mAllocInput && des->usage == TensorDescribe::USAGE_INPUT && inputCopy != cache.inputCopies.end()) {
                    auto& entry = inputCopy->second;
                    if (entry.copy == nullptr || WrapExecution::needWrap(entry.copy, backend)) {
                        entry.owner = WrapExecution::makeCopyTensor(t, backend);
                        entry.copy = entry.owner.get();
                        _des(entry.copy)->usage = TensorDescribe::USAGE_CONSTANT;
                        entry.needAlloc = true;
                        entry.needCopy = true;
                    }
                    cmd->workInputs[i] = entry.copy;
                    // Tested outside the creation branch so that an existing entry still waiting
                    // for memory gets it too. The flag is cleared only after success, so a failed
                    // request stays pending.
                    if (entry.needAlloc) {
                        if (!backend->onAcquireBuffer(entry.copy, Backend::STORAGE_STATIC)) {
                            return ERROR_OUT_OF_MEMORY;
                        }
                        entry.needAlloc = false;
                    }
                    continue;
                }
                // Keyed by descriptor and backend, so all readers of a tensor on one backend share
                // a single copy.
                auto key = std::make_pair(des, backend);
                auto iter = mWrapCache.find(key);
                if (iter == mWrapCache.end()) {
                    std::shared_ptr<Tensor> copy(new Tensor(4, Tensor::DIMENSION_NCHW));
                    iter = mWrapCache
                               .insert(std::make_pair(
                                   key, std::make_pair(std::weak_ptr<TensorDescribe>(
                                                           TensorUtils::getDescribeOrigin(t)->detail),
                                                       copy)))
                               .first;
                }
                auto copy = iter->second.second.get();
                cmd->workInputs[i] = copy;
                // A backend already set means the copy has been arranged. If two commands read t
                // on the same backend, the list becomes copy, first reader, second reader, with no
                // second copy.
                if (TensorUtils::getDescribeOrigin(copy)->backend != nullptr) {
                    continue;
                }
                TensorUtils::copyShape(t, copy, true, true);
                // Constants are copied right here and need no command at run time.
                if (des->usage == TensorDescribe::USAGE_CONSTANT) {
                    _des(copy)->usage = TensorDescribe::USAGE_CONSTANT;
                    if (!WrapExecution::allocAndCopy(backend, t, copy)) {
                        return ERROR_OUT_OF_MEMORY;
                    }
                } else {
                    // Setting the backend marks the copy as arranged for later readers. The copy
                    // command is pushed before the reader itself is, so the data is there when it
                    // runs.
                    TensorUtils::getDescribeOrigin(copy)->backend = backend;
                    info.runBuffer.command.push_back(copyCommand(backend, t, copy));
                }
            }
            // The position matters: input copies are already in the list, and output copies follow
            // below.
            info.runBuffer.command.push_back(cmd);
            cmd->workOutputs = cmd->outputs;
            for (size_t i = 0; i < cmd->outputs.size(); ++i) {
                auto t = cmd->outputs[i];
                if (!WrapExecution::needWrap(t, backend)) {
                    continue;
                }
                // The command writes into `staged` on its own backend, and the copy queued after
                // it moves the result to t. `extras` keeps `staged` alive, as the work lists hold
                // plain pointers.
                std::shared_ptr<Tensor> staged(new Tensor(4, Tensor::DIMENSION_NCHW));
                info.runBuffer.extras.push_back(staged);
                TensorUtils::copyShape(t, staged.get(), true, true);
                cmd->workOutputs[i] = staged.get();
                auto copy = copyCommand(backend, staged.get(), t);
                // With inputs {a, t} and output {t}, where t is wrapped as t2, the command reads
                // and writes t2, and the copy then goes from t2 back to t. Using `staged` here
                // would separate the result from the buffer being updated.
                for (size_t j = 0; j < cmd->inputs.size(); ++j) {
                    if (cmd->inputs[j] == t) {
                        // Written in place: the command writes where it reads.
                        cmd->workOutputs[i] = cmd->workInputs[j];
                        copy->workInputs[0] = cmd->workInputs[j];
                    }
                }
                info.runBuffer.command.push_back(copy);
            }
        }
    }
    return ERROR_NONE;
}

} // namespace VostraKVX
