// The creator of ConvInt8, which also receives every Convolution whose output
// is 8-bit quantized.

#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/convolution/ConvInt8Resource.hpp"
#include "backend/cpu/convolution/DenseTiledConvInt8.hpp"
#include "backend/cpu/convolution/SparseTiledConvInt8.hpp"
#include "backend/cpu/convolution/WinogradConvInt8.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"

namespace VostraKVX {

namespace {

class CPUConvInt8Creator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto cpu = static_cast<CPUBackend*>(backend);
        // Every execution needs the resource: without one there is none.
        auto resource = makeConvInt8Resource(backend, op, cpu->coreFunctions()->pack);
        if (resource == nullptr) {
            return nullptr;
        }
        auto conv = op->param_as_Convolution2DParam();
        // The sparse kernels requantize to int8 and know no weight zero points.
        const bool int8Only = cpu->getBytes(outputs[0]) == 1 && !resource->asymmetricWeights;
        if (int8Only && cpu->coreFunctions()->pack == 4 && conv->sparse() != nullptr && isSparseEnough(conv)) {
            return new SparseTiledConvInt8(backend, op, resource);
        }
        // The units are sub-kernels of a stride-1, undilated window.
        auto common = conv->common();
        if (int8Only && hasWinogradAttribute(conv) && common->strideX() == 1 && common->strideY() == 1 &&
            common->dilateX() == 1 && common->dilateY() == 1) {
            return new WinogradConvInt8(backend, conv, resource);
        }
        return new DenseTiledConvInt8(backend, op, resource);
    }
};

} // namespace

void registerCPUConvInt8() {
    static CPUConvInt8Creator creator;
    // Reads 8-bit levels; writes levels, or floats when its weights ask for them.
    CPUBackend::addCreator(OpType_ConvInt8, &creator, CPUElementTypes{kCPUInt8, kCPUInt8, kCPUInt8, kCPUFloatOr8Bit},
                           kCPURunsInt8);
}

} // namespace VostraKVX
