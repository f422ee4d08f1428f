#ifndef VOSTRAKVX_REGIONFUSION_HPP
#define VOSTRAKVX_REGIONFUSION_HPP

#include "core/TensorUtils.hpp"

namespace VostraKVX {

struct FuseState;

// Decides whether a consumer region that reads an intermediate tensor can read
// the producer's origin directly, and rewrites it. apply is only valid right
// after match returned true for the same pair.
class TensorUtils::FuseWrap {
public:
    FuseWrap();
    ~FuseWrap();
    FuseWrap(const FuseWrap&) = delete;
    FuseWrap& operator=(const FuseWrap&) = delete;

    bool match(const Tensor::InsideDescribe::Region& producer, const Tensor::InsideDescribe::Region& consumer);
    void apply(const Tensor::InsideDescribe::Region& producer, Tensor::InsideDescribe::Region& consumer);

private:
    bool _isExact(const int64_t* coordinate, int64_t producerSrcOffset) const;
    bool _fitsRegion() const;

    FuseState* mState;
};

} // namespace VostraKVX

#endif
