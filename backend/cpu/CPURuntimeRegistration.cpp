#include "backend/cpu/CPURuntimeRegistration.hpp"

namespace VostraKVX {

bool registerCPURuntimeCreator() {
    // No CPU runtime exists yet, so no creator is added and kind 0 stays
    // unregistered: the answer of a registration that added nothing.
    return false;
}

} // namespace VostraKVX
