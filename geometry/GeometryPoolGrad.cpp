/*
 * Lowers the gradient of max and average pooling to region views, elementwise commands and a
 * reduction. onComputeGeometry checks the op, fills a Geometry with the extents and the window
 * offsets that touch the input, and hands it to _average or lowerPoolGrad. Both give each window
 * offset its own slice, so overlapping windows don't write the same element, and then reduce over
 * the slices to merge them. Strides are checked before spanOf divides by them, and the sizes
 * before either helper multiplies them as int.
 */
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <algorithm>
#include <array>
#include <memory>
#include <tuple>
#include <vector>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "geometry/GeometryRegionMaker.hpp"
#include "shape/PoolPad.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {


// Returns false in every case, so a caller can log and fail in one statement. An op without a name
// is logged with an empty one.
bool refuse(const Op* op, const char* reason) {
    KVX_ERROR("Can't lower PoolGrad \"%s\": %s\n", op->name() != nullptr ? op->name()->c_str() : "", reason);
    return false;
}

// The output rows (or columns) where window offset i reads inside the input,
// and the input position of the first of them.
struct Span {
    int first, last, start;
    // Empty when the stride steps over the whole input. Offset 0 with pad 1, stride 3, two outputs
    // and one input element reads positions -1 and 2, which gives first = 1 and last = 0.
    bool empty() const {
        return last < first;
    }
};

// At output r this offset reads input r * stride + o, where o = i - pad. With i = 0, pad = 1,
// stride = 2, three outputs and five inputs, the positions are -1, 1 and 3, so first = 1, last = 2
// and start = 1. The stride must be positive, since both ends divide by it.
Span spanOf(int i, int pad, int stride, int outSize, int inSize) {
    Span s;
    const int64_t o = (int64_t)i - pad;
    // For a negative o this is -o / stride rounded up, the first output whose position is not
    // below 0.
    s.first         = o >= 0 ? 0 : (int)((stride - 1 - o) / stride);
    const int64_t lastIn = (int64_t)(outSize - 1) * stride + o;
    // Steps back from the last output by the overshoot divided by the stride, rounded up. For i =
    // 2 in the same setting o is 1 and lastIn is 5, one past the end, so last = 2 - (5 - 5 + 2) /
    // 2 = 1.
    s.last = lastIn < inSize ? outSize - 1 : (int)((outSize - 1) - (lastIn - inSize + stride) / stride);
    s.start = (int)((int64_t)s.first * stride + o);
    return s;
}

// The window offsets along one axis that read inside the input at some output
// position, in increasing order: at most inSize per output position, however
// large the kernel. Offset i reads input i - pad + r * stride at output r.
std::vector<int> offsetsInside(int kernel, int pad, int stride, int outSize, int inSize) {
    std::vector<int> offsets;
    // The lowest offset not yet listed. The ranges of neighbouring outputs overlap when the stride
    // is smaller than the input, and starting from here keeps duplicates out.
    int64_t next = 0;
    // Output r reads the input through offsets first to first + inSize - 1, and that range moves
    // up as r goes down. Walking r backwards therefore yields increasing offsets without a sort.
    // Kernel 3, pad 1, stride 2, three outputs and five inputs give 0 and 1 at r = 2, then 2 at r
    // = 1, and nothing new at r = 0.
    for (int64_t r = (int64_t)outSize - 1; r >= 0 && inSize > 0; --r) {
        const int64_t first = (int64_t)pad - r * stride;
        const int64_t lo = std::max(next, first), hi = std::min((int64_t)kernel, first + inSize);
        for (int64_t i = lo; i < hi; ++i) {
            offsets.push_back((int)i);
        }
        // hi is negative while the range still lies below offset 0, so the maximum keeps next from
        // falling under 0.
        next = std::max(next, hi);
    }
    return offsets;
}

// Whether a * b * c * d * e counts elements an int addresses.
bool addressable(std::initializer_list<int64_t> factors) {
    int64_t count = 1;
    for (auto f : factors) {
        if (f < 0) {
            return false;
        }
        // Tested after each factor, so the order of the list matters: a leading factor beyond
        // INT_MAX is refused even if a later one is 0.
        count *= f;
        if (count > INT_MAX) {
            return false;
        }
    }
    return true;
}

// The suffix is the index of the input tensor the extents come from: 0 for the forward input, 2
// for the gradient. X goes with width and Y with height.
struct Geometry {
    int N, C, H0, W0, H2, W2, kX, kY, sX, sY, padX, padY;
    // One entry per window offset k = i * kX + j that reads inside the input.
    struct Offset {
        int k;
        Span rows, cols;
    };
    std::vector<Offset> offsets;
};

