#include "geometry/GeometryComputer.hpp"

namespace VostraKVX {

// The registration steps in their fixed order; each family file provides its
// step.
void registerAllGeometryComputers() {
    registerShapeGeometry();                    // 1
    registerTransposeGeometry();                // 2
    registerDetGeometry();                      // 3
    registerTileGeometry();                     // 4
    registerReshapeGeometry();                  // 5
    registerReductionGeometry();                // 6
    registerInnerProductGeometry();             // 7
    registerTopKV2Geometry();                   // 8
    registerLayerNormGeometry();                // 9
    registerDepthToSpaceGeometry();             // 10
    registerBroadcastToGeometry();              // 11
    registerConvertTensorGeometry();            // 12
    registerCosineSimilarityGeometry();         // 13
    registerPackedLayoutGeometry();             // 14
    registerScatterGeometry();                  // 15
    registerCropPaddingGeometry();              // 16
    registerStridedSliceGeometry();             // 17
    registerSelectGeometry();                   // 18
    registerTensorArrayGeometry();              // 19
    registerReverseGeometry();                  // 20
    registerLSTMGeometry();                     // 21
    registerConv2DBackPropFilterGeometry();     // 22
    registerSpatialProductGeometry();           // 23
    registerConvolution3DGeometry();            // 24
    registerConvolutionGeometry();              // 25
    registerCumSumGeometry();                   // 26
    registerFillGeometry();                     // 27
    registerGatherGeometry();                   // 28
    registerMatMulGeometry();                   // 29
    registerPoolGradGeometry();                 // 30
    registerDilation2DGeometry();               // 31
    registerSpaceToBatchNDGeometry();           // 32
    registerPooling3DGeometry();                // 33
    registerELUGeometry();                      // 34
    registerThresholdGeometry();                // 35
    registerLRNGeometry();                      // 36
    registerSliceGeometry();                    // 37
    registerConcatGeometry();                   // 38
    registerTanHSigmoidGeometry();              // 39
    registerBinaryOpGeometry();                 // 40
}

} // namespace VostraKVX
