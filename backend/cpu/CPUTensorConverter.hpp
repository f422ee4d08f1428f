#ifndef VOSTRAKVX_CPUTENSORCONVERTER_HPP
#define VOSTRAKVX_CPUTENSORCONVERTER_HPP

#include <stdint.h>
#include <tuple>
#include <VostraKVX/ErrorCode.hpp>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"

namespace VostraKVX {

struct CPUKernelTable;

// Copies tensor contents between the NCHW, NHWC and NC4HW4 layouts of the CPU,
// for any element size.
class CPUTensorConverter {
public:
    // {batch, area, channel} of a tensor read in `format`: NHWC and NHWC4 take
    // the last dimension as channel, the others dimension 1.
    static std::tuple<int, int, int> splitDimensions(const Tensor* tensor, KVX_DATA_FORMAT format);

    // Converts the whole of src into dst (same logical shape, layouts from their
    // descriptions). core null: the process-wide kernel table. Work item tId of
    // numberThread does its share of a conversion; callers pass 0 of 1.
    static ErrorCode convert(const Tensor* src, const Tensor* dst, const CPUKernelTable* core = nullptr, int tId = 0,
                             int numberThread = 1);

    // Work item tId of numberThread converts its disjoint share of a
    // batch x channel x area buffer of `bytes`-byte elements.
    static ErrorCode convertBuffer(const uint8_t* src, uint8_t* dst, KVX_DATA_FORMAT srcFormat,
                                   KVX_DATA_FORMAT dstFormat, int batch, int area, int channel, int bytes,
                                   const CPUKernelTable* core, int tId, int numberThread);
};

} // namespace VostraKVX

#endif
