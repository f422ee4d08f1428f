/*
 * Turns a strided selection of input 0 into regions on a virtual output, either to read the
 * selection or to write a value over it. The slice entries are first resolved to a start, step and
 * size per input dimension. The inner dimensions then become the levels of a region, and the outer
 * ones are unrolled into separate regions with their own offsets. The write form builds the same
 * regions, swaps their two sides and puts a copy of the whole input in front. Products that depend
 * on the model's values go through checked arithmetic before a region list is allocated.
 */
#include <stdio.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "core/CheckedMath.hpp"
#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "shape/StridedSliceEntry.hpp"
#include "shape/ShapeParamSlot.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {
// Broadcast check of `value` against `shape` (aligned at the last dimension).
bool _broadcastsTo(const Tensor* value, const std::vector<int>& shape) {
    // Compares from the last dimension backwards, and missing leading dimensions pass. Against [2,
    // 3, 4], a value of [3, 1] fits, [2] does not because 2 is neither 1 nor 4, and a scalar fits
    // without a comparison.
    int d = value->dimensions();
    int n = (int)shape.size();
    if (d > n) {
        return false;
    }
    for (int k = 1; k <= d; ++k) {
        int a = value->length(d - k);
        if (a != 1 && a != shape[n - k]) {
            return false;
        }
    }
    return true;
}
} // namespace

