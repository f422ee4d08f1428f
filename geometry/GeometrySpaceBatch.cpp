/*
 * Describes space-to-batch and batch-to-space as regions that copy from input 0 into a virtual
 * output. Both directions use the same arithmetic between a space tensor S and a batch tensor T,
 * and differ only in which of the two is the source. The block sizes and paddings are read first,
 * then the extents are checked against them. After that, a loop over the block positions finds the
 * rows and columns of T that map inside S and emits regions for them. The data format of the
 * output decides the strides and how many batches one region can cover.
 */
#include <stdio.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/ShapeParamSlot.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {
// Dimension indices by role. Batch is missing because it is index 0 in both layouts.
struct Roles {
    int height, width, channel;
};
// Any dimension type other than NHWC is read as channel-first.
Roles _roles(const Tensor* t) {
    if (t->getDimensionType() == Tensor::DIMENSION_NHWC) {
        return {1, 2, 3};
    }
    return {2, 3, 1};
}

// Block sizes and padding pairs: inputs 1 and 2, or the SpaceBatchParam.
bool _blockTables(const Op* op, const std::vector<Tensor*>& inputs, std::vector<int>& blocks,
                  std::vector<int>& pads) {
    // Exactly three inputs select the tables given at run time; any other number falls back to the
    // operator's parameter.
    if (inputs.size() == 3) {
        const int32_t* b = nullptr;
        const int32_t* p = nullptr;
        int bc = 0, pc = 0;
        // The length of the block tensor sets how many dimensions are blocked. A scalar has no
        // length 0, so it becomes -1 and is refused below.
        int count = inputs[1]->dimensions() >= 1 ? inputs[1]->length(0) : -1;
        if (count < 0 || !readIntContent(inputs[1], b, bc) || !readIntContent(inputs[2], p, pc) || bc < count ||
            pc < 2 * count) {
            return false;
        }
        blocks.assign(b, b + count);
        pads.assign(p, p + 2 * count);
        return true;
    }
    auto param      = op->param_as_SpaceBatchParam();
    auto blockShape = param != nullptr ? param->blockShape() : nullptr;
    auto padding    = param != nullptr ? param->padding() : nullptr;
    if (blockShape == nullptr || blockShape->dims() == nullptr || blockShape->dims()->size() < 1) {
        return false;
    }
    // The count comes from the stored shape, not from the number of values, so the vectors may be
    // longer but not shorter than it asks.
    int count   = blockShape->dims()->Get(0);
    auto bv     = blockShape->int32s();
    auto pv     = padding != nullptr ? padding->int32s() : nullptr;
    // Padding may be absent only when count is 0. Doubling in 64 bits keeps a huge count from
    // overflowing the comparison.
    if (count < 0 || bv == nullptr || (int64_t)bv->size() < count ||
        (count > 0 && (pv == nullptr || (int64_t)pv->size() < 2 * (int64_t)count))) {
        return false;
    }
    blocks.assign(bv->begin(), bv->begin() + count);
    pads.clear();
    for (int i = 0; i < 2 * count; ++i) {
        pads.push_back(pv->Get(i));
    }
    return true;
}
} // namespace

