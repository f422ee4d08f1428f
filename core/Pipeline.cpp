#include "core/Pipeline.hpp"

#include <stdio.h>
#include <algorithm>
#include <set>
#include "core/FileLoader.hpp"
#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"
#include "core/WrapExecution.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "shape/SizeComputer.hpp"

namespace VostraKVX {


static int _opType(const Op* op) {
    return op == nullptr ? 0 : (int)op->type();
}

static TensorDescribe* _des(const Tensor* t) {
    return TensorUtils::getDescribe(t);
}

static void _dropMemory(Tensor* t) {
    TensorUtils::getDescribeOrigin(t)->memory.reset();
}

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

static const Op* _rootOp(const std::shared_ptr<BufferStorage>& storage) {
    return flatbuffers::GetRoot<Op>(storage->buffer());
}

Pipeline::Pipeline(const std::string& externalFile, Schedule::PipelineInfo&& entry, bool allocInput, bool outputStatic,
                   const TuningSetting& tuning, Runtime* runtime, Runtime* cpuRuntime, int geometryMask)
    : mAllocInput(allocInput), mOutputStatic(outputStatic), mTuning(tuning), mRuntime(runtime),
      mCpuRuntime(cpuRuntime) {
    auto& cache = entry.first;
    auto precision = cache.info.user != nullptr ? cache.info.user->precision : BackendConfig::Precision_Normal;
    auto mainKind = cache.backend != nullptr ? cache.backend->type() : FORWARD_CPU;
    mContext.reset(new GeometryComputer::Context(geometryMask, cache.cpuBackend, mainKind, precision));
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

// The element data type the CPU backend stores a tensor with.
static int _storedDataType(const Tensor* t) {
    auto des = _des(t);
    return des->quantization != nullptr ? des->dataType : (int)DataType_FLOAT;
}

static bool _propagatesQuant(int type) {
    switch (type) {
        case OpType_Raster:
        case OpType_ReLU:
        case OpType_ReLU6:
        case OpType_Pooling:
        case OpType_Interp:
        case OpType_CropAndResize:
        case OpType_ROIPooling:
        case OpType_Gather:
        case OpType_GatherV2:
        case OpType_ScatterNd:
            return true;
        default:
            return false;
    }
}

static int _decideDataType(const Command& cmd) {
    if (cmd.outputs.size() != 1 || cmd.op == nullptr) {
        return DataType_FLOAT;
    }
    auto output = cmd.outputs[0];
    auto outQuant = _des(output)->quantization;
    if (outQuant == nullptr) {
        return DataType_FLOAT;
    }
    bool allQuant = true;
    for (auto t : cmd.inputs) {
        if (_des(t)->quantization == nullptr) {
            allQuant = false;
            break;
        }
    }
    const int quantized = allQuant ? DataType_INT8 : DataType_FLOAT;
    auto op = cmd.op;
    switch (op->type()) {
        case OpType_BinaryOp:
        case OpType_Interp:
        case OpType_PReLU:
        case OpType_Scale:
        case OpType_Softmax:
        case OpType_ConvInt8:
        case OpType_DepthwiseConvInt8:
        case OpType_LayerNorm:
            return quantized;
        case OpType_Convolution:
        case OpType_ConvolutionDepthwise:
        case OpType_Deconvolution: {
            auto conv = op->param_as_Convolution2DParam();
            if (conv != nullptr && conv->weight() != nullptr) {
                return DataType_FLOAT;
            }
            return quantized;
        }
        case OpType_Pooling: {
            auto pool = op->param_as_PoolingParam();
            if (pool != nullptr && (pool->type() == 0 || pool->type() == 1)) {
                return quantized;
            }
            return DataType_FLOAT;
        }
        case OpType_ReLU: {
            if (cmd.inputs.empty() || _des(cmd.inputs[0])->quantization != outQuant) {
                return DataType_FLOAT;
            }
            auto relu = op->param_as_ReLUParam();
            if (relu == nullptr || relu->slope() == 0.0f) {
                return quantized;
            }
            return DataType_FLOAT;
        }
        case OpType_UnaryOp: {
            auto unary = op->param_as_UnaryOpParam();
            int type = unary != nullptr ? (int)unary->opType() : (int)UnaryOpOperation_ABS;
            if ((unary != nullptr && unary->tableInt8() != nullptr) || type == UnaryOpOperation_ABS ||
                type == UnaryOpOperation_NEG || type == UnaryOpOperation_SIGN) {
                return quantized;
            }
            return DataType_FLOAT;
        }
        case OpType_Raster:
            for (auto t : cmd.inputs) {
                if (_des(t)->quantization != outQuant) {
                    return DataType_FLOAT;
                }
            }
            return quantized;
        default:
            return DataType_FLOAT;
    }
}

typedef std::map<Tensor*, std::set<Tensor*>> TensorGraph;

// Shares the quantization record of `start` with everything reachable from it
// in `graph`. Each tensor is walked once, so a cycle ends the walk.
static bool _shareQuant(Tensor* start, const TensorGraph& graph) {
    struct Frame {
        Tensor* tensor;
        std::set<Tensor*>::const_iterator next;
        std::set<Tensor*>::const_iterator end;
    };
    bool changed = false;
    std::set<Tensor*> visited{start};
    std::vector<Frame> stack;
    auto enter = [&](Tensor* t) {
        if (_des(t)->quantization == nullptr) {
            return;
        }
        auto iter = graph.find(t);
        if (iter == graph.end()) {
            return;
        }
        stack.push_back(Frame{t, iter->second.begin(), iter->second.end()});
    };
    enter(start);
    while (!stack.empty()) {
        auto& frame = stack.back();
        if (frame.next == frame.end) {
            stack.pop_back();
            continue;
        }
        Tensor* next = *frame.next;
        ++frame.next;
        auto& quant = _des(frame.tensor)->quantization;
        if (_des(next)->quantization != quant) {
            _des(next)->quantization = quant;
            changed = true;
        }
        if (visited.insert(next).second) {
            enter(next);
        }
    }
    return changed;
}

static std::set<Tensor*> _endsOf(const TensorGraph& graph) {
    std::set<Tensor*> reached;
    for (auto& iter : graph) {
        reached.insert(iter.second.begin(), iter.second.end());
    }
    std::set<Tensor*> ends;
    for (auto& iter : graph) {
        if (reached.count(iter.first) == 0) {
            ends.insert(iter.first);
        }
    }
    return ends;
}

void Pipeline::_encodeDataTypes() {
    TensorGraph consumers;
    TensorGraph producers;
    for (auto& info : mInfo.second) {
        for (auto& cmd : info.runBuffer.command) {
            if (!_propagatesQuant(_opType(cmd->op)) || cmd->outputs.empty()) {
                continue;
            }
            auto output = cmd->outputs[0];
            for (auto input : cmd->inputs) {
                consumers[input].insert(output);
                producers[output].insert(input);
            }
        }
    }
    for (auto& iter : producers) {
        if (iter.second.size() >= 2) {
            for (auto t : iter.second) {
                consumers.erase(t);
            }
        }
    }
    auto heads = _endsOf(consumers);
    for (auto& iter : consumers) {
        if (iter.second.size() >= 2) {
            for (auto t : iter.second) {
                producers.erase(t);
            }
        }
    }
    auto tails = _endsOf(producers);
    for (int round = 0; round < 3; ++round) {
        bool changed = false;
        for (auto t : heads) {
            changed = _shareQuant(t, consumers) || changed;
        }
        if (changed) {
            continue;
        }
        for (auto t : tails) {
            changed = _shareQuant(t, producers) || changed;
        }
        if (!changed) {
            break;
        }
    }
    for (auto& info : mInfo.second) {
        auto commands = std::move(info.runBuffer.command);
        info.runBuffer.command.clear();
        for (auto& cmd : commands) {
            int type = _decideDataType(*cmd);
            for (auto t : cmd->outputs) {
                if (_des(t)->quantization != nullptr) {
                    _des(t)->dataType = type;
                }
            }
            const bool raster = _opType(cmd->op) == OpType_Raster;
            for (size_t i = 0; i < cmd->inputs.size(); ++i) {
                auto input = cmd->inputs[i];
                if (!raster) {
                    if (!OpCommonUtils::opNeedContent(cmd->op, (int)i)) {
                        continue;
                    }
                    auto htype = input->getType();
                    if (htype.code == halide_type_int && htype.bits == 32 && htype.lanes == 1) {
                        continue;
                    }
                }
                if (_storedDataType(input) != type) {
                    cmd->inputs[i] = _insertCastTensor(info, input, type);
                }
            }
            info.runBuffer.command.push_back(cmd);
        }
    }
}

Tensor* Pipeline::_insertCastTensor(Schedule::OpCacheInfo& info, Tensor* src, int dataType) {
    std::shared_ptr<Tensor> copy(new Tensor(4, Tensor::DIMENSION_NCHW));
    info.runBuffer.extras.push_back(copy);
    TensorUtils::copyShape(src, copy.get(), true, false);
    TensorUtils::setLinearLayout(copy.get());
    auto srcQuant = _des(src)->quantization;
    if (srcQuant != nullptr) {
        _des(copy.get())->quantization.reset(new QuantAttributes(*srcQuant));
        _des(copy.get())->dataType = dataType;
    }
    auto storage = makeTypeOnlyOpBuffer(dataType == DataType_INT8 ? OpType_FloatToInt8 : OpType_Int8ToFloat, 1024);
    std::shared_ptr<Command> cmd(new Command);
    cmd->inputs = {src};
    cmd->outputs = {copy.get()};
    cmd->buffer = storage;
    cmd->op = _rootOp(storage);
    info.runBuffer.command.push_back(cmd);
    info.rawBuffer.changed = true;
    return copy.get();
}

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
    mContent->type = (type >= 0 && type <= (int)OpType_MAX) ? EnumNameOpType((OpType)type) : "";
    mContent->flops = SizeComputer::computeFlops(op, cmd.inputs, cmd.outputs);
}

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
        cache.backend->onReleaseDynamicBuffers();
        cache.cpuBackend->onReleaseDynamicBuffers();
        mContext->clear();
        mContext->releaseAfterFolding = mReleaseAfterFolding;
        FileLoader loader(mExternalFile.c_str(), false);
        auto code = GeometryComputerUtils::shapeComputeAndGeometryTransform(
            &loader, mInfo.second, *mContext, cache.cpuBackend, mCompilerType, false, permitCodegen);
        if (code != ERROR_NONE) {
            return code;
        }
    } else {
        _encodeWithoutGeometry();
    }
    if (mHasQuantTensor && KVXKindTypesQuantTensors(cache.backend->type())) {
        _encodeDataTypes();
    }
    if (supportDebug) {
        _setUpOperatorInfo();
    }
    return ERROR_NONE;
}

