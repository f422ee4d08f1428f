/*
 * Describes copies between tensors as regions of three nested levels (size, source stride,
 * destination stride) and joins two chained copies into one. The TensorUtils helpers build,
 * reshape and classify regions. FuseWrap handles a producer that fills an intermediate tensor and
 * a consumer that reads it: match turns both into level lists, splits a level where one side lacks
 * a stride of the other, locates the consumer's start in those levels and clips it to what the
 * producer wrote. The outcome stays in mState, from which apply rewrites the consumer; match
 * clears it on entry, so one FuseWrap holds one pair at a time.
 */
#include "core/RegionFusion.hpp"

#include <stdint.h>
#include <algorithm>

namespace VostraKVX {

typedef Tensor::InsideDescribe::Region Region;

// The whole tensor becomes one innermost level of n elements at stride 1. The outer levels have
// size 1, so their strides are not stepped. This flat 1, 1, n form is the one reshapeSlice can
// split.
Region TensorUtils::makeFullSlice(Tensor* input) {
    Region region;
    const int64_t total = getRawSize(input);
    const int32_t n     = (int32_t)total;
    region.source.offset      = 0;
    region.destination.offset = 0;
    region.source.stride[0] = region.destination.stride[0] = n;
    region.source.stride[1] = region.destination.stride[1] = n;
    region.source.stride[2] = region.destination.stride[2] = 1;
    region.size[0]          = 1;
    region.size[1]          = 1;
    region.size[2]          = n;
    region.origin           = input;
    return region;
}

// Splits a flat slice, or checks that it already has the wanted sizes; a false result leaves it
// untouched. With outside 2, inside 4 and axis 3, a slice of 24 becomes sizes 2, 3, 4 with outer
// destination strides 12 and 4.
bool TensorUtils::reshapeSlice(Region& slice, int outside, int inside, int axis) {
    const int64_t total = (int64_t)outside * inside * axis;
    if (slice.size[0] == 1 && slice.size[1] == 1 && (int64_t)slice.size[2] == total) {
        // The source may be stepped by s, so its new outer strides are scaled by s; stride[2] is
        // kept on both sides.
        const int32_t s          = slice.source.stride[2];
        slice.size[0]            = outside;
        slice.size[1]            = axis;
        slice.size[2]            = inside;
        slice.destination.stride[0] = axis * inside;
        slice.destination.stride[1] = inside;
        slice.source.stride[0]      = s * inside * axis;
        slice.source.stride[1]      = s * inside;
        return true;
    }
    return slice.size[0] == outside && slice.size[1] == axis && slice.size[2] == inside;
}

// Compares element counts and not positions, so the result means coverage on the condition that
// the regions do not overlap.
bool TensorUtils::regionIsFull(Tensor* input) {
    int64_t covered = 0;
    for (auto& region : getDescribe(input)->regions) {
        covered += (int64_t)region.size[0] * region.size[1] * region.size[2];
    }
    return covered == getRawSize(input);
}

bool TensorUtils::isCopyRegion(const Region& region) {
    for (int i = 0; i < 3; ++i) {
        // A level of size 1 is not stepped, so its strides may differ without changing what is
        // copied.
        if (region.size[i] >= 2 && region.source.stride[i] != region.destination.stride[i]) {
            return false;
        }
    }
    return true;
}

// The level that is contiguous in the source must differ from the one contiguous in the
// destination. Sizes 1, 3, 4 with source strides 4, 1 and destination strides 1, 3 on the last two
// levels give srcOne 2 and dstOne 1, a match. A second unit stride on one side is refused.
bool TensorUtils::isTransposeRegion(const Region& region) {
    int srcOne = -1, dstOne = -1;
    for (int i = 0; i < 3; ++i) {
        if (region.size[i] == 1) {
            continue;
        }
        if (region.source.stride[i] == 1) {
            if (srcOne >= 0) {
                return false;
            }
            srcOne = i;
        }
        if (region.destination.stride[i] == 1) {
            if (dstOne >= 0) {
                return false;
            }
            dstOne = i;
        }
    }
    return srcOne >= 0 && dstOne >= 0 && srcOne != dstOne;
}

bool TensorUtils::isTileRegion(const Region& region) {
    for (int i = 0; i < 3; ++i) {
        // Source stride 0 rereads the same elements, which is how a tile repeats; other levels
        // must step alike on both sides, as in a plain copy.
        if (region.source.stride[i] != 0 && region.size[i] >= 2 &&
            region.source.stride[i] != region.destination.stride[i]) {
            return false;
        }
    }
    return true;
}

static void channelHeightWidth(const Tensor* t, int64_t& c, int64_t& h, int64_t& w) {
    if (t->getDimensionType() == Tensor::DIMENSION_NHWC) {
        c = t->length(3);
        h = t->length(1);
        w = t->length(2);
    } else {
        c = t->length(1);
        h = t->length(2);
        w = t->length(3);
    }
}

// Judges by a shared origin, the two shapes and the number of regions. An origin of C 8, H 2, W 3
// and an output of C 2, H 4, W 6 both hold 48 elements; the factor is 2, 2 * 2 * 2 gives the 8
// channels, and 4 regions are expected.
bool TensorUtils::isDepthToSpaceRegions(const Tensor* output) {
    auto& regions = getDescribe(output)->regions;
    if (regions.empty()) {
        return false;
    }
    const Tensor* origin = regions[0].origin;
    for (auto& region : regions) {
        if (region.origin != origin) {
            return false;
        }
    }
    if (origin == nullptr) {
        return false;
    }
    int64_t inC, inH, inW, outC, outH, outW;
    channelHeightWidth(origin, inC, inH, inW);
    channelHeightWidth(output, outC, outH, outW);
    // The block factor divides by the origin's plane: an empty plane has none.
    if (inH <= 0 || inW <= 0) {
        return false;
    }
    if (inC * inH * inW != outC * outH * outW) {
        return false;
    }
    const int64_t factor = outH / inH;
    if (factor != outW / inW || factor * factor * outC != inC) {
        return false;
    }
    return (int64_t)regions.size() == factor * factor;
}

// Level lists and results are kept in 64 bits: region fields come from models, and
// split strides or shifted offsets that leave the 32-bit range are refused.
struct FuseState {
    // 0 shifts the source offset alone, 1 rewrites the levels. A cleared state holds 0 too, so the
    // value means something only after match returned true.
    int mode;
    // Parallel lists with one entry per level of size 2 or more. producerDst and consumerSrc both
    // step through the intermediate tensor, which is what makes them comparable.
    int64_t producerDst[4];
    int64_t producerSrc[4];
    int64_t producerSize[4];
    int producerCount;
    int64_t consumerSrc[4];
    int64_t consumerDst[4];
    int64_t consumerSize[4];
    int consumerCount;
    int consumerCountBeforeSplit;
    // Indexed by consumer level: the source stride and the size of the producer level that has the
    // same intermediate stride.
    int64_t originStride[3];
    int64_t coverage[3];
    // Half-open range of consumer indexes, per level, that falls on elements the producer wrote.
    int64_t start[3];
    int64_t end[3];
    int64_t newSrcOffset;
    int64_t newDstOffset;
    // The regions share no element; match still succeeds, and apply leaves a region that copies
    // nothing.
    bool empty;
};

// The header only declares FuseState, so it is created and deleted here, where the type is
// complete.
TensorUtils::FuseWrap::FuseWrap() : mState(new FuseState{}) {
}

TensorUtils::FuseWrap::~FuseWrap() {
    delete mState;
}

// Every level of size 2 or more moves forward on both sides. A region with an
// empty level copies nothing and is not fused either.
static bool hasValidStrides(const Region& r) {
    for (int k = 0; k < 3; ++k) {
        if (r.size[k] < 1) {
            return false;
        }
        if (r.size[k] >= 2 && (r.source.stride[k] < 1 || r.destination.stride[k] < 1)) {
            return false;
        }
    }
    return true;
}

static inline bool fits32(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

// acc += a * b; false on 64-bit overflow.
static inline bool addProduct(int64_t& acc, int64_t a, int64_t b) {
    // After a false result acc may hold a wrapped sum, so callers give up the whole match.
    int64_t product = 0;
    return !__builtin_mul_overflow(a, b, &product) && !__builtin_add_overflow(acc, product, &acc);
}

static inline uint64_t atLeastOne(int64_t x) {
    return x > 1 ? (uint64_t)x : 1u;
}

static bool contains3(const int64_t* list, int64_t value) {
    return list[0] == value || list[1] == value || list[2] == value;
}

// True when the elements a region writes form one gap-free run of its destination.
static bool writesDenseRun(const Region& r) {
    int strides[3], sizes[3], n = 0;
    for (int k = 0; k < 3; ++k) {
        if (r.size[k] >= 2) {
            strides[n] = r.destination.stride[k];
            sizes[n]   = r.size[k];
            ++n;
        }
    }
    // Innermost (smallest stride) first.
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (strides[j] < strides[i]) {
                std::swap(strides[i], strides[j]);
                std::swap(sizes[i], sizes[j]);
            }
        }
    }
    // With offsets 0 to reach covered, a stride of at most reach + 1 adds the next block without a
    // hole. Strides 1, 4, 12 with sizes 4, 3, 2 raise reach to 3, 11 and 23; a stride of 5 after
    // the first would leave offset 4 unwritten.
    int64_t reach = 0;
    for (int i = 0; i < n; ++i) {
        if (strides[i] > reach + 1) {
            return false;
        }
        reach += (int64_t)(sizes[i] - 1) * strides[i];
    }
    return true;
}

