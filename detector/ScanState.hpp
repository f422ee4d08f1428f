#ifndef QUIL_SCANSTATE_HPP
#define QUIL_SCANSTATE_HPP

#include <stdint.h>
#include <vector>
#include "detector/BaseCore.hpp"
#include "detector/CardResult.hpp"
#include "detector/DetectorExport.hpp"

// Event and state codes, and the guide's tolerances in pixels of the rotated frame.
extern "C" {
QUIL_PUBLIC extern const int32_t NO_CARD;
QUIL_PUBLIC extern const int32_t MULTIPLE_CARDS;
QUIL_PUBLIC extern const int32_t ONE_CARDS;
QUIL_PUBLIC extern const int32_t CARDS_NOT_IN;
QUIL_PUBLIC extern const int32_t CARDS_NOT_CORRECT;
QUIL_PUBLIC extern const int32_t SCANNING_SUC;
QUIL_PUBLIC extern const float HORIZONTAL_DEV;
QUIL_PUBLIC extern const float VERTICAL_DEV;
}

namespace quil {

// What the scan tells the application; the JNI layer forwards it to Java.
class DocDelegate {
public:
    virtual ~DocDelegate() = default;
    virtual void handleEvent(int32_t code) = 0;
    // The corners of the first card of info.
    virtual void handleUpdate(const CardResult::CardInfo& info) = 0;
    virtual void handleFinish(const CardResult::CardInfo& info, const KelmarshImageStruct& image) = 0;
};

// Frames that pass the guide test in a row before the capture.
constexpr int kScanFramesBeforeFinish = 10;

// The running capture: the guide and the count of consecutive good frames.
class ScanState {
public:
    // Takes elements 0 .. n-1 when 1 <= n <= 8; any other n changes nothing.
    void setGuide(const float* values, int n);
    const float* guide() const {
        return mGuide;
    }
    int count() const {
        return mCount;
    }
    void reset() {
        mCount = 0;
    }
    // Decides one frame of image.width x image.height (the rotated size). A null
    // delegate still moves the counter.
    void decide(const CardResult::CardInfo& info, const KelmarshImageStruct& image, DocDelegate* delegate);

private:
    bool counts(const CardResult::Card& card, int width, int height) const;
    float mGuide[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int mCount = 0;
};

// The buffers of one frame, kept by a caller across frames so that a frame of
// a size seen before allocates nothing.
struct FrameBuffers {
    std::vector<uint8_t> nv21;   // the frame as handed over (filled by the caller)
    std::vector<uint8_t> turned; // the frame turned by its rotation
    std::vector<uint8_t> rgb;
};

// Whether `length` bytes can be a width x height NV21 frame (positive even
// sizes, exactly width x height x 3 / 2 bytes, the RGB copy within an int);
// says why not on the error stream.
bool frameIsUsable(long long length, int width, int height);

// One NV21 camera frame, as Java hands it over: checked (frameIsUsable),
// turned clockwise by rotation, converted to RGB, run through the core and
// decided. False, with nothing sent to the delegate and the counter
// unchanged, when the frame is refused or the core cannot run it. The turned
// and RGB copies go into `buffers` (or buffers of this call when null).
bool processFrame(BaseCore& core, ScanState& state, const uint8_t* nv21, long long length, int width, int height,
                  int rotation, DocDelegate* delegate, FrameBuffers* buffers = nullptr);

} // namespace quil

#endif
