/*
 * Decodes the weights of a convolution from its op, or from an external file the op names, into
 * int8 levels with per-channel scales or into floats. load() finds the encoded block, hands it to
 * the decoder its encoding asks for, adjusts the scales, and then either keeps the levels or
 * converts them to floats. The decoders consume a WeightReader front to back, so the order of
 * their reads is the format itself. getConvParameters and getConvInt8Parameters sit on top of
 * load() and choose between its result and the arrays stored plainly in the op.
 */
#include "backend/cpu/convolution/ConvolutionCommon.hpp"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <limits>
#include <string>
#include "core/ConstantData.hpp"
#include "core/FileLoader.hpp"
#include "core/GatedAllocator.hpp"
#include "shape/ConvolutionPad.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// The cursor advances only after the range check has passed, so the subtraction cannot wrap and a
// failed read leaves the position unchanged. A negative size is refused before the cast would turn
// it into a huge one.
bool MemoryLoader::read(char* dst, long size) {
    if (size < 0 || (size_t)size > mSize - mCursor) {
        return false;
    }
    if (size > 0) {
        ::memcpy(dst, mData + mCursor, (size_t)size);
    }
    mCursor += (size_t)size;
    return true;
}

namespace {

// Reads through an open file; the caller bounds the ranges by the file size.
class FileWeightReader : public WeightReader {
public:
    explicit FileWeightReader(FileLoader* loader) : mLoader(loader) {
    }
    bool read(char* dst, long size) override {
        return size == 0 || mLoader->read(dst, size);
    }

private:
    FileLoader* mLoader;
};

// Largest weight count a record can hold (its storages count in int).
constexpr uint64_t kMaxWeightCount = (uint64_t)std::numeric_limits<int>::max() - 1;

// Owns one aligned buffer, so that each early return of a decoder frees it; take() gives it up to
// the caller. allocate() overwrites the pointer without freeing, hence one allocation per object.
struct AlignedBytes {
    int8_t* data = nullptr;
    ~AlignedBytes() {
        if (data != nullptr) {
            KVXMemoryFreeAlign(data);
        }
    }
    bool allocate(size_t size, bool zero) {
        // At least one byte is requested, so a null result means failure and not an empty weight.
        data = (int8_t*)KVXMemoryAllocAlign(std::max<size_t>(size, 1), KVX_MEMORY_ALIGN_DEFAULT);
        if (data != nullptr && zero) {
            ::memset(data, 0, std::max<size_t>(size, 1));
        }
        return data != nullptr;
    }
    int8_t* take() {
        auto result = data;
        data = nullptr;
        return result;
    }
};

// Value k of b bits, most significant bit first across bytes.
inline uint32_t readBits(const uint8_t* stream, uint64_t k, int b) {
    // The bit offset is 64 bits wide because count times width can pass 32. For b = 3 and the byte
    // 10111000, value 0 is 101 = 5 and value 1 is 110 = 6.
    uint64_t bit = k * (uint64_t)b;
    uint32_t value = 0;
    for (int i = 0; i < b; ++i, ++bit) {
        value = (value << 1) | ((stream[bit >> 3] >> (7 - (bit & 7))) & 1u);
    }
    return value;
}

// Smallest width that can index the table, at least 1: a table of 5 needs 3 bits, 16 needs 4, 256
// needs 8, and a single entry still takes 1.
inline int bitsForTable(int tableSize) {
    int b = 0;
    while ((1 << b) < tableSize) {
        ++b;
    }
    return std::max(1, b);
}

// dimCount and dims; count is their product. False after "Read shape error!".
bool readShape(WeightReader* reader, bool wideShape, uint64_t& count, std::vector<int64_t>& dims) {
    uint8_t dimCount = 0;
    if (!reader->read((char*)&dimCount, 1)) {
        return false;
    }
    if (dimCount >= 5) {
        KVX_ERROR("Read shape error!\n");
        return false;
    }
    // A shape without dimensions leaves a count of 1 and an empty `dims`, which the callers handle
    // themselves.
    count = 1;
    dims.clear();
    for (int i = 0; i < dimCount; ++i) {
        int64_t extent = 0;
        if (wideShape) {
            int32_t v = 0;
            if (!reader->read((char*)&v, 4)) {
                return false;
            }
            extent = v;
        } else {
            // The narrow form is unsigned, so extents up to 65535 fit; the wide one is signed and
            // needs the negative check below.
            uint16_t v = 0;
            if (!reader->read((char*)&v, 2)) {
                return false;
            }
            extent = v;
        }
        if (extent < 0) {
            KVX_ERROR("Read shape error!\n");
            return false;
        }
        dims.push_back(extent);
        count *= (uint64_t)extent;
        // Tested after each factor: the running count and the next extent are both below 2^31
        // here, so their product cannot overflow 64 bits before it is checked.
        if (count > kMaxWeightCount) {
            KVX_ERROR("Read shape error!\n");
            return false;
        }
    }
    return true;
}

// A full table of 256 entries does not fit the size byte and is stored as 0.
inline int tableSizeOf(uint8_t stored) {
    return stored == 0 ? 256 : stored;
}

// The table of quantized levels: its stored size byte, then its values.
// Returns its size (1 to 256), 0 when the model ends before it does.
int readValueTable(WeightReader* reader, ConvolutionCommon::Int8Common* record) {
    uint8_t tableByte = 0;
    if (!reader->read((char*)&tableByte, 1)) {
        return 0;
    }
    const int tableSize = tableSizeOf(tableByte);
    record->valueTable.resize(tableSize);
    return reader->read((char*)record->valueTable.data(), tableSize) ? tableSize : 0;
}

// Saturates: the model's minimums and scales may give any float, NaN included.
inline int roundHalfAway(float v) {
    if (!(v == v)) {
        return 0;
    }
    // Halves move away from zero: 2.5 gives 3 and -2.5 gives -3. The bounds are compared as floats
    // because converting an out-of-range float to int is undefined.
    const float r = v >= 0.0f ? floorf(v + 0.5f) : -floorf(-v + 0.5f);
    return r >= 2147483648.0f ? INT_MAX : (r <= -2147483648.0f ? INT_MIN : (int)r);
}

// Sparse block: unstored weights take each channel's zero level.
int8_t* readSparseQuantizedWeights(WeightReader* reader, size_t* length, ConvolutionCommon::Int8Common* record,
                                   bool wideShape) {
    uint64_t count = 0;
    std::vector<int64_t> dims;
    if (!readShape(reader, wideShape, count, dims)) {
        return nullptr;
    }
    AlignedBytes weights;
    if (!weights.allocate((size_t)count, true)) {
        KVX_ERROR("Not enought memory\n");
        return nullptr;
    }
    // After the shape come the number of stored weights, the bit width of the steps, the packed
    // steps, the value table and the packed table indexes.
    uint32_t nnz = 0;
    uint8_t stepBits = 0;
    if (!reader->read((char*)&nnz, 4) || !reader->read((char*)&stepBits, 1)) {
        return nullptr;
    }
    if (stepBits > 8 || (uint64_t)nnz > count) {
        KVX_ERROR("Read quan weights error with sparse steps\n");
        return nullptr;
    }
    // The extra byte keeps the vector from being empty; it is not part of the stream, so the read
    // asks for one byte less.
    KVXGatedVector<uint8_t> steps((size_t)(((uint64_t)nnz * stepBits + 7) / 8) + 1, 0);
    if (!reader->read((char*)steps.data(), (long)(steps.size() - 1))) {
        return nullptr;
    }
    const int tableSize = readValueTable(reader, record);
    if (tableSize == 0) {
        return nullptr;
    }
    // Indexes refer to the distinct levels in ascending order, while their bit width follows the
    // stored table size. A table of 5, -3, 5, 0 gives levels -3, 0, 5 read with 2 bits, and index
    // 3 is refused below.
    KVXGatedVector<int8_t> levels;
    bool seen[256] = {false};
    for (auto v : record->valueTable) {
        if (!seen[(uint8_t)v]) {
            seen[(uint8_t)v] = true;
            levels.push_back(v);
        }
    }
    std::sort(levels.begin(), levels.end());
    const int b = bitsForTable(tableSize);
    KVXGatedVector<uint8_t> indexes((size_t)(((uint64_t)nnz * b + 7) / 8) + 1, 0);
    if (!reader->read((char*)indexes.data(), (long)(indexes.size() - 1))) {
        return nullptr;
    }
    const int alphaCount = record->alpha.size();
    // Two values per channel mean a minimum and a scale, so the level that stands for 0 differs by
    // channel and the zero fill would be wrong.
    if (!dims.empty() && dims[0] > 0 && alphaCount == 2 * dims[0]) {
        const uint64_t channels = (uint64_t)dims[0];
        const uint64_t per = count / channels;
        auto alpha = record->alpha.get();
        // Uses the minimums as stored, which holds because load() shifts them only after decoding.
        // A minimum of -1 and a scale of 0.5 with 8-bit indexes give 2 - 128 = -126. Scales of
        // 1e-6 or less fall back to the lowest level instead of dividing.
        for (uint64_t c = 0; c < channels; ++c) {
            float minimum = alpha[2 * c], scale = alpha[2 * c + 1];
            const int64_t level =
                scale > 1e-6f ? (int64_t)roundHalfAway(-minimum / scale) - (1 << (b - 1)) : -(1 << (b - 1));
            ::memset(weights.data + c * per, (int)(int8_t)(level & 0xff), (size_t)per);
        }
    }
    uint64_t position = 0;
    for (uint32_t j = 0; j < nnz; ++j) {
        // Steps are distances from the previous stored weight: 2, 3, 1 address positions 2, 5 and
        // 6. The position is 64 bits wide so that the sum cannot wrap past the range check.
        position += stepBits == 0 ? 0 : readBits(steps.data(), j, stepBits);
        uint32_t index = readBits(indexes.data(), j, b);
        if (index >= levels.size()) {
            KVX_ERROR("Read quan weights error with idx:%d\n", (int)index);
            return nullptr;
        }
        if (position >= count) {
            KVX_ERROR("Read quan weights error with position:%llu\n", (unsigned long long)position);
            return nullptr;
        }
        weights.data[position] = levels[index];
    }
    *length = (size_t)count;
    return weights.take();
}

// Copies `count` floats into an aligned storage; false after the record's message.
bool copyScales(AutoStorage<float>& alpha, const float* src, int count) {
    if (!alpha.reset(count)) {
        KVX_ERROR("Alloc memory error for extract wexa int8\n");
        return false;
    }
    if (count > 0) {
        ::memcpy(alpha.get(), src, sizeof(float) * (size_t)count);
    }
    return true;
}

} // namespace

