/*
 * Computes tensor strides, copies or converts shapes between channel-first and channel-last
 * formats, points one tensor at the memory of another and compares two tensors by value. Its
 * functions work on the buffer header, on the description shared by shallow copies, and on the
 * handle that belongs to one tensor object. Strides depend on format and extents, so both must be
 * set before the layout is computed. A comparison checks type and shape first, then brings packed
 * or device content into plain host copies and reads both sides element by element.
 */
#include "core/TensorUtils.hpp"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include "core/Backend.hpp"
#include "core/CheckedMath.hpp"
#include "core/Command.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// The pointer stays owned by the tensor and is writable even for a const one. A change through it
// is seen by each tensor that shares the description.
TensorDescribe* TensorUtils::getDescribe(const Tensor* tensor) {
    return tensor->mDescribe->detail.get();
}

// Backend, memory object and held bytes live here, separately for each tensor object, so changing
// them does not affect shallow copies.
Tensor::InsideDescribe* TensorUtils::getDescribeOrigin(const Tensor* tensor) {
    return tensor->mDescribe;
}

// Walks from the innermost dimension outwards, counting strides in elements. NC4HW4 {2, 3, 4, 5}
// gives {80, 20, 5, 1}: the batch stride is 20 * 4, because channels are rounded up to four; NCHW
// would give 60.
void TensorUtils::setLinearLayout(Tensor* tensor) {
    auto& buffer     = tensor->buffer();
    const bool pack4 = getDescribe(tensor)->format == KVX_DATA_FORMAT_NC4HW4;
    // 64-bit running product: absurd shapes give wrong strides, never overflow UB.
    int64_t size = 1;
    for (int i = buffer.dimensions - 1; i >= 0; --i) {
        int64_t extent = buffer.dim[i].extent;
        if (i == 1 && pack4) {
            extent = (extent + 3) / 4 * 4;
        }
        buffer.dim[i].stride = (int32_t)size;
        size                 = (int64_t)((uint64_t)size * (uint64_t)extent);
    }
}

// Replaces dimension count, extents and strides, leaving format and memory alone. The strides are
// dense products of the given extents, without the channel rounding of setLinearLayout.
void TensorUtils::setShape(Tensor* tensor, const std::vector<int>& shape) {
    auto& buffer = tensor->buffer();
    // Tested before anything is written, so a shape that is too long leaves the tensor as it was.
    if (shape.size() > KVX_MAX_TENSOR_DIM) {
        KVX_ERROR("Can't give tensor %p %d dimensions, at most 9\n", (void*)tensor, (int)shape.size());
        return;
    }
    buffer.dimensions = (int)shape.size();
    int64_t stride    = 1;
    for (int i = buffer.dimensions - 1; i >= 0; --i) {
        buffer.dim[i].extent = shape[i];
        buffer.dim[i].stride = (int32_t)stride;
        stride               = (int64_t)((uint64_t)stride * (uint64_t)(int64_t)shape[i]);
    }
}

// Lets code read four extents from a tensor of lower rank and find 1 in the missing ones. The
// dimension count stays the same, so sizes do not change; the strides of the added entries are not
// set.
void TensorUtils::adjustTensorForCompability(Tensor* tensor) {
    auto& buffer = tensor->buffer();
    for (int i = buffer.dimensions; i < 4; ++i) {
        buffer.dim[i].extent = 1;
    }
}

// Strides are copied along with the extents, so they follow the layout of the source even when
// copyFormat is false and dest keeps its own format.
void TensorUtils::copyShape(const Tensor* source, Tensor* dest, bool copyFormat, bool copyRef) {
    auto& srcBuffer = source->buffer();
    auto& dstBuffer = dest->buffer();
    dstBuffer.dimensions = srcBuffer.dimensions;
    // Tensors that share a description have the same dimension array, and memcpy must not be given
    // overlapping memory.
    if (dstBuffer.dim != srcBuffer.dim) {
        ::memcpy(dstBuffer.dim, srcBuffer.dim, sizeof(TensorDimension) * srcBuffer.dimensions);
    }
    auto srcDes = getDescribe(source);
    auto dstDes = getDescribe(dest);
    if (copyFormat) {
        dstDes->format = srcDes->format;
    }
    // The quantization is a shared pointer, so afterwards both tensors refer to the same
    // attributes and a change to them shows in both.
    if (copyRef) {
        if (srcDes != dstDes) {
            dstDes->regions = srcDes->regions;
        }
        dstDes->quantization = srcDes->quantization;
        dstDes->dataType     = srcDes->dataType;
        dstBuffer.type       = srcBuffer.type;
    }
    adjustTensorForCompability(dest);
}

