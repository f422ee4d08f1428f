/*
 * Translates between tensor shapes, copy regions and operator records and the plain numbers that
 * kernels loop over. The region helpers view a tensor as (area, channel, batch) and split each
 * offset or stride into those parts: canBlitFast decides whether a region can move whole packs of
 * channels, and turnToPackRegion then rewrites it in packed units, relying on what that test
 * established. The remaining helpers compute broadcast, reduction, stride and matrix sizes,
 * classify operators by type, and recognise regions that are really layout conversions. Nothing is
 * kept between calls; results go to return values, reference arguments or the output tensor's
 * region list.
 */
#include "core/OpCommonUtils.hpp"

#include <algorithm>
#include "core/CheckedMath.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

// A divisor 0 gives quotient 0 and leaves the dividend as remainder.
static inline int64_t div0(int64_t a, int64_t b) {
    // Strides and extents can be 0 here, for instance the strides in front of an empty axis, and
    // an integer division by 0 would be undefined behaviour.
    return b == 0 ? 0 : a / b;
}
static inline int64_t mod0(int64_t a, int64_t b) {
    return b == 0 ? a : a % b;
}

// (area, channel, batch) parts of an element offset of an unpacked tensor.
struct OffsetParts {
    int64_t area;
    int64_t channel;
    int64_t batch;
};

// Reads the offset as area + A * (channel + C * batch). With splits (6, 8, 2), offset 59 gives
// area 5 and outer 9, hence channel 1 and batch 1. The batch part is not reduced by the batch
// extent, so an offset past the end shows up as a large batch rather than wrapping round.
static OffsetParts splitOffset(int64_t offset, const OpCommonUtils::SPLITS& splits) {
    const int64_t area    = std::get<0>(splits);
    const int64_t channel = std::get<1>(splits);
    OffsetParts parts;
    parts.area          = mod0(offset, area);
    const int64_t outer = div0(offset, area);
    parts.channel       = mod0(outer, channel);
    parts.batch         = div0(outer, channel);
    return parts;
}

// Axis 0 is taken as batch, axis 1 as channel and the product of the rest as area, whatever the
// tensor's format. Absent axes count as 1: shape [2, 8, 3, 2] gives (6, 8, 2) and shape [5, 7]
// gives (1, 7, 5).
static OpCommonUtils::SPLITS tensorSplits(const Tensor* tensor) {
    const int dims = tensor->dimensions();
    int batch      = dims >= 1 ? tensor->length(0) : 1;
    int channel    = dims >= 2 ? tensor->length(1) : 1;
    int area       = 1;
    for (int i = 2; i < dims; ++i) {
        area *= tensor->length(i);
    }
    return std::make_tuple(area, channel, batch);
}

// Formats other than NHWC and NC4HW4 fall back to the NCHW dimension type.
Tensor::DimensionType OpCommonUtils::convertDimType(KVX_DATA_FORMAT dimensionFormat) {
    switch (dimensionFormat) {
        case KVX_DATA_FORMAT_NHWC:
            return Tensor::DIMENSION_NHWC;
        case KVX_DATA_FORMAT_NC4HW4:
            return Tensor::DIMENSION_NC4HW4;
        default:
            return Tensor::DIMENSION_NCHW;
    }
}

bool OpCommonUtils::canBlitFast(const Tensor::InsideDescribe::Region& region, const Tensor* dest, int pack,
                                bool layoutFlag, bool secondFlag) {
    auto src = region.origin;
    // One-dimensional tensors are refused because their single axis would be read as batch, which
    // leaves no channel axis to pack.
    if (src == nullptr || src->dimensions() == 1 || dest->dimensions() == 1) {
        return false;
    }
    return canBlitFast(region, tensorSplits(src), tensorSplits(dest), pack, layoutFlag, secondFlag);
}

