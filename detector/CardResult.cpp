/*
 * Parses the decoder's JSON for one frame top down: the count, then each listed card, then its
 * four corners. An exception at any depth passes straight to the caller, so a half-filled result
 * is never returned.
 */
#include "detector/CardResult.hpp"

namespace CardResult {

// at() throws on a missing key; the decoder always writes every key read here.
Point Point::fromJson(const nlohmann::json& value) {
    Point p;
    p.x = value.at("x").get<int32_t>();
    p.y = value.at("y").get<int32_t>();
    return p;
}

Card Card::fromJson(const nlohmann::json& value) {
    Card card;
    card.angle = value.at("angle").get<int32_t>();
    card.score = value.at("score").get<float>();
    card.p1 = Point::fromJson(value.at("p1"));
    card.p2 = Point::fromJson(value.at("p2"));
    card.p3 = Point::fromJson(value.at("p3"));
    card.p4 = Point::fromJson(value.at("p4"));
    return card;
}

CardInfo CardInfo::fromJson(const nlohmann::json& value) {
    CardInfo info;
    info.card_num = value.at("card_num").get<int32_t>();
    // A zero count or an absent card_list gives no cards; otherwise their number follows the list,
    // not card_num.
    if (info.card_num > 0 && value.is_object() && value.contains("card_list")) {
        for (const auto& card : value.at("card_list")) {
            info.cards.push_back(Card::fromJson(card));
        }
    }
    return info;
}

} // namespace CardResult
