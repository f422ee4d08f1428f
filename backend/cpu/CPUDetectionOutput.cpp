/*
 * Turns box offsets, class scores and prior boxes into a short list of labelled boxes, for the
 * first batch item. onResize proves that the inputs are long enough and reserves plain copies and
 * work arrays; onExecute fills them in a fixed order. Inputs are unpacked, boxes decoded against
 * their priors, then each class is filtered, sorted and thinned by overlap, and its survivors are
 * appended to a shared result array. A last partial sort over that array picks the output rows.
 * Both methods derive the three- or five-input mode from the input count.
 */
#include <math.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/PackKernels.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Six 4-byte fields, 24 bytes in all. The work arrays hold these records as raw scratch bytes and
// are copied with memcpy, so the type must stay trivially copyable.
struct Detection {
    float box[4]; // xmin, ymin, xmax, ymax
    int32_t label;
    float score;
};

struct Extents {
    int channel, height, width;
};

Extents extentsOf(const Tensor* t) {
    // Zeros stand for a tensor of too few dimensions, so onResize can call this before it has
    // checked the dimension count.
    if (t->dimensions() < 4) {
        return {0, 0, 0};
    }
    if (t->getDimensionType() == Tensor::DIMENSION_NHWC) {
        return {t->length(3), t->length(1), t->length(2)};
    }
    return {t->length(1), t->length(2), t->length(3)};
}

// Batch item 0 of `src` as channel-major planes in `dst`.
void unpackFirst(Tensor* dst, const Tensor* src) {
    auto e = extentsOf(src);
    const size_t area = (size_t)e.width * e.height;
    if (area == 0 || e.channel == 0) {
        return;
    }
    if (TensorUtils::getDescribe(src)->format == KVX_DATA_FORMAT_NC4HW4) {
        KVXUnpackC4FloatArea(dst->host<float>(), src->host<float>(), area, e.channel, (int)area);
    } else {
        ::memcpy(dst->host<float>(), src->host<float>(), area * e.channel * sizeof(float));
    }
}

// prior (xmin, ymin, xmax, ymax) decoded by offsets l with variances v.
void decodeBox(float* out, const float* prior, const float* v, const float* l) {
    // Centre offsets are scaled by variance and prior size, while size offsets go through an
    // exponential, which keeps the decoded size's sign. A prior from 0 to 4 with variance 0.1 and
    // offsets 1 (centre) and 0 (size) has its centre moved from 2 to 2.4 and spans 0.4 to 4.4.
    const float pw = prior[2] - prior[0], ph = prior[3] - prior[1];
    const float pcx = (prior[0] + prior[2]) * 0.5f, pcy = (prior[1] + prior[3]) * 0.5f;
    const float cx = fmaf(l[0], v[0] * pw, pcx);
    const float cy = fmaf(l[1], v[1] * ph, pcy);
    const float hw = pw * (0.5f * expf(l[2] * v[2]));
    const float hh = ph * (0.5f * expf(l[3] * v[3]));
    out[0] = cx - hw;
    out[1] = cy - hh;
    out[2] = cx + hw;
    out[3] = cy + hh;
}

