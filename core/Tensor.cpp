/*
 * Builds tensors, works out their byte size, owns their host memory and moves content between host
 * and backend. A tensor is a buffer header (type, extents, strides, host and device address) plus
 * a description that shallow copies share; the dimension array the header points to sits inside
 * that description. Format and extents have to be in place before strides, and the byte size is
 * taken from them before host memory is allocated. Copies and mappings go through the backend
 * recorded on the tensor; without one, the copy methods return false and map hands out the host
 * pointer itself.
 */
#include <VostraKVX/Tensor.hpp>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <algorithm>
#include <string>
#include <VostraKVX/KVXMemoryUtils.h>
#include "core/AllocationGate.hpp"
#include "core/Backend.hpp"
#include "core/LineLog.hpp"
#include "core/PublicGuard.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {


// A count out of range becomes 0, so the tensor turns into a scalar and later loops over its
// dimensions stay inside the fixed dimension array of the description.
static int checkedDimensionCount(int count) {
    if (count < 0 || count > KVX_MAX_TENSOR_DIM) {
        KVX_ERROR("Tensor can't have %d dimensions, at most %d\n", count, KVX_MAX_TENSOR_DIM);
        return 0;
    }
    return count;
}


// Leaves a float tensor with a format and a dimension count but no extents, strides or memory.
// Callers fill the extents and then run setLinearLayout.
Tensor::Tensor(int dimSize, DimensionType type) {
    mDescribe         = new InsideDescribe;
    mDescribe->detail = std::make_shared<TensorDescribe>();
    mBuffer           = TensorBuffer{};
    mBuffer.type       = halide_type_of<float>();
    mBuffer.dimensions = checkedDimensionCount(dimSize);
    // The header only borrows this array. Tensors that share the description therefore share
    // extents and strides too, while type and dimension count stay separate in each header.
    mBuffer.dim        = mDescribe->detail->dimStorage;
    auto& format       = mDescribe->detail->format;
    switch (type) {
        case DIMENSION_NHWC:
            format = KVX_DATA_FORMAT_NHWC;
            break;
        case DIMENSION_NCHW:
            format = KVX_DATA_FORMAT_NCHW;
            break;
        case DIMENSION_NC4HW4:
            format = KVX_DATA_FORMAT_NC4HW4;
            break;
        // Any other type keeps the format the description starts with, NC4HW4.
        default:
            break;
    }
}

// Takes type and shape from the source, never its content or backend, and reorders the extents
// when the two layouts place the channel differently.
Tensor::Tensor(const Tensor* tensor, DimensionType type, bool allocMemory)
    : Tensor(tensor->mBuffer.dimensions, type) {
    const int dims = mBuffer.dimensions;
    mBuffer.type   = tensor->mBuffer.type;
    // This straight copy is final when both layouts agree or there are fewer than four dimensions.
    // The reordering below overwrites entries from 1 on; entry 0, the batch, is right either way.
    for (int i = 0; i < dims; ++i) {
        mBuffer.dim[i].extent = tensor->mBuffer.dim[i].extent;
    }
    auto describe           = mDescribe->detail.get();
    // Everything except NHWC counts as channel first here, so going between NCHW and NC4HW4 moves
    // no extent.
    const bool srcFirst     = TensorUtils::getDescribe(tensor)->format != KVX_DATA_FORMAT_NHWC;
    const bool dstFirst     = describe->format != KVX_DATA_FORMAT_NHWC;
    if (dims >= 4 && srcFirst != dstFirst) {
        const TensorDimension* src = tensor->mBuffer.dim;
        TensorDimension* dst       = mBuffer.dim;
        if (dstFirst) {
            // NHWC -> channel first: {0, n-1, 1, ..., n-2}
            dst[1].extent = src[dims - 1].extent;
            // With NHWC {2, 5, 7, 3}, dst[1] has just become 3 and this loop sets dst[2] = 5 and
            // dst[3] = 7, giving {2, 3, 5, 7}.
            for (int i = 2; i < dims; ++i) {
                dst[i].extent = src[i - 1].extent;
            }
        } else {
            // channel first -> NHWC: {0, 2, ..., n-1, 1}
            for (int i = 1; i < dims - 1; ++i) {
                // With {2, 3, 5, 7}, this gives dst[1] = 5 and dst[2] = 7; the channel 3 then goes
                // last, giving {2, 5, 7, 3}.
                dst[i].extent = src[i + 1].extent;
            }
            dst[dims - 1].extent = src[1].extent;
        }
    }
    // Strides must come after the reordering, since they are products of the final extents.
    TensorUtils::setLinearLayout(this);
    TensorUtils::adjustTensorForCompability(this);
    if (allocMemory) {
        // An empty shape gives 0 bytes: the host pointer stays null and the tensor is not marked
        // as owner.
        const size_t bytes = usize();
        if (bytes >= 1) {
            // Setting the mark before the allocation is harmless if that fails, because the
            // destructor also tests the host pointer for null.
            describe->storageKind = TensorDescribe::MEMORY_OWNED_HOST;
            // Zeroed so that nothing reads garbage from a fresh host tensor.
            mBuffer.host = (uint8_t*)KVXMemoryCallocAlign(bytes, KVX_MEMORY_ALIGN_DEFAULT);
            if (mBuffer.host == nullptr) {
                KVX_ERROR("Can't allocate %zu bytes for tensor %p\n", bytes, (void*)this);
            }
        }
    }
}

