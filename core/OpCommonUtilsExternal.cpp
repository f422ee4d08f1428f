/*
 * Fills in operator data that a model keeps in an external file. To create an execution, the op is
 * unpacked into a mutable object, its weights are read in from the file or its file path is
 * recorded, and it is packed again into a new flatbuffer for the backend. When the execution goes
 * on pointing into that buffer, ownership passes to the caller through tmpstore. The other entry
 * points copy external bytes straight into memory the caller supplies. In each case a range is
 * checked against the file size before it is read, and a failure is reported through the return
 * value.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <vector>
#include <VostraKVX/KVXDefine.h>
#include "core/Backend.hpp"
#include "core/Command.hpp"
#include "core/ConstantData.hpp"
#include "core/FileLoader.hpp"
#include "core/OpCommonUtils.hpp"

namespace VostraKVX {

namespace {

// Sequential reads of external fields from a start offset. Each range is checked
// against the file before its destination is allocated, and no read writes more
// than its destination holds.
class ExternalReader {
public:
    // Both pointers are borrowed and must outlive the reader.
    ExternalReader(FileLoader* loader, const Op* op) : mLoader(loader), mOp(op) {
    }
    // Must succeed before any read or skip: until then the file size is 0, and that is what ranges
    // are checked against.
    bool open(int64_t start) {
        mPosition = start;
        return externalFileSize(mLoader, mOp, mFileSize);
    }
    bool skip(int64_t length) {
        if (!_check(length, SIZE_MAX)) {
            return false;
        }
        mPosition += length;
        return true;
    }
    // Reads min(length, dstBytes) bytes; a length above `capacity` is refused.
    bool read(void* dst, size_t dstBytes, int64_t length, size_t capacity = SIZE_MAX) {
        if (!_check(length, capacity)) {
            return false;
        }
        // The length is compared as unsigned 64-bit and narrowed only when it is the smaller
        // value, so the narrowing cannot cut it.
        size_t bytes = (uint64_t)length < dstBytes ? (size_t)length : dstBytes;
        bool ok = true;
        // Zero bytes need neither a seek nor a read, so an empty field succeeds without touching
        // the file.
        if (bytes > 0) {
            ok = mLoader->offset((long)mPosition) && mLoader->read((char*)dst, (long)bytes);
        }
        // Moves by the declared length, not by the bytes copied, so the next field starts in the
        // right place. A 10-byte field read into two floats copies 8 bytes and still advances 10.
        mPosition += length;
        if (!ok) {
            KVX_ERROR("Short read of external data of op %s from \"%s\"\n", opNameForMessage(mOp),
                      mLoader->path().c_str());
        }
        return ok;
    }
    // length / sizeof(T) elements from length bytes.
    template <typename T>
    bool readVector(std::vector<T>& dst, int64_t length) {
        // Checked here as well as in read(), because the resize below would otherwise allocate
        // whatever length the model claims.
        if (!_check(length, SIZE_MAX)) {
            return false;
        }
        // Rounds down to whole elements: 10 bytes of float give 2 elements, and read() passes over
        // the last 2 bytes.
        dst.resize((size_t)length / sizeof(T));
        return read(dst.data(), dst.size() * sizeof(T), length);
    }

private:
    // Tests the range that starts at the current position. It does not move the position, so it
    // can run twice for one field.
    bool _check(int64_t length, size_t capacity) {
        return checkExternalRange(mOp, mLoader->path(), mPosition, length, mFileSize, capacity);
    }
    FileLoader* mLoader;
    const Op* mOp;
    int64_t mPosition = 0;
    size_t mFileSize = 0;
};

// Returns the offset-and-lengths list of the op, or null when its type has none here. A type added
// to this switch also needs a case in createExecutionWithExternal, whose default branch treats the
// op as a layer norm.
const flatbuffers::Vector<int64_t>* _externalList(const Op* op) {
    // A parameter type may be named without its table.
    if (op->param() == nullptr) {
        return nullptr;
    }
    switch (op->param_type()) {
        case OpParameter_Convolution2DParam:
            return op->param_as_Convolution2DParam()->external();
        case OpParameter_ScaleParam:
            return op->param_as_ScaleParam()->external();
        case OpParameter_LayerNormParam:
            return op->param_as_LayerNormParam()->external();
        default:
            return nullptr;
    }
}

// A bias of zeros is sized by the model alone; keep it to what a real layer can have.
constexpr int kMaxZeroBias = 1 << 24;

// The list holds the start offset, then byte lengths in file order: weights, then bias for a plain
// convolution or scales for a quantized one, then for the quantized one bias and dense indexes.
// With {100, 64, 16, 16}, a quantized op has weights at 100, scales at 164 and bias at 180.
bool _fillConvolution(ExternalReader& reader, const std::vector<int64_t>& e, const std::string& loaderPath,
                      OpT* opT, const Op* op) {
    auto conv = opT->param.AsConvolution2DParam();
    int64_t second = e.size() > 2 ? e[2] : 0;
    // A list without a third entry gives length 0 here, which leaves the bias empty.
    if (conv->quantizedWeights == nullptr) {
        return reader.readVector(conv->weight, e[1]) && reader.readVector(conv->bias, second);
    }
    auto quan = conv->quantizedWeights.get();
    if (conv->sparse == nullptr && quan->inputScale == 0.0f) {
        // The convolution reads its encoded weights and scales from the file itself.
        opT->externalPath = loaderPath;
        // Skipping still checks both ranges against the file and brings the position to the bias,
        // which is read here in either case.
        if (!reader.skip(e[1]) || !reader.skip(second)) {
            return false;
        }
    } else {
        // A zero length keeps the encoded weights already in the op; readVector would resize them
        // to nothing.
        if (e[1] != 0 && !reader.readVector(quan->encodedWeights, e[1])) {
            return false;
        }
        if (!reader.readVector(quan->scales, second)) {
            return false;
        }
    }
    if (conv->bias.empty() && e.size() > 3) {
        // A length below 1 means that no bias is stored, so zeros are made, one per output
        // channel.
        if (e[3] < 1) {
            int count = conv->common == nullptr ? 0 : conv->common->outputCount;
            if (count < 0 || count > kMaxZeroBias) {
                KVX_ERROR("Invalid output count %d of op %s\n", count, opNameForMessage(op));
                return false;
            }
            conv->bias.assign((size_t)count, 0.0f);
        } else if (!reader.readVector(conv->bias, e[3])) {
            return false;
        }
    }
    if (quan->denseIndexes.empty() && e.size() >= 5) {
        if (!reader.readVector(quan->denseIndexes, e[4])) {
            return false;
        }
    }
    return true;
}

// The number of scales read fixes the size of the bias. With 16 bytes of scales there are 4
// floats, so a bias of 8 bytes fills the first two and one of 20 bytes is refused.
bool _fillScale(ExternalReader& reader, const std::vector<int64_t>& e, OpT* opT, const Op* op) {
    auto scale = opT->param.AsScaleParam();
    if (!reader.readVector(scale->scaleData, e[1])) {
        return false;
    }
    if (e.size() > 2) {
        // One bias per channel, like the scales: a longer bias is refused.
        scale->biasData.resize(scale->scaleData.size());
        size_t bytes = scale->biasData.size() * sizeof(float);
        return reader.read(scale->biasData.data(), bytes, e[2], bytes);
    }
    return true;
}

bool _fillLayerNorm(ExternalReader& reader, const std::vector<int64_t>& e, OpT* opT, const Op* op) {
    auto norm = opT->param.AsLayerNormParam();
    if (!reader.readVector(norm->gamma, e[1])) {
        return false;
    }
    norm->beta.resize(norm->gamma.size());
    size_t bytes = norm->beta.size() * sizeof(float);
    // A missing beta length counts as 0: nothing is read, and the elements added by the resize
    // stay zero.
    return reader.read(norm->beta.data(), bytes, e.size() > 2 ? e[2] : 0, bytes);
}

// A constant read from its own file at every run gets the path resolved beside
// the model; the execution keeps pointing into the rebuilt op.
Execution* _createWithResolvedPath(Backend* backend, const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs, const Op* op, FileLoader* externalFile,
                                   std::shared_ptr<BufferStorage>& tmpstore) {
    std::string path;
    if (!resolveOpExternalPath(externalFile, op, path)) {
        return nullptr;
    }
    std::unique_ptr<OpT> opT(op->UnPack());
    opT->externalPath = path;
    flatbuffers::FlatBufferBuilder builder(1024);
    builder.Finish(Op::Pack(builder, opT.get()));
    // The op passed here lies inside the builder's buffer, so the builder must not be changed or
    // destroyed while the execution can still use it.
    auto execution = backend->onCreate(inputs, outputs, flatbuffers::GetRoot<Op>(builder.GetBufferPointer()));
    if (execution != nullptr) {
        auto storage = std::make_shared<BufferStorage>();
        size_t size = 0;
        size_t offset = 0;
        // Hands over the same allocation without moving it, so pointers the execution took stay
        // valid. The builder fills its buffer from the end, hence the offset to where the data
        // begins. Without an execution, the builder frees the buffer itself.
        storage->storage = builder.ReleaseRaw(size, offset);
        storage->allocatedSize = size;
        storage->offset = offset;
        tmpstore = storage;
    }
    return execution;
}

} // namespace

Execution* OpCommonUtils::createExecutionWithExternal(Backend* backend, const std::vector<Tensor*>& inputs,
                                                      const std::vector<Tensor*>& outputs, const Op* op,
                                                      FileLoader* externalFile,
                                                      std::shared_ptr<BufferStorage>& tmpstore) {
    if (op->param_type() == OpParameter_Blob && op->externalPath() != nullptr) {
        return _createWithResolvedPath(backend, inputs, outputs, op, externalFile, tmpstore);
    }
    auto list = _externalList(op);
    // An offset without a length describes no data, so the op is passed on unchanged.
    if (list == nullptr || list->size() < 2) {
        return backend->onCreate(inputs, outputs, op);
    }
    if (externalFile == nullptr) {
        KVX_ERROR("Can't rebuild external op because external is nullptr\n");
        KVX_ERROR("Rebuild External Op failed\n");
        return nullptr;
    }
    // Declared in this scope so that a loader placed in it lives until the reader has finished.
    std::unique_ptr<FileLoader> owned;
    auto loader = selectExternalLoader(externalFile, op, owned);
    if (loader == nullptr) {
        KVX_ERROR("Rebuild External Op failed\n");
        return nullptr;
    }
    std::vector<int64_t> e(list->begin(), list->end());
    ExternalReader reader(loader, op);
    if (!reader.open(e[0])) {
        KVX_ERROR("Rebuild External Op failed\n");
        return nullptr;
    }
    std::unique_ptr<OpT> opT(op->UnPack());
    bool ok = false;
    switch (op->param_type()) {
        case OpParameter_Convolution2DParam:
            ok = _fillConvolution(reader, e, loader->path(), opT.get(), op);
            break;
        case OpParameter_ScaleParam:
            ok = _fillScale(reader, e, opT.get(), op);
            break;
        // Only layer norm is left, since _externalList returned a list for just three types.
        default:
            ok = _fillLayerNorm(reader, e, opT.get(), op);
            break;
    }
    if (!ok) {
        KVX_ERROR("Rebuild External Op failed\n");
        return nullptr;
    }
    flatbuffers::FlatBufferBuilder builder(1024);
    builder.Finish(Op::Pack(builder, opT.get()));
    // Packing copied the loaded data into the builder; freeing the unpacked op now avoids holding
    // the weights twice while the execution is created.
    opT.reset();
    auto rebuilt = flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    auto execution = backend->onCreate(inputs, outputs, rebuilt);
    if (execution == nullptr || op->param_type() != OpParameter_Convolution2DParam) {
        // Other executions copy what they need while they are created.
        return execution;
    }
    // The clone is made against the original op. When it succeeds, tmpstore stays untouched and
    // the rebuilt buffer is freed on return, so the clone must not refer to it.
    Execution* copy = nullptr;
    if (execution->onClone(backend, op, &copy) && copy != nullptr) {
        delete execution;
        return copy;
    }
    // The execution keeps pointing into the rebuilt op: the caller keeps it alive.
    auto storage = std::make_shared<BufferStorage>();
    size_t size = 0;
    size_t offset = 0;
    storage->storage = builder.ReleaseRaw(size, offset);
    storage->allocatedSize = size;
    storage->offset = offset;
    tmpstore = storage;
    return execution;
}

// external holds a start offset followed by one byte length per address, so it needs addrs.size()
// + 1 entries. The pieces lie back to back: {100, 16, 8} puts the first at 100 and the second at
// 116.
bool OpCommonUtils::loadExternalDatas(FileLoader* fileloader, std::vector<char*> addrs, const int64_t* external,
                                      const std::vector<size_t>& sizes) {
    size_t fileSize = 0;
    if (!externalFileSize(fileloader, nullptr, fileSize)) {
        return false;
    }
    // Check every range before the first read, so a refused list changes nothing.
    int64_t position = external[0];
    for (size_t i = 0; i < addrs.size(); ++i) {
        // An address without a matching size gets capacity 0.
        size_t capacity = i < sizes.size() ? sizes[i] : 0;
        if (!checkExternalRange(nullptr, fileloader->path(), position, external[i + 1], fileSize, capacity)) {
            return false;
        }
        position += external[i + 1];
    }
    // One seek is enough, as each read continues where the previous one ended. A short read,
    // unlike a refused range, can leave earlier destinations already filled.
    if (!fileloader->offset((long)external[0])) {
        KVX_ERROR("Can't seek in external file \"%s\"\n", fileloader->path().c_str());
        return false;
    }
    for (size_t i = 0; i < addrs.size(); ++i) {
        if (!fileloader->read(addrs[i], (long)external[i + 1])) {
            KVX_ERROR("Short read of external data from \"%s\"\n", fileloader->path().c_str());
            return false;
        }
    }
    return true;
}

// Fills ptr, which holds size bytes, from the external file or from the data inside the op. An op
// without a blob parameter counts as success and leaves ptr as it was.
bool OpCommonUtils::loadBlobData(FileLoader* loader, const Op* op, char* ptr, int size) {
    auto blob = op->param_as_Blob();
    if (blob == nullptr) {
        return true;
    }
    auto ext = blob->external();
    if (ext != nullptr && ext->size() > 1) {
        std::unique_ptr<FileLoader> owned;
        auto file = selectExternalLoader(loader, op, owned);
        if (file == nullptr) {
            return false;
        }
        size_t fileSize = 0;
        if (!externalFileSize(file, op, fileSize)) {
            return false;
        }
        int64_t offset = ext->Get(0);
        int64_t length = ext->Get(1);
        // A negative size becomes capacity 0, since a direct cast to size_t would turn it into a
        // huge one.
        if (!checkExternalRange(op, file->path(), offset, length, fileSize, size < 0 ? 0 : (size_t)size)) {
            return false;
        }
        if (length > 0 && !(file->offset((long)offset) && file->read(ptr, (long)length))) {
            KVX_ERROR("Short read of external data of op %s from \"%s\"\n", opNameForMessage(op), file->path().c_str());
            return false;
        }
        return true;
    }
    const void* source = nullptr;
    size_t bytes = 0;
    // Picks the array that stores this data type and its length in bytes. A missing array or an
    // unlisted type leaves source null, so nothing is copied and the result is still true.
    switch (blob->dataType()) {
        case DataType_FLOAT:
            if (blob->float32s() != nullptr) {
                source = blob->float32s()->data();
                bytes = blob->float32s()->size() * sizeof(float);
            }
            break;
        case DataType_INT32:
        case DataType_BOOL: // held as 32-bit integers, like its tensor
            if (blob->int32s() != nullptr) {
                source = blob->int32s()->data();
                bytes = blob->int32s()->size() * sizeof(int32_t);
            }
            break;
        case DataType_UINT8:
        case DataType_QUINT8:
        case DataType_BFLOAT16:
            if (blob->uint8s() != nullptr) {
                source = blob->uint8s()->data();
                bytes = blob->uint8s()->size();
            }
            break;
        case DataType_INT8:
            if (blob->int8s() != nullptr) {
                source = blob->int8s()->data();
                bytes = blob->int8s()->size();
            }
            break;
        default:
            break;
    }
    // Copies the smaller of the two sizes: 3 floats into a 16-byte destination write 12 bytes and
    // leave the last 4 as they were.
    if (source != nullptr && size > 0) {
        ::memcpy(ptr, source, bytes < (size_t)size ? bytes : (size_t)size);
    }
    return true;
}

} // namespace VostraKVX
