#ifndef VOSTRAKVX_CONVOLUTIONCOMMON_HPP
#define VOSTRAKVX_CONVOLUTIONCOMMON_HPP

#include <stddef.h>
#include <stdint.h>
#include <array>
#include <memory>
#include <utility>
#include <vector>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"
#include "core/AutoStorage.h"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

class Backend;

// A sequential reader of encoded weight bytes: false when fewer than `size`
// bytes are left, so a decoder never reads past its block.
class WeightReader {
public:
    virtual ~WeightReader() = default;
    virtual bool read(char* dst, long size) = 0;
};

// Reads from bytes in memory.
class MemoryLoader : public WeightReader {
public:
    MemoryLoader(const uint8_t* data, size_t size) : mData(data), mSize(size) {
    }
    bool read(char* dst, long size) override;
    inline size_t remaining() const {
        return mSize - mCursor;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mCursor = 0;
};

// Reads a convolution's parameters out of the model: decodes compressed or
// quantized weights, hands out float or int8 weights, computes pads.
class KVX_PUBLIC ConvolutionCommon {
public:
    struct Int8Common {
        AutoStorage<int8_t> weight;
        AutoStorage<float> alpha;
        AutoStorage<float> weightFloat;
        const WeightQuantParam* quanTable = nullptr;
        bool asymmetricScales = false;
        KVXGatedVector<int8_t> valueTable;
        bool packedInt4 = false;
    };

    // Empty on failure (after a message). A non-negative `weightCount` is the number
    // of weights the caller needs: dense-index lists of another count are refused
    // before their memory is taken.
    static std::shared_ptr<Int8Common> load(const Op* op, Backend* backend = nullptr, bool forceFloat = false,
                                            bool forceInt8 = false, int64_t weightCount = -1);
    static void getConvParameters(std::shared_ptr<Int8Common>* quanCommon, Backend* backend, const Op* op,
                                  const float** weight, int* weightSize);
    // scale holds room for every stored scale, bias and zeroPoint for outputCount entries.
    static bool getConvInt8Parameters(const Op* op, std::shared_ptr<Int8Common>& quanCommon, Backend* backend,
                                      const int8_t*& weight, int& weightSize, float*& scale, int32_t*& bias,
                                      int32_t*& zeroPoint);

    // The padding arithmetic of shape/ConvolutionPad.hpp. (padX, padY)
    static std::pair<int, int> convolutionPad(const Tensor* input, const Tensor* output,
                                              const Convolution2DCommon* common);
    // (left, top, right, bottom)
    static std::array<int, 4> convolutionPadFull(const Tensor* input, const Tensor* output,
                                                 const Convolution2DCommon* common);
    static std::pair<int, int> convolutionTransposePad(const Tensor* input, const Tensor* output,
                                                       const Convolution2DCommon* common);
};

// Decodes one PACKED_TABLE block; null on failure (after a message). The
// result comes from KVXMemoryAllocAlign.
int8_t* readQuantizedWeights(WeightReader* reader, size_t* length, ConvolutionCommon::Int8Common* record,
                             bool wideShape, bool forceInt8);

} // namespace VostraKVX

#endif
