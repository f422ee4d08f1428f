#include "detector/ScanState.hpp"

extern "C" {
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
    for (int i = 0; i < n; ++i) {
        mGuide[i] = values[i];
    }
}

// Corner 1 and corner 3 inside the guide's corners 1 and 3, or corner 1 near
// the guide's corner 1.
bool ScanState::counts(const CardResult::Card& card, int width, int height) const {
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

void ScanState::decide(const CardResult::CardInfo& info, const KelmarshImageStruct& image, DocDelegate* delegate) {
    // card_num may say more than the list holds only for a foreign result.
    const int cards = info.card_num;
    if (cards < 1 || info.cards.empty()) {
        if (delegate) delegate->handleEvent(NO_CARD);
        mCount = 0;
        return;
    }
    if (cards > 1) {
        if (delegate) delegate->handleEvent(MULTIPLE_CARDS);
        mCount = 0;
        return;
    }
    const CardResult::Card& card = info.cards[0];
    if (card.angle == 1 || card.angle == 3) {
        mCount = 0;
        if (delegate) delegate->handleEvent(CARDS_NOT_CORRECT);
    } else if (card.angle == 0 || card.angle == 2) {
        if (!counts(card, image.width, image.height)) {
            mCount = 0;
        } else if (mCount < kScanFramesBeforeFinish) {
            ++mCount;
        } else if (delegate) {
            delegate->handleFinish(info, image);
        }
    } else {
        mCount = 0;
    }
    if (delegate) delegate->handleUpdate(info);
}

} // namespace quil
