#include <cxxabi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <set>
#include <string>
#include <typeinfo>
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"

using namespace VostraKVX;

namespace {
struct Registration {
    const char* computer;
    int type;
    std::vector<int> contentInputs;
};

// Every registration of the shape-computer table: class, operator type, and the
// inputs whose content the shape reads.
const Registration kRegistrations[] = {
        {"ShapeSizeComputer", 80, {}},  // Shape
        {"RasterSizeComputer", 128, {}},  // Raster
        {"PriorBoxSizeComputer", 50, {}},  // PriorBox
        {"BroadcastToSizeComputer", 120, {1}},  // BroadcastTo
        {"InterpSizeComputer", 35, {1}},  // Interp
        {"CropSizeComputer", 13, {}},  // Crop
        {"MatMulSizeComputer", 39, {}},  // MatMul
        {"MatMulSizeComputer", 106, {}},  // BatchMatMul
        {"DynamicQuantSizeComputer", 155, {}},  // DynamicQuant
        {"ReshapeSizeComputer", 73, {1}},  // Reshape
        {"ReshapeSizeComputer", 61, {1}},  // QuantizedReshape
        {"FlattenSizeComputer", 28, {}},  // Flatten
        {"StridedSliceSizeComputer", 91, {1, 2, 3, 4}},  // StridedSlice
        {"PoolingSizeComputer", 47, {}},  // Pooling
        {"PoolingSizeComputer", 516, {}},  // PoolInt8
        {"InnerProductSizeComputer", 33, {}},  // InnerProduct
        {"ReductionSizeComputer", 68, {1}},  // Reduction
        {"QuantizedAvgPoolSizeComputer", 52, {}},  // QuantizedAvgPool
        {"ArgMaxSizeComputer", 2, {}},  // ArgMax
        {"ArgMaxSizeComputer", 130, {}},  // ArgMin
        {"GridSampleSizeComputer", 604, {2}},  // GridSample
        {"DepthToSpaceSizeComputer", 109, {}},  // DepthToSpace
        {"SliceTfSizeComputer", 84, {1, 2}},  // SliceTf
        {"SelectSizeComputer", 257, {}},  // Select
        {"SegmentSizeComputer", 89, {1}},  // Segment
        {"DetSizeComputer", 149, {}},  // Det
        {"ResizeSizeComputer", 74, {}},  // Resize
        {"ImageProcessSizeComputer", 15, {}},  // ImageProcess
        {"TransposeSizeComputer", 100, {1}},  // Transpose
        {"WhereSizeComputer", 103, {0}},  // Where
        {"SqueezeSizeComputer", 90, {}},  // Squeeze
        {"UnsqueezeSizeComputer", 107, {}},  // Unsqueeze
        {"RandomUniformSizeComputer", 132, {0}},  // RandomUniform
        {"RandomUniformSizeComputer", 144, {0}},  // RandomNormal
        {"BinaryOpSizeComputer", 6, {}},  // BinaryOp
        {"NonMaxSuppressionV2SizeComputer", 42, {2, 3}},  // NonMaxSuppressionV2
        {"GatherSizeComputer", 31, {2}},  // GatherV2
        {"GatherSizeComputer", 30, {}},  // Gather
        {"Convolution3DSizeComputer", 113, {}},  // Convolution3D
        {"ConcatSizeComputer", 9, {}},  // Concat
        {"ConcatSizeComputer", 54, {}},  // QuantizedConcat
        {"CastSizeComputer", 8, {}},  // Cast
        {"CastSizeComputer", 517, {}},  // FloatToInt8
        {"CastSizeComputer", 514, {}},  // Int8ToFloat
        {"BatchToSpaceNDSizeComputer", 5, {1, 2}},  // BatchToSpaceND
        {"LinSpaceSizeComputer", 131, {2}},  // LinSpace
        {"TileSizeComputer", 98, {1}},  // Tile
        {"SetDiff1DSizeComputer", 260, {0, 1}},  // SetDiff1D
        {"DetectionOutputSizeComputer", 19, {}},  // DetectionOutput
        {"ROIAlignSizeComputer", 143, {}},  // ROIAlign
        {"DetectionPostProcessSizeComputer", 116, {}},  // DetectionPostProcess
        {"SizeRankSizeComputer", 82, {}},  // Size
        {"SizeRankSizeComputer", 66, {}},  // Rank
        {"ConvertTensorSizeComputer", 129, {}},  // ConvertTensor
        {"GatherNDSizeComputer", 115, {}},  // GatherND
        {"GatherElementsSizeComputer", 152, {}},  // GatherElements
        {"PermuteSizeComputer", 46, {}},  // Permute
        {"ExpandDimsSizeComputer", 26, {1}},  // ExpandDims
        {"OneHotSizeComputer", 119, {1}},  // OneHot
        {"ROIPoolingSizeComputer", 76, {}},  // ROIPooling
        {"PaddingSizeComputer", 45, {1}},  // Padding
        {"ConvTranspose3DSizeComputer", 268, {}},  // ConvTranspose3D
        {"SpaceToDepthSizeComputer", 110, {}},  // SpaceToDepth
        {"UnravelIndexSizeComputer", 117, {}},  // UnravelIndex
        {"DequantizeSizeComputer", 18, {}},  // Dequantize
        {"PluginSizeComputer", 256, {}},  // Plugin
        {"CropAndResizeSizeComputer", 14, {3}},  // CropAndResize
        {"QuantizedMaxPoolSizeComputer", 58, {}},  // QuantizedMaxPool
        {"Pooling3DSizeComputer", 112, {}},  // Pooling3D
        {"MomentsSizeComputer", 104, {}},  // Moments
        {"RangeSizeComputer", 65, {0, 1, 2}},  // Range
        {"UnpackSizeComputer", 102, {}},  // Unpack
        {"SvdSizeComputer", 153, {}},  // Svd
        {"TopKV2SizeComputer", 99, {1, 2}},  // TopKV2
        {"UniqueSizeComputer", 24, {0}},  // Unique
        {"RNNSequenceGRUSizeComputer", 105, {}},  // RNNSequenceGRU
        {"HistogramSizeComputer", 154, {}},  // Histogram
        {"FillSizeComputer", 27, {0}},  // Fill
        {"ProposalSizeComputer", 51, {}},  // Proposal
        {"CosineSimilaritySizeComputer", 108, {2}},  // CosineSimilarity
        {"TensorArraySizeComputer", 133, {0}},  // TensorArray
        {"TensorArraySizeSizeComputer", 134, {}},  // TensorArraySize
        {"TensorArrayReadSizeComputer", 135, {1}},  // TensorArrayRead
        {"TensorArrayWriteSizeComputer", 136, {1}},  // TensorArrayWrite
        {"TensorArrayGatherSizeComputer", 137, {1}},  // TensorArrayGather
        {"TensorArrayScatterSizeComputer", 138, {1}},  // TensorArrayScatter
        {"TensorArraySplitSizeComputer", 139, {2}},  // TensorArraySplit
        {"TensorArrayConcatSizeComputer", 140, {}},  // TensorArrayConcat
        {"TensorArrayInsertSizeComputer", 145, {1}},  // TensorArrayInsert
        {"TensorArrayEraseSizeComputer", 146, {1}},  // TensorArrayErase
        {"ConvolutionSizeComputer", 11, {}},  // Convolution
        {"ConvolutionSizeComputer", 12, {}},  // ConvolutionDepthwise
        {"ConvolutionSizeComputer", 96, {}},  // TfQuantizedConv2D
        {"ConvolutionSizeComputer", 55, {}},  // QuantizedDepthwiseConv2D
        {"ConvolutionSizeComputer", 513, {}},  // ConvInt8
        {"ConvolutionSizeComputer", 515, {}},  // DepthwiseConvInt8
        {"Dilation2DSizeComputer", 121, {}},  // Dilation2D
        {"Conv2DBackPropFilterSizeComputer", 265, {}},  // Conv2DBackPropFilter
        {"Im2ColSizeComputer", 29, {}},  // Im2Col
        {"Col2ImSizeComputer", 88, {1}},  // Col2Im
        {"ScatterNdSizeComputer", 118, {2}},  // ScatterNd
        {"LSTMSizeComputer", 38, {}},  // LSTM
        {"LSTMBlockCellSizeComputer", 141, {}},  // LSTMBlockCell
        {"RNNSizeComputer", 75, {}},  // RNN
        {"SliceSizeComputer", 83, {1}},  // Slice
        {"SpaceToBatchNDSizeComputer", 86, {1, 2}},  // SpaceToBatchND
        {"PackSizeComputer", 44, {}},  // Pack
        {"DeconvolutionSizeComputer", 16, {}},  // Deconvolution
        {"DeconvolutionSizeComputer", 17, {}},  // DeconvolutionDepthwise
};

std::string className(const SizeComputer* computer) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(*computer).name(), nullptr, nullptr, &status);
    std::string result = status == 0 ? name : typeid(*computer).name();
    free(name);
    auto colon = result.rfind("::");
    return colon == std::string::npos ? result : result.substr(colon + 2);
}
} // namespace

