/*
 * Computes output shapes for operators that pick elements out of a tensor by index or write them
 * into one. Each method checks its inputs, assembles the extents axis by axis, and takes type and
 * format from the tensor that supplies the values. A false result means that no valid shape could
 * be derived. Most shapes follow from the input extents alone, but the axis of a three-input
 * gather and the target shape of a scatter are tensor content, so that memory must be readable
 * when the shape is computed.
 */
#include <stdio.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Element `index` of a host tensor read as int32; false when the memory does not hold it.
bool readInt(const Tensor* tensor, int index, int* value) {
    // The byte size bounds the index: 12 bytes hold three int32 values, so index 3 is refused. The
    // element type is not checked, and on failure *value keeps what it had.
    auto host = tensor->host<int32_t>();
    int bytes = tensor->size();
    if (host == nullptr || index < 0 || bytes < 0 || index >= bytes / (int)sizeof(int32_t)) {
        return false;
    }
    *value = host[index];
    return true;
}

bool isIntegerType(const Tensor* tensor) {
    return tensor->getType().code == halide_type_int;
}

void takeTypeAndFormat(const Tensor* from, Tensor* to) {
    to->buffer().type                    = from->getType();
    TensorUtils::getDescribe(to)->format = TensorUtils::getDescribe(from)->format;
}

} // namespace

// Gather / GatherV2: params' axis replaced by all of indices' axes.
class GatherSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto params  = inputs[0];
        auto indices = inputs[1];
        if (!isIntegerType(indices)) {
            return false;
        }
        int axis = 0;
        // The axis comes from the parameter table if there is one, otherwise from the content of a
        // third input; with neither it stays 0.
        if (op->param_type() == OpParameter_AxisParam) {
            auto param = op->param_as_AxisParam();
            axis       = param != nullptr ? param->axis() : 0;
        } else if (inputs.size() == 3 && !readInt(inputs[2], 0, &axis)) {
            return false;
        }
        const int rank = params->dimensions();
        if (axis <= -rank || axis >= rank) {
            return false;
        }
        // A negative axis counts back from the end: -1 with rank 3 becomes 2.
        if (axis < 0) {
            axis += rank;
        }
        const int indicesRank = indices->dimensions();
        // One axis of params goes and all axes of indices come in. For params [2,3,4], axis 1 and
        // indices [5,6] this is 3 - 1 + 2 = 4, and the loops below build [2,5,6,4].
        const int outRank     = rank - 1 + indicesRank;
        if (outRank > KVX_MAX_TENSOR_DIM) {
            return false;
        }
        auto output = outputs[0];
        auto& out   = output->buffer();
        int d       = 0;
        for (int i = 0; i < axis; ++i) {
            out.dim[d++].extent = params->length(i);
        }
        // Scalar indices add nothing here, so the gathered axis simply disappears from the output.
        for (int i = 0; i < indicesRank; ++i) {
            out.dim[d++].extent = indices->length(i);
        }
        for (int i = axis + 1; i < rank; ++i) {
            out.dim[d++].extent = params->length(i);
        }
        out.dimensions = d;
        takeTypeAndFormat(params, output);
        return true;
    }
};
// The trailing 2 is the index of the input whose content the method reads, here the axis.
KVX_SHAPE_REGISTER(GatherSizeComputer, OpType_GatherV2, 2);
KVX_SHAPE_REGISTER(GatherSizeComputer, OpType_Gather);

// GatherND: the last axis of indices addresses `depth` leading axes of params.
class GatherNDSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto params  = inputs[0];
        auto indices = inputs[1];
        if (!isIntegerType(indices)) {
            KVX_ERROR("Don't support not int indices\n");
            return false;
        }
        if (params->dimensions() < 1 || indices->dimensions() < 1) {
            KVX_ERROR("params->dimensions() < 1 || indices->dimensions() < 1\n");
            return false;
        }
        int batchDims = 0;
        if (op->param_type() == OpParameter_AxisParam) {
            auto param = op->param_as_AxisParam();
            batchDims  = param != nullptr ? param->axis() : 0;
        }
        auto output      = outputs[0];
        auto& out        = output->buffer();
        const int rankP  = params->dimensions();
        const int rankI  = indices->dimensions();
        // Empty indices are settled before their last extent is used as a depth. The result then
        // has a fixed form: no rows, each as wide as the last axis of params.
        if (TensorUtils::getRawSize(indices) == 0) {
            takeTypeAndFormat(params, output);
            out.dimensions    = 2;
            out.dim[0].extent = 0;
            out.dim[1].extent = params->length(rankP - 1);
            return true;
        }
        const int depth = indices->length(rankI - 1);
        if (rankP < depth) {
            KVX_ERROR("indiceNd >  params->dimensions()\n");
            return false;
        }
        // The addressed axes must lie inside params, and the result inside 9 dimensions.
        if (batchDims < 0 || batchDims > rankP - depth) {
            return false;
        }
        // Params [2,3,4] with indices [5,2] and no batch axes has depth 2, giving 2 - 1 + 3 - 0 -
        // 2 = 2 axes: [5,4]. With one batch axis, indices [2,5,1] have depth 1 and give [2,5,4].
        const int outRank = rankI - 1 + rankP - batchDims - depth;
        if (outRank > KVX_MAX_TENSOR_DIM) {
            return false;
        }
        takeTypeAndFormat(params, output);
        int d = 0;
        for (int i = 0; i < rankI - 1; ++i) {
            out.dim[d++].extent = indices->length(i);
        }
        // Batch axes already arrived with the leading axes of indices, so copying from params
        // starts after both them and the addressed axes.
        for (int i = batchDims + depth; i < rankP; ++i) {
            out.dim[d++].extent = params->length(i);
        }
        out.dimensions = d;
        return true;
    }
};
KVX_SHAPE_REGISTER(GatherNDSizeComputer, OpType_GatherND);

// GatherElements: shaped like indices, typed like data.
class GatherElementsSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto indices = inputs[1];
        auto& out    = outputs[0]->buffer();
        out.dimensions = indices->dimensions();
        for (int i = 0; i < out.dimensions; ++i) {
            out.dim[i].extent = indices->length(i);
        }
        takeTypeAndFormat(inputs[0], outputs[0]);
        return true;
    }
};
KVX_SHAPE_REGISTER(GatherElementsSizeComputer, OpType_GatherElements);

// ScatterNd: the output shape is the content of input 2.
class ScatterNdSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 3 || outputs.empty()) {
            return false;
        }
        auto shape = inputs[2];
        if (shape->dimensions() < 1) {
            return false;
        }
        // The length of the shape tensor is the rank of the output; its values are the extents, so
        // content [4,5] gives a 4 x 5 output.
        const int rank = shape->length(0);
        if (rank > KVX_MAX_TENSOR_DIM) {
            return false;
        }
        // All extents are collected and checked here first, so a value that is unreadable or
        // negative leaves the output untouched.
        int extents[KVX_MAX_TENSOR_DIM];
        for (int i = 0; i < rank; ++i) {
            if (!readInt(shape, i, &extents[i]) || extents[i] < 0) {
                return false;
            }
        }
        auto& out      = outputs[0]->buffer();
        out.dimensions = rank;
        for (int i = 0; i < rank; ++i) {
            out.dim[i].extent = extents[i];
        }
        // The type follows input 1, since input 0 holds indices and input 2 the shape.
        takeTypeAndFormat(inputs[1], outputs[0]);
        return true;
    }
};
KVX_SHAPE_REGISTER(ScatterNdSizeComputer, OpType_ScatterNd, 2);

} // namespace VostraKVX