// Tests a region from its start offsets and from the distance between the first and last element
// along each axis. A true result is the precondition of turnToPackRegion, which assumes
// block-aligned starts and equal channel spans on both sides.
bool OpCommonUtils::canBlitFast(const Tensor::InsideDescribe::Region& region, const SPLITS& srcSplits,
                                const SPLITS& dstSplits, int pack, bool layoutFlag, bool secondFlag) {
    // The first element must sit in lane 0 of a channel block. With pack 4, a start at channel 4
    // passes and a start at channel 2 fails, since whole packs cannot be copied from the middle of
    // a block.
    if (mod0(splitOffset(region.source.offset, srcSplits).channel, pack) != 0) {
        return false;
    }
    if (mod0(splitOffset(region.destination.offset, dstSplits).channel, pack) != 0) {
        return false;
    }
    const int As = std::get<0>(srcSplits), Cs = std::get<1>(srcSplits), Bs = std::get<2>(srcSplits);
    const int Ad = std::get<0>(dstSplits), Cd = std::get<1>(dstSplits), Bd = std::get<2>(dstSplits);
    // The combined-move tests below apply when no extent is degenerate. With a single channel, for
    // example, batch and area follow each other directly in packed order, so an axis running
    // through both still has one even stride.
    const bool srcFull = As >= 2 && Cs >= 2 && Bs >= 2;
    const bool dstFull = Ad >= 2 && Cd >= 2 && Bd >= 2;
    for (int i = 0; i < 3; ++i) {
        // The 64-bit n keeps (n - 1) * stride from overflowing an int. For an axis of size 1 the
        // distance is 0, so its stride, whatever it holds, cannot cause a refusal.
        const int64_t n = region.size[i];
        auto s          = splitOffset((n - 1) * region.source.stride[i], srcSplits);
        auto d          = splitOffset((n - 1) * region.destination.stride[i], dstSplits);
        // Lanes are copied as they stand, so both sides must advance through the same number of
        // channels. turnToPackRegion depends on this: it derives the packed size from the
        // destination alone.
        if (s.channel != d.channel) {
            return false;
        }
        const int64_t ch = s.channel;
        // The flags select which pairs of parts may move along one axis. With layoutFlag, packed
        // order is channel block, batch, area, lane; without it, batch is outermost, followed by
        // channel block, area, lane.
        if (layoutFlag) {
            if (srcFull && ch >= 1 && s.area >= 1) {
                return false;
            }
            // An axis through both channel and batch has to end on the last batch. With splits (1,
            // 8, 2), n = 16 and stride 1, the distance 15 gives channel 7 and batch 1, and 1 + 1
            // equals the batch extent; with a batch extent of 3 the same axis is refused.
            if (ch >= 1 && s.batch >= 1 && Bs != s.batch + 1) {
                return false;
            }
            if (dstFull && ch >= 1 && d.area >= 1) {
                return false;
            }
            if (ch >= 1 && d.batch >= 1 && Bd != d.batch + 1) {
                return false;
            }
        } else if (!secondFlag) {
            // With splits (6, 8, 2), n = 2 and stride 49, the distance splits into area 1, channel
            // 0, batch 1 and is refused: the step crosses into another batch and shifts within the
            // area at once.
            if ((srcFull && s.batch >= 1 && s.area >= 1) || (dstFull && d.batch >= 1 && d.area >= 1)) {
                return false;
            }
        } else {
            if (srcFull && s.batch >= 1 && ch >= 1) {
                return false;
            }
            // An axis through channel and area has to end on the last channel. With splits (6, 8,
            // 2) and stride 1, n = 48 ends at channel 7 and passes, while n = 12 ends at channel 1
            // and fails.
            if (ch >= 1 && s.area >= 1 && Cs != ch + 1) {
                return false;
            }
            if (dstFull && d.batch >= 1 && ch >= 1) {
                return false;
            }
            if (ch >= 1 && d.area >= 1 && Cd != ch + 1) {
                return false;
            }
        }
    }
    return true;
}

