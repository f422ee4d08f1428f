#include <limits.h>
#include <string.h>
#include <iostream>
#include <vector>
#include "detector/DetectorUtils.hpp"
#include "detector/ScanState.hpp"
#include "detector/jimgutil/jimgutil.h"

namespace quil {

bool processFrame(BaseCore& core, ScanState& state, const uint8_t* nv21, long long length, int width, int height,
                  int rotation, DocDelegate* delegate) {
    if (nv21 == nullptr) {
        std::cerr << "processImage: the frame has no data." << std::endl;
        return false;
    }
    // NV21 shares one chroma pair over 2 x 2 pixels, so both sizes must be even;
    // the RGB copy must fit the int sizes of the conversion.
    if (width <= 0 || height <= 0 || (width % 2) != 0 || (height % 2) != 0 ||
        (long long)width * height * 3 > INT_MAX) {
        std::cerr << "processImage: unusable frame size " << width << " x " << height << "." << std::endl;
        return false;
    }
    const long long frameBytes = (long long)width * height * 3 / 2;
    if (length != frameBytes) {
        std::cerr << "processImage: a " << width << " x " << height << " NV21 frame has " << frameBytes
                  << " bytes, the data has " << length << "." << std::endl;
        return false;
    }
    const bool turned = rotation == 90 || rotation == 270;
    const int rotatedWidth = turned ? height : width;
    const int rotatedHeight = turned ? width : height;

    std::vector<uint8_t> frame(nv21, nv21 + frameBytes);
    if (jimgutil_nv21Rotate(frame.data(), (int)frameBytes, width, height, rotation) != 0) {
        std::cerr << "processImage: the frame could not be turned." << std::endl;
        return false;
    }
    const int rgbBytes = width * height * 3;
    std::vector<uint8_t> rgb((size_t)rgbBytes);
    const int converted =
        jimgutil_NV212RGB(frame.data(), (int)frameBytes, rotatedWidth, rotatedHeight, rgb.data(), rgbBytes);
    if (converted != 0) {
        std::cerr << "processImage: NV21 to RGB failed with " << converted << "." << std::endl;
        return false;
    }
    KelmarshImageStruct image;
    image.data = rgb.data();
    image.width = rotatedWidth;
    image.height = rotatedHeight;
    image.rotation = rotation;
    image.channels = 3;
    image.reserved = 0;

    nlohmann::json result = nlohmann::json::object();
    if (!core.InferSingleImageFromBuffer(image, result)) {
        return false;
    }
    const CardResult::CardInfo info = CardResult::CardInfo::fromJson(result);
    state.decide(info, image, delegate);
    return true;
}

} // namespace quil
