/*
 * Picks boxes greedily by score and drops those that overlap an already kept one too much. The
 * core routine loads candidates into a heap over memory its caller supplies, pops them best first
 * and tests each against the boxes kept so far. One operator hands its boxes and scores straight
 * to that routine and pads the result with -1; the other first decodes boxes against anchors and
 * ranks the classes of each box, then writes a row per kept box and class. Both size their scratch
 * in onResize from the box count, so onExecute needs a preceding resize for the same shapes.
 */
#include "backend/cpu/CPUNonMaxSuppression.hpp"
#include <float.h>
#include <math.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include <numeric>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "backend/cpu/CPUTask.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

struct Candidate {
    int32_t index;
    float score;
};

// A max-heap on score over planned memory whose tie order callers see: a
// parent of equal score stays above a pushed candidate; a popped top sinks
// while the larger child (the right one only when the left is strictly
// smaller) is not smaller.
class CandidateHeap {
public:
    explicit CandidateHeap(Candidate* items) : mItems(items) {
    }
    bool empty() const {
        return mSize == 0;
    }
    // Has no capacity check: the memory must hold one item for each push not yet popped. The new
    // item starts in the last slot and climbs past strictly smaller parents, so scores 0.5, 0.9,
    // 0.9 for boxes 0, 1, 2 leave box 1 on top and box 2 beneath it.
    void push(Candidate c) {
        size_t i = mSize++;
        mItems[i] = c;
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!(mItems[parent].score < mItems[i].score)) {
                break;
            }
            std::swap(mItems[parent], mItems[i]);
            i = parent;
        }
    }
    // Needs a non-empty heap, since mSize - 1 would wrap at zero. The last item takes the place of
    // the top and sinks from there until the heap order holds again.
    Candidate pop() {
        Candidate top = mItems[0];
        std::swap(mItems[0], mItems[mSize - 1]);
        --mSize;
        size_t i = 0;
        const size_t n = mSize;
        while (true) {
            size_t left = 2 * i + 1;
            if (left >= n) {
                break;
            }
            size_t child = left;
            if (left + 1 < n && mItems[left].score < mItems[left + 1].score) {
                child = left + 1;
            }
            if (mItems[child].score < mItems[i].score) {
                break;
            }
            std::swap(mItems[child], mItems[i]);
            i = child;
        }
        return top;
    }

private:
    Candidate* mItems;
    size_t mSize = 0;
};

// Takes two opposite corners per box in either order, as the minima and maxima sort each axis
// first. Boxes 0, 0, 2, 2 and 1, 1, 3, 3 share an area of 1, and 1 / (4 + 4 - 1) gives about 0.14.
float iouOf(const float* a, const float* b) {
    const float lo1a = fminf(a[1], a[3]), hi1a = fmaxf(a[1], a[3]);
    const float lo0a = fminf(a[0], a[2]), hi0a = fmaxf(a[0], a[2]);
    const float lo1b = fminf(b[1], b[3]), hi1b = fmaxf(b[1], b[3]);
    const float lo0b = fminf(b[0], b[2]), hi0b = fmaxf(b[0], b[2]);
    const float areaA = (hi1a - lo1a) * (hi0a - lo0a);
    const float areaB = (hi1b - lo1b) * (hi0b - lo0b);
    // A box without area overlaps nothing; leaving here also keeps two empty boxes from dividing
    // zero by zero.
    if (areaA <= 0.0f || areaB <= 0.0f) {
        return 0.0f;
    }
    // Each axis is clamped before multiplying, because two negative gaps would otherwise yield a
    // positive area for boxes that are apart on both axes.
    const float inter = fmaxf(fminf(hi1a, hi1b) - fmaxf(lo1a, lo1b), 0.0f) *
                        fmaxf(fminf(hi0a, hi0b) - fmaxf(lo0a, lo0b), 0.0f);
    return inter / (areaB + areaA - inter);
}

} // namespace

int64_t nonMaxSuppressionHeapBytes(int64_t boxes) {
    return boxes * (int64_t)sizeof(Candidate);
}

