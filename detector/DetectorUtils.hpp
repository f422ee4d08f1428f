#ifndef QUIL_DETECTORUTILS_HPP
#define QUIL_DETECTORUTILS_HPP

#include <stdint.h>
#include <string>
#include "detector/DetectorExport.hpp"

namespace VostraKVX {
class Tensor;
}

// NV21 (width x height) to 3 bytes per pixel read as R, G, B. 0 on success,
// -1 null buffer, -2 nv21Size is not width*height*3/2, -3 outSize is not
// width*height*3; nothing is written on failure or when there are no pixels.
extern "C" QUIL_PUBLIC int jimgutil_NV212RGB(const uint8_t* nv21, int nv21Size, int width, int height, uint8_t* out,
                                             int outSize);

// Exported helpers that no code of the library calls.
QUIL_PUBLIC void saveTensorToTxt2(VostraKVX::Tensor* tensor, std::string path);
QUIL_PUBLIC void Sigmoid(float* data, int count);
QUIL_PUBLIC void normalizeTensorInPlace(VostraKVX::Tensor* tensor);
// A new[] buffer with the crop [left, right) x [top, bottom), or null when the
// box does not lie inside the image.
QUIL_PUBLIC uint8_t* cropImage(const uint8_t* src, int srcWidth, int srcHeight, int channels, int left, int top,
                               int right, int bottom);
QUIL_PUBLIC bool isInRange(float value, float center, float tolerance);

namespace quil {
// The per-pixel row converter behind jimgutil_NV212RGB, which finishes what
// the frame kernel's row leaves: pixels [begin, end) of one row; `luma` is the
// row, `chroma` its chroma row, `chromaEnd` one past the frame's last byte
// (chroma reads stop before it).
void nv21RowScalar(const uint8_t* luma, const uint8_t* chroma, const uint8_t* chromaEnd, int begin, int end,
                   uint8_t* out);
} // namespace quil

#endif
