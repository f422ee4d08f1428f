/*
 * Puts layout conversions around commands that run on packed-channel tensors, and rewrites
 * resizing operators as interpolations described by scales and offsets. The computer at the end
 * either forwards an operator as it stands or builds a new one. Both ways end in
 * appendPackedCommand, which replaces the command's ends by NC4HW4 twins when input 0 is not
 * packed. lowerInLayouts does the same kind of job for any lowering, with the accepted layouts
 * given by an OpLayoutUse. Commands refer to tensors by raw pointer, so the twins are handed to
 * result.extras, which keeps them alive.
 */
#include "geometry/GeometryPackedLayout.hpp"

#include <math.h>
#include <stdio.h>
#include <map>
#include <memory>
#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// A packed-channel stand-in for `tensor`: same extents, no memory, and the
// quantization of the tensor it stands for (8-bit executions read it).
static std::shared_ptr<Tensor> _packedTwin(const Tensor* tensor) {
    std::shared_ptr<Tensor> twin(new Tensor(tensor, Tensor::DIMENSION_NC4HW4, false));
    auto src          = TensorUtils::getDescribe(tensor);
    auto dst          = TensorUtils::getDescribe(twin.get());
    dst->quantization = src->quantization;
    dst->dataType     = src->dataType;
    return twin;
}

// Input 0 and every output of a packed command (a pooling's index output is
// written in packed planes too); `packed` stays empty when nothing was converted.
static void _packEnds(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      CommandBuffer& result, std::vector<Tensor*>& ins, std::vector<Tensor*>& outs,
                      std::vector<std::shared_ptr<Tensor>>& packed) {
    // Starting from full copies lets the early return below leave the command on its own tensors.
    ins  = inputs;
    outs = outputs;
    // The format of input 0 decides for the whole command; the formats of the outputs are not
    // looked at.
    if (inputs.empty() || outputs.empty() ||
        TensorUtils::getDescribe(inputs[0])->format == KVX_DATA_FORMAT_NC4HW4) {
        return;
    }
    auto a = _packedTwin(inputs[0]);
    RegionConvertUtils::makeLayoutConvertView(inputs[0], a.get(), result);
    ins[0] = a.get();
    // `ins` holds a raw pointer, so the buffer must share ownership before `a` goes out of scope.
    result.extras.push_back(a);
    for (size_t i = 0; i < outputs.size(); ++i) {
        auto b  = _packedTwin(outputs[i]);
        outs[i] = b.get();
        // packed[i] belongs to outputs[i]; _unpackEnds pairs the two lists by index.
        packed.push_back(b);
        result.extras.push_back(b);
    }
}

static void _unpackEnds(const std::vector<std::shared_ptr<Tensor>>& packed, const std::vector<Tensor*>& outputs,
                        CommandBuffer& result) {
    for (size_t i = 0; i < packed.size(); ++i) {
        RegionConvertUtils::makeLayoutConvertView(packed[i].get(), outputs[i], result);
    }
}

void appendPackedCommand(std::shared_ptr<Command> command, CommandBuffer& result) {
    // These must be copies: _packEnds writes its result into the command's own lists, and the
    // original outputs are still needed afterwards as the targets of the conversion back.
    auto inputs  = command->inputs;
    auto outputs = command->outputs;
    std::vector<std::shared_ptr<Tensor>> packed;
    _packEnds(inputs, outputs, result, command->inputs, command->outputs, packed);
    // The command goes in after the input conversion and before the output conversions, following
    // the order in which the data is produced and read.
    result.command.push_back(command);
    _unpackEnds(packed, outputs, result);
}

// The layout a tensor must be converted to for a slot taking `layouts`; its
// own format when the slot takes it. Below two dimensions the packed layout
// pads nothing and holds the plain bytes: nothing to convert (and scalars and
// vectors a lowering reads at resize time stay readable).
static KVX_DATA_FORMAT _targetFormat(const Tensor* tensor, uint32_t layouts) {
    const auto format = TensorUtils::getDescribe(tensor)->format;
    if (tensor->dimensions() < 2) {
        return format;
    }
    // Any format other than NC4HW4 counts as plain. An NHWC tensor therefore stays NHWC in a slot
    // that takes plain layouts, while a packed tensor sent to such a slot becomes NCHW.
    const bool packed = format == KVX_DATA_FORMAT_NC4HW4;
    if (packed && (layouts & kOpLayoutPacked) == 0) {
        return KVX_DATA_FORMAT_NCHW;
    }
    if (!packed && (layouts & kOpLayoutPlain) == 0) {
        return KVX_DATA_FORMAT_NC4HW4;
    }
    return format;
}

