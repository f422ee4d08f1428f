/*
 * Averages rows of float data into output rows chosen by one id per data row. The registered
 * creator builds the execution, onResize checks types and sizes, derives the number of output rows
 * and plans the count buffer, and onExecute sums, counts and scales using those stored values.
 * onResize therefore has to run first, and again after a shape change.
 */
#include <string.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUElementTypes.hpp"
#include "core/ConstantData.hpp"

namespace VostraKVX {

namespace {

// Output row s is the mean of the data rows whose id is s; a segment without
// rows stays zero, a row whose id names no output row is left out.
class CPUSegment : public Execution {
public:
    CPUSegment(Backend* backend, const Op* op) : Execution(backend), mName(opNameForMessage(op)) {
    }

    // Works out rowSize, mRows and mSegments for onExecute, which does no size checks of its own
    // apart from the range of each id.
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.size() < 2 || outputs.empty() || inputs[0]->dimensions() < 1) {
            KVX_ERROR("Segment %s: needs data rows, segment ids and an output\n", mName.c_str());
            return ERROR_INVALID_VALUE;
        }
        auto data = inputs[0];
        auto ids = inputs[1];
        if (data->getType() != halide_type_of<float>() || ids->getType() != halide_type_of<int32_t>()) {
            KVX_ERROR("Segment %s: needs float data and int32 ids\n", mName.c_str());
            return ERROR_NOT_SUPPORTED;
        }
        // A row is everything behind axis 0, so rank 1 data has rows of one value, and any zero
        // extent there makes rowSize 0.
        rowSize = 1;
        for (int i = 1; i < data->dimensions(); ++i) {
            rowSize *= data->length(i);
        }
        mRows = data->length(0);
        int64_t idCount = 1;
        for (int i = 0; i < ids->dimensions(); ++i) {
            idCount *= ids->length(i);
        }
        // onExecute reads ids[0] to ids[mRows - 1], so fewer ids would be read past their end. The
        // shape of ids does not matter, and surplus ids are ignored.
        if (idCount < mRows) {
            KVX_ERROR("Segment %s: %lld ids for %d rows\n", mName.c_str(), (long long)idCount, mRows);
            return ERROR_INVALID_VALUE;
        }
        // The segment count comes from the output's size: 24 bytes are 6 floats, which with
        // rowSize 2 gives 3 segments. Empty rows give 0 segments instead of a division by zero.
        mSegments = rowSize > 0 ? (int)(static_cast<int64_t>(outputs[0]->usize() / sizeof(float)) / rowSize) : 0;
        // One count per segment; the largest id steers how many, so the buffer
        // comes from the backend, whose refusal is an error, not an abort.
        mCounts.reset(Tensor::createDevice<int32_t>({std::max(mSegments, 1)}));
        auto cpu = backend();
        if (!cpu->onAcquireBuffer(mCounts.get(), Backend::STORAGE_DYNAMIC)) {
            KVX_ERROR("Segment %s: no memory to count %d segments\n", mName.c_str(), mSegments);
            return ERROR_OUT_OF_MEMORY;
        }
        // Released right after planning so that later executions can reuse the memory; mCounts
        // keeps its place for the run.
        cpu->onReleaseBuffer(mCounts.get(), Backend::STORAGE_DYNAMIC);
        return ERROR_NONE;
    }

    // With rowSize 2, ids {0, 2, 0} and rows {1, 2}, {3, 4}, {5, 6}, segment 0 sums to {6, 8} with
    // count 2 and becomes {3, 4}, segment 1 stays {0, 0}, and segment 2 is {3, 4}.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto data = inputs[0]->host<float>();
        auto ids = inputs[1]->host<int32_t>();
        auto out = outputs[0]->host<float>();
        ::memset(out, 0, (size_t)mSegments * rowSize * sizeof(float));
        auto counts = mCounts->host<int32_t>();
        // The buffer is shared with other executions between runs, so old counts cannot be relied
        // on.
        std::fill(counts, counts + mSegments, 0);
        for (int i = 0; i < mRows; ++i) {
            const int s = ids[i];
            if (s < 0 || s >= mSegments) {
                continue;
            }
            float* row = out + (int64_t)s * rowSize;
            const float* src = data + (int64_t)i * rowSize;
            for (int64_t k = 0; k < rowSize; ++k) {
                row[k] += src[k];
            }
            ++counts[s];
        }
        for (int s = 0; s < mSegments; ++s) {
            // Skipping empty segments avoids dividing by zero, which would turn their zeros into
            // NaN.
            if (counts[s] == 0) {
                continue;
            }
            const float scale = 1.0f / (float)counts[s];
            float* row = out + (int64_t)s * rowSize;
            for (int64_t k = 0; k < rowSize; ++k) {
                row[k] *= scale;
            }
        }
        return ERROR_NONE;
    }

    int64_t rowSize = 1;

private:
    std::string mName;
    int mRows = 0;
    int mSegments = 0;
    std::unique_ptr<Tensor> mCounts;
};

class CPUSegmentCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        return new CPUSegment(backend, op);
    }
};

} // namespace

void registerCPUSegment() {
    static CPUSegmentCreator creator;
    CPUBackend::addCreator(OpType_Segment, &creator, CPUElementTypes{kCPUFloat, kCPUInt32, kCPUFloat},
                           kOpTakesPlainLayout);
}

} // namespace VostraKVX
