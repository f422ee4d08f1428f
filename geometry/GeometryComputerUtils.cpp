#include "geometry/GeometryComputerUtils.hpp"

#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"

namespace VostraKVX {

// TensorDescribe::passFlags bits of the pass.
static constexpr uint32_t kPassContentRead = 1;
static constexpr uint32_t kPassShapeComputed = 4;
static constexpr uint32_t kPassContentUnchanged = 8;

int GeometryComputerUtils::buildConstantTensors(std::vector<Schedule::OpCacheInfo>& infos) {
    // Constant operators are not marked yet: without folding they run like any
    // other. Only the inputs whose content a shape reads are registered.
    int result = -1;
    for (int i = 0; i < (int)infos.size(); ++i) {
        auto& info = infos[i];
        auto op = info.op;
        if (op->type() == OpType_Const || (op->type() == OpType_Where && op->param_type() != OpParameter_ExtraParam)) {
            continue;
        }
        for (auto k : SizeComputer::needInputContent(op, (int)info.inputs.size())) {
            if (k < 0 || k >= (int)info.inputs.size()) {
                continue;
            }
            auto des = TensorUtils::getDescribe(info.inputs[k]);
            des->passFlags |= kPassContentRead;
            if (des->usage != TensorDescribe::USAGE_CONSTANT) {
                des->usage = TensorDescribe::USAGE_CONSTANT;
                result = i;
            }
            if (des->mutableContent) {
                info.resizeCache.addContentIndex(k);
            }
        }
    }
    return result;
}

static bool _hasEmptyExtent(const std::vector<Tensor*>& outputs) {
    for (auto t : outputs) {
        for (int d = 0; d < t->dimensions(); ++d) {
            if (t->length(d) < 1) {
                return true;
            }
        }
    }
    return false;
}

ErrorCode GeometryComputerUtils::shapeComputeAndGeometryTransform(FileLoader* external,
                                                                  std::vector<Schedule::OpCacheInfo>& infos,
                                                                  GeometryComputer::Context& context,
                                                                  std::shared_ptr<Backend> cpuBackend,
                                                                  Runtime::CompilerType compilerType,
                                                                  bool skipShapeCompute, bool permitCodegen) {
    for (auto& info : infos) {
        for (auto t : info.outputs) {
            auto des = TensorUtils::getDescribe(t);
            if (des->mutableContent && des->allocGroup == 0 && des->usage != TensorDescribe::USAGE_TRAINABLE &&
                info.type != 1) {
                auto origin = TensorUtils::getDescribeOrigin(t);
                origin->memory.reset();
                origin->backend = nullptr;
            }
            des->passFlags &= ~kPassShapeComputed;
        }
        bool compared = false;
        bool matched = info.resizeCache.match(info.inputs, compared);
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
            info.resizeCache.insert(info.inputs);
            for (auto t : info.outputs) {
                auto des = TensorUtils::getDescribe(t);
                des->rasterCommand.reset();
                des->passFlags |= kPassShapeComputed;
                des->passFlags &= ~kPassContentUnchanged;
            }
        }
        info.resizeCache.recomputed = !matched;
    }
    for (auto& info : infos) {
        if (info.type == 1 || !(info.resizeCache.recomputed || info.rawBuffer.changed)) {
            continue;
        }
        info.runBuffer.command.clear();
        info.runBuffer.extras.clear();
        info.rawBuffer.command.clear();
        info.rawBuffer.extras.clear();
        info.rawBuffer.changed = false;
        if (_hasEmptyExtent(info.outputs)) {
            continue;
        }
        // Every operator reaches its backend unchanged.
        std::shared_ptr<Command> cmd(new Command);
        cmd->op = info.op;
        cmd->inputs = info.inputs;
        cmd->outputs = info.outputs;
        info.rawBuffer.command.push_back(cmd);
        info.runBuffer.command = info.rawBuffer.command;
        info.runBuffer.extras = info.rawBuffer.extras;
    }
    return ERROR_NONE;
}

} // namespace VostraKVX