// Selects at most min(box count, maxDetections) indexes and writes them best score first. It does
// not check that scores holds a value per box or that heap and selected are large enough, so the
// caller must see to both.
int nonMaxSuppressionSingleClass(const Tensor* boxes, const float* scores, int maxDetections, void* heap,
                                 int32_t* selected, float iouThreshold, float scoreThreshold) {
    const int numBoxes = boxes->dimensions() > 0 ? boxes->length(0) : 0;
    // A negative count selects nothing.
    const int outputSize = std::max(0, std::min(numBoxes, maxDetections));
    CandidateHeap queue((Candidate*)heap);
    for (int i = 0; i < numBoxes; ++i) {
        // Strictly above, so a score equal to the threshold is dropped, and so is a NaN, for which
        // the comparison is false. That keeps NaN out of the heap's ordering.
        if (scores[i] > scoreThreshold) {
            queue.push({i, scores[i]});
        }
    }
    auto box = boxes->host<float>();
    int count = 0;
    while (count < outputSize && !queue.empty()) {
        auto next = queue.pop();
        bool suppressed = false;
        // Starts with the latest kept box; the order affects only how soon a hit ends the loop,
        // not the outcome. Suppressed boxes are not in selected, so a box that overlaps only a
        // suppressed one is still kept.
        for (int k = count; k > 0; --k) {
            const float iou = iouOf(box + 4 * (size_t)next.index, box + 4 * (size_t)selected[k - 1]);
            // The test against zero matters for a negative threshold: boxes that do not touch have
            // an overlap of 0, which exceeds -1, yet they must not suppress each other.
            if (iou > iouThreshold && iou != 0.0f) {
                suppressed = true;
                break;
            }
        }
        if (!suppressed) {
            selected[count++] = next.index;
        }
    }
    return count;
}

// Allocates its own heap and index memory for callers without planned scratch, then appends, so
// entries already in selected stay in front. The heap is sized by box count and not by
// maxDetections, because each box may become a candidate before the limit applies.
void nonMaxSuppressionSingleClass(const Tensor* boxes, const float* scores, int maxDetections,
                                  std::vector<int32_t>* selected, float iouThreshold, float scoreThreshold) {
    const int numBoxes = boxes->dimensions() > 0 ? boxes->length(0) : 0;
    std::vector<Candidate> heap((size_t)std::max(numBoxes, 0));
    std::vector<int32_t> kept((size_t)std::max(numBoxes, 0));
    const int count = nonMaxSuppressionSingleClass(boxes, scores, maxDetections, heap.data(), kept.data(),
                                                   iouThreshold, scoreThreshold);
    selected->insert(selected->end(), kept.begin(), kept.begin() + count);
}

namespace {

// Checks type and element count, not the shape: a tensor larger than asked for passes, and zero
// rows need no elements.
bool floatRows(const Tensor* t, int64_t rows, int64_t width) {
    return t->getType().code == halide_type_float && t->getType().bits == 32 && cpuElementCount(t) >= rows * width;
}

// Takes boxes, scores and a maximum count, with optional overlap and score thresholds as fourth
// and fifth inputs. Count and thresholds are tensor values read at each run; only the box count
// sizes the scratch.
class CPUNonMaxSuppressionV2 : public Execution {
public:
    explicit CPUNonMaxSuppressionV2(Backend* backend) : Execution(backend) {
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        // The heap of candidates and the selected indexes: one of each per box.
        const int64_t numBoxes = inputs[0]->dimensions() > 0 ? std::max(inputs[0]->length(0), 0) : 0;
        const char* name = "NonMaxSuppressionV2";
        if (!cpuPlanScratch(backend(), mHeap, nonMaxSuppressionHeapBytes(numBoxes), name, "the candidates") ||
            !cpuPlanScratch(backend(), mSelected, numBoxes * 4, name, "the selected boxes")) {
            return ERROR_OUT_OF_MEMORY;
        }
        cpuReleaseScratch(backend(), {mHeap.get(), mSelected.get()});
        return ERROR_NONE;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.size() < 3) {
            KVX_ERROR("NonMaxSuppressionV2: needs boxes, scores and a maximum output size\n");
            return ERROR_INVALID_VALUE;
        }
        auto boxes = inputs[0];
        const int64_t numBoxes = boxes->dimensions() > 0 ? boxes->length(0) : 0;
        if (!floatRows(boxes, numBoxes, 4) || !floatRows(inputs[1], numBoxes, 1) ||
            cpuElementCount(inputs[2]) < 1 || (inputs.size() >= 4 && cpuElementCount(inputs[3]) < 1) ||
            (inputs.size() >= 5 && cpuElementCount(inputs[4]) < 1)) {
            KVX_ERROR("NonMaxSuppressionV2: boxes need 4 floats and one score each, thresholds one value\n");
            return ERROR_INVALID_VALUE;
        }
        const int maxDetections = inputs[2]->host<int32_t>()[0];
        // Without a fourth input, a positive overlap of whatever size suppresses; without a fifth,
        // each finite score above -FLT_MAX is a candidate.
        float iouThreshold = 0.0f;
        float scoreThreshold = -FLT_MAX;
        if (inputs.size() >= 4) {
            iouThreshold = inputs[3]->host<float>()[0];
        }
        if (inputs.size() >= 5) {
            scoreThreshold = inputs[4]->host<float>()[0];
        }
        auto selected = mSelected->host<int32_t>();
        const int kept = nonMaxSuppressionSingleClass(boxes, inputs[1]->host<float>(), maxDetections,
                                                      mHeap->host<void>(), selected, iouThreshold, scoreThreshold);
        auto output = outputs[0];
        const int64_t count = cpuElementCount(output);
        auto dst = output->host<int32_t>();
        // The output's size decides what is written: with room for 5 and 3 boxes kept, the last
        // two entries become -1; with room for 2, the third index is dropped.
        const int64_t copied = std::min<int64_t>(count, kept);
        if (copied > 0) {
            ::memcpy(dst, selected, (size_t)copied * sizeof(int32_t));
        }
        for (int64_t i = copied; i < count; ++i) {
            dst[i] = -1;
        }
        return ERROR_NONE;
    }

private:
    // Backend scratch planned at resize.
    std::unique_ptr<Tensor> mHeap, mSelected;
};

