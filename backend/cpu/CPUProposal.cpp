/*
 * Turns per-cell scores and box offsets into a ranked list of image regions. The constructor
 * builds the base anchors once, and onResize checks that the tensors fit them and obtains a buffer
 * for unpacked scores. onExecute shifts each anchor over the grid, applies the offsets, clips and
 * filters the boxes, sorts them by score and suppresses those that overlap a better one. Survivors
 * are written to the first output and their scores to an optional second one. Score and offset
 * channels must follow the anchor order set in the constructor.
 */
#include <math.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/kernels/PackKernels.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

struct Proposal {
    // Corner coordinates in image pixels, already clipped, with the score used for ranking.
    float x1, y1, x2, y2, score;
};

// Halves go away from zero, whatever the current rounding mode: 2.5 becomes 3 and -2.5 becomes -3.
float roundAway(float v) {
    return roundf(v);
}

// Region proposals of a two-stage detector: anchors at every grid cell,
// regressed, clipped, size-filtered, ranked and suppressed.
class CPUProposal : public Execution {
public:
    CPUProposal(Backend* backend, const ProposalParam* p) : Execution(backend) {
        mFeatStride = p->featStride();
        mPreNmsTopN = p->preNmsTopN();
        mMinSize = p->minSize();
        mAfterNmsTopN = p->afterNmsTopN();
        mNmsThreshold = p->nmsThreshold();
        auto ratios = p->ratios() != nullptr ? p->ratios()->float32s() : nullptr;
        auto scales = p->scales() != nullptr ? p->scales()->float32s() : nullptr;
        const int ratioCount = ratios != nullptr ? (int)ratios->size() : 0;
        const int scaleCount = scales != nullptr ? (int)scales->size() : 0;
        // Missing ratios or scales give no anchors, and so no proposals.
        mAnchors.resize((size_t)ratioCount * scaleCount * 4);
        const float base = (float)p->baseSize();
        const float centre = base * 0.5f;
        for (int i = 0; i < ratioCount; ++i) {
            const float r = ratios->Get(i);
            // The width is rounded before the height is derived from it, so the order affects the
            // result. With base 16 and ratio 0.5 the width is 22.6, rounded to 23, and the height
            // is 11.5, rounded to 12.
            const float ws = roundAway(base / sqrtf(r));
            const float hs = roundAway(r * ws);
            for (int j = 0; j < scaleCount; ++j) {
                const float half = scales->Get(j) * 0.5f;
                // Scales vary fastest, which fixes the anchor number used for the score and offset
                // channels. Continuing the example, scale 8 gives half = 4 around centre 8, so the
                // corners are -84, -40, 100 and 56.
                float* a = &mAnchors[((size_t)i * scaleCount + j) * 4];
                a[0] = centre - half * ws;
                a[1] = centre - half * hs;
                a[2] = centre + half * ws;
                a[3] = centre + half * hs;
            }
        }
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.size() < 3 || inputs[0]->dimensions() != 4 || inputs[1]->dimensions() != 4) {
            KVX_ERROR("Proposal: needs 4-dimensional scores and box offsets and the image information\n");
            return ERROR_INVALID_VALUE;
        }
        if (mAfterNmsTopN < 0) {
            KVX_ERROR("Proposal: afterNmsTopN %d is negative\n", mAfterNmsTopN);
            return ERROR_INVALID_VALUE;
        }
        const int anchors = (int)(mAnchors.size() / 4);
        auto scores = inputs[0];
        auto deltas = inputs[1];
        auto cpu = static_cast<CPUBackend*>(backend());
        // Packed offsets of anchor a are channel block a: four lanes at each cell;
        // plain ones four channel planes.
        if (scores->length(1) < 2 * anchors ||
            deltas->length(1) < 4 * anchors || deltas->length(2) < scores->length(2) ||
            deltas->length(3) < scores->length(3) || cpuElementCount(inputs[2]) < 3 ||
            outputs[0]->dimensions() < 2 || outputs[0]->length(1) < 5 ||
            outputs[0]->length(0) < mAfterNmsTopN ||
            (outputs.size() > 1 && mAfterNmsTopN > 0 &&
             cpu->getTensorSize(outputs[1]) <= (int64_t)(mAfterNmsTopN - 1) * outputs[1]->stride(0))) {
            KVX_ERROR("Proposal: inputs or outputs do not fit %d anchors and %d regions\n", anchors, mAfterNmsTopN);
            return ERROR_INVALID_VALUE;
        }
        // Holds the scores as plain channel planes, so the main loop can use one index formula for
        // packed and plain input.
        mScoreBuffer.reset(Tensor::createDevice<float>({1, scores->length(1), scores->length(2), scores->length(3)}));
        if (!backend()->onAcquireBuffer(mScoreBuffer.get(), Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        backend()->onReleaseBuffer(mScoreBuffer.get(), Backend::STORAGE_DYNAMIC);
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto scores = inputs[0];
        auto deltas = inputs[1];
        const int A = (int)(mAnchors.size() / 4);
        const int H = scores->length(2), W = scores->length(3);
        // The offset grid may be larger than the score grid, so its own height and width are
        // needed to index it.
        const int H1 = deltas->length(2), W1 = deltas->length(3);
        const size_t area = (size_t)W * H;
        auto plane = mScoreBuffer->host<float>();
        if (area == 0 || scores->length(1) == 0) {
            // no cell, no proposal: the outputs are only cleared below
        } else if (cpuIsPacked(scores)) {
            KVXUnpackC4FloatArea(plane, scores->host<float>(), area, scores->length(1), (int)area);
        } else {
            ::memcpy(plane, scores->host<float>(), area * scores->length(1) * sizeof(float));
        }
        const bool packedDeltas = cpuIsPacked(deltas);
        auto info = inputs[2]->host<float>();
        const float imageHeight = info[0], imageWidth = info[1], imageScale = info[2];
        // The minimum size is scaled like the image: 16 at a scale of 1.5 asks for 24 pixels.
        const float minBox = imageScale * (float)mMinSize;
        auto offsets = deltas->host<float>();
        std::vector<Proposal> proposals;
        for (int a = 0; a < A; ++a) {
            const float* anchor = &mAnchors[(size_t)a * 4];
            const float wa = anchor[2] - anchor[0], ha = anchor[3] - anchor[1];
            float sy = anchor[1];
            for (int y = 0; y < H; ++y, sy += (float)mFeatStride) {
                float sx = anchor[0];
                for (int x = 0; x < W; ++x, sx += (float)mFeatStride) {
                    float d[4];
                    for (int k = 0; k < 4; ++k) {
                        // Both layouts index with the offset grid's size. For a = 1, H1 = 2, W1 =
                        // 3, y = 1 and x = 2, packed values start at ((1 * 2 + 1) * 3 + 2) * 4 =
                        // 44 and lie side by side; the first plain value is at (4 * 2 + 1) * 3 + 2
                        // = 29 and the next ones a whole plane apart.
                        d[k] = packedDeltas ? offsets[(((size_t)a * H1 + y) * W1 + x) * 4 + k]
                                            : offsets[(((size_t)(4 * a + k)) * H1 + y) * W1 + x];
                    }
                    // The centre is the shifted corner plus half the anchor's width, moved by d[0]
                    // widths. For corner -84, width 184 and offset 0 it is 8.
                    const float cx = fmaf(d[0] + 0.5f, wa, sx);
                    const float cy = fmaf(d[1] + 0.5f, ha, sy);
                    // Sizes are regressed on a log scale, so an offset of 0 keeps the anchor's
                    // size and the result cannot be negative.
                    const float hw = (0.5f * wa) * expf(d[2]);
                    const float hh = (0.5f * ha) * expf(d[3]);
                    const float x1 = clip(cx - hw, imageWidth - 1.0f);
                    const float y1 = clip(cy - hh, imageHeight - 1.0f);
                    const float x2 = clip(hw + cx, imageWidth - 1.0f);
                    // y2 alone turns a NaN into the bound
                    if ((1.0f - x1) + x2 < minBox) {
                        continue;
                    }
                    const float y2 = fmaxf(fminf(hh + cy, imageHeight - 1.0f), 0.0f);
                    // Sizes count both end pixels here: y1 = 10 and y2 = 33 make 24 and pass a
                    // minimum of 24.
                    if ((y2 + 1.0f) - y1 < minBox) {
                        continue;
                    }
                    // The first A score channels are skipped and the second A are ranked: with 9
                    // anchors, anchor 2 reads channel 11.
                    proposals.push_back({x1, y1, x2, y2, plane[(size_t)(A + a) * area + (size_t)y * W + x]});
                }
            }
        }
        auto byScore = [](const Proposal& l, const Proposal& r) { return l.score > r.score; };
        // A limit below 1 means no limit. Otherwise only the best mPreNmsTopN are put in order and
        // the rest dropped, which suffices because suppression walks from the best score down.
        if (mPreNmsTopN < 1 || (int64_t)proposals.size() <= mPreNmsTopN) {
            std::sort(proposals.begin(), proposals.end(), byScore);
        } else {
            std::partial_sort(proposals.begin(), proposals.begin() + mPreNmsTopN, proposals.end(), byScore);
            proposals.resize(mPreNmsTopN);
        }
        // Indices into proposals, in falling score order. A candidate is compared with kept boxes
        // only, so a suppressed box does not suppress others.
        std::vector<size_t> kept;
        for (size_t i = 0; i < proposals.size() && (int)kept.size() < std::max(mAfterNmsTopN, 1); ++i) {
            bool suppressed = false;
            for (auto k : kept) {
                if (iou(proposals[i], proposals[k]) > mNmsThreshold) {
                    suppressed = true;
                    break;
                }
            }
            if (!suppressed) {
                kept.push_back(i);
            }
        }
        auto cpu = static_cast<CPUBackend*>(backend());
        // The loop above keeps up to one box even for a limit of 0; this minimum then writes none.
        const int count = std::min((int)kept.size(), mAfterNmsTopN);
        auto regions = outputs[0]->host<float>();
        // Clearing first leaves rows beyond count at zero, since the output has a fixed number of
        // rows.
        clear(regions, cpu->getTensorSize(outputs[0], true));
        const int N = outputs[0]->length(0);
        float* outScores = nullptr;
        int scoreStride = 0;
        if (outputs.size() > 1) {
            outScores = outputs[1]->host<float>();
            clear(outScores, cpu->getTensorSize(outputs[1], true));
            scoreStride = outputs[1]->stride(0);
        }
        const bool packedRegions = cpuIsPacked(outputs[0]);
        const int rowChannels = outputs[0]->length(1);
        for (int n = 0; n < count; ++n) {
            const auto& p = proposals[kept[n]];
            // The first value of a row is a constant 0, followed by the corners.
            const float row[5] = {0.0f, p.x1, p.y1, p.x2, p.y2};
            // With N = 300 and n = 2, the fifth value goes to 1 * 300 * 4 + 2 * 4 = 1208 when
            // packed, and to 2 * 5 + 4 = 14 in plain rows of 5.
            for (int k = 0; k < 5; ++k) {
                // packed: the fifth value is in the second channel block
                regions[packedRegions ? (k / 4) * N * 4 + n * 4 + k % 4 : n * rowChannels + k] = row[k];
            }
            if (outScores != nullptr) {
                outScores[(size_t)n * scoreStride] = p.score;
            }
        }
        return ERROR_NONE;
    }

private:
    static void clear(float* dst, int64_t bytes) {
        if (dst != nullptr && bytes > 0) {
            ::memset(dst, 0, (size_t)bytes);
        }
    }
    // above the limit becomes the limit, then below 0 becomes 0 (a NaN stays)
    static float clip(float v, float limit) {
        v = v > limit ? limit : v;
        return v < 0.0f ? 0.0f : v;
    }
    // Intersection over union, with sides taken as plain differences, without the extra pixel of
    // the size filter. Boxes (0, 0, 10, 10) and (5, 0, 15, 10) share 50, giving 50 / (100 - 50 +
    // 100) = 0.33. Two boxes without area give 0 / 0, which compares false with the threshold, so
    // neither suppresses the other.
    static float iou(const Proposal& a, const Proposal& k) {
        const float areaA = (a.y2 - a.y1) * (a.x2 - a.x1);
        const float areaK = (k.y2 - k.y1) * (k.x2 - k.x1);
        float inter = 0.0f;
        if (!(a.y2 < k.y1 || a.x2 < k.x1 || a.x1 > k.x2 || a.y1 > k.y2)) {
            inter = (std::min(a.y2, k.y2) - std::max(a.y1, k.y1)) * (std::min(a.x2, k.x2) - std::max(a.x1, k.x1));
        }
        return inter / ((areaA - inter) + areaK);
    }

    int mFeatStride = 0;
    int mPreNmsTopN = 0;
    int mMinSize = 0;
    int mAfterNmsTopN = 0;
    float mNmsThreshold = 0.0f;
    // Four floats per anchor, x1, y1, x2 and y2, placed for the grid's first cell; other cells add
    // multiples of mFeatStride.
    std::vector<float> mAnchors;
    std::unique_ptr<Tensor> mScoreBuffer;
};

class CPUProposalCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_ProposalParam();
        if (param == nullptr) {
            KVX_ERROR("Proposal %s: needs a ProposalParam\n", op->name() != nullptr ? op->name()->c_str() : "");
            return nullptr;
        }
        return new CPUProposal(backend, param);
    }
};

} // namespace

void registerCPUProposal() {
    // Static because the registry keeps the pointer.
    static CPUProposalCreator creator;
    CPUBackend::addCreator(OpType_Proposal, &creator, kCPUTakesFloat);
}

} // namespace VostraKVX
