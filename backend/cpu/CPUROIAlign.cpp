/*
 * Reduces rectangular regions of a packed feature map to a fixed grid of bins, by bilinear
 * sampling or by a maximum over integer windows, and can instead spread a gradient from the bins
 * back onto the map. onResize checks the shapes and plans a plain float copy of the regions;
 * onExecute fills that copy and hands over to the virtual _run, which differs between align and
 * pooling. Packed memory is ordered by channel block, then image or region, so block j of region i
 * starts j * R + i planes in. Gradients are added up, so they rely on onExecute zeroing the output
 * first.
 */
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <new>
#include <string>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/CPUTensorConverter.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Appends the bilinear sample lists of one region: per sample point (bin row,
// bin column, sample row, sample column) four neighbour indices and weights;
// a point outside the map gets indices of -1 and weights of 0.
void buildBilinearSamples(int height, int width, int pooledHeight, int pooledWidth, int samplesY, int samplesX,
                          RoiSampleIndices* indices, float startY, float startX, float binHeight, float binWidth,
                          RoiSampleWeights* weights) {
    // Each sample sits in the middle of its step. With startY 0.5, binHeight 2 and samplesY 2,
    // stepY is 1; bin row 1 has yBase 2.5 and samples at y = 3.0 and y = 4.0.
    const float stepY = binHeight / (float)samplesY;
    const float stepX = binWidth / (float)samplesX;
    for (int ph = 0; ph < pooledHeight; ++ph) {
        const float yBase = fmaf((float)ph, binHeight, startY);
        for (int pw = 0; pw < pooledWidth; ++pw) {
            const float xBase = fmaf((float)pw, binWidth, startX);
            for (int iy = 0; iy < samplesY; ++iy) {
                // The position is worked out in double and narrowed to float at the end, which
                // keeps rounding small for large coordinates.
                float y = (float)fma((double)iy + 0.5, (double)stepY, (double)yBase);
                for (int ix = 0; ix < samplesX; ++ix) {
                    float x = (float)fma((double)ix + 0.5, (double)stepX, (double)xBase);
                    // The clamping below changes the row position, so each column works on its own
                    // copy of y.
                    float yy = y;
                    // The test is written as a negation so that a NaN coordinate also counts as
                    // outside. An entry is still appended for such a point, because users find a
                    // bin's samples by position and a gap would shift all later bins.
                    if (!(yy >= -1.0f && yy <= (float)height && x >= -1.0f && x <= (float)width)) {
                        indices->push_back({-1, -1, -1, -1});
                        weights->push_back({0.0f, 0.0f, 0.0f, 0.0f});
                        continue;
                    }
                    // Points up to one pixel before the map were let through and are moved onto
                    // its first row or column here.
                    yy       = std::max(yy, 0.0f);
                    x        = std::max(x, 0.0f);
                    int yLow = (int)yy, xLow = (int)x, yHigh, xHigh;
                    // On the last row both neighbours are that row and the fraction becomes 0, so
                    // no index passes the end of the map. With height 4 and y = 3.6, yLow and
                    // yHigh are 3, ly is 0 and hy is 1.
                    if (yLow >= height - 1) {
                        yLow = yHigh = height - 1;
                        yy           = (float)yLow;
                    } else {
                        yHigh = yLow + 1;
                    }
                    if (xLow >= width - 1) {
                        xLow = xHigh = width - 1;
                        x            = (float)xLow;
                    } else {
                        xHigh = xLow + 1;
                    }
                    // Each weight is the product of the distances to the opposite neighbours, and
                    // the four add up to 1. For yy = 1.25 and x = 2.5, ly is 0.25 and lx is 0.5,
                    // giving 0.375, 0.375, 0.125 and 0.125.
                    const float ly = yy - (float)yLow, lx = x - (float)xLow;
                    const float hy = 1.0f - ly, hx = 1.0f - lx;
                    // Indices count pixels within one plane, not floats, so readers multiply them
                    // by 4 and add the channel lane. With width 8, row 1 and column 2 give 10, 11,
                    // 18 and 19. The order must match that of the weights.
                    indices->push_back({yLow * width + xLow, yLow * width + xHigh, yHigh * width + xLow,
                                        yHigh * width + xHigh});
                    weights->push_back({hx * hy, lx * hy, hx * ly, lx * ly});
                }
            }
        }
    }
}