// A stand-in for `tensor` in `format`: same logical extents, no memory, and
// the element type and quantization of the tensor it stands for.
static std::shared_ptr<Tensor> _twinIn(const Tensor* tensor, KVX_DATA_FORMAT format) {
    if (format == KVX_DATA_FORMAT_NC4HW4) {
        return _packedTwin(tensor);
    }
    std::shared_ptr<Tensor> twin(new Tensor(tensor, Tensor::DIMENSION_NCHW, false));
    auto src          = TensorUtils::getDescribe(tensor);
    auto dst          = TensorUtils::getDescribe(twin.get());
    dst->quantization = src->quantization;
    dst->dataType     = src->dataType;
    return twin;
}

static uint32_t _inputLayouts(const OpLayoutUse& use, size_t index) {
    // Input 0 has a layout set of its own; all further inputs share one.
    return index == 0 ? use.data : use.inputs;
}

// Applies the same tests as lowerInLayouts without building anything. The two must agree:
// lowerInLayouts uses this answer to skip its work, and InPlainLayout uses it to decide whether
// commands may be updated in place.
bool needsLayoutConversion(const OpLayoutUse& use, const Op* op, const std::vector<Tensor*>& inputs,
                           const std::vector<Tensor*>& outputs) {
    if (opTakesAnyLayout(use)) {
        return false;
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        auto t = inputs[i];
        // An input whose content the operator does not read cannot force a conversion, whatever
        // its format.
        if (t != nullptr && OpCommonUtils::opNeedContent(op, (int)i) &&
            _targetFormat(t, _inputLayouts(use, i)) != TensorUtils::getDescribe(t)->format) {
            return true;
        }
    }
    for (auto t : outputs) {
        if (t != nullptr && _targetFormat(t, use.outputs) != TensorUtils::getDescribe(t)->format) {
            return true;
        }
    }
    return false;
}

bool lowerInLayouts(const OpLayoutUse& use, const Op* op, const std::vector<Tensor*>& inputs,
                    const std::vector<Tensor*>& outputs, CommandBuffer& result, const LayoutLowering& lower) {
    if (!needsLayoutConversion(use, op, inputs, outputs)) {
        // Nothing to convert: the lowering sees the original tensors, and its result is passed on
        // unchanged.
        return lower(inputs, outputs);
    }
    // Slots that need no conversion keep the original pointer, so the lists handed to `lower` have
    // the same length and order as the operator's own.
    auto ins  = inputs;
    auto outs = outputs;
    // One twin per tensor and layout: an operand read twice is converted once.
    std::map<std::pair<Tensor*, int>, Tensor*> converted;
    for (size_t i = 0; i < inputs.size(); ++i) {
        auto t = inputs[i];
        if (t == nullptr || !OpCommonUtils::opNeedContent(op, (int)i)) {
            continue;
        }
        const auto format = _targetFormat(t, _inputLayouts(use, i));
        if (format == TensorUtils::getDescribe(t)->format) {
            continue;
        }
        auto key  = std::make_pair(t, (int)format);
        auto iter = converted.find(key);
        // For an operator that reads the same tensor in slots 1 and 2, the second pass ends here
        // and both slots share one twin.
        if (iter != converted.end()) {
            ins[i] = iter->second;
            continue;
        }
        auto twin = _twinIn(t, format);
        RegionConvertUtils::makeLayoutConvertView(t, twin.get(), result);
        // The map and `ins` hold raw pointers; extras owns the twin once this iteration ends.
        result.extras.push_back(twin);
        converted.emplace(key, twin.get());
        ins[i] = twin.get();
    }
    std::vector<std::pair<Tensor*, Tensor*>> back;
    for (size_t i = 0; i < outputs.size(); ++i) {
        auto t = outputs[i];
        if (t == nullptr) {
            continue;
        }
        const auto format = _targetFormat(t, use.outputs);
        if (format == TensorUtils::getDescribe(t)->format) {
            continue;
        }
        // Each output gets its own twin. The conversion back waits in `back`, because the twin has
        // no content until the lowering has described it.
        auto twin = _twinIn(t, format);
        result.extras.push_back(twin);
        outs[i] = twin.get();
        back.emplace_back(twin.get(), t);
    }
    // On failure no output is converted back; twins already placed in extras stay there.
    if (!lower(ins, outs)) {
        return false;
    }
    // layout: twin (the taken layout) -> the output's own, one region each.
    for (auto& pair : back) {
        RegionConvertUtils::makeLayoutConvertView(pair.first, pair.second, result);
    }
    return true;
}