// Splits level `index` of a level list into (outer stride e, size / f) and (old, size f).
static void splitLevel(int64_t* primary, int64_t* secondary, int64_t* sizes, int& count, int index, int64_t e,
                       int64_t f) {
    // The lists have four slots and match splits no list that already has three levels, so this
    // shift stays in range.
    for (int i = count; i > index + 1; --i) {
        primary[i]   = primary[i - 1];
        secondary[i] = secondary[i - 1];
        sizes[i]     = sizes[i - 1];
    }
    // The inner part takes the old strides before the outer part overwrites them. Stride 1, size
    // 12 split with e 4, f 4 becomes stride 4, size 3 and stride 1, size 4.
    primary[index + 1]   = primary[index];
    secondary[index + 1] = secondary[index];
    sizes[index + 1]     = f;
    primary[index]       = e;
    secondary[index]     = secondary[index] * f;
    sizes[index]         = sizes[index] / f;
    count += 1;
}

// The innermost level whose stride divides e and whose size f = e / stride divides; -1 when none.
static int findSplitLevel(const int64_t* strides, const int64_t* sizes, int count, int64_t e) {
    for (int i = count - 1; i >= 0; --i) {
        const int64_t s = strides[i];
        if (s > 0 && e % s == 0) {
            const int64_t f = e / s;
            // The size must divide evenly too: for e 4 and stride 1, size 12 fits, while size 10
            // would leave a partial outer step.
            if (sizes[i] % f == 0) {
                return i;
            }
        }
    }
    return -1;
}

