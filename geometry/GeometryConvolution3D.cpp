/*
 * Lowers 3D convolution and 3D transposed convolution to matrix products, joined by tensors that
 * are only described as copy regions of others. Both paths check ranks and window parameters
 * first, then rely on one im2col layout: a row per (channel, kernel tap), a column per (batch,
 * window position). The convolution multiplies that matrix by the weights and transposes the
 * product into the output. The transposed one uses the same region map backwards, to spread its
 * product over the output. Intermediates are handed to the result's extras because commands and
 * regions refer to them by raw pointer.
 */
#include <float.h>
#include <string.h>
#include <memory>
#include <vector>
#include <flatbuffers/flatbuffers.h>
#include <VostraKVX/KVXDefine.h>
#include "core/CheckedMath.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "geometry/GeometryConvolution.hpp"
#include "shape/ShapeParamSlot.hpp"

namespace VostraKVX {

namespace {

typedef Tensor::InsideDescribe::Region Region;

// The valid outputs of one kernel tap along one axis: first j (reading input
// e), last l; false when none sees the input.
bool tapRange(int k, int dilate, int pad, int stride, int out, int in, int& j, int& e, int& l) {
    // Input index this tap reads for output 0; negative while the tap still lies in the leading
    // padding.
    const int z0 = k * dilate - pad;
    // Rounds -z0 / stride up to find the first output whose read is not negative. With k 0, pad 1
    // and stride 2, z0 is -1, j is (2 - 1 + 1) / 2 = 1 and e is 1, so output 0 is skipped.
    j = z0 >= 0 ? 0 : (stride - 1 - z0) / stride;
    e = z0 + j * stride;
    l = out - 1;
    const int zl = z0 + stride * (out - 1);
    if (zl >= in) {
        // Drops the outputs that read at or past the end. With z0 1, stride 2, out 3 and in 5, zl
        // is 5, so l goes from 2 to 2 - (0 + 2) / 2 = 1, whose read is index 3.
        l -= (zl - in + stride) / stride;
    }
    // A large stride can step from the leading padding straight over the input, so an empty range
    // is a normal case. Callers use j, e and l only after true.
    return !(e >= in || l < 0 || l < j);
}

// Arrays are ordered depth, height, width. After readWindow returns true, k, s and d are at least
// 1 and volume is their kernel's tap count as an int.
struct Window3D {
    int k[3], s[3], d[3], p[3];
    int volume = 0; // kD x kH x kW
    bool relu = false, relu6 = false;
    int outputCount = 0;
};

// Depth, height, width entries; the leading pads of six.
bool readWindow(const Op* op, Window3D& w, const Convolution3DParam*& param) {
    param = op->param_as_Convolution3DParam();
    auto c = param != nullptr ? param->common() : nullptr;
    // Weight and bias are dereferenced later without another check, so a missing one has to end
    // here. Dilates and pads are optional and get defaults in the loop.
    if (c == nullptr || param->weight() == nullptr || param->bias() == nullptr || c->kernels() == nullptr ||
        c->kernels()->size() < 3 || c->strides() == nullptr || c->strides()->size() < 3) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        w.k[i] = c->kernels()->Get(i);
        w.s[i] = c->strides()->Get(i);
        w.d[i] = c->dilates() != nullptr && c->dilates()->size() >= 3 ? c->dilates()->Get(i) : 1;
        w.p[i] = c->pads() != nullptr && c->pads()->size() >= 3 ? c->pads()->Get(i) : 0;
        // tapRange divides by the stride, and the tap count needs positive kernel sizes.
        if (w.k[i] < 1 || w.s[i] < 1 || w.d[i] < 1) {
            return false;
        }
    }
    // The kernel's taps index the weights and the column rows as an int.
    int64_t volume = 0;
    if (!checkedProduct(w.k, 3, volume) || !checkedCast(volume, w.volume)) {
        KVX_ERROR("%s [%s]: a kernel of %d x %d x %d taps passes 32 bits\n", EnumNameOpType(op->type()),
                  shapeOpName(op), w.k[0], w.k[1], w.k[2]);
        return false;
    }
    w.relu = c->relu();
    w.relu6 = c->relu6();
    w.outputCount = c->outputCount();
    return true;
}

// Weights and bias copied into constants that the kept commands read at later runs.
bool weightConstants(const Op* op, const Convolution3DParam* param, int64_t weights, int outputs,
                     GeometryComputer::Context& context, CommandBuffer& result, std::shared_ptr<Tensor>& wc,
                     std::shared_ptr<Tensor>& bc) {
    // The counts must match exactly: the copies below read as many floats as the constants hold.
    // The comparison is done in 64 bits, before the weight count is narrowed to an int for the
    // shape.
    if ((int64_t)param->weight()->size() != weights || (int)param->bias()->size() != outputs) {
        KVX_ERROR("%s [%s]: %u weights and %u biases for %lld weights of %d outputs\n", EnumNameOpType(op->type()),
                  shapeOpName(op), param->weight()->size(), param->bias()->size(), (long long)weights, outputs);
        return false;
    }
    wc = context.allocConst(op, {(int)weights}, halide_type_of<float>(), Tensor::DIMENSION_NHWC);
    bc = context.allocConst(op, {outputs}, halide_type_of<float>(), Tensor::DIMENSION_NHWC);
    if (wc == nullptr || bc == nullptr) {
        return false;
    }
    ::memcpy(wc->host<float>(), param->weight()->data(), (size_t)weights * sizeof(float));
    ::memcpy(bc->host<float>(), param->bias()->data(), (size_t)outputs * sizeof(float));
    result.extras.push_back(wc);
    result.extras.push_back(bc);
    return true;
}

// Creates a float tensor and shares its ownership with the result, so pointers that commands and
// regions take from it stay valid after the lowering returns.
std::shared_ptr<Tensor> device(std::vector<int> shape, CommandBuffer& result,
                               Tensor::DimensionType type = Tensor::DIMENSION_NHWC) {
    std::shared_ptr<Tensor> t(Tensor::createDevice(shape, halide_type_of<float>(), type));
    result.extras.push_back(t);
    return t;
}

// The fused clamp after `input`; the clamped tensor, or input without one.
Tensor* activation(const Window3D& w, Tensor* input, std::shared_ptr<Tensor> output, CommandBuffer& result) {
    // Without a clamp, output is not registered in the extras and simply goes away with the
    // caller's pointer.
    if (!w.relu && !w.relu6) {
        return input;
    }
    flatbuffers::FlatBufferBuilder builder(1024);
    // Plain relu uses the same op with FLT_MAX as its upper bound, so it cuts only below 0. If
    // both flags are set, the bound of 6 wins.
    builder.Finish(buildReLU6Op(builder, 0.0f, w.relu6 ? 6.0f : FLT_MAX));
    result.command.push_back(GeometryComputerUtils::buildCommand(builder, {input}, {output.get()}));
    result.extras.push_back(output);
    return output.get();
}

} // namespace

