/*
 * Lowers convolution, Im2Col and Col2Im to regions and small commands. makeIm2ColRegions is the
 * core: it lays every window of an image out as a column of a matrix. A convolution with a weight
 * input multiplies that matrix by the weights, clamps if asked, and transposes the product into
 * its output. Im2Col uses the matrix as its result, while Col2Im reads the same regions backwards
 * in a summing loop. Single-input convolutions and deconvolutions go to emitPackedLayoutCommand
 * instead. Intermediate tensors are kept in result.extras, since regions hold raw pointers to
 * them.
 */
#include "geometry/GeometryConvolution.hpp"

#include <float.h>
#include <limits.h>
#include <stdint.h>
#include <array>
#include <stdio.h>
#include <stdlib.h>
#include "core/ConstantData.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "geometry/GeometryPackedLayout.hpp"
#include "shape/ConvolutionPad.hpp"
#include "shape/WindowFit.hpp"

namespace VostraKVX {

namespace {

// Channel, height and width by the tensor's dimension type.
struct Extents {
    int batch, channel, height, width;
};
Extents extentsOf(const Tensor* t) {
    // Axes the tensor does not have count as 1, so tensors with fewer than four dimensions can be
    // asked too.
    auto at = [t](int i) { return i < t->dimensions() ? t->length(i) : 1; };
    if (t->getDimensionType() == Tensor::DIMENSION_NHWC) {
        return {at(0), at(3), at(1), at(2)};
    }
    return {at(0), at(1), at(2), at(3)};
}

// Describes a rows x columns float matrix without acquiring memory; the caller either lets a
// command write it or makes it virtual. The linear layout is set last because its strides follow
// from the lengths.
std::shared_ptr<Tensor> makeMatrix(int rows, int columns) {
    std::shared_ptr<Tensor> t(new Tensor(4, Tensor::DIMENSION_NCHW));
    t->buffer().dimensions = 2;
    t->buffer().type = halide_type_of<float>();
    t->setLength(0, rows);
    t->setLength(1, columns);
    TensorUtils::getDescribe(t.get())->format = KVX_DATA_FORMAT_NCHW;
    TensorUtils::setLinearLayout(t.get());
    return t;
}

void makeVirtual(Tensor* t) {
    auto des = TensorUtils::getDescribe(t);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    // Regions left from an earlier resize are dropped here, so callers can simply append.
    des->regions.clear();
}

Tensor::InsideDescribe::Region region(int srcOffset, std::array<int, 3> srcStride, int dstOffset,
                                      std::array<int, 3> dstStride, std::array<int, 3> size, Tensor* origin) {
    Tensor::InsideDescribe::Region r;
    r.source.offset = srcOffset;
    r.destination.offset = dstOffset;
    for (int i = 0; i < 3; ++i) {
        r.source.stride[i] = srcStride[i];
        r.destination.stride[i] = dstStride[i];
        r.size[i] = size[i];
    }
    r.origin = origin;
    return r;
}

// Returns false in every case, so that a caller can log and refuse in one return statement. op may
// be null.
bool refuse(const Op* op, const char* why) {
    const char* kind = op == nullptr ? "Convolution"
                       : op->type() == OpType_Im2Col ? "Im2Col"
                       : op->type() == OpType_Col2Im ? "Col2Im"
                                                     : "Convolution";
    KVX_ERROR("Can't lower %s %s: %s\n", kind,
              opNameForMessage(op), why);
    return false;
}

// The window of Im2Col and Col2Im and its grid over an image of height x
// width: how many dilated windows fit each axis, so that the grid has exactly
// the columns shape inference gave.
struct ColumnWindow {
    // The pads are those written in the parameters; unlike the convolution path, these operators
    // do not go through KVXConvolutionPad.
    int kX, kY, sX, sY, dX, dY, padX, padY;
    int OH, OW;
};

bool columnWindowOf(const Op* op, const Convolution2DCommon* c, int height, int width, ColumnWindow* w) {
    *w = {c->kernelX(), c->kernelY(), c->strideX(), c->strideY(), c->dilateX(), c->dilateY(), c->padX(), c->padY(),
          0, 0};
    // Checked first because the grid formula divides by the strides.
    if (w->sX < 1 || w->sY < 1 || w->dX < 1 || w->dY < 1) {
        return refuse(op, "its strides and dilations must be positive");
    }
    // In 64 bits: the window and its grid come from the model unchecked.
    const int64_t OH = (2LL * w->padY + height - ((w->kY - 1LL) * w->dY + 1)) / w->sY + 1;
    // For example, width 5, kernel 3, dilation 1, pad 1 and stride 2 give (2 + 5 - 3) / 2 + 1 = 3
    // windows. A window much larger than the padded image gives a value below 1, which the callers
    // refuse.
    const int64_t OW = (2LL * w->padX + width - ((w->kX - 1LL) * w->dX + 1)) / w->sX + 1;
    // OH and OW are stored only if they fit an int, and the window check then covers the
    // coordinates they lead to.
    if (!checkedCast(OH, w->OH) || !checkedCast(OW, w->OW) ||
        !KVXWindowsFit(OH, height, w->kY, w->sY, w->dY, 2 * std::abs((int64_t)w->padY)) ||
        !KVXWindowsFit(OW, width, w->kX, w->sX, w->dX, 2 * std::abs((int64_t)w->padX))) {
        return refuse(op, "its windows reach past 32-bit coordinates");
    }
    return true;
}

} // namespace

// True when the column matrix has at most INT_MAX elements. The test after each factor keeps the
// running product within 64 bits, as both operands are then at most INT_MAX. For example, 64
// channels, a 3x3 kernel and one 2048x2048 output make 576 * 4194304 = 2415919104 elements, which
// is refused.
bool im2ColAddressable(int channels, int kernelY, int kernelX, int batch, int outHeight, int outWidth) {
    int64_t count = 1;
    for (int factor : {channels, kernelY, kernelX, batch, outHeight, outWidth}) {
        if (factor < 0) {
            return false;
        }
        count *= factor;
        if (count > INT_MAX) {
            return false;
        }
    }
    return true;
}

// Shapes col as {K, batch * P}: a row for each channel and kernel tap, a column for each window of
// each batch item. Per tap, one region covers all channels and batch items, so the region count
// depends on the kernel and not on the image. Returns the staging tensor that col reads from when
// batch is 2 or more, which the caller must keep alive, and null otherwise.
std::shared_ptr<Tensor> makeIm2ColRegions(Tensor* col, Tensor* input, int channels, int kernelY, int kernelX,
                                          int batch, int outHeight, int outWidth, int inHeight, int inWidth,
                                          int strideY, int strideX, int dilateY, int dilateX,
                                          std::pair<int, int> pads, Tensor* padding) {
    // These are plain int products, so the caller must have bounded the extents beforehand.
    const int K = channels * kernelY * kernelX, P = outHeight * outWidth;
    col->buffer().dimensions = 2;
    col->buffer().type = halide_type_of<float>();
    // The shape of col is overwritten; a caller passing a tensor whose shape matters has to save
    // it.
    col->setLength(0, K);
    col->setLength(1, batch * P);
    TensorUtils::setLinearLayout(col);
    TensorUtils::getDescribe(col)->format = KVX_DATA_FORMAT_NCHW;
    makeVirtual(col);
    std::shared_ptr<Tensor> staging;
    Tensor* target = col;
    // The input stores whole batch items one after another, while col needs them side by side in
    // each row. Staging first stacks the items as rows, and the region at the end rearranges them.
    if (batch >= 2) {
        staging = makeMatrix(K * batch, P);
        makeVirtual(staging.get());
        target = staging.get();
    }
    auto& regions = TensorUtils::getDescribe(target)->regions;
    regions.reserve((size_t)kernelY * kernelX);
    const int padX = pads.first, padY = pads.second;
    // outer walks the planes of all channels and batch items; the same tap of the next plane lies
    // kernelY * kernelX rows further down.
    const int outer = channels * batch, blockStride = kernelY * kernelX * P;
    for (int ky = 0; ky < kernelY; ++ky) {
        // Finds the output rows g to l whose read of this tap falls inside the input, with e the
        // input row read by g. For kernel 3, stride 1, pad 1 and 4 rows in and out, tap 0 has y0 =
        // -1 and gives rows 1 to 3. Tap 2 has y0 = 1 and yl = 4, so l = 3 - (4 - 4 + 1) / 1 = 2.
        const int y0 = ky * dilateY - padY;
        const int g = y0 >= 0 ? 0 : (strideY - 1 - y0) / strideY;
        const int e = y0 + g * strideY;
        const int yl = y0 + strideY * (outHeight - 1);
        int l = outHeight - 1;
        if (yl >= inHeight) {
            l -= (yl - inHeight + strideY) / strideY;
        }
        // No output row reads the input through this tap, so the whole kernel row is skipped.
        if (e >= inHeight || l < 0 || l < g) {
            continue;
        }
        for (int kx = 0; kx < kernelX; ++kx) {
            // B is where this tap's row of P window values starts within a channel's block.
            const int B = (ky * kernelX + kx) * P;
            const int x0 = kx * dilateX - padX;
            const int t = x0 >= 0 ? 0 : (strideX - 1 - x0) / strideX;
            const int f = x0 + t * strideX;
            int u = outWidth - 1;
            if (strideX * (outWidth - 1) + x0 >= inWidth) {
                // The same trimming as for l, with the last read position x0 + strideX * (outWidth
                // - 1) written out.
                u -= (strideX * outWidth + x0 - inWidth) / strideX;
            }
            if (f >= inWidth || u < 0 || u < t) {
                continue;
            }
            // The frame around the valid rectangle is filled from padding, whose first element is
            // repeated by the zero source strides. The strips above and below take whole rows, and
            // those at the left and right only rows g to l, so the strips do not overlap.
            if (padding != nullptr) {
                if (g > 0) {
                    regions.push_back(region(0, {0, 0, 0}, B, {blockStride, 0, 1}, {outer, 1, g * outWidth}, padding));
                }
                if (outHeight - 1 - l > 0) {
                    regions.push_back(region(0, {0, 0, 0}, B + (l + 1) * outWidth, {blockStride, 0, 1},
                                             {outer, 1, (outHeight - 1 - l) * outWidth}, padding));
                }
                if (t > 0) {
                    regions.push_back(region(0, {0, 0, 0}, B + g * outWidth, {blockStride, outWidth, 1},
                                             {outer, l - g + 1, t}, padding));
                }
                if (outWidth - 1 - u > 0) {
                    regions.push_back(region(0, {0, 0, 0}, B + g * outWidth + u + 1, {blockStride, outWidth, 1},
                                             {outer, l - g + 1, outWidth - 1 - u}, padding));
                }
            }
            // One row needs no row step, which may pass an int (a stride beyond the input).
            const int rowStep = l > g ? inWidth * strideY : 0;
            // The source steps by the strides through the input, while the destination is the
            // rectangle g to l by t to u of the window grid.
            regions.push_back(region(e * inWidth + f, {inHeight * inWidth, rowStep, strideX},
                                     B + g * outWidth + t, {blockStride, outWidth, 1}, {outer, l - g + 1, u - t + 1},
                                     input));
        }
    }
    if (batch >= 2) {
        // Staging holds row k of batch item n at (n * K + k) * P, and col wants it at k * batch *
        // P + n * P. With K = 4, P = 9 and batch 2, row 2 of item 1 moves from 54 to 45.
        TensorUtils::getDescribe(col)->regions = {
            region(0, {P, K * P, 1}, 0, {batch * P, P, 1}, {K, batch, P}, staging.get())};
    }
    return staging;
}

// Writes a clamp operator into builder and returns its offset; the caller finishes the buffer.
// Bounds of 0 and 6 are left unwritten, which counts on the schema having them as defaults.
flatbuffers::Offset<Op> buildReLU6Op(flatbuffers::FlatBufferBuilder& builder, float minValue, float maxValue) {
    ReLU6ParamBuilder param(builder);
    if (maxValue != 6.0f) {
        param.add_maxValue(maxValue);
    }
    if (minValue != 0.0f) {
        param.add_minValue(minValue);
    }
    // The parameter table has to be finished before the Op table is started, as FlatBuffers does
    // not let tables nest while being built.
    auto paramOffset = param.Finish();
    OpBuilder op(builder);
    // Forcing defaults writes the type even if it equals the schema's default; the setting is
    // switched back at once so that it covers no other field.
    builder.ForceDefaults(true);
    op.add_type(OpType_ReLU6);
    builder.ForceDefaults(false);
    op.add_param_type(OpParameter_ReLU6Param);
    op.add_param(paramOffset.Union());
    return op.Finish();
}

// Computes the convolution as one matrix product: col is {K, N * P} and the weights are {O, K},
// both used transposed, giving {N * P, O}. The caller must have checked the weight count and the
// strides, because neither is tested here. Returns false only when the column matrix is too large,
// and no command has been added at that point.
bool lowerConvolutionToMatMul(const Convolution2DCommon* common, const std::vector<Tensor*>& inputs,
                              const std::vector<Tensor*>& outputs, GeometryComputer::Context& context,
                              CommandBuffer& result) {
    Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    // Channel-last ends are read and written through channel-first copies.
    if (input->getDimensionType() == Tensor::DIMENSION_NHWC) {
        std::shared_ptr<Tensor> a(new Tensor(input, Tensor::DIMENSION_NCHW, false));
        TensorUtils::getDescribe(a.get())->format = KVX_DATA_FORMAT_NCHW;
        RegionConvertUtils::makeLayoutConvertView(input, a.get(), result);
        result.extras.push_back(a);
        input = a.get();
    }
    // The channel-first output is filled first; the region that converts it into the real output
    // is made at the end.
    std::shared_ptr<Tensor> channelFirstOutput;
    if (output->getDimensionType() == Tensor::DIMENSION_NHWC) {
        channelFirstOutput.reset(new Tensor(output, Tensor::DIMENSION_NCHW, false));
        TensorUtils::getDescribe(channelFirstOutput.get())->format = KVX_DATA_FORMAT_NCHW;
        result.extras.push_back(channelFirstOutput);
        output = channelFirstOutput.get();
    }
    const int kX = common->kernelX(), kY = common->kernelY(), sX = common->strideX(), sY = common->strideY();
    const int dX = common->dilateX(), dY = common->dilateY();
    auto in = extentsOf(input), out = extentsOf(output);
    const int N = out.batch, O = out.channel, OH = out.height, OW = out.width;
    const int C = in.channel, H = in.height, W = in.width;
    if (!im2ColAddressable(C, kY, kX, N, OH, OW)) {
        KVX_ERROR("Can't lower a convolution of %d channels, a %dx%d kernel and %dx%dx%d outputs: its column "
                  "matrix is too large to address\n",
                  C, kY, kX, N, OH, OW);
        return false;
    }
    // Cannot overflow for non-empty extents, as the check above bounds the product of all these
    // factors.
    const int K = C * kY * kX, P = OH * OW;
    auto pads = KVXConvolutionPad(input, output, common);

    std::shared_ptr<Tensor> col(new Tensor(4, Tensor::DIMENSION_NCHW));
    auto staging = makeIm2ColRegions(col.get(), input, C, kY, kX, N, OH, OW, H, W, sY, sX, dY, dX, pads, nullptr);
    if (staging != nullptr) {
        result.extras.push_back(staging);
    }
    result.extras.push_back(col);
    auto wt = makeMatrix(O, K);
    // The weights are laid out as outputs, channels, kernelY, kernelX, so a row of K elements per
    // output channel is just a flat view of them.
    GeometryComputerUtils::makeContiguousView(wt.get(), inputs[1], 0, K * O, 0);
    result.extras.push_back(wt);
    auto mm = makeMatrix(P * N, O);
    // A third input is the bias, which the matrix product adds itself; null means none.
    Tensor* bias = inputs.size() >= 3 ? inputs[2] : nullptr;
    result.command.push_back(GeometryComputerUtils::buildMatMulCommand(col.get(), wt.get(), mm.get(), bias, true, true));
    result.extras.push_back(mm);
    std::shared_ptr<Tensor> product = mm;
    if (common->relu6() || common->relu()) {
        // relu6 wins if both flags are set. A plain relu is a clamp whose upper bound is FLT_MAX.
        const float bound = common->relu6() ? 6.0f : FLT_MAX;
        flatbuffers::FlatBufferBuilder builder(1024);
        builder.Finish(buildReLU6Op(builder, 0.0f, bound));
        auto act = makeMatrix(P * N, O);
        result.command.push_back(GeometryComputerUtils::buildCommand(builder, {mm.get()}, {act.get()}));
        result.extras.push_back(act);
        // From here on the output reads the clamped matrix instead of mm.
        product = act;
    }
    TensorUtils::setLinearLayout(mm.get());
    // With a single window per item the product is {N, O}, already in output order, so no
    // transpose is needed.
    if (OH == 1 && OW == 1) {
        GeometryComputerUtils::makeContiguousView(output, product.get(), 0, O * N, 0);
    } else {
        makeVirtual(output);
        // Turns window-major into channel-major order within each batch item. With O = 3 and P =
        // 4, window 2 of channel 1 is read at 2 * 3 + 1 = 7 and written at 1 * 4 + 2 = 6.
        TensorUtils::getDescribe(output)->regions = {
            region(0, {P * O, 1, O}, 0, {P * O, P, 1}, {N, O, P}, product.get())};
    }
    if (channelFirstOutput != nullptr) {
        RegionConvertUtils::makeLayoutConvertView(output, outputs[0], result);
    }
    return true;
}

namespace {

// Chooses between three ways for a convolution: a packed-layout command when there is only one
// input, the operator passed on whole for some forward types, and otherwise the matrix product.
// Weight and bias sizes are checked before either of the last two.
class ConvolutionGeometryComputer : public GeometryComputer {
public:
    // Rebuilt at every resize: the lowering depends on every extent.
    bool onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          Context& context, CommandBuffer& result) const override {
        return false;
    }
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() == 1) {
            return emitPackedLayoutCommand(op, inputs, outputs, context, result);
        }
        auto conv = op->param_as_Convolution2DParam();
        if (conv == nullptr || conv->common() == nullptr) {
            return refuse(op, "it has no window parameters");
        }
        auto common = conv->common();
        auto weight = inputs[1];
        if (weight->dimensions() != 4) {
            return refuse(op, "its weight input is not [outputs, channels, kernelY, kernelX]");
        }
        const int channels = extentsOf(inputs[0]).channel;
        // Grouped weights ([O, C / group, ...]) have no lowering here.
        if (weight->length(1) != channels || (common->group() > 1 && common->outputCount() > 0)) {
            return refuse(op, "grouped weight inputs are not supported");
        }
        // Without an output count the parameters do not describe the window, so output count and
        // kernel size are taken from the weight's shape. The record is serialized again because
        // the helpers read the FlatBuffers form. rebuilt points into builder, which therefore has
        // to live until the lowering returns. The operator's own record stays unchanged, so this
        // case is lowered and not passed on whole.
        if (common->outputCount() < 1) {
            std::unique_ptr<Convolution2DCommonT> record(common->UnPack());
            record->outputCount = weight->length(0);
            record->kernelY = weight->length(2);
            record->kernelX = weight->length(3);
            flatbuffers::FlatBufferBuilder builder(1024);
            builder.Finish(Convolution2DCommon::Pack(builder, record.get()));
            auto rebuilt = flatbuffers::GetRoot<Convolution2DCommon>(builder.GetBufferPointer());
            if (!checkWeights(op, rebuilt, inputs, outputs)) {
                return false;
            }
            return lowerConvolutionToMatMul(rebuilt, inputs, outputs, context, result);
        }
        if (!checkWeights(op, common, inputs, outputs)) {
            return false;
        }
        const auto type = context.forwardType;
        // For these forward types an NC4HW4 input keeps the operator in one piece. The command
        // borrows op and sets no buffer, so op must outlive it.
        if ((type == 0 || type == 3 || type == 7 || type == 13) &&
            TensorUtils::getDescribe(inputs[0])->format == KVX_DATA_FORMAT_NC4HW4) {
            std::shared_ptr<Command> cmd(new Command);
            cmd->op = op;
            cmd->inputs = inputs;
            cmd->outputs = outputs;
            result.command.push_back(cmd);
            return true;
        }
        return lowerConvolutionToMatMul(common, inputs, outputs, context, result);
    }

