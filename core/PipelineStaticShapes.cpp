// Static-shape nets: memory follows the shapes the model declares, while each
// execution works from its inputs' real extents. A declared output that differs
// from what its operator computes from its inputs is refused before anything runs.

#include "core/Pipeline.hpp"

#include <memory>
#include <vector>
#include "core/PipelineInternal.hpp"

namespace VostraKVX {

static bool _sameShape(const Tensor* declared, const Tensor* computed) {
    if (declared->dimensions() != computed->dimensions() || declared->getType() != computed->getType() ||
        _des(declared)->format != _des(computed)->format) {
        return false;
    }
    for (int i = 0; i < declared->dimensions(); ++i) {
        if (declared->length(i) != computed->length(i)) {
            return false;
        }
    }
    return true;
}

// Content the shape depends on is known only for constants.
static bool _contentKnown(const Op* op, const std::vector<Tensor*>& inputs) {
    for (auto index : KVXGetLoweringPass().needInputContent(op, (int)inputs.size())) {
        if (index < 0 || index >= (int)inputs.size()) {
            continue;
        }
        auto usage = _des(inputs[index])->usage;
        if ((usage != TensorDescribe::USAGE_CONSTANT && usage != TensorDescribe::USAGE_TRAINABLE) ||
            inputs[index]->host<void>() == nullptr) {
            return false;
        }
    }
    return true;
}

ErrorCode Pipeline::_checkDeclaredShapes() const {
    // The CPU executions size their work by their inputs; other backends keep their own rules.
    if (mInfo.first.backend == nullptr || mInfo.first.backend->type() != FORWARD_CPU) {
        return ERROR_NONE;
    }
    for (auto& info : mInfo.second) {
        const int type = _opType(info.op);
        // Region copies check their regions against their tensors; loops and
        // constants state their own shapes.
        if (type == OpType_Raster || type == OpType_While || type == OpType_If || type == OpType_Input ||
            info.op->param_type() == OpParameter_Blob || info.outputs.empty() || !_contentKnown(info.op, info.inputs)) {
            continue;
        }
        std::vector<std::unique_ptr<Tensor>> computed;
        std::vector<Tensor*> outputs;
        for (auto t : info.outputs) {
            computed.emplace_back(new Tensor(t->dimensions()));
            // The declared type stays where the operator leaves it alone.
            auto copy = computed.back().get();
            TensorUtils::copyShape(t, copy, true);
            copy->buffer().type  = t->getType();
            _des(copy)->dataType = _des(t)->dataType;
            outputs.push_back(copy);
        }
        const char* name = info.op->name() != nullptr ? info.op->name()->c_str() : "";
        if (!KVXGetLoweringPass().computeOutputSize(info.op, info.inputs, outputs)) {
            KVX_ERROR("Static-shape net: the shape of %s [%s] can't be computed from its inputs\n",
                      EnumNameOpType((OpType)type), name);
            return ERROR_COMPUTE_SIZE;
        }
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (!_sameShape(info.outputs[i], outputs[i])) {
                KVX_ERROR("Static-shape net: output %d of %s [%s] is declared otherwise than its inputs give\n",
                          (int)i, EnumNameOpType((OpType)type), name);
                return ERROR_COMPUTE_SIZE;
            }
        }
    }
    return ERROR_NONE;
}

} // namespace VostraKVX