// Makes a second handle on the same description, memory object and addresses. Extents changed
// through one handle show in the other, as both point into the same array.
Tensor::Tensor(bool deepCopy, const Tensor* tensor) {
    (void)deepCopy;
    mDescribe          = new InsideDescribe;
    mDescribe->detail  = tensor->mDescribe->detail;
    mDescribe->memory  = tensor->mDescribe->memory;
    mDescribe->backend = tensor->mDescribe->backend;
    mBuffer            = TensorBuffer{};
    mBuffer.type       = tensor->mBuffer.type;
    mBuffer.dimensions = tensor->mBuffer.dimensions;
    mBuffer.device     = tensor->mBuffer.device;
    mBuffer.host       = tensor->mBuffer.host;
    mBuffer.flags      = tensor->mBuffer.flags;
    mBuffer.dim        = mDescribe->detail->dimStorage;
}

Tensor::~Tensor() {
    // Held by reference on purpose: a copy of the shared_ptr would raise use_count to at least 2,
    // and the test for 1 below could never pass.
    auto& detail = mDescribe->detail;
    // The owned mark lives in the shared description: only its last holder frees.
    if (detail != nullptr && detail->storageKind == TensorDescribe::MEMORY_OWNED_HOST && mBuffer.host != nullptr &&
        detail.use_count() == 1) {
        KVXMemoryFreeAlign(mBuffer.host);
    }
    // Drops this handle's share of the description, and with it the dimension array if no other
    // tensor holds it, so the header must not be used afterwards.
    delete mDescribe;
}

// Gives a tensor with shape, type and strides but neither host memory nor a backend; those have to
// be attached later.
Tensor* Tensor::createDevice(const std::vector<int>& shape, halide_type_t type, DimensionType dimType) {
    return guardedCall("Tensor::createDevice", (Tensor*)nullptr, [&]() -> Tensor* {
        // The constructor would quietly turn too many dimensions into 0, yet the loop below runs
        // over shape.size() entries, so the limit has to be enforced first.
        if (shape.size() > (size_t)KVX_MAX_TENSOR_DIM) {
            KVX_ERROR("Can't create tensor with %d dimensions, at most %d\n", (int)shape.size(), KVX_MAX_TENSOR_DIM);
            return nullptr;
        }
        auto tensor = new Tensor((int)shape.size(), dimType);
        for (size_t i = 0; i < shape.size(); ++i) {
            tensor->mBuffer.dim[i].extent = shape[i];
        }
        tensor->mBuffer.type = type;
        TensorUtils::setLinearLayout(tensor);
        return tensor;
    });
}