// The input step between a span's rows: one row needs none, and a stride
// beyond the input would pass an int.
int rowStep(const Span& rows, int stride, int width) {
    // With two or more rows, both lie inside the input, so the stride is smaller than its height
    // and the product stays below height * width.
    return rows.last > rows.first ? stride * width : 0;
}

// Takes the index that fits the tensor's own layout; an axis past the rank counts as 1.
int extent(const Tensor* t, bool nhwc, int nchwIndex, int nhwcIndex) {
    const int i = nhwc ? nhwcIndex : nchwIndex;
    return i < t->dimensions() ? t->length(i) : 1;
}

} // namespace

// The gradient of a 2-D pooling as views, comparisons and reductions.
class PoolGradGeometryComputer : public GeometryComputer {
public:
    // Nothing is added to result until the checks have passed, so a refused op leaves it as it
    // was. Once a helper is reached, it returns true.
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        auto param = op->param_as_PoolingParam();
        if (param == nullptr || inputs.size() < 3 || outputs.empty()) {
            return refuse(op, "needs a PoolingParam, three inputs and an output");
        }
        // The views walk height x width planes of the forward input, its pooled
        // output and the gradient: the extents of another rank are not reached.
        for (int k = 0; k < 3; ++k) {
            if (inputs[k]->dimensions() != 4) {
                return refuse(op, "needs inputs of 4 dimensions");
            }
        }
        const int type = param->type();
        if (type != PoolType_MAXPOOL && type != PoolType_AVEPOOL) {
            KVX_ERROR("Pool type not supported!\n");
            return false;
        }
        Geometry g;
        // The layout is asked of each tensor separately, so the forward input and the gradient may
        // differ in it.
        const bool nhwc0 = inputs[0]->getDimensionType() == Tensor::DIMENSION_NHWC;
        const bool nhwc2 = inputs[2]->getDimensionType() == Tensor::DIMENSION_NHWC;
        g.W0 = extent(inputs[0], nhwc0, 3, 2), g.H0 = extent(inputs[0], nhwc0, 2, 1);
        g.W2 = extent(inputs[2], nhwc2, 3, 2), g.H2 = extent(inputs[2], nhwc2, 2, 1);
        // N and C are read from the gradient but also size the views of the forward input, which
        // rely on both tensors having the same batch and channels.
        g.C = extent(inputs[2], nhwc2, 1, 3), g.N = inputs[2]->length(0);
        g.kX = param->kernelX(), g.kY = param->kernelY(), g.sX = param->strideX(), g.sY = param->strideY();
        if (param->isGlobal()) {
            // A global pooling is one window over the whole plane, so kernel and stride equal the
            // input extents. An input with a zero extent then gets stride 0 and is refused by the
            // stride check below.
            g.kX = g.sX = g.W0, g.kY = g.sY = g.H0;
            g.padX = g.padY = 0;
        } else {
            std::tie(g.padX, g.padY) = KVXPoolPad(param->padType(), g.W0, g.H0, g.W2, g.H2, g.kX, g.kY, g.sX, g.sY,
                                                  param->padX(), param->padY());
        }
        if (g.sX < 1 || g.sY < 1) {
            return refuse(op, "strides must be positive");
        }
        // Each lowering lays out one slice per window offset: kY * kX slices of the
        // input's (average) or the gradient's (maximum) positions.
        const int64_t kernel = (int64_t)g.kY * g.kX;
        const int64_t slice = type == PoolType_AVEPOOL ? (int64_t)g.H0 * g.W0 : (int64_t)g.H2 * g.W2;
        // kernel leads both lists, so kY * kX fits an int even when N or C is 0, and the helpers
        // can form K as an int. The maximum needs both products, because it builds K slices of
        // gradient size and later K slices of input size.
        if (g.kX < 0 || g.kY < 0 || !addressable({kernel, g.N, g.C, slice}) ||
            !addressable({kernel, g.N, g.C, (int64_t)g.H0 * g.W0})) {
            return refuse(op, "its kernel is negative, or a slice per window offset is too large to address");
        }
        // Offsets that read only padding give nothing: not visited, so a kernel far
        // larger than the input costs nothing.
        for (int i : offsetsInside(g.kY, g.padY, g.sY, g.H2, g.H0)) {
            for (int j : offsetsInside(g.kX, g.padX, g.sX, g.W2, g.W0)) {
                // k numbers the offsets row by row over the full kernel, including those left out
                // here. With kX = 3, offset (1, 2) is slice 5 whether or not slice 4 has a region.
                Geometry::Offset o{i * g.kX + j, spanOf(i, g.padY, g.sY, g.H2, g.H0),
                                   spanOf(j, g.padX, g.sX, g.W2, g.W0)};
                if (!o.rows.empty() && !o.cols.empty()) {
                    g.offsets.push_back(o);
                }
            }
        }
        return type == PoolType_AVEPOOL ? _average(g, inputs, outputs, result)
                                        : lowerPoolGrad(g, inputs, outputs, result);
    }

