#ifndef QUIL_SCANSTATE_HPP
#define QUIL_SCANSTATE_HPP

#include <stdint.h>
#include <condition_variable>
#include <mutex>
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

// The up-calls one frame's decision asks for, in their order: at most an
// event or a finish, then an update. Kept apart from the decision so that the
// caller can make them once it has let go of its lock.
struct UpCalls {
    // Set for no card and for more than one card: the counter goes to 0 only
    // once the event has been made (ScanState::afterCalls), so a frame nested
    // in that event still sees the count it interrupted.
    bool resetAfter = false;
    enum Kind { Event, Update, Finish };
    struct Call {
        Kind kind;
        int32_t code; // the event's code
    };
    void add(Kind kind, int32_t code = 0) {
        if (count < 2) calls[count++] = Call{kind, code};
    }
    Call calls[2] = {};
    int count = 0;
};

// Makes the calls on delegate (none when it is null), in order; `info` and
// `image` are those of the decided frame.
void deliver(const UpCalls& calls, const CardResult::CardInfo& info, const KelmarshImageStruct& image,
             DocDelegate* delegate);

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
    // Decides one frame of image.width x image.height (the rotated size): moves
    // the counter and answers the up-calls it asks for.
    UpCalls decide(const CardResult::CardInfo& info, const KelmarshImageStruct& image);
    // What a decision leaves for after its up-calls have been made.
    void afterCalls(const UpCalls& calls) {
        if (calls.resetAfter) mCount = 0;
    }
    // The same, with the up-calls made at once on delegate (none when null).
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
    // Taken by a frame until its up-calls are done (the finish reads rgb).
    bool busy = false;
};

// A lock handed over in the order it was asked for: a call that waits gets it
// before any later frame, however fast frames follow one another.
class FairLock {
public:
    void lock();
    void unlock();
    // Callers holding or waiting for the lock (lets a check see a waiter queued).
    uint64_t queued() const;

private:
    mutable std::mutex mMutex;
    std::condition_variable mTurn;
    uint64_t mNext = 0;    // ticket of the next caller
    uint64_t mServing = 0; // ticket that holds the lock
};

// The current delegate as a counted record: one count while it is current,
// one per up-call under way. Whoever drops the last count gets the delegate's
// handle back to free it. All members are called under the caller's lock.
class DelegateSlot {
public:
    struct Record {
        void* handle;
        int holds;
    };
    DelegateSlot() = default;
    DelegateSlot(const DelegateSlot&) = delete;
    DelegateSlot& operator=(const DelegateSlot&) = delete;
    // Unloading: handles still held are left to the process's end.
    ~DelegateSlot();
    // Makes handle current (null: no delegate); answers the handle of the
    // replaced delegate when nothing holds it any more, else null.
    void* replace(void* handle);
    bool empty() const {
        return mCurrent == nullptr;
    }
    // The current delegate with one count more, or null when none is set.
    Record* hold();
    // Drops the count taken by hold(); answers the handle to free when it was
    // the last one, else null.
    void* drop(Record* record);

private:
    void* release(Record* record);
    Record* mCurrent = nullptr;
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

// One decided frame whose up-calls are still to be made; image points into
// the frame's buffers.
struct FrameDecision {
    CardResult::CardInfo info;
    KelmarshImageStruct image;
    UpCalls calls;
};

// processFrame without the up-calls: they are answered in `decision`, to be
// made with deliver() while `buffers` stay untouched, and followed by
// ScanState::afterCalls.
bool decideFrame(BaseCore& core, ScanState& state, const uint8_t* nv21, long long length, int width, int height,
                 int rotation, FrameBuffers& buffers, FrameDecision& decision);

} // namespace quil

#endif