// Null data gives zeroed memory owned by the tensor. Other data is borrowed: the ownership mark is
// never set, so the destructor leaves it alone and the caller must keep it alive for as long as
// the tensor uses it.
Tensor* Tensor::create(const std::vector<int>& shape, halide_type_t type, void* data, DimensionType dimType) {
    return guardedCall("Tensor::create", (Tensor*)nullptr, [&]() -> Tensor* {
        if (shape.size() > (size_t)KVX_MAX_TENSOR_DIM) {
            KVX_ERROR("Can't create tensor with %d dimensions, at most %d\n", (int)shape.size(), KVX_MAX_TENSOR_DIM);
            return nullptr;
        }
        Tensor shapeTensor((int)shape.size(), dimType);
        for (size_t i = 0; i < shape.size(); ++i) {
            shapeTensor.mBuffer.dim[i].extent = shape[i];
        }
        shapeTensor.mBuffer.type = type;
        // Both tensors have the same dimType, so the extents are not reordered: shape is read in
        // the order of that layout. If the allocation fails, the result is still a tensor, with a
        // null host pointer.
        auto result = new Tensor(&shapeTensor, dimType, data == nullptr);
        if (data != nullptr) {
            result->mBuffer.host = (uint8_t*)data;
        }
        return result;
    });
}

Tensor* Tensor::clone(const Tensor* src, bool deepCopy) {
    return guardedCall("Tensor::clone", (Tensor*)nullptr, [&]() -> Tensor* {
        if (src == nullptr) {
            return nullptr;
        }
        // The new handle keeps host memory owned by src usable after src is deleted, since the
        // last holder of the description frees it.
        return new Tensor(deepCopy, src);
    });
}

// The result has the layout of the source, so packed content stays packed. Without a backend, or
// with copyData false, it comes back zeroed. The caller owns it.
Tensor* Tensor::createHostTensorFromDevice(const Tensor* deviceTensor, bool copyData) {
    return guardedCall("Tensor::createHostTensorFromDevice", (Tensor*)nullptr, [&]() -> Tensor* {
        auto tensor = create(deviceTensor->shape(), deviceTensor->getType(), nullptr, TensorUtils::getDimType(deviceTensor));
        auto backend = deviceTensor->mDescribe->backend;
        if (tensor != nullptr && copyData && backend != nullptr) {
            backend->onCopyBuffer(deviceTensor, tensor);
        }
        return tensor;
    });
}

void Tensor::destroy(Tensor* tensor) {
    delete tensor;
}

bool Tensor::copyFromHostTensor(const Tensor* hostTensor) {
    return guardedCall("copyFromHostTensor", false, [&]() -> bool {
        auto backend = mDescribe->backend;
        if (backend == nullptr) {
            return false;
        }
        // The null test comes first, so the backend is never called with a null host tensor.
        return hostTensor != nullptr && backend->onCopyBufferChecked(hostTensor, this);
    });
}

bool Tensor::copyToHostTensor(Tensor* hostTensor) const {
    return guardedCall("copyToHostTensor", false, [&]() -> bool {
        auto backend = mDescribe->backend;
        if (backend == nullptr) {
            return false;
        }
        return hostTensor != nullptr && backend->onCopyBufferChecked(this, hostTensor);
    });
}

// Knows two answers only: packed NC4HW4 is reported as NCHW. Use TensorUtils::getDimType where the
// packed layout must be told apart.
Tensor::DimensionType Tensor::getDimensionType() const {
    return mDescribe->detail->format == KVX_DATA_FORMAT_NHWC ? DIMENSION_NHWC : DIMENSION_NCHW;
}

bool Tensor::getHandleDataType() const {
    return mBuffer.type.code == halide_type_handle;
}

