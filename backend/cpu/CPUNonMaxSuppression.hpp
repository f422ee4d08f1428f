#ifndef VOSTRAKVX_CPUNONMAXSUPPRESSION_HPP
#define VOSTRAKVX_CPUNONMAXSUPPRESSION_HPP

#include <stdint.h>
#include <vector>
#include <VostraKVX/Tensor.hpp>

namespace VostraKVX {

// Greedy single-class suppression over the boxes (4 floats each, extent 0 of
// `boxes`): appends to `selected`, best first, the indices of at most
// maxDetections boxes whose score is above scoreThreshold and that no better
// kept box overlaps by more than iouThreshold.
void nonMaxSuppressionSingleClass(const Tensor* boxes, const float* scores, int maxDetections,
                                  std::vector<int32_t>* selected, float iouThreshold, float scoreThreshold);
// The same over planned memory: `heap` of nonMaxSuppressionHeapBytes(box count)
// and `selected` with room for one index per box; returns the count selected.
int64_t nonMaxSuppressionHeapBytes(int64_t boxes);
int nonMaxSuppressionSingleClass(const Tensor* boxes, const float* scores, int maxDetections, void* heap,
                                 int32_t* selected, float iouThreshold, float scoreThreshold);

} // namespace VostraKVX

#endif
