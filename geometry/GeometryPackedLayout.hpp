#ifndef VOSTRAKVX_GEOMETRYPACKEDLAYOUT_HPP
#define VOSTRAKVX_GEOMETRYPACKEDLAYOUT_HPP

#include <memory>
#include <vector>
#include <flatbuffers/flatbuffers.h>
#include "KVX_generated.h"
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
