/*
 * Computes reversal purely as region copies that walk the source with a negative stride, so the
 * outputs become virtual tensors and no command is emitted. One computer flips a whole axis with a
 * single region; the other flips a separate prefix per batch entry and needs several regions. Both
 * read the axis or the lengths as integers while the geometry is built, so those values must be
 * readable by then, and both clear the output's old regions before adding new ones.
 */
#include <stdio.h>
#include <memory>
#include <vector>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/ShapeParamSlot.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Input 0 read backwards along the axis held by input 1.
class ReverseGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto input = inputs[0];
        int rank   = input->dimensions();
        const int32_t* axes = nullptr;
        int count           = 0;
        // Only the first value is used as the axis. It is needed now because offsets and strides
        // depend on it, so an unreadable or empty tensor fails the op.
        if (!readIntContent(inputs[1], axes, count) || count < 1) {
            KVX_ERROR("Reverse [%s]: the axis is not readable\n", shapeOpName(op));
            return false;
        }
        int a = axes[0];
        // The axis picks the extents: it must name one of them.
        if (a < 0 || a >= rank) {
            KVX_ERROR("Reverse [%s]: axis %d outside %d dimensions\n", shapeOpName(op), a, rank);
            return false;
        }
        // The shape is folded to outer x b x inner around the axis. For 2x3x4 and axis 1 that is 2
        // x 3 x 4; for axis 0 it is 1 x 2 x 12.
        int64_t outer = 1, inner = 1;
        for (int i = 0; i < a; ++i) {
            outer *= input->length(i);
        }
        for (int i = a + 1; i < rank; ++i) {
            inner *= input->length(i);
        }
        const int b  = input->length(a);
        auto des     = TensorUtils::getDescribe(outputs[0]);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        des->regions.clear();
        // An empty tensor succeeds with no regions. Leaving here also keeps b - 1 from giving a
        // negative source offset when b is 0.
        if (outer * b * inner == 0) {
            return true;
        }
        Tensor::InsideDescribe::Region region;
        region.size[0]               = (int32_t)outer;
        region.size[1]               = b;
        region.size[2]               = (int32_t)inner;
        // The source starts at the last slice of the axis and steps back while the destination
        // steps forward. For 2x3x4 and axis 1 the offset is 8 and the strides are 12, -4, 1, so
        // destination rows 0, 4, 8 read source rows 8, 4, 0, and the second outer block does the
        // same 12 elements further on.
        region.source.offset         = (int32_t)((b - 1) * inner);
        region.source.stride[0]      = (int32_t)(b * inner);
        region.source.stride[1]      = (int32_t)-inner;
        region.source.stride[2]      = 1;
        region.destination.offset    = 0;
        region.destination.stride[0] = (int32_t)(b * inner);
        region.destination.stride[1] = (int32_t)inner;
        region.destination.stride[2] = 1;
        region.origin                = input;
        des->regions.push_back(region);
        return true;
    }
};