// The last stage of a single-shot detector: decode, threshold, suppress class
// by class, keep the best keepTopK over all classes.
class CPUDetectionOutput : public Execution {
public:
    CPUDetectionOutput(Backend* backend, const DetectionOutputParam* p) : Execution(backend) {
        for (auto& t : mPlain) {
            t.reset(new Tensor(4, Tensor::DIMENSION_NCHW));
            TensorUtils::getDescribe(t.get())->format = KVX_DATA_FORMAT_NCHW;
        }
        // Without a parameter the member defaults stay: no classes and keepTopK 0, so onExecute
        // yields zero rows.
        if (p != nullptr) {
            mClassCount = p->classCount();
            mNmsThreshold = p->nmsThreshold();
            mKeepTopK = p->keepTopK();
            mConfidenceThreshold = p->confidenceThreshold();
            mObjectnessScore = p->objectnessScore();
        }
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.size() < 3) {
            KVX_ERROR("DetectionOutput: needs locations, confidences and priors\n");
            return ERROR_INVALID_VALUE;
        }
        // Both extents count four values per prior, so they have to be equal.
        if (extentsOf(inputs[0]).channel != extentsOf(inputs[2]).height) {
            KVX_ERROR("Error for CPUDetection output, location and pribox not match\n");
            return ERROR_NOT_SUPPORTED;
        }
        // Both values become array sizes and loop bounds further down, so negative ones are
        // refused before that arithmetic.
        if (mKeepTopK < 0 || mClassCount < 0) {
            KVX_ERROR("DetectionOutput: keepTopK %d and classCount %d must not be negative\n", mKeepTopK,
                      mClassCount);
            return ERROR_INVALID_VALUE;
        }
        // Four inputs are treated like three: objectness and refinement are used together or not
        // at all.
        const bool refined = inputs.size() >= 5;
        const int count = refined ? 5 : 3;
        for (int i = 0; i < count; ++i) {
            if (inputs[i]->dimensions() != 4 || inputs[i]->getType().bits != 32) {
                KVX_ERROR("DetectionOutput: input %d is not a 4-dimensional float tensor\n", i);
                return ERROR_INVALID_VALUE;
            }
        }
        // Every plane read below must lie inside its input.
        const int64_t priors = extentsOf(inputs[2]).height / 4;
        auto planeSize = [](const Tensor* t) {
            auto e = extentsOf(t);
            return (int64_t)e.channel * e.height * e.width;
        };
        const auto prior = extentsOf(inputs[2]);
        // Per prior this asks for 4 offsets, one score per class and, when refined, 2 objectness
        // values and 4 refinement offsets. The prior tensor needs two channels because its second
        // plane holds the variances.
        if (planeSize(inputs[0]) < priors * 4 || planeSize(inputs[1]) < priors * mClassCount ||
            prior.channel < 2 || prior.width < 1 ||
            (refined && (planeSize(inputs[3]) < priors * 2 || planeSize(inputs[4]) < priors * 4))) {
            KVX_ERROR("DetectionOutput: inputs are shorter than %lld priors of %d classes\n", (long long)priors,
                      mClassCount);
            return ERROR_INVALID_VALUE;
        }
        // onExecute spaces its rows 24 floats apart, hence the factor.
        if (outputs[0]->getType().bits != 32 || static_cast<CPUBackend*>(backend())->getTensorSize(outputs[0]) < (int64_t)mKeepTopK * 24) {
            KVX_ERROR("DetectionOutput: the output cannot hold %d rows\n", mKeepTopK);
            return ERROR_INVALID_VALUE;
        }
        // plain copies of inputs 0 to 4: location, confidence, prior, objectness, refinement
        for (int i = 0; i < count; ++i) {
            TensorUtils::copyShape(inputs[i], mPlain[i].get(), false, false);
            if (!backend()->onAcquireBuffer(mPlain[i].get(), Backend::STORAGE_DYNAMIC)) {
                return ERROR_OUT_OF_MEMORY;
            }
        }
        // The decoded boxes, one class's candidates and kept boxes, and the kept
        // boxes of every class: at most keepTopK (and one) of the priors per class.
        const int64_t perClass = std::min<int64_t>(priors, std::max(mKeepTopK, 1));
        int64_t resultBytes = (int64_t)sizeof(Detection) * perClass;
        // One class fewer than mClassCount, since class 0 yields no results. The maximum keeps a
        // class count of 0 from turning the size negative.
        if (!checkedScale(resultBytes, std::max(mClassCount - 1, 0))) {
            resultBytes = INT64_MAX;
        }
        const char* name = "DetectionOutput";
        if (!cpuPlanScratch(backend(), mDecoded, priors * 4 * (int64_t)sizeof(float), name, "the decoded boxes") ||
            !cpuPlanScratch(backend(), mCandidates, priors * (int64_t)sizeof(Detection), name, "the candidates") ||
            !cpuPlanScratch(backend(), mKept, perClass * (int64_t)sizeof(Detection), name, "a class's kept boxes") ||
            !cpuPlanScratch(backend(), mResults, resultBytes, name, "the kept boxes of every class")) {
            return ERROR_OUT_OF_MEMORY;
        }
        // Released after all the scratch has been planned, because the copies and the work arrays
        // are in use together during onExecute.
        for (int i = 0; i < count; ++i) {
            backend()->onReleaseBuffer(mPlain[i].get(), Backend::STORAGE_DYNAMIC);
        }
        cpuReleaseScratch(backend(), {mDecoded.get(), mCandidates.get(), mKept.get(), mResults.get()});
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const bool refined = inputs.size() >= 5;
        for (int i = 0; i < (refined ? 5 : 3); ++i) {
            unpackFirst(mPlain[i].get(), inputs[i]);
        }
        const auto prior = extentsOf(inputs[2]);
        const int priors = prior.height / 4;
        auto location = mPlain[0]->host<float>();
        auto confidence = mPlain[1]->host<float>();
        auto priorBoxes = mPlain[2]->host<float>();
        // The variances start one whole plane after the boxes, in the same order, so index 4 * j
        // fits both.
        auto variances = priorBoxes + (size_t)prior.height * prior.width;
        float* decoded = mDecoded->host<float>();
        for (int j = 0; j < priors; ++j) {
            if (refined) {
                // The refinement offsets move the prior first, and the resulting box then serves
                // as the prior for the location offsets. Both steps use the same variances.
                decodeBox(&decoded[4 * j], priorBoxes + 4 * j, variances + 4 * j, mPlain[4]->host<float>() + 4 * j);
                float refinedPrior[4];
                ::memcpy(refinedPrior, &decoded[4 * j], sizeof(refinedPrior));
                decodeBox(&decoded[4 * j], refinedPrior, variances + 4 * j, location + 4 * j);
            } else {
                decodeBox(&decoded[4 * j], priorBoxes + 4 * j, variances + 4 * j, location + 4 * j);
            }
        }
        auto results = (Detection*)mResults->host<void>();
        auto candidates = (Detection*)mCandidates->host<void>();
        auto kept = (Detection*)mKept->host<void>();
        int resultCount = 0;
        // Starting at 1 leaves class 0 out and matches the room reserved for mClassCount - 1
        // classes.
        for (int c = 1; c < mClassCount; ++c) {
            int candidateCount = 0;
            for (int j = 0; j < priors; ++j) {
                // Scores are grouped by prior: with 21 classes, class 3 of prior 2 is at 2 * 21 +
                // 3 = 45.
                float score = confidence[(size_t)j * mClassCount + c];
                // The second of a prior's two objectness values decides. A prior below the limit
                // is not skipped but scored 0, so a negative confidence threshold still lets it
                // through.
                if (refined && mPlain[3]->host<float>()[2 * j + 1] < mObjectnessScore) {
                    score = 0.0f;
                }
                // a NaN score passes too
                if (!(score <= mConfidenceThreshold)) {
                    Detection d;
                    ::memcpy(d.box, &decoded[4 * j], sizeof(d.box));
                    d.label = c;
                    d.score = score;
                    candidates[candidateCount++] = d;
                }
            }
            // The suppression below is greedy and depends on this order: a box is compared just
            // with those kept before it, which score at least as high.
            std::sort(candidates, candidates + candidateCount,
                      [](const Detection& a, const Detection& b) { return a.score > b.score; });
            int keptCount = 0;
            for (int n = 0; n < candidateCount; ++n) {
                const Detection& d = candidates[n];
                bool suppressed = false;
                for (int k = 0; k < keptCount; ++k) {
                    // An overlap exactly equal to the threshold does not suppress.
                    if (iou(d, kept[k]) > mNmsThreshold) {
                        suppressed = true;
                        break;
                    }
                }
                if (suppressed) {
                    continue;
                }
                kept[keptCount++] = d;
                // Stopping here bounds keptCount by perClass from onResize, which is the size of
                // the kept array and each class's share of the results.
                if (keptCount >= mKeepTopK) {
                    break;
                }
            }
            ::memcpy(results + resultCount, kept, sizeof(Detection) * keptCount);
            resultCount += keptCount;
        }
        // No more than keepTopK rows reach the output. If three classes keep 20 boxes each and
        // keepTopK is 20, the best 20 of 60 are sorted to the front and the rest stay in no
        // particular order.
        const int rows = std::min(mKeepTopK, resultCount);
        std::partial_sort(results, results + rows, results + resultCount,
                          [](const Detection& a, const Detection& b) { return a.score > b.score; });
        auto output = outputs[0];
        // The number of rows is known only now, so the output's length is set during execution and
        // can be 0.
        output->setLength(2, rows);
        auto dst = output->host<float>();
        for (int j = 0; j < rows; ++j) {
            const auto& d = results[j];
            const float row[6] = {(float)d.label, d.score, d.box[0], d.box[1], d.box[2], d.box[3]};
            for (int k = 0; k < 6; ++k) {
                // Each value takes the first lane of a four-float block, and six blocks make a row
                // of 24 floats. Column 2 of row 1 goes to 24 + 8 = 32; the other three lanes are
                // left unwritten.
                dst[24 * j + 4 * k] = row[k];
            }
        }
        return ERROR_NONE;
    }

