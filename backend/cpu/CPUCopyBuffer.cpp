#include "backend/cpu/CPUTensorConverter.hpp"
#include "core/Backend.hpp"

namespace VostraKVX {

bool KVXCPUCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) {
    if (srcTensor->buffer().host == nullptr || dstTensor->buffer().host == nullptr) {
        return false;
    }
    auto code = CPUTensorConverter::convert(srcTensor, dstTensor, nullptr, 0, 1);
    if (code != ERROR_NONE) {
        puts("Error in CPUBackend::onCopyBuffer");
        return false;
    }
    return true;
}

} // namespace VostraKVX
