/*
 * Picks each output element from one of two inputs according to a condition, copying raw bytes so
 * that one loop serves different element types. onResize stores the element counts and widths and
 * rejects combinations the loop cannot index, and onExecute depends on these values without
 * checking again. The creator only passes on the op's name for messages.
 */
#include <string.h>
#include <string>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUElementTypes.hpp"
#include "core/ConstantData.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

namespace {

// out[i] = condition[i] != 0 ? a[i] : b[i]; an input of one element stands for all.
// The condition is read in its own element type (bool and uint8 bytes, int32, float).
class CPUSelect : public Execution {
public:
    CPUSelect(Backend* backend, const char* name) : Execution(backend), mName(name) {
    }

    // Checks sizes first, then the condition's type, then the element widths, and leaves
    // everything onExecute needs in the fields.
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.size() < 3 || outputs.empty()) {
            KVX_ERROR("Select %s: needs a condition, two inputs and an output\n", mName.c_str());
            return ERROR_INVALID_VALUE;
        }
        auto cpu = static_cast<CPUBackend*>(backend());
        mCount = cpu->getTensorSize(outputs[0]);
        mWidth = cpu->getBytes(outputs[0]);
        for (int k = 0; k < 3; ++k) {
            mCounts[k] = cpu->getTensorSize(inputs[k]);
            // An input must match the output or hold a single element; other forms of broadcasting
            // are refused. With an empty output the input sizes do not matter, because the loop
            // never runs.
            if (mCounts[k] != mCount && mCounts[k] != 1 && mCount != 0) {
                KVX_ERROR("Select %s: input %d has %lld elements for an output of %lld\n", mName.c_str(), k,
                          (long long)mCounts[k], (long long)mCount);
                return ERROR_INVALID_VALUE;
            }
        }
        auto type = inputs[0]->getType();
        // Rounds bits up to whole bytes, so a 1 bit bool is read as one byte.
        mConditionWidth = (type.bits + 7) / 8;
        mFloatCondition = type.code == halide_type_float;
        // Float conditions are read only as 32 bit values, so a 16 bit float is refused here
        // rather than being read as int16.
        if ((mConditionWidth != 1 && mConditionWidth != 2 && mConditionWidth != 4) ||
            (mFloatCondition && mConditionWidth != 4)) {
            KVX_ERROR("Select %s: its condition type is not supported\n", mName.c_str());
            return ERROR_NOT_SUPPORTED;
        }
        // mWidth is the step through a, b and out alike, so a different width would shift the
        // reads. Only widths are compared, not the types themselves.
        if (cpu->getBytes(inputs[1]) != mWidth || cpu->getBytes(inputs[2]) != mWidth) {
            KVX_ERROR("Select %s: its inputs and output differ in element size\n", mName.c_str());
            return ERROR_NOT_SUPPORTED;
        }
        return ERROR_NONE;
    }

    // With a byte condition {0, 1}, a = {5} and b = {7, 8}, the first element takes b[0] and the
    // second takes a's only element, giving {7, 5}.
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto condition = inputs[0]->host<uint8_t>();
        auto a = inputs[1]->host<uint8_t>();
        auto b = inputs[2]->host<uint8_t>();
        auto out = outputs[0]->host<uint8_t>();
        // A single element input keeps its index at 0 while i advances.
        const bool oneC = mCounts[0] == 1, oneA = mCounts[1] == 1, oneB = mCounts[2] == 1;
        for (int64_t i = 0; i < mCount; ++i) {
            const uint8_t* c = condition + (oneC ? 0 : i) * mConditionWidth;
            bool take;
            if (mFloatCondition) {
                float v;
                ::memcpy(&v, c, sizeof(v));
                // Compared as a float, so -0.0 selects b although its bits are not all zero, and
                // NaN selects a.
                take = v != 0.0f;
            } else if (mConditionWidth == 4) {
                int32_t v;
                ::memcpy(&v, c, sizeof(v));
                take = v != 0;
            } else if (mConditionWidth == 2) {
                int16_t v;
                ::memcpy(&v, c, sizeof(v));
                take = v != 0;
            } else {
                take = *c != 0;
            }
            const uint8_t* src = take ? a + (oneA ? 0 : i) * mWidth : b + (oneB ? 0 : i) * mWidth;
            ::memcpy(out + i * mWidth, src, (size_t)mWidth);
        }
        return ERROR_NONE;
    }

private:
    std::string mName;
    int64_t mCount = 0;
    // Element counts of the condition, a and b, in input order.
    int64_t mCounts[3] = {0, 0, 0};
    int mWidth = 4;
    int mConditionWidth = 4;
    bool mFloatCondition = false;
};

class CPUSelectCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        return new CPUSelect(backend, opNameForMessage(op));
    }
};

} // namespace

void registerCPUSelect() {
    // Static, so that the address given to addCreator stays valid after this function returns.
    static CPUSelectCreator creator;
    // Copies the chosen elements as bytes, whatever their width.
    CPUBackend::addCreator(OpType_Select, &creator, kCPUTakesAny);
}

} // namespace VostraKVX