// ---- Memory allocation ----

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

static bool _allocTensor(Tensor* t, Backend* backend, bool outputStatic, int group) {
    auto storage = _storageOf(t, outputStatic);
    if (_des(t)->allocGroup != group || TensorUtils::getDescribeOrigin(t)->memory.get() != nullptr) {
        return true;
    }
    TensorUtils::setLinearLayout(t);
    return backend->onAcquireBuffer(t, storage);
}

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
                copy.runBuffer.command = info.runBuffer.command;
                slow.emplace_back(std::move(copy));
                count++;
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
    cache.backend.reset(mCpuRuntime->onCreate(nullptr, nullptr));
    return true;
}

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
                    if (rebuilt != nullptr) {
                        mRebuiltBuffers.push_back(rebuilt);
                    }
                }
            }
            if (!cmd->execution->constructedOk) {
                cmd->execution.reset();
                return ERROR_OUT_OF_MEMORY;
            }
            int type = _opType(cmd->op);
            if (!fromCache && cmd->buffer == nullptr && type != OpType_BinaryOp && type != OpType_Raster) {
                info.executionCache.insert(std::make_pair(cmd->op, cmd->execution));
            }
        }
    }
    return ERROR_NONE;
}

ErrorCode Pipeline::_wrapCommands(bool forbidReplace) {
    auto& cache = mInfo.first;
    std::shared_ptr<BufferStorage> copyOp;
    auto copyCommand = [&](Backend* backend, Tensor* from, Tensor* to) {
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
                if (!des->mutableContent) {
                    auto copy = WrapExecution::copyConstCache(t, backend, mConstCopyCache, forbidReplace);
                    if (copy != nullptr) {
                        cmd->workInputs[i] = copy;
                        continue;
                    }
                }
                auto inputCopy = cache.inputCopies.find(t);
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
                    if (entry.needAlloc) {
                        if (!backend->onAcquireBuffer(entry.copy, Backend::STORAGE_STATIC)) {
                            return ERROR_OUT_OF_MEMORY;
                        }
                        entry.needAlloc = false;
                    }
                    continue;
                }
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
                if (TensorUtils::getDescribeOrigin(copy)->backend != nullptr) {
                    continue;
                }
                TensorUtils::copyShape(t, copy, true, true);
                if (des->usage == TensorDescribe::USAGE_CONSTANT) {
                    _des(copy)->usage = TensorDescribe::USAGE_CONSTANT;
                    if (!WrapExecution::allocAndCopy(backend, t, copy)) {
                        return ERROR_OUT_OF_MEMORY;
                    }
                } else {
                    TensorUtils::getDescribeOrigin(copy)->backend = backend;
                    info.runBuffer.command.push_back(copyCommand(backend, t, copy));
                }
            }
            info.runBuffer.command.push_back(cmd);
            cmd->workOutputs = cmd->outputs;
            for (size_t i = 0; i < cmd->outputs.size(); ++i) {
                auto t = cmd->outputs[i];
                if (!WrapExecution::needWrap(t, backend)) {
                    continue;
                }
                std::shared_ptr<Tensor> staged(new Tensor(4, Tensor::DIMENSION_NCHW));
                info.runBuffer.extras.push_back(staged);
                TensorUtils::copyShape(t, staged.get(), true, true);
                cmd->workOutputs[i] = staged.get();
                auto copy = copyCommand(backend, staged.get(), t);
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
    auto code = _createExecutions(fellBack);
    if (code != ERROR_NONE) {
        return code;
    }
    cache.backend->onReleaseDynamicBuffers();
    cache.cpuBackend->onReleaseDynamicBuffers();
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

ErrorCode Pipeline::allocTensors(int group, bool allocInput) {
    auto& cache = mInfo.first;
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
            if (allocInput) {
                for (auto t : cmd->workInputs) {
                    if (!_allocTensor(t, backend, mOutputStatic, group)) {
                        _dropDynamicMemory();
                        return ERROR_OUT_OF_MEMORY;
                    }
                }
            }
            for (auto t : cmd->workOutputs) {
                if (!_allocTensor(t, backend, mOutputStatic, group)) {
                    _dropDynamicMemory();
                    return ERROR_OUT_OF_MEMORY;
                }
            }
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
                if (des->allocGroup != group || des->pendingUses != 0 ||
                    des->storageKind == TensorDescribe::MEMORY_OWNED_HOST ||
                    TensorUtils::getDescribeOrigin(t)->backend == nullptr) {
                    continue;
                }
                bool release;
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
    for (auto& info : mInfo.second) {
        for (auto& cmd : info.runBuffer.command) {
            if (cmd->group == group) {
                releaseCommandTensors(cmd.get());
            }
        }
    }
    auto code = cache.backend->onResizeEnd();
    if (code == ERROR_NONE) {
        code = cache.cpuBackend->onResizeEnd();
    }
    if (code != ERROR_NONE) {
        _dropDynamicMemory();
    }
    return code;
}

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

// ---- Execution ----

void Pipeline::copyInputs() {
    for (auto& iter : mInfo.first.inputCopies) {
        auto& entry = iter.second;
        if (entry.copy == nullptr || !entry.needCopy) {
            continue;
        }
        auto backend = TensorUtils::getDescribeOrigin(entry.copy)->backend;
        if (backend == nullptr || backend->type() == FORWARD_CPU) {
            backend = TensorUtils::getDescribeOrigin(iter.first)->backend;
        }
        if (backend != nullptr) {
            backend->onCopyBuffer(iter.first, entry.copy);
        }
        entry.needCopy = false;
    }
}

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
            if (after && !after(cmd->workOutputs, cmd->info.get())) {
                backend->onExecuteEnd();
                return ERROR_CALLBACK_STOP;
            }
        }
    }
    backend->onExecuteEnd();
    return ERROR_NONE;
}

