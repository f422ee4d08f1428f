#include "geometry/GeometryComputer.hpp"

#include <string.h>
#include "KVX_generated.h"
#include "core/Backend.hpp"

namespace VostraKVX {

GeometryComputer::Context::Context(int mask, std::shared_ptr<Backend> bn, KVXForwardType type,
                                   BackendConfig::PrecisionMode prec)
    : backend(bn), forwardType(type), precision(prec), featureMask(mask) {
    flatbuffers::FlatBufferBuilder builder(32);
    OpBuilder op(builder);
    op.add_type(OpType_Raster);
    builder.Finish(op.Finish());
    rasterOp.reset(new BufferStorage);
    size_t size = 0;
    size_t offset = 0;
    rasterOp->storage = builder.ReleaseRaw(size, offset);
    rasterOp->allocatedSize = size;
    rasterOp->offset = offset;
    releaseAfterFolding = true;
}

GeometryComputer::Context::~Context() {
    // Constants first: they may hold memory of the backend released after them.
    tempConstants.clear();
    constCache.clear();
    backend.reset();
    rasterOp.reset();
}

void GeometryComputer::Context::clear() {
    tempConstants.clear();
}

// No transform is registered yet: every operator reaches its backend unchanged.
void GeometryComputerRegistry::init() {
}

} // namespace VostraKVX