private:
    static float iou(const Detection& a, const Detection& k) {
        const float areaA = (a.box[3] - a.box[1]) * (a.box[2] - a.box[0]);
        const float areaK = (k.box[3] - k.box[1]) * (k.box[2] - k.box[0]);
        float inter = 0.0f;
        // Disjoint boxes must be caught first, since two negative side lengths would multiply to a
        // positive area. Boxes (0, 0, 2, 2) and (1, 1, 3, 3) share 1 of 4 + 4 - 1 = 7, about 0.14.
        // Two boxes of zero area give 0 / 0, a NaN that exceeds no threshold, so neither
        // suppresses the other.
        if (!(a.box[3] < k.box[1] || a.box[2] < k.box[0] || a.box[0] > k.box[2] || a.box[1] > k.box[3])) {
            inter = (std::min(a.box[3], k.box[3]) - std::max(a.box[1], k.box[1])) *
                    (std::min(a.box[2], k.box[2]) - std::max(a.box[0], k.box[0]));
        }
        return inter / ((areaA - inter) + areaK);
    }

    // Shaped and reserved in onResize; entries 3 and 4 take part only with five or more inputs.
    std::unique_ptr<Tensor> mPlain[5];
    // Backend scratch planned at resize.
    std::unique_ptr<Tensor> mDecoded, mCandidates, mKept, mResults;
    int mClassCount = 0;
    float mNmsThreshold = 0.0f;
    int mKeepTopK = 0;
    float mConfidenceThreshold = 0.0f;
    float mObjectnessScore = 0.01f;
};

class CPUDetectionOutputCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // The parameter may be null here, and the constructor tests for that.
        return new CPUDetectionOutput(backend, op->param_as_DetectionOutputParam());
    }
};

} // namespace

void registerCPUDetectionOutput() {
    static CPUDetectionOutputCreator creator;
    CPUBackend::addCreator(OpType_DetectionOutput, &creator, kCPUTakesFloat);
}

} // namespace VostraKVX
