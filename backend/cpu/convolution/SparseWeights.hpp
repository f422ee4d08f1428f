#ifndef VOSTRAKVX_SPARSEWEIGHTS_HPP
#define VOSTRAKVX_SPARSEWEIGHTS_HPP

#include <stddef.h>
#include <stdint.h>
#include <vector>
#include "KVX_generated.h"

namespace VostraKVX {

// What an index list of non-zero weights packs into: for blocks of blockOC
// output channels the depth positions where one of them has a weight, the
// remaining channels one by one.
struct SparseLayout {
    int blockOC = 1;
    // blockOC x (stored columns of the blocks) + weights of the remaining channels.
    size_t nnz = 0;
    // Stored columns of the blocks + weights of the remaining channels.
    size_t blockNumber = 0;
};

// Counts the layout of `indexes` (ascending positions o x L + c x kernelSize +
// k of the dense [oc][ic][kernelSize] array) for blockOC; false when they are
// not ascending or fall outside the dense array.
bool countSparseLayout(SparseLayout* layout, int blockOC, const uint32_t* indexes, int indexCount,
                       int inputChannels, int outputChannels, int kernelSize);

// Packs the index-listed weights for blockOC (depth d = k x inputChannels + c):
// values: per block and stored depth blockOC floats (0 for the channels
//   without a weight there), then each remaining channel's stored weights;
// nnzMap: stored columns per block, then per remaining channel;
// dataOffsets: per stored column the move (depth steps x eP) from the
//   previously stored one, starting at depth 0, plus a last entry back to 0.
// The buffers hold what countSparseLayout counted (nnz, oc / blockOC +
// oc mod blockOC, blockNumber + 1 entries).
void packSparseFloatWeights(float* values, uint32_t* nnzMap, int32_t* dataOffsets, int blockOC,
                            const float* storedWeights, const uint32_t* denseIndexes, int indexCount,
                            int inputChannels, int outputChannels, int kernelSize, int eP);

// The integer argument `key` of a sparse description; `fallback` without one.
int sparseArgument(const SparseParam* sparse, const char* key, int fallback);

} // namespace VostraKVX

#endif