private:
    static bool checkWeights(const Op* op, const Convolution2DCommon* common, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) {
        // The first factor is widened so that the product is formed in 64 bits.
        const int64_t want = (int64_t)extentsOf(outputs[0]).channel * extentsOf(inputs[0]).channel *
                             common->kernelY() * common->kernelX();
        if ((int64_t)(int64_t)(inputs[1]->usize() / sizeof(float)) != want || common->strideX() < 1 || common->strideY() < 1) {
            return refuse(op, "its weight input does not fit its channels and kernel");
        }
        // A bias longer than the output channels is accepted; only a shorter one is refused.
        if (inputs.size() >= 3 && (int)(inputs[2]->usize() / sizeof(float)) < extentsOf(outputs[0]).channel) {
            return refuse(op, "its bias input is shorter than its output channels");
        }
        return true;
    }
};

// Deconvolution is not lowered to regions here; both branches hand it to emitPackedLayoutCommand.
class DeconvolutionGeometryComputer : public GeometryComputer {
public:
    // Rebuilt at every resize: the lowering depends on every extent.
    bool onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          Context& context, CommandBuffer& result) const override {
        return false;
    }
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        auto conv = op->param_as_Convolution2DParam();
        if (conv != nullptr && conv->common() != nullptr && conv->common()->hasOutputShape() && !inputs.empty()) {
            // With hasOutputShape set, the last input is left out, so the command receives only
            // the operands before it.
            std::vector<Tensor*> rest(inputs.begin(), inputs.end() - 1);
            return emitPackedLayoutCommand(op, rest, outputs, context, result);
        }
        return emitPackedLayoutCommand(op, inputs, outputs, context, result);
    }
};

