#ifndef VOSTRAKVX_CPUKERNELTABLE_HPP
#define VOSTRAKVX_CPUKERNELTABLE_HPP

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <vector>
#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

struct CPUInfo;

// Sample lists of the ROI-align kernels: per sample point four pixel indices and
// four weights; a point outside the feature map has empty entries.
typedef std::vector<std::vector<int>> RoiSampleIndices;
typedef std::vector<std::vector<float>> RoiSampleWeights;

// The one record through which CPU code reaches its float kernels and the
// constants of the CPU data layout. Built once, then only read. A null member
// holds no kernel in this system.
struct CPUKernelTable {
    // Stands for members whose kernels this system never has.
    typedef void (*UnusedFn)();
    typedef void (*PackFn)(void* dst, const void* src, size_t area, size_t depth, const int32_t* areaOffset);
    typedef void (*BlitFn)(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride);
    typedef void (*PoolFn)(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                           int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType);
    typedef void (*ImageBlitFn)(const uint8_t* source, uint8_t* destination, size_t count);
    typedef void (*ImageNormalizeFn)(const uint8_t* source, float* destination, const float* mean,
                                     const float* normal, size_t count);
    typedef void (*ImageSampleFn)(const uint8_t* source, uint8_t* destination, CV::Point* points, size_t sta,
                                  size_t count, size_t capacity, size_t iw, size_t ih, size_t yStride);
    typedef void (*GridSample2DFn)(float* dst, const float* src, const float* coords, int inH, int inW, size_t count,
                                   size_t depthC4, size_t srcStride, size_t dstStride, bool nearest,
                                   bool zeroPadding);
    typedef void (*RoiAlignFn)(float* dst, const float* src, const RoiSampleIndices* indices,
                               const RoiSampleWeights* weights, int samplesPerBin, int pooledHeight,
                               int pooledWidth);
    typedef void (*C4StrideFn)(const float* src, float* dst, size_t srcStride, size_t dstStride, size_t count);
    typedef void (*MatrixC4Fn)(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                               size_t aStride, size_t bStride, size_t height);
    typedef void (*SingleMatMulFn)(const float* A, const float* B, float* C, const float* bias,
                                   const SingleMatMulParam* param, size_t tId);
    typedef void (*ShapeFn)(int* eP, int* lP, int* hP);

