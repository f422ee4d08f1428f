/*
 * Reduces every layout change to a walk over batch, area and channel, so tensors of different rank
 * share one conversion path. convert checks the tensors and copies straight through when the
 * layouts match or the source has fewer than two dimensions; otherwise it passes the three extents
 * to convertBuffer. That method picks a kernel by element size and direction, then gives the
 * calling work item its range of rows, positions or batch items. Elements without a kernel take an
 * element by element route over the same ranges. The work items share no state and write disjoint
 * parts of the destination, so a conversion is complete once each tId has run.
 */
#include "backend/cpu/CPUTensorConverter.hpp"

#include <stdio.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

typedef CPUKernelTable::PackFn PackFn;

// Elements of the stored buffer: channels of NC4HW4 padded to the pack.
int64_t _storedCount(const Tensor* tensor, KVX_DATA_FORMAT format, int pack) {
    // Starting from 1 lets a tensor without dimensions count as one element. With pack 4, an
    // NC4HW4 tensor of 2 x 5 x 3 stores 2 * 8 * 3 = 48 elements, while in the other layouts the
    // same shape stores 30.
    int64_t count = 1;
    for (int i = 0; i < tensor->dimensions(); ++i) {
        int64_t extent = tensor->length(i);
        if (i == 1 && format == KVX_DATA_FORMAT_NC4HW4) {
            extent = (extent + pack - 1) / pack * pack;
        }
        count *= extent;
    }
    return count;
}

inline bool _convertible(KVX_DATA_FORMAT format) {
    return format == KVX_DATA_FORMAT_NCHW || format == KVX_DATA_FORMAT_NHWC || format == KVX_DATA_FORMAT_NC4HW4;
}

// This work item's share [begin, end) of count items.
inline bool _share(int64_t count, int tId, int numberThread, int64_t& begin, int64_t& end) {
    // The chunk is rounded up, so the last shares may be short or empty. 10 items over 4 work
    // items give [0,3), [3,6), [6,9) and [9,10). With 5 items the chunk is 2 and work item 3 would
    // begin at 6, past the end at 5, so the result is false and the caller must not use the range.
    int64_t chunk = (count + numberThread - 1) / numberThread;
    begin = chunk * tId;
    end = std::min(count, begin + chunk);
    return begin < end;
}

// Element index of (n, c, p) in a layout.
inline int64_t _index(KVX_DATA_FORMAT format, int64_t N, int64_t C, int64_t A, int pack, int64_t n, int64_t c,
                      int64_t p) {
    switch (format) {
        case KVX_DATA_FORMAT_NHWC:
            return (n * A + p) * C + c;
        case KVX_DATA_FORMAT_NC4HW4:
            // The channel block is the outermost axis, ahead of the batch, so one batch item is
            // not contiguous here. With pack 4, N = 2 and A = 3, element n = 1, c = 5, p = 2 lies
            // at (1 * 6 + 3 + 2) * 4 + 1 = 45.
            return ((c / pack) * N * A + n * A + p) * pack + c % pack;
        default:
            return (n * C + c) * A + p;
    }
}

// Element by element over the (batch, position) pairs [begin, end) in n-major
// order; for elements without a kernel. Lanes past the last channel of an
// NC4HW4 destination are written as zeros, as the pack kernels do.
void _genericConvert(const uint8_t* src, uint8_t* dst, KVX_DATA_FORMAT srcFormat, KVX_DATA_FORMAT dstFormat, int64_t N,
                     int64_t A, int64_t C, int bytes, int pack, int64_t begin, int64_t end) {
    // Only a packed destination is padded. When the source is the packed side, the loop stops at C
    // and its padding lanes are not read.
    const int64_t paddedC = dstFormat == KVX_DATA_FORMAT_NC4HW4 ? (C + pack - 1) / pack * pack : C;
    for (int64_t r = begin; r < end; ++r) {
        // With A = 3, pair r = 5 is batch item 1, position 2. Distinct values of r write distinct
        // destination elements, which lets work items run side by side without locking.
        const int64_t n = r / A;
        const int64_t p = r % A;
        for (int64_t c = 0; c < paddedC; ++c) {
            uint8_t* d = dst + _index(dstFormat, N, C, A, pack, n, c, p) * bytes;
            if (c < C) {
                ::memcpy(d, src + _index(srcFormat, N, C, A, pack, n, c, p) * bytes, bytes);
            } else {
                ::memset(d, 0, bytes);
            }
        }
    }
}