// A format in neither of these two families makes setupTensorInfo leave the extents of dest as
// they are.
static bool isChannelFirstFormat(KVX_DATA_FORMAT format) {
    return format == KVX_DATA_FORMAT_NCHW || format == KVX_DATA_FORMAT_NC4HW4;
}

static bool isChannelLastFormat(KVX_DATA_FORMAT format) {
    return format == KVX_DATA_FORMAT_NHWC || format == KVX_DATA_FORMAT_NHWC4;
}

void TensorUtils::setupTensorInfo(const Tensor* source, Tensor* dest, KVX_DATA_FORMAT format) {
    // Has to be read before the next line, which would overwrite it if both tensors share one
    // description.
    const auto srcFormat = getDescribe(source)->format;
    getDescribe(dest)->format = format;
    auto& srcBuffer = source->buffer();
    auto& dstBuffer = dest->buffer();
    const bool sameFamily = (isChannelFirstFormat(format) && isChannelFirstFormat(srcFormat)) ||
                            (isChannelLastFormat(format) && isChannelLastFormat(srcFormat));
    // When the layout family changes, the dimension count of dest itself decides how many extents
    // are written, so the caller must have set it beforehand.
    const int n = dstBuffer.dimensions;
    if (sameFamily) {
        dstBuffer.dimensions = srcBuffer.dimensions;
        if (dstBuffer.dim != srcBuffer.dim) {
            ::memcpy(dstBuffer.dim, srcBuffer.dim, sizeof(TensorDimension) * srcBuffer.dimensions);
        }
        adjustTensorForCompability(dest);
    } else if (isChannelLastFormat(format) && isChannelFirstFormat(srcFormat) && n >= 1) {
        // Read out first, because dest may use the same dimension array and would otherwise
        // overwrite extents still needed.
        int extents[KVX_MAX_TENSOR_DIM];
        for (int i = 0; i < KVX_MAX_TENSOR_DIM; ++i) {
            extents[i] = srcBuffer.dim[i].extent;
        }
        dstBuffer.dim[0].extent = extents[0];
        // For n = 4 and {2, 3, 5, 7}, this sets entries 1 and 2 to 5 and 7, and the channel 3 goes
        // last: {2, 5, 7, 3}.
        for (int i = 1; i <= n - 2; ++i) {
            dstBuffer.dim[i].extent = extents[i + 1];
        }
        dstBuffer.dim[n - 1].extent = extents[1];
    } else if (isChannelFirstFormat(format) && isChannelLastFormat(srcFormat) && n >= 1) {
        int extents[KVX_MAX_TENSOR_DIM];
        for (int i = 0; i < KVX_MAX_TENSOR_DIM; ++i) {
            extents[i] = srcBuffer.dim[i].extent;
        }
        dstBuffer.dim[0].extent = extents[0];
        // For n = 4 and {2, 5, 7, 3}, entries 2 and 3 become 5 and 7; the channel is then taken
        // from the end of the source: {2, 3, 5, 7}.
        for (int i = 2; i <= n - 1; ++i) {
            dstBuffer.dim[i].extent = extents[i - 1];
        }
        // A source without dimensions has no channel to move.
        if (n >= 2 && srcBuffer.dimensions >= 1) {
            dstBuffer.dim[1].extent = extents[srcBuffer.dimensions - 1];
        }
    }
    // Recomputes the strides for the new format, replacing those a plain copy brought along from
    // the source.
    if (dstBuffer.dimensions >= 1) {
        setLinearLayout(dest);
    }
    dstBuffer.type = srcBuffer.type;
}

