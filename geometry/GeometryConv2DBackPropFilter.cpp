/*
 * Lowers the gradient of a convolution with respect to its weights, given the input x and the
 * output gradient dy. After the checks, a depthwise case goes tap by tap through
 * lowerConvBackPropFilter: shift x, multiply by dy, sum. Other cases unfold x into a column matrix
 * per group and multiply it by dy. Both work on channel-first views and end with a virtual output
 * that gathers the pieces. Intermediate tensors go into result.extras, because regions refer to
 * their origins by raw pointer. All refusals come before the first write to result or output.
 */
#include <memory>
#include <vector>
#include <VostraKVX/KVXDefine.h>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "geometry/GeometryConvolution.hpp"
#include "shape/ConvolutionPad.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/WindowFit.hpp"

namespace VostraKVX {

namespace {

typedef Tensor::InsideDescribe::Region Region;

// Each vector must hold at least three entries, ordered from the outermost axis to the innermost.
Region region(int srcOffset, std::vector<int> src, int dstOffset, std::vector<int> dst, std::vector<int> size,
              Tensor* origin) {
    Region r;
    r.source.offset = srcOffset;
    r.destination.offset = dstOffset;
    for (int i = 0; i < 3; ++i) {
        r.source.stride[i] = src[i];
        r.destination.stride[i] = dst[i];
        r.size[i] = size[i];
    }
    r.origin = origin;
    return r;
}

void setVirtual(Tensor* t, std::vector<Region> regions) {
    auto des = TensorUtils::getDescribe(t);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    des->regions = std::move(regions);
}

// Channel-first extents: layout NHWC keeps channels last.
struct Extents {
    int batch, channel, height, width;
};
// Any format other than NHWC is taken to list its extents as batch, channel, height, width.
Extents extents(const Tensor* t) {
    if (TensorUtils::getDescribe(t)->format == KVX_DATA_FORMAT_NHWC) {
        return {t->length(0), t->length(3), t->length(1), t->length(2)};
    }
    return {t->length(0), t->length(1), t->length(2), t->length(3)};
}

// A channel-first view of `t` (itself when it is already channel-first).
Tensor* channelFirst(Tensor* t, CommandBuffer& result) {
    if (TensorUtils::getDescribe(t)->format == KVX_DATA_FORMAT_NCHW) {
        return t;
    }
    // The view has the extents of t in channel-first order and one region reading t. result.extras
    // owns it, which keeps the returned raw pointer valid.
    std::shared_ptr<Tensor> view(new Tensor(t, Tensor::DIMENSION_NCHW, false));
    RegionConvertUtils::makeLayoutConvertView(t, view.get(), result);
    result.extras.push_back(view);
    return view.get();
}

std::shared_ptr<Tensor> device(std::vector<int> shape, CommandBuffer& result) {
    std::shared_ptr<Tensor> t(Tensor::createDevice(shape, halide_type_of<float>(), Tensor::DIMENSION_NCHW));
    result.extras.push_back(t);
    return t;
}

// The valid window of one kernel tap along one axis: first output g reading
// input e, last output l; false when no output sees the input.
bool tapRange(int k, int dilate, int pad, int stride, int out, int in, int& g, int& e, int& l) {
    // y0 is the input coordinate this tap reads for output 0. With stride 2, pad 1, 3 outputs and
    // 5 inputs, tap 0 has y0 = -1, so g = (2 - 1 + 1) / 2 = 1 and e = 1: outputs 1 to 2 read
    // inputs 1 and 3.
    const int y0 = k * dilate - pad;
    g = y0 >= 0 ? 0 : (stride - 1 - y0) / stride;
    e = y0 + g * stride;
    l = out - 1;
    const int yl = y0 + stride * (out - 1);
    // In the same setting tap 2 has y0 = 1 and yl = 5, one past the end, so l = 2 - (5 - 5 + 2) /
    // 2 = 1.
    if (yl >= in) {
        l -= (yl - in + stride) / stride;
    }
    return !(e >= in || l < 0 || l < g);
}

} // namespace

// The weight gradient of a depthwise convolution: per kernel tap, the input
// seen through it times dy, summed over the plane and the batch.
bool lowerConvBackPropFilter(const Convolution2DCommon* common, Tensor* x, Tensor* dy, Tensor* output,
                             CommandBuffer& result) {
    const int kX = common->kernelX(), kY = common->kernelY(), sX = common->strideX(), sY = common->strideY();
    const int dX = common->dilateX(), dY = common->dilateY();
    auto xe = extents(x), de = extents(dy);
    const int N = de.batch, OH = de.height, OW = de.width, C = xe.channel, H = xe.height, W = xe.width;
    const int P = OH * OW;
    auto pads = KVXConvolutionPad(x, dy, common);
    Tensor* xc = channelFirst(x, result);
    Tensor* dc = channelFirst(dy, result);
    // The old regions must go before the loops append, or a second resize would add to the first
    // one's.
    setVirtual(output, {});
    auto& out = TensorUtils::getDescribe(output)->regions;
    for (int ky = 0; ky < kY; ++ky) {
        int g, e, l;
        if (!tapRange(ky, dY, pads.second, sY, OH, H, g, e, l)) {
            // A tap that sees only padding adds no region to the output.
            continue;
        }
        for (int kx = 0; kx < kX; ++kx) {
            int t, f, u;
            if (!tapRange(kx, dX, pads.first, sX, OW, W, t, f, u)) {
                continue;
            }
            // S has the shape of dy and holds, at each output position, the input element this tap
            // reads there. Batch and channel are walked as one axis of C * N planes, which needs
            // dy to have as many channels as x. Positions g to l and t to u are covered; the sum
            // counts on the rest reading as zero.
            std::shared_ptr<Tensor> S(new Tensor(dc, Tensor::DIMENSION_NCHW, false));
            // One row needs no row step, which may pass an int (a stride beyond x).
            setVirtual(S.get(), {region(e * W + f, {H * W, l > g ? W * sY : 0, sX}, g * OW + t, {P, OW, 1},
                                        {C * N, l - g + 1, u - t + 1}, xc)});
            std::shared_ptr<Tensor> A(new Tensor(dc, Tensor::DIMENSION_NCHW, false));
            result.extras.push_back(S);
            result.extras.push_back(A);
            result.command.push_back(
                GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, S.get(), dc, A.get()));
            // The product is reshaped so that the plane is the middle axis, the one the reduction
            // collapses from P to 1.
            auto G = device({C * N, P, 1}, result);
            setVirtual(G.get(), {TensorUtils::makeFullSlice(A.get())});
            auto I = device({C * N, 1, 1}, result);
            result.command.push_back(GeometryComputerUtils::buildReductionCommand(ReductionType_SUM, G.get(), I.get()));
            // The C * N sums lie batch by batch, so viewing them as {1, N, C} makes the batch the
            // middle axis for the second reduction.
            auto V = device({1, N, C}, result);
            setVirtual(V.get(), {TensorUtils::makeFullSlice(I.get())});
            auto R = device({1, 1, C}, result);
            result.command.push_back(GeometryComputerUtils::buildReductionCommand(ReductionType_SUM, V.get(), R.get()));
            // The output is ordered channel, ky, kx. With a 3x3 kernel, tap ky = 1, kx = 2 starts
            // at 5, and its channel 1 lands at 5 + 9 = 14.
            out.push_back(region(0, {0, 0, 1}, ky * kX + kx, {0, 0, kY * kX}, {1, 1, C}, R.get()));
        }
    }
    return true;
}