// T stands only for an element width: the values are moved as integers of that size, so
// floating-point data keeps its exact bits. Each batch item fills A * C elements in both layouts,
// so one base offset serves source and destination.
template <typename T>
void _transposeTyped(const uint8_t* src, uint8_t* dst, int64_t N, int64_t A, int64_t C, bool toChannelLast) {
    auto s = (const T*)src;
    auto d = (T*)dst;
    for (int64_t n = 0; n < N; ++n) {
        const T* sb = s + n * A * C;
        T* db = d + n * A * C;
        for (int64_t p = 0; p < A; ++p) {
            for (int64_t c = 0; c < C; ++c) {
                if (toChannelLast) {
                    db[p * C + c] = sb[c * A + p];
                } else {
                    db[c * A + p] = sb[p * C + c];
                }
            }
        }
    }
}

void _transpose(const uint8_t* src, uint8_t* dst, int64_t N, int64_t A, int64_t C, int bytes, bool toChannelLast) {
    switch (bytes) {
        case 4:
            _transposeTyped<int32_t>(src, dst, N, A, C, toChannelLast);
            return;
        case 2:
            _transposeTyped<int16_t>(src, dst, N, A, C, toChannelLast);
            return;
        case 1:
            _transposeTyped<int8_t>(src, dst, N, A, C, toChannelLast);
            return;
        default:
            break;
    }
    // Other element sizes, such as 8 bytes, compute both indexes in full and copy the bytes, so no
    // integer type of that width is needed.
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t p = 0; p < A; ++p) {
            for (int64_t c = 0; c < C; ++c) {
                int64_t planar = (n * C + c) * A + p;
                int64_t last = (n * A + p) * C + c;
                if (toChannelLast) {
                    ::memcpy(dst + last * bytes, src + planar * bytes, bytes);
                } else {
                    ::memcpy(dst + planar * bytes, src + last * bytes, bytes);
                }
            }
        }
    }
}

// The kernel of one direction for the element size, null when there is none.
PackFn _selectKernel(const CPUKernelTable* core, int bytes, bool pack, bool channelLast) {
    // The table's own element size is tested first and wins. If the table works in 2-byte
    // elements, 2-byte data takes its main kernels and the Int16 variants are not reached.
    if (bytes == core->bytes) {
        if (pack) {
            return channelLast ? core->packC4FromNhwc() : core->packC4();
        }
        return channelLast ? core->unpackC4ToNhwc() : core->unpackC4();
    }
    if (bytes == 2) {
        if (pack) {
            return channelLast ? core->packC4FromNhwcInt16() : core->packC4Int16();
        }
        return channelLast ? core->unpackC4ToNhwcInt16() : core->unpackC4Int16();
    }
    if (bytes == 1) {
        if (pack) {
            return channelLast ? core->packC4FromNhwcInt8() : core->packC4Int8();
        }
        return channelLast ? core->unpackC4ToNhwcInt8() : core->unpackC4Int8();
    }
    return nullptr;
}

} // namespace

std::tuple<int, int, int> CPUTensorConverter::splitDimensions(const Tensor* tensor, KVX_DATA_FORMAT format) {
    const int dims = tensor->dimensions();
    int batch = dims >= 1 ? tensor->length(0) : 1;
    int channel = 1;
    int area = 1;
    // The dimensions that are neither batch nor channel multiply into area, which stays 1 when
    // there are none. NCHW 2 x 3 x 4 x 5 and NHWC 2 x 4 x 5 x 3 both give {2, 20, 3}, so convert
    // can compare shapes across layouts.
    if (format == KVX_DATA_FORMAT_NCHW || format == KVX_DATA_FORMAT_NC4HW4) {
        channel = dims >= 2 ? tensor->length(1) : 1;
        for (int i = 2; i < dims; ++i) {
            area *= tensor->length(i);
        }
    } else {
        channel = dims >= 1 ? tensor->length(dims - 1) : 1;
        for (int i = 1; i < dims - 1; ++i) {
            area *= tensor->length(i);
        }
    }
    return std::make_tuple(batch, area, channel);
}

