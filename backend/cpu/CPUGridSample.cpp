/*
 * Samples feature maps at grid positions, or spreads a sample gradient back over the map. The
 * creator picks the direction, onResize checks the shapes and plans one coordinate buffer, and
 * onExecute refuses to run until a resize has succeeded. Both passes go batch by batch: the grid
 * is first turned into map coordinates in the shared buffer, then a kernel handles one output row
 * at a time. Forward rows are divided among threads, backward rows run in sequence. The next batch
 * overwrites the coordinates, so both steps must stay together inside the batch loop.
 */
#include <stdio.h>
#include <string.h>
#include <memory>
#include <string>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/CPUInterp.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// Samples an NC4HW4 feature map at the positions of a normalised grid (2-D or
// 3-D), or, backward, scatters the samples' gradient into the map's gradient.
class CPUGridSample : public Execution {
public:
    CPUGridSample(Backend* backend, const GridSampleParam* param, bool backward, const char* name)
        : Execution(backend), mBackward(backward), mName(name) {
        mNearest      = param->mode() == SampleMode_NEAREST;
        mZeroPadding  = param->paddingMode() == BorderMode_ZEROS;
        mAlignCorners = param->alignCorners();
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto backend = static_cast<CPUBackend*>(this->backend());
        if (inputs.size() < 2) {
            return _refuse("needs a feature map and a grid");
        }
        // The map side and the sampled side: forward input 0 -> output 0, backward output 0 <- input 0.
        auto map     = mBackward ? outputs[0] : inputs[0];
        // From here on the checks speak of map and sampled, so one set of rules serves both
        // directions.
        auto sampled = mBackward ? inputs[0] : outputs[0];
        auto grid    = inputs[1];
        const int dims = sampled->dimensions();
        if (dims != 4 && dims != 5) {
            return _refuse("needs 4- or 5-dimension tensors");
        }
        if (mBackward && dims != 4) {
            return _refuse("has a backward pass in 2-D only");
        }
        // The passes step through the maps in blocks of four channels but address the grid by its
        // plain strides, so a different layout on either side would read the wrong elements.
        if (!cpuIsPacked(map) || !cpuIsPacked(sampled) || cpuIsPacked(grid)) {
            return _refuse("needs NC4HW4 feature maps and a plain grid");
        }
        // Batch and channel come first, leaving two spatial axes in 4-D and three in 5-D; the
        // grid's last extent holds one coordinate per axis.
        const int axes = dims - 2;
        // The grid may have more batches than the sampled tensor, since the passes read just the
        // first N. It must be 32-bit float because it is read through host<float>().
        bool fits      = map->dimensions() == dims && grid->dimensions() == dims &&
                    map->length(0) == sampled->length(0) && map->length(1) == sampled->length(1) &&
                    grid->length(0) >= sampled->length(0) && grid->length(dims - 1) == axes &&
                    grid->getType().code == halide_type_float && grid->getType().bits == 32;
        // The grid has no channel extent, so its spatial extents sit one place earlier: sampled
        // [2, 3, 8, 6] goes with grid [2, 8, 6, 2]. Testing fits in the condition stops the loop
        // from asking for extents when the ranks already differ.
        for (int i = 0; fits && i < axes; ++i) {
            fits = grid->length(1 + i) == sampled->length(2 + i);
        }
        if (!fits) {
            return _refuse("grid and tensors do not agree in extents");
        }
        // Points of one batch, not of the whole tensor, because the buffer is refilled for each
        // batch.
        int points = 1;
        for (int i = 2; i < dims; ++i) {
            points *= sampled->length(i);
        }
        // A map without elements gives the kernels nothing to read, so it is accepted only when
        // there is nothing to sample either.
        if (cpuElementCount(sampled) > 0 && cpuElementCount(map) == 0) {
            return _refuse("has an empty feature map to sample");
        }
        // An empty result plans no buffer, so onExecute has to return before a pass touches
        // mCoordinates.
        mEmpty = points == 0;
        if (mEmpty) {
            mReady = true;
            return ERROR_NONE;
        }
        // Sized in bytes: an 8 x 6 output has 48 points with two coordinates each, which makes 384
        // bytes when bytes is 4.
        mCoordinates.reset(Tensor::createDevice<uint8_t>(
            {1, points * axes * backend->coreFunctions()->bytes}, Tensor::DIMENSION_NCHW));
        if (!backend->onAcquireBuffer(mCoordinates.get(), Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        // Given back during planning so that later operators can share the memory; the coordinates
        // are rebuilt on each execution and need not survive between runs.
        backend->onReleaseBuffer(mCoordinates.get(), Backend::STORAGE_DYNAMIC);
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
        if (mEmpty) {
            // No sample points: nothing is sampled, and no gradient reaches the map.
            if (mBackward) {
                ::memset(outputs[0]->host<void>(), 0, (size_t)backend->getTensorSize(outputs[0], true));
            }
            return ERROR_NONE;
        }
        return mBackward ? _backward(backend, inputs, outputs) : _forward(backend, inputs, outputs);
    }

private:
    // Clearing mReady makes a later onExecute fail instead of running with shapes that were turned
    // down.
    ErrorCode _refuse(const char* reason) {
        mReady = false;
        KVX_ERROR("GridSample \"%s\" %s\n", mName.c_str(), reason);
        return ERROR_INVALID_VALUE;
    }

    ErrorCode _forward(CPUBackend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
        auto core   = backend->coreFunctions();
        auto input  = inputs[0];
        auto grid   = inputs[1];
        auto output = outputs[0];
        // Channels are rounded up to whole blocks of four, so 5 channels take 2 blocks.
        const int N = input->length(0), blocks = (input->length(1) + 3) / 4;
        const int T = backend->runtime()->threadNumber();
        float* coords = mCoordinates->host<float>();
        const float* in = input->host<float>();
        float* out      = output->host<float>();
        if (output->dimensions() == 4) {
            const int H = input->length(2), W = input->length(3);
            const int oH = output->length(2), oW = output->length(3);
            for (int n = 0; n < N; ++n) {
                core->gridSampleCoords2D()(coords, grid->host<float>() + (size_t)n * grid->stride(0), H, W, oH, oW,
                                         grid->stride(1), mAlignCorners);
                // Thread t takes rows t, t + T, t + 2T and so on: with 4 threads and 10 rows,
                // thread 1 does rows 1, 5 and 9. Each row is written by one thread, so the outputs
                // need no locking.
                cpuEnqueue(backend, [&, n](int t) {
                    for (int r = t; r < oH; r += T) {
                        // In this layout the batches lie inside a channel block, so a batch offset
                        // leaves out the channels and the next block is N whole planes away. With
                        // N = 2 and a 3 x 5 output, row 2 of batch 1 starts at float (15 + 10) * 4
                        // = 100, and its next block is 120 floats further on.
                        core->gridSample2D()(out + ((size_t)n * oH * oW + (size_t)r * oW) * 4,
                                           in + (size_t)n * H * W * 4, coords + (size_t)r * oW * 2, H, W, oW, blocks,
                                           (size_t)N * H * W * 4, (size_t)N * oH * oW * 4, mNearest, mZeroPadding);
                    }
                }, T);
            }
            return ERROR_NONE;
        }
        const int D = input->length(2), H = input->length(3), W = input->length(4);
        const int oD = output->length(2), oH = output->length(3), oW = output->length(4);
        for (int n = 0; n < N; ++n) {
            core->gridSampleCoords3D()(coords, grid->host<float>() + (size_t)n * grid->stride(0), D, H, W, oD, oH, oW,
                                     grid->stride(1), grid->stride(2), mAlignCorners);
            cpuEnqueue(backend, [&, n](int t) {
                // Threads share out depth slices here rather than rows; each slice is done whole
                // by one thread.
                for (int q = t; q < oD; q += T) {
                    for (int r = 0; r < oH; ++r) {
                        // Rows are numbered through the depth slices, and the same number finds
                        // both the output row and its coordinates, three per point.
                        const size_t row = (size_t)q * oH + r;
                        core->gridSample3D()(out + ((size_t)n * oD * oH * oW + row * oW) * 4,
                                           in + (size_t)n * D * H * W * 4, coords + row * oW * 3, D, H, W, oW, blocks,
                                           (size_t)N * D * H * W * 4, (size_t)N * oD * oH * oW * 4, mNearest,
                                           mZeroPadding);
                    }
                }
            }, T);
        }
        return ERROR_NONE;
    }

    // Single-threaded: rows scatter into overlapping parts of the gradient.
    ErrorCode _backward(CPUBackend* backend, const std::vector<Tensor*>& inputs,
                        const std::vector<Tensor*>& outputs) {
        auto core   = backend->coreFunctions();
        auto grad   = inputs[0];
        auto grid   = inputs[1];
        // The gradient is cleared before the loop because several samples can add to the same map
        // element.
        auto output = outputs[0];
        ::memset(output->host<void>(), 0, (size_t)backend->getTensorSize(output) * core->bytes);
        // H and W belong to the map being written and oH and oW to the incoming gradient, which
        // keeps the coordinate call the same as in the forward pass.
        const int N = output->length(0), H = output->length(2), W = output->length(3);
        const int blocks = (output->length(1) + 3) / 4;
        const int oH = grad->length(2), oW = grad->length(3);
        float* coords = mCoordinates->host<float>();
        for (int n = 0; n < N; ++n) {
            core->gridSampleCoords2D()(coords, grid->host<float>() + (size_t)n * grid->stride(0), H, W, oH, oW,
                                     grid->stride(1), mAlignCorners);
            for (int r = 0; r < oH; ++r) {
                core->gridSampleGrad2D()(grad->host<float>() + ((size_t)n * oH * oW + (size_t)r * oW) * 4,
                                       output->host<float>() + (size_t)n * H * W * 4, coords + (size_t)r * oW * 2, H,
                                       W, oW, blocks, (size_t)N * H * W * 4, (size_t)N * oH * oW * 4, mNearest,
                                       mZeroPadding);
            }
        }
        return ERROR_NONE;
    }

    bool mBackward;
    std::string mName;
    bool mNearest, mZeroPadding, mAlignCorners;
    // True once onResize has accepted the shapes; onExecute tests it before anything else is used.
    bool mReady = false;
    bool mEmpty = false;
    // Scratch coordinates of a single batch, two or three floats per sample point; stays null if
    // no resize has had points to sample.
    std::shared_ptr<Tensor> mCoordinates;
};

class CPUGridSampleCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param       = op->param_as_GridSampleParam();
        const char* name = op->name() != nullptr ? op->name()->c_str() : "";
        if (param == nullptr || inputs.empty() || outputs.empty()) {
            KVX_ERROR("GridSample \"%s\" has no GridSampleParam or no input and output, can't run it\n", name);
            return nullptr;
        }
        auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
        // Tested for both directions, before the direction is looked at.
        if (core->gridSample2D() == nullptr) {
            KVX_ERROR("Don't has function for CPUGridSample\n");
            return nullptr;
        }
        // Returns ahead of the 3-D kernel test, as the backward form turns down 5-D tensors in its
        // own onResize.
        if (param->backward()) {
            return new CPUGridSample(backend, param, true, name);
        }
        if (outputs[0]->dimensions() >= 5 && core->gridSample3D() == nullptr) {
            KVX_ERROR("Don't support gridsampler grad for pack = %d, float bytes = %d\n", core->pack, core->bytes);
            return nullptr;
        }
        return new CPUGridSample(backend, param, false, name);
    }
};

} // namespace

void registerCPUGridSample() {
    // Static because its address is handed to the backend's registry, which needs the object to
    // outlive this call.
    static CPUGridSampleCreator creator;
    CPUBackend::addCreator(OpType_GridSample, &creator, CPUElementTypes{kCPUFloat, kCPUFloatOrInt32, kCPUFloat},
                           OpLayoutUse{kOpLayoutPacked, kOpLayoutPlain, kOpLayoutPacked});
}

} // namespace VostraKVX