void OpCommonUtils::turnToPackRegion(const Tensor::InsideDescribe::Region& region,
                                     Tensor::InsideDescribe::Region& packRegion, const Tensor* dest, int pack,
                                     bool layoutFlag) {
    // The copy comes first because the overload below rewrites sizes, strides and offsets only,
    // and leaves a size alone when its axis does not move through channels. Without an origin
    // there is no source shape to split by, so the plain copy is the result.
    packRegion = region;
    if (region.origin == nullptr) {
        return;
    }
    turnToPackRegion(region, packRegion, tensorSplits(region.origin), tensorSplits(dest), pack, layoutFlag);
}

// New stride of one view along one axis of a packed region.
static int32_t packedStride(int32_t stride, int64_t n, const OpCommonUtils::SPLITS& splits, int pack,
                            bool layoutFlag) {
    // Needs n >= 2, since the distance travelled is divided by n - 1 to get the step per element.
    // The result counts packs, not scalars: with splits (6, 6, 2), pack 4 and no layoutFlag, a
    // batch stride of 36 becomes 6 * 2 = 12 packs, because 6 channels occupy 2 blocks.
    const int64_t area          = std::get<0>(splits);
    const int64_t channel       = std::get<1>(splits);
    const int64_t batch         = std::get<2>(splits);
    const int64_t channelBlocks = div0(channel + pack - 1, pack);
    auto parts                  = splitOffset((n - 1) * stride, splits);
    const int64_t areaStep      = parts.area / (n - 1);
    const int64_t chStep        = parts.channel / (n - 1);
    const int64_t batchStep     = parts.batch / (n - 1);
    const bool areaMoves = parts.area > 0, chMoves = parts.channel > 0, batchMoves = parts.batch > 0;
    // An axis merging channel and batch becomes a walk over blocks. With splits (6, 8, 2), n = 16
    // and stride 6, the result is 6 packs, exactly one block.
    if (chMoves && batchMoves) {
        return (int32_t)(areaStep + area * div0(stride, area));
    }
    if ((batchMoves && areaMoves) || (chMoves && areaMoves)) {
        return stride;
    }
    if (layoutFlag) {
        return (int32_t)(areaStep + area * (batchStep + chStep * batch));
    }
    return (int32_t)(areaStep + area * (chStep + batchStep * channelBlocks));
}

// Unlike strides, offsets count scalars, hence the factor pack on area and batch. The channel part
// needs no such factor because it is already a multiple of pack: with splits (6, 8, 2) and pack 4,
// offset 24 is channel 4 and stays 24, the start of block 1.
static int32_t packedOffset(int32_t offset, const OpCommonUtils::SPLITS& splits, int pack, bool layoutFlag) {
    const int64_t area          = std::get<0>(splits);
    const int64_t channel       = std::get<1>(splits);
    const int64_t batch         = std::get<2>(splits);
    const int64_t channelBlocks = div0(channel + pack - 1, pack);
    auto p                      = splitOffset(offset, splits);
    if (layoutFlag) {
        return (int32_t)(pack * p.area + area * (pack * p.batch + batch * p.channel));
    }
    return (int32_t)(pack * p.area + area * (p.channel + pack * p.batch * channelBlocks));
}