// Dense block: shape, value table, then one packed index per weight. The result is an aligned
// buffer that the caller must release with KVXMemoryFreeAlign, or null on failure. `length` counts
// bytes of that buffer, which for the packed 4-bit form is not the number of weights.
int8_t* readQuantizedWeights(WeightReader* reader, size_t* length, ConvolutionCommon::Int8Common* record,
                             bool wideShape, bool forceInt8) {
    uint64_t count = 0;
    std::vector<int64_t> dims;
    if (!readShape(reader, wideShape, count, dims)) {
        return nullptr;
    }
    if (dims.empty()) {
        return nullptr;
    }
    const int tableSize = readValueTable(reader, record);
    if (tableSize == 0) {
        return nullptr;
    }
    // Indexes address the sorted table. Duplicates stay in place here, unlike in the sparse block,
    // and take up index values.
    std::sort(record->valueTable.begin(), record->valueTable.end());
    const int b = bitsForTable(tableSize);
    // Rounded up to whole bytes: 5 weights of 3 bits take 15 bits, so 2 bytes.
    const size_t indexBytes = (size_t)((count * (uint64_t)b + 7) / 8);
    AlignedBytes indexes;
    if (!indexes.allocate(indexBytes, true)) {
        KVX_ERROR("Not enought memory\n");
        return nullptr;
    }
    if (!reader->read((char*)indexes.data, (long)indexBytes)) {
        return nullptr;
    }
    // Each byte holds two 4-bit weights and both are decoded, so 5 weights yield 6 values, the
    // last being padding.
    const size_t decoded = (size_t)(b == 4 ? (count + 1) / 2 * 2 : count);
    // A table that lists each value of the width in order makes the index a plain offset of the
    // level, so the lookup can be skipped.
    bool linear = (b == 8 || b == 4) && tableSize == (1 << b);
    for (int i = 0; linear && i < tableSize; ++i) {
        linear = record->valueTable[i] == i - (1 << (b - 1));
    }
    if (linear && b == 8) {
        // Index minus 128 equals flipping the top bit: 0x05 becomes 0x85, which is -123 as int8.
        // Done in place, so the index buffer itself becomes the result.
        for (size_t i = 0; i < indexBytes; ++i) {
            indexes.data[i] = (int8_t)((uint8_t)indexes.data[i] ^ 0x80);
        }
        *length = indexBytes;
        return indexes.take();
    }
    // The nibbles stay packed and keep their offset of 8; packedInt4 tells the user of the record
    // to unpack them.
    if (linear && forceInt8) {
        record->packedInt4 = true;
        *length = indexBytes;
        return indexes.take();
    }
    AlignedBytes result;
    if (!result.allocate(decoded, false)) {
        KVX_ERROR("Not enought memory\n");
        return nullptr;
    }
    auto stream = (const uint8_t*)indexes.data;
    if (linear) {
        // The high nibble comes first: 0x9C gives 9 - 8 = 1, then 12 - 8 = 4.
        for (size_t i = 0; i < indexBytes; ++i) {
            result.data[2 * i] = (int8_t)((stream[i] >> 4) - 8);
            result.data[2 * i + 1] = (int8_t)((stream[i] & 15) - 8);
        }
    } else {
        for (size_t i = 0; i < decoded; ++i) {
            uint32_t index = readBits(stream, i, b);
            // A table size that is not a power of two leaves index values without an entry: 5
            // levels use 3 bits, so 5, 6 and 7 must be refused.
            if (index >= (uint32_t)tableSize) {
                KVX_ERROR("iNeedBits is %u\nRead quan weights error with idx:%d\n", (unsigned)b, (int)index);
                return nullptr;
            }
            result.data[i] = record->valueTable[index];
        }
    }
    *length = decoded;
    return result.take();
}

