/*
 * Decides whether a model buffer may be used, in two stages. verifyModelBuffer proves that the
 * FlatBuffers structure stays inside the buffer; checkModelContent then walks operators and tensor
 * infos and tests the meaning of the values. The order matters, because the generated accessors
 * follow offsets without bounds checks and the second stage relies on them. Both stop at the first
 * problem and return false, and neither changes the model.
 */
#include "core/ModelCheck.hpp"
#include <VostraKVX/KVXDefine.h>

#include <limits.h>
#include <stdio.h>
#include <vector>

namespace VostraKVX {

bool verifyModelBuffer(const uint8_t* buffer, size_t size) {
    // The verifier asserts on buffers it cannot address with 31 bits.
    if (buffer == nullptr || size <= 4 || size >= (size_t)INT_MAX) {
        return false;
    }
    flatbuffers::Verifier verifier(buffer, size, 64, 1000000, true);
    // The union verifier is generated to refuse parameter tags outside the
    // union at any depth (see cmake/FinishSchemaCode.cmake).
    return VerifyNetBuffer(verifier);
}

namespace {
// Holds the tensor count that indexes are tested against. Its checks look at one operator or one
// tensor info at a time; rules that span operators are in checkModelContent.
struct ContentChecker {
    int tensorCount;

    bool index(int value) const {
        return value >= 0 && value < tensorCount;
    }
    // An absent list passes, since an operator may have no inputs or outputs. On failure `bad`
    // receives the first index out of range, for the message; otherwise it is left alone.
    bool indexes(const flatbuffers::Vector<int32_t>* values, int* bad) const {
        if (values == nullptr) {
            return true;
        }
        for (auto v : *values) {
            if (!index(v)) {
                *bad = v;
                return false;
            }
        }
        return true;
    }
    // Limits only the number of extents, not their values. An absent list passes and counts as
    // zero dimensions.
    static bool dims(const flatbuffers::Vector<int32_t>* values) {
        return values == nullptr || values->size() <= (flatbuffers::uoffset_t)KVX_MAX_TENSOR_DIM;
    }
    // Three strides are the minimum because the region loop in initTensors reads entries 0 to 2
    // from each view.
    static bool view(const TensorView* v) {
        return v != nullptr && v->stride() != nullptr && v->stride()->size() >= 3;
    }

    bool op(int i, const Op* op) const {
        auto type = (int)op->type();
        // The type is a plain number in the buffer, which the structural check does not compare
        // with the enum.
        if (type < (int)OpType_MIN || type > (int)OpType_MAX) {
            KVX_ERROR("Invalid Model, the %d op has the unknown type %d\n", i, type);
            return false;
        }
        int bad = 0;
        // Must come before checkModelContent uses these indexes, since it looks them up in its
        // producer table without testing them again.
        if (!indexes(op->inputIndexes(), &bad) || !indexes(op->outputIndexes(), &bad)) {
            KVX_ERROR("Invalid Model, the %d op uses tensor %d but the net has %d tensors\n", i, bad, tensorCount);
            return false;
        }
        // An operator that reads what it writes makes a cycle no schedule can order.
        if (op->inputIndexes() != nullptr && op->outputIndexes() != nullptr) {
            for (auto in : *op->inputIndexes()) {
                for (auto out : *op->outputIndexes()) {
                    if (in == out) {
                        KVX_ERROR("Invalid Model, the %d op reads tensor %d it writes itself\n", i, in);
                        return false;
                    }
                }
            }
        }
        if (type == OpType_Const || type == OpType_TrainableParam) {
            // The accessor gives null when the parameter has another union type, so this catches a
            // wrong parameter as well as a missing one.
            auto blob = op->param_as_Blob();
            if (blob == nullptr || op->outputIndexes()->size() == 0) {
                KVX_ERROR("Invalid Model, the %d op is a constant without a Blob parameter or an output\n", i);
                return false;
            }
            if (!dims(blob->dims())) {
                KVX_ERROR("Invalid Model, the %d op has a constant of %u dimensions, at most %d are supported\n", i,
                       blob->dims()->size(), KVX_MAX_TENSOR_DIM);
                return false;
            }
        }
        if (type == OpType_Input) {
            auto input = op->param_as_InputParam();
            if (input == nullptr) {
                KVX_ERROR("Invalid Model, the %d op is an input without an InputParam parameter\n", i);
                return false;
            }
            if (!dims(input->dims())) {
                KVX_ERROR("Invalid Model, the %d op is an input of %u dimensions, at most %d are supported\n", i,
                       input->dims()->size(), KVX_MAX_TENSOR_DIM);
                return false;
            }
        }
        return true;
    }

