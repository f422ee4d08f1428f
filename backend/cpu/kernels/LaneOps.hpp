#ifndef VOSTRAKVX_LANEOPS_HPP
#define VOSTRAKVX_LANEOPS_HPP

namespace VostraKVX {

// Lane maximum and minimum that propagate a NaN of either operand, as the
// vector instructions do.
static inline float kvxMaxNaN(float a, float b) {
    if (a != a) {
        return a;
    }
    if (b != b) {
        return b;
    }
    return a > b ? a : b;
}

static inline float kvxMinNaN(float a, float b) {
    if (a != a) {
        return a;
    }
    if (b != b) {
        return b;
    }
    return a < b ? a : b;
}

} // namespace VostraKVX

#endif