// Decodes centre-size box encodings against anchors, then suppresses by each
// box's best class score; only the first batch item is processed.
class CPUDetectionPostProcess : public Execution {
public:
    CPUDetectionPostProcess(Backend* backend, const DetectionPostProcessParam* param) : Execution(backend) {
        param->UnPackTo(&mParam);
        if (mParam.useRegularNMS) {
            KVX_PRINT("TODO, use regular NMS to process decoded boxes!");
        }
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.size() < 3 || outputs.size() < 4 || inputs[0]->dimensions() < 3) {
            KVX_ERROR("DetectionPostProcess: needs 3 inputs (boxes of 3 dimensions) and 4 outputs\n");
            return ERROR_INVALID_VALUE;
        }
        if (mParam.maxDetections < 0 || mParam.maxClassesPerDetection < 0 || mParam.numClasses < 0) {
            KVX_ERROR("DetectionPostProcess: maxDetections %d, maxClassesPerDetection %d and numClasses %d must not "
                      "be negative\n",
                      mParam.maxDetections, mParam.maxClassesPerDetection, mParam.numClasses);
            return ERROR_INVALID_VALUE;
        }
        if (mParam.centerSizeEncoding.size() < 4) {
            KVX_ERROR("DetectionPostProcess: centerSizeEncoding needs 4 values\n");
            return ERROR_INVALID_VALUE;
        }
        const int numBoxes = inputs[0]->length(1);
        mDecodedBoxes.reset(Tensor::createDevice<float>({numBoxes, 4}));
        if (!backend()->onAcquireBuffer(mDecodedBoxes.get(), Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        // Per box its classes in rank order, its best score, a heap entry and a selected index.
        const int64_t boxes = std::max(numBoxes, 0);
        // Four bytes per box and class. When the scaling reports failure, the request becomes
        // INT64_MAX, so a wrapped and far too small size is not what gets planned.
        int64_t classBytes = boxes * 4;
        if (!checkedScale(classBytes, mParam.numClasses)) {
            classBytes = INT64_MAX;
        }
        const char* name = "DetectionPostProcess";
        if (!cpuPlanScratch(backend(), mClasses, classBytes, name, "the ranked classes") ||
            !cpuPlanScratch(backend(), mMaxScores, boxes * 4, name, "the best scores") ||
            !cpuPlanScratch(backend(), mHeap, nonMaxSuppressionHeapBytes(boxes), name, "the candidates") ||
            !cpuPlanScratch(backend(), mSelected, boxes * 4, name, "the selected boxes")) {
            return ERROR_OUT_OF_MEMORY;
        }
        cpuReleaseScratch(backend(),
                          {mDecodedBoxes.get(), mClasses.get(), mMaxScores.get(), mHeap.get(), mSelected.get()});
        return ERROR_NONE;
    }

    // Works in stages that feed each other: validate, decode the boxes, rank the classes of each
    // box, suppress on the best scores, then expand the kept boxes into output rows. Scores stay
    // in the input tensor; the class scratch holds only an ordering of their columns.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto boxes = inputs[0];
        auto scores = inputs[1];
        auto anchors = inputs[2];
        const int numBoxes = boxes->length(1);
        const int boxCoordNum = boxes->length(2);
        const int numAnchors = anchors->dimensions() > 0 ? anchors->length(0) : 0;
        const int anchorsCoordNum = anchors->dimensions() > 1 ? anchors->length(1) : 0;
        // A failed check stops the run: decoding would read past the inputs.
        if (numBoxes != numAnchors) {
            KVX_ERROR("Check failed: %s ==> %s\n", "numBoxes == numAnchors",
                      "\"the number of input boxes should be equal to the number of anchors!\"");
            return ERROR_INVALID_VALUE;
        }
        if (boxCoordNum < 4) {
            KVX_ERROR("Check failed: %s ==> %s\n", "boxCoordNum >= 4", "\"input box encoding ERROR!\"");
            return ERROR_INVALID_VALUE;
        }
        if (anchorsCoordNum != 4) {
            KVX_ERROR("Check failed: %s ==> %s\n", "anchorsCoordNum == 4", "\"input anchors ERROR!\"");
            return ERROR_INVALID_VALUE;
        }
        const int numClassesWithBackground = scores->dimensions() > 2 ? scores->length(2) : 0;
        const int numClasses = mParam.numClasses;
        // Extra score columns are taken to come first: 91 columns for 90 classes give an offset of
        // 1, so column 0 is skipped and class 0 reads column 1. A negative offset would mean too
        // few columns for the classes and is refused below.
        const int labelOffset = numClassesWithBackground - numClasses;
        if (!floatRows(boxes, numBoxes, boxCoordNum) || !floatRows(anchors, numAnchors, 4) || labelOffset < 0 ||
            !floatRows(scores, numBoxes, numClassesWithBackground)) {
            KVX_ERROR("DetectionPostProcess: inputs do not hold %d boxes of %d classes\n", numBoxes, numClasses);
            return ERROR_INVALID_VALUE;
        }
        auto decoded = mDecodedBoxes->host<float>();
        if (numBoxes >= 1) {
            const float r0 = 1.0f / mParam.centerSizeEncoding[0], r1 = 1.0f / mParam.centerSizeEncoding[1];
            const float r2 = 1.0f / mParam.centerSizeEncoding[2], r3 = 1.0f / mParam.centerSizeEncoding[3];
            auto enc = boxes->host<float>();
            auto anc = anchors->host<float>();
            for (int i = 0; i < numBoxes; ++i) {
                const float* e = enc + (size_t)i * boxCoordNum;
                const float* a = anc + (size_t)i * 4;
                // An anchor holds its centre, then its size. With centre 0.5, size 0.2, an
                // encoding of 1 and a scale of 10, the decoded centre is 0.2 * 0.1 + 0.5 = 0.52.
                const float yc = fmaf(a[2], e[0] * r0, a[0]);
                const float xc = fmaf(a[3], e[1] * r1, a[1]);
                // Half extents, to be laid off on both sides of the centre. A size encoding of 0
                // gives exp(0) = 1 and so half the anchor's size: around centre 0.52 with size
                // 0.2, the box runs from 0.42 to 0.62.
                const float hh = expf(e[2] * r2) * (0.5f * a[2]);
                const float hw = expf(e[3] * r3) * (0.5f * a[3]);
                float* d = decoded + (size_t)i * 4;
                d[0] = yc - hh;
                d[1] = xc - hw;
                d[2] = yc + hh;
                d[3] = xc + hw;
            }
        }
        if (mParam.useRegularNMS) {
            return ERROR_NOT_SUPPORTED;
        }
        const int numCat = std::min(mParam.maxClassesPerDetection, numClasses);
        // The most rows a run can write, checked up front because the writing loops have no bound
        // of their own. With 10 detections and 2 classes each, the outputs need room for 20 rows.
        const int64_t room = (int64_t)mParam.maxDetections * numCat;
        if (!floatRows(outputs[0], room, 4) || !floatRows(outputs[1], room, 1) || !floatRows(outputs[2], room, 1) ||
            !floatRows(outputs[3], 1, 1)) {
            KVX_ERROR("DetectionPostProcess: outputs cannot hold %lld detections\n", (long long)room);
            return ERROR_INVALID_VALUE;
        }
        auto classes = mClasses->host<int32_t>();
        auto maxScores = mMaxScores->host<float>();
        auto score = scores->host<float>();
        for (int i = 0; i < numBoxes; ++i) {
            const float* row = score + (size_t)i * numClassesWithBackground + labelOffset;
            int32_t* order = classes + (size_t)i * numClasses;
            std::iota(order, order + numClasses, 0);
            // Only the first numCat entries are sorted, best score first; the rest are in no
            // defined order and are not read later. Classes of equal score may come in either
            // order.
            std::partial_sort(order, order + numCat, order + numClasses,
                              [row](int32_t a, int32_t b) { return row[a] > row[b]; });
            maxScores[i] = numCat > 0 ? row[order[0]] : 0.0f;
        }
        auto selected = mSelected->host<int32_t>();
        int kept = 0;
        if (numCat > 0) {
            kept = nonMaxSuppressionSingleClass(mDecodedBoxes.get(), maxScores, mParam.maxDetections,
                                                mHeap->host<void>(), selected, mParam.iouThreshold,
                                                mParam.nmsScoreThreshold);
        }
        auto outBoxes = outputs[0]->host<float>();
        auto outClasses = outputs[1]->host<float>();
        auto outScores = outputs[2]->host<float>();
        int64_t written = 0;
        for (int k = 0; k < kept; ++k) {
            const int box = selected[k];
            const float* row = score + (size_t)box * numClassesWithBackground + labelOffset;
            // The score threshold was applied to the box's best score alone, so further classes
            // are not held against it. A kept box with class scores 0.9 and 0.1 and numCat 2
            // writes both rows, with the same coordinates.
            for (int j = 0; j < numCat; ++j) {
                const int32_t cls = classes[(size_t)box * numClasses + j];
                ::memcpy(outBoxes + written * 4, decoded + (size_t)box * 4, 4 * sizeof(float));
                outClasses[written] = (float)cls;
                outScores[written] = row[cls];
                ++written;
            }
        }
        // The count is stored as a float. Rows from this count onward are not written in this run,
        // so a reader must stop there.
        outputs[3]->host<float>()[0] = (float)written;
        return ERROR_NONE;
    }

private:
    DetectionPostProcessParamT mParam;
    std::unique_ptr<Tensor> mDecodedBoxes;
    // Backend scratch planned at resize.
    std::unique_ptr<Tensor> mClasses, mMaxScores, mHeap, mSelected;
};

