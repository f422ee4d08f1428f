/*
 * Implements the CPU backend: it creates executions for operators, gives tensors their memory and
 * copies tensors between layouts and element types. Dynamic memory is planned: between
 * onResizeBegin and onResizeEnd acquisitions go to the current allocator, the end of the resize
 * computes its plan, and addresses are settled when the plan is applied at the start of a run or
 * copy. The outcome of that step is kept in mPlanStatus. Two dynamic allocators can exist, each
 * paired with its own resize cache, and onSwitchDynamicAllocator selects both together.
 */
#include "backend/cpu/CPUBackend.hpp"
#include <VostraKVX/KVXDefine.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include "backend/cpu/CPUOpRegistry.hpp"
#include "backend/cpu/CPUResizeCache.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTensorConverter.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/kernels/CPUInt8KernelTable.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/QuantizeScalar.hpp"
#include "core/CheckedMath.hpp"
#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Nothing here keeps a raw allocator alive, so the caller must see that it outlives this object.
CPUMemObj::CPUMemObj(BufferAllocator* allocator, MemChunk chunk, size_t size)
    : mAllocator(allocator), mChunk(chunk), mSize(size) {
}

// Members are initialized in the order of their declaration: mAllocator reads the pointer before
// mKeepAlive takes it over. Declaring mKeepAlive first would leave mAllocator null and the chunk
// would not be freed.
CPUMemObj::CPUMemObj(std::shared_ptr<BufferAllocator> allocator, MemChunk chunk, size_t size)
    : mAllocator(allocator.get()), mKeepAlive(std::move(allocator)), mChunk(chunk), mSize(size) {
}

CPUMemObj::~CPUMemObj() {
    // mKeepAlive is destroyed after this body, so the allocator still exists for the call.
    if (mAllocator != nullptr) {
        mAllocator->free(mChunk);
    }
}

namespace {

// Quantization attributes alone are not enough: a tensor may carry them while its data is still
// stored as float.
inline bool _isQuantizedInt8(const Tensor* tensor) {
    auto des = TensorUtils::getDescribe(tensor);
    return des->quantization != nullptr && des->dataType == DataType_INT8;
}

inline bool _sameElementType(halide_type_t a, halide_type_t b) {
    return a.code == b.code && a.bits == b.bits && a.lanes == b.lanes;
}

// A scalar has no last axis and counts as extent 1.
inline int _lastExtent(const Tensor* tensor) {
    int dims = tensor->dimensions();
    return dims == 0 ? 1 : tensor->length(dims - 1);
}

// Float <-> 8-bit through a tensor's quantization: the cast's rule,
// q = round(x / scale + zero) saturated and clamped to [min, max]; x = (q - zero) * scale.
void _castByQuantization(const Tensor* src, Tensor* dst, int64_t count, bool toInt8, const QuantAttributes& q) {
    if (toInt8) {
        // With scale 0.5 and zero 10, the value 3 becomes 3 * 2 + 10 = 16, and the branch below
        // turns 16 back into (16 - 10) * 0.5 = 3.
        float multiplier = kvxInverseScale(q.scale);
        int lo = (int)q.min;
        int hi = (int)q.max;
        auto s = src->host<float>();
        auto d = dst->host<int8_t>();
        for (int64_t i = 0; i < count; ++i) {
            d[i] = kvxQuantizeInt8(s[i] * multiplier + q.zero, lo, hi);
        }
        return;
    }
    // The subtraction is done in int, since a difference such as -128 - 127 does not fit 8 bits.
    int zero = (int)q.zero;
    auto s = src->host<int8_t>();
    auto d = dst->host<float>();
    for (int64_t i = 0; i < count; ++i) {
        d[i] = (float)((int)s[i] - zero) * q.scale;
    }
}

} // namespace

