/*
 * Rewrites the activation operators ELU, Selu, Threshold, TanH and Sigmoid as short chains of
 * unary, binary and select commands. A computer appends its commands to the result so that each
 * tensor is written before a later command reads it, and the last command writes the operator's
 * own output. Commands are built from raw tensor pointers, so the temporaries and constants
 * between them are also put in the result's extras, which keep them alive after the computer
 * returns. The computers return false when inputs or outputs are empty or a constant cannot be
 * allocated. The register functions at the end tie them to their operator types.
 */
#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/OpParam.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "shape/ShapeParamSlot.hpp"

namespace VostraKVX {

namespace {

// A one-element float constant of this pass, also held by the commands'
// extras: a command kept across resizes must not outlive its constants.
Tensor* _scalar(const Op* op, float value, GeometryComputer::Context& context, CommandBuffer& result) {
    // The empty shape makes a scalar. A failed allocation comes back as null, so callers must test
    // the pointer before building a command with it.
    auto t = context.allocConst(op, {}, halide_type_of<float>(), Tensor::DIMENSION_NHWC);
    if (t == nullptr) {
        return nullptr;
    }
    t->host<float>()[0] = value;
    result.extras.push_back(t);
    return t.get();
}

// A temporary with the input's dimensions, layout and describe record.
std::shared_ptr<Tensor> _like(Tensor* x, bool withDescribe, halide_type_t type) {
    // Rank 4 and NCHW are only starting values: copyShape puts the dimensions and layout of x over
    // them.
    std::shared_ptr<Tensor> t(new Tensor(4, Tensor::DIMENSION_NCHW));
    t->buffer().type = type;
    TensorUtils::copyShape(x, t.get(), true, withDescribe);
    // Only the record's quantization and types: the input's regions are not its content.
    TensorUtils::getDescribe(t.get())->regions.clear();
    // Without the describe record the requested type is written again after copyShape, so the
    // argument decides. With the record nothing is restored here, and a caller that wants a type
    // other than that of x sets it afterwards, as ELU does for its mask.
    if (!withDescribe) {
        t->buffer().type = type;
    }
    return t;
}

// Select needs no parameters, only its type. The order of the inputs matters: a is taken where the
// mask is set, b elsewhere.
std::shared_ptr<Command> _select(Tensor* mask, Tensor* a, Tensor* b, const std::vector<Tensor*>& outputs) {
    flatbuffers::FlatBufferBuilder builder(1024);
    OpBuilder op(builder);
    op.add_type(OpType_Select);
    builder.Finish(op.Finish());
    return GeometryComputerUtils::buildCommand(builder, {mask, a, b}, outputs);
}

} // namespace

// ELU: x > 0 ? x : alpha (exp(x) - 1); Selu: x > 0 ? scale x : scale alpha (exp(x) - 1).
class ELUGeometryComputer : public GeometryComputer {
public:
    // Both branches are computed for every element and the mask picks one. For large x, exp(x) may
    // overflow to infinity, which does no harm because select takes the positive branch there. At
    // x = 0 the mask is off and the other branch gives alpha * (1 - 1) = 0.
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto x = inputs[0];
        const bool selu = op->type() == OpType_Selu;
        // A missing parameter table leaves these at 0: ELU then gives x for positive input and 0
        // otherwise, and Selu gives 0 for finite input of moderate size.
        float alpha = 0.0f, scale = 0.0f;
        if (op->type() == OpType_ELU) {
            auto param = op->param_as_ELUParam();
            alpha = param != nullptr ? param->alpha() : 0.0f;
        } else if (selu) {
            auto param = op->param_as_SeluParam();
            scale = param != nullptr ? param->scale() : 0.0f;
            // Folding scale into alpha saves a multiplication on the negative branch. With scale 2
            // and alpha 0.5 the constant is 1, so x = -1 gives (0.368 - 1) * 1 = -0.632.
            alpha = scale * (param != nullptr ? param->alpha() : 0.0f);
        }
        const auto type = x->getType();
        auto e = _like(x, true, type);
        result.command.push_back(GeometryComputerUtils::buildUnaryCommand(UnaryOpOperation_EXP, x, e.get()));
        // The command got only a raw pointer; this shared pointer is what keeps the temporary
        // alive once the function returns.
        result.extras.push_back(e);
        auto one = _scalar(op, 1.0f, context, result);
        auto a = _scalar(op, alpha, context, result);
        auto zero = _scalar(op, 0.0f, context, result);
        // The EXP command is already in the result here, so a false return leaves the buffer
        // partly filled.
        if (one == nullptr || a == nullptr || zero == nullptr) {
            return false;
        }
        auto m = _like(x, true, type);
        result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_SUB, e.get(), one, m.get()));
        result.extras.push_back(m);
        auto n = _like(x, true, type);
        result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, m.get(), a, n.get()));
        result.extras.push_back(n);
        auto k = _like(x, true, type);
        // The comparison yields an integer mask, while _like was given the type of x, so the type
        // is changed before the command is built.
        k->buffer().type = halide_type_of<int32_t>();
        result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_GREATER, x, zero, k.get()));
        result.extras.push_back(k);
        Tensor* positive = x;
        if (selu) {
            auto s = _scalar(op, scale, context, result);
            if (s == nullptr) {
                return false;
            }
            auto p = _like(x, true, type);
            result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, x, s, p.get()));
            result.extras.push_back(p);
            // p goes out of scope at the end of this block; the pointer stays valid because extras
            // holds the tensor.
            positive = p.get();
        }
        // Must come last, as it reads the mask and both branches.
        result.command.push_back(_select(k.get(), positive, n.get(), outputs));
        return true;
    }
};