// col becomes the [channels * U, batch * outD * outH * outW] column matrix of a
// channel-first input: one box copy per (channel, batch, kernel tap).
void makeIm2Col3DRegions(Tensor* col, Tensor* input, int channels, int kernelD, int kernelH, int kernelW, int batch,
                         int outD, int outH, int outW, int inD, int inH, int inW, int strideD, int strideH, int strideW,
                         int dilateD, int dilateH, int dilateW, int padD, int padH, int padW) {
    // Rank, type and lengths are overwritten here, so the caller may pass a tensor of another
    // shape.
    col->buffer().dimensions = 2;
    col->buffer().type = halide_type_of<float>();
    col->setLength(0, kernelH * kernelW * channels * kernelD);
    col->setLength(1, batch * outD * outH * outW);
    TensorUtils::setLinearLayout(col);
    auto des = TensorUtils::getDescribe(col);
    des->format = KVX_DATA_FORMAT_NCHW;
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    des->regions.clear();
    des->regions.reserve((size_t)channels * kernelD * kernelH * kernelW * batch);
    // Length of one row of col, and so the distance between the rows of two taps.
    const int Dc = batch * outD * outH * outW;
    for (int c = 0; c < channels; ++c) {
        // A region has three axes, all taken by depth, height and width; batch and channel
        // therefore go into the offsets.
        for (int n = 0; n < batch; ++n) {
            for (int kz = 0; kz < kernelD; ++kz) {
                int jz, ez, lz;
                if (!tapRange(kz, dilateD, padD, strideD, outD, inD, jz, ez, lz)) {
                    // A tap that reads only padding adds no region, so there can be fewer than
                    // channels * taps * batch of them. Code that numbers the regions must not
                    // derive tap or channel from the index.
                    continue;
                }
                for (int ky = 0; ky < kernelH; ++ky) {
                    int jy, ey, ly;
                    if (!tapRange(ky, dilateH, padH, strideH, outH, inH, jy, ey, ly)) {
                        continue;
                    }
                    for (int kx = 0; kx < kernelW; ++kx) {
                        int jx, ex, lx;
                        if (!tapRange(kx, dilateW, padW, strideW, outW, inW, jx, ex, lx)) {
                            continue;
                        }
                        // Row of this channel and tap, with channel outermost. For a 1 x 2 x 2
                        // kernel, c 1, ky 1 and kx 0 give ((1 * 1 + 0) * 2 + 1) * 2 + 0 = 6 of 8
                        // rows when there are 2 channels.
                        const int r = ((c * kernelD + kz) * kernelH + ky) * kernelW + kx;
                        Region g;
                        g.source.offset = ((n * channels + c) * inD + ez) * inH * inW + ey * inW + ex;
                        // A single plane or row needs no step, which may pass an int
                        // (a stride beyond the input).
                        g.source.stride[0] = lz > jz ? inH * inW * strideD : 0;
                        g.source.stride[1] = ly > jy ? inW * strideH : 0;
                        g.source.stride[2] = strideW;
                        // The column is the flattened (batch, depth, height, width) output
                        // position, starting at the first valid one on each axis. The cells before
                        // it are padding and are not covered by this region.
                        g.destination.offset = r * Dc + ((n * outD + jz) * outH + jy) * outW + jx;
                        g.destination.stride[0] = outH * outW;
                        g.destination.stride[1] = outW;
                        g.destination.stride[2] = 1;
                        g.size[0] = lz - jz + 1;
                        g.size[1] = ly - jy + 1;
                        g.size[2] = lx - jx + 1;
                        // Only the pointer is kept, so input has to outlive the use of col's
                        // regions.
                        g.origin = input;
                        des->regions.push_back(g);
                    }
                }
            }
        }
    }
}