class CPUNonMaxSuppressionV2Creator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        return new CPUNonMaxSuppressionV2(backend);
    }
};

class CPUDetectionPostProcessCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_DetectionPostProcessParam();
        // The constructor dereferences the parameters, so an op without them has to be turned away
        // here.
        if (param == nullptr) {
            KVX_ERROR("DetectionPostProcess %s: needs a DetectionPostProcessParam\n",
                      op->name() != nullptr ? op->name()->c_str() : "");
            return nullptr;
        }
        return new CPUDetectionPostProcess(backend, param);
    }
};

} // namespace

// The creator is static because the registry keeps its address, not a copy.
void registerCPUNonMaxSuppressionV2() {
    static CPUNonMaxSuppressionV2Creator creator;
    // Float boxes and scores, an int32 count; writes int32 box indexes.
    CPUBackend::addCreator(OpType_NonMaxSuppressionV2, &creator, CPUElementTypes{kCPUFloat, kCPUFloatOrInt32, kCPUInt32, kCPUInt32});
}

void registerCPUDetectionPostProcess() {
    static CPUDetectionPostProcessCreator creator;
    CPUBackend::addCreator(OpType_DetectionPostProcess, &creator, kCPUTakesFloat, kOpTakesPlainLayout);
}

} // namespace VostraKVX