namespace {

// Sample points kept for one region at most; a region asking for more is refused.
constexpr int64_t kMaxSamples = (int64_t)1 << 24;
// Sample points times channel blocks of one run at most: every block reduces
// every sample again, so the regions' lists alone do not bound the work.
constexpr int64_t kMaxSampleWork = (int64_t)1 << 28;

// Where and how densely ROIAlign samples one region.
struct RoiGeometry {
    // Starts and bin sizes are in map pixels, after spatialScale; the sample counts are per bin
    // and axis, and a count of 0 means the region is not sampled.
    float startX = 0.0f, startY = 0.0f, binWidth = 0.0f, binHeight = 0.0f;
    int samplesY = 0, samplesX = 0;
};

// Region-of-interest align (and, as a subclass, pooling) over NC4HW4 maps,
// forward or backward; every bin reduces all channel blocks.
class CPUROIAlign : public Execution {
public:
    CPUROIAlign(Backend* backend, const ROIPoolingParam* param, bool pooling, const char* name)
        : Execution(backend), mRoiTensor(4, Tensor::DIMENSION_NCHW), mName(name) {
        pooledWidth  = param->pooledWidth();
        pooledHeight = param->pooledHeight();
        spatialScale = param->spatialScale();
        outputGrad   = param->outputGrad();
        // Pooling overrides these three settings whatever the parameters hold. A ratio of 0 also
        // keeps onResize from reserving sample lists, which the pooling _run does not use.
        samplingRatio = pooling ? 0 : param->samplingRatio();
        aligned       = pooling ? false : param->aligned();
        poolType      = pooling ? (int)PoolType_AVEPOOL : (int)param->poolType();
    }

