/*
 * Three layers are lowered here to matrix multiply, element-wise and reduction commands. Each
 * lowering checks its shapes and returns false when they do not fit, then reshapes its inputs
 * through region views, appends commands in the order the data flows, and makes the op's output a
 * view of the last result. Views name their origin by raw pointer, so each temporary is also
 * pushed into the command buffer's extras to stay alive. The computers have no fields; what
 * InnerProduct keeps between passes lives in the context's constant cache.
 */
#include <stdio.h>
#include <string.h>
#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Makes `view` a strided picture of `origin`; no data moves here. Element (i, j, k) is read at
// i*src[0] + j*src[1] + k*src[2] and lands at the same sum over dst, with the region's offsets
// left at their defaults. A source stride of 0 repeats data along that extent.
void _view(Tensor* view, Tensor* origin, int s0, int s1, int s2, const int src[3], const int dst[3]) {
    Tensor::InsideDescribe::Region region;
    region.origin = origin;
    region.size[0] = s0, region.size[1] = s1, region.size[2] = s2;
    for (int i = 0; i < 3; ++i) {
        region.source.stride[i] = src[i];
        region.destination.stride[i] = dst[i];
    }
    auto des = TensorUtils::getDescribe(view);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    // Assignment replaces the regions left by an earlier pass, so lowering the same output again
    // does not pile them up.
    des->regions = {region};
}

// The reference held in extras lets callers pass t.get() to views and commands after their own
// pointer goes out of scope.
std::shared_ptr<Tensor> _floatTensor(const std::vector<int>& shape, CommandBuffer& result,
                                     Tensor::DimensionType dimType = Tensor::DIMENSION_NCHW) {
    std::shared_ptr<Tensor> t(Tensor::createDevice<float>(shape, dimType));
    result.extras.push_back(t);
    return t;
}

} // namespace

// out = x W^T + bias through MatMul and ADD; weights and bias are cached
// constants, the bias one row repeated over the batch by a view.
class InnerProductGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto param = op->param_as_InnerProductParam();
        auto x = inputs[0];
        auto o = outputs[0];
        if (param == nullptr) {
            return false;
        }
        const int n = param->outputCount();
        const uint32_t w = param->weight() != nullptr ? param->weight()->size() : 0;
        // Inputs per output, taken from the weight count: 12 weights for 3 outputs give K = 4. The
        // division truncates, so 13 weights also give 4 and are caught below, where 3 * 4 != 13.
        const int K = n > 0 ? (int)(w / (uint32_t)n) : 0;
        const int B = o->length(0);
        // Elements per batch entry: an input of {2, 3, 2, 2} gives 12. It must equal K, since the
        // input is flattened to B rows of K.
        int64_t rest = 1;
        for (int i = 1; i < x->dimensions(); ++i) {
            rest *= x->length(i);
        }
        if (n <= 0 || (uint64_t)n * K != w || rest != K) {
            KVX_ERROR("InnerProduct: %u weights do not make %d outputs of an input of %lld\n", w, n, (long long)rest);
            return false;
        }
        const uint32_t biasCount = param->bias() != nullptr ? param->bias()->size() : 0;
        if (biasCount != 0 && biasCount != (uint32_t)n) {
            KVX_ERROR("InnerProduct: %u bias values for %d outputs\n", biasCount, n);
            return false;
        }
        auto a = _floatTensor({B, K}, result);
        // The same strides on both sides make a plain reshape: row b, column k sits at b*K + k.
        // The leading extent is 1, so its stride has no effect.
        const int aStride[3] = {1, K, 1};
        _view(a.get(), x, 1, B, K, aStride, aStride);
        // Constants are read back by position, weight first and bias second, so the allocations
        // below must keep that order.
        auto& cached = context.searchConst(op);
        Tensor* weight = nullptr;
        Tensor* bias = nullptr;
        if (cached.size() == 2) {
            weight = cached[0].get();
            bias = cached[1].get();
        } else {
            auto wt = context.allocConst(op, {n, K}, halide_type_of<float>(), Tensor::DIMENSION_NHWC);
            auto bt = context.allocConst(op, {1, n}, halide_type_of<float>(), Tensor::DIMENSION_NHWC);
            if (wt == nullptr || bt == nullptr) {
                return false;
            }
            ::memcpy(wt->host<float>(), param->weight()->data(), (size_t)w * sizeof(float));
            ::memset(bt->host<float>(), 0, (size_t)n * sizeof(float));
            // Without bias values the row stays zero, so the ADD below can be emitted in both
            // cases.
            if (biasCount != 0) {
                ::memcpy(bt->host<float>(), param->bias()->data(), (size_t)n * sizeof(float));
            }
            weight = wt.get();
            bias = bt.get();
        }
        auto c = _floatTensor({B, n}, result);
        // The second operand is transposed: {B, K} times the transpose of {n, K} gives {B, n}.
        // This lets the weights be copied just as stored, one row of K per output.
        result.command.push_back(GeometryComputerUtils::buildMatMulCommand(a.get(), weight, c.get(), nullptr, false, true));
        // One bias row for any batch.
        auto rows = _floatTensor({B, n}, result);
        // Source stride 0 over the batch rereads the same row: with B = 2 and n = 3, destinations
        // 0..2 and 3..5 both read bias values 0..2.
        const int rowSrc[3] = {0, 0, 1}, rowDst[3] = {0, n, 1};
        _view(rows.get(), bias, 1, B, n, rowSrc, rowDst);
        auto r = _floatTensor({B, n}, result);
        result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_ADD, c.get(), rows.get(), r.get()));
        const int oStride[3] = {1, n, 1};
        _view(o, r.get(), 1, B, n, oStride, oStride);
        return true;
    }
};

