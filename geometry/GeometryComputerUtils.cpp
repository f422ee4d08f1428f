#include "geometry/GeometryComputerUtils.hpp"

#include <algorithm>
#include <map>
#include <set>
#include "core/CheckedMath.hpp"
#include "core/FileLoader.hpp"
#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"

namespace VostraKVX {

static bool _isConstant(const Tensor* t) {
    return TensorUtils::getDescribe(t)->usage == TensorDescribe::USAGE_CONSTANT;
}

static void _markConstant(Tensor* t) {
    TensorUtils::getDescribe(t)->usage = TensorDescribe::USAGE_CONSTANT;
}

int GeometryComputerUtils::buildConstantTensors(std::vector<Schedule::OpCacheInfo>& infos) {
    // 1. Operators whose read inputs are all constant; one forward walk.
    for (auto& info : infos) {
        if (info.op->type() == OpType_Const) {
            continue;
        }
        bool constant = true;
        for (int k = 0; k < (int)info.inputs.size(); ++k) {
            if (!_isConstant(info.inputs[k]) && OpCommonUtils::opNeedContent(info.op, k)) {
                constant = false;
                break;
            }
        }
        if (constant) {
            for (auto t : info.outputs) {
                _markConstant(t);
            }
            info.type = 1;
        }
    }
    // 2. Inputs whose content a shape reads.
    int result = -1;
    for (int i = 0; i < (int)infos.size(); ++i) {
        auto& info = infos[i];
        auto op    = info.op;
        if (op->type() == OpType_Const || (op->type() == OpType_Where && op->param_type() != OpParameter_ExtraParam)) {
            continue;
        }
        for (auto k : SizeComputer::needInputContent(op, (int)info.inputs.size())) {
            if (k < 0 || k >= (int)info.inputs.size()) {
                continue;
            }
            auto des = TensorUtils::getDescribe(info.inputs[k]);
            des->passFlags |= TensorDescribe::PASS_FOLDED;
            if (des->usage != TensorDescribe::USAGE_CONSTANT) {
                des->usage = TensorDescribe::USAGE_CONSTANT;
                result     = i;
            }
            if (des->mutableContent) {
                info.resizeCache.addContentIndex(k);
            }
        }
    }
    // 3. The sub-graph producing a shape-determining value runs at resize time.
    if (result >= 0) {
        bool changed = true;
        while (changed) {
            changed = false;
            for (auto& info : infos) {
                if (info.type == 1) {
                    continue;
                }
                bool feedsConstant = false;
                for (auto t : info.outputs) {
                    if (_isConstant(t)) {
                        feedsConstant = true;
                        break;
                    }
                }
                if (!feedsConstant) {
                    continue;
                }
                for (auto t : info.outputs) {
                    _markConstant(t);
                }
                for (auto t : info.inputs) {
                    _markConstant(t);
                }
                info.type = 1;
                changed   = true;
            }
        }
    }
    // 4. Everything a constant operator reads is read at resize time.
    for (auto& info : infos) {
        if (info.type != 1) {
            continue;
        }
        for (auto t : info.inputs) {
            TensorUtils::getDescribe(t)->passFlags |= TensorDescribe::PASS_FOLDED;
        }
        for (auto t : info.outputs) {
            _markConstant(t);
        }
    }
    return result;
}

void GeometryComputerUtils::makeRaster(const CommandBuffer& src, CommandBuffer& dst,
                                       GeometryComputer::Context& context) {
    if (&src != &dst) {
        dst.extras = src.extras;
    }
    // Iterate over a copy: with src == dst the list grows while walked.
    auto commands = src.command;
    for (auto& cmd : commands) {
        for (int j = 0; j < (int)cmd->inputs.size(); ++j) {
            if (cmd->inputs[j] != nullptr && OpCommonUtils::opNeedContent(cmd->op, j)) {
                context.getRasterCacheCreateRecursive(cmd->inputs[j], dst);
            }
        }
        dst.command.emplace_back(cmd);
    }
}

static bool _isEmpty(const Tensor* t) {
    for (int d = 0; d < t->dimensions(); ++d) {
        if (t->length(d) < 1) {
            return true;
        }
    }
    return false;
}

static const char* _opName(const Op* op) {
    return op->name() != nullptr ? op->name()->c_str() : "";
}

// Outputs with elements of operators left without commands beside an empty output:
// nothing writes them, so nothing may read them.
struct UnwrittenOutputs {
    struct Origin {
        const Schedule::OpCacheInfo* producer;
        int output;
    };
    std::map<const Tensor*, Origin> tensors;