// packRegion must already be a copy of region, and a separate object: the second loop reads the
// unpacked sizes from region after the first has changed those in packRegion.
void OpCommonUtils::turnToPackRegion(const Tensor::InsideDescribe::Region& region,
                                     Tensor::InsideDescribe::Region& packRegion, const SPLITS& srcSplits,
                                     const SPLITS& dstSplits, int pack, bool layoutFlag) {
    for (int i = 0; i < 3; ++i) {
        const int64_t n = region.size[i];
        auto d          = splitOffset((n - 1) * region.destination.stride[i], dstSplits);
        if (d.channel >= 1) {
            // Scalar channels become blocks, once for every full pass through them. With pack 4, n
            // = 16 and a channel distance of 7, this gives 16 / 8 = 2 passes of 7 / 4 + 1 = 2
            // blocks, so 4.
            packRegion.size[i] = (int32_t)(div0(n, d.channel + 1) * (div0(d.channel, pack) + 1));
        }
    }
    for (int i = 0; i < 3; ++i) {
        const int64_t n = region.size[i];
        // The test uses the unpacked size. An axis with one element never steps, and packedStride
        // would divide by n - 1 = 0.
        if (n <= 1) {
            packRegion.source.stride[i]      = 0;
            packRegion.destination.stride[i] = 0;
            continue;
        }
        packRegion.source.stride[i]      = packedStride(region.source.stride[i], n, srcSplits, pack, layoutFlag);
        packRegion.destination.stride[i] = packedStride(region.destination.stride[i], n, dstSplits, pack, layoutFlag);
    }
    packRegion.source.offset      = packedOffset(region.source.offset, srcSplits, pack, layoutFlag);
    packRegion.destination.offset = packedOffset(region.destination.offset, dstSplits, pack, layoutFlag);
}

// Inputs are aligned with the output at their last axes, and a stride of 0 repeats an element
// along an axis. For output [2, 3, 4] and input [3, 1], output axis 1 takes the stride of input
// axis 0, while axes 0 and 2 get stride 0. Entries past the output's rank become extent 1 with
// stride 0, so a caller can loop over all nine.
void OpCommonUtils::broastCastComputeDim(int* dims, int* stride, int* iStride0, int* iStride1, const Tensor* input0,
                                         const Tensor* input1, const Tensor* output) {
    const int outDims = output->dimensions();
    const Tensor* inputs[2] = {input0, input1};
    int* inputStrides[2]    = {iStride0, iStride1};
    for (int i = 8; i >= 0; --i) {
        dims[i]     = 1;
        stride[i]   = 0;
        iStride0[i] = 0;
        iStride1[i] = 0;
        if (i < outDims) {
            dims[i]   = output->length(i);
            stride[i] = output->stride(i);
        }
        for (int k = 0; k < 2; ++k) {
            const int inDims = inputs[k]->dimensions();
            const int index  = inDims - outDims + i;
            if (index >= 0 && index < inDims && inputs[k]->length(index) != 1) {
                inputStrides[k][i] = inputs[k]->stride(index);
            }
        }
    }
}

