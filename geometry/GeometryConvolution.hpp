#ifndef VOSTRAKVX_GEOMETRYCONVOLUTION_HPP
#define VOSTRAKVX_GEOMETRYCONVOLUTION_HPP

#include <memory>
#include <utility>
#include <vector>
#include <flatbuffers/flatbuffers.h>
#include "KVX_generated.h"
#include "geometry/GeometryComputer.hpp"

namespace VostraKVX {

// Whether the column matrix of these windows has an element count an int
// addresses (every offset into it is an int).
bool im2ColAddressable(int channels, int kernelY, int kernelX, int batch, int outHeight, int outWidth);
// Makes `col` the column matrix [channels * kernelY * kernelX, batch * outHeight * outWidth]
// of a channel-first `input`; returns the batch staging tensor it made (null for batch 1).
std::shared_ptr<Tensor> makeIm2ColRegions(Tensor* col, Tensor* input, int channels, int kernelY, int kernelX,
                                          int batch, int outHeight, int outWidth, int inHeight, int inWidth,
                                          int strideY, int strideX, int dilateY, int dilateX,
                                          std::pair<int, int> pads, Tensor* padding);
// A convolution with its weights as input 1: im2col view, MatMul, optional clamp.
bool lowerConvolutionToMatMul(const Convolution2DCommon* common, const std::vector<Tensor*>& inputs,
                              const std::vector<Tensor*>& outputs, GeometryComputer::Context& context,
                              CommandBuffer& result);
flatbuffers::Offset<Op> buildReLU6Op(flatbuffers::FlatBufferBuilder& builder, float minValue, float maxValue);

} // namespace VostraKVX

#endif
