#ifndef VOSTRAKVX_CONVOLUTIONPAD_HPP
#define VOSTRAKVX_CONVOLUTIONPAD_HPP

// The padding arithmetic of 2-D convolutions, shared by the geometry
// transforms and the CPU executions (ConvolutionCommon::convolutionPad*).
// Width and height are read by the tensors' layout rule. The rules compute in
// 64 bits; a pad past the int range saturates, and the window checks of
// shape/WindowFit.hpp refuse what it came from.

#include <array>
#include <utility>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"

namespace VostraKVX {

// (padX, padY): SAME from the extents, else the explicit pads.
std::pair<int, int> KVXConvolutionPad(const Tensor* input, const Tensor* output, const Convolution2DCommon* common);
// (left, top, right, bottom)
std::array<int, 4> KVXConvolutionPadFull(const Tensor* input, const Tensor* output,
                                         const Convolution2DCommon* common);
std::pair<int, int> KVXConvolutionTransposePad(const Tensor* input, const Tensor* output,
                                               const Convolution2DCommon* common);

} // namespace VostraKVX

#endif