// Turns the reduced axes into steps to be run in order, each on the result of the one before. For
// shape [2, 3, 4, 5], axes {0, 2} give (1, 2, 60) and then (3, 4, 5), while axes {1, 2, -1} merge
// into the single step (2, 60, 1). A missing first input gives no steps.
std::vector<OpCommonUtils::ReduceStep> OpCommonUtils::computeReduceDims(const std::vector<Tensor*>& inputs,
                                                                        const Op* op) {
    std::vector<ReduceStep> steps;
    if (inputs.empty() || inputs[0] == nullptr) {
        return steps;
    }
    std::vector<int> axes;
    // With one input the axes come from the operator's parameters, otherwise from the contents of
    // the second input. That tensor is read only if it has host memory and holds int32; if not,
    // the axis list stays empty.
    if (inputs.size() == 1) {
        auto param = op != nullptr ? op->param_as_ReductionParam() : nullptr;
        if (param != nullptr && param->dims() != nullptr) {
            axes.assign(param->dims()->begin(), param->dims()->end());
        }
    } else if (inputs[1] != nullptr && inputs[1]->host<int32_t>() != nullptr &&
               inputs[1]->getType() == halide_type_of<int32_t>()) {
        const int64_t count = TensorUtils::getRawSize(inputs[1]);
        auto data           = inputs[1]->host<int32_t>();
        for (int64_t i = 0; i < count; ++i) {
            axes.push_back(data[i]);
        }
    }
    const int raw = (int)TensorUtils::getRawSize(inputs[0]);
    // No axes means reducing over the whole tensor.
    if (axes.empty()) {
        steps.emplace_back(1, raw, 1);
        return steps;
    }
    const int dims = inputs[0]->dimensions();
    for (auto& axis : axes) {
        if (axis < 0) {
            axis += dims;
            // An axis still negative after adding the rank is out of range, and the whole request
            // falls back to a full reduction.
            if (axis < 0) {
                steps.clear();
                steps.emplace_back(1, raw, 1);
                return steps;
            }
        }
    }
    std::vector<int> extents = inputs[0]->shape();
    // Sorting lets neighbouring axes join into one run, and it also allows the loop over runs to
    // stop at the first start beyond the rank.
    std::sort(axes.begin(), axes.end());
    // Runs of consecutive axes; a repeated axis starts a new run.
    std::vector<std::pair<int, int>> runs;
    for (auto axis : axes) {
        if (!runs.empty() && runs.back().first + runs.back().second == axis) {
            runs.back().second++;
        } else {
            runs.emplace_back(axis, 1);
        }
    }
    for (auto& run : runs) {
        const int start = run.first;
        if (start >= dims) {
            break;
        }
        const int end = std::min(start + run.second, dims);
        int outside = 1, axisSize = 1, inside = 1;
        for (int i = 0; i < start; ++i) {
            outside *= extents[i];
        }
        for (int i = start; i < end; ++i) {
            axisSize *= extents[i];
            // Later steps see this axis as already reduced. It also makes a repeated axis
            // harmless: its second run finds extent 1 and adds no step of its own.
            extents[i] = 1;
        }
        for (int i = end; i < dims; ++i) {
            inside *= extents[i];
        }
        if (axisSize != 1) {
            steps.emplace_back(outside, axisSize, inside);
        }
    }
    // When there is nothing to reduce, one step with axis size 1 passes all raw elements through,
    // so callers with a valid input get at least one step.
    if (steps.empty()) {
        steps.emplace_back(1, 1, raw);
    }
    return steps;
}

// Inverse of a row-major offset, using strides such as computeStride writes. With strides (12, 4,
// 1), index 17 gives (1, 1, 1). A stride of 0 yields coordinate 0 and hands the remainder on
// unchanged.
void OpCommonUtils::unravelIndexHelper(int32_t* coordinates, const int32_t* strides, int count, int index) {
    int64_t remaining = index;
    for (int i = 0; i < count; ++i) {
        coordinates[i] = (int32_t)div0(remaining, strides[i]);
        remaining      = mod0(remaining, strides[i]);
    }
}

int OpCommonUtils::computeStride(int32_t* strides, const int* shape, int count) {
    if (count <= 0) {
        return 1;
    }
    // Shapes come from models: a product past an int saturates (callers refuse
    // shapes that are not addressable before they use the strides).
    int64_t product = 1;
    for (int i = count - 1; i >= 0; --i) {
        // Stored before the axis's own extent is multiplied in, so each stride covers only the
        // axes behind it: shape [2, 3, 4] gives (12, 4, 1) and returns 24. The product is kept
        // within int range after every axis, so the cast loses nothing.
        strides[i] = (int32_t)std::min<int64_t>(product, INT32_MAX);
        if (!checkedScale(product, (int64_t)shape[i]) || product > INT32_MAX) {
            product = INT32_MAX;
        } else if (product < INT32_MIN) {
            product = INT32_MIN;
        }
    }
    return (int)product;
}

bool OpCommonUtils::runsBesideEmptyTensors(const Op* op) {
    if (op == nullptr) {
        return false;
    }
    switch (op->type()) {
        case OpType_Slice:
        case OpType_Identity:
        case OpType_DynamicQuant:
        case OpType_Svd:
        case OpType_DetectionPostProcess:
        case OpType_RNNSequenceGRU:
            return true;
        default:
            return false;
    }
}