// Makes dst use the memory of src without copying content. The result is true when host address,
// device address or backendWord changed; a change of backend or flags alone is not reported.
bool TensorUtils::refTensorContent(Tensor* dst, const Tensor* src) {
    auto dstDes       = getDescribe(dst);
    auto srcDes       = getDescribe(src);
    auto& dstBuffer   = dst->buffer();
    auto& srcBuffer   = src->buffer();
    // Compared before the assignments below make both sides equal.
    const bool same   = dstBuffer.host == srcBuffer.host && dstBuffer.device == srcBuffer.device &&
                      dstDes->backendWord == srcDes->backendWord;
    // The memory object of dst is not replaced, so this call does not prolong the life of the
    // memory it now points to.
    getDescribeOrigin(dst)->backend   = getDescribeOrigin(src)->backend;
    // Moves together with the host address, since it tells how many bytes lie behind it.
    getDescribeOrigin(dst)->heldBytes = getDescribeOrigin(src)->heldBytes;
    dstBuffer.host                    = srcBuffer.host;
    dstBuffer.device                = srcBuffer.device;
    dstBuffer.flags                 = srcBuffer.flags;
    dstDes->allocGroup              = -1;
    dstDes->backendWord             = srcDes->backendWord;
    return !same;
}

// The default covers NHWC as well as each format without a case of its own, such as NHWC4.
Tensor::DimensionType TensorUtils::getDimType(const Tensor* tensor) {
    switch (getDescribe(tensor)->format) {
        case KVX_DATA_FORMAT_NCHW:
            return Tensor::DIMENSION_NCHW;
        case KVX_DATA_FORMAT_NC4HW4:
            return Tensor::DIMENSION_NC4HW4;
        default:
            return Tensor::DIMENSION_NHWC;
    }
}

// The order is scale, zero, min, max. A scale of 0 marks a tensor without quantization attributes,
// unless attributes were set with that scale.
std::vector<float> TensorUtils::getQuantInfo(const Tensor* tensor) {
    auto quant = getDescribe(tensor)->quantization;
    if (quant == nullptr) {
        return {0.0f, 0.0f, -127.0f, 127.0f};
    }
    return {quant->scale, quant->zero, quant->min, quant->max};
}

// Counts elements without channel padding, so it can be less than usize implies for a packed
// tensor. A scalar gives 1, and a product that does not fit gives INT64_MAX.
int64_t TensorUtils::getRawSize(const Tensor* tensor) {
    int64_t size = 1;
    auto& buffer = tensor->buffer();
    for (int i = 0; i < buffer.dimensions; ++i) {
        if (__builtin_mul_overflow(size, (int64_t)buffer.dim[i].extent, &size)) {
            return INT64_MAX;
        }
    }
    return size;
}

bool TensorUtils::isAddressable(const Tensor* tensor) {
    int64_t elements = 1;
    for (int i = 0; i < tensor->dimensions(); ++i) {
        // Counting empty extents as 1 keeps a zero from hiding the others: {0, 70000, 70000} is
        // still refused, as 4,900,000,000 is above the int limit.
        int64_t extent = std::max<int64_t>(tensor->length(i), 1);
        if (!checkedScale(elements, extent) || elements > INT32_MAX) {
            return false;
        }
    }
    // Tested apart from the element count, because element width and channel padding add to the
    // bytes. A usize that overflowed is SIZE_MAX.
    return tensor->usize() <= (size_t)kMaxTensorBytes;
}

// Replaces the inputs with the origin of each region of the first output, in region order and with
// repeats kept. The inputs do not follow later changes of the regions, so it has to run again
// after them.
void TensorUtils::setRasterInputs(Command* cmd) {
    auto& regions = getDescribe(cmd->outputs[0])->regions;
    cmd->inputs.resize(regions.size());
    for (size_t i = 0; i < regions.size(); ++i) {
        cmd->inputs[i] = regions[i].origin;
    }
}

int TensorUtils::getTensorChannelPack(const Tensor* tensor) {
    auto des = getDescribe(tensor);
    return des->supportPack16 ? des->channelPack : 4;
}

// Set the support flag before the pack: with the flag off, 4 is stored whatever was asked, and
// turning the flag on later does not bring the wanted value back.
void TensorUtils::setTensorChannelPack(const Tensor* tensor, int pack) {
    auto des         = getDescribe(tensor);
    des->channelPack = des->supportPack16 ? pack : 4;
}

// Turning support off keeps the stored pack, but getTensorChannelPack answers 4 until it is on
// again.
void TensorUtils::setTensorSupportPack(const Tensor* tensor, bool flag) {
    getDescribe(tensor)->supportPack16 = flag;
}

