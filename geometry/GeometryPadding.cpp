/*
 * Describes cropping and padding as lists of strided copies attached to the output tensor, so no
 * command is added to the buffer. Both computers use makePaddedCopyRegions for the box shared by
 * the larger and the smaller tensor: a crop uses its regions directly, while padding swaps source
 * and destination. Padding then calls _borders, which appends regions for the parts around that
 * box, with _constantBands covering the outer dimensions of a constant fill. The box copy must
 * come first, because it clears the region list and returns the merged shapes that _borders works
 * on.
 */
#include <stdio.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "core/CheckedMath.hpp"
#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/ShapeParamSlot.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {
typedef Tensor::InsideDescribe::Region Region;

// Repeat the edge element; the schema's enumeration stops at SYMMETRIC but
// stored models use 3 for it.
constexpr int kPadEdge = 3;


// The merged dimensions of a box copy between a larger and a smaller tensor.
struct PaddedCopy {
    // Parallel lists with one entry per merged dimension. A run of merged dimensions has equal
    // extents in both shapes and 0 for begin and end.
    std::vector<int> largeShape, smallShape, mergedBegin, mergedEnd;
    std::vector<int> largeStride, smallStride;
    // A region spans three dimensions at most. Those in front of the last three are counted here
    // and walked index by index, with a region for each combination.
    int outerCount = 0;
};

// Regions copying `small` into its place inside `large` (source views address
// `large`, destination views `small`), neighbouring unpadded dimensions merged.
PaddedCopy makePaddedCopyRegions(TensorDescribe* des, const Tensor* large, const Tensor* small, Tensor* origin,
                                 const std::vector<int>& begin, const std::vector<int>& end) {
    PaddedCopy copy;
    // Product of the unpadded extents met since the last emitted dimension. For large [2,3,10,12]
    // and small [2,3,8,10] with 1 on each side, the lists become 6, 10, 12 and 6, 8, 10: three
    // dimensions, hence a single region.
    int64_t pending = 1;
    auto emit = [&](int largeExtent, int smallExtent, int b, int e) {
        copy.largeShape.push_back(largeExtent);
        copy.smallShape.push_back(smallExtent);
        copy.mergedBegin.push_back(b);
        copy.mergedEnd.push_back(e);
    };
    for (int i = 0; i < large->dimensions(); ++i) {
        int l = large->length(i);
        int s = small->length(i);
        // A dimension shifted by amounts that cancel (before = -after) keeps
        // its own place: merging it would lose the shift.
        if (l == s && begin[i] == 0 && end[i] == 0) {
            // Such a dimension is contiguous with its unpadded neighbours in both tensors, so
            // their extents can simply be multiplied.
            pending *= l;
            continue;
        }
        // A pending zero extent must stay, or the copy would not be empty.
        if (pending != 1) {
            emit((int)pending, (int)pending, 0, 0);
        }
        emit(l, s, begin[i], end[i]);
        pending = 1;
    }
    // Flushes the unpadded dimensions at the end. If all extents are 1 and nothing is padded, no
    // dimension is emitted and n is 0.
    if (pending != 1) {
        emit((int)pending, (int)pending, 0, 0);
    }
    const int n = (int)copy.largeShape.size();
    copy.largeStride.resize(n);
    copy.smallStride.resize(n);
    OpCommonUtils::computeStride(copy.largeStride.data(), copy.largeShape.data(), n);
    OpCommonUtils::computeStride(copy.smallStride.data(), copy.smallShape.data(), n);
    copy.outerCount = n > 3 ? n - 3 : 0;
    const int outer = copy.outerCount;
    // The spare entry keeps data() on real storage when there are no outer dimensions.
    std::vector<int> outerStride(outer + 1);
    // The walk covers the outer indices of the small tensor, so a zero extent among them yields no
    // regions.
    int64_t regions = OpCommonUtils::computeStride(outerStride.data(), copy.smallShape.data(), outer);
    des->regions.clear();
    des->regions.reserve((size_t)std::max<int64_t>(regions, 0));
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    std::vector<int> idx(outer + 1);
    for (int64_t r = 0; r < regions; ++r) {
        OpCommonUtils::unravelIndexHelper(idx.data(), outerStride.data(), outer, (int)r);
        bool skip = false;
        for (int j = 0; j < outer; ++j) {
            // Negative amounts cut the small tensor, and its cut rows have no place in the large
            // one. With 5 rows, begin -1 and end -2, row 0 fails the first test, rows 3 and 4 fail
            // the second, and rows 1 and 2 remain.
            skip = skip || idx[j] + copy.mergedBegin[j] < 0 || idx[j] - copy.mergedEnd[j] >= copy.smallShape[j];
        }
        if (skip) {
            continue;
        }
        Region region;
        region.origin = origin;
        int64_t src = 0, dst = 0;
        for (int j = 0; j < outer; ++j) {
            // The same row sits mergedBegin further along in the large tensor than in the small
            // one.
            src += (int64_t)copy.largeStride[j] * (idx[j] + copy.mergedBegin[j]);
            dst += (int64_t)copy.smallStride[j] * idx[j];
        }
        bool empty = false;
        for (int k = outer; k < n; ++k) {
            // Dimensions are aligned to the end, so the innermost one lands in slot 2. With two
            // dimensions, slots 1 and 2 are set and slot 0 keeps its default.
            int v = 3 - (n - k);
            int b = copy.mergedBegin[k];
            int extent;
            // A positive begin moves the start inside the large tensor. A negative one skips
            // elements of the small tensor and shortens the copy by as many.
            if (b >= 0) {
                src += (int64_t)copy.largeStride[k] * b;
                extent = copy.smallShape[k];
            } else {
                dst += (int64_t)copy.smallStride[k] * -b;
                extent = copy.smallShape[k] + b;
            }
            // A negative end shortens the copy as well: extent 5 with begin -1 and end -2 goes to
            // 4 and then to 2. A positive end changes nothing here, since that space belongs to
            // the border.
            extent += std::min(copy.mergedEnd[k], 0);
            region.size[v]               = std::max(extent, 0);
            region.source.stride[v]      = copy.largeStride[k];
            region.destination.stride[v] = copy.smallStride[k];
            empty                        = empty || extent <= 0;
        }
        if (empty) {
            // One dimension without elements empties the whole region, so it is not stored.
            continue;
        }
        region.source.offset      = (int32_t)src;
        region.destination.offset = (int32_t)dst;
        des->regions.push_back(region);
    }
    return copy;
}
} // namespace