CPUBackend::CPUBackend(CPURuntime* runtime, int precisionMode, int memoryMode, KVXForwardType type)
    : Backend(type), mRuntime(runtime), mPrecisionMode(precisionMode), mMemoryMode(memoryMode) {
    // A backend made outside the engine's registration still finds its kernels.
    KVXInitCPUKernelTable();
    mCoreFunctions = KVXGetCPUKernelTable();
    mInt8CoreFunctions = KVXGetCPUInt8KernelTable();
    // Allocators left pending in the runtime are shared with this backend. Otherwise it makes its
    // own, and only the first: the second is created when onSwitchDynamicAllocator asks for it.
    if (runtime->mPendingDynamicAllocators != nullptr) {
        mDynamicAllocators = runtime->mPendingDynamicAllocators;
    } else {
        mDynamicAllocators.reset(new DynamicAllocators);
        mDynamicAllocators->first.reset(runtime->createDynamicAllocator(0));
        mDynamicAllocators->current = mDynamicAllocators->first.get();
    }
    mStaticAllocator = runtime->mStaticAllocator;
    // One cache per dynamic allocator index, so that switching allocators does not mix the copies
    // of two plans.
    for (int i = 0; i < 2; ++i) {
        mResizeCaches.emplace_back(new CPUResizeCache);
    }
    mCurrentCache = mResizeCaches[0].get();
}

CPUBackend::~CPUBackend() {
    // Copies still holding memory give it back while the allocators live.
    for (auto& cache : mResizeCaches) {
        cache->reset();
    }
    mResizeCaches.clear();
    mStaticAllocator.reset();
    mDynamicAllocators.reset();
}

Execution* CPUBackend::onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                const Op* op) {
    if (op == nullptr) {
        KVX_ERROR("Don't support type [%s], %s\n", "", "");
        return nullptr;
    }
    OpType type = op->type();
    // Refused without a message, before any creator is looked up.
    if (type == OpType_BatchNorm) {
        return nullptr;
    }
    // A type whose creator names an 8-bit counterpart is created as that one for
    // an output of 8-bit levels (the outputs decide, not the inputs).
    if (!outputs.empty() && outputs[0] != nullptr && _isQuantizedInt8(outputs[0])) {
        // A negative form means there is no 8-bit counterpart and the type stays. Once replaced,
        // the new type is used for the creator, the input check and the element types alike.
        int form = findOpQuantUse((int)type).int8Form;
        if (form >= 0) {
            type = (OpType)form;
        }
    }
    auto creator = findCPUCreator(type);
    if (creator == nullptr) {
        auto name = op->name();
        KVX_ERROR("Don't support type [%s], %s\n", EnumNameOpType(type), name != nullptr ? name->c_str() : "");
        return nullptr;
    }
    // Every operator but the geometry's own region copies and loops reads input 0 and
    // writes output 0 (constants only write); a model may give one none, and its
    // creator must not be asked.
    const bool constant = type == OpType_Const || type == OpType_TrainableParam;
    // Constants are excused from having an input but still need an output, while Raster and While
    // skip the whole test.
    if (type != OpType_Raster && type != OpType_While &&
        ((!constant && (inputs.empty() || inputs[0] == nullptr)) || outputs.empty() || outputs[0] == nullptr)) {
        auto name = op->name();
        KVX_ERROR("Can't create %s %s: it needs an input and an output\n", EnumNameOpType(type),
               name != nullptr ? name->c_str() : "");
        return nullptr;
    }
    bool isOutput = false;
    int index     = 0;
    // On refusal isOutput and index are filled in to point at the offending tensor, which the
    // message then names.
    if (!cpuTakesElementTypes(findCPUElementTypes(type), inputs, outputs, isOutput, index)) {
        auto name   = op->name();
        auto tensor = isOutput ? outputs[index] : inputs[index];
        KVX_ERROR("Can't create %s %s: its %s %d is %s, a type its CPU execution does not take\n", EnumNameOpType(type),
               name != nullptr ? name->c_str() : "", isOutput ? "output" : "input", index,
               cpuElementTypeName(cpuElementTypeOf(tensor)));
        return nullptr;
    }
    return creator->onCreate(inputs, outputs, op, this);
}

