#ifndef VOSTRAKVX_OPMANIFEST_HPP
#define VOSTRAKVX_OPMANIFEST_HPP

// The operators the engine registers, one list per registry, each in the order
// its registrar runs it. The registrars and their tests expand these lists, so
// adding an operator takes its lines here and its own sources. The lists only
// name things: each registration stays defined in its operator's family file.

// Helper: unwraps a parenthesised list of a step's operator types.
#define KVX_MANIFEST_LIST(...) __VA_ARGS__

// Shape computers, in registration order (109 registrations of 93 classes).
// SHAPE(CLASS, TYPE): registered by the function KVX_SHAPE_REGISTER(CLASS, TYPE, ...)
// defines beside the computer; NAMED(CLASS, TYPE, FUNCTION): by a function of
// its own name.
#define KVX_SHAPE_COMPUTERS(SHAPE, NAMED)                                                \
    SHAPE(ShapeSizeComputer, OpType_Shape)                                               \
    SHAPE(RasterSizeComputer, OpType_Raster)                                             \
    SHAPE(PriorBoxSizeComputer, OpType_PriorBox)                                         \
    SHAPE(BroadcastToSizeComputer, OpType_BroadcastTo)                                   \
    SHAPE(InterpSizeComputer, OpType_Interp)                                             \
    SHAPE(CropSizeComputer, OpType_Crop)                                                 \
    SHAPE(MatMulSizeComputer, OpType_MatMul)                                             \
    SHAPE(MatMulSizeComputer, OpType_BatchMatMul)                                        \
    SHAPE(DynamicQuantSizeComputer, OpType_DynamicQuant)                                 \
    SHAPE(ReshapeSizeComputer, OpType_Reshape)                                           \
    SHAPE(ReshapeSizeComputer, OpType_QuantizedReshape)                                  \
    SHAPE(FlattenSizeComputer, OpType_Flatten)                                           \
    SHAPE(StridedSliceSizeComputer, OpType_StridedSlice)                                 \
    SHAPE(PoolingSizeComputer, OpType_Pooling)                                           \
    SHAPE(PoolingSizeComputer, OpType_PoolInt8)                                          \
    SHAPE(InnerProductSizeComputer, OpType_InnerProduct)                                 \
    SHAPE(ReductionSizeComputer, OpType_Reduction)                                       \
    SHAPE(QuantizedAvgPoolSizeComputer, OpType_QuantizedAvgPool)                         \
    SHAPE(ArgMaxSizeComputer, OpType_ArgMax)                                             \
    SHAPE(ArgMaxSizeComputer, OpType_ArgMin)                                             \
    SHAPE(GridSampleSizeComputer, OpType_GridSample)                                     \
    SHAPE(DepthToSpaceSizeComputer, OpType_DepthToSpace)                                 \
    SHAPE(SliceTfSizeComputer, OpType_SliceTf)                                           \
    SHAPE(SelectSizeComputer, OpType_Select)                                             \
    SHAPE(SegmentSizeComputer, OpType_Segment)                                           \
    SHAPE(DetSizeComputer, OpType_Det)                                                   \
    SHAPE(ResizeSizeComputer, OpType_Resize)                                             \
    SHAPE(ImageProcessSizeComputer, OpType_ImageProcess)                                 \
    SHAPE(TransposeSizeComputer, OpType_Transpose)                                       \
    SHAPE(WhereSizeComputer, OpType_Where)                                               \
    SHAPE(SqueezeSizeComputer, OpType_Squeeze)                                           \
    SHAPE(UnsqueezeSizeComputer, OpType_Unsqueeze)                                       \
    SHAPE(RandomUniformSizeComputer, OpType_RandomUniform)                               \
    SHAPE(RandomUniformSizeComputer, OpType_RandomNormal)                                \
    SHAPE(BinaryOpSizeComputer, OpType_BinaryOp)                                         \
    SHAPE(NonMaxSuppressionV2SizeComputer, OpType_NonMaxSuppressionV2)                   \
    SHAPE(GatherSizeComputer, OpType_GatherV2)                                           \
    SHAPE(GatherSizeComputer, OpType_Gather)                                             \
    SHAPE(Convolution3DSizeComputer, OpType_Convolution3D)                               \
    SHAPE(ConcatSizeComputer, OpType_Concat)                                             \
    SHAPE(ConcatSizeComputer, OpType_QuantizedConcat)                                    \
    SHAPE(CastSizeComputer, OpType_Cast)                                                 \
    SHAPE(CastSizeComputer, OpType_FloatToInt8)                                          \
    SHAPE(CastSizeComputer, OpType_Int8ToFloat)                                          \
    SHAPE(BatchToSpaceNDSizeComputer, OpType_BatchToSpaceND)                             \
    SHAPE(LinSpaceSizeComputer, OpType_LinSpace)                                         \
    SHAPE(TileSizeComputer, OpType_Tile)                                                 \
    SHAPE(SetDiff1DSizeComputer, OpType_SetDiff1D)                                       \
    SHAPE(DetectionOutputSizeComputer, OpType_DetectionOutput)                           \
    SHAPE(ROIAlignSizeComputer, OpType_ROIAlign)                                         \
    SHAPE(DetectionPostProcessSizeComputer, OpType_DetectionPostProcess)                 \
    SHAPE(SizeRankSizeComputer, OpType_Size)                                             \
    SHAPE(SizeRankSizeComputer, OpType_Rank)                                             \
    SHAPE(ConvertTensorSizeComputer, OpType_ConvertTensor)                               \
    SHAPE(GatherNDSizeComputer, OpType_GatherND)                                         \
    SHAPE(GatherElementsSizeComputer, OpType_GatherElements)                             \
    SHAPE(PermuteSizeComputer, OpType_Permute)                                           \
    SHAPE(ExpandDimsSizeComputer, OpType_ExpandDims)                                     \
    SHAPE(OneHotSizeComputer, OpType_OneHot)                                             \
    SHAPE(ROIPoolingSizeComputer, OpType_ROIPooling)                                     \
    SHAPE(PaddingSizeComputer, OpType_Padding)                                           \
    SHAPE(ConvTranspose3DSizeComputer, OpType_ConvTranspose3D)                           \
    SHAPE(SpaceToDepthSizeComputer, OpType_SpaceToDepth)                                 \
    SHAPE(UnravelIndexSizeComputer, OpType_UnravelIndex)                                 \
    SHAPE(DequantizeSizeComputer, OpType_Dequantize)                                     \
    SHAPE(PluginSizeComputer, OpType_Plugin)                                             \
    SHAPE(CropAndResizeSizeComputer, OpType_CropAndResize)                               \
    SHAPE(QuantizedMaxPoolSizeComputer, OpType_QuantizedMaxPool)                         \
    SHAPE(Pooling3DSizeComputer, OpType_Pooling3D)                                       \
    SHAPE(MomentsSizeComputer, OpType_Moments)                                           \
    SHAPE(RangeSizeComputer, OpType_Range)                                               \
    SHAPE(UnpackSizeComputer, OpType_Unpack)                                             \
    SHAPE(SvdSizeComputer, OpType_Svd)                                                   \
    SHAPE(TopKV2SizeComputer, OpType_TopKV2)                                             \
    SHAPE(UniqueSizeComputer, OpType_Unique)                                             \
    NAMED(RNNSequenceGRUSizeComputer, OpType_RNNSequenceGRU, registerRNNSequenceGRUSize) \
    SHAPE(HistogramSizeComputer, OpType_Histogram)                                       \
    SHAPE(FillSizeComputer, OpType_Fill)                                                 \
    SHAPE(ProposalSizeComputer, OpType_Proposal)                                         \
    SHAPE(CosineSimilaritySizeComputer, OpType_CosineSimilarity)                         \
    SHAPE(TensorArraySizeComputer, OpType_TensorArray)                                   \
    SHAPE(TensorArraySizeSizeComputer, OpType_TensorArraySize)                           \
    SHAPE(TensorArrayReadSizeComputer, OpType_TensorArrayRead)                           \
    SHAPE(TensorArrayWriteSizeComputer, OpType_TensorArrayWrite)                         \
    SHAPE(TensorArrayGatherSizeComputer, OpType_TensorArrayGather)                       \
    SHAPE(TensorArrayScatterSizeComputer, OpType_TensorArrayScatter)                     \
    SHAPE(TensorArraySplitSizeComputer, OpType_TensorArraySplit)                         \
    SHAPE(TensorArrayConcatSizeComputer, OpType_TensorArrayConcat)                       \
    SHAPE(TensorArrayInsertSizeComputer, OpType_TensorArrayInsert)                       \
    SHAPE(TensorArrayEraseSizeComputer, OpType_TensorArrayErase)                         \
    SHAPE(ConvolutionSizeComputer, OpType_Convolution)                                   \
    SHAPE(ConvolutionSizeComputer, OpType_ConvolutionDepthwise)                          \
    SHAPE(ConvolutionSizeComputer, OpType_TfQuantizedConv2D)                             \
    SHAPE(ConvolutionSizeComputer, OpType_QuantizedDepthwiseConv2D)                      \
    SHAPE(ConvolutionSizeComputer, OpType_ConvInt8)                                      \
    SHAPE(ConvolutionSizeComputer, OpType_DepthwiseConvInt8)                             \
    SHAPE(Dilation2DSizeComputer, OpType_Dilation2D)                                     \
    SHAPE(Conv2DBackPropFilterSizeComputer, OpType_Conv2DBackPropFilter)                 \
    SHAPE(Im2ColSizeComputer, OpType_Im2Col)                                             \
    SHAPE(Col2ImSizeComputer, OpType_Col2Im)                                             \
    SHAPE(ScatterNdSizeComputer, OpType_ScatterNd)                                       \
    NAMED(LSTMSizeComputer, OpType_LSTM, registerLSTMSize)                               \
    NAMED(LSTMBlockCellSizeComputer, OpType_LSTMBlockCell, registerLSTMBlockCellSize)    \
    NAMED(RNNSizeComputer, OpType_RNN, registerRNNSize)                                  \
    SHAPE(SliceSizeComputer, OpType_Slice)                                               \
    SHAPE(SpaceToBatchNDSizeComputer, OpType_SpaceToBatchND)                             \
    SHAPE(PackSizeComputer, OpType_Pack)                                                 \
    SHAPE(DeconvolutionSizeComputer, OpType_Deconvolution)                               \
    SHAPE(DeconvolutionSizeComputer, OpType_DeconvolutionDepthwise)

