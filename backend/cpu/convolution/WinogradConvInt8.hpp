#ifndef VOSTRAKVX_WINOGRADCONVINT8_HPP
#define VOSTRAKVX_WINOGRADCONVINT8_HPP

#include <stdint.h>
#include <memory>
#include <vector>
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"
#include "backend/cpu/convolution/ConvInt8Resource.hpp"
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

// True when the op's int8 parameters list Winograd units.
bool hasWinogradAttribute(const Convolution2DParam* conv);

// One unit's transformed weights, quantized once for the int8 tile, with the
// per-position scales and zero-point corrections the model chose.
struct WinogradUnitWeights {
    KVXGatedVector<int8_t> weightInt8;        // [alpha^2][oc / UNIT][ic / SRC_UNIT][UNIT][SRC_UNIT]
    KVXGatedVector<float> biasCorrection;     // [alpha^2][ocPadded]
    KVXGatedVector<float> scale;              // [alpha^2][ocPadded]
    KVXGatedVector<float> inputScaleReciprocal; // [alpha^2]
    KVXGatedVector<float> inputZeroPoints;    // [alpha^2]
};

// An 8-bit convolution run as a sum of Winograd units over sub-kernels: the
// input dequantized, each unit's transformed tiles quantized per position and
// multiplied on the int8 tile, transformed back and summed in float, the sum
// requantized with the bias and the output scale.
class WinogradConvInt8 : public CPUConvolutionBase {
public:
    WinogradConvInt8(Backend* backend, const Convolution2DParam* conv, std::shared_ptr<ConvInt8Resource> resource);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    bool onClone(Backend* bn, const Op* op, Execution** dst) override;

    struct Unit {
        int offsetY, offsetX, kernelY, kernelX, unitY, unitX;
        std::shared_ptr<WinogradUnitWeights> weights;
        // The float table's transforms: source along both directions, the
        // destination along the rows (entry alpha) and the columns (entry: rows).
        WinoSourceTransformFn source = nullptr;
        WinoDestTransformFn destY[9] = {};
        WinoDestTransformFn destX[9] = {};
        int padY = 0, padX = 0, dy = 0, dx = 0;
    };
    size_t unitCount() const {
        return mUnits.size();
    }

private:
    WinogradConvInt8(Backend* backend, const Convolution2DCommon* common, std::shared_ptr<ConvInt8Resource> resource,
                     const KVXGatedVector<Unit>& units);
    std::shared_ptr<WinogradUnitWeights> makeUnitWeights(const int8_t* subKernel, const int32_t* record, int oc,
                                                         int ic, int kernelHeight, int kernelWidth) const;
    void runBlock(const Unit& unit, int part, int firstTile, int count, bool accumulate) const;

    std::shared_ptr<ConvInt8Resource> mResource;
    KVXGatedVector<Unit> mUnits;
    int mOutputCount = 0, mInputChannels = 0;
    int mUnitN = 4, mSrcUnit = 16, mDstXUnit = 4;
    // Shapes of the current resize.
    int mBatch = 0, mIW = 0, mIH = 0, mOW = 0, mOH = 0, mParts = 1;
    float mInputScale = 0.0f, mOutputScale = 1.0f, mInputZero = 0.0f;
    int mOutputMin = -128, mOutputMax = 127;
    // Backend scratch planned at resize.
    std::unique_ptr<Tensor> mInputFloat;  // floats: NC4HW4 copy of the input
    std::unique_ptr<Tensor> mSum;         // floats: NC4HW4 sum of the units
    std::unique_ptr<Tensor> mScratch;     // floats, per part
    std::unique_ptr<Tensor> mScratchInt8; // per part
    size_t mInputFloats = 0, mTransformFloats = 0, mScratchFloats = 0, mScratchBytes = 0;
    KVXGatedVector<float> mOutputOffsets;
    KVXGatedVector<float> mZeros;
    float mFloatMinMax[2];
};

} // namespace VostraKVX

#endif
