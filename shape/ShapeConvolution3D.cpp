/*
 * Computes output shapes for 3-D convolution and its transposed form from the input extents and
 * the op's window parameters. Both size computers fetch the parameters through one helper, check
 * that the stride, kernel, dilation and pad lists they use are long enough, then work out one
 * spatial extent at a time in 64-bit arithmetic. An extent must fit an int and pass the window
 * check before it is kept. The output tensor is written only after all axes have passed, so a
 * refused op leaves its shape as it was.
 */
#include <limits.h>
#include <stdlib.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "shape/WindowFit.hpp"

namespace VostraKVX {

namespace {

typedef flatbuffers::Vector<int32_t> IntList;

// Null stands for a missing parameter table as well as for a table without its common part, so
// callers need a single test. The transposed op reads its window from this same table type.
const Convolution3DCommon* windowOf(const Op* op) {
    auto param = op->param_as_Convolution3DParam();
    return param != nullptr ? param->common() : nullptr;
}

// A null list fails even when count is 0. A list longer than count passes, so callers may index
// only below the count they asked for.
bool holds(const IntList* list, int count) {
    return list != nullptr && (int)list->size() >= count;
}

bool fitsInt(int64_t value) {
    return value >= INT_MIN && value <= INT_MAX;
}

} // namespace

// [batch, channel, depth, height, width] -> [batch, outputCount, d', h', w'].
class Convolution3DSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty() || inputs[0]->dimensions() != 5) {
            return false;
        }
        auto common = windowOf(op);
        if (common == nullptr) {
            return false;
        }
        const bool same = common->padMode() == PadMode_SAME;
        auto strides    = common->strides();
        auto kernels    = common->kernels();
        auto dilates    = common->dilates();
        auto pads       = common->pads();
        // One entry per spatial axis; the extents below divide by the strides.
        if (!holds(strides, 3) || !holds(kernels, 3) || !holds(dilates, 3) || (!same && !holds(pads, 3))) {
            return false;
        }
        auto input = inputs[0];
        int extents[3];
        for (int i = 0; i < 3; ++i) {
            const int64_t n = input->length(i + 2);
            const int64_t s = strides->Get(i);
            if (n <= 0 || s <= 0) {
                return false;
            }
            const int64_t k = kernels->Get(i), d = dilates->Get(i);
            // The transform pads by the first three entries in every mode.
            const int64_t p = holds(pads, 3) ? pads->Get(i) : 0;
            int64_t out = 0;
            if (same) {
                // Rounds n / s up, without kernel, dilation or pads: n = 7 and s = 2 give 8 / 2 =
                // 4.
                out = (n + s - 1) / s;
            } else {
                // A dilated kernel spans d * (k - 1) + 1 elements, and p is added on both sides.
                // With n = 7, p = 1, k = 3, d = 2, s = 2 this is (7 + 2 - 4 - 1) / 2 + 1 = 3.
                out = (n + 2 * p - d * (k - 1) - 1) / s + 1;
            }
            // Has to precede the cast to int that stores the extent, which would otherwise lose
            // the high bits.
            if (!fitsInt(out)) {
                return false;
            }
            // Its column regions place the windows in 32-bit coordinates.
            if (!KVXWindowsFit(out, n, k, s, d, p)) {
                return KVXRefuseWindows(op);
            }
            extents[i] = (int)out;
        }
        auto output       = outputs[0];
        auto& buffer      = output->buffer();
        buffer.dimensions = 5;
        buffer.dim[0].extent = input->length(0);
        buffer.dim[1].extent = common->outputCount();
        for (int i = 0; i < 3; ++i) {
            buffer.dim[i + 2].extent = extents[i];
        }
        buffer.type                              = input->getType();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(Convolution3DSizeComputer, OpType_Convolution3D);

// The transposed 3-D convolution, over every spatial axis the input has.
class ConvTranspose3DSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        // Rank 2 is accepted: with no spatial axis the loops do not run, and only batch and
        // channel are set.
        if (inputs.empty() || outputs.empty() || inputs[0]->dimensions() < 2) {
            return false;
        }
        auto common = windowOf(op);
        if (common == nullptr) {
            return false;
        }
        auto input         = inputs[0];
        const int rank     = input->dimensions();
        const int spatial  = rank - 2;
        const bool same    = common->padMode() == PadMode_SAME;
        auto strides       = common->strides();
        auto kernels       = common->kernels();
        auto dilates       = common->dilates();
        auto pads          = common->pads();
        auto outPads       = common->outPads();
        // Every list that is read must hold an entry per spatial axis.
        if (!holds(strides, spatial) || !holds(kernels, spatial) || (dilates != nullptr && !holds(dilates, spatial)) ||
            (pads != nullptr && !holds(pads, spatial)) || (outPads != nullptr && !holds(outPads, spatial))) {
            return false;
        }
        int extents[KVX_MAX_TENSOR_DIM];
        for (int i = 0; i < spatial; ++i) {
            const int64_t n = input->length(i + 2);
            if (n <= 0) {
                return false;
            }
            const int64_t s = strides->Get(i), k = kernels->Get(i);
            // Dilations may be absent here, unlike in the forward convolution, and then count as
            // 1.
            const int64_t d = dilates != nullptr ? dilates->Get(i) : 1;
            int64_t begin = 0, end = 0;
            if (pads != nullptr) {
                begin = pads->Get(i);
                // Exactly six entries mean three begins followed by three ends, so axis 0 pairs
                // entries 0 and 3. With another length the begin pad serves both sides.
                end   = pads->size() == 6 ? pads->Get(i + 3) : begin;
            }
            int64_t out     = 0;
            if (same) {
                out = n * s;
            } else {
                // Extent before cropping: the last window starts at s * (n - 1) and covers d * (k
                // - 1) + 1 elements. With n = 4, s = 2, k = 3, d = 1 that is 6 + 1 + 2 = 9.
                const int64_t full = s * (n - 1) + 1 + d * (k - 1);
                // Bounded here, the pads below cannot overflow.
                if (!fitsInt(full)) {
                    return false;
                }
                // Pads shrink a transposed output, while output pads enlarge it: 9 with pads 1 and
                // 1 gives 7, and an output pad of 1 makes it 8.
                out = full - begin - end;
                if (outPads != nullptr) {
                    out += outPads->Get(i);
                }
            }
            if (!fitsInt(out)) {
                return false;
            }
            // Its transform spreads each input position's window over the
            // output in 32-bit coordinates.
            if (!KVXWindowsFit(n, out, k, s, d, std::abs(begin) + std::abs(end))) {
                return KVXRefuseWindows(op);
            }
            extents[i] = (int)out;
        }
        auto output          = outputs[0];
        auto& buffer         = output->buffer();
        buffer.dimensions    = rank;
        buffer.dim[0].extent = input->length(0);
        buffer.dim[1].extent = common->outputCount();
        for (int i = 0; i < spatial; ++i) {
            buffer.dim[i + 2].extent = extents[i];
        }
        buffer.type                              = input->getType();
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(input)->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(ConvTranspose3DSizeComputer, OpType_ConvTranspose3D);

} // namespace VostraKVX