bool emitPackedLayoutCommand(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                             GeometryComputer::Context&, CommandBuffer& result) {
    std::shared_ptr<Command> cmd(new Command);
    // The command points at the caller's op, with no new operator buffer, unlike the rebuilt
    // interpolations further down.
    cmd->op      = op;
    cmd->inputs  = inputs;
    cmd->outputs = outputs;
    appendPackedCommand(cmd, result);
    return true;
}

bool computeResizeScaleAndOffset(const InterpParam* param, InterpScales& scales, int inWidth, int inHeight,
                                 int inDepth, int outWidth, int outHeight, int outDepth, bool computeScales) {
    // All arrays run depth, height, width, so one loop index addresses the same axis in each of
    // them.
    const int ins[3]  = {inDepth, inHeight, inWidth};
    const int outs[3] = {outDepth, outHeight, outWidth};
    float* scale[3]   = {&scales.depthScale, &scales.heightScale, &scales.widthScale};
    float* offset[3]  = {&scales.depthOffset, &scales.heightOffset, &scales.widthOffset};
    float ratio[3], aligned[3];
    for (int i = 0; i < 3; ++i) {
        ratio[i]   = (float)ins[i] / (float)outs[i];
        // Aligned corners map the last output element onto the last input element: 4 to 8 gives
        // 3/7, and 7 * 3/7 = 3. A single output element would divide by zero, so it gets scale 0
        // and reads the first element.
        aligned[i] = outs[i] == 1 ? 0.0f : (float)(ins[i] - 1) / (float)(outs[i] - 1);
    }
    auto setScales = [&]() {
        // With computeScales false the caller's scales survive, and offsets derived afterwards
        // follow them and not the extent ratio.
        if (computeScales) {
            for (int i = 0; i < 3; ++i) {
                *scale[i] = ratio[i];
            }
        }
    };
    // Reads the scale through its pointer, so the scales must be in place before this runs. For 4
    // to 8 the scale is 0.5 and the offset 0.5 * 0.5 - 0.5 = -0.25: output 0 reads -0.25 and
    // output 7 reads 3.25.
    auto halfPixel = [&](float bias) {
        for (int i = 0; i < 3; ++i) {
            *offset[i] = fmaf(*scale[i], 0.5f, bias);
        }
    };
    // Mode 0, or no parameter at all, falls back to the two older flags. halfPixelCenters wins
    // unless the resize is nearest, then alignCorners is tried, and otherwise the plain extent
    // ratio is used. The last two return with the offsets untouched.
    int mode = param != nullptr ? (int)param->coordinateMode() : 0;
    if (mode == 0) {
        const bool halfPixelCenters = param != nullptr && param->halfPixelCenters();
        const bool nearest          = param != nullptr && param->resizeType() == InterpResizeType_NEAREST;
        if (halfPixelCenters && !nearest) {
            mode = CoordinateTransformationMode_HalfPixel;
        } else if (param != nullptr && param->alignCorners()) {
            if (computeScales) {
                for (int i = 0; i < 3; ++i) {
                    *scale[i] = aligned[i];
                }
            }
            return true;
        } else {
            setScales();
            return true;
        }
    }
    switch (mode) {
        case CoordinateTransformationMode_AlignCorners:
            for (int i = 0; i < 3; ++i) {
                *scale[i] = aligned[i];
            }
            break;
        case CoordinateTransformationMode_HalfPixel:
            setScales();
            halfPixel(-0.5f);
            break;
        case CoordinateTransformationMode_PytorchHalfPixel:
            // Decided per axis: one with a single output element gets scale 0 when scales are
            // computed and keeps its incoming offset, while longer axes follow the half-pixel
            // rule.
            for (int i = 0; i < 3; ++i) {
                if (outs[i] > 1) {
                    if (computeScales) {
                        *scale[i] = ratio[i];
                    }
                    *offset[i] = fmaf(*scale[i], 0.5f, -0.5f);
                } else if (computeScales) {
                    *scale[i] = 0.0f;
                }
            }
            break;
        case CoordinateTransformationMode_Asymmetric:
            setScales();
            break;
        case CoordinateTransformationMode_TensorflowHalfPixel:
            setScales();
            // The rule is (x + 0.5) * scale without the final -0.5: for 4 to 8, output 0 reads
            // 0.25 and output 7 reads 3.75.
            for (int i = 0; i < 3; ++i) {
                *offset[i] = *scale[i] * 0.5f;
            }
            break;
        case CoordinateTransformationMode_TensorflowCropAndResize:
            // Reported and refused, so that the caller builds no command.
            KVX_ERROR("Don't support CoordinateTransformationMode_TensorflowCropAndResize currently\n");
            return false;
        default:
            break;
    }
    return true;
}