// The first lengths[w] elements along the sequence dimension are reversed in
// batch w; the rest is copied as it is.
class ReverseSequenceGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto input   = inputs[0];
        auto lengths = inputs[1];
        auto output  = outputs[0];
        // The strides read below serve as element counts and steps, which holds only for a linear
        // layout, so this must come before any stride is taken.
        TensorUtils::setLinearLayout(output);
        TensorUtils::setLinearLayout(input);
        TensorUtils::setLinearLayout(lengths);
        auto param = op->param_as_ReverseSequenceParam();
        if (param == nullptr) {
            KVX_ERROR("Dont's has Parameters for OpType_ReverseSequence");
            return false;
        }
        const int rank = input->dimensions();
        // Negative dimensions count from the end: -1 with rank 3 becomes 2. The range check
        // follows the adjustment, so -4 with rank 3 becomes -1 and is refused.
        int seq        = param->seqDim() < 0 ? param->seqDim() + rank : param->seqDim();
        int batch      = param->batchDim() < 0 ? param->batchDim() + rank : param->batchDim();
        if (seq < 0 || seq >= rank || batch < 0 || batch >= rank || output->dimensions() != rank) {
            KVX_ERROR("ReverseSequence [%s]: dimensions %d and %d outside %d dimensions\n", shapeOpName(op), seq, batch,
                   rank);
            return false;
        }
        // The split below needs two distinct dimensions, one to walk backwards and one to pick the
        // length.
        if (seq == batch) {
            KVX_ERROR("seq and batch dim can't be the same");
            return false;
        }
        if (input->getType().bits != 32) {
            KVX_ERROR("Don't support %d bit's ReverseSequence\n", input->getType().bits);
            return false;
        }
        const int32_t* values = nullptr;
        int count             = 0;
        const int B           = input->length(batch);
        // The order of the tests matters: the rank is checked before length(0) is read, and the
        // contents are read only once the batch sizes agree. The count test then keeps values[w]
        // in bounds for each w below B.
        if (lengths->dimensions() < 1 || B != lengths->length(0) || !readIntContent(lengths, values, count) ||
            count < B) {
            KVX_ERROR("ReverseSequence info error");
            return false;
        }
        // Sorting the two dimensions lets one set of formulas cover both orders. The n positions
        // before lo get a region each, the mid positions between lo and hi form the middle level,
        // and what follows hi is one contiguous run of inner elements.
        const int lo = seq < batch ? seq : batch;
        const int hi = seq < batch ? batch : seq;
        int64_t n = 1, mid = 1;
        for (int i = 0; i < lo; ++i) {
            n *= input->length(i);
        }
        for (int i = lo + 1; i < hi; ++i) {
            mid *= input->length(i);
        }
        // With lo at 0 there is no dimension before it; n is then 1 and i stays 0, so the value 1
        // is never multiplied by anything but zero.
        const int step       = lo == 0 ? 1 : input->stride(lo - 1);
        const int middleStep = input->stride(hi - 1);
        const int inner      = input->stride(hi);
        const int S          = input->length(seq);
        const int inSeq = input->stride(seq), inBatch = input->stride(batch);
        const int outSeq = output->stride(seq), outBatch = output->stride(batch);
        auto des         = TensorUtils::getDescribe(output);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        des->regions.clear();
        if (B <= 0) {
            return true;
        }
        for (int w = 0; w < B; ++w) {
            int v = values[w];
            // A length must lie in 1..S, which keeps v - 1 and the start of the tail inside the
            // sequence. A bad entry fails the whole op, even after regions for earlier batches
            // were added.
            if (v <= 0 || v > S) {
                KVX_ERROR("ReverseSequence info error");
                return false;
            }
            for (int64_t i = 0; i < n; ++i) {
                Tensor::InsideDescribe::Region region;
                region.size[0]               = v;
                region.size[1]               = (int32_t)mid;
                region.size[2]               = inner;
                // Starts at element v - 1 of the sequence and walks back. For input 2x4x3 with
                // batch 0, sequence 1, w = 1 and v = 3, the source starts at 2 * 3 + 12 = 18 and
                // the destination at 12, so rows 18, 15, 12 land at 12, 15, 18.
                region.source.offset         = (int32_t)(i * step + (int64_t)(v - 1) * inSeq + (int64_t)w * inBatch);
                region.source.stride[0]      = -inSeq;
                region.source.stride[1]      = middleStep;
                region.source.stride[2]      = 1;
                region.destination.offset    = (int32_t)(i * step + (int64_t)w * outBatch);
                region.destination.stride[0] = outSeq;
                region.destination.stride[1] = middleStep;
                region.destination.stride[2] = 1;
                region.origin                = input;
                des->regions.push_back(region);
            }
            // The tail keeps its place: in the same example one row is copied from 21 to 21. When
            // v equals S there is no tail, and a region of size 0 is avoided.
            if (v < S) {
                for (int64_t i = 0; i < n; ++i) {
                    Tensor::InsideDescribe::Region region;
                    region.size[0]               = S - v;
                    region.size[1]               = (int32_t)mid;
                    region.size[2]               = inner;
                    region.source.offset         = (int32_t)(i * step + (int64_t)w * inBatch + (int64_t)v * inSeq);
                    region.source.stride[0]      = inSeq;
                    region.source.stride[1]      = middleStep;
                    region.source.stride[2]      = 1;
                    region.destination.offset    = (int32_t)(i * step + (int64_t)w * outBatch + (int64_t)v * outSeq);
                    region.destination.stride[0] = outSeq;
                    region.destination.stride[1] = middleStep;
                    region.destination.stride[2] = 1;
                    region.origin                = input;
                    des->regions.push_back(region);
                }
            }
        }
        return true;
    }
};

void registerReverseGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<ReverseSequenceGeometryComputer>(), {OpType_ReverseSequence},
                                     0);
    GeometryComputerRegistry::insert(std::make_shared<ReverseGeometryComputer>(), {OpType_Reverse}, 0);
}

} // namespace VostraKVX