    // Validates the shapes that _run indexes by and plans the region buffer. The ready flag is
    // cleared first and set last, so after an early return onExecute refuses to run on stale
    // settings.
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        mReady = false;
        // The gradient is the last required input, so need - 1 finds it for both operators: input
        // 3 for align and input 2 for pooling.
        const size_t need = _inputCount();
        if (inputs.size() < need || outputs.empty()) {
            return _refuse("has too few inputs for its form");
        }
        if (!cpuIsPacked(inputs[0]) || !cpuIsPacked(outputs[0]) || inputs[0]->dimensions() != 4 ||
            outputs[0]->dimensions() != 4 || (outputGrad && !cpuIsPacked(inputs[need - 1]))) {
            return _refuse("needs 4-dimension NC4HW4 feature maps");
        }
        auto rois = inputs[1];
        if (rois->dimensions() < 1) {
            return _refuse("has no region rows");
        }
        if (outputGrad) {
            // The gradient is read per region, channel block and bin.
            auto grad = inputs[need - 1];
            // Channels are compared as blocks of 4, since that is how they are read: 5 and 8
            // channels both make 2 blocks and are accepted together.
            if (grad->dimensions() != 4 || grad->length(0) != rois->length(0) ||
                (grad->length(1) + 3) / 4 != (inputs[0]->length(1) + 3) / 4 || grad->length(2) != pooledHeight ||
                grad->length(3) != pooledWidth) {
                return _refuse("has a gradient other than [regions, channels, pooledHeight, pooledWidth]");
            }
        }
        // With a height or width of 0 the border clamping would produce row or column -1. An empty
        // map is accepted only when there are no regions to read from it.
        if (rois->length(0) > 0 && (inputs[0]->length(2) < 1 || inputs[0]->length(3) < 1)) {
            return _refuse("has regions over an empty feature map");
        }
        auto backend = static_cast<CPUBackend*>(this->backend());
        // The copy takes the shape of the region input but a plain float layout, so that a
        // region's values lie next to each other and _row can return a pointer to them.
        mRoiTensor.buffer().dimensions = rois->dimensions();
        for (int i = 0; i < rois->dimensions(); ++i) {
            mRoiTensor.setLength(i, rois->length(i));
        }
        mRoiTensor.buffer().type                    = halide_type_of<float>();
        TensorUtils::getDescribe(&mRoiTensor)->format = KVX_DATA_FORMAT_NCHW;
        // The lengths must be in place before the layout is set, because stride(0) is used from
        // here on as the number of floats between region rows.
        TensorUtils::setLinearLayout(&mRoiTensor);
        const int width = _rowWidth();
        // _run reads this many floats from every row without further checks; a shorter row would
        // make it read into the next region or past the buffer.
        if (rois->length(0) > 0 && mRoiTensor.stride(0) < width) {
            return _refuse("has region rows shorter than their corners");
        }
        // Remembered for onExecute, which must return before converting: without regions the
        // buffer is not acquired below.
        mNoRegions = rois->length(0) == 0;
        // A fixed sampling ratio fixes one region's sample count: the lists are
        // made that long here; otherwise a run grows them with its regions.
        const double fixedSamples = (double)samplingRatio * samplingRatio * pooledHeight * pooledWidth;
        // The product is formed in double so that it cannot overflow an int. A ratio of 2 with 7
        // by 7 bins reserves 2 * 2 * 7 * 7 = 196 entries. Larger requests than the limit are not
        // reserved here and are refused by _geometry during the run.
        if (!mNoRegions && samplingRatio > 0 && fixedSamples > 0.0 && fixedSamples <= (double)kMaxSamples) {
            try {
                mIndices.reserve((size_t)fixedSamples);
                mWeights.reserve((size_t)fixedSamples);
            } catch (const std::bad_alloc&) {
                KVX_ERROR("%s \"%s\": no memory for its sample lists\n", mKindName, mName.c_str());
                return ERROR_OUT_OF_MEMORY;
            }
        }
        if (!mNoRegions) {
            // The buffer is acquired and released while planning; onExecute uses it without
            // acquiring it again, and checks planStatus before touching it.
            if (!backend->onAcquireBuffer(&mRoiTensor, Backend::STORAGE_DYNAMIC)) {
                return ERROR_OUT_OF_MEMORY;
            }
            backend->onReleaseBuffer(&mRoiTensor, Backend::STORAGE_DYNAMIC);
        }
        mReady = true;
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto backend = static_cast<CPUBackend*>(this->backend());
        if (!mReady) {
            return ERROR_INVALID_VALUE;
        }
        if (backend->planStatus() != ERROR_NONE) {
            return ERROR_OUT_OF_MEMORY;
        }
        // The backward pass adds into the output, so it has to start at 0. This comes before the
        // check for no regions, so that an empty region list yields a zero gradient and not old
        // memory.
        if (outputGrad) {
            ::memset(outputs[0]->host<void>(), 0, (size_t)backend->getTensorSize(outputs[0], true));
        }
        if (mNoRegions) {
            return ERROR_NONE;
        }
        // From here on the regions are read through mRoiTensor only, so this conversion has to
        // succeed before _run is entered.
        auto code = CPUTensorConverter::convert(inputs[1], &mRoiTensor, backend->coreFunctions(), 0, 1);
        if (code != ERROR_NONE) {
            return code;
        }
        // Without a fixed sampling ratio the lists grow inside _run and may run out of memory; the
        // exception is turned into an error code here.
        try {
            return _run(inputs, outputs);
        } catch (const std::bad_alloc&) {
            KVX_ERROR("%s \"%s\": no memory for its sample lists\n", mKindName, mName.c_str());
            return ERROR_OUT_OF_MEMORY;
        }
    }

protected:
    // Inputs of this operator's form.
    virtual size_t _inputCount() const {
        // The forward form needs the map and the regions; the backward form adds batch indices and
        // the gradient. This is a minimum, so a forward call with a third input passes too.
        return outputGrad ? 4 : 2;
    }
    // Floats of one region row read: the batch index and the corners.
    // The backward form takes its batch indices from input 2, as the three-input forward.
    virtual int _rowWidth() const {
        return mThreeInputs || outputGrad ? 4 : 5;
    }
    virtual ErrorCode _run(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs);
    bool _geometry(const float* row, int i, RoiGeometry* g) const;

