#include "shape/ShapeParamSlot.hpp"

#include "core/EngineConstants.hpp"
#include "core/OpParam.hpp"

namespace VostraKVX {

// Per union member (index = tag), the kind of its fields 0, 1 and 2:
// '4' a 4-byte scalar, 'v' a vector of 4-byte elements, '-' anything else.
static const char* const gSlotKinds[] = {
        "---", // 0 NONE
        "---", // 1 QuantizedAddParam
        "444", // 2 ArgMaxParam
        "44-", // 3 SpareParam03
        "4--", // 4 AxisParam
        "4vv", // 5 InstanceNormParam
        "444", // 6 BinaryOpParam
        "v-4", // 7 Blob
        "44-", // 8 CastParam
        "-vv", // 9 Convolution2DParam
        "4v-", // 10 CropParam
        "4--", // 11 CropAndResizeParam
        "---", // 12 DequantizeParam
        "444", // 13 DetectionOutputParam
        "-v-", // 14 EltwiseParam
        "444", // 15 SpareParam15
        "---", // 16 SpareParam16
        "44-", // 17 FlattenParam
        "44-", // 18 SpareParam18
        "444", // 19 SpareParam19
        "444", // 20 InnerProductParam
        "v4-", // 21 InputParam
        "444", // 22 InterpParam
        "444", // 23 LRNParam
        "444", // 24 LSTMParam
        "4--", // 25 MatMulParam
        "---", // 26 SpareParam26
        "444", // 27 NormalizeParam
        "44-", // 28 PackParam
        "v--", // 29 SpareParam29
        "---", // 30 SpareParam30
        "44-", // 31 PoolingParam
        "4v-", // 32 PReluParam
        "vvv", // 33 PriorBoxParam
        "444", // 34 ProposalParam
        "44-", // 35 QuantizedAvgPoolParam
        "v44", // 36 SpareParam36
        "-4v", // 37 QuantizedConcatParam
        "---", // 38 QuantizedLogisticParam
        "---", // 39 SpareParam39
        "44-", // 40 QuantizedMaxPoolParam
        "4--", // 41 SpareParam41
        "4--", // 42 SpareParam42
        "v--", // 43 SpareParam43
        "44-", // 44 QuantizedSoftmaxParam
        "4--", // 45 SpareParam45
        "4--", // 46 SpareParam46
        "4--", // 47 SpareParam47
        "---", // 48 SpareParam48
        "---", // 49 SpareParam49
        "-v4", // 50 ReductionParam
        "4--", // 51 ReLUParam
        "44-", // 52 ReLU6Param
        "---", // 53 SpareParam53
        "---", // 54 SpareParam54
        "v--", // 55 ReshapeParam
        "44-", // 56 ResizeParam
        "444", // 57 ROIPoolingParam
        "4vv", // 58 ScaleParam
        "44-", // 59 SeluParam
        "4--", // 60 SpareParam60
        "4v-", // 61 SliceParam
        "4--", // 62 SpareParam62
        "---", // 63 SpaceBatchParam
        "v--", // 64 SqueezeParam
        "444", // 65 StridedSliceParam
        "---", // 66 ConvertTensorParam
        "v--", // 67 TfQuantizedConv2DParam
        "4--", // 68 TopKV2Param
        "4--", // 69 SpareParam69
        "44-", // 70 UnaryOpParam
        "v-4", // 71 MomentsParam
        "4--", // 72 RNNSequenceGRUParam
        "---", // 73 BatchMatMulParam
        "-vv", // 74 Int8QuantParam
        "4--", // 75 DepthToSpaceParam
        "---", // 76 EltwiseInt8Param
        "44-", // 77 ReverseSequenceParam
        "---", // 78 ExtraParam
        "vvv", // 79 Pooling3DParam
        "-vv", // 80 Convolution3DParam
        "4--", // 81 ELUParam
        "444", // 82 DetectionPostProcessParam
        "44-", // 83 OneHotParam
        "---", // 84 PaddingParam
        "---", // 85 SpareParam85
        "---", // 86 SpareParam86
        "444", // 87 RandomUniformParam
        "v4v", // 88 LayerNormParam
        "--v", // 89 TensorArrayParam
        "44-", // 90 LSTMBlockCellParam
        "---", // 91 GridSampleParam
        "4vv", // 92 LoopParam
        "-44", // 93 ImageProcessParam
        "---", // 94 CumSumParam
        "44v", // 95 SpareParam95
        "4--", // 96 SpareParam96
        "4--", // 97 SpareParam97
        "---", // 98 SpareParam98
};
static_assert(sizeof(gSlotKinds) / sizeof(gSlotKinds[0]) == OpParameter_MAX + 1, "one entry per union member");

static char _slotKind(const Op* op, int slot) {
    if (getOpParam(op) == nullptr || slot < 0 || slot > 2) {
        return '-';
    }
    return gSlotKinds[op->param_type()][slot];
}

bool paramSlotIsScalar4(const Op* op, int slot) {
    return _slotKind(op, slot) == '4';
}

bool paramSlotIsVector4(const Op* op, int slot) {
    return _slotKind(op, slot) == 'v';
}

int32_t readParamSlotInt(const Op* op, int slot, int32_t fallback) {
    if (!paramSlotIsScalar4(op, slot)) {
        return fallback;
    }
    auto table = reinterpret_cast<const flatbuffers::Table*>(getOpParam(op));
    return table->GetField<int32_t>((flatbuffers::voffset_t)(4 + 2 * slot), fallback);
}

const flatbuffers::Vector<int32_t>* readParamSlotInts(const Op* op, int slot) {
    if (!paramSlotIsVector4(op, slot)) {
        return nullptr;
    }
    auto table = reinterpret_cast<const flatbuffers::Table*>(getOpParam(op));
    return table->GetPointer<const flatbuffers::Vector<int32_t>*>((flatbuffers::voffset_t)(4 + 2 * slot));
}

bool readIntContent(const Tensor* tensor, const int32_t*& values, int& count) {
    values = nullptr;
    count  = 0;
    if (tensor == nullptr) {
        return false;
    }
    int bytes = tensor->size();
    int width = (tensor->getType().bits + 7) / 8;
    if (bytes < 0) {
        return false;
    }
    int elements = width == 0 ? 0 : bytes / width;
    if (elements == 0) {
        // Nothing to read: an empty tensor may have no memory at all.
        return true;
    }
    if (tensor->host<int32_t>() == nullptr || (int64_t)elements * 4 > (int64_t)bytes) {
        return false;
    }
    values = tensor->host<int32_t>();
    count  = elements;
    return true;
}

const char* shapeOpName(const Op* op) {
    return op != nullptr && op->name() != nullptr ? op->name()->c_str() : "";
}

bool readPerDimensionContent(const Tensor* input, const Tensor* output, const Tensor* content,
                             const int32_t*& values) {
    const int rank = input->dimensions();
    int count = 0;
    return rank <= KVX_MAX_TENSOR_DIM && output->dimensions() == rank && readIntContent(content, values, count) &&
           count >= rank;
}

} // namespace VostraKVX