// Geometry registration steps, in order (40 steps). STEP(FUNCTION, GEOMETRY, LOOP):
// the step's function, defined in its family file, and the operator types it
// puts into the geometry table and into the loop table.
#define KVX_GEOMETRY_STEPS(STEP) \
    STEP(registerShapeGeometry, (OpType_Shape, OpType_Rank, OpType_PriorBox, OpType_Size, OpType_Raster), ())          \
    STEP(registerTransposeGeometry, (OpType_Transpose, OpType_Permute), ())                                            \
    STEP(registerDetGeometry, (OpType_Det), ())                                                                        \
    STEP(registerTileGeometry, (OpType_Tile), ())                                                                      \
    STEP(registerReshapeGeometry,                                                                                      \
         (OpType_Reshape, OpType_Squeeze, OpType_Unsqueeze, OpType_ExpandDims, OpType_Flatten,                         \
          OpType_QuantizedReshape, OpType_Identity),                                                                   \
         ())                                                                                                           \
    STEP(registerReductionGeometry, (OpType_Reduction), ())                                                            \
    STEP(registerInnerProductGeometry, (OpType_InnerProduct), ())                                                      \
    STEP(registerTopKV2Geometry, (OpType_TopKV2), ())                                                                  \
    STEP(registerLayerNormGeometry, (OpType_LayerNorm), ())                                                            \
    STEP(registerDepthToSpaceGeometry, (OpType_DepthToSpace, OpType_SpaceToDepth), ())                                 \
    STEP(registerBroadcastToGeometry, (OpType_BroadcastTo), ())                                                        \
    STEP(registerConvertTensorGeometry, (OpType_ConvertTensor), ())                                                    \
    STEP(registerCosineSimilarityGeometry, (OpType_CosineSimilarity), ())                                              \
    STEP(registerPackedLayoutGeometry,                                                                                 \
         (OpType_ConvInt8, OpType_DepthwiseConvInt8, OpType_ConvolutionDepthwise, OpType_DeconvolutionDepthwise,       \
          OpType_Pooling, OpType_Interp, OpType_Interp3D, OpType_Resize, OpType_Int8ToFloat, OpType_FloatToInt8),      \
         ())                                                                                                           \
    STEP(registerScatterGeometry, (), (OpType_ScatterNd, OpType_ScatterElements))                                      \
    STEP(registerCropPaddingGeometry, (OpType_Crop, OpType_Padding), ())                                               \
    STEP(registerStridedSliceGeometry, (OpType_StridedSlice), ())                                                      \
    STEP(registerSelectGeometry, (OpType_Select), ())                                                                  \
    STEP(registerTensorArrayGeometry,                                                                                  \
         (OpType_TensorArray, OpType_TensorArraySize, OpType_TensorArrayRead, OpType_TensorArrayWrite,                 \
          OpType_TensorArrayGather, OpType_TensorArrayScatter, OpType_TensorArraySplit, OpType_TensorArrayConcat,      \
          OpType_TensorArrayInsert, OpType_TensorArrayErase),                                                          \
         ())                                                                                                           \
    STEP(registerReverseGeometry, (OpType_ReverseSequence, OpType_Reverse), ())                                        \
    STEP(registerLSTMGeometry, (OpType_LSTMBlockCell), (OpType_LSTM, OpType_RNN))                                      \
    STEP(registerConv2DBackPropFilterGeometry, (OpType_Conv2DBackPropFilter), ())                                      \
    STEP(registerSpatialProductGeometry, (OpType_SpatialProduct), ())                                                  \
    STEP(registerConvolution3DGeometry, (OpType_Convolution3D, OpType_ConvTranspose3D), ())                            \
    STEP(registerConvolutionGeometry,                                                                                  \
         (OpType_Convolution, OpType_Deconvolution, OpType_Im2Col, OpType_Col2Im),                                     \
         ())                                                                                                           \
    STEP(registerCumSumGeometry, (OpType_CumSum, OpType_CumProd), ())                                                  \
    STEP(registerFillGeometry, (OpType_Fill, OpType_ZerosLike, OpType_ZeroGrad, OpType_EyeLike), ())                   \
    STEP(registerGatherGeometry, (), (OpType_Gather, OpType_GatherV2, OpType_GatherND, OpType_GatherElements))         \
    STEP(registerMatMulGeometry, (), (OpType_BatchMatMul, OpType_MatMul))                                              \
    STEP(registerPoolGradGeometry, (OpType_PoolGrad), ())                                                              \
    STEP(registerDilation2DGeometry, (OpType_Dilation2D), ())                                                          \
    STEP(registerSpaceToBatchNDGeometry, (OpType_SpaceToBatchND, OpType_BatchToSpaceND), ())                           \
    STEP(registerPooling3DGeometry, (OpType_Pooling3D), ())                                                            \
    STEP(registerELUGeometry, (OpType_ELU, OpType_Selu), ())                                                           \
    STEP(registerThresholdGeometry, (OpType_Threshold), ())                                                            \
    STEP(registerLRNGeometry, (OpType_LRN, OpType_Normalize), ())                                                      \
    STEP(registerSliceGeometry, (OpType_Slice, OpType_Unpack, OpType_SliceTf), ())                                     \
    STEP(registerConcatGeometry, (OpType_QuantizedConcat, OpType_Concat, OpType_Pack), ())                             \
    STEP(registerTanHSigmoidGeometry, (OpType_TanH, OpType_Sigmoid), ())                                               \
    STEP(registerBinaryOpGeometry, (OpType_BinaryOp), ())