    // Refuses when an operator that runs reads one of them, naming the producer, an
    // empty output of it, the output read and the reader.
    ErrorCode checkReader(const Schedule::OpCacheInfo& reader) const {
        if (tensors.empty()) {
            return ERROR_NONE;
        }
        for (int k = 0; k < (int)reader.inputs.size(); ++k) {
            auto iter = tensors.find(reader.inputs[k]);
            if (iter == tensors.end() || !OpCommonUtils::opNeedContent(reader.op, k)) {
                continue;
            }
            auto& producer = *iter->second.producer;
            int empty      = 0;
            while (empty < (int)producer.outputs.size() && !_isEmpty(producer.outputs[empty])) {
                ++empty;
            }
            KVX_PRINT("%s %s: output %d has no elements while output %d, which %s %s reads, has some: nothing can "
                      "write it\n",
                      EnumNameOpType(producer.op->type()), _opName(producer.op), empty, iter->second.output,
                      EnumNameOpType(reader.op->type()), _opName(reader.op));
            return ERROR_COMPUTE_SIZE;
        }
        return ERROR_NONE;
    }
};

enum class EmptyOutputs { NONE, LEAVE, WRITE_OTHERS };

// What becomes of an operator with outputs without elements: left (all empty, or
// the family cannot write the others: then those are recorded), or lowered with the
// empty ones left unwritten. A caller's output among the recorded ones is refused
// by the session, which knows the outputs by name.
static EmptyOutputs _classifyEmptyOutputs(const Schedule::OpCacheInfo& info, UnwrittenOutputs& unwritten) {
    int empty = 0;
    for (auto t : info.outputs) {
        empty += _isEmpty(t) ? 1 : 0;
    }
    if (empty == 0) {
        return EmptyOutputs::NONE;
    }
    if (empty == (int)info.outputs.size()) {
        return EmptyOutputs::LEAVE;
    }
    if (OpCommonUtils::runsBesideEmptyTensors(info.op)) {
        return EmptyOutputs::WRITE_OTHERS;
    }
    for (int i = 0; i < (int)info.outputs.size(); ++i) {
        if (!_isEmpty(info.outputs[i])) {
            unwritten.tensors[info.outputs[i]] = {&info, i};
        }
    }
    return EmptyOutputs::LEAVE;
}

// An empty output is not written: a view the lowering made of it is dropped, so
// neither a raster nor memory is made for it.
static void _leaveEmptyOutputsUnwritten(Schedule::OpCacheInfo& info) {
    for (auto t : info.outputs) {
        if (!_isEmpty(t) || std::find(info.inputs.begin(), info.inputs.end(), t) != info.inputs.end()) {
            continue;
        }
        auto des = TensorUtils::getDescribe(t);
        if (des->storageKind == TensorDescribe::MEMORY_VIRTUAL_REGIONS) {
            des->regions.clear();
            des->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
        }
    }
}

static void _clearBuffer(CommandBuffer& buffer) {
    buffer.command.clear();
    buffer.extras.clear();
}

// Outputs described by regions into `into`.
static void _noteVirtualOutputs(const Schedule::OpCacheInfo& info, std::set<const Tensor*>& into) {
    for (auto t : info.outputs) {
        if (t != nullptr && TensorUtils::getDescribe(t)->storageKind == TensorDescribe::MEMORY_VIRTUAL_REGIONS) {
            into.insert(t);
        }
    }
}

// A rebuild frees what the operator's earlier commands made (packed twins, views,
// temporaries). Its outputs' regions may still name those, and a reader would walk
// them: each output first forgets that description, as in a fresh session, and the
// new commands describe it again or write it.
static void _rebuildRawBuffer(Schedule::OpCacheInfo& info) {
    for (auto t : info.outputs) {
        if (t == nullptr || std::find(info.inputs.begin(), info.inputs.end(), t) != info.inputs.end()) {
            continue;
        }
        auto des = TensorUtils::getDescribe(t);
        des->regions.clear();
        des->rasterCommand.reset();
        if (des->storageKind == TensorDescribe::MEMORY_VIRTUAL_REGIONS) {
            des->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
        }
    }
    _clearBuffer(info.rawBuffer);
}

// An output whose describe is shared gets a record of its own (shape
// recomputed); a normal output drops its memory so allocation gives new.
static void _prepareOutputs(Schedule::OpCacheInfo& info) {
    for (auto t : info.outputs) {
        auto origin = TensorUtils::getDescribeOrigin(t);
        auto des    = origin->detail.get();
        if (des->mutableContent) {
            if (origin->detail.use_count() >= 2) {
                std::shared_ptr<TensorDescribe> fresh(new TensorDescribe);
                fresh->usage = des->usage;
                // Keep the extents: nothing is lost while the shape is recomputed.
                for (int d = 0; d < KVX_MAX_TENSOR_DIM; ++d) {
                    fresh->dimStorage[d] = des->dimStorage[d];
                }
                origin->detail  = fresh;
                t->buffer().dim = fresh->dimStorage;
                origin->memory.reset();
                origin->backend = nullptr;
                info.resizeCache.close(false);
            } else if (des->allocGroup == 0 && des->usage != TensorDescribe::USAGE_TRAINABLE && info.type != 1) {
                origin->memory.reset();
                origin->backend = nullptr;
            }
        }
        TensorUtils::getDescribe(t)->passFlags &= ~TensorDescribe::PASS_SHAPE_COMPUTED;
    }
}

static bool _commandMustRun(const Command& cmd, bool rebuilt) {
    if (rebuilt) {
        return true;
    }
    auto type = cmd.op != nullptr ? cmd.op->type() : 0;
    if (type == OpType_RandomUniform || type == OpType_RandomNormal) {
        return true;
    }
    for (auto t : cmd.inputs) {
        if (t == nullptr) {
            continue;
        }
        auto des = TensorUtils::getDescribe(t);
        if (!des->mutableContent) {
            continue;
        }
        if (des->allocGroup < 0 || (des->passFlags & TensorDescribe::PASS_CONTENT_UNCHANGED) == 0) {
            return true;
        }
    }
    return false;
}

// Rebuilds a constant operator's commands and prepares them on the CPU backend.
static ErrorCode _rebuildConstant(FileLoader* external, Schedule::OpCacheInfo& info,
                                  GeometryComputer::Context& context, GeometryComputer::Context& local,
                                  const std::shared_ptr<Backend>& cpuBackend, EmptyOutputs empties) {
    _clearBuffer(info.runBuffer);
    local.clear();
    auto computer = GeometryComputer::search(info.op->type(), Runtime::COMPILER_LOOP);
    bool updated  = false;
    if (context.featureMask & GeometryComputer::TRY_UPDATE) {
        updated = computer->onUpdateGeometry(info.op, info.inputs, info.outputs, context, info.rawBuffer);
    }
    if (!updated) {
        _rebuildRawBuffer(info);
        if (!computer->onComputeGeometry(info.op, info.inputs, info.outputs, context, info.rawBuffer)) {
            KVX_PRINT("Const Folder Error in geometry for %s\n", _opName(info.op));
            return ERROR_NOT_SUPPORTED;
        }
    }
    if (empties == EmptyOutputs::WRITE_OTHERS) {
        _leaveEmptyOutputsUnwritten(info);
    }
    GeometryComputerUtils::makeRaster(info.rawBuffer, info.runBuffer, local);
    for (auto t : info.outputs) {
        local.getRasterCacheCreateRecursive(t, info.runBuffer);
        auto des = TensorUtils::getDescribe(t);
        if (des->storageKind == TensorDescribe::MEMORY_VIRTUAL_REGIONS) {
            des->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
        }
    }
    // One resize bracket for all commands: a bracket resets the plan, and with one per
    // command a later command would free the scratch of an earlier one.
    cpuBackend->onResizeBegin();
    for (auto& cmd : info.runBuffer.command) {
        if (cmd->execution == nullptr) {
            auto iter = info.executionCache.find(cmd->op);
            if (iter != info.executionCache.end()) {
                cmd->execution = iter->second;
            } else {
                std::shared_ptr<BufferStorage> rebuilt;
                auto execution = OpCommonUtils::createExecutionWithExternal(cpuBackend.get(), cmd->inputs,
                                                                            cmd->outputs, cmd->op, external, rebuilt);
                if (execution == nullptr) {
                    KVX_PRINT("Const Folder Error for %s\n", _opName(info.op));
                    cpuBackend->onResizeEnd();
                    return ERROR_NO_EXECUTION;
                }
                cmd->execution.reset(execution);
                if (rebuilt != nullptr && cmd->buffer == nullptr) {
                    // The execution may read the rebuilt weights: keep them with the command.
                    cmd->buffer = rebuilt;
                }
            }
        }
        // Every failure below still closes the resize bracket.
        for (auto t : cmd->outputs) {
            TensorUtils::setLinearLayout(t);
            // An empty output is not written and needs no memory.
            if (t->usize() == 0) {
                continue;
            }
            if (!cpuBackend->onAcquireBuffer(t, Backend::STORAGE_STATIC)) {
                cpuBackend->onResizeEnd();
                return ERROR_OUT_OF_MEMORY;
            }
            TensorUtils::getDescribeOrigin(t)->backend = cpuBackend.get();
        }
        if (cmd->execution->onResize(cmd->inputs, cmd->outputs) != ERROR_NONE) {
            cpuBackend->onResizeEnd();
            return ERROR_NOT_SUPPORTED;
        }
    }
    // Planned memory that could not be had is reported as such.
    auto code = cpuBackend->onResizeEnd();
    if (code != ERROR_NONE) {
        return code == ERROR_OUT_OF_MEMORY ? code : ERROR_NOT_SUPPORTED;
    }
    return ERROR_NONE;
}

static ErrorCode _foldConstant(FileLoader* external, Schedule::OpCacheInfo& info, bool matched,
                               GeometryComputer::Context& context, GeometryComputer::Context& local,
                               const std::shared_ptr<Backend>& cpuBackend, UnwrittenOutputs& unwritten) {
    if (matched) {
        for (auto t : info.outputs) {
            TensorUtils::getDescribe(t)->passFlags |= TensorDescribe::PASS_CONTENT_UNCHANGED;
        }
    }
    auto empties = _classifyEmptyOutputs(info, unwritten);
    if (empties == EmptyOutputs::LEAVE) {
        return ERROR_NONE;
    }
    auto refusal = unwritten.checkReader(info);
    if (refusal != ERROR_NONE) {
        return refusal;
    }
    if (!matched) {
        auto code = _rebuildConstant(external, info, context, local, cpuBackend, empties);
        if (code != ERROR_NONE) {
            return code;
        }
    }
    // Any command that runs makes the operator's results new in this pass.
    bool anyRan = false;
    for (auto& cmd : info.runBuffer.command) {
        bool run = _commandMustRun(*cmd, !matched);
        anyRan   = anyRan || run;
        if (run) {
            if (cmd->execution == nullptr) {
                KVX_PRINT("Const Folder Error for %s\n", _opName(info.op));
                return ERROR_NO_EXECUTION;
            }
            cpuBackend->onExecuteBegin();
            auto code = cmd->execution->onExecute(cmd->inputs, cmd->outputs);
            cpuBackend->onExecuteEnd();
            if (code != ERROR_NONE) {
                info.resizeCache.rerunConstant = anyRan;
                return ERROR_NOT_SUPPORTED;
            }
            for (auto t : cmd->outputs) {
                TensorUtils::getDescribe(t)->passFlags &= ~TensorDescribe::PASS_CONTENT_UNCHANGED;
            }
        } else {
            for (auto t : cmd->outputs) {
                TensorUtils::getDescribe(t)->passFlags |= TensorDescribe::PASS_CONTENT_UNCHANGED;
            }
        }
    }
    info.resizeCache.rerunConstant = anyRan;
    if (local.releaseAfterFolding) {
        _clearBuffer(info.runBuffer);
        local.clear();
        for (auto index : info.releaseInputIndexes) {
            if (index >= 0 && index < (int)info.inputs.size()) {
                auto origin = TensorUtils::getDescribeOrigin(info.inputs[index]);
                origin->memory.reset();
            }
        }
    }
    return ERROR_NONE;
}

ErrorCode GeometryComputerUtils::shapeComputeAndGeometryTransform(FileLoader* external,
                                                                  std::vector<Schedule::OpCacheInfo>& infos,
                                                                  GeometryComputer::Context& context,
                                                                  std::shared_ptr<Backend> cpuBackend,
                                                                  Runtime::CompilerType compilerType,
                                                                  bool skipShapeCompute, bool) {
    if (infos.empty()) {
        return ERROR_NONE;
    }
    GeometryComputer::Context local(0xffff, cpuBackend, FORWARD_CPU, BackendConfig::Precision_Normal);
    local.releaseAfterFolding = context.releaseAfterFolding;
    UnwrittenOutputs unwritten;
    // Pass 1: shapes, and folding of constant operators.
    for (auto& info : infos) {
        _prepareOutputs(info);
        bool compared = false;
        bool matched  = info.resizeCache.match(info.inputs, compared);
        if (!matched && compared) {
            info.resizeCache.close(false);
        }
        if (!matched && !skipShapeCompute) {
            if (!SizeComputer::computeOutputSize(info.op, info.inputs, info.outputs)) {
                if (info.op->name() != nullptr) {
                    KVX_PRINT("Compute Shape Error for %s\n", info.op->name()->c_str());
                } else {
                    KVX_PRINT("Compute Shape Error for %d\n", (int)info.op->type());
                }
                return ERROR_COMPUTE_SIZE;
            }
            for (auto t : info.outputs) {
                TensorUtils::adjustTensorForCompability(t);
            }
            for (auto t : info.inputs) {
                TensorUtils::adjustTensorForCompability(t);
            }
            for (auto list : {&info.inputs, &info.outputs}) {
                for (auto t : *list) {
                    if (!TensorUtils::isAddressable(t)) {
                        KVX_PRINT("Compute Shape Error for %s: a tensor of %d dimensions is too large to address\n",
                                  _opName(info.op), t->dimensions());
                        return ERROR_COMPUTE_SIZE;
                    }
                }
            }
            info.resizeCache.insert(info.inputs);
            for (auto t : info.outputs) {
                auto des = TensorUtils::getDescribe(t);
                des->rasterCommand.reset();
                des->passFlags |= TensorDescribe::PASS_SHAPE_COMPUTED;
                des->passFlags &= ~TensorDescribe::PASS_CONTENT_UNCHANGED;
            }
        }
        info.resizeCache.recomputed = !matched;
        if (info.type == 1) {
            auto code = _foldConstant(external, info, matched, context, local, cpuBackend, unwritten);
            if (code != ERROR_NONE) {
                return code;
            }
        }
    }
    // Pass 2: commands of every changed operator. An operator reading a view whose
    // regions may name what a rebuild in this pass freed is rebuilt too (its raster
    // commands and merged regions may name those tensors), and so on down the chain.
    std::set<const Tensor*> renewed;
    for (auto& info : infos) {
        if (info.type == 1) {
            continue;
        }
        // Also for an operator left as it was: its commands would read what nothing writes.
        auto empties = _classifyEmptyOutputs(info, unwritten);
        if (empties != EmptyOutputs::LEAVE) {
            auto refusal = unwritten.checkReader(info);
            if (refusal != ERROR_NONE) {
                return refusal;
            }
        }
        bool readsRenewed = false;
        for (auto t : info.inputs) {
            readsRenewed = readsRenewed || renewed.count(t) != 0;
        }
        if (!(info.resizeCache.recomputed || info.rawBuffer.changed || readsRenewed)) {
            continue;
        }
        _clearBuffer(info.runBuffer);
        if (empties == EmptyOutputs::LEAVE) {
            continue;
        }
        auto computer = GeometryComputer::search(info.op->type(), compilerType);
        bool updated  = false;
        if (!info.rawBuffer.changed && !readsRenewed && (context.featureMask & GeometryComputer::TRY_UPDATE)) {
            updated = computer->onUpdateGeometry(info.op, info.inputs, info.outputs, context, info.rawBuffer);
        }
        if (!updated) {
            // Freed here, or merged through a view whose producer freed them.
            if (!info.rawBuffer.extras.empty() || readsRenewed) {
                _noteVirtualOutputs(info, renewed);
            }
            _rebuildRawBuffer(info);
            if (!computer->onComputeGeometry(info.op, info.inputs, info.outputs, context, info.rawBuffer)) {
                return ERROR_NOT_SUPPORTED;
            }
        }
        if (empties == EmptyOutputs::WRITE_OTHERS) {
            _leaveEmptyOutputsUnwritten(info);
        }
        info.rawBuffer.changed = false;
        makeRaster(info.rawBuffer, info.runBuffer, context);
        for (auto t : info.outputs) {
            auto des = TensorUtils::getDescribe(t);
            if (des->usage != TensorDescribe::USAGE_OUTPUT && des->usage != TensorDescribe::USAGE_TRAINABLE) {
                continue;
            }
            context.getRasterCacheCreateRecursive(t, info.runBuffer);
            if (des->storageKind == TensorDescribe::MEMORY_VIRTUAL_REGIONS) {
                des->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
            }
        }
    }
    return ERROR_NONE;
}

} // namespace VostraKVX
