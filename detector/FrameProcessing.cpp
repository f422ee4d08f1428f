/*
 * Takes an NV21 frame through the size check, rotation, RGB conversion and the network, then lets
 * the scan state choose the delegate calls. Deciding is separate from delivering, so a caller can
 * guard the shared core and state with a lock and release it before foreign code runs. The
 * decision's image points into the frame buffers, which must stay alive and unchanged until
 * delivery ends.
 */
#include <limits.h>
#include <string.h>
#include <iostream>
#include <vector>
#include "detector/DetectorUtils.hpp"
#include "detector/DetectorLog.hpp"
#include "detector/ScanState.hpp"
#include "detector/kernels/FrameKernels.hpp"

namespace quil {

bool frameIsUsable(long long length, int width, int height) {
    // NV21 shares one chroma pair over 2 x 2 pixels, so both sizes must be even;
    // the RGB copy must fit the int sizes of the conversion.
    if (width <= 0 || height <= 0 || (width % 2) != 0 || (height % 2) != 0 ||
        (long long)width * height * 3 > INT_MAX) {
        logError("processImage: unusable frame size ", width, " x ", height, ".");
        return false;
    }
    // A 640 x 480 frame needs 460800 bytes: 307200 of luma and 153600 of chroma.
    const long long frameBytes = (long long)width * height * 3 / 2;
    if (length != frameBytes) {
        logError("processImage: a ",
                 width, " x ", height, " NV21 frame has ", frameBytes, " bytes, the data has ", length, ".");
        return false;
    }
    return true;
}

bool processFrame(BaseCore& core, ScanState& state, const uint8_t* nv21, long long length, int width, int height,
                  int rotation, DocDelegate* delegate, FrameBuffers* buffers) {
    // Declared at function scope because the decision's image may borrow its pixels until deliver
    // returns.
    FrameBuffers local;
    FrameDecision decision;
    if (!decideFrame(core, state, nv21, length, width, height, rotation, buffers != nullptr ? *buffers : local,
                     decision)) {
        return false;
    }
    deliver(decision.calls, decision.info, decision.image, delegate);
    // Runs only after the calls are delivered; a frame that failed earlier never gets here.
    state.afterCalls(decision.calls);
    return true;
}

bool decideFrame(BaseCore& core, ScanState& state, const uint8_t* nv21, long long length, int width, int height,
                 int rotation, FrameBuffers& b, FrameDecision& decision) {
    if (nv21 == nullptr) {
        logError("processImage: the frame has no data.");
        return false;
    }
    if (!frameIsUsable(length, width, height)) {
        return false;
    }
    // The cast cannot overflow: the length now equals width * height * 3 / 2, and three bytes per
    // pixel already fit an int.
    const int frameBytes = (int)length;
    // Quarter turns swap the sides, so 640 x 480 becomes 480 x 640; a half turn keeps them.
    const bool turned = rotation == 90 || rotation == 270;
    const int rotatedWidth = turned ? height : width;
    const int rotatedHeight = turned ? width : height;

    // Turned out of place, from the caller's bytes; an angle that turns nothing converts them as they are.
    const uint8_t* frame = nv21;
    if (rotation == 90 || rotation == 180 || rotation == 270) {
        b.turned.resize((size_t)frameBytes);
        turnNv21(nv21, b.turned.data(), width, height, rotation, frameKernels());
        frame = b.turned.data();
    }
    // Turning does not change the pixel count, so the unrotated sizes give the right total.
    const int rgbBytes = width * height * 3;
    b.rgb.resize((size_t)rgbBytes);
    const int converted = jimgutil_NV212RGB(frame, frameBytes, rotatedWidth, rotatedHeight, b.rgb.data(), rgbBytes);
    if (converted != 0) {
        logError("processImage: NV21 to RGB failed with ", converted, ".");
        return false;
    }
    KelmarshImageStruct& image = decision.image;
    // Taken after the resize, which may move the storage; another resize of b.rgb could leave this
    // pointer dangling.
    image.data = b.rgb.data();
    image.width = rotatedWidth;
    image.height = rotatedHeight;
    image.rotation = rotation;
    image.channels = 3;
    image.reserved = 0;

    nlohmann::json result = nlohmann::json::object();
    // A failed inference returns before decide, so the scan state does not see that frame.
    if (!core.InferSingleImageFromBuffer(image, result)) {
        return false;
    }
    decision.info = CardResult::CardInfo::fromJson(result);
    decision.calls = state.decide(decision.info, image);
    return true;
}

} // namespace quil