ErrorCode CPUTensorConverter::convertBuffer(const uint8_t* src, uint8_t* dst, KVX_DATA_FORMAT srcFormat,
                                            KVX_DATA_FORMAT dstFormat, int batch, int area, int channel, int bytes,
                                            const CPUKernelTable* core, int tId, int numberThread) {
    if (core == nullptr) {
        core = KVXGetCPUKernelTable();
    }
    // Pointers are tested before the extents, so a null buffer is an error even when there would
    // be nothing to convert.
    if (core == nullptr || src == nullptr || dst == nullptr) {
        return ERROR_INVALID_VALUE;
    }
    if (!_convertible(srcFormat) || !_convertible(dstFormat)) {
        return ERROR_NOT_SUPPORTED;
    }
    // A thread count below 1 is treated as 1. A work item outside the range, or an empty extent,
    // has nothing to do and reports success.
    numberThread = std::max(numberThread, 1);
    if (tId < 0 || tId >= numberThread || batch <= 0 || area <= 0 || channel <= 0 || bytes <= 0) {
        return ERROR_NONE;
    }
    const int pack = core->pack;
    const int64_t N = batch, A = area, C = channel;
    if (srcFormat == dstFormat) {
        // Equal layouts are one block copy, done by work item 0 while the others return at once.
        // For NC4HW4 the padding lanes are copied too.
        if (tId == 0) {
            const int64_t paddedC = srcFormat == KVX_DATA_FORMAT_NC4HW4 ? (C + pack - 1) / pack * pack : C;
            ::memcpy(dst, src, (size_t)(N * A * paddedC * bytes));
        }
        return ERROR_NONE;
    }
    if (srcFormat != KVX_DATA_FORMAT_NC4HW4 && dstFormat != KVX_DATA_FORMAT_NC4HW4) {
        // NCHW <-> NHWC: one work item does it all.
        if (tId == 0) {
            _transpose(src, dst, N, A, C, bytes, dstFormat == KVX_DATA_FORMAT_NHWC);
        }
        return ERROR_NONE;
    }
    const bool toPacked = dstFormat == KVX_DATA_FORMAT_NC4HW4;
    const KVX_DATA_FORMAT linear = toPacked ? srcFormat : dstFormat;
    // With a single position per channel, NCHW and NHWC place their elements in the same order, so
    // NCHW can use the channel-last kernels. Batch and area then merge into one run of rows, which
    // splits more evenly than whole batch items.
    const bool channelLast = linear == KVX_DATA_FORMAT_NHWC || area == 1;
    const int64_t rows = channelLast ? N * A : N;
    PackFn kernel = _selectKernel(core, bytes, toPacked, channelLast);
    int64_t begin = 0, end = 0;
    if (channelLast) {
        if (!_share(rows, tId, numberThread, begin, end)) {
            return ERROR_NONE;
        }
        if (kernel == nullptr) {
            _genericConvert(src, dst, srcFormat, dstFormat, N, A, C, bytes, pack, begin, end);
            return ERROR_NONE;
        }
        // The channel blocks of the packed side lie `rows` positions apart however small this
        // share is, so the full count is passed and not end - begin.
        const int32_t offsets[2] = {(int32_t)rows, (int32_t)rows};
        if (toPacked) {
            // One row takes pack elements on the packed side and C on the linear side. For begin =
            // 6, C = 5, pack 4 and 4-byte elements, the destination moves on by 96 bytes and the
            // source by 120.
            kernel(dst + begin * pack * bytes, src + begin * C * bytes, (size_t)(end - begin), (size_t)C, offsets);
        } else {
            kernel(dst + begin * C * bytes, src + begin * pack * bytes, (size_t)(end - begin), (size_t)C, offsets);
        }
        return ERROR_NONE;
    }
    // A single planar image is divided by position. Each channel plane is contiguous, so the
    // planar pointer advances by begin elements, and the plane step stays at the full A.
    if (N == 1) {
        if (!_share(A, tId, numberThread, begin, end)) {
            return ERROR_NONE;
        }
        if (kernel == nullptr) {
            _genericConvert(src, dst, srcFormat, dstFormat, N, A, C, bytes, pack, begin, end);
            return ERROR_NONE;
        }
        const int32_t offsets[2] = {(int32_t)A, (int32_t)A};
        if (toPacked) {
            kernel(dst + begin * pack * bytes, src + begin * bytes, (size_t)(end - begin), (size_t)C, offsets);
        } else {
            kernel(dst + begin * bytes, src + begin * pack * bytes, (size_t)(end - begin), (size_t)C, offsets);
        }
        return ERROR_NONE;
    }
    // Several planar images are divided by whole batch items, so work items beyond the batch size
    // get an empty share.
    if (!_share(N, tId, numberThread, begin, end)) {
        return ERROR_NONE;
    }
    if (kernel == nullptr) {
        // The generic routine counts (batch, position) pairs, so the range of batch items is
        // scaled by A.
        _genericConvert(src, dst, srcFormat, dstFormat, N, A, C, bytes, pack, begin * A, end * A);
        return ERROR_NONE;
    }
    for (int64_t n = begin; n < end; ++n) {
        if (toPacked) {
            // The source step comes first and the destination step second. Planes of NCHW are A
            // positions apart, while packed blocks are N * A apart because the whole batch lies
            // between two channel blocks. The unpacking branch swaps the two.
            const int32_t offsets[2] = {(int32_t)A, (int32_t)(N * A)};
            kernel(dst + n * A * pack * bytes, src + n * C * A * bytes, (size_t)A, (size_t)C, offsets);
        } else {
            const int32_t offsets[2] = {(int32_t)(N * A), (int32_t)A};
            kernel(dst + n * C * A * bytes, src + n * A * pack * bytes, (size_t)A, (size_t)C, offsets);
        }
    }
    return ERROR_NONE;
}