// Pads only grow, so several users of one tensor end up with the largest request on each side:
// asking for 1, then 3, then 2 leaves 3.
void TensorUtils::setTensorPad(const Tensor* tensor, int left, int right, int bottom, int top) {
    auto des        = getDescribe(tensor);
    const int pads[4] = {left, right, bottom, top};
    for (int i = 0; i < 4; ++i) {
        if (pads[i] > des->pads[i]) {
            des->pads[i] = pads[i];
        }
    }
}

// A plain host view of a tensor for comparison: packed or device content is copied.
static Tensor* makeHostView(const Tensor* tensor, bool* ok) {
    *ok          = true;
    // A null result has two meanings, told apart by ok: true says the tensor can be read directly,
    // false says the conversion failed. A tensor that is returned belongs to the caller.
    auto des     = TensorUtils::getDescribe(tensor);
    auto backend = TensorUtils::getDescribeOrigin(tensor)->backend;
    // Packed content needs a copy even when it is already in host memory, because its elements are
    // not in plain channel order.
    if (des->format == KVX_DATA_FORMAT_NC4HW4) {
        auto host = Tensor::create(tensor->shape(), tensor->getType(), nullptr, Tensor::DIMENSION_NCHW);
        // An empty tensor rightly has no host memory, so a null pointer counts as a failure only
        // when bytes were needed.
        if (host == nullptr || (host->usize() > 0 && host->host<void>() == nullptr)) {
            delete host;
            *ok = false;
            return nullptr;
        }
        if (backend != nullptr && backend->type() != FORWARD_CPU) {
            auto mapped = const_cast<Tensor*>(tensor)->map(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NCHW);
            if (mapped != nullptr) {
                ::memcpy(host->host<void>(), mapped, host->usize());
            }
            const_cast<Tensor*>(tensor)->unmap(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NCHW, mapped);
            return host;
        }
        // A tensor with a CPU backend or none is unpacked through a CPU runtime made just for this
        // copy.
        auto creator = KVXGetExtraRuntimeCreator(FORWARD_CPU);
        if (creator == nullptr) {
            KVX_ERROR("Can't compare tensor %p: no CPU runtime to convert it\n", (const void*)tensor);
            delete host;
            *ok = false;
            return nullptr;
        }
        Backend::Info info;
        info.type      = FORWARD_CPU;
        info.numThread = 4;
        info.user      = nullptr;
        // Declared before the backend so that it is destroyed after it, as the backend was created
        // from this runtime.
        std::unique_ptr<Runtime> runtime(creator->onCreate(info));
        std::unique_ptr<Backend> cpu(runtime == nullptr ? nullptr : runtime->onCreate(nullptr, nullptr));
        if (cpu == nullptr) {
            KVX_ERROR("Can't compare tensor %p: no CPU runtime to convert it\n", (const void*)tensor);
            delete host;
            *ok = false;
            return nullptr;
        }
        cpu->onCopyBuffer(tensor, host);
        return host;
    }
    if (backend != nullptr && backend->type() != FORWARD_CPU) {
        return Tensor::createHostTensorFromDevice(tensor, true);
    }
    return nullptr;
}

// Element i of a host view as double; false for a type without conversion.
static bool readElement(const Tensor* view, int64_t i, double* value) {
    // The index follows plain memory order, so view must be unpacked and i must lie within its
    // element count.
    const auto type = view->getType();
    const void* data = view->host<void>();
    switch (type.code) {
        case halide_type_int:
            switch (type.bits) {
                case 8: *value = ((const int8_t*)data)[i]; return true;
                case 16: *value = ((const int16_t*)data)[i]; return true;
                case 32: *value = ((const int32_t*)data)[i]; return true;
                // A double holds integers exactly only up to 2^53, so larger 64-bit values may be
                // rounded.
                case 64: *value = (double)((const int64_t*)data)[i]; return true;
                default: return false;
            }
        case halide_type_uint:
            switch (type.bits) {
                case 8: *value = ((const uint8_t*)data)[i]; return true;
                case 16: *value = ((const uint16_t*)data)[i]; return true;
                case 32: *value = ((const uint32_t*)data)[i]; return true;
                case 64: *value = (double)((const uint64_t*)data)[i]; return true;
                default: return false;
            }
        case halide_type_float:
            if (type.bits == 32) {
                *value = ((const float*)data)[i];
                return true;
            }
            return false;
        default:
            return false;
    }
}