flatbuffers::Offset<Op> buildInterpOp(flatbuffers::FlatBufferBuilder& builder, const InterpScales& scales,
                                      int resizeType, const Op* op, int opType) {
    // The string has to be written before any table builder starts, because FlatBuffers does not
    // allow a nested object while a table is open. The parameter table is finished before the
    // OpBuilder opens for the same reason.
    flatbuffers::Offset<flatbuffers::String> name;
    if (op != nullptr && op->name() != nullptr) {
        name = builder.CreateString(op->name()->c_str(), op->name()->size());
    }
    // Fields equal to their default (0) are left out by the builder.
    InterpParamBuilder param(builder);
    param.add_resizeType(resizeType);
    param.add_widthScale(scales.widthScale);
    param.add_heightScale(scales.heightScale);
    param.add_depthScale(scales.depthScale);
    param.add_heightOffset(scales.heightOffset);
    param.add_widthOffset(scales.widthOffset);
    param.add_depthOffset(scales.depthOffset);
    auto paramOffset = param.Finish();
    OpBuilder result(builder);
    result.add_type((OpType)opType);
    result.add_param_type(OpParameter_InterpParam);
    result.add_param(paramOffset.Union());
    // An operator without a name leaves the field out.
    if (!name.IsNull()) {
        result.add_name(name);
    }
    return result.Finish();
}

namespace {

// Extents past the dimension count read as 1.
int extentAt(const Tensor* t, int i) {
    return i < t->dimensions() ? t->length(i) : 1;
}

// Per-axis scale factors from a float input 1 of one entry per dimension of
// input 0 (the form the shape computer reads as scales); a two-entry input
// holds sizes, which the extents already carry.
bool scaleEntries(const std::vector<Tensor*>& inputs, const float*& entries) {
    if (inputs.size() != 2) {
        return false;
    }
    auto factors = inputs[1];
    const int n  = inputs[0]->dimensions();
    // Requiring at least three dimensions keeps a two-entry input from being taken for scales. The
    // remaining tests make sure that n float32 values are present in host memory before they are
    // read.
    if (factors->getType().code != halide_type_float || factors->getType().bits != 32 || n < 3 ||
        factors->dimensions() < 1 || factors->length(0) != n || factors->host<float>() == nullptr ||
        (int64_t)factors->usize() < (int64_t)n * 4) {
        return false;
    }
    // Points into input 1's own memory, so it must be used while that tensor still holds its
    // content.
    entries = factors->host<float>();
    return true;
}

void refuse(const Op* op, const char* reason) {
    KVX_ERROR("Can't lower %s \"%s\": %s\n",
              EnumNameOpType(op->type()), op->name() != nullptr ? op->name()->c_str() : "",
           reason);
}

} // namespace