// The output is itself the column matrix, so the regions are placed straight on it and no command
// is added.
class Im2ColGeometryComputer : public GeometryComputer {
public:
    // Rebuilt at every resize: the lowering depends on every extent.
    bool onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          Context& context, CommandBuffer& result) const override {
        return false;
    }
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        auto conv = op->param_as_Convolution2DParam();
        if (conv == nullptr || conv->common() == nullptr) {
            return refuse(op, "it has no window parameters");
        }
        auto in = extentsOf(inputs[0]);
        ColumnWindow w;
        if (!columnWindowOf(op, conv->common(), in.height, in.width, &w)) {
            return false;
        }
        auto output = outputs[0];
        // makeIm2ColRegions is about to set the output's shape, so the shape it would set is
        // required to be there already.
        if (w.OH < 1 || w.OW < 1 || output->dimensions() != 2 || output->length(0) != in.channel * w.kY * w.kX ||
            output->length(1) != in.batch * w.OH * w.OW) {
            return refuse(op, "its window grid does not match its output");
        }
        auto staging = makeIm2ColRegions(output, inputs[0], in.channel, w.kY, w.kX, in.batch, w.OH, w.OW, in.height,
                                         in.width, w.sY, w.sX, w.dY, w.dX, {w.padX, w.padY}, nullptr);
        // Staging exists only for two or more batch items; the output then reads through it.
        if (staging != nullptr) {
            result.extras.push_back(staging);
        }
        return true;
    }
};

