/*
 * Implements four operators that produce positions or pick out values: finding true elements,
 * one-way set difference, distinct values and flat index to coordinates. They share a base class
 * that checks the number of inputs and outputs at resize, so the execute methods can index those
 * lists directly. Element counts come from the memory a tensor holds, and writes are bounded by
 * the output's capacity or checked against it beforehand. Unique alone needs scratch memory, which
 * it plans at resize; the others work straight from input to output. One creator template serves
 * them all.
 */
#include <string.h>
#include <memory>
#include <string>
#include <algorithm>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUElementTypes.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "core/ConstantData.hpp"
#include "core/EngineConstants.hpp"
#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

namespace {

bool _isInt32(const Tensor* t) {
    return t->getType().code == halide_type_int && t->getType().bits == 32;
}

// Elements a tensor holds in its memory (0 for a null host).
int64_t _held(const Tensor* t) {
    // Bits are rounded up to whole bytes, so a 160-byte int32 tensor holds 40 elements. A width of
    // 0 is caught below before it can divide.
    const int width = (t->getType().bits + 7) / 8;
    return t->host<void>() == nullptr || width == 0 ? 0 : (int64_t)t->usize() / width;
}

// Common base: keeps the operator's name for messages and the number of inputs it needs. A derived
// class that overrides onResize has to call this one first, as Unique does.
class IndexExecution : public Execution {
public:
    IndexExecution(Backend* backend, const Op* op, size_t inputCount)
        : Execution(backend), mName(opNameForMessage(op)), mInputCount(inputCount) {
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.size() < mInputCount || outputs.empty()) {
            KVX_ERROR("%s: needs %d inputs and an output\n", mName.c_str(), (int)mInputCount);
            return ERROR_INVALID_VALUE;
        }
        return ERROR_NONE;
    }

protected:
    // Logs the reason under the operator's name and gives the error code to return, so a check can
    // report and leave in one statement.
    ErrorCode refuse(const char* what) const {
        KVX_ERROR("%s: %s\n", mName.c_str(), what);
        return ERROR_NOT_SUPPORTED;
    }
    std::string mName;
    size_t mInputCount;
};

// Coordinates of the true elements (int32 and float > 0, uint8 != 0), one row each;
// the rows the shape left beyond them are zeros.
class CPUWhere : public IndexExecution {
public:
    CPUWhere(Backend* backend, const Op* op) : IndexExecution(backend, op, 1) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        auto output = outputs[0];
        const int rank = input->dimensions();
        const int64_t count = _held(input);
        auto out = output->host<int32_t>();
        // Clearing the whole output first is what turns unused rows into zeros, since the loop
        // below writes just the rows it finds.
        const int64_t capacity = _held(output);
        ::memset(out, 0, (size_t)capacity * sizeof(int32_t));
        auto type = input->getType();
        // Negative numbers and NaN count as false. A type outside the three handled ones makes
        // each element false, which leaves the output all zeros.
        auto truth = [&](int64_t p) {
            if (type.lanes != 1) {
                return false;
            }
            if (type.code == halide_type_int && type.bits == 32) {
                return input->host<int32_t>()[p] > 0;
            }
            if (type.code == halide_type_float && type.bits == 32) {
                return input->host<float>()[p] > 0.0f;
            }
            if (type.code == halide_type_uint && type.bits == 8) {
                return input->host<uint8_t>()[p] != 0;
            }
            return false;
        };
        int64_t row = 0;
        // Stops when another full row would not fit, so no row is written in part: a capacity of 7
        // with rank 2 allows 3 rows.
        for (int64_t p = 0; p < count && (row + 1) * rank <= capacity; ++p) {
            if (!truth(p)) {
                continue;
            }
            // Peels the flat position apart by strides, outermost first. For shape [2, 3, 4] the
            // strides are 12, 4 and 1, and position 17 gives 1 with 5 left, then 1 with 1 left,
            // then 1.
            int64_t rest = p;
            for (int j = 0; j < rank; ++j) {
                const int64_t c = input->stride(j);
                // A stride of 0 cannot be divided by, so the remainder is taken as the coordinate.
                const int64_t coordinate = c == 0 ? rest : rest / c;
                rest -= c * coordinate;
                out[row * rank + j] = (int32_t)coordinate;
            }
            ++row;
        }
        return ERROR_NONE;
    }
};