// Maps a data type to the type elements are stored with. Only the header changes: memory is
// neither resized nor converted, while usize follows the new width at once. An unknown type leaves
// the old one in place.
void Tensor::setType(int type) {
    switch (type) {
        case DataType_FLOAT:
        // Doubles are held as 32-bit floats, so each element counts 4 bytes.
        case DataType_DOUBLE:
            mBuffer.type = halide_type_t(halide_type_float, 32);
            break;
        case DataType_INT32:
        case DataType_INT64:
        // 64-bit integers and booleans are likewise held as 32-bit integers.
        case DataType_BOOL:
        case DataType_QINT32:
            mBuffer.type = halide_type_t(halide_type_int, 32);
            break;
        case DataType_UINT8:
        case DataType_QUINT8:
            mBuffer.type = halide_type_t(halide_type_uint, 8);
            break;
        case DataType_INT16:
        case DataType_QINT16:
            mBuffer.type = halide_type_t(halide_type_int, 16);
            break;
        case DataType_INT8:
        case DataType_QINT8:
            mBuffer.type = halide_type_t(halide_type_int, 8);
            break;
        case DataType_BFLOAT16:
            mBuffer.type = halide_type_t(halide_type_bfloat, 16);
            break;
        case DataType_QUINT16:
        case DataType_UINT16:
            mBuffer.type = halide_type_t(halide_type_uint, 16);
            break;
        default:
            KVX_PRINT("Unsupported data type! %d\n", type);
            break;
    }
}

// Extents come in the order of the tensor's own format, and a packed tensor reports its real
// channel count, not the rounded one.
std::vector<int> Tensor::shape() const {
    std::vector<int> result(mBuffer.dimensions);
    for (int i = 0; i < mBuffer.dimensions; ++i) {
        result[i] = mBuffer.dim[i].extent;
    }
    return result;
}

// Bytes of the content including channel padding. A float NC4HW4 tensor of {1, 3, 2, 2} takes 4 *
// 1 * 4 * 2 * 2 = 64 bytes, while a scalar takes one element.
size_t Tensor::usize() const {
    uint64_t total   = (uint64_t)mBuffer.type.bytes();
    const bool pack4 = mDescribe->detail->format == KVX_DATA_FORMAT_NC4HW4;
    for (int i = 0; i < mBuffer.dimensions; ++i) {
        int64_t extent = mBuffer.dim[i].extent;
        if (extent < 0) {
            // A negative extent describes no content.
            return 0;
        }
        if (i == 1 && pack4) {
            // Rounds channels up to a multiple of four: 3 gives 4, 4 stays 4, 5 gives 8.
            extent = (extent + 3) / 4 * 4;
        }
        // Saturating instead of wrapping keeps an absurd shape from looking like a small one to
        // whoever compares or allocates with the result.
        if (__builtin_mul_overflow(total, (uint64_t)extent, &total)) {
            return SIZE_MAX;
        }
    }
    // Matters only where size_t is narrower than 64 bits.
    if (total > (uint64_t)SIZE_MAX) {
        return SIZE_MAX;
    }
    return (size_t)total;
}

// The int form of usize; callers have to treat -1 as too large, not as a count.
int Tensor::size() const {
    const size_t bytes = usize();
    if (bytes > (size_t)INT_MAX) {
        KVX_ERROR("Tensor %p holds more bytes than an int can count\n", (void*)this);
        return -1;
    }
    return (int)bytes;
}

bool Tensor::setDevicePtr(const void* devicePtr, int memoryType) {
    mBuffer.device = (uint64_t)(uintptr_t)devicePtr;
    // Widened through a signed type first, so a negative memoryType keeps its sign bits: -1 sets
    // all 64 bits.
    mBuffer.flags  = (uint64_t)(int64_t)memoryType;
    return true;
}

// The query runs only when forwardType is the type of the tensor's own backend; otherwise dst is
// left untouched and the result is false.
bool Tensor::getDeviceInfo(void* dst, int forwardType) const {
    auto backend = mDescribe->backend;
    if (backend != nullptr && (int)backend->type() == forwardType) {
        return backend->onQueryTensorInfo(this, dst);
    }
    return false;
}

