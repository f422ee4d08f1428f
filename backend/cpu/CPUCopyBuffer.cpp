/*
 * Copies one tensor into another through the tensor converter, called without a backend. Missing
 * host memory on either side returns false silently, a failed conversion logs first.
 */
#include "backend/cpu/CPUTensorConverter.hpp"
#include "core/Backend.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

bool KVXCPUCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) {
    if (srcTensor->buffer().host == nullptr || dstTensor->buffer().host == nullptr) {
        return false;
    }
    auto code = CPUTensorConverter::convert(srcTensor, dstTensor, nullptr, 0, 1);
    if (code != ERROR_NONE) {
        KVX_ERROR("Error in CPUBackend::onCopyBuffer\n");
        return false;
    }
    return true;
}

} // namespace VostraKVX
