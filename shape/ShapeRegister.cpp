/*
 * Calls one registration function per KVX_SHAPE_COMPUTERS entry, expanding the list once to
 * declare the functions and once to call them, so both stay in step.
 */
#include "core/OpManifest.hpp"
#include "shape/SizeComputer.hpp"

namespace VostraKVX {

// The registration functions, defined in the family files.
#define KVX_SHAPE_DECLARE(CLASS, TYPE) void ___##CLASS##__##TYPE##__();
#define KVX_SHAPE_DECLARE_NAMED(CLASS, TYPE, FUNCTION) void FUNCTION();
KVX_SHAPE_COMPUTERS(KVX_SHAPE_DECLARE, KVX_SHAPE_DECLARE_NAMED)
#undef KVX_SHAPE_DECLARE
#undef KVX_SHAPE_DECLARE_NAMED

void registerAllSizeComputers() {
// Has to paste the same name as the declaration above.
#define KVX_SHAPE_CALL(CLASS, TYPE) ___##CLASS##__##TYPE##__();
#define KVX_SHAPE_CALL_NAMED(CLASS, TYPE, FUNCTION) FUNCTION();
    KVX_SHAPE_COMPUTERS(KVX_SHAPE_CALL, KVX_SHAPE_CALL_NAMED)
#undef KVX_SHAPE_CALL
#undef KVX_SHAPE_CALL_NAMED
}

} // namespace VostraKVX
