#ifndef VOSTRAKVX_CPUTENSORCONVERTER_HPP
#define VOSTRAKVX_CPUTENSORCONVERTER_HPP

#include <VostraKVX/ErrorCode.hpp>
#include <VostraKVX/Tensor.hpp>

namespace VostraKVX {

struct CPUKernelTable;

// Copies a tensor's content into another's host memory, converting between the
// NCHW, NHWC and NC4HW4 layouts for any element size.
class CPUTensorConverter {
public:
    // core null: the process-wide kernel table. Thread tId of numberThread does its share.
    static ErrorCode convert(const Tensor* src, const Tensor* dst, const CPUKernelTable* core = nullptr, int tId = 0,
                             int numberThread = 1);
};

} // namespace VostraKVX

#endif
