/*
 * Lowers a 3-D pooling op to 2-D pooling commands joined by region views. A global pooling of rank
 * 4 or less becomes a single pool command; otherwise the data runs from x through view t1, pooling
 * p1, view t2 and pooling p2, and y becomes a view of p2. Each view swaps the channel and depth
 * axes so that the next pooling sees the axes it needs as height and width. The intermediate
 * tensors are kept in result.extras, because commands and regions hold raw pointers to them.
 */
#include <stdio.h>
#include <memory>
#include <vector>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "geometry/GeometryPackedLayout.hpp"
#include "geometry/GeometryRegionMaker.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

bool refuse(const Op* op, const char* reason) {
    KVX_ERROR("Can't lower Pooling3D \"%s\": %s\n", op->name() != nullptr ? op->name()->c_str() : "", reason);
    return false;
}

// A packed-channel tensor of these extents without memory.
std::shared_ptr<Tensor> packedTensor(const std::vector<int>& shape) {
    // Callers give the extents in N, C, height, width order, and the views built on these tensors
    // count elements in that order. The format set below replaces the one chosen at creation.
    std::shared_ptr<Tensor> t(Tensor::createDevice<float>(shape, Tensor::DIMENSION_NHWC));
    TensorUtils::getDescribe(t.get())->format = KVX_DATA_FORMAT_NC4HW4;
    return t;
}

// Reads entry i of a three-entry parameter vector.
int entry(const flatbuffers::Vector<int32_t>* v, int i) {
    // The caller must have checked that the vector exists and has more than i entries.
    return v->Get(i);
}

} // namespace

// 3-D pooling as two packed 2-D poolings: height and width with depth folded
// into the batch, then depth with height and width folded into one axis.
class Pooling3DGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        auto param = op->param_as_Pooling3DParam();
        if (param == nullptr || inputs.empty() || outputs.empty()) {
            return refuse(op, "needs a Pooling3DParam, an input and an output");
        }
        auto x = inputs[0];
        auto y = outputs[0];
        const int type = param->type(), padType = param->padType();
        // Kernel, stride and pad can stay 0 here, since the global flag is passed along. A pooling
        // of this rank that is not global falls through to the rank check and is refused.
        if (param->isGlobal() && x->dimensions() <= 4) {
            flatbuffers::FlatBufferBuilder builder(1024);
            builder.Finish(
                GeometryComputerUtils::buildPoolOp(builder, {0, 0}, {0, 0}, type, padType, {0, 0}, true, 0));
            appendPackedCommand(GeometryComputerUtils::buildCommand(builder, {x}, {y}), result);
            return true;
        }
        // The code below reads the extents as N, C, depth, height, width and computes element
        // offsets from them, so a channel-last input would be walked along the wrong axes.
        if (x->dimensions() != 5 || y->dimensions() != 5 ||
            TensorUtils::getDescribe(x)->format == KVX_DATA_FORMAT_NHWC) {
            return refuse(op, "needs channel-first 5-dimension tensors");
        }
        // Entries are in depth, height, width order. They stay 0 for a global pooling, whose
        // parameter vectors are not read.
        int k[3] = {0, 0, 0}, s[3] = {0, 0, 0}, p[3] = {0, 0, 0};
        if (!param->isGlobal()) {
            auto kernels = param->kernels(), strides = param->strides(), pads = param->pads();
            if (kernels == nullptr || strides == nullptr || pads == nullptr || kernels->size() < 3 ||
                strides->size() < 3 || pads->size() < 3) {
                return refuse(op, "kernels, strides and pads need three entries");
            }
            for (int i = 0; i < 3; ++i) {
                k[i] = entry(kernels, i), s[i] = entry(strides, i), p[i] = entry(pads, i);
                if (s[i] < 1) {
                    return refuse(op, "strides must be positive");
                }
            }
        }
        const int N = x->length(0), C = x->length(1), ID = x->length(2), IH = x->length(3), IW = x->length(4);
        const int OD = y->length(2), OH = y->length(3), OW = y->length(4);
        // Neither view reorders elements inside a plane, so height and width can be copied as one
        // run of Qi or Qo elements.
        const int Qi = IH * IW, Qo = OH * OW;
        // T1[n * ID + d][c] = x[n][c][d]
        auto t1 = packedTensor({N * ID, C, IH, IW});
        makeVirtualEmpty(t1.get());
        // A region has three axes, and depth, channel and plane use them all, so each batch entry
        // needs its own. Both sides hold C * ID planes per entry and share the same base. With C =
        // 2 and ID = 3, channel 1 at depth 0 is plane 3 of x and plane 1 of t1.
        for (int n = 0; n < N; ++n) {
            const int base = n * C * ID * Qi;
            TensorUtils::getDescribe(t1.get())
                ->regions.push_back(makeStridedRegion(x, base, {Qi, Qi * ID, 1}, base, {C * Qi, Qi, 1}, {ID, C, Qi}));
        }
        result.extras.push_back(t1);
        // Pooling in two passes works because a maximum of maxima is the overall maximum, and a
        // mean of equally sized means is the overall mean. Two 2 x 2 planes with sums 4 and 12
        // have means 1 and 3, whose mean 2 equals 16 / 8.
        auto p1 = packedTensor({N * ID, C, OH, OW});
        {
            flatbuffers::FlatBufferBuilder builder(1024);
            // Each pair is ordered width first, then height, hence index 2 before index 1.
            builder.Finish(GeometryComputerUtils::buildPoolOp(builder, {k[2], k[1]}, {s[2], s[1]}, type, padType,
                                                              {p[2], p[1]}, param->isGlobal(), 0));
            result.command.push_back(GeometryComputerUtils::buildCommand(builder, {t1.get()}, {p1.get()}));
        }
        result.extras.push_back(p1);
        // T2[n][c][d] = P1[n * ID + d][c]
        auto t2 = packedTensor({N, C, ID, Qo});
        makeVirtualEmpty(t2.get());
        // The inverse of the first swap, now over pooled planes of Qo elements: depth leaves the
        // batch and becomes the height axis.
        for (int n = 0; n < N; ++n) {
            const int base = n * C * ID * Qo;
            TensorUtils::getDescribe(t2.get())
                ->regions.push_back(makeStridedRegion(p1.get(), base, {Qo, Qo * C, 1}, base, {Qo * ID, Qo, 1}, {C, ID, Qo}));
        }
        result.extras.push_back(t2);
        auto p2 = packedTensor({N, C, OD, Qo});
        {
            // Depth is pooled as the height of [N, C, ID, Qo] with a window one wide.
            flatbuffers::FlatBufferBuilder builder(1024);
            // When the pooling is global this pass folds the last axis as well as depth; with a 1
            // x 1 output plane Qo is 1, so only depth is reduced.
            builder.Finish(GeometryComputerUtils::buildPoolOp(builder, {1, k[0]}, {1, s[0]}, type, padType,
                                                              {0, p[0]}, param->isGlobal(),
                                                              type == PoolType_AVEPOOL ? 2 : 0));
            result.command.push_back(GeometryComputerUtils::buildCommand(builder, {t2.get()}, {p2.get()}));
        }
        result.extras.push_back(p2);
        auto des         = TensorUtils::getDescribe(y);
        des->format      = KVX_DATA_FORMAT_NC4HW4;
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        // p2 keeps height and width folded, but its elements are in the same order as those of y,
        // so one full slice is enough.
        des->regions     = {TensorUtils::makeFullSlice(p2.get())};
        return true;
    }
};

void registerPooling3DGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<Pooling3DGeometryComputer>(), {OpType_Pooling3D}, 0);
}

} // namespace VostraKVX
