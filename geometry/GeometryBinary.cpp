/*
 * Turns a binary op into a command whose inputs line up with the output, adding a virtual view for
 * an input that does not. onComputeGeometry settles the single-element case first, then may try a
 * While command that reads one broadcast input in place, and otherwise falls back to views held in
 * result.extras. onUpdateGeometry makes the view decision again for the stored command and
 * recycles those views, but declines the loop form. Commands keep raw tensor pointers, so a view
 * must stay in extras as long as a command uses it.
 */
#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/Backend.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"

namespace VostraKVX {

namespace {

// Same element count and layout, and the same rank unless the input is plain
// and the forward type is not 3.
bool _matches(const Tensor* input, const Tensor* output, const GeometryComputer::Context& context) {
    auto inDes = TensorUtils::getDescribe(input);
    auto outDes = TensorUtils::getDescribe(output);
    if (TensorUtils::getRawSize(input) != TensorUtils::getRawSize(output) || inDes->format != outDes->format) {
        return false;
    }
    // Example: an input of [3, 4] for an output of [1, 3, 4] has 12 elements on both sides in the
    // same order, so a plain layout can pass without a view although the ranks are 2 and 3.
    if (input->dimensions() == output->dimensions()) {
        return true;
    }
    return inDes->format != KVX_DATA_FORMAT_NC4HW4 && (int)context.forwardType != 3;
}

// `view` takes the output's shape and layout and the input's element type, and
// becomes a virtual tensor repeating the input.
void _makeView(Tensor* input, Tensor* output, Tensor* view) {
    // The shape has to be in place first, because makeBroadcastView reads the view's extents to
    // lay out its regions. The type comes from the input since the regions refer to the input's
    // own elements.
    TensorUtils::copyShape(output, view, true, false);
    view->buffer().type = input->getType();
    RegionConvertUtils::makeBroadcastView(input, view, 0);
}

// The {1, 1, 1, 1} float shape is only a starting point, as _makeView overwrites both shape and
// type.
std::shared_ptr<Tensor> _newView(Tensor* input, Tensor* output) {
    std::shared_ptr<Tensor> view(Tensor::createDevice<float>(std::vector<int>{1, 1, 1, 1}, Tensor::DIMENSION_NCHW));
    _makeView(input, output, view.get());
    return view;
}

flatbuffers::Offset<TensorView> _view(flatbuffers::FlatBufferBuilder& builder, const RegionView& v) {
    // Written before TensorViewBuilder starts, because FlatBuffers does not allow a vector to be
    // created while a table is open. The same rule orders the vectors, strings and tables in
    // _loopCommand.
    auto stride = builder.CreateVector(v.stride, 3);
    TensorViewBuilder b(builder);
    if (v.offset != 0) {
        b.add_offset(v.offset);
    }
    b.add_stride(stride);
    return b.Finish();
}

// One While op whose steps apply the operation region by region, reading the
// broadcast input S in place; null when the view of S has no regions.
std::shared_ptr<Command> _loopCommand(const Op* op, int opType, Tensor* a, Tensor* b, bool broadcastA,
                                      const std::vector<Tensor*>& outputs) {
    auto s = broadcastA ? a : b;
    // The view serves only to work out the regions: their offsets, strides and sizes are copied
    // into the buffer below and the view dies on return, so nothing goes into extras. It must
    // outlive `regions`, which is a reference into it.
    auto view = _newView(s, outputs[0]);
    auto& regions = TensorUtils::getDescribe(view.get())->regions;
    if (regions.empty()) {
        return nullptr;
    }
    flatbuffers::FlatBufferBuilder builder(1024);
    BinaryOpParamBuilder paramBuilder(builder);
    if (opType != 0) {
        paramBuilder.add_opType((BinaryOpOperation)opType);
    }
    auto param = paramBuilder.Finish();
    // Stored once and shared, each region's command referring to it by offset. It carries only the
    // operation type, so a fused activation would be lost; _loopEligible turns such ops down.
    OpBuilder bodyBuilder(builder);
    bodyBuilder.add_type(OpType_BinaryOp);
    bodyBuilder.add_param_type(OpParameter_BinaryOpParam);
    bodyBuilder.add_param(param.Union());
    auto body = bodyBuilder.Finish();
    const int iter[3] = {-1, -1, -1};
    const int steps[3] = {0, 0, 0};
    // Slots 0 and 1 are the inputs a and b and slot 2 is the output, as the index vectors further
    // down declare. The views of each command follow this order: output, a, b.
    const int indexes[3] = {2, 0, 1};
    auto iterVector = builder.CreateVector(iter, 3);
    auto stepVector = builder.CreateVector(steps, 3);
    auto indexVector = builder.CreateVector(indexes, 3);
    std::vector<flatbuffers::Offset<LoopCommand>> commands;
    for (auto& region : regions) {
        auto destination = _view(builder, region.destination);
        auto source = _view(builder, region.source);
        // The input that is not broadcast already matches the output, so it is walked with the
        // destination's offset and strides. For a of [2, 3, 4] and b of [4] there is one region
        // with inner sizes 6 and 4; the strides are 4 and 1 for the output and a, but 0 and 1 for
        // b.
        std::vector<flatbuffers::Offset<TensorView>> views = {destination, broadcastA ? source : destination,
                                                             broadcastA ? destination : source};
        auto viewVector = builder.CreateVector(views);
        auto sizeVector = builder.CreateVector(region.size, 3);
        LoopCommandBuilder cmd(builder);
        cmd.add_op(body);
        cmd.add_view(viewVector);
        cmd.add_indexes(indexVector);
        cmd.add_iterIndexes(iterVector);
        cmd.add_steps(stepVector);
        cmd.add_size(sizeVector);
        commands.push_back(cmd.Finish());
    }
    auto commandVector = builder.CreateVector(commands);
    const int inputIndexes[2] = {0, 1};
    const int outputIndexes[1] = {2};
    auto inVector = builder.CreateVector(inputIndexes, 2);
    auto outVector = builder.CreateVector(outputIndexes, 1);
    LoopParamBuilder loop(builder);
    loop.add_commands(commandVector);
    loop.add_tensorNumber(3);
    loop.add_inputIndexes(inVector);
    loop.add_outputIndexes(outVector);
    loop.add_loopNumber(1);
    auto loopParam = loop.Finish();
    flatbuffers::Offset<flatbuffers::String> name;
    if (op->name() != nullptr) {
        name = builder.CreateString(op->name()->str());
    }
    OpBuilder root(builder);
    root.add_type(OpType_While);
    root.add_param_type(OpParameter_LoopParam);
    root.add_param(loopParam.Union());
    if (op->name() != nullptr) {
        root.add_name(name);
    }
    builder.Finish(root.Finish());
    return GeometryComputerUtils::buildCommand(builder, {a, b}, outputs);
}

std::shared_ptr<Command> _opCommand(const Op* op, Tensor* a, Tensor* b, const std::vector<Tensor*>& outputs) {
    auto cmd = std::make_shared<Command>();
    cmd->op = op;
    cmd->inputs = {a, b};
    cmd->outputs = outputs;
    return cmd;
}

} // namespace

// Makes numpy-style broadcasting explicit: the CPU execution only pairs equal
// element counts or one single element with any count.
class BinaryOpGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto a = inputs[0];
        auto b = inputs[1];
        auto o = outputs[0];
        if (TensorUtils::getRawSize(a) == 1 || TensorUtils::getRawSize(b) == 1) {
            result.command.push_back(_opCommand(op, a, b, outputs));
            return true;
        }
        const bool needA = !_matches(a, o, context);
        const bool needB = !_matches(b, o, context);
        // Exactly one input may need widening, because the loop takes a single region list and
        // reuses the output's view for the other input.
        if ((context.featureMask & BINARY_LOOP_BROADCAST) && needA != needB && _loopEligible(op, a, b, o)) {
            auto cmd = _loopCommand(op, _opType(op), a, b, needA, outputs);
            // Only where the backend has an execution for the loop; the view
            // form runs everywhere.
            if (cmd != nullptr && _backendRuns(context, cmd.get())) {
                result.command.push_back(cmd);
                return true;
            }
        }
        if (needA) {
            auto view = _newView(a, o);
            result.extras.push_back(view);
            a = view.get();
        }
        if (needB) {
            auto view = _newView(b, o);
            result.extras.push_back(view);
            b = view.get();
        }
        result.command.push_back(_opCommand(op, a, b, outputs));
        return true;
    }

    bool onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          Context& context, CommandBuffer& result) const override {
        if (result.command.size() != 1 || inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto& cmd = result.command[0];
        // The loop form has a While op at its root and its regions are baked into its buffer, so
        // swapping inputs could not refresh it.
        if (cmd->op == nullptr || cmd->op->type() != OpType_BinaryOp) {
            return false;
        }
        auto a = inputs[0];
        auto b = inputs[1];
        auto o = outputs[0];
        if (TensorUtils::getRawSize(a) == 1 || TensorUtils::getRawSize(b) == 1) {
            cmd->inputs = {a, b};
            return true;
        }
        const bool needA = !_matches(a, o, context);
        const bool needB = !_matches(b, o, context);
        // Old views are moved out so that extras ends up with just the ones needed now. Which view
        // serves which input does not matter, because _makeView rewrites shape, type and regions.
        // Leftovers are released on return, after cmd->inputs has been replaced.
        std::vector<std::shared_ptr<Tensor>> aside;
        aside.swap(result.extras);
        auto substitute = [&](Tensor* input) {
            std::shared_ptr<Tensor> view;
            if (!aside.empty()) {
                view = aside.back();
                aside.pop_back();
                _makeView(input, o, view.get());
            } else {
                view = _newView(input, o);
            }
            result.extras.push_back(view);
            return view.get();
        };
        if (needA) {
            a = substitute(a);
        }
        if (needB) {
            b = substitute(b);
        }
        cmd->inputs = {a, b};
        return true;
    }

private:
    static int _opType(const Op* op) {
        auto param = op->param_as_BinaryOpParam();
        return param != nullptr ? param->opType() : 0;
    }
    // One plain layout shared by all three, float input 0, no fused activation.
    static bool _loopEligible(const Op* op, const Tensor* a, const Tensor* b, const Tensor* o) {
        auto fa = TensorUtils::getDescribe(a)->format;
        if (fa != TensorUtils::getDescribe(b)->format || fa != TensorUtils::getDescribe(o)->format ||
            fa == KVX_DATA_FORMAT_NC4HW4 || a->getType().code != halide_type_float) {
            return false;
        }
        auto param = op->param_as_BinaryOpParam();
        return param == nullptr || param->activationType() == 0;
    }
    static bool _backendRuns(Context& context, const Command* cmd) {
        if (context.backend == nullptr) {
            return false;
        }
        // The execution is created only to learn whether the backend offers one, and is destroyed
        // at once.
        std::unique_ptr<Execution> probe(context.backend->onCreate(cmd->inputs, cmd->outputs, cmd->op));
        return probe != nullptr;
    }
};

void registerBinaryOpGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<BinaryOpGeometryComputer>(), {OpType_BinaryOp}, 0);
}

} // namespace VostraKVX
