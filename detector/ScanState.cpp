/*
 * Decides what one analysed frame means for the running capture and tells the application.
 * decide() moves the counter and answers a list of up-calls, deliver() makes them, and
 * afterCalls() then applies a postponed reset; they belong in that order. FairLock and
 * DelegateSlot support making up-calls outside a caller's lock: one passes the lock on in order of
 * arrival, the other withholds a replaced delegate's handle while a count is still held on it.
 */
#include "detector/ScanState.hpp"

extern "C" {
// A const at this level is private to its source file in C++ unless declared extern first, so
// these need the header's declarations.
const int32_t NO_CARD = -1;
const int32_t MULTIPLE_CARDS = 0;
const int32_t ONE_CARDS = 1;
const int32_t CARDS_NOT_IN = 2;
const int32_t CARDS_NOT_CORRECT = 3;
const int32_t SCANNING_SUC = 100;
const float HORIZONTAL_DEV = 50.0f;
const float VERTICAL_DEV = 100.0f;
}

namespace quil {

void ScanState::setGuide(const float* values, int n) {
    if (values == nullptr || n < 1 || n > 8) {
        return;
    }
    // With n below 8 the remaining elements keep their earlier values.
    for (int i = 0; i < n; ++i) {
        mGuide[i] = values[i];
    }
}

// Corner 1 and corner 3 inside the guide's corners 1 and 3, or corner 1 near
// the guide's corner 1.
bool ScanState::counts(const CardResult::Card& card, int width, int height) const {
    // The guide holds fractions of the frame: 0.1 of a width of 1080 puts gx at 108, and the
    // fallback below then accepts x1 from 58 to 158.
    const float gx = mGuide[0] * width, gy = mGuide[1] * height;
    const float bx = mGuide[4] * width, by = mGuide[5] * height;
    const float x1 = (float)card.p1.x, y1 = (float)card.p1.y;
    const float x3 = (float)card.p3.x, y3 = (float)card.p3.y;
    if (!(x1 < gx || y1 < gy || x3 > bx || y3 > by)) {
        return true;
    }
    return gx - HORIZONTAL_DEV <= x1 && x1 <= gx + HORIZONTAL_DEV && gy - VERTICAL_DEV <= y1 &&
           y1 <= gy + VERTICAL_DEV;
}

UpCalls ScanState::decide(const CardResult::CardInfo& info, const KelmarshImageStruct& image) {
    UpCalls calls;
    // card_num may say more than the list holds only for a foreign result.
    const int cards = info.card_num;
    // The test for an empty list also protects the read of cards[0] below.
    if (cards < 1 || info.cards.empty()) {
        calls.add(UpCalls::Event, NO_CARD);
        calls.resetAfter = true;
        return calls;
    }
    if (cards > 1) {
        calls.add(UpCalls::Event, MULTIPLE_CARDS);
        calls.resetAfter = true;
        return calls;
    }
    const CardResult::Card& card = info.cards[0];
    if (card.angle == 1 || card.angle == 3) {
        mCount = 0;
        calls.add(UpCalls::Event, CARDS_NOT_CORRECT);
    } else if (card.angle == 0 || card.angle == 2) {
        if (!counts(card, image.width, image.height)) {
            mCount = 0;
        } else if (mCount < kScanFramesBeforeFinish) {
            ++mCount;
        } else {
            // Ten passing frames raise the count to 10 and the eleventh asks for the finish. The
            // count stays at 10, so further passing frames ask again until it is reset.
            calls.add(UpCalls::Finish);
        }
    } else {
        mCount = 0;
    }
    calls.add(UpCalls::Update);
    return calls;
}

void ScanState::decide(const CardResult::CardInfo& info, const KelmarshImageStruct& image, DocDelegate* delegate) {
    const UpCalls calls = decide(info, image);
    deliver(calls, info, image, delegate);
    afterCalls(calls);
}

void deliver(const UpCalls& calls, const CardResult::CardInfo& info, const KelmarshImageStruct& image,
             DocDelegate* delegate) {
    if (delegate == nullptr) return;
    for (int i = 0; i < calls.count; ++i) {
        const UpCalls::Call& call = calls.calls[i];
        switch (call.kind) {
            case UpCalls::Event: delegate->handleEvent(call.code); break;
            case UpCalls::Update: delegate->handleUpdate(info); break;
            case UpCalls::Finish: delegate->handleFinish(info, image); break;
        }
    }
}

void FairLock::lock() {
    std::unique_lock<std::mutex> guard(mMutex);
    const uint64_t ticket = mNext++;
    // Waiting releases mMutex, so others can still draw tickets. With mServing 3, ticket 5 goes on
    // after two unlocks.
    mTurn.wait(guard, [&] { return mServing == ticket; });
}

void FairLock::unlock() {
    {
        std::lock_guard<std::mutex> guard(mMutex);
        ++mServing;
    }
    // Every waiter checks its ticket; only the next one goes on.
    mTurn.notify_all();
}

uint64_t FairLock::queued() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mNext - mServing;
}

DelegateSlot::~DelegateSlot() {
    delete mCurrent;
}

void* DelegateSlot::replace(void* handle) {
    Record* old = mCurrent;
    mCurrent = handle != nullptr ? new Record{handle, 1} : nullptr;
    return old != nullptr ? release(old) : nullptr;
}

DelegateSlot::Record* DelegateSlot::hold() {
    if (mCurrent != nullptr) ++mCurrent->holds;
    return mCurrent;
}

void* DelegateSlot::drop(Record* record) {
    return record != nullptr ? release(record) : nullptr;
}

// If a delegate is replaced during one up-call, holds goes from 2 to 1 and null is answered; the
// later drop reaches 0 and answers the handle.
void* DelegateSlot::release(Record* record) {
    if (--record->holds > 0) return nullptr;
    void* handle = record->handle;
    delete record;
    return handle;
}

} // namespace quil
