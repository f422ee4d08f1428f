#ifndef VOSTRAKVX_GEOMETRYPACKEDLAYOUT_HPP
#define VOSTRAKVX_GEOMETRYPACKEDLAYOUT_HPP

#include <functional>
#include <memory>
#include <vector>
#include <flatbuffers/flatbuffers.h>
#include "KVX_generated.h"
#include "core/OpLayoutUse.hpp"
#include "geometry/GeometryComputer.hpp"

namespace VostraKVX {

// The numbers of a rebuilt interpolation operator: output coordinate x maps to
// input coordinate x * scale + offset on each axis.
struct InterpScales {
    float depthScale   = 0.0f;
    float heightScale  = 0.0f;
    float widthScale   = 0.0f;
    float widthOffset  = 0.0f;
    float heightOffset = 0.0f;
    float depthOffset  = 0.0f;
};

// One command of `op` on packed-channel tensors: when input 0 is not NC4HW4,
// input 0 and output 0 are replaced by packed temporaries with converting views
// around the command (further inputs pass unchanged). Always true.
bool emitPackedLayoutCommand(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                             GeometryComputer::Context& context, CommandBuffer& result);

// Appends `command` with the same packed-channel treatment of its input 0 and
// output 0 (a command built on the fly for a packed execution).
void appendPackedCommand(std::shared_ptr<Command> command, CommandBuffer& result);

// True when an input of `op` whose content is read, or an output, is in a
// layout `use` does not take.
bool needsLayoutConversion(const OpLayoutUse& use, const Op* op, const std::vector<Tensor*>& inputs,
                           const std::vector<Tensor*>& outputs);

// Lowers `op` through `lower` over tensors in the layouts `use` takes: each
// read input and each output in another layout is replaced by a converted twin
// (kept in result.extras), with converting views before and after, so the
// outputs keep the layouts their shapes gave them. With every tensor in a
// layout taken, `lower` gets the op's own tensors and nothing is added.
typedef std::function<bool(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs)> LayoutLowering;
bool lowerInLayouts(const OpLayoutUse& use, const Op* op, const std::vector<Tensor*>& inputs,
                    const std::vector<Tensor*>& outputs, CommandBuffer& result, const LayoutLowering& lower);

// A lowering whose commands and views address the logical order (loops, plain
// executions), behind the conversions above: packed operands reach it plain.
template <class Lowering>
class InPlainLayout : public Lowering {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           GeometryComputer::Context& context, CommandBuffer& result) const override {
        return lowerInLayouts(kOpTakesPlainLayout, op, inputs, outputs, result,
                              [&](const std::vector<Tensor*>& ins, const std::vector<Tensor*>& outs) {
                                  return Lowering::onComputeGeometry(op, ins, outs, context, result);
                              });
    }
    // Commands built around converted twins are rebuilt.
    bool onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          GeometryComputer::Context& context, CommandBuffer& result) const override {
        return !needsLayoutConversion(kOpTakesPlainLayout, op, inputs, outputs) &&
               Lowering::onUpdateGeometry(op, inputs, outputs, context, result);
    }
};

// Folds the coordinate rule of `param` into scales and offsets. With
// computeScales false the three scales already in `scales` are kept wherever a
// rule would compute them. False for the crop-and-resize rule, which has no
// linear form (after its message).
bool computeResizeScaleAndOffset(const InterpParam* param, InterpScales& scales, int inWidth, int inHeight,
                                 int inDepth, int outWidth, int outHeight, int outDepth, bool computeScales);

// An interpolation Op of `opType` read by its scales and offsets alone; the
// caller finishes the buffer.
flatbuffers::Offset<Op> buildInterpOp(flatbuffers::FlatBufferBuilder& builder, const InterpScales& scales,
                                      int resizeType, const Op* op, int opType);

} // namespace VostraKVX

#endif
