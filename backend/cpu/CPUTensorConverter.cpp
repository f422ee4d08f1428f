#include "backend/cpu/CPUTensorConverter.hpp"
#include <stdio.h>
#include <string.h>
#include <VostraKVX/KVXDefine.h>
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

namespace {

struct Split {
    size_t batch = 1;
    size_t channel = 1;
    size_t area = 1;
};

// (batch, channel, area) of a tensor as its layout orders them.
Split _split(const Tensor* t, KVX_DATA_FORMAT format) {
    Split s;
    int dims = t->dimensions();
    auto& dim = t->buffer().dim;
    s.batch = (size_t)dim[0].extent;
    if (format == KVX_DATA_FORMAT_NHWC) {
        s.channel = (size_t)dim[dims - 1].extent;
        for (int i = 1; i < dims - 1; ++i) {
            s.area *= (size_t)dim[i].extent;
        }
    } else {
        s.channel = (size_t)dim[1].extent;
        for (int i = 2; i < dims; ++i) {
            s.area *= (size_t)dim[i].extent;
        }
    }
    return s;
}

// Element index of (b, c, a) in a layout.
inline size_t _index(KVX_DATA_FORMAT format, const Split& s, size_t b, size_t c, size_t a) {
    switch (format) {
        case KVX_DATA_FORMAT_NHWC:
            return (b * s.area + a) * s.channel + c;
        case KVX_DATA_FORMAT_NC4HW4: {
            size_t c4 = (s.channel + 3) / 4;
            return ((b * c4 + c / 4) * s.area + a) * 4 + (c % 4);
        }
        default:
            return (b * s.channel + c) * s.area + a;
    }
}

inline bool _supported(KVX_DATA_FORMAT format) {
    return format == KVX_DATA_FORMAT_NCHW || format == KVX_DATA_FORMAT_NHWC || format == KVX_DATA_FORMAT_NC4HW4;
}

} // namespace

ErrorCode CPUTensorConverter::convert(const Tensor* src, const Tensor* dst, const CPUKernelTable* core, int tId,
                                      int numberThread) {
    auto srcFormat = TensorUtils::getDescribe(src)->format;
    auto dstFormat = TensorUtils::getDescribe(dst)->format;
    auto srcPtr = (const uint8_t*)src->buffer().host;
    auto dstPtr = (uint8_t*)dst->buffer().host;
    if (srcPtr == nullptr || dstPtr == nullptr) {
        return ERROR_INVALID_VALUE;
    }
    if (numberThread < 1) {
        numberThread = 1;
    }
    if (srcFormat == dstFormat || src->dimensions() < 2 || dst->dimensions() < 2) {
        // Same layout: the padded bytes as they are; never more than either side holds.
        size_t bytes = src->usize() < dst->usize() ? src->usize() : dst->usize();
        size_t part = (bytes + numberThread - 1) / numberThread;
        size_t start = part * tId;
        if (start < bytes) {
            size_t count = bytes - start < part ? bytes - start : part;
            ::memcpy(dstPtr + start, srcPtr + start, count);
        }
        return ERROR_NONE;
    }
    if (!_supported(srcFormat) || !_supported(dstFormat)) {
        KVX_ERROR("unknown data format!\nsrc: %s, dst: %s\n", EnumNameKVX_DATA_FORMAT(srcFormat),
                  EnumNameKVX_DATA_FORMAT(dstFormat));
        return ERROR_INVALID_VALUE;
    }
    size_t bytes = (size_t)src->getType().bytes();
    auto s = _split(src, srcFormat);
    auto d = _split(dst, dstFormat);
    if (bytes != (size_t)dst->getType().bytes() || s.batch != d.batch || s.channel != d.channel || s.area != d.area) {
        KVX_ERROR("Can't convert tensors of different shapes or element sizes\n");
        return ERROR_INVALID_VALUE;
    }
    size_t paddedChannel = dstFormat == KVX_DATA_FORMAT_NC4HW4 ? (s.channel + 3) / 4 * 4 : s.channel;
    for (size_t plane = (size_t)tId; plane < s.batch * paddedChannel; plane += (size_t)numberThread) {
        size_t b = plane / paddedChannel;
        size_t c = plane % paddedChannel;
        if (c >= s.channel) {
            // Channels past the end of an NC4HW4 pack hold zeros.
            for (size_t a = 0; a < s.area; ++a) {
                ::memset(dstPtr + _index(dstFormat, d, b, c, a) * bytes, 0, bytes);
            }
            continue;
        }
        for (size_t a = 0; a < s.area; ++a) {
            ::memcpy(dstPtr + _index(dstFormat, d, b, c, a) * bytes, srcPtr + _index(srcFormat, s, b, c, a) * bytes,
                     bytes);
        }
    }
    return ERROR_NONE;
}

} // namespace VostraKVX