// Without an operator the answer is the cautious one, that content is needed. For some types the
// index decides: Reshape answers false at index 1 and true elsewhere, GridSample answers false at
// index 2.
bool OpCommonUtils::opNeedContent(const Op* op, int index) {
    if (op == nullptr) {
        return true;
    }
    switch (op->type()) {
        case OpType_Const:
        case OpType_PriorBox:
        case OpType_Rank:
        case OpType_Shape:
        case OpType_Size:
        case OpType_ZerosLike:
        case OpType_ZeroGrad:
            return false;
        case OpType_Crop:
        case OpType_Interp:
        case OpType_Reduction:
        case OpType_Reshape:
        case OpType_Resize:
            return index != 1;
        case OpType_GridSample:
            return index != 2;
        default:
            return true;
    }
}

// The byte width matters for While alone; the other types get the same answer for every width.
bool OpCommonUtils::opCompabilityForLowp(const Op* op, int bytes) {
    if (op == nullptr) {
        return false;
    }
    switch (op->type()) {
        case OpType_BinaryOp:
        case OpType_Convolution:
        case OpType_ConvolutionDepthwise:
        case OpType_Deconvolution:
        case OpType_DeconvolutionDepthwise:
        case OpType_Eltwise:
        case OpType_MatMul:
        case OpType_Pooling:
        case OpType_PReLU:
        case OpType_ReLU:
        case OpType_ReLU6:
        case OpType_ROIPooling:
        case OpType_Scale:
        case OpType_Softmax:
        case OpType_UnaryOp:
        case OpType_BatchMatMul:
        case OpType_Raster:
        case OpType_ROIAlign:
        case OpType_DynamicQuant:
        case OpType_Select:
        case OpType_Attention:
        case OpType_LayerNorm:
        case OpType_GridSample:
            return true;
        case OpType_While: {
            if (bytes == 4) {
                return true;
            }
            auto loop = op->param_as_LoopParam();
            if (loop == nullptr) {
                return false;
            }
            // Below 4 bytes, a single command with fuse() >= 0 in either list rules out the whole
            // loop. An absent list counts as having no such command.
            for (auto commands : {loop->initCommands(), loop->commands()}) {
                if (commands == nullptr) {
                    continue;
                }
                for (auto command : *commands) {
                    if (command != nullptr && command->fuse() >= 0) {
                        return false;
                    }
                }
            }
            return true;
        }
        default:
            return false;
    }
}

void OpCommonUtils::rasterInputReset(const std::vector<Tensor*>& inputs, Tensor* output) {
    auto& regions = TensorUtils::getDescribe(output)->regions;
    // Resizing keeps existing regions, and the loop replaces only their origin. Sizes, strides and
    // offsets from an earlier use therefore survive and have to be set elsewhere.
    regions.resize(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        regions[i].origin = inputs[i];
    }
}

// Looks for exactly one unit-stride axis on each side, on different axes. Sizes (1, 3, 4) with
// source strides (0, 4, 1) and destination strides (0, 1, 3) give srcAxis 2 and dstAxis 1. Axes of
// size 1 are skipped because their stride has no effect. On false the two results may be partly
// set and should not be used.
bool OpCommonUtils::isTranspose(const Tensor::InsideDescribe::Region& region, int& srcAxis, int& dstAxis) {
    srcAxis = -1;
    dstAxis = -1;
    for (int i = 0; i < 3; ++i) {
        if (region.size[i] == 1) {
            continue;
        }
        if (region.source.stride[i] == 1) {
            if (srcAxis >= 0) {
                return false;
            }
            srcAxis = i;
        }
        if (region.destination.stride[i] == 1) {
            if (dstAxis >= 0) {
                return false;
            }
            dstAxis = i;
        }
    }
    return srcAxis >= 0 && dstAxis >= 0 && srcAxis != dstAxis;
}

bool OpCommonUtils::supportDynamicInputMemory(KVXForwardType type) {
    return type != 3 && type != 7;
}