// The result is either the object the tensor already holds or a new one that nobody owns yet, so a
// caller has to tell them apart before taking ownership.
CPUMemObj* CPUBackend::allocBuffer(size_t size, const Tensor* dest, StorageType storageType) {
    auto origin = TensorUtils::getDescribeOrigin(dest);
    if (origin->memory.get() != nullptr) {
        auto current = dynamic_cast<CPUMemObj*>(origin->memory.get());
        // Memory that is large enough is kept, so shrinking a tensor neither allocates again nor
        // moves it.
        if (current != nullptr && current->size() >= size) {
            return current;
        }
        // Dropping the old memory first returns its chunk before the new request is made, unless
        // something else still refers to it.
        origin->memory.reset();
    }
    if (size == 0) {
        KVX_PRINT("Acquire buffer size = %lu\n", (unsigned long)size);
        return nullptr;
    }
    std::shared_ptr<BufferAllocator> allocator;
    bool dynamic = false;
    switch (storageType) {
        case STORAGE_STATIC:
            allocator = mStaticAllocator;
            break;
        case STORAGE_DYNAMIC:
        case STORAGE_DYNAMIC_EXCLUSIVE:
            // current is a raw pointer. It is matched to its owning shared pointer here so that
            // the new memory object can keep the allocator alive.
            allocator = mDynamicAllocators->current == mDynamicAllocators->second.get() ? mDynamicAllocators->second
                                                                                         : mDynamicAllocators->first;
            dynamic = true;
            break;
        default:
            break;
    }
    MemChunk chunk;
    if (allocator != nullptr) {
        chunk = allocator->alloc(size, storageType == STORAGE_DYNAMIC_EXCLUSIVE, 0);
    }
    if (chunk.invalid()) {
        KVX_ERROR("Alloc buffer error for cpu backend\n");
        return nullptr;
    }
    auto obj = new CPUMemObj(allocator, chunk, size);
    // The tensor is tied to its chunk because a dynamic chunk may not have an address yet; static
    // storage is not tied.
    if (dynamic) {
        chunk.attach(const_cast<Tensor*>(dest));
    }
    auto tensor = const_cast<Tensor*>(dest);
    // A planned chunk has its address only once its plan is applied; until then
    // the tensor must not keep an address of an earlier plan.
    bool addressed = chunk.node == nullptr || chunk.node->base != nullptr;
    tensor->buffer().host = addressed ? chunk.ptr() : nullptr;
    // Recorded for onHoldsShape, which compares it with what a later shape needs.
    TensorUtils::getDescribeOrigin(dest)->heldBytes = (int64_t)size;
    TensorUtils::getDescribe(dest)->backendWord = 0;
    return obj;
}

Backend::MemObj* CPUBackend::onAcquireMemory(const Tensor* tensor, StorageType storageType) {
    if (tensor == nullptr) {
        return nullptr;
    }
    int64_t size = getTensorSize(tensor, true);
    // getTensorSize reports overflow as -1, which must be caught before the cast to size_t would
    // turn it into a huge request.
    if (size < 0 || size > kMaxTensorBytes) {
        KVX_ERROR("Can't allocate tensor %p: its byte size overflows or exceeds %lld\n", (const void*)tensor,
               (long long)kMaxTensorBytes);
        KVX_ERROR("Alloc buffer error for cpu backend\n");
        return nullptr;
    }
    return allocBuffer((size_t)size, tensor, storageType);
}

void CPUBackend::onResizeBegin() {
    // Copies left by a resize that never ended give their memory back while the
    // plan they came from still exists.
    mCurrentCache->reset();
    // Only the current allocator starts over; a plan made with the other one stays in place.
    mDynamicAllocators->current->reset();
}

ErrorCode CPUBackend::onResizeEnd() {
    // The cached copies are released before the plan is computed, while giving them back can still
    // influence it.
    mCurrentCache->release();
    return mDynamicAllocators->current->compute();
}

ErrorCode CPUBackend::_applyPlans() const {
    // Tensors may be planned in either allocator, so both plans are applied even if the first
    // fails. The first error is the one returned and remembered.
    auto code = mDynamicAllocators->first->apply();
    if (mDynamicAllocators->second != nullptr) {
        auto second = mDynamicAllocators->second->apply();
        if (code == ERROR_NONE) {
            code = second;
        }
    }
    mPlanStatus = code;
    if (code != ERROR_NONE) {
        KVX_ERROR("Apply memory plan error for cpu backend\n");
    }
    return code;
}