// The level lists describe both regions in one stride basis. The clipped box is
// the exact overlap only when every stride appears once on each side, each
// consumer level has its producer level, and no two index vectors of the
// combined range reach the same element; the origin offset must then be the
// producer's source at the consumer's first element.
bool TensorUtils::FuseWrap::_isExact(const int64_t* coordinate, int64_t producerSrcOffset) const {
    const auto& st = *mState;
    if (st.consumerCount != st.producerCount) {
        return false;
    }
    int order[3];
    int64_t width[3];
    int64_t expectedSrc = producerSrcOffset;
    for (int j = 0; j < st.consumerCount; ++j) {
        int matches = 0;
        for (int i = 0; i < st.producerCount; ++i) {
            matches += st.producerDst[i] == st.consumerSrc[j] ? 1 : 0;
        }
        if (matches != 1 || st.consumerSrc[j] < 1) {
            return false;
        }
        // The range must hold both the producer's indexes, from 0 to coverage, and the consumer's,
        // from coordinate to coordinate plus size.
        const int64_t low  = std::min<int64_t>(0, coordinate[j]);
        const int64_t high = std::max<int64_t>(st.coverage[j], (int64_t)coordinate[j] + st.consumerSize[j]);
        width[j]           = high - low;
        order[j]           = j;
        if (!addProduct(expectedSrc, coordinate[j], st.originStride[j])) {
            return false;
        }
    }
    // Smallest stride first.
    for (int x = 0; x < st.consumerCount; ++x) {
        for (int y = x + 1; y < st.consumerCount; ++y) {
            if (st.consumerSrc[order[y]] < st.consumerSrc[order[x]]) {
                std::swap(order[x], order[y]);
            }
        }
    }
    // A stride must exceed the farthest offset the smaller levels reach, or two index vectors
    // could meet at one element. With strides 1 and 4, an inner width of 4 reaches 3 and passes; a
    // consumer of inner size 4 that starts one element in widens it to 5, reaches 4 and is
    // refused.
    int64_t reach = 0;
    for (int o = 0; o < st.consumerCount; ++o) {
        const int j = order[o];
        if (st.consumerSrc[j] <= reach) {
            return false;
        }
        if (!addProduct(reach, width[j] - 1, st.consumerSrc[j])) {
            return false;
        }
    }
    return expectedSrc == st.newSrcOffset;
}