// A box of input 0 starting at the offsets, shaped like output 0.
class CropGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        auto param = op->param_as_CropParam();
        if (param == nullptr || inputs.empty() || outputs.empty()) {
            KVX_ERROR("Crop [%s]: needs a CropParam\n", shapeOpName(op));
            return false;
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        int rank    = input->dimensions();
        // A negative axis counts from the end. An axis equal to the rank passes the check below
        // and leaves no dimension to offset.
        int axis    = param->axis() < 0 ? param->axis() + rank : param->axis();
        auto offset = param->offset();
        // No offsets means 0 everywhere, a single one applies to every dimension from the axis on,
        // and otherwise there must be one for each of those dimensions. For rank 4, axis 2 and
        // offsets 3 and 5, begin becomes [0, 0, 3, 5].
        int L       = offset != nullptr ? (int)offset->size() : 0;
        if (output->dimensions() != rank || axis < 0 || axis > rank || (L >= 2 && L < rank - axis)) {
            KVX_ERROR("Crop [%s]: axis %d and %d offsets do not fit %d dimensions\n", shapeOpName(op), param->axis(), L,
                   rank);
            return false;
        }
        std::vector<int> begin(rank, 0), end(rank, 0);
        for (int i = axis; i < rank; ++i) {
            begin[i] = L == 0 ? 0 : (L == 1 ? offset->Get(0) : offset->Get(i - axis));
            // The box must lie inside the input.
            if (begin[i] < 0 || (int64_t)begin[i] + output->length(i) > input->length(i)) {
                KVX_ERROR("Crop [%s]: offset %d of dimension %d leaves the input\n", shapeOpName(op), begin[i], i);
                return false;
            }
        }
        // Dimensions before the axis are cropped from index 0, so it is enough that the output is
        // not larger.
        for (int i = 0; i < axis; ++i) {
            if (output->length(i) > input->length(i)) {
                KVX_ERROR("Crop [%s]: output is larger than the input in dimension %d\n", shapeOpName(op), i);
                return false;
            }
        }
        // The input is the larger tensor here, so the regions already read from it and write the
        // output. `end` stays 0 even where the output is shorter, because the copied extents come
        // from the output shape.
        makePaddedCopyRegions(TensorUtils::getDescribe(output), input, output, input, begin, end);
        return true;
    }
};

class PaddingGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        auto des    = TensorUtils::getDescribe(output);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        des->regions.clear();
        const int rank = input->dimensions();
        for (int i = 0; i < rank; ++i) {
            if (input->length(i) == 0) {
                return true;
            }
        }
        const int32_t* pads = nullptr;
        int count           = 0;
        // The amounts are read while the geometry is computed, so their content must be available
        // by then. They come as a before and after pair for each dimension of the input.
        if (output->dimensions() != rank || !readIntContent(inputs[1], pads, count) || count < 2 * rank) {
            KVX_ERROR("Padding [%s]: %d padding pairs are not readable\n", shapeOpName(op), rank);
            return false;
        }
        // Operators without a PaddingParam are filled with a constant.
        int mode = PadValueMode_CONSTANT;
        if (op->param_type() == OpParameter_PaddingParam && op->param_as_PaddingParam() != nullptr) {
            mode = op->param_as_PaddingParam()->mode();
        }
        if (mode < PadValueMode_CONSTANT || mode > kPadEdge) {
            KVX_ERROR("Padding [%s]: unknown mode %d\n", shapeOpName(op), mode);
            return false;
        }
        std::vector<int> before(rank), after(rank);
        for (int i = 0; i < rank; ++i) {
            before[i] = pads[2 * i];
            after[i]  = pads[2 * i + 1];
            // Amounts may be negative, as long as the sum matches: 5 with -1 and 2 must give an
            // output extent of 6. _borders relies on this equality when it derives the amount
            // after each dimension from the extents.
            if ((int64_t)input->length(i) + before[i] + after[i] != output->length(i)) {
                KVX_ERROR("Padding [%s]: output extent %d does not match the padding\n", shapeOpName(op), i);
                return false;
            }
            // A mirror cannot reach further than the input: refuse what would
            // be read outside it.
            int limit = mode == PadValueMode_REFLECT ? input->length(i) - 1 : input->length(i);
            if ((mode == PadValueMode_REFLECT || mode == PadValueMode_SYMMETRIC) &&
                (before[i] > limit || after[i] > limit)) {
                KVX_ERROR("%s\n",
                          "padding size is too large, result is undefined!\n(padding <= dim - 1) on REFLECT mode, "
                     "(padding <= dim) on SYMMETRIC mode");
                return false;
            }
        }
        // The output is the larger tensor this time, so the regions come back reading from the
        // output's side. The swap turns them into copies from the input into the output.
        auto copy = makePaddedCopyRegions(des, output, input, input, before, after);
        for (auto& region : des->regions) {
            std::swap(region.source, region.destination);
        }

        Tensor* value = nullptr;
        if (mode == PadValueMode_CONSTANT) {
            if (inputs.size() < 3) {
                // Without a fill value the interior copy is all there is. This and the zero case
                // below count on output elements that no region writes being zero.
                return true;
            }
            value = inputs[2];
            if (TensorUtils::getRawSize(value) < 1) {
                KVX_ERROR("Padding [%s]: the fill value is empty\n", shapeOpName(op));
                des->regions.clear();
                return false;
            }
            // The fill value is examined only if its content is fixed and lies in host memory;
            // otherwise its regions are emitted whatever it holds.
            if (!TensorUtils::getDescribe(value)->mutableContent && value->buffer().device == 0 &&
                value->host<void>() != nullptr) {
                auto type = value->getType();
                bool zero = false;
                // A type not listed here leaves `zero` false, so its fill regions are written out
                // even for a zero value.
                if (type.code == halide_type_float && type.bits == 32) {
                    zero = value->host<float>()[0] == 0.0f;
                } else if ((type.code == halide_type_int || type.code == halide_type_uint) && type.bits == 32) {
                    zero = value->host<int32_t>()[0] == 0;
                } else if ((type.code == halide_type_int || type.code == halide_type_uint) && type.bits == 8) {
                    zero = value->host<int8_t>()[0] == 0;
                }
                if (zero) {
                    return true;
                }
            }
        }
        return _borders(copy, mode, input, value, des);
    }