TEST(ShapeRegistration, RegisteredSetEqualsTheTable) {
    kvxtest::ensureShapeComputers();
    auto suite = SizeComputerSuite::get();
    ASSERT_NE(nullptr, suite);
    std::set<int> registered;
    std::set<const SizeComputer*> objects;
    std::set<std::string> classes;
    for (const auto& r : kRegistrations) {
        SCOPED_TRACE(std::string(EnumNameOpType((OpType)r.type)) + " -> " + r.computer);
        EXPECT_TRUE(registered.insert(r.type).second) << "listed twice";
        auto computer = suite->search((OpType)r.type);
        ASSERT_NE(nullptr, computer);
        EXPECT_EQ(r.computer, className(computer));
        EXPECT_EQ(r.contentInputs, computer->neededContentInputs);
        // Each registration owns its own object, also where classes repeat.
        EXPECT_TRUE(objects.insert(computer).second);
        classes.insert(r.computer);
    }
    EXPECT_EQ(109u, registered.size());
    EXPECT_EQ(93u, classes.size());
    for (int type = -5; type < SizeComputerSuite::kSlotCount + 5; ++type) {
        if (registered.count(type) == 0) {
            EXPECT_EQ(nullptr, suite->search((OpType)type)) << type;
        }
    }
}

TEST(ShapeRegistration, NeedInputContentFollowsTheRegistrations) {
    kvxtest::ensureShapeComputers();
    for (const auto& r : kRegistrations) {
        OpT record;
        record.type = (OpType)r.type;
        kvxtest::OpBuffer op(record);
        EXPECT_EQ(r.contentInputs, SizeComputer::needInputContent(op.op(), 1)) << r.computer;
    }
}