// The second tensor is the reference: differences are measured relative to its values, so swapping
// the arguments can change the result.
bool TensorUtils::compareTensors(const Tensor* compareTensor, const Tensor* toTensor, float tolerance, bool overall,
                                 bool printsErrors, bool printsTensors) {
    (void)printsTensors;
    const auto aType = compareTensor->getType();
    const auto bType = toTensor->getType();
    if (aType.code != bType.code || aType.bits != bType.bits) {
        if (printsErrors) {
            KVX_ERROR("NOT equal in type: %d/%d - %d/%d.\n", aType.code, aType.bits, bType.code, bType.bits);
        }
        return false;
    }
    const int dims = compareTensor->dimensions();
    if (dims != toTensor->dimensions()) {
        if (printsErrors) {
            KVX_ERROR("NOT equal in dimensions: %d - %d.\n", dims, toTensor->dimensions());
        }
        return false;
    }
    // Only extents are compared, not formats. Two unpacked tensors of different layout but equal
    // extents are compared in memory order.
    for (int i = 0; i < dims; ++i) {
        if (compareTensor->length(i) != toTensor->length(i)) {
            if (printsErrors) {
                KVX_ERROR("NOT equal in dimensions[%d]: %d - %d.\n", i, compareTensor->length(i), toTensor->length(i));
            }
            return false;
        }
    }
    bool okA = true, okB = true;
    // The owning pointers delete the temporary copies on each way out below.
    std::unique_ptr<Tensor> copyA(makeHostView(compareTensor, &okA));
    std::unique_ptr<Tensor> copyB(makeHostView(toTensor, &okB));
    if (!okA || !okB) {
        return false;
    }
    const Tensor* a = copyA != nullptr ? copyA.get() : compareTensor;
    const Tensor* b = copyB != nullptr ? copyB.get() : toTensor;
    // An extent of 0 leaves nothing to compare: that is not a match.
    const int64_t count = getRawSize(b);
    if (count <= 0) {
        return false;
    }
    if (a->host<void>() == nullptr || b->host<void>() == nullptr) {
        if (printsErrors) {
            KVX_ERROR("NOT comparable: tensor without host memory.\n");
        }
        return false;
    }
    double probe = 0.0;
    // One probe of b is enough for both sides and for the whole loop, since the types were found
    // equal above. The later reads can therefore ignore the result.
    if (!readElement(b, 0, &probe)) {
        const auto code = b->getType().code;
        if (printsErrors && code != halide_type_int && code != halide_type_uint && code != halide_type_float) {
            KVX_ERROR("unsupported data type.\n");
        }
        return false;
    }
    float scale = 1.0f;
    // Measures each difference against the largest magnitude in b. With b = {100, 0.1}, a = {100,
    // 0.15} and tolerance 0.001, the second element passes as 0.05 / 100 = 0.0005; on its own it
    // would give 0.5 and fail.
    if (overall) {
        double largest = 0.0;
        for (int64_t i = 0; i < count; ++i) {
            double v = 0.0;
            readElement(b, i, &v);
            if (fabs(v) > largest) {
                largest = fabs(v);
            }
        }
        scale = (float)largest;
    }
    const float kEpsilon = 1.1920929e-07f;
    for (int64_t i = 0; i < count; ++i) {
        double va = 0.0, vb = 0.0;
        readElement(a, i, &va);
        readElement(b, i, &vb);
        // The comparison is done in float, so integers above 2^24 that differ by 1 can come out
        // equal.
        const float fa = (float)va, fb = (float)vb;
        // Two infinities match whatever their signs; subtracting equal ones would give NaN.
        if (isinf(fa) && isinf(fb)) {
            continue;
        }
        // Skips pairs that are both close to zero, where the division below could be 0 / 0 or blow
        // up a tiny difference.
        if (fabsf(fa) < kEpsilon && fabsf(fb) < kEpsilon) {
            continue;
        }
        // With b = 200 and a = 200.1, the result is about 0.0005. If the divisor is 0 and a is
        // not, it is infinite and fails any finite tolerance.
        const float diff = fabsf(fa - fb) / (overall ? scale : fabsf(fb));
        if (diff > tolerance) {
            if (printsErrors) {
                KVX_ERROR("%d: %f != %f\n", (int)i, fa, fb);
            }
            return false;
        }
    }
    return true;
}

} // namespace VostraKVX