void CPUBackend::onExecuteBegin() const {
    // This method returns nothing, so a failed plan shows only through planStatus(), which
    // executions have to consult.
    _applyPlans();
    // onExecuteEnd repeats this test and passes the same thread number to close the pool, so
    // neither value may change in between.
    if (mRuntime->mTaskIndex >= 0) {
        ThreadPool::active(mRuntime->mThreadNumber);
        mRuntime->mThreadOpen = true;
    }
    mRuntime->bindCores();
}

void CPUBackend::onExecuteEnd() const {
    if (mRuntime->mTaskIndex >= 0) {
        ThreadPool::deactive(mRuntime->mThreadNumber);
        mRuntime->mThreadOpen = false;
    }
}

Runtime* CPUBackend::ownerRuntime() {
    return mRuntime;
}

bool CPUBackend::onSwitchDynamicAllocator(int index, int maxIndex) {
    // At most two allocators are supported. A request outside that range changes nothing.
    if (maxIndex > 2 || (index != 0 && index != 1)) {
        return false;
    }
    auto& allocators = *mDynamicAllocators;
    // Announcing two passes creates the second allocator at once, even when index 0 is the one
    // selected.
    if ((maxIndex == 2 || index == 1) && allocators.second == nullptr) {
        allocators.second.reset(mRuntime->createDynamicAllocator(1));
    }
    if (index == 1) {
        allocators.current = allocators.second.get();
    } else {
        // Selecting index 0 also releases the runtime's first dynamic buffer, taken from the
        // memory-mapped set if there is one. Selecting index 1 releases nothing.
        auto& buffers = mRuntime->mMmapDynamicBuffers.empty() ? mRuntime->mDynamicBuffers : mRuntime->mMmapDynamicBuffers;
        buffers[0]->release();
        allocators.current = allocators.first.get();
    }
    // Only selected: the next resize's begin empties what it kept from an earlier pass.
    mCurrentCache = mResizeCaches[index].get();
    return true;
}

bool CPUBackend::onReleaseDynamicBuffers() {
    // Later static requests go to the saved allocator. Memory already handed out by allocBuffer
    // stays valid, as its object holds a reference to the allocator it came from.
    if (mRuntime->mSavedStaticAllocator != nullptr) {
        mStaticAllocator = mRuntime->mSavedStaticAllocator;
    }
    // As in the destructor, cached copies go before the allocator memory they may still hold.
    mCurrentCache->reset();
    mDynamicAllocators->current->release(true);
    return true;
}

void CPUBackend::onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const {
    // The result is dropped; a caller that must know whether data arrived uses
    // onCopyBufferChecked.
    onCopyBufferChecked(srcTensor, dstTensor);
}

bool CPUBackend::onHoldsShape(const Tensor* tensor) const {
    auto origin = TensorUtils::getDescribeOrigin(tensor);
    // Caller-made host tensors are as large as their shape; memory of another
    // origin is not known here.
    const auto kind = TensorUtils::getDescribe(tensor)->storageKind;
    // A negative heldBytes means no size was recorded, and the shape is then taken as held.
    if (kind != TensorDescribe::MEMORY_FROM_BACKEND || origin->heldBytes < 0) {
        return true;
    }
    // A float tensor allocated as {1, 3, 8, 8} in a plain layout holds 768 bytes. Reshaped to {1,
    // 3, 16, 8} it needs 1536 and fails until it is allocated again. An overflowing shape, -1,
    // fails too.
    const int64_t needed = getTensorSize(tensor, true);
    return needed >= 0 && needed <= origin->heldBytes;
}

// A session tensor whose pending shape outgrew its memory is neither source nor destination.
static bool _copyFits(const CPUBackend* backend, const Tensor* tensor) {
    if (backend->onHoldsShape(tensor)) {
        return true;
    }
    KVX_ERROR("Can't copy tensor %p: its shape needs %lld bytes, it holds %lld (resize the session first)\n",
           (const void*)tensor, (long long)backend->getTensorSize(tensor, true),
           (long long)TensorUtils::getDescribeOrigin(tensor)->heldBytes);
    return false;
}

