// The composition root: the one place that knows every registry of the
// engine. Core calls it through ensureEngineRegistered without depending on
// the backends, shape computers or transforms it fills, and runs the lowering
// pass it installs here without including shape/ or geometry/.

#include "backend/cpu/CPURuntimeRegistration.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/Backend.hpp"
#include "core/LoweringPass.hpp"
#include "cv/ImageVariants.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "shape/SizeComputer.hpp"

namespace VostraKVX {

namespace {

class GeometryLoweringState : public LoweringState {
public:
    GeometryLoweringState(int featureMask, std::shared_ptr<Backend> cpuBackend, KVXForwardType mainKind,
                          BackendConfig::PrecisionMode precision)
        : context(featureMask, cpuBackend, mainKind, precision) {
    }
    void clear() override {
        context.clear();
    }
    void setReleaseAfterFolding(bool release) override {
        context.releaseAfterFolding = release;
    }
    std::shared_ptr<BufferStorage> rasterOp() const override {
        return context.rasterOp;
    }

    GeometryComputer::Context context;
};

// The shape computers and geometry transforms behind core's lowering calls.
class GeometryLoweringPass : public LoweringPass {
public:
    std::unique_ptr<LoweringState> makeState(int featureMask, std::shared_ptr<Backend> cpuBackend,
                                             KVXForwardType mainKind,
                                             BackendConfig::PrecisionMode precision) const override {
        return std::unique_ptr<LoweringState>(new GeometryLoweringState(featureMask, cpuBackend, mainKind, precision));
    }
    ErrorCode lower(FileLoader* external, std::vector<Schedule::OpCacheInfo>& infos, LoweringState& state,
                    std::shared_ptr<Backend> cpuBackend, Runtime::CompilerType compilerType, bool skipShapeCompute,
                    bool permitCodegen) const override {
        // Every state comes from makeState above.
        auto& context = static_cast<GeometryLoweringState&>(state).context;
        return GeometryComputerUtils::shapeComputeAndGeometryTransform(external, infos, context, cpuBackend,
                                                                       compilerType, skipShapeCompute, permitCodegen);
    }
    int buildConstantTensors(std::vector<Schedule::OpCacheInfo>& infos) const override {
        return GeometryComputerUtils::buildConstantTensors(infos);
    }
    bool computeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                           const std::vector<Tensor*>& outputs) const override {
        return SizeComputer::computeOutputSize(op, inputs, outputs);
    }
    std::vector<int> needInputContent(const Op* op, int inputCount) const override {
        return SizeComputer::needInputContent(op, inputCount);
    }
    float computeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
        return SizeComputer::computeFlops(op, inputs, outputs);
    }
};

} // namespace

void registerEngineComponents() {
    static const GeometryLoweringPass lowering;
    KVXSetLoweringPass(&lowering);
    // cv/'s image family joins the kernel table before the table is built.
    KVXSetImageKernelSelector(KVXSelectImageKernels);
    // The CPU registration's own result only says whether it added a creator.
    registerCPURuntimeCreator();
    SizeComputerSuite::init();
    GeometryComputerRegistry::init();
}

} // namespace VostraKVX