// x > alpha ? 1 : 0.
class ThresholdGeometryComputer : public GeometryComputer {
public:
    // The comparison is strict: with alpha 0.5, an input of 0.5 gives 0 and 0.6 gives 1. If alpha
    // cannot be read the threshold is 0.
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto x = inputs[0];
        auto param = getOpParamAs<ELUParam>(op);
        // The table may be another member: read alpha only where it stores a 4-byte field.
        auto t = _scalar(op, param != nullptr && paramSlotIsScalar4(op, 0) ? param->alpha() : 0.0f, context, result);
        if (t == nullptr) {
            return false;
        }
        // The mask takes only the shape and layout of x, not its describe record, so the int32
        // type passed here holds.
        auto k = _like(x, false, halide_type_of<int32_t>());
        result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_GREATER, x, t, k.get()));
        result.extras.push_back(k);
        auto zero = _scalar(op, 0.0f, context, result);
        auto one = _scalar(op, 1.0f, context, result);
        if (zero == nullptr || one == nullptr) {
            return false;
        }
        result.command.push_back(_select(k.get(), one, zero, outputs));
        return true;
    }
};

// TanH and Sigmoid as one UnaryOp.
class TanHSigmoidGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        // Any type but TanH becomes a sigmoid, so registering this computer for a further type
        // needs a new case here.
        const int code = op->type() == OpType_TanH ? UnaryOpOperation_TANH : UnaryOpOperation_SIGMOID;
        result.command.push_back(GeometryComputerUtils::buildUnaryCommand(code, inputs[0], outputs[0]));
        return true;
    }
};

void registerELUGeometry() {
    // One instance serves both types; it keeps no state and tells them apart by op->type() on each
    // call.
    GeometryComputerRegistry::insert(std::make_shared<ELUGeometryComputer>(), {OpType_ELU, OpType_Selu}, 0);
}

void registerThresholdGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<ThresholdGeometryComputer>(), {OpType_Threshold}, 0);
}

void registerTanHSigmoidGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<TanHSigmoidGeometryComputer>(),
                                     {OpType_TanH, OpType_Sigmoid}, 0);
}

} // namespace VostraKVX
