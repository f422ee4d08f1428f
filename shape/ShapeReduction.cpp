/*
 * Infers output shapes for operators that drop or collapse axes: reduction, inner product, cosine
 * similarity and determinant. Each computer checks its inputs and outputs, then writes rank,
 * extents, type and format into output 0; false reports a shape that cannot be determined.
 * Reduction and cosine similarity can depend on the content of an input and not just its shape, so
 * that data has to be readable on the host when they run.
 */
#include <stdio.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

void takeTypeAndFormat(const Tensor* from, Tensor* to) {
    to->buffer().type                    = from->getType();
    TensorUtils::getDescribe(to)->format = TensorUtils::getDescribe(from)->format;
}

// Marks axis `axis` (negative: from the end); false when it lies outside the rank.
bool markAxis(bool* reduced, int rank, int axis) {
    // With rank 4, axis -1 becomes 3, while -5 becomes -1 and is refused by the range test. A
    // repeated axis sets the same flag again, so duplicates count once.
    if (axis < 0) {
        axis += rank;
    }
    if (axis < 0 || axis >= rank) {
        return false;
    }
    reduced[axis] = true;
    return true;
}

} // namespace

// Reduction: the reduced axes become 1 (keepDims) or disappear.
class ReductionSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        takeTypeAndFormat(input, output);
        auto param         = op->param_as_ReductionParam();
        const bool keep    = param != nullptr && param->keepDims();
        auto dims          = param != nullptr ? param->dims() : nullptr;
        const int rank     = input->dimensions();
        auto& out          = output->buffer();
        bool reduced[KVX_MAX_TENSOR_DIM]    = {false};
        // A list in the table takes precedence over input 1. If it is present but empty, no axis
        // is marked and the output keeps the input's extents, unlike the case below with no source
        // of axes at all.
        if (dims != nullptr) {
            for (auto d : *dims) {
                if (!markAxis(reduced, rank, d)) {
                    return false;
                }
            }
        } else if (inputs.size() == 1) {
            // No axes from either source means a full reduction: rank 0, or with keepDims the
            // input's rank with each extent 1.
            out.dimensions = keep ? rank : 0;
            for (int i = 0; i < out.dimensions; ++i) {
                out.dim[i].extent = 1;
            }
            return true;
        } else {
            auto axes      = inputs[1];
            int width      = (axes->getType().bits + 7) / 8;
            int bytes      = axes->size();
            int count      = width > 0 && bytes > 0 ? bytes / width : 0;
            auto host      = axes->host<int32_t>();
            // Axes are read as int32_t, so narrower elements are refused: three 16-bit values fill
            // 6 bytes, giving count 3 against 6 / 4 = 1. An empty axes tensor gives count 0,
            // passes without host data and reduces nothing.
            if (count > 0 && (host == nullptr || count > bytes / (int)sizeof(int32_t))) {
                return false;
            }
            for (int i = 0; i < count; ++i) {
                if (!markAxis(reduced, rank, host[i])) {
                    return false;
                }
            }
        }
        // d trails i, so kept extents move forward over the removed axes: [2, 3, 4] reduced on
        // axis 1 gives [2, 4], or [2, 1, 4] with keepDims.
        int d = 0;
        for (int i = 0; i < rank; ++i) {
            if (!reduced[i]) {
                out.dim[d++].extent = input->length(i);
            } else if (keep) {
                out.dim[d++].extent = 1;
            }
        }
        out.dimensions = d;
        return true;
    }
};
KVX_SHAPE_REGISTER(ReductionSizeComputer, OpType_Reduction, 1);

// InnerProduct: [batch, outputCount, 1, ...], always float.
class InnerProductSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        auto param = op->param_as_InnerProductParam();
        // Without its table the layer has no output count; a rank below 2 has no
        // place for it.
        if (param == nullptr || inputs.empty() || outputs.empty() || inputs[0]->dimensions() < 2) {
            return false;
        }
        auto input        = inputs[0];
        auto output       = outputs[0];
        auto& out         = output->buffer();
        out.dimensions    = input->dimensions();
        out.dim[0].extent = input->length(0);
        out.dim[1].extent = param->outputCount();
        // The rank is kept by filling the remaining axes with 1: input [8, 16, 5, 5] with
        // outputCount 10 becomes [8, 10, 1, 1].
        for (int i = 2; i < out.dimensions; ++i) {
            out.dim[i].extent = 1;
        }
        out.type                                 = halide_type_of<float>();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(InnerProductSizeComputer, OpType_InnerProduct);

// CosineSimilarity: A's shape without the axis given by input 2.
class CosineSimilaritySizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 3 || outputs.empty()) {
            return false;
        }
        auto A    = inputs[0];
        auto host = inputs[2]->host<int32_t>();
        if (host == nullptr || inputs[2]->size() < (int)sizeof(int32_t)) {
            return false;
        }
        const int axis = host[0];
        const int rank = A->dimensions();
        // A negative axis is refused here rather than counted from the end as in Reduction. With
        // axis 1, [2, 8, 5, 5] becomes [2, 5, 5].
        if (axis < 0 || axis >= rank) {
            return false;
        }
        auto output = outputs[0];
        auto& out   = output->buffer();
        int d       = 0;
        for (int i = 0; i < rank; ++i) {
            if (i != axis) {
                out.dim[d++].extent = A->length(i);
            }
        }
        out.dimensions                           = d;
        out.type                                 = A->getType();
        TensorUtils::getDescribe(output)->format = KVX_DATA_FORMAT_NCHW;
        return true;
    }
};
KVX_SHAPE_REGISTER(CosineSimilaritySizeComputer, OpType_CosineSimilarity, 2);

// Det: [*, M, M] -> [*].
class DetSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() != 1) {
            KVX_ERROR("Det only accept 1 input\n");
            return false;
        }
        auto input  = inputs[0];
        const int n = input->dimensions();
        // The rank is tested first because n - 2 would be a negative index for a smaller one.
        if (n < 2 || input->length(n - 1) != input->length(n - 2)) {
            KVX_ERROR("input must be [*, M, M]\n");
            return false;
        }
        if (outputs.empty()) {
            return false;
        }
        auto output    = outputs[0];
        auto& out      = output->buffer();
        out.dimensions = n - 2;
        for (int i = 0; i < n - 2; ++i) {
            // Copies the whole dimension entry, not just the extent. A plain [M, M] input has no
            // leading axes, so the output gets rank 0.
            out.dim[i] = input->buffer().dim[i];
        }
        takeTypeAndFormat(input, output);
        return true;
    }
};
KVX_SHAPE_REGISTER(DetSizeComputer, OpType_Det);

} // namespace VostraKVX
