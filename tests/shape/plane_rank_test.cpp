// Operators whose executions walk height and width planes: their shape stages
// refuse inputs of fewer than 4 dimensions, which have no room for the extents
// they would be given (the executions once walked past such tensors), and of
// more than 4, whose further extents no execution writes.
#include <gtest/gtest.h>
#include <string>
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

// Builds an operator record whose parameter holds the table type that suits the operator, so the
// verdict of the shape stage rests on the input's rank and not on a missing parameter. The name
// "op" is the one both tests look for, in quotes, in the captured log.
OpT windowOp(OpType type) {
    OpT op;
    op.type = type;
    op.name = "op";
    switch (type) {
        case OpType_Pooling:
        case OpType_PoolInt8: {
            PoolingParamT pool;
            pool.kernelX = pool.kernelY = 2;
            // A 2 x 2 window with stride 2 fits the 6 x 6 plane of the one input the first test
            // expects to be accepted.
            pool.strideX = pool.strideY = 2;
            op.param.Set(pool);
            break;
        }
        case OpType_QuantizedAvgPool: {
            QuantizedAvgPoolParamT pool;
            pool.kernelX = pool.kernelY = 2;
            pool.strideX = pool.strideY = 2;
            pool.padType = PadMode_VALID;
            op.param.Set(pool);
            break;
        }
        case OpType_QuantizedMaxPool: {
            QuantizedMaxPoolParamT pool;
            pool.kernelX = pool.kernelY = 2;
            pool.strideX = pool.strideY = 2;
            pool.padType = PadMode_VALID;
            op.param.Set(pool);
            break;
        }
        case OpType_ROIAlign:
        case OpType_ROIPooling: {
            ROIPoolingParamT roi;
            roi.pooledWidth = roi.pooledHeight = 2;
            op.param.Set(roi);
            break;
        }
        case OpType_GridSample:
            op.param.Set(GridSampleParamT());
            break;
        case OpType_CropAndResize:
            op.param.Set(CropAndResizeParamT());
            break;
        case OpType_Resize: {
            ResizeParamT resize;
            // Resize is listed only in the test of more than four dimensions, so this scale is not
            // applied to any accepted input here.
            resize.xScale = resize.yScale = 2.0f;
            op.param.Set(resize);
            break;
        }
        case OpType_TfQuantizedConv2D:
        case OpType_QuantizedDepthwiseConv2D: {
            TfQuantizedConv2DParamT conv;
            // The common part is a pointer that starts out null, so it has to be allocated before
            // its fields are set.
            conv.common.reset(new Convolution2DCommonT);
            conv.common->kernelX = conv.common->kernelY = 1;
            conv.common->outputCount = 4;
            op.param.Set(conv);
            break;
        }
        // Convolution, deconvolution, their depthwise and int8 forms, dilation and Im2Col end up
        // here. A type added to the lists without a case of its own also gets this table silently,
        // so add a case if it reads another parameter type.
        default: {
            Convolution2DParamT conv;
            conv.common.reset(new Convolution2DCommonT);
            conv.common->kernelX = conv.common->kernelY = 1;
            // Four outputs match the 4 channels of the accepted {1, 4, 6, 6} input, so one record
            // serves both plain and depthwise forms.
            conv.common->outputCount = 4;
            op.param.Set(conv);
            break;
        }
    }
    return op;
}

// Input 0 of `dims`, then the side inputs each operator reads.
std::vector<std::shared_ptr<Tensor>> inputsOf(OpType type, const std::vector<int>& dims) {
    std::vector<std::shared_ptr<Tensor>> inputs = {makeShapeTensor(dims)};
    // Side inputs keep a proper rank whatever `dims` is, so only input 0 can be the reason for a
    // refusal.
    switch (type) {
        case OpType_ROIAlign:
        case OpType_ROIPooling:
            inputs.push_back(makeShapeTensor({3, 5}));
            break;
        case OpType_GridSample:
            // The grid takes its batch from the input, so `dims` must not be empty.
            inputs.push_back(makeShapeTensor({dims[0], 3, 3, 2}));
            break;
        case OpType_CropAndResize:
            // Two boxes of four coordinates, then the batch index of each box (both 0, the only
            // batch of a {1, ...} input), then a 3 x 3 crop size. The last two carry contents, not
            // just a shape.
            inputs.push_back(makeShapeTensor({2, 4}));
            inputs.push_back(makeIntTensor({2}, {0, 0}));
            inputs.push_back(makeIntTensor({2}, {3, 3}));
            break;
        default:
            break;
    }
    return inputs;
}

