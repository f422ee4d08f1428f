/*
 * Stand-alone helpers that work directly on float tensors, float arrays and interleaved image
 * bytes. The tensor helpers first compare the element count from the shape with the host memory,
 * and refuse a tensor that falls short. Plain arrays carry no such size, so there the caller's
 * count must be right.
 */
#include "detector/DetectorUtils.hpp"
#include "detector/DetectorLog.hpp"

#include <math.h>
#include <string.h>
#include <fstream>
#include <iostream>
#include <new>
#include <VostraKVX/Tensor.hpp>

namespace {
// A zero or negative extent makes the count 0, while an empty shape counts as 1. Shape 1 x 3 x 4 x
// 4 gives 48, which needs 192 bytes of floats.
size_t elementCount(const VostraKVX::Tensor* tensor) {
    size_t n = 1;
    for (int extent : tensor->shape()) {
        n *= (size_t)(extent > 0 ? extent : 0);
    }
    return n;
}
// The helpers read every element as a 32-bit float: the host memory must hold that many.
bool holdsFloats(const VostraKVX::Tensor* tensor) {
    return tensor != nullptr && tensor->host<float>() != nullptr &&
           tensor->usize() >= elementCount(tensor) * sizeof(float);
}
} // namespace

void saveTensorToTxt2(VostraKVX::Tensor* tensor, std::string path) {
    // Opening truncates first, so a tensor refused below still leaves an empty file.
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        logError("Unable to open file ", path);
        return;
    }
    if (!holdsFloats(tensor)) {
        logError("saveTensorToTxt2: the tensor has no host memory of 32-bit elements: ", path);
        return;
    }
    const size_t n = elementCount(tensor);
    const float* data = tensor->host<float>();
    for (size_t i = 0; i < n; ++i) {
        file << data[i] << std::endl;
    }
}

void Sigmoid(float* data, int count) {
    if (data == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        // An input of 0 gives 0.5; for a large negative input expf overflows to infinity and the
        // result is 0.
        data[i] = 1.0f / (expf(-data[i]) + 1.0f);
    }
}

void normalizeTensorInPlace(VostraKVX::Tensor* tensor) {
    if (!holdsFloats(tensor)) {
        return;
    }
    const size_t n = elementCount(tensor);
    float* data = tensor->host<float>();
    for (size_t i = 0; i < n; ++i) {
        data[i] = data[i] / 255.0f;
    }
}

uint8_t* cropImage(const uint8_t* src, int srcWidth, int srcHeight, int channels, int left, int top, int right,
                   int bottom) {
    // Right and bottom are exclusive, so they may equal the image size; an empty box is accepted
    // too.
    if (src == nullptr || channels < 1 || left < 0 || top < 0 || left > right || top > bottom || right > srcWidth ||
        bottom > srcHeight) {
        logError("cropImage: box (",
                 left, ", ", top, ") - (", right, ", ", bottom, ") is not inside the ", srcWidth, " x ",
                 srcHeight, " image");
        return nullptr;
    }
    const size_t rows = (size_t)(bottom - top);
    const size_t rowBytes = (size_t)(right - left) * channels;
    // At least one byte is allocated, so an empty crop still differs from the null of a failure.
    // The caller owns the buffer and frees it with delete[].
    uint8_t* dst = new (std::nothrow) uint8_t[rowBytes * rows > 0 ? rowBytes * rows : 1];
    if (dst == nullptr) {
        return nullptr;
    }
    for (size_t k = 0; k < rows; ++k) {
        // With srcWidth 10, 3 channels, left 2 and top 3, the first row starts at byte (3 * 10 +
        // 2) * 3 = 96.
        memcpy(dst + k * rowBytes, src + (((size_t)top + k) * srcWidth + left) * channels, rowBytes);
    }
    return dst;
}

bool isInRange(float value, float center, float tolerance) {
    return value <= center + tolerance && value >= center - tolerance;
}