// Adds the columns back into the image they were cut from. It builds the regions of the opposite
// operation for one image, swaps source and destination, and wraps them in a While operator that
// runs once per batch item.
class Col2ImGeometryComputer : public GeometryComputer {
public:
    // Rebuilt at every resize: the lowering depends on every extent.
    bool onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          Context& context, CommandBuffer& result) const override {
        return false;
    }
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        auto conv = op->param_as_Convolution2DParam();
        if (conv == nullptr || conv->common() == nullptr || inputs.empty() || outputs.empty()) {
            return refuse(op, "it has no window parameters");
        }
        auto output = outputs[0];
        auto input = inputs[0];
        auto out = extentsOf(output);
        ColumnWindow w;
        if (!columnWindowOf(op, conv->common(), out.height, out.width, &w)) {
            return false;
        }
        // The input must be {batch, channels * kernel taps, windows} for the grid derived from the
        // output image.
        if (w.OH < 1 || w.OW < 1 || input->dimensions() != 3 || input->length(0) != out.batch ||
            input->length(1) != out.channel * w.kY * w.kX || input->length(2) != w.OH * w.OW) {
            return refuse(op, "its column matrix does not hold the windows of its output");
        }
        const int S = input->length(1) * input->length(2);
        // The next call reshapes the output and makes it virtual, as it is only borrowed there to
        // hold the regions; shape and storage are put back at the end.
        auto saved = output->shape();
        // A batch of 1 is passed since the loop handles the batch, so there is no staging tensor
        // to keep.
        makeIm2ColRegions(output, input, out.channel, w.kY, w.kX, 1, w.OH, w.OW, out.height, out.width, w.sY, w.sX,
                          w.dY, w.dX, {w.padX, w.padY}, nullptr);
        auto regions = TensorUtils::getDescribe(output)->regions;

        flatbuffers::FlatBufferBuilder builder(1024);
        OpBuilder copyBuilder(builder);
        copyBuilder.add_type(OpType_UnaryOp);
        auto copyOp = copyBuilder.Finish();
        auto iterIndexes = builder.CreateVector(std::vector<int>{-1, -1});
        // Per iteration the image moves on by one item of channels * height * width elements and
        // the columns by S. For 3 channels of 4x4 and a 2x2 kernel at stride 2 without pad, those
        // are 48 and 12 * 4 = 48.
        auto steps = builder.CreateVector(std::vector<int>{out.channel * out.height * out.width, S});
        // Tensor 0 is the column input and tensor 1 the image output, so {1, 0} names the image
        // first, matching the order of steps and views.
        auto indexes = builder.CreateVector(std::vector<int>{1, 0});
        std::vector<flatbuffers::Offset<LoopCommand>> commands;
        for (auto& r : regions) {
            // The region's source side is the image, which the loop writes, and its destination
            // side is the column matrix, which it reads.
            auto imageView = CreateTensorView(builder, r.source.offset,
                                              builder.CreateVector(std::vector<int>(r.source.stride, r.source.stride + 3)));
            auto columnView = CreateTensorView(
                builder, r.destination.offset,
                builder.CreateVector(std::vector<int>(r.destination.stride, r.destination.stride + 3)));
            auto views = builder.CreateVector(std::vector<flatbuffers::Offset<TensorView>>{imageView, columnView});
            auto size = builder.CreateVector(std::vector<int>(r.size, r.size + 3));
            // Views and size are created beforehand because FlatBuffers allows no vector or table
            // to be built inside an open one. The offsets shared by all commands are made once,
            // outside the loop.
            LoopCommandBuilder cmd(builder);
            cmd.add_op(copyOp);
            cmd.add_view(views);
            cmd.add_indexes(indexes);
            cmd.add_iterIndexes(iterIndexes);
            cmd.add_steps(steps);
            cmd.add_size(size);
            // Overlapping windows hit the same pixel more than once, and ADD sums their
            // contributions instead of keeping the last one.
            cmd.add_fuse(BinaryOpOperation_ADD);
            commands.push_back(cmd.Finish());
        }
        // The init command names only tensor 1, the image that the commands accumulate into.
        auto initIndexes = builder.CreateVector(std::vector<int>{1});
        LoopCommandBuilder init(builder);
        init.add_indexes(initIndexes);
        auto initCommand = init.Finish();
        auto commandVector = builder.CreateVector(commands);
        auto initVector = builder.CreateVector(std::vector<flatbuffers::Offset<LoopCommand>>{initCommand});
        auto outputIndexes = builder.CreateVector(std::vector<int>{1});
        auto inputIndexes = builder.CreateVector(std::vector<int>{0});
        flatbuffers::Offset<flatbuffers::String> name;
        // The string must also exist before the loop table is opened, although it is attached only
        // to the While operator afterwards.
        if (op->name() != nullptr) {
            name = builder.CreateString(op->name()->str());
        }
        LoopParamBuilder loop(builder);
        loop.add_tensorNumber(2);
        loop.add_outputIndexes(outputIndexes);
        loop.add_inputIndexes(inputIndexes);
        loop.add_initCommands(initVector);
        loop.add_commands(commandVector);
        if (out.batch != 0) {
            loop.add_loopNumber(out.batch);
        }
        auto loopParam = loop.Finish();
        OpBuilder whileOp(builder);
        whileOp.add_type(OpType_While);
        whileOp.add_param_type(OpParameter_LoopParam);
        whileOp.add_param(loopParam.Union());
        if (op->name() != nullptr) {
            whileOp.add_name(name);
        }
        builder.Finish(whileOp.Finish());
        // The command takes over the bytes of builder, so nothing may be written to it after this.
        result.command.push_back(GeometryComputerUtils::buildCommand(builder, {input}, outputs));

        auto des = TensorUtils::getDescribe(output);
        des->regions.clear();
        // The While command writes the output directly. Left virtual, it would be given a raster
        // command from its regions.
        des->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
        output->buffer().dimensions = (int)saved.size();
        for (size_t i = 0; i < saved.size(); ++i) {
            output->setLength((int)i, saved[i]);
        }
        // Follows the restored lengths, since the strides still belong to the two-dimensional
        // column shape.
        TensorUtils::setLinearLayout(output);
        return true;
    }
};

} // namespace

// The computers defined above have no fields, so one shared instance can serve every operator of
// its type.
void registerConvolutionGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<ConvolutionGeometryComputer>(), {OpType_Convolution}, 0);
    GeometryComputerRegistry::insert(std::make_shared<DeconvolutionGeometryComputer>(), {OpType_Deconvolution}, 0);
    GeometryComputerRegistry::insert(std::make_shared<Im2ColGeometryComputer>(), {OpType_Im2Col}, 0);
    // Its summing loop addresses the logical order: packed operands are converted around it.
    GeometryComputerRegistry::insert(std::make_shared<InPlainLayout<Col2ImGeometryComputer>>(), {OpType_Col2Im}, 0);
}

} // namespace VostraKVX