void Pipeline::openResizeCheck() {
    mReleaseAfterFolding = false;
    for (auto& info : mInfo.second) {
        info.resizeCache.open();
    }
}

ErrorCode Pipeline::fixResizeCache() {
    auto& cache = mInfo.first;
    for (auto& info : mInfo.second) {
        if (info.type == 1 && !info.resizeCache.rerunConstant) {
            info.runBuffer.command.clear();
            info.runBuffer.extras.clear();
            info.rawBuffer.command.clear();
            info.rawBuffer.extras.clear();
        }
    }
    cache.backend->onResizeBegin();
    cache.backend->onResizeEnd();
    cache.cpuBackend->onResizeBegin();
    cache.cpuBackend->onResizeEnd();
    bool switched = cache.backend->onSwitchDynamicAllocator(1, 2);
    switched = cache.cpuBackend->onSwitchDynamicAllocator(1, 2) && switched;
    if (!switched) {
        KVX_PRINT("%d backend don't support resize fix optimize\n", (int)cache.backend->type());
        mReleaseAfterFolding = true;
        return ERROR_NOT_SUPPORTED;
    }
    int fixed = 0;
    int total = 0;
    const bool dynamicInput = OpCommonUtils::supportDynamicInputMemory(cache.backend->type());
    for (auto& info : mInfo.second) {
        if (info.type != 1) {
            total += (int)info.runBuffer.command.size();
        }
        if (!info.resizeCache.opened && info.resizeCache.recomputed) {
            info.resizeCache.close(false);
            continue;
        }
        info.resizeCache.close(true);
        if (info.type == 1) {
            continue;
        }
        for (auto& cmd : info.runBuffer.command) {
            cmd->group = 1;
            if (!dynamicInput) {
                for (auto t : cmd->workInputs) {
                    if (_des(t)->allocGroup < 0 || _des(t)->usage != TensorDescribe::USAGE_NORMAL) {
                        cmd->group = 0;
                    }
                }
                if (mOutputStatic) {
                    for (auto t : cmd->workOutputs) {
                        if (_des(t)->usage != TensorDescribe::USAGE_NORMAL) {
                            cmd->group = 0;
                        }
                    }
                }
            }
            if (cmd->group == 1) {
                fixed++;
            }
            for (auto t : cmd->workInputs) {
                if (_des(t)->allocGroup == 0) {
                    _des(t)->allocGroup = 1;
                }
            }
            for (auto t : cmd->workOutputs) {
                _des(t)->allocGroup = 1;
            }
        }
    }
    auto code = allocTensors(1, true);
    cache.backend->onSwitchDynamicAllocator(0, 2);
    cache.cpuBackend->onSwitchDynamicAllocator(0, 2);
    KVX_PRINT("Fix: %d - Total: %d, rate = %f\n", fixed, total, total > 0 ? (float)fixed / (float)total : 0.0f);
    // The fixed commands cannot run when their memory could not be planned.
    return code;
}

