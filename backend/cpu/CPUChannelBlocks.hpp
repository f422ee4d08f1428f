#ifndef VOSTRAKVX_CPUCHANNELBLOCKS_HPP
#define VOSTRAKVX_CPUCHANNELBLOCKS_HPP

// How the executions walk a tensor stored in the packed layout. Packing pads
// dimension 1 to whole blocks of 4 channels; a tensor of fewer than two
// dimensions has no dimension 1, so it is stored plain: one element per
// position, all of one channel. Walking it in blocks of 4 lanes per position
// reads and writes four times its memory.

#include <stdint.h>
#include <algorithm>
#include "backend/cpu/CPUTask.hpp"

namespace VostraKVX {

// Whether the tensor's memory holds channel blocks of 4 lanes.
inline bool cpuHasChannelBlocks(const Tensor* tensor) {
    return cpuIsPacked(tensor) && tensor->dimensions() >= 2;
}

// The blocks of a packed tensor of two or more dimensions: `batch` items of
// `blocks` channel blocks, block-major (block q of item b is plane q * batch + b),
// each plane `area` positions of 4 lanes.
struct CPUChannelBlocks {
    int batch = 1;
    int channels = 1;
    int blocks = 1;
    int64_t area = 1;
    int64_t planes() const {
        return (int64_t)batch * blocks;
    }
};

inline CPUChannelBlocks cpuChannelBlocks(const Tensor* tensor) {
    CPUChannelBlocks b;
    b.batch = tensor->dimensions() > 0 ? tensor->length(0) : 1;
    b.channels = cpuChannels(tensor);
    b.blocks = (b.channels + 3) / 4;
    for (int i = 2; i < tensor->dimensions(); ++i) {
        b.area *= tensor->length(i);
    }
    return b;
}

// A kernel of 4-lane groups over `count` plain elements: groups(first, n) on
// runs of whole groups split over the backend's threads (`first` in elements,
// `n` in groups), then tail(first, rest) on the calling thread for the last
// count mod 4 elements, which the caller passes through one zero-filled group.
template <typename Groups, typename Tail>
inline void cpuPlainGroups(const Backend* backend, int64_t count, const Groups& groups, const Tail& tail) {
    const int64_t whole = count / 4;
    if (whole > 0) {
        const int parts = (int)std::max<int64_t>(1, std::min<int64_t>(cpuThreads(backend), whole));
        cpuEnqueue(
            backend,
            [&](int t) {
                const int64_t begin = whole * t / parts;
                const int64_t end = whole * (t + 1) / parts;
                if (end > begin) {
                    groups(begin * 4, (size_t)(end - begin));
                }
            },
            parts, count);
    }
    if (count % 4 != 0) {
        tail(whole * 4, (int)(count % 4));
    }
}

} // namespace VostraKVX

#endif