// Returns null when the op has no quantized weights or when reading fails, so a caller cannot tell
// the two apart from the result. forceInt8 takes precedence over forceFloat once a block has been
// decoded. A negative weightCount skips the comparison with the dense count.
std::shared_ptr<ConvolutionCommon::Int8Common> ConvolutionCommon::load(const Op* op, Backend* backend,
                                                                       bool forceFloat, bool forceInt8,
                                                                       int64_t weightCount) {
    auto conv = op == nullptr ? nullptr : op->param_as_Convolution2DParam();
    auto quan = conv == nullptr ? nullptr : conv->quantizedWeights();
    if (quan == nullptr) {
        return nullptr;
    }
    auto result = std::make_shared<Int8Common>();
    result->quanTable = quan;

    // The encoded block, in memory either way (an external one is read first).
    KVXGatedVector<uint8_t> externalBlock;
    // Points into the op or into externalBlock, so the latter has to stay alive and keep its size
    // until decoding is done.
    const uint8_t* block = nullptr;
    size_t blockSize = 0;
    auto external = conv->external();
    // The file serves only when the op itself carries no encoded weights. Its entries are the
    // offset, the weight bytes and, optionally, the scale bytes.
    if (external != nullptr && external->size() >= 2 && op->externalPath() != nullptr &&
        quan->encodedWeights() == nullptr) {
        FileLoader loader(op->externalPath()->c_str());
        size_t fileSize = 0;
        if (!externalFileSize(&loader, op, fileSize)) {
            return nullptr;
        }
        const int64_t offset = external->Get(0), weightBytes = external->Get(1);
        const int64_t scaleBytes = external->size() > 2 ? external->Get(2) : 0;
        // Both ranges are checked before a buffer is sized from them. The second sum is evaluated
        // only after the first range has passed.
        if (!checkExternalRange(op, loader.path(), offset, weightBytes, fileSize, fileSize) ||
            !checkExternalRange(op, loader.path(), offset + weightBytes, std::max<int64_t>(scaleBytes, 0),
                                fileSize, fileSize) ||
            !loader.offset((long)offset)) {
            return nullptr;
        }
        if (weightBytes > 0) {
            externalBlock.resize((size_t)weightBytes);
            if (!loader.read((char*)externalBlock.data(), (long)weightBytes)) {
                return nullptr;
            }
            block = externalBlock.data();
            blockSize = externalBlock.size();
        }
        // The scales follow the weights directly in the file, so the loader is already in place.
        // Bytes short of a whole float are dropped: 10 bytes give 2 scales and read 8.
        if (scaleBytes >= 4) {
            if (!result->alpha.reset((int)(scaleBytes / 4))) {
                KVX_ERROR("Alloc memory error for extract wexa int8\n");
                return nullptr;
            }
            if (!loader.read((char*)result->alpha.get(), (long)(scaleBytes / 4 * 4))) {
                return nullptr;
            }
        }
    } else {
        if (quan->encodedWeights() != nullptr) {
            block = (const uint8_t*)quan->encodedWeights()->data();
            blockSize = quan->encodedWeights()->size();
        }
        if (quan->scales() != nullptr && !copyScales(result->alpha, quan->scales()->data(), quan->scales()->size())) {
            return nullptr;
        }
    }

    // Weights given as positions and values: `alpha` holds the value for each index, and positions
    // without an index are 0. Unless floats are forced, the record goes back with the values but
    // no expanded weights.
    if (quan->denseIndexes() != nullptr) {
        if (forceFloat) {
            auto indexes = quan->denseIndexes();
            const int denseCount = quan->denseCount();
            if (weightCount >= 0 && denseCount != weightCount) {
                KVX_ERROR("The dense weights of op %s count %d, its kernel needs %lld\n", opNameForMessage(op),
                          denseCount, (long long)weightCount);
                return nullptr;
            }
            if (denseCount < 0 || !result->weightFloat.reset(denseCount)) {
                KVX_ERROR("Alloc memory error for extract wexa int8\n");
                return nullptr;
            }
            if (denseCount > 0) {
                ::memset(result->weightFloat.get(), 0, sizeof(float) * (size_t)denseCount);
            }
            if (result->alpha.size() == 0 || (size_t)result->alpha.size() != indexes->size()) {
                KVX_ERROR("The model is error, don't has alpha but has index\n");
                return nullptr;
            }
            for (uint32_t i = 0; i < indexes->size(); ++i) {
                uint32_t position = indexes->Get(i);
                if (position >= (uint32_t)denseCount) {
                    KVX_ERROR("Index %u of the weights of op %s lies outside its %d weights\n", position,
                              opNameForMessage(op), denseCount);
                    return nullptr;
                }
                result->weightFloat.get()[position] = result->alpha.get()[i];
            }
        }
        return result;
    }

    // Half-precision blocks return as floats at once, even under forceInt8, so
    // getConvInt8Parameters finds no int8 weights in them. Plain int8 blocks are copied as they
    // are; the two table forms go through their decoders.
    const int encoding = quan->encoding();
    int8_t* decoded = nullptr;
    size_t decodedLength = 0;
    MemoryLoader reader(block == nullptr ? (const uint8_t*)"" : block, blockSize);
    if (encoding == WeightEncoding_PACKED_TABLE) {
        decoded = readQuantizedWeights(&reader, &decodedLength, result.get(), quan->wideShape(), forceInt8);
    } else if (encoding == WeightEncoding_PACKED_TABLE_SPARSE) {
        decoded = readSparseQuantizedWeights(&reader, &decodedLength, result.get(), quan->wideShape());
    } else if (encoding == WeightEncoding_HALF) {
        const size_t count = blockSize / 2;
        if (count > kMaxWeightCount || !result->weightFloat.reset((int)count)) {
            KVX_ERROR("Alloc memory error for extract fp16 back to float\n");
            return nullptr;
        }
        // The block is addressed as bytes and need not be aligned for 16-bit reads, hence the
        // copy.
        KVXGatedVector<uint16_t> halves(count);
        if (count > 0) {
            ::memcpy(halves.data(), block, count * 2);
        }
        convertHalfToFloat(halves.data(), result->weightFloat.get(), count);
        return result;
    } else if (encoding == WeightEncoding_INT8) {
        if (blockSize > kMaxWeightCount || !result->weight.reset((int)blockSize)) {
            KVX_ERROR("Alloc memory error for extract wexa int8\n");
            return nullptr;
        }
        if (blockSize > 0) {
            ::memcpy(result->weight.get(), block, blockSize);
        }
    }
    if (result->weight.get() == nullptr) {
        // Reached with null both after a failed decoder and for an encoding that no branch above
        // handles.
        if (decoded == nullptr || decodedLength > kMaxWeightCount) {
            if (decoded != nullptr) {
                KVXMemoryFreeAlign(decoded);
            }
            KVX_ERROR("Alloc memory error for extract wexa int8\n");
            return nullptr;
        }
        result->weight.set(decoded, (int)decodedLength);
    } else if (decoded != nullptr) {
        KVXMemoryFreeAlign(decoded);
    }

    const float multiplier = quan->scaleMultiplier();
    // An int8 block with neither a minimum level nor a multiplier is read as minimum and scale
    // pairs even without the asymmetric flag.
    const bool legacy =
        encoding == WeightEncoding_INT8 && quan->minLevel() == 0 && fabsf(multiplier) < 1e-6f;
    if (quan->asymmetric() != 0 || legacy) {
        result->asymmetricScales = true;
        const float level = quan->minLevel() != 0 ? (float)quan->minLevel() : -128.0f;
        auto alpha = result->alpha.get();
        for (int i = 0; i < result->alpha.size() / 2; ++i) {
            // The stored minimum belongs to the lowest level; shifting it lets weight = scale *
            // level + minimum work on signed levels. Minimum -1, scale 0.5 and level -128 give -1
            // + 64 = 63, and level -128 then maps back to -64 + 63 = -1.
            alpha[2 * i] = fmaf(-alpha[2 * i + 1], level, alpha[2 * i]);
        }
    }
    // A multiplier left out of the model is stored as 0: it means "none", not
    // "scale every weight to zero".
    if (!quan->keepInt8() && multiplier != 1.0f && multiplier != 0.0f && !legacy) {
        auto alpha = result->alpha.get();
        // Minimums are multiplied along with scales, since the factor applies to the whole of
        // scale * level + minimum.
        for (int i = 0; i < result->alpha.size(); ++i) {
            alpha[i] *= multiplier;
        }
    }
    if (forceInt8 || (quan->keepInt8() && !forceFloat)) {
        return result;
    }
    // From here the levels become floats. Asymmetric records hold two values per channel, so the
    // channel count is half the number of scales.
    const int count = result->weight.size();
    const int channels = result->asymmetricScales ? result->alpha.size() / 2 : result->alpha.size();
    if (channels <= 0) {
        KVX_ERROR("The quantized weights of op %s have no scales\n", opNameForMessage(op));
        return nullptr;
    }
    if (!result->weightFloat.reset(count)) {
        KVX_ERROR("Alloc memory error for extract wexa int8/ Back to float\n");
        return nullptr;
    }
    const int per = count / channels;
    auto alpha = result->alpha.get();
    auto src = result->weight.get();
    auto dst = result->weightFloat.get();
    for (int c = 0; c < channels; ++c) {
        const float scale = result->asymmetricScales ? alpha[2 * c + 1] : alpha[c];
        const float minimum = result->asymmetricScales ? alpha[2 * c] : 0.0f;
        for (int j = 0; j < per; ++j) {
            dst[c * per + j] = fmaf(scale, (float)src[c * per + j], minimum);
        }
    }
    // Levels that do not fill a whole channel are cleared. 15 weights of 4 bits decode to 16
    // values; with 3 channels of 5, the last one is padding.
    for (int j = channels * per; j < count; ++j) {
        dst[j] = 0.0f;
    }
    // The floats replace the levels, so users of the record must not expect int8 weights or scales
    // after this.
    result->weight.release();
    result->alpha.release();
    return result;
}