    void (*fp32ToFp8)(int8_t* dst, const float* src, size_t count) = nullptr;
    void (*fp16ToFp8)(int8_t* dst, const int16_t* src, size_t count) = nullptr;
    void (*fp8ToFp32)(float* dst, const int8_t* src, size_t count) = nullptr;
    void (*fp8ToFp16)(int16_t* dst, const int8_t* src, size_t count) = nullptr;
    bool supportFp16Arith = false;
    bool supportSdot = false;
    bool supportI8mm = false;
    ShapeFn matMulShape = nullptr;
    ShapeFn sparseMatMulShape = nullptr;
    void (*packMatMulA)(float* dst, const float** sources, const int32_t* info, const int32_t* el) = nullptr;
    void (*packMatMulB)(float* dst, const float* src, size_t h, size_t l, bool transpose) = nullptr;
    void (*matMulTile)(float* C, const float* A, const float* B, const size_t* parameter,
                       const float* postParameters, const float* bias) = nullptr;
    void (*matMulRemain)(float* C, const float* A, const float* B, size_t eSize, const size_t* parameter,
                         const float* postParameters, const float* bias) = nullptr;
    UnusedFn dynamicQuantStats = nullptr;
    UnusedFn dynamicQuantScales = nullptr;
    UnusedFn dynamicQuantize = nullptr;
    SingleMatMulFn matMulSingleRow = nullptr;
    SingleMatMulFn matMulSingleColumn = nullptr;
    void (*findMinMax)(const float* src, float* minOut, float* maxOut, size_t count) = nullptr;
    UnusedFn dynamicQuantRescale = nullptr;
    BinaryElementFn (*selectBinaryFloatFunction)(int operation) = nullptr;
    UnaryFloatFn (*selectUnaryFloatFunction)(int operation, int precision) = nullptr;
    void (*expFloat)(float* dst, const float* src, float* params, int count) = nullptr;
    UnaryInt8Fn (*selectUnaryInt8Function)(int operation) = nullptr;
    void (*selectSparseMatMul)(int* blockOC, SparseMatMulFn* kernelOut) = nullptr;
    void (*fp32ToLowPrecision)(const float* src, void* dst, size_t count) = nullptr;
    void (*lowPrecisionToFp32)(const void* src, float* dst, size_t count) = nullptr;
    int32_t bytes = 4;
    int32_t matMulBytes = 0;
    int32_t pack = 4;
    BlitFn (*selectBlitFunction)(int unitBytes) = nullptr;
    PackFn packC4Int16 = nullptr;
    PackFn unpackC4Int16 = nullptr;
    PackFn packC4FromNhwcInt16 = nullptr;
    PackFn unpackC4ToNhwcInt16 = nullptr;
    PackFn packC4Int8 = nullptr;
    PackFn unpackC4Int8 = nullptr;
    PackFn packC4FromNhwcInt8 = nullptr;
    PackFn unpackC4ToNhwcInt8 = nullptr;
    PackFn packC4 = nullptr;
    PackFn unpackC4 = nullptr;
    PackFn packC4FromNhwc = nullptr;
    PackFn unpackC4ToNhwc = nullptr;
    void (*depthwiseUnit)(float* dst, const float* src, const float* weight, size_t fw, size_t fh,
                          size_t weightYStep, size_t dilateXStep, size_t dilateYStep) = nullptr;
    void (*depthwiseLine)(float* dst, const float* src, const float* weight, size_t width, size_t srcWStep,
                          size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep, size_t height,
                          size_t srcHStep, size_t dstHStep) = nullptr;
    void (*addBiasClamp)(float* C, const float* A, const float* bias, size_t width, size_t cStride, size_t aStride,
                         size_t height, const float* parameters) = nullptr;
    void (*depthwise3x3WinoMultiply)(const float* const* rows, const float* weight, float* dst, int rowCount,
                                     int width, const float* bias, const float* postParameters) = nullptr;
    void (*depthwise3x3WinoSource)(const float* src, float* dst, int end, int width, int pad, int count,
                                   int start) = nullptr;
    void (*depthwise3x3WinoMultiply3Rows)(const float* const* rows, const float* weight, float* dst, size_t width,
                                          const float* bias, const float* postParameters) = nullptr;
    MatrixC4Fn matrixAddC4 = nullptr;
    MatrixC4Fn matrixSubC4 = nullptr;
    void (*strassenMerge)(float* c11, float* c12, float* c21, float* c22, const float* x, size_t cStride,
                          size_t eSub, size_t hSub) = nullptr;
    void (*scaleBiasC4)(float* dst, const float* src, const float* bias, const float* scale, size_t planeCount,
                        size_t channelQuads) = nullptr;
    void (*gridSampleCoords2D)(float* dst, const float* grid, size_t inH, size_t inW, size_t rows, size_t cols,
                               size_t gridRowStride, bool alignCorners) = nullptr;
    GridSample2DFn gridSample2D = nullptr;
    GridSample2DFn gridSampleGrad2D = nullptr;
    void (*gridSampleCoords3D)(float* dst, const float* grid, size_t inD, size_t inH, size_t inW, size_t outD,
                               size_t outH, size_t outW, size_t gridDepthStride, size_t gridRowStride,
                               bool alignCorners) = nullptr;
    void (*gridSample3D)(float* dst, const float* src, const float* coords, int inD, int inH, int inW, size_t count,
                         size_t depthC4, size_t srcStride, size_t dstStride, bool nearest,
                         bool zeroPadding) = nullptr;
    void (*roiPoolMax)(float* dst, const float* src, int rows, int cols, int rowStrideC4) = nullptr;
    RoiAlignFn roiAlignMax = nullptr;
    RoiAlignFn roiAlignAvg = nullptr;
    float strassenCostFactor = 1.5f;
    C4StrideFn copyC4WithStride = nullptr;
    C4StrideFn addC4WithStride = nullptr;
    WinoSourcePackTransformFn (*chooseWinoSourcePackTransform)(int k, int w, int ePack, int lPack,
                                                               int pack) = nullptr;
    WinoSourceTransformFn (*chooseWinoSourceTransform)(int k, int w) = nullptr;
    void (*chooseWinoDestUnrollTransform)(WinoDestTransformFn* funcs, int count, int k, int h) = nullptr;
    void (*deconvDepthwiseUnit)(const float* src, float* dst, const float* weight, size_t fw, size_t fh,
                                size_t weightYStep, size_t dilateXStep, size_t dilateYStep) = nullptr;
    void (*deconvDepthwiseLine)(const float* src, float* dst, const float* weight, size_t width, size_t dstStep,
                                size_t fw, size_t fh, size_t dilateXStep, size_t dilateYStep) = nullptr;
    void (*preluC4)(float* dst, const float* src, const float* slope, size_t planeCount,
                    size_t channelQuads) = nullptr;
    PoolFn poolAvg = nullptr;
    PoolFn poolMax = nullptr;
    void (*poolMaxWithIndex)(const float* src, int inW, int inH, float* dst, int outW, int outH, int kernelX,
                             int kernelY, int strideX, int strideY, int padX, int padY, int padType, int countType,
                             int32_t* indexDst) = nullptr;
    ImageBlitFn imageSwapRB4 = nullptr;
    ImageBlitFn imageNv21ToRgba = nullptr;
    ImageBlitFn imageNv21ToRgb = nullptr;
    ImageBlitFn imageNv21ToBgra = nullptr;
    ImageBlitFn imageNv21ToBgr = nullptr;
    ImageNormalizeFn imageGrayToFloat = nullptr;
    ImageNormalizeFn imageRgbToFloat = nullptr;
    ImageNormalizeFn imageRgbToFloatC4 = nullptr;
    ImageSampleFn imageSampleNearest4 = nullptr;
    ImageSampleFn imageSampleBilinear4 = nullptr;
    void (*copyStrided32)(int32_t* dst, const int32_t* src, int count, int srcStride, int dstStride) = nullptr;
    void (*copyStrided16)(int16_t* dst, const int16_t* src, int count, int srcStride, int dstStride) = nullptr;
    void (*copyStrided8)(int8_t* dst, const int8_t* src, int count, int srcStride, int dstStride) = nullptr;
    void (*copyOrBroadcast32)(int32_t* dst, const int32_t* src, int count, int srcStride, int dstStride) = nullptr;
    void (*copyOrBroadcast16)(int16_t* dst, const int16_t* src, int count, int srcStride, int dstStride) = nullptr;
    void (*copyOrBroadcast8)(int8_t* dst, const int8_t* src, int count, int srcStride, int dstStride) = nullptr;
    void (*sumFloat)(float* sumOut, const float* src, int count) = nullptr;
    void (*inputColumnSums)(float* dst, const int8_t* packedA, const float* scale, ssize_t realColumns,
                            const InputSumParams* params) = nullptr;
};

// Builds the process table once: stores the kernels, probes the processor,
// records its features and builds the 8-bit table. Called by the CPU runtime's
// registration inside the engine's once-only registration.
void KVXInitCPUKernelTable();

// Refills both process tables with the variants `features` select, so tests
// and benchmarks can run the whole engine on each variant; only while no
// session runs. KVXProcessorFeatures() restores the processor's choice.
void KVXSelectCPUKernels(KVXFeatureSet features);

// The process table; null before KVXInitCPUKernelTable has run.
CPUKernelTable* KVXGetCPUKernelTable();

// Fills `table` with the variant of each kernel family that `features` select
// and records its feature flags; the column sums are the portable layout's
// until the 8-bit table's builder replaces them with its layout's.
void KVXFillCPUKernelTable(CPUKernelTable* table, KVXFeatureSet features);
// The same for the features a probe record names.
void KVXFillCPUKernelTable(CPUKernelTable* table, const CPUInfo& features);

} // namespace VostraKVX

#endif