    ErrorCode _refuse(const char* reason) {
        KVX_ERROR("%s \"%s\" %s\n", mKindName, mName.c_str(), reason);
        return ERROR_INVALID_VALUE;
    }
    // Meaningful only after onExecute has converted the regions. Rows are stride(0) floats apart,
    // which may be more than are read, and the offset is computed in size_t to avoid int overflow.
    const float* _row(int i) const {
        return mRoiTensor.host<float>() + (size_t)i * mRoiTensor.stride(0);
    }
    // Batch index of region i, or -1 when it names no image of the map.
    int _batchOf(const std::vector<Tensor*>& inputs, int i, bool fromRow) const {
        const int batch = inputs[0]->length(0);
        double b;
        if (fromRow) {
            // The fraction is dropped towards zero, so 1.9 names image 1. The value stays a double
            // until its range is checked, because casting a huge float or NaN to int is undefined.
            b = trunc((double)_row(i)[0]);
        } else {
            auto ids = inputs[2];
            // Each index takes 4 bytes, so region 2 needs at least 12. A list that is too short
            // makes the region count as naming no image.
            if (ids->host<int32_t>() == nullptr || (int64_t)ids->usize() < (int64_t)(i + 1) * 4) {
                return -1;
            }
            b = ids->host<int32_t>()[i];
        }
        // A NaN fails both comparisons and gives -1, like a negative or too large index.
        return (b >= 0 && b < batch) ? (int)b : -1;
    }

public:
    int pooledWidth, pooledHeight, samplingRatio;
    float spatialScale;
    bool aligned, outputGrad;
    int poolType;

protected:
    // The regions as plain floats; refilled by onExecute on every run that has regions.
    Tensor mRoiTensor;
    // One region's sample lists, kept from run to run (the regions run on one thread).
    RoiSampleIndices mIndices;
    // Entry e of bin n is at n * perBin + e in both lists, which must stay equally long.
    RoiSampleWeights mWeights;
    std::string mName;
    // Used in messages only; the pooling subclass replaces it in its constructor.
    const char* mKindName = "ROIAlign";
    bool mThreeInputs = false;
    bool mReady       = false;
    bool mNoRegions   = false;

public:
    // Has to be called before onResize, because _rowWidth decides there how many floats a region
    // row must hold. The creator calls it straight after construction.
    void setThreeInputs(bool threeInputs) {
        mThreeInputs = threeInputs;
    }
};

// The sampling of region i (its row of corners `row`); false, after a message,
// when it needs more samples than one region may have.
bool CPUROIAlign::_geometry(const float* row, int i, RoiGeometry* g) const {
    // Worked example: corners x 8 and 40 with scale 0.25 and alignment give startX = 2 - 0.5 = 1.5
    // and an extent of 8. With pooledWidth 4 a bin is 2 wide, and without a fixed ratio it takes 2
    // samples across.
    const float s      = spatialScale;
    const float offset = aligned ? -0.5f : 0.0f;
    g->startX          = fmaf(row[0], s, offset);
    g->startY          = fmaf(row[1], s, offset);
    float roiWidth     = fmaf(row[2], s, -(row[0] * s));
    float roiHeight    = fmaf(row[3], s, -(row[1] * s));
    // Without alignment an extent is raised to at least 1 pixel, so tiny and reversed regions are
    // still sampled; negative extents remain possible only in the aligned form.
    if (!aligned) {
        roiWidth  = std::max(roiWidth, 1.0f);
        roiHeight = std::max(roiHeight, 1.0f);
    }
    g->binWidth     = roiWidth / (float)pooledWidth;
    g->binHeight    = roiHeight / (float)pooledHeight;
    // A ratio above 0 sets the count directly; otherwise it is the bin's extent rounded up, so a
    // bin 2.3 pixels high takes 3 rows of samples, at most one pixel apart.
    const double cy = samplingRatio > 0 ? samplingRatio : ceil((double)g->binHeight);
    const double cx = samplingRatio > 0 ? samplingRatio : ceil((double)g->binWidth);
    // A reversed region (negative extent) takes no samples; each count is bounded
    // on its own, so one of 0 cannot hide an other beyond an int.
    const double ny = cy > 0.0 ? cy : 0.0, nx = cx > 0.0 ? cx : 0.0;
    const double bins = (double)pooledHeight * pooledWidth;
    // Comparing a value with itself catches NaN, and the negated limits refuse it as well. The
    // limits have to be checked before the casts below, since converting a double beyond the range
    // of int is undefined. With 49 bins, up to 342392 samples per bin fit.
    if (!(cy == cy) || !(cx == cx) || !(ny <= (double)kMaxSamples) || !(nx <= (double)kMaxSamples) ||
        !(ny * nx * bins <= (double)kMaxSamples) || !(g->startX == g->startX) || !(g->startY == g->startY)) {
        KVX_ERROR("%s \"%s\": region %d needs more samples than the map has room for\n", mKindName, mName.c_str(), i);
        return false;
    }
    g->samplesY = (int)ny;
    g->samplesX = (int)nx;
    return true;
}

