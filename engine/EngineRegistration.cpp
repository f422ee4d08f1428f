// The composition root: the one place that knows every registry of the
// engine. Core calls it through ensureEngineRegistered without depending on
// the backends, shape computers or transforms it fills.

#include "backend/cpu/CPURuntimeRegistration.hpp"
#include "core/Backend.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/SizeComputer.hpp"

namespace VostraKVX {

void registerEngineComponents() {
    // The CPU registration's own result only says whether it added a creator.
    registerCPURuntimeCreator();
    SizeComputerSuite::init();
    GeometryComputerRegistry::init();
}

} // namespace VostraKVX
