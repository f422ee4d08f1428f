#ifndef QUIL_CARDRESULT_HPP
#define QUIL_CARDRESULT_HPP

#include <stdint.h>
#include <vector>
#include <nlohmann/json.hpp>

// The frame's card list as the JNI layer reads it back from the decoder's JSON.
namespace CardResult {

struct Point {
    int32_t x = 0;
    int32_t y = 0;
    static Point fromJson(const nlohmann::json& value);
};

struct Card {
    float score = 0.0f;
    int32_t angle = 0;
    Point p1, p2, p3, p4;
    static Card fromJson(const nlohmann::json& value);
};

struct CardInfo {
    int32_t card_num = 0;
    std::vector<Card> cards;
    static CardInfo fromJson(const nlohmann::json& value);
};

} // namespace CardResult

#endif
