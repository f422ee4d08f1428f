/*
 * Turns an ascending index list of non-zero weights into block-sparse buffers, and looks up
 * integer arguments in a sorted list. Counting and packing walk the same channel groups and fill
 * the same kind of position table for each, so the counted sizes match what the packer writes. The
 * packer checks nothing itself: a list has to pass countSparseLayout first, and the buffers have
 * to be sized from its counts.
 */
#include "backend/cpu/convolution/SparseWeights.hpp"

#include <string.h>
#include <algorithm>
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"
#include "core/GatedAllocator.hpp"

namespace VostraKVX {

namespace {

// The stored weight number of every dense position of channels
// [first, first + count), -1 where nothing is stored; depth-major per channel.
void fillBlockTable(KVXGatedVector<int>& table, const uint32_t* indexes, int indexCount, int first, int count, int L,
                    int inputChannels, int kernelSize) {
    table.assign((size_t)L * count, -1);
    const uint32_t begin = (uint32_t)first * L, end = (uint32_t)(first + count) * L;
    const uint32_t* lo = std::lower_bound(indexes, indexes + indexCount, begin);
    for (const uint32_t* p = lo; p < indexes + indexCount && *p < end; ++p) {
        const int o = (int)(*p / L) - first;
        const int rest = (int)(*p % L);
        const int c = rest / kernelSize, k = rest % kernelSize;
        // The list orders positions by c then k, the table by k then c. With 2 input channels and
        // kernel size 3, L is 6: position 10 is channel 1, rest 4, so c = 1, k = 1 and depth 1 x 2
        // + 1 = 3.
        table[(size_t)(k * inputChannels + c) * count + o] = (int)(p - indexes);
    }
}

} // namespace

bool countSparseLayout(SparseLayout* layout, int blockOC, const uint32_t* indexes, int indexCount,
                       int inputChannels, int outputChannels, int kernelSize) {
    const int64_t L = (int64_t)inputChannels * kernelSize;
    const int64_t dense = L * outputChannels;
    for (int i = 0; i < indexCount; ++i) {
        // Equal neighbours fail too, so a position has at most one weight. The binary searches
        // rely on this order, and the range check keeps table positions in bounds.
        if ((int64_t)indexes[i] >= dense || (i > 0 && indexes[i] <= indexes[i - 1])) {
            return false;
        }
    }
    const int blocks = outputChannels / blockOC;
    KVXGatedVector<int> table;
    size_t columns = 0;
    for (int b = 0; b < blocks; ++b) {
        fillBlockTable(table, indexes, indexCount, b * blockOC, blockOC, (int)L, inputChannels, kernelSize);
        for (int64_t d = 0; d < L; ++d) {
            for (int o = 0; o < blockOC; ++o) {
                if (table[(size_t)d * blockOC + o] >= 0) {
                    ++columns;
                    break;
                }
            }
        }
    }
    // Weights behind the last full block each form a column of their own. For blockOC 4 with 3
    // block columns and 2 such weights, blockNumber is 5 and nnz is 2 + 4 x 3 = 14.
    const uint32_t* restStart = std::lower_bound(indexes, indexes + indexCount, (uint32_t)(blocks * blockOC * L));
    const size_t singles = (size_t)(indexes + indexCount - restStart);
    layout->blockOC = blockOC;
    layout->blockNumber = columns + singles;
    layout->nnz = singles + (size_t)blockOC * columns;
    return true;
}

void packSparseFloatWeights(float* values, uint32_t* nnzMap, int32_t* dataOffsets, int blockOC,
                            const float* storedWeights, const uint32_t* denseIndexes, int indexCount,
                            int inputChannels, int outputChannels, int kernelSize, int eP) {
    const int L = inputChannels * kernelSize;
    const int blocks = outputChannels / blockOC;
    int32_t pos = 0;
    KVXGatedVector<int> table;
    // One pass per group of channels: full blocks, then single channels.
    auto packGroup = [&](int first, int count) {
        fillBlockTable(table, denseIndexes, indexCount, first, count, L, inputChannels, kernelSize);
        uint32_t stored = 0;
        for (int d = 0; d < L; ++d) {
            const int* row = table.data() + (size_t)d * count;
            bool any = false;
            for (int o = 0; o < count; ++o) {
                any = any || row[o] >= 0;
            }
            if (any) {
                for (int o = 0; o < count; ++o) {
                    *values++ = row[o] >= 0 ? storedWeights[row[o]] : 0.0f;
                }
                ++stored;
                *dataOffsets++ = pos;
                pos = 0;
            }
            pos += eP;
        }
        *nnzMap++ = stored;
        // Rewinds to depth 0 for the next group. With eP = 4, L = 3 and depths 0 and 2 stored, the
        // offsets are 0 and 8; pos then ends at 4 - 12 = -8, the way back from depth 2. A group
        // that stores nothing leaves pos as it was.
        pos -= L * eP;
    };
    for (int b = 0; b < blocks; ++b) {
        packGroup(b * blockOC, blockOC);
    }
    for (int o = blocks * blockOC; o < outputChannels; ++o) {
        packGroup(o, 1);
    }
    *dataOffsets = pos;
}

int sparseArgument(const SparseParam* sparse, const char* key, int fallback) {
    if (sparse == nullptr || sparse->args() == nullptr) {
        return fallback;
    }
    auto args = sparse->args();
    // Sorted by key: binary search.
    int lo = 0, hi = (int)args->size() - 1;
    // An empty list starts with hi = -1 and goes straight to the fallback.
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = compareArgumentKey(key, args->Get(mid));
        if (c == 0) {
            return args->Get(mid)->intValue();
        }
        if (c < 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return fallback;
}

} // namespace VostraKVX
