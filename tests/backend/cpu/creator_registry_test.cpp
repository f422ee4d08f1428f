#include <set>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "backend/cpu/CPUOpRegistry.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// The 69 operator types the CPU backend has creators for, and nothing else.
TEST(CPUCreatorRegistry, HoldsExactlyTheTableTypes) {
    Rig rig(1); // registers the engine's components
    const std::set<int> expect = {
        OpType_CropAndResize, OpType_ArgMax, OpType_ArgMin, OpType_Scale, OpType_Select, OpType_Softmax,
        OpType_DetectionPostProcess, OpType_Cast, OpType_Proposal, OpType_Interp, OpType_GridSample,
        OpType_DetectionOutput, OpType_UnravelIndex, OpType_MatMul, OpType_Moments, OpType_Segment,
        OpType_InstanceNorm, OpType_QuantizedLogistic, OpType_Where, OpType_QuantizedMaxPool, OpType_Deconvolution,
        OpType_BinaryOp, OpType_QuantizedDepthwiseConv2D, OpType_QuantizedSoftmax, OpType_Pooling, OpType_Det,
        OpType_Histogram, OpType_Plugin, OpType_Int8ToFloat, OpType_DynamicQuant, OpType_ROIAlign,
        OpType_ROIPooling, OpType_TopKV2, OpType_UnaryOp, OpType_Reduction, OpType_ReLU, OpType_PReLU,
        OpType_ReLU6, OpType_Unique, OpType_ImageProcess, OpType_DepthwiseConvInt8, OpType_OneHot,
        OpType_PoolInt8, OpType_MatrixBandPart, OpType_QuantizedAdd, OpType_DeconvolutionDepthwise,
        OpType_FloatToInt8, OpType_LinSpace, OpType_NonMaxSuppressionV2, OpType_Dequantize, OpType_Raster,
        OpType_While, OpType_ConvolutionDepthwise, OpType_Range, OpType_TfQuantizedConv2D, OpType_Interp3D,
        OpType_QuantizedAvgPool, OpType_Convolution, OpType_ConvInt8, OpType_RNNSequenceGRU, OpType_Eltwise,
        OpType_RandomUniform, OpType_RandomNormal, OpType_SetDiff1D, OpType_EltwiseInt8, OpType_Svd,
        OpType_LayerNorm, OpType_Const, OpType_TrainableParam};
    ASSERT_EQ(69u, expect.size());
    std::set<int> registered;
    for (auto& entry : getCPUCreatorMap()) {
        registered.insert((int)entry.first);
    }
    EXPECT_EQ(expect, registered);
    EXPECT_EQ(nullptr, findCPUCreator(OpType_BatchNorm));
}

// Every creator declares the element types its executions take. Taking any type
// is for those that move bytes whatever they hold (or create nothing).
TEST(CPUCreatorRegistry, EveryCreatorDeclaresItsElementTypes) {
    Rig rig(1);
    const std::set<int> anyType = {OpType_Raster, OpType_While, OpType_Const, OpType_TrainableParam,
                                   OpType_Cast,   OpType_Select, OpType_Plugin};
    ASSERT_FALSE(getCPUCreatorMap().empty());
    for (auto& entry : getCPUCreatorMap()) {
        SCOPED_TRACE(EnumNameOpType(entry.first));
        auto types = findCPUElementTypes(entry.first);
        const bool takesAny = types.data == kCPUAnyType && types.inputs == kCPUAnyType &&
                              types.outputs == kCPUAnyType && (types.output == 0 || types.output == kCPUAnyType);
        EXPECT_EQ(takesAny, anyType.count((int)entry.first) > 0);
        // Input 0 and output 0 always name what they hold.
        EXPECT_NE(types.data, 0u);
        EXPECT_TRUE(takesAny || types.data != kCPUAnyType || types.output != 0);
    }
}

} // namespace
