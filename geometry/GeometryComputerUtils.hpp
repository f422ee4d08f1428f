#ifndef VOSTRAKVX_GEOMETRYCOMPUTERUTILS_HPP
#define VOSTRAKVX_GEOMETRYCOMPUTERUTILS_HPP

#include <memory>
#include <vector>
#include <VostraKVX/ErrorCode.hpp>
#include "core/Backend.hpp"
#include "core/Schedule.hpp"
#include "geometry/GeometryComputer.hpp"

namespace VostraKVX {

class FileLoader;

// The shape and geometry pass over one pipeline's operators.
class GeometryComputerUtils {
public:
    // Registers the inputs whose content a shape reads; the index of the last
    // operator that had to make a non-constant input constant, or -1.
    static int buildConstantTensors(std::vector<Schedule::OpCacheInfo>& infos);

    // Per operator: compares the inputs with the resize memo, recomputes the
    // shapes of changed operators and rebuilds their commands.
    static ErrorCode shapeComputeAndGeometryTransform(FileLoader* external, std::vector<Schedule::OpCacheInfo>& infos,
                                                      GeometryComputer::Context& context,
                                                      std::shared_ptr<Backend> cpuBackend,
                                                      Runtime::CompilerType compilerType, bool skipShapeCompute,
                                                      bool permitCodegen);
};

} // namespace VostraKVX

#endif
