// The composition root: the one place that knows every registry of the
// engine. Core calls it through ensureEngineRegistered without depending on
// the backends, shape computers or transforms it fills.

#include "backend/cpu/CPURuntimeRegistration.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/Backend.hpp"
#include "cv/ImageVariants.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/SizeComputer.hpp"

namespace VostraKVX {

void registerEngineComponents() {
    // cv/'s image family joins the kernel table before the table is built.
    KVXSetImageKernelSelector(KVXSelectImageKernels);
    // The CPU registration's own result only says whether it added a creator.
    registerCPURuntimeCreator();
    SizeComputerSuite::init();
    GeometryComputerRegistry::init();
}

} // namespace VostraKVX