// Regions are built over the input's dimensions, not the output's. Entries with newM add no
// dimension here and shrunk ones stay with size 1, since neither changes the order of the selected
// elements.
class StridedSliceGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        auto des    = TensorUtils::getDescribe(output);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        auto param  = op->param_as_StridedSliceParam();
        int rank    = input->dimensions();
        if (param == nullptr || rank < 1 || rank > KVX_MAX_TENSOR_DIM) {
            KVX_ERROR("StridedSlice [%s]: needs a StridedSliceParam and 1 to 9 dimensions\n", shapeOpName(op));
            return false;
        }
        SliceEntry entries[KVX_MAX_TENSOR_DIM];
        int count = 0;
        if (!resolveSliceEntries(op, param, inputs, rank, entries, count)) {
            return false;
        }
        int start[KVX_MAX_TENSOR_DIM], step[KVX_MAX_TENSOR_DIM], size[KVX_MAX_TENSOR_DIM];
        int inStride[KVX_MAX_TENSOR_DIM];
        int64_t elements = 1;
        for (int k = rank - 1; k >= 0; --k) {
            // The stride is stored before the extent is multiplied in, so [2, 3, 4] gives 12, 4,
            // 1. Extents of 0 count as 1 to keep the strides nonzero, and the limit on `elements`
            // keeps this cast exact.
            inStride[k] = (int)elements;
            if (!checkedScale(elements, std::max(input->length(k), 1)) || elements > INT32_MAX) {
                KVX_ERROR("StridedSlice [%s]: the input is too large to address\n", shapeOpName(op));
                return false;
            }
        }
        int next        = 0;
        int negativeDim = -1;
        for (int l = 0; l < count; ++l) {
            const auto& entry = entries[l];
            // Consumes no input dimension, so `next` stays where it is.
            if (entry.newM) {
                continue;
            }
            if (next >= rank) {
                KVX_ERROR("StridedSlice [%s]: more entries than the %d dimensions\n", shapeOpName(op), rank);
                return false;
            }
            const int k     = next++;
            const int64_t E = input->length(k);
            // A shrunk dimension reads a single index, so its stride is ignored and cannot trip
            // the test for 0.
            int64_t s       = entry.shrink ? 1 : entry.stride;
            if (s == 0) {
                KVX_ERROR("StridedSlice [%s]: stride 0 for entry %d\n", shapeOpName(op), l);
                return false;
            }
            // An empty dimension skips the clamping and keeps 0 for both ends; a shrunk entry on
            // it is then refused, as first >= E.
            int64_t first = 0, stop = 0;
            if (E > 0) {
                clampSliceRange(entry, E, s, first, stop);
            }
            start[k] = (int)first;
            step[k]  = (int)s;
            if (entry.shrink) {
                // A dropped dimension still reads one index: it must exist.
                if (first < 0 || first >= E) {
                    KVX_ERROR("StridedSlice [%s]: index %d outside dimension %d of extent %d\n", shapeOpName(op),
                           entry.begin, k, (int)E);
                    return false;
                }
                size[k] = 1;
            } else {
                size[k] = (int)sliceStepCount(first, stop, s);
            }
            // Later entries overwrite this, so it ends as the innermost dimension with a negative
            // step.
            if (s < 0) {
                negativeDim = k;
            }
        }
        // Dimensions without an entry are taken whole.
        for (; next < rank; ++next) {
            start[next] = 0;
            step[next]  = 1;
            size[next]  = input->length(next);
        }
        const int o = rank;
        int unrolled;
        // The levels start at the negative dimension when it is among the last three. For [2, 5]
        // with steps 1 and -1 and starts 0 and 4, unrolled is 1. Two regions of 5 elements with
        // stride -1 result, read from offsets 4 and 9 and written to 0 and 5.
        if (negativeDim >= 0 && o - negativeDim <= 3) {
            unrolled = negativeDim;
        } else {
            // Also for a negative step further out: the unrolled offsets follow
            // the step, so the usual split holds.
            unrolled = o - std::min(o, 3);
        }
        const int f      = o - unrolled;
        int64_t regions  = 1;
        // Starts, steps and sizes come from the model: every product is checked.
        bool fits = true;
        for (int k = 0; k < unrolled; ++k) {
            // Once `fits` is false, the && skips the remaining products, so no later step works on
            // an overflowed value.
            fits = fits && checkedScale(regions, size[k]);
        }
        // Offset of the first selected element: starts 1 and 2 in an input of [4, 5] give 1 * 5 +
        // 2 = 7.
        int64_t base = 0;
        for (int k = 0; k < o; ++k) {
            fits = fits && checkedMulAdd(base, (int64_t)start[k], (int64_t)inStride[k]);
        }
        int32_t levelSize[3]   = {1, 1, 1};
        int32_t levelStride[3] = {1, 1, 1};
        for (int l = 0; l < f; ++l) {
            int k                  = unrolled + l;
            // With fewer than three dimensions the levels are filled from the inner end, and the
            // leading ones keep size 1.
            levelSize[3 - f + l]   = size[k];
            fits = fits && checkedMul(inStride[k], step[k], levelStride[3 - f + l]);
        }
        int64_t e     = 1;
        int64_t total = 0;
        // Must hold before the list is resized: it bounds the number of regions, and with total
        // within INT32_MAX the casts of r and r * e below are exact.
        fits = fits && checkedProduct(levelSize, 3, e) && checkedMul(regions, e, total) && total <= INT32_MAX &&
               regions <= kMaxRegionsPerTensor;
        if (!fits) {
            KVX_ERROR("StridedSlice [%s]: the selection is too large to address\n", shapeOpName(op));
            des->regions.clear();
            return false;
        }
        const bool write = param->fromType() == 0 && inputs.size() == 5;
        // In the read form the output is the selection itself. In the write form it has the
        // extents of input 0, so this comparison does not apply.
        if (!write && total != TensorUtils::getRawSize(output)) {
            KVX_ERROR("StridedSlice [%s]: output does not hold the selection\n", shapeOpName(op));
            des->regions.clear();
            return false;
        }
        des->regions.resize((size_t)regions);
        int outerStride[KVX_MAX_TENSOR_DIM];
        OpCommonUtils::computeStride(outerStride, size, unrolled);
        for (int64_t r = 0; r < regions; ++r) {
            int coord[KVX_MAX_TENSOR_DIM];
            OpCommonUtils::unravelIndexHelper(coord, outerStride, unrolled, (int)r);
            int64_t offset = base;
            bool inside    = true;
            for (int k = 0; k < unrolled; ++k) {
                // coord counts selected positions, not input indices, hence the factor step[k].
                // With a negative step the offset moves down from base.
                inside = inside && checkedMulAdd(offset, (int64_t)coord[k] * step[k], (int64_t)inStride[k]);
            }
            auto& region         = des->regions[(size_t)r];
            region               = Tensor::InsideDescribe::Region();
            if (!inside || !checkedCast(offset, region.source.offset)) {
                KVX_ERROR("StridedSlice [%s]: a region offset overflows\n", shapeOpName(op));
                des->regions.clear();
                return false;
            }
            region.origin        = input;
            // Region r fills the r-th run of e elements, so the selection is packed in order.
            region.destination.offset = (int32_t)(r * e);
            for (int l = 0; l < 3; ++l) {
                region.size[l]          = levelSize[l];
                region.source.stride[l] = levelStride[l];
            }
            region.destination.stride[0] = levelSize[1] * levelSize[2];
            region.destination.stride[1] = levelSize[2];
            region.destination.stride[2] = 1;
        }
        if (!write) {
            return true;
        }
        // Write form: output 0 is input 0 with the selection replaced by input 4.
        Tensor* value = inputs[4];
        std::vector<int> selection(size, size + o);
        if (value->shape() != selection) {
            // Equal counts are accepted besides broadcasting because shrunk dimensions remain in
            // `selection`. A value of [2, 3] for a selection of [2, 1, 3] fails the broadcast
            // test, as 2 does not match 1, yet its 6 elements fit.
            if (!_broadcastsTo(value, selection) && TensorUtils::getRawSize(value) != total) {
                KVX_ERROR("StridedSlice [%s]: the value does not fit the selection\n", shapeOpName(op));
                des->regions.clear();
                return false;
            }
            std::shared_ptr<Tensor> widened(new Tensor(o, Tensor::DIMENSION_NCHW));
            widened->buffer().type = value->getType();
            TensorUtils::setShape(widened.get(), selection);
            TensorUtils::getDescribe(widened.get())->format = TensorUtils::getDescribe(value)->format;
            RegionConvertUtils::makeBroadcastView(value, widened.get(), 0);
            // Extras must own the widened tensor, as the regions below keep a raw pointer to it as
            // their origin.
            result.extras.push_back(widened);
            value = widened.get();
        } else if (TensorUtils::getRawSize(value) != total) {
            des->regions.clear();
            return false;
        }
        // The packed side becomes the source, read from the value, and the strided side becomes
        // the destination. Its offsets stay valid because the output is laid out like input 0.
        for (auto& region : des->regions) {
            std::swap(region.source, region.destination);
            region.origin = value;
        }
        Tensor::InsideDescribe::Region copy;
        // One run over all elements of the input; the other sizes, strides and offsets keep the
        // defaults of a new Region.
        copy.size[2] = (int32_t)TensorUtils::getRawSize(input);
        copy.origin  = input;
        // The copy has to come first, since the value's regions overwrite part of it. Placed last,
        // it would restore the old elements.
        des->regions.insert(des->regions.begin(), copy);
        return true;
    }
};

void registerStridedSliceGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<StridedSliceGeometryComputer>(), {OpType_StridedSlice}, 0);
}

} // namespace VostraKVX