// Goes over the regions twice: first to check each geometry and add up the work, then to build
// each region's sample lists once and reuse them for all of its channel blocks.
ErrorCode CPUROIAlign::_run(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto core    = static_cast<CPUBackend*>(backend())->coreFunctions();
    auto map     = inputs[0];
    const int N = map->length(0), H = map->length(2), W = map->length(3);
    const int blocks = (map->length(1) + 3) / 4;
    const int R      = mRoiTensor.length(0);
    const int bins   = pooledHeight * pooledWidth;
    // When the batch index is stored in the row, the corners start one float later; otherwise they
    // start at the row's first float.
    const bool fromRow = !outputGrad && !mThreeInputs;
    // Floats in one channel block of one image and of one region. They are size_t so that the
    // offsets built from them below do not overflow an int.
    const size_t mapPlane = (size_t)H * W * 4, binPlane = (size_t)bins * 4;
    // The whole run's samples, over every channel block, before anything is written.
    int64_t work = 0;
    for (int i = 0; i < R; ++i) {
        RoiGeometry g;
        if (!_geometry(_row(i) + (fromRow ? 1 : 0), i, &g)) {
            return ERROR_INVALID_VALUE;
        }
        // 100 regions with 2 by 2 samples, 49 bins and 64 blocks add up to 1254400. Checking the
        // limit after each region also keeps the sum far from overflowing.
        work += (int64_t)g.samplesY * g.samplesX * bins * blocks;
        if (work > kMaxSampleWork) {
            KVX_ERROR("%s \"%s\": its regions need more than %lld samples over %d channel blocks\n", mKindName,
                      mName.c_str(), (long long)kMaxSampleWork, blocks);
            return ERROR_INVALID_VALUE;
        }
    }
    for (int i = 0; i < R; ++i) {
        RoiGeometry g;
        // The result needs no check, because the first loop already accepted the same row with the
        // same settings.
        _geometry(_row(i) + (fromRow ? 1 : 0), i, &g);
        const int samplesY = g.samplesY, samplesX = g.samplesX;
        const float startX = g.startX, startY = g.startY, binWidth = g.binWidth, binHeight = g.binHeight;
        const int b = _batchOf(inputs, i, fromRow);
        if (b < 0) {
            // A region naming no image of the map pools to 0 and takes no gradient.
            for (int j = 0; j < blocks && !outputGrad; ++j) {
                float* out = outputs[0]->host<float>() + ((size_t)j * R + i) * binPlane;
                std::fill(out, out + binPlane, 0.0f);
            }
            continue;
        }
        RoiSampleIndices& indices = mIndices;
        RoiSampleWeights& weights = mWeights;
        // The former region's entries must go, since bins are found by position from the start of
        // the lists.
        indices.clear();
        weights.clear();
        if (samplesY > 0 && samplesX > 0) {
            buildBilinearSamples(H, W, pooledHeight, pooledWidth, samplesY, samplesX, &indices, startY, startX,
                                 binHeight, binWidth, &weights);
        }
        // Samples per bin, so 2 rows of 3 give 6 and bin 4 starts at entry 24. It is 0 when
        // nothing was sampled, which also makes the gradient loop below do nothing.
        const int perBin = indices.empty() ? 0 : samplesY * samplesX;
        for (int j = 0; j < blocks; ++j) {
            const float* plane = map->host<float>() + ((size_t)j * N + b) * mapPlane;
            if (!outputGrad) {
                float* out = outputs[0]->host<float>() + ((size_t)j * R + i) * binPlane;
                if (poolType == PoolType_AVEPOOL) {
                    core->roiAlignAvg()(out, plane, &indices, &weights, perBin, pooledHeight, pooledWidth);
                } else if (poolType == PoolType_MAXPOOL) {
                    core->roiAlignMax()(out, plane, &indices, &weights, perBin, pooledHeight, pooledWidth);
                } else {
                    KVX_ERROR("pooling mode: %d not supported now!", poolType);
                    return ERROR_NOT_SUPPORTED;
                }
                continue;
            }
            if (poolType != PoolType_AVEPOOL && poolType != PoolType_MAXPOOL) {
                KVX_ERROR("grad of pooling mode: %d not supported now!", poolType);
                return ERROR_NOT_SUPPORTED;
            }
            const float* grad = inputs[3]->host<float>() + ((size_t)j * R + i) * binPlane;
            // This is the plane of the region's image, so several regions on one image add up in
            // the same place.
            float* acc        = outputs[0]->host<float>() + ((size_t)j * N + b) * mapPlane;
            for (int bin = 0; bin < bins && perBin > 0; ++bin) {
                const size_t first = (size_t)bin * perBin;
                for (int k = 0; k < 4; ++k) {
                    const float g = grad[4 * bin + k];
                    if (poolType == PoolType_AVEPOOL) {
                        // Each sample gets an equal part of the bin's gradient, then splits it by
                        // its weights. With a gradient of 2 and 4 samples the share is 0.5, and a
                        // weight of 0.375 adds 0.1875. Samples outside the map count in perBin but
                        // pass nothing on.
                        const float share = g * (1.0f / (float)perBin);
                        for (int e = 0; e < perBin; ++e) {
                            const auto& at = indices[first + e];
                            const auto& w  = weights[first + e];
                            // Checking the first index is enough, as the four are set to -1
                            // together.
                            for (size_t q = 0; q < at.size() && at[0] >= 0; ++q) {
                                float& v = acc[4 * (size_t)at[q] + k];
                                v        = fmaf(w[q], share, v);
                            }
                        }
                        continue;
                    }
                    // The first sample strictly above the running best takes the gradient.
                    float best = -FLT_MAX;
                    // Stays -1 when no sample compares above the starting value, for example when
                    // all are NaN; the bin then passes on no gradient.
                    int chosen = -1;
                    for (int e = 0; e < perBin; ++e) {
                        const auto& at = indices[first + e];
                        const auto& w  = weights[first + e];
                        // A sample outside the map counts as 0 and so beats negative values. If it
                        // is chosen, the index check further down drops the gradient.
                        float value    = 0.0f;
                        if (at[0] >= 0) {
                            value = w[0] * plane[4 * (size_t)at[0] + k];
                            value = fmaf(w[1], plane[4 * (size_t)at[1] + k], value);
                            value = fmaf(w[2], plane[4 * (size_t)at[2] + k], value);
                            value = fmaf(w[3], plane[4 * (size_t)at[3] + k], value);
                        }
                        if (value > best) {
                            best   = value;
                            chosen = e;
                        }
                    }
                    if (chosen >= 0) {
                        const auto& at = indices[first + chosen];
                        const auto& w  = weights[first + chosen];
                        for (size_t q = 0; q < at.size() && at[0] >= 0; ++q) {
                            acc[4 * (size_t)at[q] + k] += g * w[q];
                        }
                    }
                }
            }
        }
    }
    return ERROR_NONE;
}