// sum(x y) / sqrt(sum(x x) sum(y y) + 1e-8) along an axis.
class CosineSimilarityGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        // The axis is read while the commands are built, not when they run, so the third input
        // must already hold int32 values in host memory.
        if (inputs.size() < 3 || outputs.empty() || inputs[2]->host<int32_t>() == nullptr ||
            TensorUtils::getRawSize(inputs[2]) < 1 || inputs[2]->getType() != halide_type_of<int32_t>()) {
            return false;
        }
        auto x = inputs[0];
        auto y = inputs[1];
        const int rank = x->dimensions();
        int axis = inputs[2]->host<int32_t>()[0];
        // A negative axis counts from the end: with rank 4, -1 becomes 3, while -5 becomes -1 and
        // is refused below.
        if (axis < 0) {
            axis += rank;
        }
        if (axis < 0 || axis >= rank || TensorUtils::getRawSize(y) != TensorUtils::getRawSize(x)) {
            KVX_ERROR("CosineSimilarity: the axis must name a dimension of two inputs of one size\n");
            return false;
        }
        // The shape is folded to three extents around the axis: {2, 3, 4} with axis 1 gives c = 2,
        // C = 3, d = 4. An axis at either end leaves c or d at 1.
        int c = 1, d = 1;
        for (int i = 0; i < axis; ++i) {
            c *= x->length(i);
        }
        for (int i = axis + 1; i < rank; ++i) {
            d *= x->length(i);
        }
        const int C = x->length(axis);
        const auto dimType = x->getDimensionType();
        // The middle extent is C for element-wise products and 1 once the axis has been summed.
        auto tensor = [&](int middle) { return _floatTensor({c, middle, d}, result, dimType); };
        // Contiguous strides of {c, C, d}, {12, 4, 1} in the example above. y is read with them
        // too, which is why its element count must match x's.
        const int stride[3] = {C * d, d, 1};
        auto xv = tensor(C);
        _view(xv.get(), x, c, C, d, stride, stride);
        auto yv = tensor(C);
        _view(yv.get(), y, c, C, d, stride, stride);
        auto mul = [&](Tensor* a, Tensor* b, std::shared_ptr<Tensor> out) {
            result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, a, b, out.get()));
            return out;
        };
        auto xx = mul(xv.get(), xv.get(), tensor(C));
        auto xy = mul(xv.get(), yv.get(), tensor(C));
        auto yy = mul(yv.get(), yv.get(), tensor(C));
        // Collapses the middle extent from C to 1, leaving one sum for each of the c * d
        // positions.
        auto sum = [&](Tensor* in) {
            auto out = tensor(1);
            result.command.push_back(GeometryComputerUtils::buildReductionCommand(ReductionType_SUM, in, out.get()));
            return out;
        };
        auto sxx = sum(xx.get());
        auto sxy = sum(xy.get());
        auto syy = sum(yy.get());
        auto p = mul(sxx.get(), syy.get(), tensor(1));
        auto eps = context.allocConst(op, {1}, halide_type_of<float>(), Tensor::DIMENSION_NHWC);
        if (eps == nullptr) {
            return false;
        }
        // Added inside the root, this keeps the divisor at 1e-4 or more: two zero vectors give 0 /
        // 1e-4 = 0 instead of 0 / 0.
        eps->host<float>()[0] = 1e-8f;
        // Kept with the commands: the context drops its temporaries each pass.
        result.extras.push_back(eps);
        auto q = tensor(1);
        result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_ADD, p.get(), eps.get(), q.get()));
        auto rt = tensor(1);
        result.command.push_back(GeometryComputerUtils::buildUnaryCommand(UnaryOpOperation_SQRT, q.get(), rt.get()));
        auto res = tensor(1);
        result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_DIV, sxy.get(), rt.get(), res.get()));
        // The summed axis has extent 1, so the result is read as c rows of d.
        const int out[3] = {c * d, d, 1};
        _view(outputs[0], res.get(), 1, c, d, out, out);
        return true;
    }
};

