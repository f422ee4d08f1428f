/*
 * Turns the network's three output tensors into a JSON list of cards. generateBBox checks the
 * tensors with readExtents, squashes and peak-filters the heatmap in place, collects the cells
 * above the score threshold, reads corners and orientation from cell-major copies, and drops
 * overlapping boxes. The order matters: the checks come before any write, and the sort before the
 * cut to mTopK. Squashing overwrites the tensors' own memory, so a second run on the same outputs
 * would squash them twice.
 */
#include <math.h>
#include <algorithm>
#include <iostream>
#include <limits>
#include <VostraKVX/Tensor.hpp>
#include "detector/BaseCoreImpl.hpp"
#include "detector/DetectorLog.hpp"
#include "detector/DetectorUtils.hpp"

using VostraKVX::Tensor;
using nlohmann::json;

namespace quil {

// Keeps a cell only when it equals the maximum of its kernel x kernel window and multiplies the
// others by 0. Equal neighbours both survive: in 0.2, 0.9, 0.9, 0.3 both 0.9 cells stay.
void Nms(float* data, int batch, int channels, int height, int width, int kernel) {
    const int pad = (kernel - 1) / 2;
    const size_t plane = (size_t)height * width;
    // The mask is applied after the whole plane is scanned; zeroing cells during the scan would
    // change the windows of their neighbours.
    std::vector<uint8_t> keep(plane);
    for (int p = 0; p < batch * channels; ++p) {
        float* v = data + p * plane;
        // Cells closer than pad to an edge are not visited below, so this 0 clears them: with
        // kernel 3, the outer ring.
        std::fill(keep.begin(), keep.end(), 0);
        for (int y = pad; y < height - pad; ++y) {
            for (int x = pad; x < width - pad; ++x) {
                float m = -std::numeric_limits<float>::infinity();
                for (int dy = -pad; dy <= pad; ++dy) {
                    for (int dx = -pad; dx <= pad; ++dx) {
                        m = std::max(m, v[(size_t)(y + dy) * width + (x + dx)]);
                    }
                }
                keep[(size_t)y * width + x] = m == v[(size_t)y * width + x];
            }
        }
        for (size_t i = 0; i < plane; ++i) {
            v[i] *= keep[i];
        }
    }
}

// src: n-c-h-w  dst: n-h-w-c
std::vector<float> transpose(const float* src, int batch, int channels, int height, int width) {
    std::vector<float> out((size_t)batch * channels * height * width);
    for (int n = 0; n < batch; ++n) {
        for (int c = 0; c < channels; ++c) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    // With 4 channels, height 2 and width 3, the value at n 0, c 1, y 1, x 2 moves
                    // from index 11 to index 21.
                    out[(((size_t)n * height + y) * width + x) * channels + c] =
                        src[(((size_t)n * channels + c) * height + y) * width + x];
                }
            }
        }
    }
    return out;
}

} // namespace quil

namespace {

struct Extents {
    int n = 0, c = 0, h = 0, w = 0;
};

// The outputs must be planar float32 tensors of four extents whose memory holds them.
bool readExtents(const Tensor* t, const char* name, Extents& e) {
    if (t == nullptr || t->host<float>() == nullptr || t->dimensions() != 4 ||
        t->getType().code != halide_type_float || t->getType().bits != 32 ||
        t->getDimensionType() == Tensor::DIMENSION_NHWC) {
        logError("Output tensor ", name, " is not a planar float tensor of four extents.");
        return false;
    }
    e = {t->length(0), t->length(1), t->length(2), t->length(3)};
    // Multiplied in 64 bits, so large extents cannot wrap and slip past the size test.
    const long long count = (long long)e.n * e.c * e.h * e.w;
    if (e.n < 0 || e.c < 0 || e.h < 0 || e.w < 0 || (long long)t->usize() < count * (long long)sizeof(float)) {
        logError("Output tensor ", name, " does not hold its extents.");
        return false;
    }
    return true;
}

// NaN fails both tests and becomes 0, so every coordinate converts to an int.
float limitTo(float v, float high) {
    if (!(v > 0.0f)) {
        return 0.0f;
    }
    return v > high ? high : v;
}

struct Candidate {
    float score;
    int x, y;
};

// Corner k (from 0) is at pt[2k], pt[2k + 1], so corner 1 is pt[0], pt[1] and corner 3 is pt[4],
// pt[5].
struct Decoded {
    float pt[8];
    float score;
    int angle;
};

// The casts drop the fraction: 99.9 becomes 99.
json pointJson(float x, float y) {
    return json{{"x", (int)x}, {"y", (int)y}};
}

} // namespace

