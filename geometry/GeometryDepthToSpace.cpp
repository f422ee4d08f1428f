/*
 * Rearranges four-dimension tensors between channel depth and spatial blocks by describing memory
 * regions, without adding a command. One set of arithmetic serves both directions: the tensors are
 * named by role, and the operator type decides which of them is the source. Each batch item and
 * block position gets a region of its own, because the three region dimensions are taken by rows,
 * columns and channels.
 */
#include <stdio.h>
#include <memory>
#include <vector>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/ShapeParamSlot.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {
struct Roles {
    int height, width, channel;
};
// Gives the shape index of height, width and channel; what is not NHWC is taken as batch, channel,
// height, width.
Roles _roles(const Tensor* t) {
    if (t->getDimensionType() == Tensor::DIMENSION_NHWC) {
        return {1, 2, 3};
    }
    return {2, 3, 1};
}
} // namespace

// Moves bs x bs blocks between the channels (depth tensor D) and the spatial
// dimensions (space tensor S), in DCR or CRD channel order.
class DepthToSpaceGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        auto param = op->param_as_DepthToSpaceParam();
        if (param == nullptr || inputs.empty() || outputs.empty()) {
            KVX_ERROR("%s [%s]: needs a DepthToSpaceParam\n", EnumNameOpType(op->type()), shapeOpName(op));
            return false;
        }
        auto input   = inputs[0];
        auto output  = outputs[0];
        const int bs = param->blockSize();
        const bool crd = param->mode() == DepthToSpaceMode_CRD;
        const bool toSpace = op->type() == OpType_DepthToSpace;
        Tensor* D = toSpace ? input : output;
        Tensor* S = toSpace ? output : input;
        auto des  = TensorUtils::getDescribe(output);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        if (D->dimensions() != 4 || S->dimensions() != 4) {
            KVX_ERROR("%s [%s]: needs four dimensions\n", EnumNameOpType(op->type()), shapeOpName(op));
            return false;
        }
        // Without a positive block size there is no block to move, so the call succeeds just for
        // an output that has no elements.
        if (bs < 1) {
            des->regions.clear();
            if (TensorUtils::getRawSize(output) == 0) {
                return true;
            }
            KVX_ERROR("%s [%s]: block size %d\n", EnumNameOpType(op->type()), shapeOpName(op), bs);
            return false;
        }
        auto dr = _roles(D);
        auto sr = _roles(S);
        const int dH = D->length(dr.height), dW = D->length(dr.width), dC = D->length(dr.channel);
        const int sH = S->length(sr.height), sW = S->length(sr.width), sC = S->length(sr.channel);
        // The comparisons below widen their products so that a large block size cannot wrap in 32
        // bits and pass. They are inequalities: depth channels beyond sC * bs * bs are accepted,
        // and no region touches them.
        const int n  = D->length(0);
        // Every block position must find its channels and pixels.
        if ((int64_t)sC * bs * bs > dC || (int64_t)dH * bs > sH || (int64_t)dW * bs > sW || S->length(0) != n) {
            KVX_ERROR("%s [%s]: extents do not match block size %d\n", EnumNameOpType(op->type()), shapeOpName(op), bs);
            des->regions.clear();
            return false;
        }
        // Element distances between neighbouring rows, columns and channels; the output's format
        // sets them for both tensors. In NHWC a space tensor of width 4 with 3 channels has rowS
        // 12, colS 3 and chanS 1.
        int rowS, colS, chanS, rowD, colD, chanD;
        if (TensorUtils::getDescribe(output)->format == KVX_DATA_FORMAT_NHWC) {
            rowS = sW * sC, colS = sC, chanS = 1;
            rowD = dW * dC, colD = dC, chanD = 1;
        } else {
            rowS = sW, colS = 1, chanS = sH * sW;
            rowD = dW, colD = 1, chanD = dH * dW;
        }
        des->regions.resize((size_t)bs * bs * n);
        for (int b = 0; b < n; ++b) {
            for (int r = 0; r < bs; ++r) {
                for (int c = 0; c < bs; ++c) {
                    auto& region = des->regions[(size_t)b * bs * bs + r * bs + c];
                    region       = Tensor::InsideDescribe::Region();
                    region.size[0] = dH;
                    region.size[1] = dW;
                    region.size[2] = sC;
                    RegionView space, depth;
                    // The position inside the block shifts the start and the strides jump a whole
                    // block: with bs 2, r 1 and c 0 the region visits rows 1, 3, 5 and columns 0,
                    // 2, 4.
                    space.offset    = b * sH * sW * sC + r * rowS + c * colS;
                    space.stride[0] = bs * rowS;
                    space.stride[1] = bs * colS;
                    space.stride[2] = chanS;
                    // In DCR order a block position owns sC adjacent channels, in CRD order
                    // channels that lie bs * bs apart. With bs 2, sC 3, r 1 and c 0 these are
                    // channels 6, 7, 8 in DCR and 2, 6, 10 in CRD.
                    depth.offset    = b * dH * dW * dC + (r * bs + c) * chanD * (crd ? 1 : sC);
                    depth.stride[0] = rowD;
                    depth.stride[1] = colD;
                    depth.stride[2] = chanD * (crd ? bs * bs : 1);
                    region.source      = toSpace ? depth : space;
                    region.destination = toSpace ? space : depth;
                    region.origin      = input;
                }
            }
        }
        return true;
    }
};

void registerDepthToSpaceGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<DepthToSpaceGeometryComputer>(),
                                     {OpType_DepthToSpace, OpType_SpaceToDepth}, 0);
}

} // namespace VostraKVX
