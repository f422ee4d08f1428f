/*
 * Turns one schedule entry into commands and runs them. The constructor takes the entry over into
 * mInfo, which the other methods then work on. encode fills the run buffer of each operator,
 * either through the lowering pass or with one command per operator, and then adjusts data types
 * and debug information where asked. execute and executeCallBack first refresh the input copies,
 * then run the commands in order on their work tensors. They use each command's execution without
 * testing it, so allocMemory must have succeeded after the last encode.
 */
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

// The builder fills its block from the end, so the finished bytes start at `offset`, while
// allocatedSize is the size of the whole block. ReleaseRaw hands that block over, and the storage
// keeps it after the builder is gone. `capacity` is only the starting size, since the builder
// grows when needed.
std::shared_ptr<BufferStorage> makeTypeOnlyOpBuffer(OpType type, size_t capacity) {
    flatbuffers::FlatBufferBuilder builder(capacity);
    OpBuilder op(builder);
    op.add_type(type);
    builder.Finish(op.Finish());
    std::shared_ptr<BufferStorage> storage(new BufferStorage);
    size_t size = 0;
    size_t offset = 0;
    storage->storage = builder.ReleaseRaw(size, offset);
    storage->allocatedSize = size;
    storage->offset = offset;
    return storage;
}

Pipeline::Pipeline(const std::string& externalFile, Schedule::PipelineInfo&& entry, bool allocInput, bool outputStatic,
                   const TuningSetting& tuning, Runtime* runtime, Runtime* cpuRuntime, int geometryMask)
    : mAllocInput(allocInput), mOutputStatic(outputStatic), mTuning(tuning), mRuntime(runtime),
      mCpuRuntime(cpuRuntime) {
    // `cache` refers into `entry`, so everything read through it has to come before the move into
    // mInfo below.
    auto& cache = entry.first;
    auto precision = cache.info.user != nullptr ? cache.info.user->precision : BackendConfig::Precision_Normal;
    auto mainKind = cache.backend != nullptr ? cache.backend->type() : FORWARD_CPU;
    mContext = KVXGetLoweringPass().makeState(geometryMask, cache.cpuBackend, mainKind, precision);
    mCompilerType = runtime->onQueryCompilerType();
    mReleaseAfterFolding = true;
    mExternalFile = externalFile;
    runtime->onFillInfo(&cache.info);
    // A configuration pointing at the entry's own copy area must follow the move.
    const bool userIsOwnConfig = cache.info.user == &cache.config;
    mInfo = std::move(entry);
    if (userIsOwnConfig) {
        mInfo.first.info.user = &mInfo.first.config;
    }
    // One quantized tensor is enough to turn on the 8-bit type pass in encode, so the scan stops
    // at the first one found.
    for (auto& info : mInfo.second) {
        for (auto t : info.outputs) {
            if (_des(t)->quantization != nullptr) {
                mHasQuantTensor = true;
                return;
            }
        }
        for (auto t : info.inputs) {
            if (_des(t)->quantization != nullptr) {
                mHasQuantTensor = true;
                return;
            }
        }
    }
}

// The order matters: dynamic buffers are released while both backends still exist, then the
// commands with their executions, the cached tensors and the lowering state go, and the backends
// are dropped last.
Pipeline::~Pipeline() {
    auto& cache = mInfo.first;
    if (cache.backend != nullptr) {
        cache.backend->onReleaseDynamicBuffers();
    }
    if (cache.cpuBackend != nullptr) {
        cache.cpuBackend->onReleaseDynamicBuffers();
    }
    mInfo.second.clear();
    mConstCopyCache.clear();
    mWrapCache.clear();
    mRebuiltBuffers.clear();
    mExternalFile.clear();
    mContext.reset();
    cache.inputCopies.clear();
    cache.cpuBackend.reset();
    cache.backend.reset();
}

// Gives each operator a single command. A raster whose regions are stored on input 0 gets them
// moved to its output, and its inputs are then taken from those regions instead of the operator's
// own list.
void Pipeline::_encodeWithoutGeometry() {
    for (auto& info : mInfo.second) {
        std::shared_ptr<Command> cmd(new Command);
        cmd->op = info.op;
        if (_opType(info.op) == OpType_Raster && !info.outputs.empty()) {
            cmd->outputs = info.outputs;
            auto outDes = _des(info.outputs[0]);
            if (outDes->regions.empty() && !info.inputs.empty() && !_des(info.inputs[0])->regions.empty()) {
                outDes->regions = std::move(_des(info.inputs[0])->regions);
                _des(info.inputs[0])->regions.clear();
                // At the next encode the output already has regions, so the test above fails. This
                // entry is what still sends the operator to setRasterInputs.
                mRasterFromInput.insert(info.op);
                TensorUtils::setRasterInputs(cmd.get());
            } else if (mRasterFromInput.count(info.op) > 0) {
                // The regions moved at an earlier encode still name the inputs.
                TensorUtils::setRasterInputs(cmd.get());
            } else {
                cmd->inputs = info.inputs;
            }
        } else {
            cmd->inputs = info.inputs;
            cmd->outputs = info.outputs;
        }
        // Commands of an earlier encode are replaced, not run twice.
        info.runBuffer.command.clear();
        info.runBuffer.extras.clear();
        info.runBuffer.command.push_back(cmd);
    }
}

