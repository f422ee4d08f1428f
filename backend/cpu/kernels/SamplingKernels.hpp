#ifndef VOSTRAKVX_SAMPLINGKERNELS_HPP
#define VOSTRAKVX_SAMPLINGKERNELS_HPP

#include <stddef.h>
#include <stdint.h>
#include "backend/cpu/kernels/CPUKernelTable.hpp"

namespace VostraKVX {

// Grid sampling over NC4HW4 feature maps: normalised grids to pixel
// coordinates, then bilinear (trilinear) or nearest samples of every channel
// block of a row of points (block b at src + b * srcStride and dst + b * dstStride).
void KVXGridSampleCoords2D(float* dst, const float* grid, size_t inH, size_t inW, size_t rows, size_t cols,
                           size_t gridRowStride, bool alignCorners);
void KVXGridSampleCoords3D(float* dst, const float* grid, size_t inD, size_t inH, size_t inW, size_t outD,
                           size_t outH, size_t outW, size_t gridDepthStride, size_t gridRowStride, bool alignCorners);
void KVXGridSample2D(float* dst, const float* src, const float* coords, int inH, int inW, size_t count,
                     size_t depthC4, size_t srcStride, size_t dstStride, bool nearest, bool zeroPadding);
// Reads the gradient from the first pointer (laid out like the samples) and
// adds into the second (laid out like the source); coincident points add up.
void KVXGridSampleGrad2D(float* grad, const float* mapGrad, const float* coords, int inH, int inW, size_t count,
                         size_t depthC4, size_t srcStride, size_t dstStride, bool nearest, bool zeroPadding);
void KVXGridSample3D(float* dst, const float* src, const float* coords, int inD, int inH, int inW, size_t count,
                     size_t depthC4, size_t srcStride, size_t dstStride, bool nearest, bool zeroPadding);

// Region-of-interest reductions of one channel block (4 lanes). A sample entry
// without indices stands for a point outside the map and reads as 0; a bin of
// no samples gives 0.
void KVXRoiPoolMaxC4(float* dst, const float* src, int rows, int cols, int rowStrideC4);
void KVXRoiAlignMaxC4(float* dst, const float* src, const RoiSampleIndices* indices, const RoiSampleWeights* weights,
                      int samplesPerBin, int pooledHeight, int pooledWidth);
void KVXRoiAlignAvgC4(float* dst, const float* src, const RoiSampleIndices* indices, const RoiSampleWeights* weights,
                      int samplesPerBin, int pooledHeight, int pooledWidth);

} // namespace VostraKVX

#endif
