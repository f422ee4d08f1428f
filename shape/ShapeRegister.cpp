#include "shape/ShapeRecurrent.hpp"
#include "shape/SizeComputer.hpp"

namespace VostraKVX {

// Each family file defines its registration functions with KVX_SHAPE_REGISTER,
// one line beside each computer; this is the one place that calls them all.
#define KVX_SHAPE_CALL(CLASS, TYPE)             \
    extern void ___##CLASS##__##TYPE##__(); \
    ___##CLASS##__##TYPE##__()

void registerAllSizeComputers() {
    KVX_SHAPE_CALL(ShapeSizeComputer, OpType_Shape);
    KVX_SHAPE_CALL(RasterSizeComputer, OpType_Raster);
    KVX_SHAPE_CALL(PriorBoxSizeComputer, OpType_PriorBox);
    KVX_SHAPE_CALL(BroadcastToSizeComputer, OpType_BroadcastTo);
    KVX_SHAPE_CALL(InterpSizeComputer, OpType_Interp);
    KVX_SHAPE_CALL(CropSizeComputer, OpType_Crop);
    KVX_SHAPE_CALL(MatMulSizeComputer, OpType_MatMul);
    KVX_SHAPE_CALL(MatMulSizeComputer, OpType_BatchMatMul);
    KVX_SHAPE_CALL(DynamicQuantSizeComputer, OpType_DynamicQuant);
    KVX_SHAPE_CALL(ReshapeSizeComputer, OpType_Reshape);
    KVX_SHAPE_CALL(ReshapeSizeComputer, OpType_QuantizedReshape);
    KVX_SHAPE_CALL(FlattenSizeComputer, OpType_Flatten);
    KVX_SHAPE_CALL(StridedSliceSizeComputer, OpType_StridedSlice);
    KVX_SHAPE_CALL(PoolingSizeComputer, OpType_Pooling);
    KVX_SHAPE_CALL(PoolingSizeComputer, OpType_PoolInt8);
    KVX_SHAPE_CALL(InnerProductSizeComputer, OpType_InnerProduct);
    KVX_SHAPE_CALL(ReductionSizeComputer, OpType_Reduction);
    KVX_SHAPE_CALL(QuantizedAvgPoolSizeComputer, OpType_QuantizedAvgPool);
    KVX_SHAPE_CALL(ArgMaxSizeComputer, OpType_ArgMax);
    KVX_SHAPE_CALL(ArgMaxSizeComputer, OpType_ArgMin);
    KVX_SHAPE_CALL(GridSampleSizeComputer, OpType_GridSample);
    KVX_SHAPE_CALL(DepthToSpaceSizeComputer, OpType_DepthToSpace);
    KVX_SHAPE_CALL(SliceTfSizeComputer, OpType_SliceTf);
    KVX_SHAPE_CALL(SelectSizeComputer, OpType_Select);
    KVX_SHAPE_CALL(SegmentSizeComputer, OpType_Segment);
    KVX_SHAPE_CALL(DetSizeComputer, OpType_Det);
    KVX_SHAPE_CALL(ResizeSizeComputer, OpType_Resize);
    KVX_SHAPE_CALL(ImageProcessSizeComputer, OpType_ImageProcess);
    KVX_SHAPE_CALL(TransposeSizeComputer, OpType_Transpose);
    KVX_SHAPE_CALL(WhereSizeComputer, OpType_Where);
    KVX_SHAPE_CALL(SqueezeSizeComputer, OpType_Squeeze);
    KVX_SHAPE_CALL(UnsqueezeSizeComputer, OpType_Unsqueeze);
    KVX_SHAPE_CALL(RandomUniformSizeComputer, OpType_RandomUniform);
    KVX_SHAPE_CALL(RandomUniformSizeComputer, OpType_RandomNormal);
    KVX_SHAPE_CALL(BinaryOpSizeComputer, OpType_BinaryOp);
    KVX_SHAPE_CALL(NonMaxSuppressionV2SizeComputer, OpType_NonMaxSuppressionV2);
    KVX_SHAPE_CALL(GatherSizeComputer, OpType_GatherV2);
    KVX_SHAPE_CALL(GatherSizeComputer, OpType_Gather);
    KVX_SHAPE_CALL(Convolution3DSizeComputer, OpType_Convolution3D);
    KVX_SHAPE_CALL(ConcatSizeComputer, OpType_Concat);
    KVX_SHAPE_CALL(ConcatSizeComputer, OpType_QuantizedConcat);
    KVX_SHAPE_CALL(CastSizeComputer, OpType_Cast);
    KVX_SHAPE_CALL(CastSizeComputer, OpType_FloatToInt8);
    KVX_SHAPE_CALL(CastSizeComputer, OpType_Int8ToFloat);
    KVX_SHAPE_CALL(BatchToSpaceNDSizeComputer, OpType_BatchToSpaceND);
    KVX_SHAPE_CALL(LinSpaceSizeComputer, OpType_LinSpace);
    KVX_SHAPE_CALL(TileSizeComputer, OpType_Tile);
    KVX_SHAPE_CALL(SetDiff1DSizeComputer, OpType_SetDiff1D);
    KVX_SHAPE_CALL(DetectionOutputSizeComputer, OpType_DetectionOutput);
    KVX_SHAPE_CALL(ROIAlignSizeComputer, OpType_ROIAlign);
    KVX_SHAPE_CALL(DetectionPostProcessSizeComputer, OpType_DetectionPostProcess);
    KVX_SHAPE_CALL(SizeRankSizeComputer, OpType_Size);
    KVX_SHAPE_CALL(SizeRankSizeComputer, OpType_Rank);
    KVX_SHAPE_CALL(ConvertTensorSizeComputer, OpType_ConvertTensor);
    KVX_SHAPE_CALL(GatherNDSizeComputer, OpType_GatherND);
    KVX_SHAPE_CALL(GatherElementsSizeComputer, OpType_GatherElements);
    KVX_SHAPE_CALL(PermuteSizeComputer, OpType_Permute);
    KVX_SHAPE_CALL(ExpandDimsSizeComputer, OpType_ExpandDims);
    KVX_SHAPE_CALL(OneHotSizeComputer, OpType_OneHot);
    KVX_SHAPE_CALL(ROIPoolingSizeComputer, OpType_ROIPooling);
    KVX_SHAPE_CALL(PaddingSizeComputer, OpType_Padding);
    KVX_SHAPE_CALL(ConvTranspose3DSizeComputer, OpType_ConvTranspose3D);
    KVX_SHAPE_CALL(SpaceToDepthSizeComputer, OpType_SpaceToDepth);
    KVX_SHAPE_CALL(UnravelIndexSizeComputer, OpType_UnravelIndex);
    KVX_SHAPE_CALL(DequantizeSizeComputer, OpType_Dequantize);
    KVX_SHAPE_CALL(PluginSizeComputer, OpType_Plugin);
    KVX_SHAPE_CALL(CropAndResizeSizeComputer, OpType_CropAndResize);
    KVX_SHAPE_CALL(QuantizedMaxPoolSizeComputer, OpType_QuantizedMaxPool);
    KVX_SHAPE_CALL(Pooling3DSizeComputer, OpType_Pooling3D);
    KVX_SHAPE_CALL(MomentsSizeComputer, OpType_Moments);
    KVX_SHAPE_CALL(RangeSizeComputer, OpType_Range);
    KVX_SHAPE_CALL(UnpackSizeComputer, OpType_Unpack);
    KVX_SHAPE_CALL(SvdSizeComputer, OpType_Svd);
    KVX_SHAPE_CALL(TopKV2SizeComputer, OpType_TopKV2);
    KVX_SHAPE_CALL(UniqueSizeComputer, OpType_Unique);
    registerRNNSequenceGRUSize();
    KVX_SHAPE_CALL(HistogramSizeComputer, OpType_Histogram);
    KVX_SHAPE_CALL(FillSizeComputer, OpType_Fill);
    KVX_SHAPE_CALL(ProposalSizeComputer, OpType_Proposal);
    KVX_SHAPE_CALL(CosineSimilaritySizeComputer, OpType_CosineSimilarity);
    KVX_SHAPE_CALL(TensorArraySizeComputer, OpType_TensorArray);
    KVX_SHAPE_CALL(TensorArraySizeSizeComputer, OpType_TensorArraySize);
    KVX_SHAPE_CALL(TensorArrayReadSizeComputer, OpType_TensorArrayRead);
    KVX_SHAPE_CALL(TensorArrayWriteSizeComputer, OpType_TensorArrayWrite);
    KVX_SHAPE_CALL(TensorArrayGatherSizeComputer, OpType_TensorArrayGather);
    KVX_SHAPE_CALL(TensorArrayScatterSizeComputer, OpType_TensorArrayScatter);
    KVX_SHAPE_CALL(TensorArraySplitSizeComputer, OpType_TensorArraySplit);
    KVX_SHAPE_CALL(TensorArrayConcatSizeComputer, OpType_TensorArrayConcat);
    KVX_SHAPE_CALL(TensorArrayInsertSizeComputer, OpType_TensorArrayInsert);
    KVX_SHAPE_CALL(TensorArrayEraseSizeComputer, OpType_TensorArrayErase);
    KVX_SHAPE_CALL(ConvolutionSizeComputer, OpType_Convolution);
    KVX_SHAPE_CALL(ConvolutionSizeComputer, OpType_ConvolutionDepthwise);
    KVX_SHAPE_CALL(ConvolutionSizeComputer, OpType_TfQuantizedConv2D);
    KVX_SHAPE_CALL(ConvolutionSizeComputer, OpType_QuantizedDepthwiseConv2D);
    KVX_SHAPE_CALL(ConvolutionSizeComputer, OpType_ConvInt8);
    KVX_SHAPE_CALL(ConvolutionSizeComputer, OpType_DepthwiseConvInt8);
    KVX_SHAPE_CALL(Dilation2DSizeComputer, OpType_Dilation2D);
    KVX_SHAPE_CALL(Conv2DBackPropFilterSizeComputer, OpType_Conv2DBackPropFilter);
    KVX_SHAPE_CALL(Im2ColSizeComputer, OpType_Im2Col);
    KVX_SHAPE_CALL(Col2ImSizeComputer, OpType_Col2Im);
    KVX_SHAPE_CALL(ScatterNdSizeComputer, OpType_ScatterNd);
    registerLSTMSize();
    registerLSTMBlockCellSize();
    registerRNNSize();
    KVX_SHAPE_CALL(SliceSizeComputer, OpType_Slice);
    KVX_SHAPE_CALL(SpaceToBatchNDSizeComputer, OpType_SpaceToBatchND);
    KVX_SHAPE_CALL(PackSizeComputer, OpType_Pack);
    KVX_SHAPE_CALL(DeconvolutionSizeComputer, OpType_Deconvolution);
    KVX_SHAPE_CALL(DeconvolutionSizeComputer, OpType_DeconvolutionDepthwise);
}

} // namespace VostraKVX