// The values of x that y lacks, in order; the output's first extent becomes their count.
class CPUSetDiff1D : public IndexExecution {
public:
    CPUSetDiff1D(Backend* backend, const Op* op) : IndexExecution(backend, op, 2) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto x = inputs[0];
        auto y = inputs[1];
        if (x->getType().code != halide_type_int || y->getType().code != halide_type_int || !_isInt32(x) ||
            !_isInt32(y)) {
            return ERROR_NOT_SUPPORTED;
        }
        auto output = outputs[0];
        const int64_t capacity = _held(output);
        const int64_t nx = _held(x), ny = _held(y);
        auto xs = x->host<int32_t>();
        auto ys = y->host<int32_t>();
        auto out = output->host<int32_t>();
        int64_t written = 0;
        // Compares each x with y until a match is found, so the time grows with the product of
        // both sizes. Repeats in x are kept: [1, 1, 2, 3] without [2] gives [1, 1, 3].
        for (int64_t i = 0; i < nx; ++i) {
            bool found = false;
            for (int64_t j = 0; j < ny && !found; ++j) {
                found = ys[j] == xs[i];
            }
            // Values that no longer fit are dropped, and written counts just the stored ones.
            if (!found && written < capacity) {
                out[written++] = xs[i];
            }
        }
        // The length depends on the values, so it can be set only now; it becomes 0 when y
        // contains each value of x.
        output->setLength(0, (int)written);
        return ERROR_NONE;
    }
};

// Distinct values in first-seen order, and for each element the index of its value.
class CPUUnique : public IndexExecution {
public:
    CPUUnique(Backend* backend, const Op* op) : IndexExecution(backend, op, 1) {
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto code = IndexExecution::onResize(inputs, outputs);
        if (code != ERROR_NONE) {
            return code;
        }
        int64_t n = 1;
        for (int i = 0; i < inputs[0]->dimensions(); ++i) {
            n *= inputs[0]->length(i);
        }
        // An open-addressing table at most half full: value -> unique index; and the
        // index of each element. Their sizes follow the input: backend scratch.
        int64_t slots = 16;
        // Doubling from 16 keeps the size a power of two, which the mask in onExecute relies on.
        // Ten elements need at least 20 slots and get 32.
        while (slots < 2 * n) {
            slots *= 2;
        }
        mSlots = slots;
        // Kept so that onExecute never handles more elements than the tables were sized for.
        mCount = n;
        const std::string op = "Unique " + mName;
        if (!cpuPlanScratch(backend(), mKeys, slots * 4, op.c_str(), "the table of values") ||
            !cpuPlanScratch(backend(), mIndex, slots * 4, op.c_str(), "the table of indexes") ||
            !cpuPlanScratch(backend(), mIndexOf, n * 4, op.c_str(), "the indexes of the elements")) {
            return ERROR_OUT_OF_MEMORY;
        }
        // Released while planning, so other operators may use the memory between runs; onExecute
        // therefore assumes nothing about its contents.
        cpuReleaseScratch(backend(), {mKeys.get(), mIndex.get(), mIndexOf.get()});
        return ERROR_NONE;
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto input = inputs[0];
        if (input->getType().code != halide_type_int || !_isInt32(input)) {
            return ERROR_NOT_SUPPORTED;
        }
        // The smaller of the two counts protects both the input memory and the planned tables.
        const int64_t n = std::min<int64_t>(_held(input), mCount);
        auto values = input->host<int32_t>();
        auto out = outputs[0]->host<int32_t>();
        const int64_t capacity = _held(outputs[0]);
        auto keys = (int32_t*)mKeys->host<int8_t>();
        auto index = (int32_t*)mIndex->host<int8_t>();
        auto indexOf = (int32_t*)mIndexOf->host<int8_t>();
        // Marks each slot free. The keys need no clearing, because a key is looked at only when
        // its index is not negative.
        std::fill(index, index + mSlots, -1);
        const size_t mask = (size_t)mSlots - 1;
        int32_t unique = 0;
        for (int64_t i = 0; i < n; ++i) {
            // The product wraps in 32 unsigned bits, which is well defined for negative values
            // too, and the mask keeps its low bits. In a table of 16 slots, 1 and 17 both start at
            // slot 1.
            size_t slot = ((uint32_t)values[i] * 2654435761u) & mask;
            // Steps on past slots taken by other values and wraps at the end, so 17 moves to slot
            // 2 if 1 came first. The search ends because at least half the slots are free.
            while (index[slot] >= 0 && keys[slot] != values[i]) {
                slot = (slot + 1) & mask;
            }
            if (index[slot] < 0) {
                keys[slot] = values[i];
                index[slot] = unique;
                // A value beyond the output's capacity is not stored but still gets its number, so
                // the numbering does not depend on the output's size.
                if (unique < capacity) {
                    out[unique] = values[i];
                }
                ++unique;
            }
            indexOf[i] = index[slot];
        }
        // The second output is optional. For [7, 3, 7] the first receives 7, 3 and the second 0,
        // 1, 0.
        if (outputs.size() >= 2) {
            auto indexes = outputs[1]->host<int32_t>();
            const int64_t room = std::min<int64_t>(n, _held(outputs[1]));
            for (int64_t i = 0; i < room; ++i) {
                indexes[i] = indexOf[i];
            }
        }
        return ERROR_NONE;
    }

private:
    int64_t mSlots = 0, mCount = 0;
    std::unique_ptr<Tensor> mKeys;    // int32 [slots]: the values in the table
    std::unique_ptr<Tensor> mIndex;   // int32 [slots]: their unique index, -1 for a free slot
    std::unique_ptr<Tensor> mIndexOf; // int32 [elements]
};