// Resize, and Interp of up to five dimensions, are rebuilt as a new operator; the other registered
// types keep their op and merely get packed ends. The class has no fields of its own, so one
// instance can serve them all.
class PackedLayoutGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            refuse(op, "needs an input and an output");
            return false;
        }
        const int type = op->type();
        if (type != OpType_Resize && !(type == OpType_Interp && inputs[0]->dimensions() <= 5)) {
            return emitPackedLayoutCommand(op, inputs, outputs, context, result);
        }
        auto input         = inputs[0];
        auto output        = outputs[0];
        const bool nhwc    = input->getDimensionType() == Tensor::DIMENSION_NHWC;
        const int hIndex   = nhwc ? 1 : 2;
        const int wIndex   = nhwc ? 2 : 3;
        InterpScales scales;
        int resizeType = InterpResizeType_BILINEAR;
        int newType    = OpType_Interp;
        if (type == OpType_Resize) {
            // Resize is a bilinear interpolation with zero offsets: a height of 112 enlarged to
            // 224 gives 0.5. With three dimensions in channel-first order, wIndex 3 is past the
            // end, so both widths read as 1 and the scale is 1.
            scales.heightScale = (float)extentAt(input, hIndex) / (float)extentAt(output, hIndex);
            scales.widthScale  = (float)extentAt(input, wIndex) / (float)extentAt(output, wIndex);
        } else {
            auto param = op->param_as_InterpParam();
            if (param == nullptr) {
                refuse(op, "needs an InterpParam");
                return false;
            }
            resizeType            = param->resizeType();
            const float* entries  = nullptr;
            const bool given      = scaleEntries(inputs, entries);
            bool ok               = true;
            if (input->dimensions() <= 4) {
                if (given) {
                    // The entries are output over input, the inverse of the scale stored here: a
                    // factor of 2 becomes 0.5. They are indexed in the dimension order of input 0.
                    scales.heightScale = 1.0f / entries[hIndex];
                    // With three entries, a wIndex of 3 would read past the end.
                    if (input->dimensions() >= 4) {
                        scales.widthScale = 1.0f / entries[wIndex];
                    }
                }
                // Equal depths of 10 make both the extent ratio and the aligned ratio 1, so
                // computed scales leave the unused depth axis as it is.
                ok = computeResizeScaleAndOffset(param, scales, extentAt(input, wIndex), extentAt(input, hIndex), 10,
                                                 extentAt(output, wIndex), extentAt(output, hIndex), 10, !given);
            } else {
                // [N, C, D, H, W] of the packed tensors, whatever input 0's own layout.
                if (given) {
                    scales.depthScale  = 1.0f / entries[2];
                    scales.heightScale = 1.0f / entries[3];
                    scales.widthScale  = 1.0f / entries[4];
                }
                // These two exist to report the extents in channel-first order; they get no memory
                // and go away at the end of the block.
                std::unique_ptr<Tensor> pin(new Tensor(input, Tensor::DIMENSION_NC4HW4, false));
                std::unique_ptr<Tensor> pout(new Tensor(output, Tensor::DIMENSION_NC4HW4, false));
                ok      = computeResizeScaleAndOffset(param, scales, pin->length(4), pin->length(3), pin->length(2),
                                                      pout->length(4), pout->length(3), pout->length(2), !given);
                newType = OpType_Interp3D;
            }
            if (!ok) {
                return false;
            }
        }
        // 1024 is the starting size of the buffer, which grows when needed.
        flatbuffers::FlatBufferBuilder builder(1024);
        builder.Finish(buildInterpOp(builder, scales, resizeType, op, newType));
        // Size and scale inputs have been read: the command takes input 0 only.
        appendPackedCommand(GeometryComputerUtils::buildCommand(builder, {inputs[0]}, outputs), result);
        return true;
    }
};

void registerPackedLayoutGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<PackedLayoutGeometryComputer>(),
                                     {OpType_ConvInt8, OpType_DepthwiseConvInt8, OpType_ConvolutionDepthwise,
                                      OpType_DeconvolutionDepthwise, OpType_Pooling, OpType_Interp, OpType_Interp3D,
                                      OpType_Resize, OpType_Int8ToFloat, OpType_FloatToInt8},
                                     0);
}

} // namespace VostraKVX