// Type 0 is set first and stands at every early return. Batch, channel and area are filled in once
// exactly one side is known to be NC4HW4, so they can be valid while the type is still 0; before
// that point they keep the caller's values.
void OpCommonUtils::turnRegion2Convert(const Tensor::InsideDescribe::Region& region, const Tensor* dest,
                                       OpCommonUtils::TensorConvertParameter& info) {
    info.type   = 0;
    auto origin = region.origin;
    if (origin == nullptr) {
        return;
    }
    const auto srcFormat = TensorUtils::getDescribe(origin)->format;
    const auto dstFormat = TensorUtils::getDescribe(dest)->format;
    if (srcFormat == dstFormat || (srcFormat != KVX_DATA_FORMAT_NC4HW4 && dstFormat != KVX_DATA_FORMAT_NC4HW4)) {
        return;
    }
    // The sizes are read from the packed side, whose axes are in batch, channel, area order.
    const Tensor* packed = dstFormat == KVX_DATA_FORMAT_NC4HW4 ? dest : origin;
    const int dims       = packed->dimensions();
    info.batch           = dims >= 1 ? packed->length(0) : 1;
    info.channel         = dims >= 2 ? packed->length(1) : 1;
    info.area            = 1;
    for (int i = 2; i < dims; ++i) {
        info.area *= packed->length(i);
    }
    if (region.source.offset != 0 || region.destination.offset != 0) {
        return;
    }
    const int64_t total = (int64_t)info.batch * info.channel * info.area;
    const int64_t count = (int64_t)region.size[0] * region.size[1] * region.size[2];
    if (TensorUtils::isCopyRegion(region)) {
        // A straight copy counts as a conversion only if it covers the whole packed tensor.
        if (total == count) {
            info.type = 1;
        }
        return;
    }
    int srcAxis = -1, dstAxis = -1;
    if (!isTranspose(region, srcAxis, dstAxis)) {
        return;
    }
    // The three axis numbers add up to 3, so subtracting the two transposed ones leaves the third:
    // with axes 2 and 1, the batch axis is 0.
    const int batchAxis = 3 - srcAxis - dstAxis;
    if (region.size[batchAxis] != info.batch) {
        return;
    }
    // Either direction is accepted. For channel 3 and area 4, a source with unit stride along the
    // axis of size 3 matches the first test, and one with unit stride along the axis of size 4
    // matches the second.
    const bool channelToArea = region.size[srcAxis] == info.channel && region.size[dstAxis] == info.area;
    const bool areaToChannel = region.size[srcAxis] == info.area && region.size[dstAxis] == info.channel;
    if (!channelToArea && !areaToChannel) {
        return;
    }
    // Both tensors must hold exactly the elements the region moves; otherwise it is a partial
    // transpose and cannot be replaced by converting the whole tensor.
    if (TensorUtils::getRawSize(origin) != count || TensorUtils::getRawSize(dest) != count) {
        return;
    }
    info.type = 2;
}

// Looks at the last two axes only; leading batch axes are not compared. A one-dimensional A acts
// as a single row and a one-dimensional B as a single column, and their transpose flags are
// ignored: A [5, 2, 3] with B [3] gives rows 2, inner 3, columns 1. The three results are written
// only on success.
bool OpCommonUtils::computeMatMulSize(bool transposeA, bool transposeB, const Tensor* A, const Tensor* B, int& rows,
                                      int& inner, int& columns) {
    const int aDims = A->dimensions();
    const int bDims = B->dimensions();
    if (aDims == 0 || bDims == 0) {
        return false;
    }
    int aRows = 1, aInner = 0;
    if (aDims == 1) {
        aInner = A->length(0);
    } else {
        const int r = A->length(aDims - 2), c = A->length(aDims - 1);
        aRows  = transposeA ? c : r;
        aInner = transposeA ? r : c;
    }
    int bInner = 0, bColumns = 1;
    if (bDims == 1) {
        bInner = B->length(0);
    } else {
        const int r = B->length(bDims - 2), c = B->length(bDims - 1);
        bInner   = transposeB ? c : r;
        bColumns = transposeB ? r : c;
    }
    if (aInner != bInner) {
        return false;
    }
    rows    = aRows;
    inner   = aInner;
    columns = bColumns;
    return true;
}

} // namespace VostraKVX