private:
    // Each window's gradient spread over its positions, divided by kY * kX.
    static bool _average(const Geometry& g, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                         CommandBuffer& result) {
        // Slice k places each window's gradient at the position which offset k reads. For one row
        // of four inputs, kernel 2, stride 2 and gradients 10 and 20, slice 0 is 10, _, 20, _ and
        // slice 1 is _, 10, _, 20; their mean is 5, 5, 10, 10.
        const int K = g.kY * g.kX, plane0 = g.H0 * g.W0, plane2 = g.H2 * g.W2;
        std::shared_ptr<Tensor> spread(new Tensor(4, Tensor::DIMENSION_NCHW));
        spread->buffer().dimensions = 5;
        const int dims[5]           = {K, g.N, g.C, g.H0, g.W0};
        for (int i = 0; i < 5; ++i) {
            spread->setLength(i, dims[i]);
        }
        TensorUtils::setLinearLayout(spread.get());
        TensorUtils::getDescribe(spread.get())->format = KVX_DATA_FORMAT_NCHW;
        makeVirtualEmpty(spread.get());
        // The source is a dense block of gradient rows and columns; the destination spaces it out
        // by the strides. Within a slice each window lands on its own position, because the
        // strides are at least 1.
        for (const auto& o : g.offsets) {
            const std::array<int, 3> src = {plane2, g.W2, 1};
            const std::array<int, 3> dst = {plane0, rowStep(o.rows, g.sY, g.W0), g.sX};
            const std::array<int, 3> size = {g.C * g.N, o.rows.last - o.rows.first + 1, o.cols.last - o.cols.first + 1};
            TensorUtils::getDescribe(spread.get())
                ->regions.push_back(makeStridedRegion(inputs[2], o.rows.first * g.W2 + o.cols.first, src,
                                               o.k * (g.N * g.C * plane0) + o.rows.start * g.W0 + o.cols.start, dst,
                                               size));
        }
        // Commands and regions get raw pointers, so extras has to share ownership of every
        // intermediate tensor beyond this function.
        result.extras.push_back(spread);
        std::shared_ptr<Tensor> sum(Tensor::createDevice<float>({1, g.N, g.C, g.H0, g.W0}, Tensor::DIMENSION_NCHW));
        OpT reduction;
        reduction.type = OpType_Reduction;
        ReductionParamT rp;
        // The mean divides by K, the whole kernel, even where some offsets fall on padding. This
        // relies on elements without a region counting as zero.
        rp.operation = ReductionType_MEAN;
        rp.dims      = {0};
        rp.keepDims  = false;
        reduction.param.Set(rp);
        flatbuffers::FlatBufferBuilder builder(1024);
        builder.Finish(Op::Pack(builder, &reduction));
        auto cmd = GeometryComputerUtils::buildCommand(builder, {spread.get()}, {sum.get()});
        auto des         = TensorUtils::getDescribe(outputs[0]);
        // The output gets no command of its own: its region refers to sum, plane by plane in the
        // same order.
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        const std::array<int, 3> stride = {plane0, g.W0, 1};
        const std::array<int, 3> size = {g.C * g.N, g.H0, g.W0};
        des->regions        = {makeStridedRegion(sum.get(), 0, stride, 0, stride, size)};
        result.extras.push_back(sum);
        result.command.push_back(cmd);
        return true;
    }

    // Every position equal to its window's maximum takes that window's gradient.
    static bool lowerPoolGrad(const Geometry& g, const std::vector<Tensor*>& inputs,
                              const std::vector<Tensor*>& outputs, CommandBuffer& result) {
        // Compares in the gradient's layout and scatters back to the input's. Inputs 1, 5, 5, 2
        // with kernel 2, stride 2 and gradients 10, 20 give windows 1, 5 (slice 0) and 5, 2 (slice
        // 1). Against the maxima 5, 5 the masks are 0, 1 and 1, 0, so the masked gradients are 0,
        // 20 and 10, 0. Scattered and summed, they give 0, 10, 20, 0.
        const int K = g.kY * g.kX, plane0 = g.H0 * g.W0, plane2 = g.H2 * g.W2;
        const int M = plane2 * g.C * g.N;
        // K is folded into the batch axis to keep the tensor at four dimensions; slice k starts at
        // element k * M.
        const std::vector<int> P{K * g.N, g.C, g.H2, g.W2};
        auto packed = [&](halide_type_t type) {
            return std::shared_ptr<Tensor>(Tensor::createDevice(P, type, Tensor::DIMENSION_NC4HW4));
        };
        auto window = packed(halide_type_of<float>());
        makeVirtualEmpty(window.get());
        // Gathers the input element that offset k reads for each window. Elements whose offset
        // falls on padding get no region, and the comparison may mark them; scatter copies the
        // same spans, so such marks never reach the result.
        for (const auto& o : g.offsets) {
            const std::array<int, 3> src = {plane0, rowStep(o.rows, g.sY, g.W0), g.sX};
            const std::array<int, 3> dst = {plane2, g.W2, 1};
            const std::array<int, 3> size = {g.C * g.N, o.rows.last - o.rows.first + 1, o.cols.last - o.cols.first + 1};
            TensorUtils::getDescribe(window.get())
                ->regions.push_back(makeStridedRegion(inputs[0], o.rows.start * g.W0 + o.cols.start, src,
                                               o.k * M + o.rows.first * g.W2 + o.cols.first, dst, size));
        }
        result.extras.push_back(window);
        std::shared_ptr<Tensor> repeated[2];
        for (int r = 0; r < 2; ++r) {
            repeated[r] = packed(halide_type_of<float>());
            makeVirtualEmpty(repeated[r].get());
            // A source stride of 0 along the K axis reads the same M elements for each slice.
            // Index 0 repeats the pooled output, index 1 the gradient.
            const std::array<int, 3> src = {0, 0, 1};
            const std::array<int, 3> dst = {0, M, 1};
            const std::array<int, 3> size = {1, K, M};
            TensorUtils::getDescribe(repeated[r].get())
                ->regions.push_back(makeStridedRegion(inputs[r == 0 ? 1 : 2], 0, src, 0, dst, size));
            result.extras.push_back(repeated[r]);
        }
        auto mask = packed(halide_type_of<int32_t>());
        // No element of a window exceeds its maximum, so greater-or-equal selects the elements
        // equal to it. Tied elements are all selected, and each takes the full gradient.
        result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_GREATER_EQUAL,
                                                                           window.get(), repeated[0].get(),
                                                                           mask.get()));
        result.extras.push_back(mask);
        auto maskFloat = packed(halide_type_of<float>());
        {
            // The comparison yields int32, while the product with the gradient needs float
            // operands.
            OpT cast;
            cast.type = OpType_Cast;
            CastParamT cp;
            cp.dstType = DataType_FLOAT;
            cast.param.Set(cp);
            flatbuffers::FlatBufferBuilder builder(1024);
            builder.Finish(Op::Pack(builder, &cast));
            result.extras.push_back(maskFloat);
            result.command.push_back(GeometryComputerUtils::buildCommand(builder, {mask.get()}, {maskFloat.get()}));
        }
        auto masked = packed(halide_type_of<float>());
        result.extras.push_back(masked);
        result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, repeated[1].get(),
                                                                           maskFloat.get(), masked.get()));
        const int total = plane0 * g.C * g.N;
        std::shared_ptr<Tensor> scatter(Tensor::createDevice<float>({1, K, total}, Tensor::DIMENSION_NCHW));
        makeVirtualEmpty(scatter.get());
        // Mirrors the window views with source and destination swapped, so offsets, strides and
        // sizes here must stay in step with the loop that filled window.
        for (const auto& o : g.offsets) {
            const std::array<int, 3> src = {plane2, g.W2, 1};
            const std::array<int, 3> dst = {plane0, rowStep(o.rows, g.sY, g.W0), g.sX};
            const std::array<int, 3> size = {g.C * g.N, o.rows.last - o.rows.first + 1, o.cols.last - o.cols.first + 1};
            TensorUtils::getDescribe(scatter.get())
                ->regions.push_back(makeStridedRegion(masked.get(), o.k * M + o.rows.first * g.W2 + o.cols.first, src,
                                               o.k * total + o.rows.start * g.W0 + o.cols.start, dst, size));
        }
        result.extras.push_back(scatter);
        // Adds up the K slices, which joins the contributions of overlapping windows at each input
        // position.
        std::shared_ptr<Tensor> sum(Tensor::createDevice<float>({1, 1, total}, Tensor::DIMENSION_NCHW));
        result.command.push_back(
            GeometryComputerUtils::buildReductionCommand(ReductionType_SUM, scatter.get(), sum.get()));
        result.extras.push_back(sum);
        auto des         = TensorUtils::getDescribe(outputs[0]);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        des->regions     = {TensorUtils::makeFullSlice(sum.get())};
        return true;
    }
};

void registerPoolGradGeometry() {
    // The computer has no fields and its methods are const or static, so one instance can serve
    // every PoolGrad op.
    GeometryComputerRegistry::insert(std::make_shared<PoolGradGeometryComputer>(), {OpType_PoolGrad}, 0);
}

} // namespace VostraKVX