// Every channel of x multiplied by y's single plane.
class SpatialProductGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty() || inputs[0]->dimensions() < 4 || outputs[0]->dimensions() < 4) {
            return false;
        }
        auto read = [](const Tensor* t, int& N, int& C, int& H, int& W) {
            const bool nhwc = t->getDimensionType() == Tensor::DIMENSION_NHWC;
            N = t->length(0);
            C = nhwc ? t->length(3) : t->length(1);
            H = nhwc ? t->length(1) : t->length(2);
            W = nhwc ? t->length(2) : t->length(3);
        };
        int N, C, H, W, N2, C2, H2, W2;
        read(inputs[0], N, C, H, W);
        read(outputs[0], N2, C2, H2, W2);
        const int S = H * W;
        // The products are formed in 64 bits. The second input must hold N planes of S values, and
        // the output may not have more elements than the first input.
        if (TensorUtils::getRawSize(inputs[1]) < (int64_t)N * S || (int64_t)N2 * C2 * H2 * W2 > (int64_t)N * C * S) {
            KVX_ERROR("SpatialProduct: the second input needs one plane per image\n");
            return false;
        }
        auto xv = _floatTensor({N, C, H, W}, result);
        const int xs[3] = {C * S, S, 1};
        _view(xv.get(), inputs[0], N, C, S, xs, xs);
        auto yv = _floatTensor({N, C, H, W}, result);
        // Stride 0 over the channels rereads one plane: with N = 2 and S = 4, every channel of
        // image 1 reads values 4..7.
        const int ys[3] = {S, 0, 1};
        _view(yv.get(), inputs[1], N, C, S, ys, xs);
        auto z = _floatTensor({N2, C2, H2, W2}, result);
        result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, xv.get(), yv.get(), z.get()));
        const int os[3] = {C2 * S, S, 1};
        _view(outputs[0], z.get(), N2, C2, S, os, os);
        return true;
    }
};

// One instance serves every InnerProduct op; weights and bias are looked up by op in the context,
// so ops do not mix.
void registerInnerProductGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<InnerProductGeometryComputer>(), {OpType_InnerProduct}, 0);
}

void registerCosineSimilarityGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<CosineSimilarityGeometryComputer>(), {OpType_CosineSimilarity},
                                     0);
}

void registerSpatialProductGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<SpatialProductGeometryComputer>(), {OpType_SpatialProduct}, 0);
}

} // namespace VostraKVX