// The name comes from the command's own op, else from the outer operator, else from the position
// in the pipeline. The second command of an operator named `a` becomes `a_raster_1`, and an
// unnamed one at position 7 becomes `_raster_7`.
void CommandInfo::setUp(const Command& cmd, int indexInOp, const Op* outerOp, int indexInPipeline) {
    auto op = cmd.op;
    if (op != nullptr && op->name() != nullptr) {
        mContent->name = op->name()->str();
    } else if (outerOp != nullptr && outerOp->name() != nullptr) {
        mContent->name = outerOp->name()->str() + "_raster_" + std::to_string(indexInOp);
    } else {
        mContent->name = "_raster_" + std::to_string(indexInPipeline);
    }
    int type = _opType(op);
    // A type outside the enum gets an empty name rather than a lookup beyond the known values.
    mContent->type = (type >= 0 && type <= (int)OpType_MAX) ? EnumNameOpType((OpType)type) : "";
    mContent->flops = KVXGetLoweringPass().computeFlops(op, cmd.inputs, cmd.outputs);
}

// Starts the sum again at zero, so encoding twice does not count the work twice. encode calls it
// only with supportDebug, so otherwise flops() stays 0 and the commands built here carry no
// information.
void Pipeline::_setUpOperatorInfo() {
    mFlops = 0.0f;
    int indexInPipeline = 0;
    for (auto& info : mInfo.second) {
        int indexInOp = 0;
        for (auto& cmd : info.runBuffer.command) {
            auto commandInfo = new CommandInfo;
            cmd->info.reset(commandInfo);
            commandInfo->setUp(*cmd, indexInOp, info.op, indexInPipeline);
            mFlops += commandInfo->flops();
            indexInOp++;
            indexInPipeline++;
        }
    }
}

ErrorCode Pipeline::encode(bool supportDebug, bool permitCodegen) {
    auto& cache = mInfo.first;
    if (cache.runGeometry) {
        // The buffers of the previous plan are given back before the lowering state that served
        // the old commands is cleared.
        cache.backend->onReleaseDynamicBuffers();
        cache.cpuBackend->onReleaseDynamicBuffers();
        mContext->clear();
        mContext->setReleaseAfterFolding(mReleaseAfterFolding);
        FileLoader loader(mExternalFile.c_str(), false);
        auto code = KVXGetLoweringPass().lower(&loader, mInfo.second, *mContext, cache.cpuBackend, mCompilerType,
                                               false, permitCodegen);
        if (code != ERROR_NONE) {
            return code;
        }
    } else {
        auto code = _checkDeclaredShapes();
        if (code != ERROR_NONE) {
            return code;
        }
        _encodeWithoutGeometry();
    }
    // Needs the finished commands, and runs before the debug information is set up so that names
    // and flops describe the commands as this pass leaves them.
    if (mHasQuantTensor && KVXKindTypesQuantTensors(cache.backend->type())) {
        _encodeDataTypes();
    }
    if (supportDebug) {
        _setUpOperatorInfo();
    }
    return ERROR_NONE;
}


void Pipeline::copyInputs() {
    for (auto& iter : mInfo.first.inputCopies) {
        auto& entry = iter.second;
        if (entry.copy == nullptr || !entry.needCopy) {
            continue;
        }
        auto backend = TensorUtils::getDescribeOrigin(entry.copy)->backend;
        // When the copy has no backend or sits on the CPU, the backend of the source tensor does
        // the transfer, since that may be the device side.
        if (backend == nullptr || backend->type() == FORWARD_CPU) {
            backend = TensorUtils::getDescribeOrigin(iter.first)->backend;
        }
        if (backend != nullptr) {
            backend->onCopyBuffer(iter.first, entry.copy);
        }
        // Clearing the flag keeps later runs from copying the same input again until it is set
        // anew.
        entry.needCopy = false;
    }
}

// Stops at the first failing command. onExecuteEnd is called on the error path too, so each
// onExecuteBegin has its match.
ErrorCode Pipeline::execute() {
    copyInputs();
    auto& backend = mInfo.first.backend;
    backend->onExecuteBegin();
    for (auto& info : mInfo.second) {
        if (info.type == 1) {
            continue;
        }
        for (auto& cmd : info.runBuffer.command) {
            auto code = cmd->execution->onExecute(cmd->workInputs, cmd->workOutputs);
            if (code != ERROR_NONE) {
                backend->onExecuteEnd();
                return code;
            }
        }
    }
    backend->onExecuteEnd();
    return ERROR_NONE;
}

ErrorCode Pipeline::executeCallBack(const TensorCallBackWithInfo& before, const TensorCallBackWithInfo& after) {
    copyInputs();
    auto& backend = mInfo.first.backend;
    backend->onExecuteBegin();
    for (auto& info : mInfo.second) {
        if (info.type == 1) {
            continue;
        }
        for (auto& cmd : info.runBuffer.command) {
            // Without information there is nothing to hand to the call-backs, so the command just
            // runs.
            if (cmd->info == nullptr) {
                auto code = cmd->execution->onExecute(cmd->workInputs, cmd->workOutputs);
                if (code != ERROR_NONE) {
                    backend->onExecuteEnd();
                    return code;
                }
                continue;
            }
            // An empty call-back lets every command run.
            bool run = !before || before(cmd->workInputs, cmd->info.get());
            if (run) {
                auto code = cmd->execution->onExecute(cmd->workInputs, cmd->workOutputs);
                if (code != ERROR_NONE) {
                    backend->onExecuteEnd();
                    return code;
                }
            }
            // `after` is called even when `before` returned false and the command was skipped.
            // Returning false here ends the run with ERROR_CALLBACK_STOP.
            if (after && !after(cmd->workOutputs, cmd->info.get())) {
                backend->onExecuteEnd();
                return ERROR_CALLBACK_STOP;
            }
        }
    }
    backend->onExecuteEnd();
    return ERROR_NONE;
}

} // namespace VostraKVX