// Flat indexes into coordinates of a shape: coordinate j of index i at j * n + i.
class CPUUnravelIndex : public IndexExecution {
public:
    CPUUnravelIndex(Backend* backend, const Op* op) : IndexExecution(backend, op, 2) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto indices = inputs[0];
        auto dims = inputs[1];
        if (!_isInt32(indices) || !_isInt32(dims)) {
            return refuse("indexes and dims must be int32");
        }
        const int64_t n = _held(indices);
        // The number of entries in dims is the rank; it is checked before the fixed-size arrays
        // below are filled.
        const int rank = (int)_held(dims);
        if (rank > KVX_MAX_TENSOR_DIM) {
            return refuse("dims has more entries than a tensor has dimensions");
        }
        int shape[KVX_MAX_TENSOR_DIM];
        for (int j = 0; j < rank; ++j) {
            shape[j] = dims->host<int32_t>()[j];
            // A zero or negative extent would give strides that cannot split an index.
            if (shape[j] <= 0) {
                return refuse("dims must be positive");
            }
        }
        // Checked once up front, so the loop can write without testing each position.
        if (_held(outputs[0]) < n * rank) {
            return refuse("its output holds fewer coordinates than its indexes need");
        }
        int32_t strides[KVX_MAX_TENSOR_DIM];
        OpCommonUtils::computeStride(strides, shape, rank);
        auto out = outputs[0]->host<int32_t>();
        int32_t coordinates[KVX_MAX_TENSOR_DIM];
        for (int64_t i = 0; i < n; ++i) {
            OpCommonUtils::unravelIndexHelper(coordinates, strides, rank, indices->host<int32_t>()[i]);
            for (int j = 0; j < rank; ++j) {
                // Coordinates are grouped by axis, not by index. With dims [3, 4] and indexes [7,
                // 2], 7 becomes (1, 3) and 2 becomes (0, 2), so the output is 1, 0, 3, 2.
                out[j * n + i] = coordinates[j];
            }
        }
        return ERROR_NONE;
    }
};

// Works for any class with a (Backend*, const Op*) constructor. It creates without checks of its
// own, leaving them to onResize and onExecute.
template <typename T>
class IndexCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        return new T(backend, op);
    }
};

constexpr CPUElementTypes kInt32Only{kCPUInt32, kCPUInt32, kCPUInt32};

} // namespace

void registerCPUWhere() {
    // Each instantiation of the template has its own static creator, so the registered address
    // stays valid after this function returns.
    static IndexCreator<CPUWhere> creator;
    // int32, float or uint8 truth values to int32 coordinates.
    CPUBackend::addCreator(OpType_Where, &creator,
                           CPUElementTypes{kCPUFloatOrInt32 | kCPUUInt8, kCPUAnyType, kCPUInt32, kCPUInt32},
                           kOpTakesPlainLayout);
}

void registerCPUSetDiff1D() {
    static IndexCreator<CPUSetDiff1D> creator;
    CPUBackend::addCreator(OpType_SetDiff1D, &creator, kInt32Only, kOpTakesPlainLayout);
}

void registerCPUUnique() {
    static IndexCreator<CPUUnique> creator;
    CPUBackend::addCreator(OpType_Unique, &creator, kInt32Only, kOpTakesPlainLayout);
}

void registerCPUUnravelIndex() {
    static IndexCreator<CPUUnravelIndex> creator;
    CPUBackend::addCreator(OpType_UnravelIndex, &creator, kInt32Only, kOpTakesPlainLayout);
}

} // namespace VostraKVX
