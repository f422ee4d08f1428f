#ifndef VOSTRAKVX_LOWERINGPASS_HPP
#define VOSTRAKVX_LOWERINGPASS_HPP

// The resize-time lowering the pipelines and the scheduler call: shape
// computation, constant folding, geometry transform and raster insertion.
// Core only calls it; the composition root (engine/EngineRegistration.cpp)
// provides it over shape/ and geometry/, so core includes neither.

#include <memory>
#include <vector>
#include <VostraKVX/KVXForwardType.h>
#include <VostraKVX/Tensor.hpp>
#include "core/Backend.hpp"
#include "core/Schedule.hpp"

namespace VostraKVX {

class FileLoader;
struct BufferStorage;

// What one pipeline's lowering keeps between resizes: the constants it made
// for each operator and the raster operator its commands point into.
class LoweringState {
public:
    virtual ~LoweringState() = default;
    // Drops the temporary constants of the last pass; cached ones stay.
    virtual void clear() = 0;
    virtual void setReleaseAfterFolding(bool release) = 0;
    // The one-operator Raster buffer every raster command points into.
    virtual std::shared_ptr<BufferStorage> rasterOp() const = 0;
};

class LoweringPass {
public:
    virtual ~LoweringPass() = default;
    // featureMask: the geometry feature bits; cpuBackend holds the constants.
    virtual std::unique_ptr<LoweringState> makeState(int featureMask, std::shared_ptr<Backend> cpuBackend,
                                                     KVXForwardType mainKind,
                                                     BackendConfig::PrecisionMode precision) const = 0;
    // Shapes, constant folding, geometry and raster insertion over `infos`.
    virtual ErrorCode lower(FileLoader* external, std::vector<Schedule::OpCacheInfo>& infos, LoweringState& state,
                            std::shared_ptr<Backend> cpuBackend, Runtime::CompilerType compilerType,
                            bool skipShapeCompute, bool permitCodegen) const = 0;
    // Marks constant operators and the inputs whose content a shape reads;
    // the index of the last operator that had to make an input constant, or -1.
    virtual int buildConstantTensors(std::vector<Schedule::OpCacheInfo>& infos) const = 0;
    virtual bool computeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs) const = 0;
    // The inputs whose contents the shape computation of `op` reads.
    virtual std::vector<int> needInputContent(const Op* op, int inputCount) const = 0;
    virtual float computeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs) const = 0;
};

// Installed once by registerEngineComponents, before any pipeline exists.
void KVXSetLoweringPass(const LoweringPass* pass);
// The installed pass; registers the engine first when nothing did yet.
const LoweringPass& KVXGetLoweringPass();

} // namespace VostraKVX

#endif