// One region per block position between the space tensor S and the batch
// tensor T; positions that fall into the padding stay zero.
class SpaceToBatchNDGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        const char* name = EnumNameOpType(op->type());
        std::vector<int> blocks, pads;
        if (!_blockTables(op, inputs, blocks, pads) || blocks.empty()) {
            KVX_ERROR("%s [%s]: block sizes and paddings are not readable\n", name, shapeOpName(op));
            return false;
        }
        auto input   = inputs[0];
        auto output  = outputs[0];
        bool toBatch = op->type() == OpType_SpaceToBatchND;
        Tensor* S    = toBatch ? input : output;
        Tensor* T    = toBatch ? output : input;
        auto des     = TensorUtils::getDescribe(output);
        // Set and cleared before the checks, so that an early return leaves no regions from a
        // previous run.
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        des->regions.clear();
        if (S->dimensions() != 4 || T->dimensions() != 4) {
            KVX_ERROR("%s [%s]: needs four dimensions\n", name, shapeOpName(op));
            return false;
        }
        // Paddings come in pairs, start before end: pads[0] is the top and pads[2] the left. The
        // end paddings are not read, as tH and tW already bound the cells. With a single block
        // size the width passes through with block 1 and padding 0.
        const int bh = blocks[0], padTop = pads[0];
        const int bw = blocks.size() >= 2 ? blocks[1] : 1;
        const int padLeft = blocks.size() >= 2 ? pads[2] : 0;
        auto sr = _roles(S);
        auto tr = _roles(T);
        const int sH = S->length(sr.height), sW = S->length(sr.width), sN = S->length(0);
        const int tH = T->length(tr.height), tW = T->length(tr.width), tN = T->length(0), C = T->length(tr.channel);
        // A block or batch of 0 leaves nothing to move (and nothing to divide by).
        if (bh < 1 || bw < 1 || sN < 1) {
            // An empty output is complete without regions; otherwise such a block or batch is an
            // error.
            if (TensorUtils::getRawSize(output) == 0) {
                return true;
            }
            KVX_ERROR("%s [%s]: block %d x %d for a batch of %d\n", name, shapeOpName(op), bh, bw, sN);
            return false;
        }
        // Batches of T per batch of S: tN = 8 and sN = 2 give 4, which must equal bh * bw, as with
        // 2 x 2 blocks.
        const int count = tN / sN;
        if (count < 1) {
            return true;
        }
        if (count != bh * bw || S->length(sr.channel) != C) {
            KVX_ERROR("%s [%s]: extents do not match the blocks\n", name, shapeOpName(op));
            return false;
        }
        const bool nhwc = TensorUtils::getDescribe(output)->format == KVX_DATA_FORMAT_NHWC;
        int rowS, colS, chanS, rowT, colT, chanT;
        // Element strides for one step of row, column and channel in S and T. Channel-last steps
        // over C values per column, while channel-first steps over a whole plane per channel.
        if (nhwc) {
            rowS = sW * C, colS = C, chanS = 1, rowT = tW * C, colT = C, chanT = 1;
        } else {
            rowS = sW, colS = 1, chanS = sH * sW, rowT = tW, colT = 1, chanT = tH * tW;
        }
        // Channel-first lays consecutive batches at C channel strides, so one
        // level covers channels and batches; channel-last needs a region per batch.
        const int perRegion = nhwc ? 1 : sN;
        const int batches   = nhwc ? sN : 1;
        for (int i = 0; i < count; ++i) {
            // Undoes i = hb * bw + wb: with bw = 3, i = 5 is block row 1, column 2.
            int hb     = i / bw;
            int wb     = i - hb * bw;
            // Row h of T maps to row h * bh + hb - padTop of S, and the divisions round up to find
            // the first valid h and the end. With bh = 2, padTop = 1, sH = 4, tH = 3 and hb = 0,
            // hStart is 1 and hEnd is 3: rows 1 and 2 map to 1 and 3, while row 0 would map to -1,
            // which is padding.
            int hStart = std::max((padTop + bh - 1 - hb) / bh, 0);
            int hEnd   = std::min(tH, (padTop + sH + bh - 1 - hb) / bh);
            int wStart = std::max((padLeft + bw - 1 - wb) / bw, 0);
            int wEnd   = std::min(tW, (padLeft + sW + bw - 1 - wb) / bw);
            if (hEnd <= hStart || wEnd <= wStart) {
                continue;
            }
            // Rows and columns that map outside S (negative paddings) are cut.
            while (hStart < hEnd && hStart * bh + hb - padTop < 0) {
                ++hStart;
            }
            // The mapped row grows with h, so once the first and last rows lie inside S, those
            // between them do too.
            while (hEnd > hStart && (hEnd - 1) * bh + hb - padTop >= sH) {
                --hEnd;
            }
            while (wStart < wEnd && wStart * bw + wb - padLeft < 0) {
                ++wStart;
            }
            while (wEnd > wStart && (wEnd - 1) * bw + wb - padLeft >= sW) {
                --wEnd;
            }
            if (hEnd <= hStart || wEnd <= wStart) {
                continue;
            }
            for (int n = 0; n < batches; ++n) {
                Tensor::InsideDescribe::Region region;
                // The outermost level runs over channels. In channel-first it continues through
                // the sN batches, which are adjacent in S and also in T, where they start at i *
                // sN.
                region.size[0] = C * perRegion;
                region.size[1] = hEnd - hStart;
                region.size[2] = wEnd - wStart;
                RegionView space, batch;
                // Example: S of [1, 1, 4, 4] in channel-first with 2 x 2 blocks and no padding.
                // Position i = 3 has hb = wb = 1, so it starts at 1 * 4 + 1 = 5 with strides 8 and
                // 2 and covers elements 5, 7, 13 and 15.
                space.offset = n * sH * sW * C + (hStart * bh + hb - padTop) * rowS + (wStart * bw + wb - padLeft) * colS;
                space.stride[0] = chanS;
                space.stride[1] = bh * rowS;
                space.stride[2] = bw * colS;
                // The block position is the outer part of T's batch index: with sN = 2, position i
                // = 3 and batch n = 1 meet in batch 7.
                batch.offset    = (i * sN + n) * tH * tW * C + hStart * rowT + wStart * colT;
                batch.stride[0] = chanT;
                batch.stride[1] = rowT;
                batch.stride[2] = colT;
                // Swapping the two views is all that reverses the direction; the origin is the
                // input either way.
                region.source      = toBatch ? space : batch;
                region.destination = toBatch ? batch : space;
                region.origin      = input;
                des->regions.push_back(region);
            }
        }
        return true;
    }
};

void registerSpaceToBatchNDGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<SpaceToBatchNDGeometryComputer>(),
                                     {OpType_SpaceToBatchND, OpType_BatchToSpaceND}, 0);
}

} // namespace VostraKVX