bool CPUBackend::onCopyBufferChecked(const Tensor* srcTensor, const Tensor* dstTensor) const {
    if (srcTensor == nullptr || dstTensor == nullptr) {
        return false;
    }
    // Planned tensors get their addresses; over a plan that could not be
    // applied nothing is copied.
    if (_applyPlans() != ERROR_NONE) {
        return false;
    }
    if (srcTensor->dimensions() != dstTensor->dimensions() && _lastExtent(srcTensor) != 1 &&
        _lastExtent(dstTensor) != 1) {
        KVX_ERROR("srcBuffer dimension not equal to dstBuffer, can't copy buffer\n");
    }
    // This test has to follow _applyPlans, because a planned tensor has a null host until its plan
    // is applied.
    if (srcTensor->buffer().host == nullptr || dstTensor->buffer().host == nullptr) {
        return false;
    }
    if (!_copyFits(this, srcTensor) || !_copyFits(this, dstTensor)) {
        return false;
    }
    auto dstDes = TensorUtils::getDescribe(dstTensor);
    auto srcDes = TensorUtils::getDescribe(srcTensor);
    const int srcType = getDataType(srcTensor);
    // A quantized destination needs a source of the same stored type, any other destination a
    // source that counts as float. Unquantized integers count as float here as well, so the
    // element types are compared separately: an int32 source for a float destination gets this far
    // and is refused below.
    const bool typesMatch = dstDes->quantization != nullptr ? dstDes->dataType == srcType : srcType == DataType_FLOAT;
    std::unique_ptr<Tensor> temp;
    const Tensor* source = srcTensor;
    if (typesMatch) {
        if (!_sameElementType(srcTensor->getType(), dstTensor->getType())) {
            KVX_ERROR("Input type not match session's tensor\n");
            return false;
        }
    } else {
        // The temporary keeps the source's dimension order, so the cast can run element by element
        // and the layout change is left to the converter.
        const auto dimType = OpCommonUtils::convertDimType(srcDes->format);
        // The element type the destination stores.
        std::unique_ptr<Tensor> probe(Tensor::createDevice(srcTensor->shape(), dstTensor->getType(), dimType));
        if (dstDes->quantization != nullptr && dstDes->dataType != DataType_FLOAT) {
            probe->setType(dstDes->dataType);
        }
        const halide_type_t tempType = probe->getType();
        const bool srcInt8 = _isQuantizedInt8(srcTensor);
        // Two casts exist: 8-bit levels to 32-bit float, and 32-bit float to int8. Other
        // combinations go on only if their elements have equal size, such as an unquantized int8
        // source for a quantized int8 destination.
        const bool dequantize = srcInt8 && tempType.code == halide_type_float && tempType.bits == 32;
        const bool quantize = !srcInt8 && tempType.code == halide_type_int && tempType.bits == 8 &&
                              srcTensor->getType().code == halide_type_float && srcTensor->getType().bits == 32;
        if (dequantize || quantize) {
            temp.reset(Tensor::create(srcTensor->shape(), tempType, nullptr, dimType));
            if (temp == nullptr || temp->host<void>() == nullptr) {
                KVX_ERROR("Error in CPUBackend::onCopyBuffer:cast\n");
                return false;
            }
            // The quantized side's attributes describe the conversion.
            auto quant = quantize ? (dstDes->quantization != nullptr ? dstDes->quantization : srcDes->quantization)
                                  : (srcDes->quantization != nullptr ? srcDes->quantization : dstDes->quantization);
            if (quant == nullptr) {
                KVX_ERROR("Error in CPUBackend::onCopyBuffer:cast\n");
                return false;
            }
            // The format is set before the converter sees the temporary, which would otherwise be
            // read in the wrong layout. The count passed to the cast includes the channel padding
            // of a packed source.
            TensorUtils::getDescribe(temp.get())->format = srcDes->format;
            _castByQuantization(srcTensor, temp.get(), getTensorSize(srcTensor, false), quantize, *quant);
            source = temp.get();
        } else if (getBytes(srcTensor) != (tempType.bits + 7) / 8) {
            // Neither a cast nor a copy of equal elements fits.
            KVX_ERROR("Input type not match session's tensor\n");
            return false;
        }
    }
    // source is the original tensor or the cast copy, and temp keeps that copy alive until the
    // conversion is done.
    auto code = CPUTensorConverter::convert(source, dstTensor, nullptr, 0, 1);
    if (code != ERROR_NONE) {
        KVX_ERROR("Error in CPUBackend::onCopyBuffer:convert\n");
        return false;
    }
    return true;
}