// Each operator meets ranks 1, 2 and 3, which are leading parts of {1, 4, 6, 6}, and then that
// full shape. The accepted last call shows that the refusals come from the rank, since the
// operator record is the same and the side inputs are built the same way.
TEST(PlaneOperatorShapes, RefuseInputsOfFewerThanFourDimensions) {
    const OpType types[] = {OpType_Convolution,         OpType_ConvolutionDepthwise,   OpType_TfQuantizedConv2D,
                            OpType_QuantizedDepthwiseConv2D, OpType_ConvInt8,       OpType_DepthwiseConvInt8,
                            OpType_Dilation2D,          OpType_Im2Col,                 OpType_Deconvolution,
                            OpType_DeconvolutionDepthwise, OpType_Pooling,             OpType_PoolInt8,
                            OpType_QuantizedAvgPool,    OpType_QuantizedMaxPool,       OpType_ROIAlign,
                            OpType_ROIPooling,          OpType_GridSample,             OpType_CropAndResize};
    for (auto type : types) {
        SCOPED_TRACE(EnumNameOpType(type));
        OpBuffer op(windowOp(type));
        for (auto dims : std::vector<std::vector<int>>{{1}, {1, 4}, {1, 4, 6}}) {
            SCOPED_TRACE(dims.size());
            auto output = makeShapeTensor({});
            // The expectation sits inside the lambda so that the verdict and the log text come
            // from one and the same call.
            std::string log = captureLog([&] { EXPECT_FALSE(computeShape(op.op(), inputsOf(type, dims), {output})); });
            EXPECT_NE(std::string::npos, log.find("dimensions")) << log;
            EXPECT_NE(std::string::npos, log.find("\"op\"")) << log;
        }
        auto output = makeShapeTensor({});
        EXPECT_TRUE(computeShape(op.op(), inputsOf(type, {1, 4, 6, 6}), {output}));
    }
}

// A fifth extent (or more) once reached the output, which the executions then
// left half unwritten. Grid sampling has a real 5-D form and is not listed.
TEST(PlaneOperatorShapes, RefuseInputsOfMoreThanFourDimensions) {
    const OpType types[] = {OpType_Convolution,         OpType_ConvolutionDepthwise,   OpType_TfQuantizedConv2D,
                            OpType_QuantizedDepthwiseConv2D, OpType_ConvInt8,       OpType_DepthwiseConvInt8,
                            OpType_Dilation2D,          OpType_Im2Col,                 OpType_Deconvolution,
                            OpType_DeconvolutionDepthwise, OpType_Pooling,             OpType_PoolInt8,
                            OpType_QuantizedAvgPool,    OpType_QuantizedMaxPool,       OpType_ROIAlign,
                            OpType_ROIPooling,          OpType_CropAndResize,          OpType_Resize};
    for (auto type : types) {
        SCOPED_TRACE(EnumNameOpType(type));
        OpBuffer op(windowOp(type));
        // {1, 4, 6, 6, 1} holds as many elements as the 4-D shape but is refused as well: a
        // trailing extent of 1 is not squeezed away.
        for (auto dims : std::vector<std::vector<int>>{{1, 4, 6, 6, 2}, {1, 4, 6, 6, 1}, {2, 4, 6, 6, 1, 3}}) {
            SCOPED_TRACE(dims.size());
            auto output = makeShapeTensor({});
            std::string log = captureLog([&] { EXPECT_FALSE(computeShape(op.op(), inputsOf(type, dims), {output})); });
            // This asks for more than the test above does: the message has to state the required
            // rank, not just mention dimensions.
            EXPECT_NE(std::string::npos, log.find(" of 4 dimensions")) << log;
            EXPECT_NE(std::string::npos, log.find("\"op\"")) << log;
        }
    }
}

} // namespace