// Returns false before touching result or the tensors when the extents do not fit; a frame without
// cards is still a success.
bool BaseCore::BaseCoreImpl::generateBBox(json& result, Tensor* hm, Tensor* cls, Tensor* wh) {
    Extents eh, ec, ew;
    if (!readExtents(hm, "hm", eh) || !readExtents(cls, "cls", ec) || !readExtents(wh, "wh", ew)) {
        return false;
    }
    // "cls" and "wh" are indexed with 4 and 8 values per cell of hm's grid.
    if (eh.n < 1 || eh.c < 1 || ec.n != eh.n || ew.n != eh.n || ec.c != 4 || ew.c != 8 || ec.h != eh.h ||
        ew.h != eh.h || ec.w != eh.w || ew.w != eh.w) {
        logError("Output tensors do not fit: hm ",
                 eh.n, "x", eh.c, "x", eh.h, "x", eh.w, ", cls ", ec.n, "x", ec.c, "x", ec.h, "x", ec.w,
                 ", wh ", ew.n, "x", ew.c, "x", ew.h, "x", ew.w, " (need 4 and 8 channels on hm's grid).");
        return false;
    }
    const int H = eh.h, W = eh.w;
    float* heat = hm->host<float>();
    // Must come before Nms: its 0 means "suppressed" only among probabilities, while a raw score
    // of 0 would be squashed to 0.5.
    Sigmoid(heat, eh.n * eh.c * H * W);
    quil::Nms(heat, eh.n, eh.c, H, W, 3);
    // Every orientation score is squashed, so the tensor handed back holds
    // probabilities; cells are then read from cell-major copies.
    Sigmoid(cls->host<float>(), ec.n * ec.c * H * W);
    const std::vector<float> corners = quil::transpose(wh->host<float>(), ew.n, 8, H, W);
    const std::vector<float> classes = quil::transpose(cls->host<float>(), ec.n, 4, H, W);

    std::vector<Candidate> candidates;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const float v = heat[(size_t)y * W + x];
            if (v > mScoreThreshold) {
                candidates.push_back({v, x, y});
            }
        }
    }
    // Stable, so cells of equal score stay in row order and the cut below gives the same cards for
    // the same input.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    // The cut precedes overlap suppression, so fewer than mTopK cards may remain. An mTopK of 0 or
    // less leaves none.
    if ((int)candidates.size() > mTopK) {
        candidates.resize(mTopK > 0 ? mTopK : 0);
    }

    // Whole input pixels per cell: an input 512 wide on a grid 128 wide gives 4. An empty grid
    // gets 0 instead of a division by zero.
    const int strideX = W > 0 ? mInputWidth / W : 0;
    const int strideY = H > 0 ? mInputHeight / H : 0;
    std::vector<Decoded> boxes;
    for (const Candidate& c : candidates) {
        const size_t idx = (size_t)c.y * W + c.x;
        Decoded d;
        d.score = c.score;
        const float* score = &classes[idx * 4];
        // Picks the orientation with the highest score; on a tie the lower index stays.
        d.angle = 0;
        for (int k = 1; k < 4; ++k) {
            if (score[k] > score[d.angle]) {
                d.angle = k;
            }
        }
        const float cx = c.x + 0.5f, cy = c.y + 0.5f;
        for (int k = 0; k < 4; ++k) {
            // Offsets are in cells and subtracted from the cell's centre: x 10, offset 2.5 and
            // stride 4 give (10.5 - 2.5) * 4 = 32. The limit applies in input pixels, before
            // mScale.
            const float px = limitTo((cx - corners[idx * 8 + 2 * k]) * strideX, (float)mInputWidth);
            const float py = limitTo((cy - corners[idx * 8 + 2 * k + 1]) * strideY, (float)mInputHeight);
            d.pt[2 * k] = px * mScale;
            d.pt[2 * k + 1] = py * mScale;
        }
        boxes.push_back(d);
    }

    // Overlap suppression on the rectangles from corner 1 to corner 3.
    const size_t n = boxes.size();
    std::vector<bool> removed(n, false);
    // Written as i + 1 < n because n is unsigned: n - 1 would wrap to a huge value when there are
    // no boxes.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (removed[i]) {
            continue;
        }
        const Decoded& a = boxes[i];
        for (size_t j = i + 1; j < n; ++j) {
            if (removed[j]) {
                continue;
            }
            const Decoded& b = boxes[j];
            const float iw = std::max(std::min(a.pt[4], b.pt[4]) - std::max(a.pt[0], b.pt[0]), 0.0f);
            const float ih = std::max(std::min(a.pt[5], b.pt[5]) - std::max(a.pt[1], b.pt[1]), 0.0f);
            const float inter = iw * ih;
            const float areaA = (a.pt[4] - a.pt[0]) * (a.pt[5] - a.pt[1]);
            const float areaB = (b.pt[4] - b.pt[0]) * (b.pt[5] - b.pt[1]);
            // Shared area over joint area: two 10 x 10 boxes shifted by 5 share 50, so 50 / 150 =
            // 0.33. Two boxes without area give NaN, which fails the test below, and both stay.
            const float iou = inter / (areaB + areaA - inter);
            if (iou > mIouThreshold) {
                // Scores are sorted downwards, so this holds only for a tie, where the later box
                // wins. The break keeps the box just removed from suppressing others.
                if (a.score <= b.score) {
                    removed[i] = true;
                    break;
                }
                removed[j] = true;
            }
        }
    }

    json cards = json::array();
    for (size_t i = 0; i < n; ++i) {
        if (removed[i]) {
            continue;
        }
        Decoded d = boxes[i];
        // Only x is held inside the frame; y keeps the network's reach.
        const float frameW = (float)mImageWidth;
        // Left corners 1 and 4 are held at 0, right corners 2 and 3 at the frame's width.
        if (d.pt[0] < 0) d.pt[0] = 0;
        if (d.pt[2] > frameW) d.pt[2] = frameW;
        if (d.pt[6] < 0) d.pt[6] = 0;
        if (d.pt[4] > frameW) d.pt[4] = frameW;
        cards.push_back(json{{"p1", pointJson(d.pt[0], d.pt[1])},
                             {"p2", pointJson(d.pt[2], d.pt[3])},
                             {"p3", pointJson(d.pt[4], d.pt[5])},
                             {"p4", pointJson(d.pt[6], d.pt[7])},
                             {"score", (double)d.score},
                             {"angle", d.angle}});
    }
    // card_num is written even when it is 0, but card_list only when there are cards, so readers
    // must not count on the list.
    result["card_num"] = (unsigned)cards.size();
    if (!cards.empty()) {
        result["card_list"] = cards;
    }
    return true;
}