namespace {

bool shapesOf(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (inputs.empty() || outputs.empty() || inputs[0]->dimensions() != 5 || outputs[0]->dimensions() != 5) {
        KVX_ERROR("%s [%s]: needs 5-dimensional input and output\n", EnumNameOpType(op->type()), shapeOpName(op));
        return false;
    }
    return true;
}

// Computes the output as one product of the column matrix and the weights, with the bias added in
// the same command.
class Convolution3DGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        Window3D w;
        const Convolution3DParam* param = nullptr;
        // The rank check comes first because the lengths of axes 0 to 4 are read right after it.
        if (!shapesOf(op, inputs, outputs) || !readWindow(op, w, param)) {
            return false;
        }
        auto x = inputs[0], y = outputs[0];
        const int N = x->length(0), C = x->length(1), ID = x->length(2), IH = x->length(3), IW = x->length(4);
        const int O = y->length(1), OD = y->length(2), OH = y->length(3), OW = y->length(4);
        const int U = w.volume, Qo = OD * OH * OW;
        std::shared_ptr<Tensor> wc, bc;
        if (!weightConstants(op, param, (int64_t)O * C * U, O, context, result, wc, bc)) {
            return false;
        }
        // Built without the device helper because makeIm2Col3DRegions sets its shape; it is added
        // to the extras by hand below.
        std::shared_ptr<Tensor> col(new Tensor(4, Tensor::DIMENSION_NCHW));
        makeIm2Col3DRegions(col.get(), x, C, w.k[0], w.k[1], w.k[2], N, OD, OH, OW, ID, IH, IW, w.s[0], w.s[1], w.s[2],
                            w.d[0], w.d[1], w.d[2], w.p[0], w.p[1], w.p[2]);
        result.extras.push_back(col);
        // The weights as O rows of C * U: [O, C, kD, kH, kW].
        auto wv = device({O, U * C}, result, Tensor::DIMENSION_NCHW);
        GeometryComputerUtils::makeContiguousView(wv.get(), wc.get(), 0, U * C * O, 0);
        auto mm = device({Qo * N, O}, result, Tensor::DIMENSION_NCHW);
        // With both sides transposed, [N * Qo, C * U] times [C * U, O] gives mm as [N * Qo, O], so
        // the bias has one entry per column.
        result.command.push_back(
            GeometryComputerUtils::buildMatMulCommand(col.get(), wv.get(), mm.get(), bc.get(), true, true));
        std::shared_ptr<Tensor> act(Tensor::createDevice({Qo * N, O}, halide_type_of<float>(), Tensor::DIMENSION_NCHW));
        Tensor* out = activation(w, mm.get(), act, result);
        TensorUtils::setLinearLayout(out);
        // With a single output position the product is [N, O], which already has the element order
        // of y.
        if (Qo == 1) {
            GeometryComputerUtils::makeContiguousView(y, out, 0, O * N, 0);
            return true;
        }
        auto des = TensorUtils::getDescribe(y);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        Region r;
        // Per batch, turns [Qo, O] into the channel-first [O, Qo]. With O 2 and Qo 3, channel 1 at
        // position 0 moves from element 1 to element 3.
        r.source.stride[0] = Qo * O;
        r.source.stride[1] = 1;
        r.source.stride[2] = O;
        r.destination.stride[0] = Qo * O;
        r.destination.stride[1] = Qo;
        r.destination.stride[2] = 1;
        r.size[0] = N;
        r.size[1] = O;
        r.size[2] = Qo;
        r.origin = out;
        des->regions = {r};
        return true;
    }
};

