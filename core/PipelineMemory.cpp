// Memory planning: which tensors get memory from which backend, when it is
// released, and the plan of each allocation group.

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


// Only an output can become static, and only when the pipeline was told to keep outputs so.
// Inputs, constants and trainable tensors ask for exclusive dynamic storage, and everything else
// takes plain dynamic storage.
static Backend::StorageType _storageOf(const Tensor* t, bool outputStatic) {
    switch (_des(t)->usage) {
        case TensorDescribe::USAGE_OUTPUT:
            return outputStatic ? Backend::STORAGE_STATIC : Backend::STORAGE_DYNAMIC;
        case TensorDescribe::USAGE_INPUT:
        case TensorDescribe::USAGE_CONSTANT:
        case TensorDescribe::USAGE_TRAINABLE:
            return Backend::STORAGE_DYNAMIC_EXCLUSIVE;
        default:
            return Backend::STORAGE_DYNAMIC;
    }
}

// True means that the tensor needs nothing more here, which includes a tensor of another group and
// one that already holds a memory object. False comes only from a backend that refuses the buffer.
static bool _allocTensor(Tensor* t, Backend* backend, bool outputStatic, int group, bool emptyAllowed) {
    auto storage = _storageOf(t, outputStatic);
    if (_des(t)->allocGroup != group || TensorUtils::getDescribeOrigin(t)->memory.get() != nullptr) {
        return true;
    }
    // The executions that run beside empty tensors (looping over the empty
    // extent, leaving an empty output unwritten) need no memory for them, and a
    // backend gives none of 0 bytes. Any other command's empty tensor is refused
    // as the backend refuses it: its execution would be handed no memory.
    if (emptyAllowed && t->usize() == 0) {
        return true;
    }
    TensorUtils::setLinearLayout(t);
    return backend->onAcquireBuffer(t, storage);
}

// The plan just released gave the addresses of the tensors that hold no memory
// object, and they die with it. A tensor that no command names any more (a net
// input whose reader's regions all fell outside it, the output of an operator
// left without commands) must not keep an address into memory the new plan
// reuses or frees: it is planned again, or an input gets memory of its own from
// the session. Inputs of another owner (a caller's memory) are left alone.
static void _forgetPlannedAddresses(Schedule::PipelineInfo& pipeline) {
    const Backend* owners[2] = {pipeline.first.backend.get(), pipeline.first.cpuBackend.get()};
    for (auto& info : pipeline.second) {
        for (auto list : {&info.inputs, &info.outputs}) {
            for (auto t : *list) {
                if (t == nullptr) {
                    continue;
                }
                auto origin = TensorUtils::getDescribeOrigin(t);
                auto usage  = _des(t)->usage;
                // A tensor with a memory object still has a valid address, and constants and
                // trainable tensors keep theirs. Storage that did not come from a backend is not
                // part of the plan.
                if (origin->memory.get() != nullptr || _des(t)->storageKind != TensorDescribe::MEMORY_FROM_BACKEND ||
                    usage == TensorDescribe::USAGE_CONSTANT || usage == TensorDescribe::USAGE_TRAINABLE) {
                    continue;
                }
                const bool owned = origin->backend == owners[0] || origin->backend == owners[1];
                // An output whose memory the geometry pass dropped has no backend any more.
                const bool dropped = origin->backend == nullptr && usage != TensorDescribe::USAGE_INPUT;
                if (owned || dropped) {
                    t->buffer().host = nullptr;
                }
            }
        }
    }
}