// ---- Asynchronous tuning ----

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
        clones[clone.get()] = clone;
        t = clone.get();
    }
}

namespace {
struct TuningJob {
    Pipeline* pipeline;
    std::vector<Schedule::OpCacheInfo> ops;
    std::map<Tensor*, std::shared_ptr<Tensor>> clones;
    std::shared_ptr<Backend> backend;
    std::atomic_bool* stop;
};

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
            if (job->stop->load(std::memory_order_acquire)) {
                return -1;
            }
            job->pipeline->runtime()->onPrepareOp(cmd->inputs, cmd->outputs, cmd->op);
            std::shared_ptr<BufferStorage> rebuilt;
            std::unique_ptr<Execution> execution(OpCommonUtils::createExecutionWithExternal(
                backend.get(), cmd->inputs, cmd->outputs, cmd->op, &loader, rebuilt));
            if (execution == nullptr) {
                continue;
            }
            if (rebuilt != nullptr) {
                kept.push_back(rebuilt);
            }
            std::vector<Tensor*> acquired;
            bool ok = true;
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
            fresh->buffer = _opType(cmd->op) == OpType_Raster ? mContext->rasterOp : cmd->buffer;
            cloneTensorList(job->clones, fresh->inputs);
            cloneTensorList(job->clones, fresh->outputs);
            cmd = fresh;
        }
    }
    mRuntime->stopAsyncWork.store(false, std::memory_order_release);
    job->pipeline = this;
    job->ops = std::move(slow);
    slow.clear();
    job->backend = mInfo.first.backend;
    job->stop = &mRuntime->stopAsyncWork;
    mRuntime->setAsyncWork(std::async(std::launch::async, asyncTuningTask, job));
}

} // namespace VostraKVX