// Every window's contribution from one product, scattered into its own
// output-sized slab, the slabs summed, then bias and clamp.
class ConvTranspose3DGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        Window3D w;
        const Convolution3DParam* param = nullptr;
        if (!shapesOf(op, inputs, outputs) || !readWindow(op, w, param)) {
            return false;
        }
        auto x = inputs[0], y = outputs[0];
        const int N = x->length(0), C = x->length(1), ID = x->length(2), IH = x->length(3), IW = x->length(4);
        const int O = y->length(1), OD = y->length(2), OH = y->length(3), OW = y->length(4);
        const int U = w.volume, Qi = ID * IH * IW, Qo = OD * OH * OW;
        // Element count of the whole output, batch included, which is the size of one slab.
        const int D = N * O * Qo;
        // One slab per (tap, output channel, batch). With 27 taps, O 64, N 1 and 32 x 32 x 32
        // outputs, D is 2097152 and the product 3623878656, over the int limit, so the op is
        // rejected. O and N count twice, once here and once in D.
        const int64_t slabFactors[4] = {U, O, N, D};
        int64_t slabs = 0;
        if (!checkedProduct(slabFactors, 4, slabs) || slabs > (int64_t)INT32_MAX) {
            KVX_ERROR("ConvTranspose3D [%s]: its window slabs do not fit in one tensor\n", shapeOpName(op));
            return false;
        }
        std::shared_ptr<Tensor> wc, bc;
        if (!weightConstants(op, param, (int64_t)O * C * U, O, context, result, wc, bc)) {
            return false;
        }
        // Input regrouped from [N, C, Qi] to [C, N * Qi], so that channels become the shared axis
        // of the product.
        auto A = device({C, N * Qi}, result);
        auto aDes = TensorUtils::getDescribe(A.get());
        aDes->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        Region ra;
        ra.source.stride[0] = Qi;
        ra.source.stride[1] = Qi * C;
        ra.destination.stride[0] = N * Qi;
        ra.destination.stride[1] = Qi;
        ra.size[0] = C;
        ra.size[1] = N;
        ra.size[2] = Qi;
        ra.origin = x;
        aDes->regions = {ra};
        // The weights are read here as C rows of O * U, input channel first, unlike the O rows of
        // the plain convolution.
        auto Wv = device({C, U * O}, result);
        GeometryComputerUtils::makeContiguousView(Wv.get(), wc.get(), 0, U * C * O, 0);
        auto B = device({U * O, N * Qi}, result);
        // Row o * U + tap of B holds what that tap adds to output channel o, for each batch and
        // input position. No bias goes in here: overlapping windows would add it several times.
        result.command.push_back(
            GeometryComputerUtils::buildMatMulCommand(Wv.get(), A.get(), B.get(), nullptr, true, false));
        auto Cs = device({1, U * O * N, D}, result);
        std::unique_ptr<Tensor> T(
            Tensor::createDevice({U * O, N * Qi}, halide_type_of<float>(), Tensor::DIMENSION_NHWC));
        // Roles are swapped: y acts as the image and the input positions as its windows, so T's
        // regions describe how y would be gathered into B's layout. T is needed only for these
        // regions.
        makeIm2Col3DRegions(T.get(), y, O, w.k[0], w.k[1], w.k[2], N, ID, IH, IW, OD, OH, OW, w.s[0], w.s[1], w.s[2],
                            w.d[0], w.d[1], w.d[2], w.p[0], w.p[1], w.p[2]);
        auto csDes = TensorUtils::getDescribe(Cs.get());
        csDes->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        csDes->regions = std::move(TensorUtils::getDescribe(T.get())->regions);
        // Swapping source and destination turns the gather into a scatter from B. Overlapping
        // windows write the same output element, so each region gets a slab of its own instead of
        // overwriting another. Slab cells that no region covers must count as zero for the sum to
        // hold.
        for (size_t i = 0; i < csDes->regions.size(); ++i) {
            auto& r = csDes->regions[i];
            std::swap(r.source, r.destination);
            // There are at most U * O * N regions, so the slab bound checked above also keeps this
            // offset within an int.
            r.destination.offset += (int)i * D;
            r.origin = B.get();
        }
        auto R = device({1, 1, D}, result);
        // Sums over the slab axis, leaving one value per output element.
        result.command.push_back(GeometryComputerUtils::buildReductionCommand(ReductionType_SUM, Cs.get(), R.get()));
        auto Bb = device({1, 1, D}, result);
        auto bDes = TensorUtils::getDescribe(Bb.get());
        bDes->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        Region rb;
        // Zero strides repeat the bias over batches and positions while the middle axis walks the
        // channels. With N 1, O 2 and Qo 3, it expands to b0 b0 b0 b1 b1 b1.
        rb.source.stride[0] = 0;
        rb.source.stride[1] = 1;
        rb.source.stride[2] = 0;
        rb.destination.stride[0] = Qo * O;
        rb.destination.stride[1] = Qo;
        rb.size[0] = N;
        rb.size[1] = O;
        rb.size[2] = Qo;
        rb.origin = bc.get();
        bDes->regions = {rb};
        auto sum = device({1, 1, D}, result);
        result.command.push_back(
            GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_ADD, R.get(), Bb.get(), sum.get()));
        std::shared_ptr<Tensor> act(new Tensor(4, Tensor::DIMENSION_NCHW));
        act->buffer().dimensions = 3;
        act->setLength(0, 1);
        act->setLength(1, 1);
        act->setLength(2, D);
        act->buffer().type = halide_type_of<float>();
        TensorUtils::setLinearLayout(act.get());
        TensorUtils::getDescribe(act.get())->format = KVX_DATA_FORMAT_NCHW;
        Tensor* out = activation(w, sum.get(), act, result);
        // The slabs were laid out in y's own order of batch, channel and position, so no transpose
        // is needed here.
        GeometryComputerUtils::makeContiguousView(y, out, 0, D, 0);
        return true;
    }
};

} // namespace

// Neither op type reaches its lowering through the registry until this has run.
void registerConvolution3DGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<Convolution3DGeometryComputer>(), {OpType_Convolution3D}, 0);
    GeometryComputerRegistry::insert(std::make_shared<ConvTranspose3DGeometryComputer>(), {OpType_ConvTranspose3D}, 0);
}

} // namespace VostraKVX