// Prepares the encoded commands to run: executions first, because they decide which backend owns a
// tensor, then release of the old plan, choice of owners, wrapping of tensors between backends,
// and the plan for group 0. An error in any step is returned at once.
ErrorCode Pipeline::allocMemory(bool firstMalloc, bool forbidReplace) {
    auto& cache = mInfo.first;
    if (!firstMalloc && OpCommonUtils::supportDynamicInputMemory(cache.backend->type()) && !cache.alwaysRecreate) {
        return ERROR_NONE;
    }
    bool fellBack = false;
    if (cache.backend->type() != FORWARD_CPU && cache.backend->type() != (int)KVX_KIND_HOST_EXTENSION && mTuning.fallbackEnabled) {
        fellBack = _fallBackToCpu();
        if (fellBack && cache.backend == nullptr) {
            KVX_PRINT("Can't create the CPU backend to fall back to\n");
            return ERROR_OUT_OF_MEMORY;
        }
    }
    // After a fall-back all operators are visited, since their executions were just dropped.
    auto code = _createExecutions(fellBack);
    if (code != ERROR_NONE) {
        return code;
    }
    cache.backend->onReleaseDynamicBuffers();
    cache.cpuBackend->onReleaseDynamicBuffers();
    _forgetPlannedAddresses(mInfo);
    // The first pass clears the owner of each tensor without a memory object, and the second gives
    // it to the first command that names it. In a single pass a later command would clear the
    // owner an earlier one had just set. A tensor written by a CPU command and read by one on the
    // main backend thus belongs to the CPU backend.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& info : mInfo.second) {
            if (info.type == 1) {
                continue;
            }
            for (auto& cmd : info.runBuffer.command) {
                if (_opType(cmd->op) == OpType_Copy) {
                    continue;
                }
                auto owner = cmd->execution->backend();
                auto visit = [&](Tensor* t) {
                    auto origin = TensorUtils::getDescribeOrigin(t);
                    if (origin->memory.get() != nullptr) {
                        return;
                    }
                    if (pass == 0) {
                        origin->backend = nullptr;
                    } else if (origin->backend == nullptr) {
                        origin->backend = owner;
                    }
                };
                // Without mAllocInput, a tensor that is only read keeps the owner it has.
                if (mAllocInput) {
                    for (auto t : cmd->inputs) {
                        visit(t);
                    }
                }
                for (auto t : cmd->outputs) {
                    visit(t);
                }
            }
        }
    }
    // Copies made for the previous plan lose their owner and memory before the commands are
    // wrapped again. The copy of a constant whose content is unchanged stays valid and is kept,
    // and an entry whose source tensor is gone is passed over.
    for (auto& iter : mWrapCache) {
        auto source = iter.second.first.lock();
        if (source == nullptr) {
            continue;
        }
        if (source->usage == TensorDescribe::USAGE_CONSTANT && (source->passFlags & TensorDescribe::PASS_CONTENT_UNCHANGED) != 0) {
            continue;
        }
        auto copy = iter.second.second.get();
        TensorUtils::getDescribeOrigin(copy)->backend = nullptr;
        _dropMemory(copy);
    }
    code = _wrapCommands(forbidReplace);
    if (code != ERROR_NONE) {
        return code;
    }
    return allocTensors(0, mAllocInput);
}

void Pipeline::_dropDynamicMemory() {
    // After a failed resize no dynamic memory may outlive the plan it came from.
    for (auto& info : mInfo.second) {
        for (auto& cmd : info.runBuffer.command) {
            for (auto list : {&cmd->workInputs, &cmd->workOutputs}) {
                for (auto t : *list) {
                    // Unlike releaseCommandTensors, this also drops the memory of net inputs.
                    // Constants, trainable tensors, static outputs and memory owned by the host
                    // stay.
                    auto usage = _des(t)->usage;
                    if (usage == TensorDescribe::USAGE_CONSTANT || usage == TensorDescribe::USAGE_TRAINABLE ||
                        (usage == TensorDescribe::USAGE_OUTPUT && mOutputStatic)) {
                        continue;
                    }
                    if (_des(t)->storageKind == TensorDescribe::MEMORY_OWNED_HOST) {
                        continue;
                    }
                    _dropMemory(t);
                }
            }
        }
    }
}

