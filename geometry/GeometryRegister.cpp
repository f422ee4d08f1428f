#include "geometry/GeometryComputer.hpp"

namespace VostraKVX {

// The registration steps in their fixed order (the manifest's); each family
// file provides its step.
void registerAllGeometryComputers() {
#define KVX_GEOMETRY_CALL(FUNCTION, GEOMETRY, LOOP) FUNCTION();
    KVX_GEOMETRY_STEPS(KVX_GEOMETRY_CALL)
#undef KVX_GEOMETRY_CALL
}

} // namespace VostraKVX
