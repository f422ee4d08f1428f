/*
 * Local response normalization and Normalize are lowered here to squares, sums or average pools,
 * and element-wise commands. Both square the input, gather the squares over a neighbourhood, turn
 * that into a factor by a negative power, and multiply the input by it. Region views do the
 * reshaping, padding, transposing and repeating between commands, so the commands must be appended
 * in data order. Temporaries are held in the command buffer's extras, while scalar parameters and
 * scales are cached per op in the context and found again by position.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/CheckedMath.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

typedef Tensor::InsideDescribe::Region Region;

std::shared_ptr<Tensor> _temp(const std::vector<int>& shape, CommandBuffer& result,
                              halide_type_t type = halide_type_of<float>()) {
    std::shared_ptr<Tensor> t(Tensor::createDevice(shape, type, Tensor::DIMENSION_NCHW));
    result.extras.push_back(t);
    return t;
}

// Element (i, j, k) is read at srcOffset plus its indices times srcStride, and written at
// dstOffset plus its indices times dstStride. Source stride 0 repeats data, swapped strides
// transpose, and a destination offset leaves a margin that the region does not cover.
void _setView(Tensor* view, Tensor* origin, const int size[3], const int srcStride[3], int srcOffset,
              const int dstStride[3], int dstOffset) {
    Region region;
    region.origin = origin;
    for (int i = 0; i < 3; ++i) {
        region.size[i] = size[i];
        region.source.stride[i] = srcStride[i];
        region.destination.stride[i] = dstStride[i];
    }
    region.source.offset = srcOffset;
    region.destination.offset = dstOffset;
    auto des = TensorUtils::getDescribe(view);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    // A view built here has exactly one region; an earlier one is replaced.
    des->regions = {region};
}

// A tensor with `x`'s shape (and layout) and type.
std::shared_ptr<Tensor> _shapeOf(Tensor* x, bool withFormat, CommandBuffer& result) {
    std::shared_ptr<Tensor> t(new Tensor(4, Tensor::DIMENSION_NCHW));
    t->buffer().type = x->getType();
    TensorUtils::copyShape(x, t.get(), withFormat, false);
    result.extras.push_back(t);
    return t;
}

// The op's cached constants, made on the first pass.
bool _constants(const Op* op, GeometryComputer::Context& context, const std::vector<std::vector<int>>& shapes,
                const std::vector<std::vector<float>>& values, std::vector<Tensor*>& out) {
    auto& cached = context.searchConst(op);
    // The cache counts as filled only when it holds one tensor per requested shape. Both paths
    // fill `out` in the order of `shapes`, so callers can index it by position.
    if (cached.size() == shapes.size()) {
        for (auto& t : cached) {
            out.push_back(t.get());
        }
        return true;
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
        // An empty shape makes a scalar. The copy below is sized by values[i], so the shape must
        // have room for that many floats.
        auto t = context.allocConst(op, shapes[i], halide_type_of<float>(), Tensor::DIMENSION_NHWC);
        if (t == nullptr) {
            return false;
        }
        ::memcpy(t->host<float>(), values[i].data(), values[i].size() * sizeof(float));
        out.push_back(t.get());
    }
    return true;
}

// The squares are summed over the whole image when acrossSpatial is set, and otherwise over the
// channels at each pixel. The input is then multiplied by the reciprocal root of that sum plus
// eps.
bool lowerNormalize(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                    GeometryComputer::Context& context, CommandBuffer& result) {
    auto x = inputs[0];
    auto param = op->param_as_NormalizeParam();
    // Channel planes of height x width: the extents of another rank are not reached.
    if (param == nullptr || param->scale() == nullptr || x->dimensions() != 4) {
        KVX_ERROR("Normalize needs its scale values and a four-dimensional input\n");
        return false;
    }
    const bool nhwc = x->getDimensionType() == Tensor::DIMENSION_NHWC;
    const int N = x->length(0);
    const int C = nhwc ? x->length(3) : x->length(1);
    const int H = nhwc ? x->length(1) : x->length(2);
    const int W = nhwc ? x->length(2) : x->length(3);
    const int A = H * W;
    const int S = (int)param->scale()->size();
    // Extra scale values are allowed, since the view below reads only the first C; fewer would
    // make it read past the end.
    if (S < C) {
        KVX_ERROR("Normalize: %d channels but %d scale values\n", C, S);
        return false;
    }
    std::vector<Tensor*> constants;
    if (!_constants(op, context, {{}, {1, S, 1}},
                    {{param->eps()}, std::vector<float>(param->scale()->begin(), param->scale()->end())},
                    constants)) {
        return false;
    }
    auto eps = constants[0];
    auto scale = constants[1];
    auto sc = _temp({N, C, A}, result);
    // Only the channel index moves the source, so each scale fills a plane: with C = 2 and A = 3,
    // one image reads scales 0, 0, 0, 1, 1, 1.
    const int scSize[3] = {N, C, A}, scSrc[3] = {0, 1, 0}, scDst[3] = {C * A, A, 1};
    _setView(sc.get(), scale, scSize, scSrc, 0, scDst, 0);
    // L is the extent summed away and K the number of separate sums per image. With C = 3 and A =
    // 4, acrossSpatial gives L = 12, K = 1, and otherwise L = 3, K = 4; L * K equals C * A both
    // ways.
    const int L = param->acrossSpatial() != 0 ? C * A : C;
    const int K = param->acrossSpatial() != 0 ? 1 : A;
    auto xv = _temp({N, L, K}, result);
    GeometryComputerUtils::makeContiguousView(xv.get(), x, 0, N * L * K, 0);
    auto sq = _temp({N, L, K}, result);
    result.command.push_back(GeometryComputerUtils::buildUnaryCommand(UnaryOpOperation_SQUARE, xv.get(), sq.get()));
    auto s = _temp({N, 1, K}, result);
    result.command.push_back(GeometryComputerUtils::buildReductionCommand(ReductionType_SUM, sq.get(), s.get()));
    auto t1 = _temp({N, 1, K}, result);
    auto t2 = _temp({N, 1, K}, result);
    // eps has to go in before the root: with a positive eps, a sum of zero still gives a finite
    // factor.
    result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_ADD, s.get(), eps, t1.get()));
    result.command.push_back(GeometryComputerUtils::buildUnaryCommand(UnaryOpOperation_RSQRT, t1.get(), t2.get()));
    auto bc = _temp({N, L, K}, result);
    // Repeats each image's K factors over all L rows: with N = 2 and K = 4, every row of image 1
    // reads factors 4..7.
    const int bcSize[3] = {N, L, K}, bcSrc[3] = {K, 0, 1}, bcDst[3] = {K * L, K, 1};
    _setView(bc.get(), t2.get(), bcSize, bcSrc, 0, bcDst, 0);
    auto p1 = _temp({N, L, K}, result);
    auto p2 = _temp({N, L, K}, result);
    result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, xv.get(), bc.get(), p1.get()));
    result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, p1.get(), sc.get(), p2.get()));
    GeometryComputerUtils::makeContiguousView(outputs[0], p2.get(), 0, N * L * K, 0);
    return true;
}

// Computes x * (bias + alpha * mean)^(-beta), where mean is the average of the squares in a
// window: L neighbouring channels when regionType is 0, otherwise L x L pixels within a channel.
bool lowerLRN(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
              GeometryComputer::Context& context, CommandBuffer& result) {
    Tensor* x = inputs[0];
    auto param = op->param_as_LRNParam();
    if (param == nullptr || param->localSize() < 1 || x->dimensions() < 2) {
        KVX_ERROR("LRN needs its parameters with a window of one or more and an input of two or more dimensions\n");
        return false;
    }
    const int N = x->length(0), C = x->length(1);
    // Elements per channel plane; a two-dimensional input keeps A = 1.
    int A = 1;
    for (int i = 2; i < x->dimensions(); ++i) {
        A *= x->length(i);
    }
    // E is the margin added on each side of the pooled extents, so a window of 5 gives E = 2.
    const int L = param->localSize(), E = L / 2;
    // The window's padded copy must stay within 32-bit extents and counts.
    int32_t padded = 0;
    bool fits = checkedMul(N, C, padded) && checkedScale(padded, A);
    // A window within a channel widens both height and width, while one across channels widens
    // only the channel extent. The sizes, strides and offsets further down are plain int products,
    // so this test has to come before them.
    if (param->regionType() != 0 && x->dimensions() >= 4) {
        int32_t hp = 0, wp = 0;
        fits = fits && checkedAdd(x->length(2), 2 * (int64_t)E, hp) && checkedAdd(x->length(3), 2 * (int64_t)E, wp) &&
               checkedMul(N, C, padded) && checkedScale(padded, hp) && checkedScale(padded, wp);
    } else {
        int32_t cp = 0;
        // For example, N = 1, C = 64, A = 100 and a window of 5 give cp = 68 and 6800 padded
        // elements.
        fits = fits && checkedAdd(C, 2 * (int64_t)E, cp) && checkedMul(N, A, padded) && checkedScale(padded, cp);
    }
    if (!fits) {
        KVX_ERROR("LRN \"%s\": a window of %d over its input passes the 32-bit range\n",
                  op->name() != nullptr ? op->name()->c_str() : "", L);
        return false;
    }
    // The strides below count in plain channel order, so a packed input is first viewed as NCHW
    // and x is pointed at that copy. After this, inputs[0] is used only for its extents.
    if (TensorUtils::getDescribe(x)->format == KVX_DATA_FORMAT_NC4HW4) {
        auto xc = _shapeOf(x, true, result);
        TensorUtils::getDescribe(xc.get())->format = KVX_DATA_FORMAT_NCHW;
        GeometryComputerUtils::makeContiguousView(xc.get(), x, 0, N * C * A, 0);
        x = xc.get();
    }
    auto sq = _shapeOf(x, true, result);
    result.command.push_back(GeometryComputerUtils::buildUnaryCommand(UnaryOpOperation_SQUARE, x, sq.get()));
    std::shared_ptr<Tensor> po;
    if (param->regionType() != 0) {
        // The window pools height x width planes: the extents of another rank are not reached.
        if (inputs[0]->dimensions() != 4) {
            KVX_ERROR("LRN within a channel needs a four-dimensional input\n");
            return false;
        }
        const int H = inputs[0]->length(2), W = inputs[0]->length(3);
        const int Hp = H + 2 * E, Wp = W + 2 * E;
        auto pad = _temp({N, C, Hp, Wp}, result, x->getType());
        TensorUtils::getDescribe(pad.get())->format = KVX_DATA_FORMAT_NC4HW4;
        // Batch and channel are merged into N * C planes. The offset E * (Wp + 1) skips E rows and
        // E columns: with W = 4 and a window of 3, Wp = 6 and the first value lands at 7, row 1,
        // column 1.
        const int size[3] = {N * C, H, W}, src[3] = {H * W, W, 1}, dst[3] = {Hp * Wp, Wp, 1};
        _setView(pad.get(), sq.get(), size, src, 0, dst, E * (Wp + 1));
        std::shared_ptr<Tensor> pl(new Tensor(4, Tensor::DIMENSION_NCHW));
        pl->buffer().type = x->getType();
        // Takes the padded tensor's shape and packed format; height and width are then cut back to
        // the unpadded ones. With H = 4 and a window of 3, pooling at stride 1 yields 6 - 3 + 1 =
        // 4 rows.
        TensorUtils::copyShape(pad.get(), pl.get(), true, false);
        pl->setLength(2, H);
        pl->setLength(3, W);
        result.extras.push_back(pl);
        flatbuffers::FlatBufferBuilder builder;
        builder.Finish(GeometryComputerUtils::buildPoolOp(builder, {L, L}, {1, 1}, PoolType_AVEPOOL, PadMode_VALID,
                                                          {0, 0}, false, 0));
        result.command.push_back(GeometryComputerUtils::buildCommand(builder, {pad.get()}, {pl.get()}));
        po = _shapeOf(x, false, result);
        GeometryComputerUtils::makeContiguousView(po.get(), pl.get(), 0, N * C * A, 0);
    } else {
        const int Cp = C + 2 * E;
        // Channels become the width and pixels the channels of this tensor, so an ordinary pool
        // with an L x 1 window slides across neighbouring channels.
        auto pad = _temp({N, A, 1, Cp}, result, x->getType());
        TensorUtils::getDescribe(pad.get())->format = KVX_DATA_FORMAT_NC4HW4;
        // Transposes while padding. With A = 4, C = 3 and a window of 3, pixel 1 reads 1, 5, 9,
        // its three channels, and writes them at 6, 7, 8 in its row of Cp = 5.
        const int size[3] = {N, A, C}, src[3] = {A * C, 1, A}, dst[3] = {Cp * A, Cp, 1};
        _setView(pad.get(), sq.get(), size, src, 0, dst, E);
        std::shared_ptr<Tensor> pl(new Tensor(4, Tensor::DIMENSION_NCHW));
        pl->buffer().type = x->getType();
        TensorUtils::copyShape(pad.get(), pl.get(), true, false);
        pl->setLength(3, C);
        result.extras.push_back(pl);
        flatbuffers::FlatBufferBuilder builder;
        builder.Finish(GeometryComputerUtils::buildPoolOp(builder, {L, 1}, {1, 1}, PoolType_AVEPOOL, PadMode_VALID,
                                                          {0, 0}, false, 0));
        result.command.push_back(GeometryComputerUtils::buildCommand(builder, {pad.get()}, {pl.get()}));
        po = _shapeOf(x, false, result);
        TensorUtils::getDescribe(po.get())->format = KVX_DATA_FORMAT_NCHW;
        // Undoes the transpose: channel c of pixel a is read at a * C + c and written at c * A +
        // a. With A = 4 and C = 3, channel 1 of pixel 2 moves from 7 to 6.
        const int poSize[3] = {N, C, A}, poSrc[3] = {A * C, 1, C}, poDst[3] = {A * C, A, 1};
        _setView(po.get(), pl.get(), poSize, poSrc, 0, poDst, 0);
    }
    std::vector<Tensor*> constants;
    // beta is negated so that POW gives a factor to multiply by: mean 3, alpha 1, bias 1 and beta
    // 0.5 give 4^(-0.5) = 0.5. The order is alpha, -beta, bias, so the ADD below takes index 2 and
    // the POW index 1.
    if (!_constants(op, context, {{}, {}, {}}, {{param->alpha()}, {-param->beta()}, {param->bias()}}, constants)) {
        return false;
    }
    auto t1 = _shapeOf(po.get(), true, result);
    auto t2 = _shapeOf(po.get(), true, result);
    auto t3 = _shapeOf(po.get(), true, result);
    // The list holds copies of the shared pointers, so the type is still set on the same three
    // tensors.
    for (auto& t : {t1, t2, t3}) {
        t->buffer().type = x->getType();
    }
    result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, po.get(), constants[0], t1.get()));
    result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_ADD, t1.get(), constants[2], t2.get()));
    result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_POW, t2.get(), constants[1], t3.get()));
    auto out = _shapeOf(x, true, result);
    // x may be the plain copy made above, which matches the layout the factors were computed in.
    result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, x, t3.get(), out.get()));
    GeometryComputerUtils::makeContiguousView(outputs[0], out.get(), 0, N * C * A, 0);
    return true;
}

} // namespace

// LRN and Normalize become element-wise, reduction and pooling commands.
class LRNGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        // Both lowerings index inputs[0] and outputs[0] without a test of their own, so this check
        // must stay ahead of them.
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        if (op->type() == OpType_Normalize) {
            return lowerNormalize(op, inputs, outputs, context, result);
        }
        return lowerLRN(op, inputs, outputs, context, result);
    }
};

// One computer is registered for both op types and tells them apart by op->type() on each call.
void registerLRNGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<LRNGeometryComputer>(), {OpType_LRN, OpType_Normalize}, 0);
}

} // namespace VostraKVX