// Plays through the commands in running order to plan memory: it acquires what a command needs,
// resizes its execution, and drops each input after its last use so that later commands can take
// the space. The order of acquiring and dropping is therefore what decides which tensors may share
// memory.
ErrorCode Pipeline::allocTensors(int group, bool allocInput) {
    auto& cache = mInfo.first;
    // The counters are set to zero for all commands before any is counted, since one tensor may be
    // read by several. A tensor read by the third and fifth commands starts at 2, falls to 1 after
    // the third and is released after the fifth.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& info : mInfo.second) {
            if (info.type == 1) {
                continue;
            }
            for (auto& cmd : info.runBuffer.command) {
                for (auto t : cmd->workInputs) {
                    auto des = _des(t);
                    if (des->usage == TensorDescribe::USAGE_CONSTANT) {
                        continue;
                    }
                    if (pass == 0) {
                        des->pendingUses = 0;
                    } else {
                        des->pendingUses++;
                    }
                }
            }
        }
    }
    cache.backend->onResizeBegin();
    cache.cpuBackend->onResizeBegin();
    for (auto& info : mInfo.second) {
        if (info.type == 1) {
            continue;
        }
        for (auto& cmd : info.runBuffer.command) {
            if (cmd->execution == nullptr) {
                KVX_PRINT("Command of type %d has no execution\n", _opType(cmd->op));
                _dropDynamicMemory();
                return ERROR_NOT_SUPPORTED;
            }
            auto backend = cmd->execution->backend();
            const bool readsEmpty = OpCommonUtils::runsBesideEmptyTensors(cmd->op);
            if (allocInput) {
                for (auto t : cmd->workInputs) {
                    if (!_allocTensor(t, backend, mOutputStatic, group, readsEmpty)) {
                        _dropDynamicMemory();
                        return ERROR_OUT_OF_MEMORY;
                    }
                }
            }
            // Outputs are acquired while the inputs are still held, so an output does not land on
            // an input that is released after this same command.
            for (auto t : cmd->workOutputs) {
                if (!_allocTensor(t, backend, mOutputStatic, group, readsEmpty)) {
                    _dropDynamicMemory();
                    return ERROR_OUT_OF_MEMORY;
                }
            }
            // Commands of other groups are not resized here, but their reads are still counted
            // down below.
            if (cmd->group == group) {
                auto code = cmd->execution->onResize(cmd->workInputs, cmd->workOutputs);
                if (code != ERROR_NONE) {
                    if (cmd->info != nullptr) {
                        KVX_PRINT("Resize error for type = %s, name = %s \n", cmd->info->type().c_str(),
                                  cmd->info->name().c_str());
                    }
                    _dropDynamicMemory();
                    return code;
                }
            }
            for (auto t : cmd->workInputs) {
                auto des = _des(t);
                if (des->usage != TensorDescribe::USAGE_CONSTANT) {
                    des->pendingUses--;
                }
                // Only a tensor of this group with no reader left and a backend behind it can be
                // released, and never memory owned by the host.
                if (des->allocGroup != group || des->pendingUses != 0 ||
                    des->storageKind == TensorDescribe::MEMORY_OWNED_HOST ||
                    TensorUtils::getDescribeOrigin(t)->backend == nullptr) {
                    continue;
                }
                bool release;
                // When inputs are planned here, net inputs may be released after their last use
                // too, but handle tensors are not. Otherwise only normal intermediate tensors are,
                // since the inputs belong to someone else's plan.
                if (allocInput) {
                    release = des->usage != TensorDescribe::USAGE_OUTPUT &&
                              des->usage != TensorDescribe::USAGE_CONSTANT &&
                              des->usage != TensorDescribe::USAGE_TRAINABLE && t->getType().code != halide_type_handle;
                } else {
                    release = des->usage == TensorDescribe::USAGE_NORMAL;
                }
                if (release) {
                    _dropMemory(t);
                }
            }
        }
    }
    // Releases what the walk left, such as outputs that no command reads. The memory objects go
    // but the host addresses stay on the tensors, which is why the next allocMemory has to forget
    // them.
    for (auto& info : mInfo.second) {
        for (auto& cmd : info.runBuffer.command) {
            if (cmd->group == group) {
                releaseCommandTensors(cmd.get());
            }
        }
    }
    // The CPU companion finishes its plan only when the main backend succeeded. A failure of
    // either drops the dynamic memory.
    auto code = cache.backend->onResizeEnd();
    if (code == ERROR_NONE) {
        code = cache.cpuBackend->onResizeEnd();
    }
    if (code != ERROR_NONE) {
        _dropDynamicMemory();
    }
    return code;
}

// Drops the memory objects of one command's work tensors, both after planning and on a fall-back.
// Net inputs, constants, trainable tensors and static outputs keep theirs because they must hold
// their content beyond the plan.
void Pipeline::releaseCommandTensors(Command* command) {
    for (auto list : {&command->workOutputs, &command->workInputs}) {
        for (auto t : *list) {
            auto usage = _des(t)->usage;
            if (usage == TensorDescribe::USAGE_INPUT || usage == TensorDescribe::USAGE_CONSTANT ||
                usage == TensorDescribe::USAGE_TRAINABLE || (usage == TensorDescribe::USAGE_OUTPUT && mOutputStatic)) {
                continue;
            }
            _dropMemory(t);
        }
    }
}

} // namespace VostraKVX