// The returned pointer lies in the record held by `quanCommon` or in the op's own data, so both
// must outlive its use. Null and 0 mean that no float weights were found.
void ConvolutionCommon::getConvParameters(std::shared_ptr<Int8Common>* quanCommon, Backend* backend, const Op* op,
                                          const float** weight, int* weightSize) {
    *weight = nullptr;
    *weightSize = 0;
    auto conv = op->param_as_Convolution2DParam();
    if (conv == nullptr) {
        return;
    }
    // Floats are forced only for blocks with dense indexes. A block marked to stay int8 comes back
    // without floats, and the plain array of the op is then used if there is one.
    if (conv->quantizedWeights() != nullptr) {
        *quanCommon = load(op, backend, conv->quantizedWeights()->denseIndexes() != nullptr, false);
        if (*quanCommon != nullptr) {
            *weight = (*quanCommon)->weightFloat.get();
            *weightSize = (*quanCommon)->weightFloat.size();
        }
    }
    if (*weight == nullptr && conv->weight() != nullptr) {
        *weight = conv->weight()->data();
        *weightSize = (int)conv->weight()->size();
    }
}

// Fills arrays the caller has sized and zeroed: `scale` needs room for all stored scales when they
// are symmetric, and entries the model does not cover are left untouched. `weight` points into the
// op or into `quanCommon`, which must therefore be kept while it is read.
bool ConvolutionCommon::getConvInt8Parameters(const Op* op, std::shared_ptr<Int8Common>& quanCommon,
                                              Backend* backend, const int8_t*& weight, int& weightSize,
                                              float*& scale, int32_t*& bias, int32_t*& zeroPoint) {
    auto conv = op->param_as_Convolution2DParam();
    if (conv == nullptr || conv->common() == nullptr) {
        KVX_ERROR("ConvolutionCommon::getConvInt8Parameters: No weight data!\n");
        return false;
    }
    const int outputCount = conv->common()->outputCount();
    weightSize = 0;
    weight = nullptr;
    auto int8 = conv->int8Weights();
    if (int8 != nullptr && int8->weight() != nullptr) {
        weight = int8->weight()->data();
        weightSize = (int)int8->weight()->size();
    }
    auto quan = conv->quantizedWeights();
    // A decoded block replaces the int8 array found above, pointer and size together.
    if ((quan != nullptr && quan->encodedWeights() != nullptr) || conv->external() != nullptr) {
        quanCommon = load(op, backend, false, true);
        if (quanCommon != nullptr) {
            weight = quanCommon->weight.get();
            weightSize = quanCommon->weight.size();
        }
    }
    if (weight == nullptr) {
        KVX_ERROR("ConvolutionCommon::getConvInt8Parameters: No weight data!\n");
        return false;
    }
    // Integer bias and scales stored together are complete, so the zero points are left at the
    // caller's values.
    if (int8 != nullptr && int8->bias() != nullptr && int8->scale() != nullptr) {
        if ((int)int8->bias()->size() < outputCount || (int)int8->scale()->size() < outputCount) {
            KVX_ERROR("ConvolutionCommon::getConvInt8Parameters: No bias & scale data!\n");
            return false;
        }
        ::memcpy(bias, int8->bias()->data(), sizeof(int32_t) * (size_t)std::max(outputCount, 0));
        ::memcpy(scale, int8->scale()->data(), sizeof(float) * (size_t)std::max(outputCount, 0));
        return true;
    }
    // This bias is float and its bits go into the int32 array unconverted;
    // ConvInt8QuantState::updateScales reads them back as floats. A shorter bias leaves the
    // remaining channels as they were.
    if (conv->bias() != nullptr) {
        const int n = std::min<int>(outputCount, (int)conv->bias()->size());
        if (n > 0) {
            ::memcpy(bias, conv->bias()->data(), sizeof(float) * (size_t)n);
        }
    }
    if (quan != nullptr && quan->scales() != nullptr && quanCommon != nullptr) {
        // Reads the op's own scales and not the record's, whose minimums load() has already
        // shifted: the level would otherwise be counted twice.
        auto s = quan->scales()->data();
        const int count = (int)quan->scales()->size();
        if (!quanCommon->asymmetricScales) {
            ::memcpy(scale, s, sizeof(float) * (size_t)count);
        } else {
            const float level = quan->minLevel() != 0 ? (float)quan->minLevel() : -128.0f;
            for (int i = 0; i < count / 2; ++i) {
                scale[i] = s[2 * i + 1];
                // The level that stands for 0: minimum -1 and scale 0.5 at level -128 give 2 - 128
                // = -126. The sum is taken in double, so a rounded value already saturated at the
                // int limits is clamped and does not wrap.
                const double zero = (double)roundHalfAway(-s[2 * i] / s[2 * i + 1]) + level;
                zeroPoint[i] = zero <= INT_MIN ? INT_MIN : (zero >= INT_MAX ? INT_MAX : (int32_t)zero);
            }
        }
        return true;
    }
    KVX_ERROR("ConvolutionCommon::getConvInt8Parameters: No bias & scale data!\n");
    return false;
}

// The padding queries hold no arithmetic of their own; a change to the padding rules belongs in
// the shape functions they forward to.
std::pair<int, int> ConvolutionCommon::convolutionPad(const Tensor* input, const Tensor* output,
                                                      const Convolution2DCommon* common) {
    return KVXConvolutionPad(input, output, common);
}

std::array<int, 4> ConvolutionCommon::convolutionPadFull(const Tensor* input, const Tensor* output,
                                                         const Convolution2DCommon* common) {
    return KVXConvolutionPadFull(input, output, common);
}

std::pair<int, int> ConvolutionCommon::convolutionTransposePad(const Tensor* input, const Tensor* output,
                                                               const Convolution2DCommon* common) {
    return KVXConvolutionTransposePad(input, output, common);
}

} // namespace VostraKVX