ErrorCode CPUTensorConverter::convert(const Tensor* src, const Tensor* dst, const CPUKernelTable* core, int tId,
                                      int numberThread) {
    if (src == nullptr || dst == nullptr || src->buffer().host == nullptr || dst->buffer().host == nullptr) {
        return ERROR_INVALID_VALUE;
    }
    if (core == nullptr) {
        core = KVXGetCPUKernelTable();
        if (core == nullptr) {
            // The table is set up on first use if nothing has done so before this call.
            KVXInitCPUKernelTable();
            core = KVXGetCPUKernelTable();
        }
    }
    const auto srcFormat = TensorUtils::getDescribe(src)->format;
    const auto dstFormat = TensorUtils::getDescribe(dst)->format;
    const int bytes = CPUBackend::elementBytes(src, core);
    // Only the layout changes here, never the element type, so both sides must have elements of
    // one size.
    if (bytes != CPUBackend::elementBytes(dst, core)) {
        KVX_ERROR("Can't convert tensors of different shapes or element sizes\n");
        return ERROR_INVALID_VALUE;
    }
    const auto srcPtr = src->host<uint8_t>();
    const auto dstPtr = dst->host<uint8_t>();
    // This comes before the check for convertible layouts, so two tensors with the same format are
    // copied even if that format is not one convertBuffer handles.
    if (src->dimensions() < 2 || srcFormat == dstFormat) {
        if (tId == 0) {
            // Never more than the destination stores.
            int64_t count = std::min(_storedCount(src, srcFormat, core->pack), _storedCount(dst, dstFormat, core->pack));
            ::memcpy(dstPtr, srcPtr, (size_t)(count * bytes));
        }
        return ERROR_NONE;
    }
    if (!_convertible(srcFormat) || !_convertible(dstFormat)) {
        KVX_ERROR("unknown data format!\nsrc: %s, dst: %s\n", EnumNameKVX_DATA_FORMAT(srcFormat),
               EnumNameKVX_DATA_FORMAT(dstFormat));
        return ERROR_INVALID_VALUE;
    }
    auto s = splitDimensions(src, srcFormat);
    // Only the products are compared: spatial extents of 2 x 6 and 3 x 4 both give an area of 12
    // and match.
    if (dst->dimensions() < 2 || s != splitDimensions(dst, dstFormat)) {
        KVX_ERROR("Can't convert tensors of different shapes or element sizes\n");
        return ERROR_INVALID_VALUE;
    }
    auto code = convertBuffer(srcPtr, dstPtr, srcFormat, dstFormat, std::get<0>(s), std::get<1>(s), std::get<2>(s),
                              bytes, core, tId, numberThread);
    if (code != ERROR_NONE) {
        KVX_ERROR("Error in CPUTensorConver\n");
    }
    return code;
}

} // namespace VostraKVX