    bool tensorInfo(int i, const TensorInfo* info) const {
        if (info == nullptr) {
            return true;
        }
        if (!index(info->index())) {
            KVX_ERROR("Invalid Model, tensor info %d describes tensor %d but the net has %d tensors\n", i,
                   info->index(), tensorCount);
            return false;
        }
        // A tensor info without a blob is accepted here; only initTensors knows whether the net is
        // one that needs the shape.
        if (info->blob() != nullptr && !dims(info->blob()->dims())) {
            KVX_ERROR("Invalid Model, tensor info %d has %u dimensions, at most %d are supported\n", i,
                   info->blob()->dims()->size(), KVX_MAX_TENSOR_DIM);
            return false;
        }
        // The 8-bit executions turn the zero point and bounds into integers and
        // divide by the scale: each must be a finite value an int32 holds.
        auto quant = info->quantInfo();
        if (quant != nullptr) {
            for (float v : {quant->scale(), quant->zero(), quant->min(), quant->max()}) {
                // Written as a negated range test so that NaN, which fails both comparisons, is
                // refused along with the infinities. The upper bound is exclusive because
                // 2147483648 is one more than an int32 can hold, while -2147483648 just fits.
                if (!(v >= -2147483648.0f && v < 2147483648.0f)) {
                    KVX_ERROR("Invalid Model, tensor info %d has a quantization scale, zero point or bound that is "
                              "not a finite 32-bit value\n",
                              i);
                    return false;
                }
            }
        }
        if (info->regions() != nullptr) {
            for (auto region : *info->regions()) {
                // The origin must be a listed tensor because the region copies from it; the null
                // tests come first so that the sizes and strides can be read.
                if (region == nullptr || !index(region->origin()) || region->size() == nullptr ||
                    region->size()->size() < 3 || !view(region->src()) || !view(region->dst())) {
                    KVX_ERROR("Invalid Model, tensor info %d has a region that is not three sizes and strides over "
                           "one of the %d tensors\n",
                           i, tensorCount);
                    return false;
                }
            }
        }
        return true;
    }
};
} // namespace

bool checkModelContent(const Net* net) {
    // Without a name list the count is 0, so an operator that uses any tensor index is refused.
    ContentChecker checker{net->tensorName() != nullptr ? (int)net->tensorName()->size() : 0};
    auto ops = net->oplist();
    // Each tensor has at most one producer: with two, memory and schedule follow one
    // of them while the other writes by its own shape.
    std::vector<int> producer(checker.tensorCount, -1);
    for (int i = 0; ops != nullptr && i < (int)ops->size(); ++i) {
        auto op = ops->Get(i);
        // Runs before the producer lookup below, which needs every output index to be in range.
        if (!checker.op(i, op)) {
            return false;
        }
        if (op->outputIndexes() == nullptr) {
            continue;
        }
        for (auto out : *op->outputIndexes()) {
            // An operator that lists one output twice is caught too, because its first entry has
            // already set the slot.
            if (producer[out] >= 0) {
                KVX_ERROR("Invalid Model, the %d op writes tensor %d, which the %d op writes too\n", i, out,
                       producer[out]);
                return false;
            }
            producer[out] = i;
        }
    }
    // Operators run in their listed order: one that reads what a later one computes
    // would read memory the plan gives to other tensors at that point. Constants and
    // inputs hold their values before anything runs.
    for (int i = 0; ops != nullptr && i < (int)ops->size(); ++i) {
        auto inputs = ops->Get(i)->inputIndexes();
        if (inputs == nullptr) {
            continue;
        }
        for (auto in : *inputs) {
            const int p = producer[in];
            // Covers tensors without a producer (-1) and those written earlier. If operator 2
            // reads a tensor that operator 5 writes, 5 > 2 and the producer's type decides.
            if (p <= i) {
                continue;
            }
            const auto type = ops->Get(p)->type();
            if (type != OpType_Const && type != OpType_TrainableParam && type != OpType_Input) {
                KVX_ERROR("Invalid Model, the %d op reads tensor %d before the %d op writes it\n", i, in, p);
                return false;
            }
        }
    }
    auto infos = net->tensorInfos();
    for (int i = 0; infos != nullptr && i < (int)infos->size(); ++i) {
        if (!checker.tensorInfo(i, infos->Get(i))) {
            return false;
        }
    }
    return true;
}

} // namespace VostraKVX