// Hands out host-readable memory in layout dtype. Each successful call needs an unmap with the
// same mtype and dtype, because unmap rebuilds its view of the buffer from them.
void* Tensor::map(MapType mtype, DimensionType dtype) {
    return guardedCall("Tensor::map", (void*)nullptr, [&]() -> void* {
        auto backend = mDescribe->backend;
        if (backend == nullptr) {
            // The host memory is given as it is, so dtype plays no part here.
            return mBuffer.host;
        }
        auto mapped = backend->onMapTensor(mtype, dtype, this);
        if (mapped != nullptr) {
            return mapped;
        }
        // The staging buffer must hold the tensor in both layouts (a packed view is larger).
        Tensor staging(this, dtype, false);
        // A float NHWC tensor of {1, 2, 2, 3} needs 48 bytes, but its NC4HW4 view needs 64, so the
        // larger size wins.
        size_t bytes = usize();
        if (staging.usize() > bytes) {
            bytes = staging.usize();
        }
        // An empty tensor still asks for one byte, so that a null pointer means failure. The
        // buffer comes from malloc because unmap releases it with free.
        void* buffer = KVXAllocationAllowed(bytes) ? ::malloc(bytes > 0 ? bytes : 1) : nullptr;
        if (buffer == nullptr) {
            KVX_ERROR("Can't map tensor %p: no memory for %zu bytes\n", (void*)this, bytes);
            return nullptr;
        }
        // A mapping for write is not filled: the buffer starts undefined and unmap copies it back
        // whole, so the caller has to write all of it.
        if (mtype == MAP_FOR_READ) {
            // The staging tensor only borrows the buffer; it is not marked as owner, so its
            // destructor leaves the memory to the caller.
            staging.mBuffer.host = (uint8_t*)buffer;
            backend->onCopyBuffer(this, &staging);
        }
        return buffer;
    });
}

void Tensor::unmap(MapType mtype, DimensionType dtype, void* mapPtr) {
    guardedCall("Tensor::unmap", [&]() {
        auto backend = mDescribe->backend;
        if (backend == nullptr) {
            // Nothing to undo: without a backend, map returned the tensor's own host pointer.
            return;
        }
        // True means the backend dealt with its own mapping. On false, the pointer is the malloc
        // buffer made by map.
        if (backend->onUnmapTensor(mtype, dtype, this, mapPtr)) {
            return;
        }
        if (mapPtr == nullptr) {
            return;
        }
        // Written data has to reach the tensor before the buffer is freed; a mapping for read is
        // just dropped.
        if (mtype == MAP_FOR_WRITE) {
            Tensor staging(this, dtype, false);
            staging.mBuffer.host = (uint8_t*)mapPtr;
            backend->onCopyBuffer(&staging, this);
        }
        ::free(mapPtr);
    });
}

int Tensor::wait(MapType mtype, bool finish) {
    auto backend = mDescribe->backend;
    if (backend == nullptr) {
        return 0;
    }
    return backend->onWaitTensor(mtype, finish, this);
}