bool TensorUtils::FuseWrap::match(const Region& P, const Region& C) {
    auto& st = *mState;
    st       = FuseState{};
    // Positive strides are needed below: they serve as divisors, and they leave -1 free to mark an
    // unused slot.
    if (!hasValidStrides(P) || !hasValidStrides(C)) {
        return false;
    }
    // Offset-only fusion: the producer is a plain copy of one dense run covering everything the consumer reads.
    {
        int64_t producerLast = P.destination.offset, consumerLast = C.source.offset;
        for (int k = 0; k < 3; ++k) {
            producerLast += (int64_t)(P.size[k] - 1) * P.destination.stride[k];
            consumerLast += (int64_t)(C.size[k] - 1) * C.source.stride[k];
        }
        const uint64_t consumerCount = atLeastOne(C.size[0]) * atLeastOne(C.size[1]) * atLeastOne(C.size[2]);
        const uint64_t producerCount = atLeastOne(P.size[0]) * atLeastOne(P.size[1]) * atLeastOne(P.size[2]);
        bool offsetOnly = P.destination.offset <= C.source.offset && P.destination.stride[1] <= P.size[2] &&
                          P.destination.stride[2] <= (int64_t)P.size[1] * P.size[2] &&
                          producerLast >= consumerLast && consumerCount <= producerCount;
        for (int k = 0; k < 3 && offsetOnly; ++k) {
            if (P.size[k] >= 2 && P.source.stride[k] != P.destination.stride[k]) {
                offsetOnly = false;
            }
        }
        // With equal strides on both sides, source minus destination is the same for each copied
        // element, so one shift serves the whole consumer: a producer copying from 100 to 0 and a
        // consumer reading from 5 give 105. If the shift does not fit, the level-based path below
        // is tried.
        const int64_t shifted = (int64_t)P.source.offset + C.source.offset - P.destination.offset;
        if (offsetOnly && writesDenseRun(P) && fits32(shifted)) {
            st.mode = 0;
            return true;
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (P.size[k] > 1) {
            st.producerDst[st.producerCount]  = P.destination.stride[k];
            st.producerSrc[st.producerCount]  = P.source.stride[k];
            st.producerSize[st.producerCount] = P.size[k];
            st.producerCount++;
        }
        if (C.size[k] > 1) {
            st.consumerSrc[st.consumerCount]  = C.source.stride[k];
            st.consumerDst[st.consumerCount]  = C.destination.stride[k];
            st.consumerSize[st.consumerCount] = C.size[k];
            st.consumerCount++;
        }
    }
    st.consumerCountBeforeSplit = st.consumerCount;

    // Strides of one side that the other side lacks; at most one each.
    int64_t producerPad[3] = {-1, -1, -1}, consumerPad[3] = {-1, -1, -1};
    for (int i = 0; i < st.producerCount; ++i) {
        producerPad[i] = st.producerDst[i];
    }
    for (int i = 0; i < st.consumerCount; ++i) {
        consumerPad[i] = st.consumerSrc[i];
    }
    // A full list of three has no -1 padding, so the shorter side's padding then counts as missing
    // as well. That refuses an extra stride found before it, for which the full list has no room
    // to split anyway.
    int64_t producerExtra = contains3(consumerPad, producerPad[0]) ? -1 : producerPad[0];
    for (int i = 1; i < 3; ++i) {
        if (!contains3(consumerPad, producerPad[i])) {
            if (producerExtra > 0) {
                return false;
            }
            producerExtra = producerPad[i];
        }
    }
    int64_t consumerExtra = contains3(producerPad, consumerPad[0]) ? -1 : consumerPad[0];
    for (int i = 1; i < 3; ++i) {
        if (!contains3(producerPad, consumerPad[i])) {
            if (consumerExtra > 0) {
                return false;
            }
            consumerExtra = consumerPad[i];
        }
    }

    // The consumer steps by a stride the producer lacks, so a producer level is split to offer it:
    // a run of 12 read as 3 rows of 4 becomes strides 4 and 1.
    if (consumerExtra > 0) {
        if (st.producerCount == 0) {
            return false;
        }
        const int level = findSplitLevel(st.producerDst, st.producerSize, st.producerCount, consumerExtra);
        if (level < 0 || level + 1 == 3 || st.producerCount == 3) {
            return false;
        }
        splitLevel(st.producerDst, st.producerSrc, st.producerSize, st.producerCount, level, consumerExtra,
                   consumerExtra / st.producerDst[level]);
    }
    if (producerExtra > 0) {
        if (st.consumerCount == 0) {
            return false;
        }
        const int level = findSplitLevel(st.consumerSrc, st.consumerSize, st.consumerCount, producerExtra);
        if (level < 0 || level + 1 == 3 || st.consumerCount == 3) {
            return false;
        }
        splitLevel(st.consumerSrc, st.consumerDst, st.consumerSize, st.consumerCount, level, producerExtra,
                   producerExtra / st.consumerSrc[level]);
    }

    for (int i = 0; i < st.producerCount; ++i) {
        int found = -1;
        for (int j = 0; j < st.consumerCount; ++j) {
            if (st.consumerSrc[j] == st.producerDst[i]) {
                found = j;
                break;
            }
        }
        if (found < 0) {
            return false;
        }
        st.originStride[found] = st.producerSrc[i];
        st.coverage[found]     = st.producerSize[i];
    }

    // Origin offset of the consumer's first element, from the producer's own levels.
    {
        // Cuts both offsets into per-level indexes and applies the producer's source strides. For
        // destination strides 4, 1, source strides 1, 3, zero producer offsets and a consumer
        // start of 6, the indexes are 1 and 2 and the position is 1 * 1 + 2 * 3 = 7.
        int64_t a = C.source.offset, b = P.destination.offset, acc = 0;
        for (int k = 0; k < 3; ++k) {
            if (P.size[k] >= 2) {
                const int64_t d = P.destination.stride[k];
                if (!addProduct(acc, a / d - b / d, P.source.stride[k])) {
                    return false;
                }
                a %= d;
                b %= d;
            }
        }
        if (__builtin_add_overflow(acc, (int64_t)P.source.offset, &st.newSrcOffset)) {
            return false;
        }
    }
    const int64_t delta = (int64_t)C.source.offset - P.destination.offset;
    // Each producer level has found a consumer level by now, so with none here both regions hold
    // one element, and it must be the same one.
    if (st.consumerCount == 0) {
        if (delta != 0 || !fits32(st.newSrcOffset)) {
            return false;
        }
        st.newDstOffset = C.destination.offset;
        st.mode         = 1;
        return true;
    }

    // Larger strides must be divided out first, or the smallest would take up the whole offset.
    int order[3] = {0, 1, 2};
    if (st.consumerCount == 2) {
        if (st.consumerSrc[0] < st.consumerSrc[1]) {
            order[0] = 1;
            order[1] = 0;
        }
    } else if (st.consumerCount == 3) {
        int largest = 0, smallest = 0;
        for (int j = 1; j < 3; ++j) {
            if (st.consumerSrc[j] > st.consumerSrc[largest]) {
                largest = j;
            }
            if (st.consumerSrc[j] < st.consumerSrc[smallest]) {
                smallest = j;
            }
        }
        int middle = 0;
        while (middle == largest || middle == smallest) {
            ++middle;
        }
        order[0] = largest;
        order[1] = middle;
        order[2] = smallest;
    }
    int64_t coordinate[3] = {0, 0, 0};
    {
        int64_t a = C.source.offset, b = P.destination.offset;
        for (int o = 0; o < st.consumerCount; ++o) {
            const int j     = order[o];
            const int64_t s = st.consumerSrc[j];
            // Index of the consumer's first element relative to the producer's, negative where the
            // consumer starts earlier. Offsets 4 and 1 with strides 4 and 1 give 1 and -1, which
            // is 4 - 1 = 3.
            coordinate[j]   = a / s - b / s;
            a %= s;
            b %= s;
        }
        if (a != 0 || b != 0) {
            return false;
        }
    }
    int64_t span = 0;
    for (int j = 0; j < st.consumerCount; ++j) {
        // With coverage 4 and size 4, coordinate 2 keeps indexes 0 to 1, and coordinate -1 keeps 1
        // to 3.
        st.start[j] = coordinate[j] <= 0 ? -coordinate[j] : 0;
        st.end[j]   = std::min(st.coverage[j] - coordinate[j], st.consumerSize[j]);
        if (!addProduct(span, st.consumerSrc[j], st.coverage[j])) {
            return false;
        }
    }
    int64_t gap = -1;
    for (int j = 0; j < st.consumerCount; ++j) {
        if (st.end[j] < st.coverage[j] && (gap < 0 || st.consumerSrc[j] < gap)) {
            gap = st.consumerSrc[j];
        }
    }
    if (gap >= 0) {
        for (int j = 0; j < st.consumerCount; ++j) {
            if (st.end[j] == st.consumerSize[j]) {
                continue;
            }
            // The first element cut off at level j may still be one the producer wrote, reached by
            // running into the next row. With strides 4, 1, coverage 3, 4 and a consumer of sizes
            // 2, 4 starting at 2, the inner level is cut at 2, where reach is 4: the start of row
            // 1, so the pair is refused.
            int64_t reach = delta;
            if (!addProduct(reach, st.consumerSrc[j], st.end[j])) {
                return false;
            }
            if (gap <= reach && reach < span) {
                return false;
            }
        }
    }
    // Must run before the loop below moves newSrcOffset, as it checks the position of the
    // unclipped first element.
    if (!_isExact(coordinate, P.source.offset)) {
        return false;
    }
    st.newDstOffset = C.destination.offset;
    for (int j = 0; j < st.consumerCount; ++j) {
        if (st.end[j] <= st.start[j]) {
            st.empty = true;
            break;
        }
        // Clipping drops the first start[j] steps, so both offsets move past them.
        if (st.start[j] > 0) {
            if (!addProduct(st.newDstOffset, st.consumerDst[j], st.start[j]) ||
                !addProduct(st.newSrcOffset, st.originStride[j], st.start[j])) {
                return false;
            }
        }
    }
    if (!st.empty && !_fitsRegion()) {
        return false;
    }
    st.mode = 1;
    return true;
}

// Splitting multiplies a stride by the split factor, so a value can outgrow the 32-bit fields
// although both input regions fit.
bool TensorUtils::FuseWrap::_fitsRegion() const {
    const auto& st = *mState;
    if (!fits32(st.newSrcOffset) || !fits32(st.newDstOffset)) {
        return false;
    }
    for (int j = 0; j < st.consumerCount; ++j) {
        if (!fits32(st.end[j] - st.start[j]) || !fits32(st.originStride[j]) || !fits32(st.consumerDst[j])) {
            return false;
        }
    }
    return true;
}

void TensorUtils::FuseWrap::apply(const Region& P, Region& C) {
    auto& st = *mState;
    if (st.mode == 0) {
        // The shift starts from C's current source offset, so a second call for the same pair
        // would shift it again.
        C.origin        = P.origin;
        C.source.offset = (int32_t)((int64_t)P.source.offset + C.source.offset - P.destination.offset);
        return;
    }
    if (st.empty) {
        C.size[0] = 0;
        C.origin  = nullptr;
        return;
    }
    const int n    = st.consumerCount;
    // Levels are aligned to the inner end: two of them fill slots 1 and 2, while slot 0 keeps size
    // 1.
    const int base = 3 - n;
    for (int k = 0; k < 3; ++k) {
        C.size[k]               = 1;
        C.source.stride[k]      = 0;
        C.destination.stride[k] = 0;
    }
    for (int L = 0; L < n; ++L) {
        C.size[base + L]               = (int32_t)(st.end[L] - st.start[L]);
        C.source.stride[base + L]      = (int32_t)st.originStride[L];
        C.destination.stride[base + L] = (int32_t)st.consumerDst[L];
    }
    C.origin             = P.origin;
    C.source.offset      = (int32_t)st.newSrcOffset;
    C.destination.offset = (int32_t)st.newDstOffset;
}

} // namespace VostraKVX