private:
    // Regions of the border parts around the interior copy.
    static bool _borders(const PaddedCopy& copy, int mode, Tensor* input, Tensor* value, TensorDescribe* des) {
        const int n     = (int)copy.largeShape.size();
        const int outer = copy.outerCount;
        const int m     = n - outer;
        const int refl  = mode == PadValueMode_REFLECT ? 1 : 0;
        std::vector<int> in(copy.smallShape), out(copy.largeShape), bef(copy.mergedBegin), aft(n);
        for (int k = 0; k < n; ++k) {
            aft[k] = out[k] - in[k] - bef[k];
        }
        const auto& inStride  = copy.smallStride;
        const auto& outStride = copy.largeStride;
        std::vector<int> parts(m);
        int combos = 1;
        for (int l = 0; l < m; ++l) {
            int k    = outer + l;
            // A dimension has its interior, plus one part for each side with a positive amount.
            // Two inner dimensions padded on both sides give 3 * 3 = 9 combinations, of which one
            // is the interior.
            parts[l] = 1 + (bef[k] > 0) + (aft[k] > 0);
            combos *= parts[l];
        }
        // Constant bands of the outer dimensions are filled whole (their number does
        // not grow with the amounts); the walk then covers only rows of the input.
        const bool bands = mode == PadValueMode_CONSTANT;
        // By default the walk covers every output row; a constant fill narrows it to the rows that
        // hold input.
        std::vector<int> first(outer, 0), rows(out.begin(), out.begin() + outer);
        if (bands) {
            for (int j = 0; j < outer; ++j) {
                // With 4 input rows, 2 before and 1 after, the output has 7: first is 2 and rows
                // is min(7, 6) - 2 = 4. With -1 before and 0 after, first is 0 and rows is 3.
                first[j] = std::max(bef[j], 0);
                rows[j]  = std::max(std::min(out[j], in[j] + bef[j]) - first[j], 0);
            }
            _constantBands(first, rows, out, bef, outStride, outer, value, des);
        }
        // If an entry of `rows` is zero, positions is zero too and the loop below, which divides
        // by these entries, does not run.
        int64_t positions = 1;
        for (int j = 0; j < outer; ++j) {
            positions *= rows[j];
        }
        // Mirrored bands are bounded by the input; edge bands by this count.
        if (positions * combos > kMaxRegionsPerTensor) {
            KVX_ERROR("Padding: %lld border regions are too many\n", (long long)(positions * combos));
            // Dropping the interior copy and any bands as well avoids leaving a partly described
            // output behind.
            des->regions.clear();
            return false;
        }
        std::vector<int> o(outer);
        for (int64_t p = 0; p < positions; ++p) {
            // Splits p into one index per outer dimension, the last running fastest: with rows [2,
            // 3], p = 4 gives 1 and 1.
            int64_t rest = p;
            for (int j = outer - 1; j >= 0; --j) {
                o[j] = first[j] + (int)(rest % rows[j]);
                rest /= rows[j];
            }
            int64_t dstBase = 0, srcBase = 0;
            bool outside = false;
            for (int j = 0; j < outer; ++j) {
                // t is the row of the input behind output row o. Take 4 input rows and 2 on each
                // side: before the input, t = -2 and -1 become 2 and 1 under REFLECT, 1 and 0
                // under SYMMETRIC. Past the end, t = 4 and 5 become 2 and 1, or 3 and 2. A
                // constant fill does not get here, as its rows all lie inside the input.
                int t = o[j] - bef[j];
                if (t < 0 || t >= in[j]) {
                    outside = true;
                    if (mode == PadValueMode_REFLECT) {
                        t = t < 0 ? -t : 2 * (in[j] - 1) - t;
                    } else if (mode == PadValueMode_SYMMETRIC) {
                        t = t < 0 ? -t - 1 : 2 * in[j] - 1 - t;
                    } else if (mode == kPadEdge) {
                        t = t < 0 ? 0 : in[j] - 1;
                    } else {
                        t = 0;
                    }
                }
                dstBase += (int64_t)outStride[j] * o[j];
                // The clamp keeps the source row within the input.
                srcBase += (int64_t)inStride[j] * std::min(std::max(t, 0), in[j] - 1);
            }
            // Combination 0 is the interior of all inner dimensions. For a row inside the input
            // the box copy has already written it, but a border row still needs it.
            for (int c = outside ? 0 : 1; c < combos; ++c) {
                Region region;
                int64_t dst = dstBase, src = srcBase;
                int rest2   = c;
                bool empty  = false;
                for (int l = m - 1; l >= 0; --l) {
                    // c is read as one digit per inner dimension, innermost first, with parts[l]
                    // as its base.
                    int digit = rest2 % parts[l];
                    rest2 /= parts[l];
                    int k = outer + l;
                    int v = 3 - m + l;
                    region.destination.stride[v] = outStride[k];
                    int part = digit;
                    // Without a part before the input, digit 1 stands for the part after it:
                    // amounts 0 and 3 give two parts, 0 and 2.
                    if (digit == 1 && bef[k] <= 0) {
                        part = 2;
                    }
                    if (part == 0) {
                        // Negative amounts cut the interior.
                        int size = in[k] + std::min(bef[k], 0) + std::min(aft[k], 0);
                        region.size[v]          = std::max(size, 0);
                        region.source.stride[v] = inStride[k];
                        // A negative amount skips input elements and a positive one moves the
                        // output start; one of the two terms is therefore always zero.
                        src += (int64_t)inStride[k] * std::max(-bef[k], 0);
                        dst += (int64_t)outStride[k] * std::max(bef[k], 0);
                        empty = empty || size <= 0;
                    } else if (part == 1) {
                        // Mirrored parts walk the input backwards through a negative stride. With
                        // 2 elements before, REFLECT starts at index 2 and reads 2, 1, while
                        // SYMMETRIC starts at 1 and reads 1, 0. Edge mode repeats element 0 with
                        // stride 0. The output start needs no shift.
                        region.size[v]          = bef[k];
                        region.source.stride[v] = mode == kPadEdge ? 0 : -inStride[k];
                        if (mode != kPadEdge) {
                            src += (int64_t)inStride[k] * (bef[k] - 1 + refl);
                        }
                    } else {
                        region.size[v]          = aft[k];
                        region.source.stride[v] = mode == kPadEdge ? 0 : -inStride[k];
                        // The part begins right after the interior. For 4 elements and 2 after,
                        // the source reads 2, 1 under REFLECT, 3, 2 under SYMMETRIC and 3, 3 in
                        // edge mode.
                        dst += (int64_t)outStride[k] * (in[k] + bef[k]);
                        src += (int64_t)inStride[k] * (in[k] - 1 - (mode == kPadEdge ? 0 : refl));
                    }
                }
                if (empty) {
                    continue;
                }
                region.destination.offset = (int32_t)dst;
                if (mode == PadValueMode_CONSTANT) {
                    // Zero offset and strides make each output element read the first element of
                    // the fill value; the sizes and the output side stay as computed above.
                    region.source.offset = 0;
                    region.source.stride[0] = region.source.stride[1] = region.source.stride[2] = 0;
                    region.origin = value;
                } else {
                    region.source.offset = (int32_t)src;
                    region.origin        = input;
                }
                des->regions.push_back(region);
            }
        }
        return true;
    }

    // For each outer dimension j and each row of the input before it, the band
    // before and after the input along j, with every later dimension whole: one
    // contiguous run of the output, filled with the constant.
    static void _constantBands(const std::vector<int>& first, const std::vector<int>& rows, const std::vector<int>& out,
                               const std::vector<int>& bef, const std::vector<int>& outStride, int outer, Tensor* value,
                               TensorDescribe* des) {
        // Earlier dimensions are limited to rows of the input, so a corner is filled once, by the
        // first dimension in which it lies outside.
        for (int j = 0; j < outer; ++j) {
            int64_t prefixes = 1;
            for (int i = 0; i < j; ++i) {
                prefixes *= rows[i];
            }
            for (int64_t p = 0; p < prefixes; ++p) {
                int64_t rest = p, base = 0;
                for (int i = j - 1; i >= 0; --i) {
                    base += (int64_t)outStride[i] * (first[i] + rest % rows[i]);
                    rest /= rows[i];
                }
                // Index 0 is the band before the input, index 1 the one after. With 4 rows, 2
                // before and 1 after, they start at 0 and 6 and are 2 and 1 rows long.
                const int start[2] = {0, first[j] + rows[j]};
                const int count[2] = {std::max(bef[j], 0), out[j] - first[j] - rows[j]};
                for (int side = 0; side < 2; ++side) {
                    // The stride is zero when a later dimension of the output has no elements, and
                    // then there is nothing to fill.
                    if (count[side] <= 0 || outStride[j] <= 0) {
                        continue;
                    }
                    Region region;
                    region.size[1]                 = count[side];
                    // outStride[j] is the number of elements in one step along j, so this slot
                    // covers all later dimensions in unit steps.
                    region.size[2]                 = outStride[j];
                    region.destination.stride[0]   = 0;
                    region.destination.stride[1]   = outStride[j];
                    region.destination.stride[2]   = 1;
                    region.destination.offset      = (int32_t)(base + (int64_t)outStride[j] * start[side]);
                    region.source.offset           = 0;
                    region.source.stride[0]        = 0;
                    region.source.stride[1]        = 0;
                    region.source.stride[2]        = 0;
                    region.origin                  = value;
                    des->regions.push_back(region);
                }
            }
        }
    }
};

void registerCropPaddingGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<CropGeometryComputer>(), {OpType_Crop}, 0);
    GeometryComputerRegistry::insert(std::make_shared<PaddingGeometryComputer>(), {OpType_Padding}, 0);
}

} // namespace VostraKVX