void* CPUBackend::onMapTensor(Tensor::MapType mtype, Tensor::DimensionType dtype, const Tensor* srcTensor) {
    if (srcTensor == nullptr) {
        return nullptr;
    }
    // Mapping hands out the tensor's own memory, so it must already look as the caller expects. An
    // 8-bit quantized tensor declared as float stores 1 byte where 4 are declared and cannot be
    // mapped; neither can one in another dimension order.
    const int declared = (srcTensor->getType().bits + 7) / 8;
    if (getBytes(srcTensor) != declared) {
        return nullptr;
    }
    if (dtype != OpCommonUtils::convertDimType(TensorUtils::getDescribe(srcTensor)->format)) {
        return nullptr;
    }
    return srcTensor->buffer().host;
}

bool CPUBackend::onUnmapTensor(Tensor::MapType mtype, Tensor::DimensionType dtype, const Tensor* dstTensor,
                               void* mapPtr) {
    if (dstTensor == nullptr) {
        return false;
    }
    // Writes went straight into the tensor, so nothing is copied back. The call merely confirms
    // that mapPtr is what mapping returns.
    return onMapTensor(mtype, dtype, dstTensor) != nullptr && mapPtr == dstTensor->buffer().host;
}

int64_t CPUBackend::getTensorSize(const Tensor* tensor, bool multiplyBytes) const {
    const int pack = mCoreFunctions->pack;
    const bool packed = TensorUtils::getDescribe(tensor)->format == KVX_DATA_FORMAT_NC4HW4;
    int64_t count = 1;
    for (int i = 0; i < tensor->dimensions(); ++i) {
        int64_t extent = tensor->length(i);
        // Packed storage fills whole groups of channels. With a pack of 4, {1, 3, 8, 8} counts as
        // {1, 4, 8, 8}: 256 elements, or 1024 bytes as float.
        if (i == 1 && packed) {
            extent = (extent + pack - 1) / pack * pack;
        }
        // Model and caller shapes: a product that overflows is no size (-1).
        if (extent < 0 || !checkedScale(count, extent)) {
            return -1;
        }
    }
    if (multiplyBytes) {
        auto des = TensorUtils::getDescribe(tensor);
        int bytes;
        // For quantized tensors the stored type decides, not the declared one, which may still say
        // float over 1-byte data.
        if (des->quantization != nullptr) {
            bytes = des->dataType == DataType_FLOAT ? 4 : 1;
        } else {
            bytes = (tensor->getType().bits + 7) / 8;
        }
        if (!checkedScale(count, bytes)) {
            return -1;
        }
    }
    return count;
}

int CPUBackend::getBytes(const Tensor* tensor) const {
    return elementBytes(tensor, mCoreFunctions);
}

int CPUBackend::elementBytes(const Tensor* tensor, const CPUKernelTable* core) {
    // Tested first because such a tensor can still declare a float type, which would give the
    // float size below.
    if (_isQuantizedInt8(tensor)) {
        return 1;
    }
    auto type = tensor->getType();
    // The table's element size stands for 32-bit floats; wider floats keep theirs.
    if (type.code == halide_type_float && type.bits == 32) {
        return core->bytes;
    }
    return (type.bits + 7) / 8;
}

int CPUBackend::getDataType(const Tensor* tensor) {
    auto des = TensorUtils::getDescribe(tensor);
    // Any unquantized tensor reports float, integer ones included, so this alone does not identify
    // the element type.
    return des->quantization != nullptr ? des->dataType : (int)DataType_FLOAT;
}

std::pair<int, int> CPUBackend::splitForThreads(int size) const {
    const int pack = mCoreFunctions->pack;
    const int threads = mRuntime->threadNumber();
    // Size 10 on 4 threads with a pack of 4 gives chunks of 4 and a count of 3, the last holding
    // 2, so users must cut it at size. The count can exceed the threads: 17 gives 5 chunks of 4.
    int chunk = ((size / threads) + pack - 1) / pack * pack;
    // With fewer elements than threads the chunk comes out as 0 and the count as 1, so callers
    // must not divide by the chunk.
    int count = chunk >= 1 ? (size + chunk - 1) / chunk : 1;
    return std::make_pair(chunk, count);
}

} // namespace VostraKVX
