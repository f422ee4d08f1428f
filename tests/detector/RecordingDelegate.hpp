/*
 * Keeps what the up-calls deliver, their order as words and the last card and captured image as
 * copies, so that a test can compare them after the frame is done.
 */
#ifndef KVX_TESTS_DETECTOR_RECORDINGDELEGATE_HPP
#define KVX_TESTS_DETECTOR_RECORDINGDELEGATE_HPP

#include <string>
#include <vector>
#include "detector/ScanState.hpp"

namespace kvxtest {

// Writes each up-call as one word: "event -1", "update", "finish".
class RecordingDelegate : public quil::DocDelegate {
public:
    void handleEvent(int32_t code) override {
        calls.push_back("event " + std::to_string(code));
    }
    void handleUpdate(const CardResult::CardInfo& info) override {
        calls.push_back("update");
        // An update without cards resets this to a default card, so no card of an earlier frame is
        // left.
        lastUpdate = info.cards.empty() ? CardResult::Card() : info.cards[0];
    }
    void handleFinish(const CardResult::CardInfo& info, const KelmarshImageStruct& image) override {
        calls.push_back("finish");
        finishWidth = image.width;
        finishHeight = image.height;
        finishPixels.assign(image.data, image.data + (size_t)image.width * image.height * 3);
    }
    // Swapping empties the list, so the next take() has only newer calls.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    std::vector<std::string> calls;
    CardResult::Card lastUpdate;
    int finishWidth = 0, finishHeight = 0;
    std::vector<uint8_t> finishPixels;
};

} // namespace kvxtest

#endif
