#ifndef VOSTRAKVX_CPUOPREGISTRY_HPP
#define VOSTRAKVX_CPUOPREGISTRY_HPP

#include <map>
#include "backend/cpu/CPUBackend.hpp"

namespace VostraKVX {

typedef std::map<OpType, const CPUBackend::Creator*> CPUCreatorMap;

// Creates the empty process-wide creator map (once; later calls keep it).
void createCPUCreatorMap();
// The creator registered for the type, or null.
const CPUBackend::Creator* findCPUCreator(OpType type);
// The element types the type's creator declared (any when it has none).
CPUElementTypes findCPUElementTypes(OpType type);
// The whole map, empty before registration; only read after start-up.
const CPUCreatorMap& getCPUCreatorMap();

// Every operator family's registration, in order; run once at start-up.
void registerCPUOpCreators();

} // namespace VostraKVX

#endif