// CPU creators, in registration order (69). CREATOR(TYPE, FUNCTION): the
// function, defined beside its execution, adds the creator of TYPE.
#define KVX_CPU_CREATORS(CREATOR)                                                 \
    CREATOR(OpType_CropAndResize, registerCPUCropAndResize)                       \
    CREATOR(OpType_ArgMax, registerCPUArgMax)                                     \
    CREATOR(OpType_ArgMin, registerCPUArgMin)                                     \
    CREATOR(OpType_Scale, registerCPUScale)                                       \
    CREATOR(OpType_Select, registerCPUSelect)                                     \
    CREATOR(OpType_Softmax, registerCPUSoftmax)                                   \
    CREATOR(OpType_DetectionPostProcess, registerCPUDetectionPostProcess)         \
    CREATOR(OpType_Cast, registerCPUCast)                                         \
    CREATOR(OpType_Proposal, registerCPUProposal)                                 \
    CREATOR(OpType_Interp, registerCPUInterp)                                     \
    CREATOR(OpType_GridSample, registerCPUGridSample)                             \
    CREATOR(OpType_DetectionOutput, registerCPUDetectionOutput)                   \
    CREATOR(OpType_UnravelIndex, registerCPUUnravelIndex)                         \
    CREATOR(OpType_MatMul, registerCPUMatMul)                                     \
    CREATOR(OpType_Moments, registerCPUMoments)                                   \
    CREATOR(OpType_Segment, registerCPUSegment)                                   \
    CREATOR(OpType_InstanceNorm, registerCPUInstanceNorm)                         \
    CREATOR(OpType_QuantizedLogistic, registerCPUQuantizedLogistic)               \
    CREATOR(OpType_Where, registerCPUWhere)                                       \
    CREATOR(OpType_QuantizedMaxPool, registerCPUQuantizedMaxPool)                 \
    CREATOR(OpType_Deconvolution, registerCPUDeconvolution)                       \
    CREATOR(OpType_BinaryOp, registerCPUBinaryOp)                                 \
    CREATOR(OpType_QuantizedDepthwiseConv2D, registerCPUQuantizedDepthwiseConv2D) \
    CREATOR(OpType_QuantizedSoftmax, registerCPUQuantizedSoftmax)                 \
    CREATOR(OpType_Pooling, registerCPUPooling)                                   \
    CREATOR(OpType_Det, registerCPUDet)                                           \
    CREATOR(OpType_Histogram, registerCPUHistogram)                               \
    CREATOR(OpType_Plugin, registerCPUPlugin)                                     \
    CREATOR(OpType_Int8ToFloat, registerCPUInt8ToFloat)                           \
    CREATOR(OpType_DynamicQuant, registerCPUDynamicQuant)                         \
    CREATOR(OpType_ROIAlign, registerCPUROIAlign)                                 \
    CREATOR(OpType_ROIPooling, registerCPUROIPooling)                             \
    CREATOR(OpType_TopKV2, registerCPUTopKV2)                                     \
    CREATOR(OpType_UnaryOp, registerCPUUnaryOp)                                   \
    CREATOR(OpType_Reduction, registerCPUReduction)                               \
    CREATOR(OpType_ReLU, registerCPUReLU)                                         \
    CREATOR(OpType_PReLU, registerCPUPReLU)                                       \
    CREATOR(OpType_ReLU6, registerCPUReLU6)                                       \
    CREATOR(OpType_Unique, registerCPUUnique)                                     \
    CREATOR(OpType_ImageProcess, registerCPUImageProcess)                         \
    CREATOR(OpType_DepthwiseConvInt8, registerCPUDepthwiseConvInt8)               \
    CREATOR(OpType_OneHot, registerCPUOneHot)                                     \
    CREATOR(OpType_PoolInt8, registerCPUPoolInt8)                                 \
    CREATOR(OpType_MatrixBandPart, registerCPUMatrixBandPart)                     \
    CREATOR(OpType_QuantizedAdd, registerCPUQuantizedAdd)                         \
    CREATOR(OpType_DeconvolutionDepthwise, registerCPUDeconvolutionDepthwise)     \
    CREATOR(OpType_FloatToInt8, registerCPUFloatToInt8)                           \
    CREATOR(OpType_LinSpace, registerCPULinSpace)                                 \
    CREATOR(OpType_NonMaxSuppressionV2, registerCPUNonMaxSuppressionV2)           \
    CREATOR(OpType_Dequantize, registerCPUDequantize)                             \
    CREATOR(OpType_Raster, registerCPURaster)                                     \
    CREATOR(OpType_While, registerCPUWhile)                                       \
    CREATOR(OpType_ConvolutionDepthwise, registerCPUConvolutionDepthwise)         \
    CREATOR(OpType_Range, registerCPURange)                                       \
    CREATOR(OpType_TfQuantizedConv2D, registerCPUTfQuantizedConv2D)               \
    CREATOR(OpType_Interp3D, registerCPUInterp3D)                                 \
    CREATOR(OpType_QuantizedAvgPool, registerCPUQuantizedAvgPool)                 \
    CREATOR(OpType_Convolution, registerCPUConvolution)                           \
    CREATOR(OpType_ConvInt8, registerCPUConvInt8)                                 \
    CREATOR(OpType_RNNSequenceGRU, registerCPURNNSequenceGRU)                     \
    CREATOR(OpType_Eltwise, registerCPUEltwise)                                   \
    CREATOR(OpType_RandomUniform, registerCPURandomUniform)                       \
    CREATOR(OpType_RandomNormal, registerCPURandomNormal)                         \
    CREATOR(OpType_SetDiff1D, registerCPUSetDiff1D)                               \
    CREATOR(OpType_EltwiseInt8, registerCPUEltwiseInt8)                           \
    CREATOR(OpType_Svd, registerCPUSvd)                                           \
    CREATOR(OpType_LayerNorm, registerCPULayerNorm)                               \
    CREATOR(OpType_Const, registerCPUConst)                                       \
    CREATOR(OpType_TrainableParam, registerCPUTrainableParam)

#endif