namespace {

class Conv2DBackPropFilterGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        auto conv = op->param_as_Convolution2DParam();
        if (conv == nullptr || conv->common() == nullptr || inputs.size() < 2 || outputs.empty() ||
            inputs[0]->dimensions() != 4 || inputs[1]->dimensions() != 4) {
            KVX_ERROR("Conv2DBackPropFilter [%s]: needs window parameters, x and dy\n", shapeOpName(op));
            return false;
        }
        auto common = conv->common();
        auto x = inputs[0], dy = inputs[1], output = outputs[0];
        auto xe = extents(x), de = extents(dy);
        // A group count of 0 means one group.
        const int group = common->group() == 0 ? 1 : common->group();
        const int kX = common->kernelX(), kY = common->kernelY();
        if (kX < 1 || kY < 1 || common->strideX() < 1 || common->strideY() < 1 || common->dilateX() < 1 ||
            common->dilateY() < 1 || group < 1 || xe.channel % group != 0 || de.channel % group != 0 ||
            xe.batch != de.batch) {
            KVX_ERROR("Conv2DBackPropFilter [%s]: window, groups or batch do not fit x and dy\n", shapeOpName(op));
            return false;
        }
        // Both lowerings place the windows of dy over x in 32-bit coordinates.
        const auto pads = KVXConvolutionPad(x, dy, common);
        if (!KVXWindowsFit(de.height, xe.height, kY, common->strideY(), common->dilateY(), pads.second) ||
            !KVXWindowsFit(de.width, xe.width, kX, common->strideX(), common->dilateX(), pads.first)) {
            KVX_ERROR("Conv2DBackPropFilter [%s]: its windows reach past 32-bit coordinates\n", shapeOpName(op));
            return false;
        }
        const int C = xe.channel, O = de.channel;
        // Here each group has one input and one output channel, so no channels mix and no matrix
        // product is needed. A single-channel convolution with one group also takes this path.
        if (C == O && O == group) {
            if (TensorUtils::getRawSize(output) != (int64_t)C * kY * kX) {
                KVX_ERROR("Conv2DBackPropFilter [%s]: output does not hold the depthwise gradient\n", shapeOpName(op));
                return false;
            }
            return lowerConvBackPropFilter(common, x, dy, output, result);
        }
        // One product per group: its input channels against its output channels.
        const int Cg = C / group, Og = O / group;
        const int N = de.batch, OH = de.height, OW = de.width;
        // This bound has to hold before K, P and N * P are formed as ints below.
        if (!im2ColAddressable(Cg, kY, kX, N, OH, OW)) {
            KVX_ERROR("Conv2DBackPropFilter [%s]: the column matrix of x is too large to address\n",
                      shapeOpName(op));
            return false;
        }
        const int K = Cg * kY * kX, P = OH * OW;
        if (TensorUtils::getRawSize(output) != (int64_t)O * K) {
            KVX_ERROR("Conv2DBackPropFilter [%s]: output does not hold %d x %d gradients\n", shapeOpName(op), O, K);
            return false;
        }
        Tensor* xc = channelFirst(x, result);
        Tensor* dc = channelFirst(dy, result);
        std::vector<Region> outRegions;
        for (int gi = 0; gi < group; ++gi) {
            Tensor* xg = xc;
            if (group > 1) {
                auto view = device({N, Cg, xe.height, xe.width}, result);
                const int plane = xe.height * xe.width;
                // The slice takes Cg channels of every batch item: consecutive items are C * plane
                // apart in x but Cg * plane apart in the view.
                setVirtual(view.get(),
                           {region(gi * Cg * plane, {C * plane, 0, 1}, 0, {Cg * plane, 0, 1}, {N, 1, Cg * plane}, xc)});
                xg = view.get();
            }
            std::shared_ptr<Tensor> col(new Tensor(4, Tensor::DIMENSION_NCHW));
            auto staging =
                makeIm2ColRegions(col.get(), xg, Cg, kY, kX, N, OH, OW, xe.height, xe.width, common->strideY(),
                                  common->strideX(), common->dilateY(), common->dilateX(), pads, nullptr);
            // With two or more batch items col reads from staging, so staging has to be kept as
            // well.
            if (staging != nullptr) {
                result.extras.push_back(staging);
            }
            result.extras.push_back(col);
            auto dyT = device({Og, N * P}, result);
            // This group's channels of dy become rows, with the planes of all batch items side by
            // side to match the columns of col.
            setVirtual(dyT.get(), {region(gi * Og * P, {P, P * O, 1}, 0, {N * P, P, 1}, {Og, N, P}, dc)});
            // col is {K, N * P} and dyT, used transposed, is {N * P, Og}; the product sums over
            // batch and plane together.
            auto mm = device({K, Og}, result);
            result.command.push_back(
                GeometryComputerUtils::buildMatMulCommand(col.get(), dyT.get(), mm.get(), nullptr, false, true));
            // The product is transposed so that each output channel's K gradients are contiguous.
            // With Og = 2 and K = 9, row 4, column 1 sits at 9 in mm and goes to 1 * 9 + 4 = 13
            // within the group's block.
            outRegions.push_back(region(0, {0, 1, Og}, gi * Og * K, {0, K, 1}, {1, Og, K}, mm.get()));
        }
        setVirtual(output, std::move(outRegions));
        return true;
    }
};

} // namespace

void registerConv2DBackPropFilterGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<Conv2DBackPropFilterGeometryComputer>(),
                                     {OpType_Conv2DBackPropFilter}, 0);
}

} // namespace VostraKVX