// T is the stored element type and Printed the type handed to the format, such as int for "%d" and
// double for "%f".
template <typename T, typename Printed>
static void printTensorData(const Tensor* tensor, const char* fmt, LineLog& log) {
    const T* data    = tensor->host<T>();
    const auto& buf  = tensor->buffer();
    // Without four dimensions, elements are printed in plain memory order, including the padding
    // channels of a packed tensor.
    if (buf.dimensions != 4) {
        const size_t count = tensor->usize() / sizeof(T);
        for (size_t i = 0; i < count; ++i) {
            log.value(fmt, (Printed)data[i]);
        }
        log.text("\n");
        return;
    }
    const auto format = TensorUtils::getDescribe(tensor)->format;
    const int batch   = buf.dim[0].extent;
    int channel = buf.dim[1].extent, height = buf.dim[2].extent, width = buf.dim[3].extent;
    if (format == KVX_DATA_FORMAT_NHWC) {
        channel = buf.dim[3].extent;
        height  = buf.dim[1].extent;
        width   = buf.dim[2].extent;
    }
    const size_t area = (size_t)height * width;
    for (int b = 0; b < batch; ++b) {
        log.value("batch %d:\n", b);
        if (format == KVX_DATA_FORMAT_NHWC) {
            // Channels of one pixel lie side by side, so each text line shows one pixel.
            const T* base = data + (size_t)b * area * channel;
            for (int h = 0; h < height; ++h) {
                for (int w = 0; w < width; ++w) {
                    for (int c = 0; c < channel; ++c) {
                        log.value(fmt, (Printed)base[((size_t)h * width + w) * channel + c]);
                    }
                    log.text("\n");
                }
                log.text("--------------\n");
            }
        } else if (format == KVX_DATA_FORMAT_NC4HW4) {
            // Channel blocks hold every batch: element (b, c, p) at ((c/4)*N*A + b*A + p)*4 + c%4.
            for (int c = 0; c < channel; ++c) {
                // With 2 batches, area 6, b = 1 and c = 5, the plane starts at ((1 * 2 + 1) * 6) *
                // 4 + 1 = 73.
                const T* plane = data + (((size_t)(c / 4) * batch + b) * area) * 4 + (c % 4);
                for (int h = 0; h < height; ++h) {
                    for (int w = 0; w < width; ++w) {
                        // Four channels are interleaved, so the next pixel of the same channel is
                        // four elements on.
                        log.value(fmt, (Printed)plane[((size_t)h * width + w) * 4]);
                    }
                    log.text("\n");
                }
                log.text("--------------\n");
            }
        } else {
            const T* base = data + (size_t)b * channel * area;
            for (int c = 0; c < channel; ++c) {
                for (int h = 0; h < height; ++h) {
                    for (int w = 0; w < width; ++w) {
                        log.value(fmt, (Printed)base[(size_t)c * area + (size_t)h * width + w]);
                    }
                    log.text("\n");
                }
                log.text("--------------\n");
            }
        }
    }
}

void Tensor::print() const {
    LineLog log;
    log.value("====== Tensor %p ======", (const void*)this);
    log.text("\nDimension: ");
    for (int i = 0; i < mBuffer.dimensions; ++i) {
        log.value("%d, ", mBuffer.dim[i].extent);
    }
    const Tensor* printee = this;
    Tensor* hostCopy      = nullptr;
    // Content that exists only on the device is copied to a temporary host tensor first, which is
    // deleted on both ways out.
    if (mBuffer.host == nullptr && mBuffer.device != 0) {
        hostCopy = createHostTensorFromDevice(this, true);
        printee  = hostCopy;
    }
    log.text("\nData: ");
    if (printee == nullptr || printee->mBuffer.host == nullptr) {
        // Nothing to read.
        log.text("\n");
        delete hostCopy;
        return;
    }
    const auto type = printee->getType();
    // Both code and width must match a case; other types, such as 16-bit unsigned integers, end in
    // the message below.
    if (type.code == halide_type_int && type.bits == 8) {
        printTensorData<int8_t, int>(printee, "%d, ", log);
    } else if (type.code == halide_type_int && type.bits == 16) {
        printTensorData<int16_t, int>(printee, "%d, ", log);
    } else if (type.code == halide_type_int && type.bits == 32) {
        printTensorData<int32_t, int>(printee, "%d, ", log);
    } else if (type.code == halide_type_uint && type.bits == 8) {
        printTensorData<uint8_t, int>(printee, "%d, ", log);
    } else if (type.code == halide_type_float && type.bits == 32) {
        printTensorData<float, double>(printee, "%f, ", log);
    } else {
        log.text("\nunsupported data type");
        if (type.code == halide_type_float) {
            log.text("\n");
        }
    }
    delete hostCopy;
}

void Tensor::printShape() const {
    LineLog log;
    log.text("\t**Tensor shape**: ");
    if (mBuffer.dimensions == 0) {
        log.text("\t*Scalar*");
    }
    for (int i = 0; i < mBuffer.dimensions; ++i) {
        log.value("%d, ", mBuffer.dim[i].extent);
    }
    log.text("\n");
}

} // namespace VostraKVX