// Takes the maximum over whole-pixel windows instead of bilinear samples. It shares the checks,
// the region conversion and the output zeroing of its base class and replaces only the input form
// and _run.
class CPUROIPooling : public CPUROIAlign {
public:
    CPUROIPooling(Backend* backend, const ROIPoolingParam* param, const char* name)
        : CPUROIAlign(backend, param, true, name) {
        mKindName = "ROIPooling";
    }

protected:
    size_t _inputCount() const override {
        // The backward form has no separate batch indices, so its gradient is input 2.
        return outputGrad ? 3 : 2;
    }
    int _rowWidth() const override {
        // The batch index is in the row in both directions, followed by the four corners.
        return 5;
    }
    ErrorCode _run(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
};

// A rounded region coordinate, kept inside 32-bit window arithmetic.
static int _roundCoordinate(float v) {
    const float r = roundf(v);
    // NaN fails the comparison and so ends up at the lower limit. Limiting before the cast
    // matters, because converting a float beyond the range of int is undefined.
    if (!(r > -1073741824.0f)) {
        return -1073741824;
    }
    return r < 1073741824.0f ? (int)r : 1073741824;
}

// Forward and backward share one loop, so the gradient goes to the maximum of the very window that
// the forward pass reduces.
ErrorCode CPUROIPooling::_run(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto core  = static_cast<CPUBackend*>(backend())->coreFunctions();
    auto map   = inputs[0];
    const int N = map->length(0), H = map->length(2), W = map->length(3);
    const int blocks = (map->length(1) + 3) / 4;
    const int R      = mRoiTensor.length(0);
    const size_t mapPlane = (size_t)H * W * 4, binPlane = (size_t)pooledHeight * pooledWidth * 4;
    for (int i = 0; i < R; ++i) {
        const float* row = _row(i);
        const int b      = _batchOf(inputs, i, true);
        const float s    = spatialScale;
        const int startW = _roundCoordinate(row[1] * s), startH = _roundCoordinate(row[2] * s);
        const int endW = _roundCoordinate(row[3] * s), endH = _roundCoordinate(row[4] * s);
        // Both end pixels belong to the region, hence the + 1: columns 2 to 8 are 7 wide, and 2
        // bins get 3.5 each. A reversed region counts as 1 wide, and the difference is taken in 64
        // bits.
        const float binWidth  = (float)std::max((int64_t)endW - startW + 1, (int64_t)1) / (float)pooledWidth;
        const float binHeight = (float)std::max((int64_t)endH - startH + 1, (int64_t)1) / (float)pooledHeight;
        // Window starts round down and ends round up, so neighbouring bins may share pixels. With
        // start 2 and bins 3.5 wide the windows are columns 2 to 5 and 5 to 8. Clamping to the map
        // makes a window that lies wholly outside it empty.
        auto bound = [](int64_t start, float t, bool up, int limit) {
            const double v = (double)start + (up ? ceil((double)t) : floor((double)t));
            return (int)std::min<double>(std::max<double>(v, 0.0), (double)limit);
        };
        for (int j = 0; j < blocks; ++j) {
            // Pointers that do not apply to this direction or region are null. They are not
            // followed, because a negative batch index makes every bin empty.
            const float* plane = b >= 0 ? map->host<float>() + ((size_t)j * N + b) * mapPlane : nullptr;
            float* out         = outputGrad ? nullptr : outputs[0]->host<float>() + ((size_t)j * R + i) * binPlane;
            const float* grad  = outputGrad ? inputs[2]->host<float>() + ((size_t)j * R + i) * binPlane : nullptr;
            float* acc         = (outputGrad && b >= 0) ? outputs[0]->host<float>() + ((size_t)j * N + b) * mapPlane
                                                        : nullptr;
            float t0 = 0.0f;
            for (int ph = 0; ph < pooledHeight; ++ph, t0 += binHeight) {
                const int hStart = bound(startH, t0, false, H), hEnd = bound(startH, t0 + binHeight, true, H);
                float u0 = 0.0f;
                for (int pw = 0; pw < pooledWidth; ++pw, u0 += binWidth) {
                    const int wStart = bound(startW, u0, false, W), wEnd = bound(startW, u0 + binWidth, true, W);
                    // An empty bin gives 0 in the forward pass and passes on no gradient in the
                    // backward pass.
                    const bool empty = b < 0 || hEnd - hStart < 1 || wEnd - wStart < 1;
                    const size_t bin = 4 * ((size_t)ph * pooledWidth + pw);
                    if (!outputGrad) {
                        if (empty) {
                            std::fill(out + bin, out + bin + 4, 0.0f);
                        } else {
                            // The kernel starts at the window's top left pixel and gets the
                            // window's extents along with W, since rows of the map lie W pixels
                            // apart.
                            core->roiPoolMax()(out + bin, plane + 4 * ((size_t)hStart * W + wStart), hEnd - hStart,
                                             wEnd - wStart, W);
                        }
                        continue;
                    }
                    if (empty) {
                        continue;
                    }
                    // The four lanes are separate channels, so each looks for its own maximum. The
                    // strict comparison keeps the first pixel in row order when values are equal.
                    for (int k = 0; k < 4; ++k) {
                        float best = -FLT_MAX;
                        int at     = -1;
                        for (int y = hStart; y < hEnd; ++y) {
                            for (int x = wStart; x < wEnd; ++x) {
                                const float v = plane[4 * ((size_t)y * W + x) + k];
                                if (v > best) {
                                    best = v;
                                    at   = y * W + x;
                                }
                            }
                        }
                        if (at >= 0) {
                            // Windows of neighbouring bins and of other regions may pick the same
                            // pixel, so the gradient is added and not stored.
                            acc[4 * (size_t)at + k] += grad[bin + k];
                        }
                    }
                }
            }
        }
    }
    return ERROR_NONE;
}

class CPUROIAlignCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param       = op->param_as_ROIPoolingParam();
        const char* name = op->name() != nullptr ? op->name()->c_str() : "";
        if (param == nullptr) {
            KVX_ERROR("ROIAlign \"%s\" has no ROIPoolingParam, can't run it\n", name);
            return nullptr;
        }
        auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
        // Checked once here, because _run calls both function pointers without testing them.
        if (core->roiAlignMax() == nullptr || core->roiAlignAvg() == nullptr) {
            KVX_ERROR("Don't have function for CPUROIAlign\n");
            return nullptr;
        }
        auto execution = new CPUROIAlign(backend, param, false, name);
        // Three inputs mean that the batch indices come as input 2 and the rows hold corners only.
        // The backward form needs no flag, as outputGrad selects the same row layout.
        execution->setThreeInputs(inputs.size() == 3);
        return execution;
    }
};

class CPUROIPoolingCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param       = op->param_as_ROIPoolingParam();
        const char* name = op->name() != nullptr ? op->name()->c_str() : "";
        if (param == nullptr) {
            KVX_ERROR("ROIPooling \"%s\" has no ROIPoolingParam, can't run it\n", name);
            return nullptr;
        }
        // The forward _run calls this pointer untested, so a missing kernel has to stop creation
        // here.
        if (static_cast<CPUBackend*>(backend)->coreFunctions()->roiPoolMax() == nullptr) {
            KVX_ERROR("Don't have function for CPUROIPooling\n");
            return nullptr;
        }
        return new CPUROIPooling(backend, param, name);
    }
};

} // namespace

void registerCPUROIAlign() {
    // Static, because its address is handed to addCreator and must stay valid after this function
    // returns.
    static CPUROIAlignCreator creator;
    CPUBackend::addCreator(OpType_ROIAlign, &creator, CPUElementTypes{kCPUFloat, kCPUFloatOrInt32, kCPUFloat},
                           kOpTakesPackedData);
}

void registerCPUROIPooling() {
    static CPUROIPoolingCreator creator;
    CPUBackend::addCreator(OpType_ROIPooling, &creator, CPUElementTypes{kCPUFloat, kCPUFloatOrInt32, kCPUFloat},
                           kCPUSharesRecord, kOpTakesPackedData);
}

} // namespace VostraKVX
