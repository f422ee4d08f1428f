/*
 * Steps a recurrent state through a float sequence of shape [T, N, I] and writes the state after
 * every step, the final state, or both. onResize checks the weight sizes, reserves four scratch
 * rows and sizes the matrix products; onExecute relies on all of that. Directions, batch entries
 * and steps share the same scratch rows and run strictly one after another, since each step reads
 * the state the previous one left.
 */
#include <math.h>
#include <string.h>
#include <memory>
#include <vector>
#include <VostraKVX/KVXDefine.h>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUMatMul.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

namespace {

// A gated recurrent unit over a whole sequence, batch entry by batch entry,
// forward and optionally backward, on single-row products.
class CPURNNSequenceGRU : public Execution {
public:
    // The settings are copied out and param is not kept; it must not be null, which the creator
    // checks.
    CPURNNSequenceGRU(const RNNSequenceGRUParam* param, Backend* backend)
        : Execution(backend), mKeepAllOutputs(param->keepAllOutputs()), mBidirectional(param->bidirectional()),
          mLinearBeforeReset(param->linearBeforeReset()), mNumUnits(param->numUnits()) {
        // All three products are created here, but the recurrent one is sized and run only when
        // mLinearBeforeReset is set.
        for (auto* m : {&mGateMatMul, &mRecurrentMatMul, &mCandidateMatMul}) {
            m->reset(new CPUMatMul(backend, false, false, true, true));
        }
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const int U = mNumUnits, D = mBidirectional ? 2 : 1;
        auto x = inputs[0];
        if (U < 1 || x->dimensions() != 3 || (int)inputs.size() < 1 + 5 * D) {
            KVX_ERROR("RNNSequenceGRU: needs a [T, N, I] input and %d weight inputs for %d units\n", 5 * D, U);
            return ERROR_INVALID_VALUE;
        }
        const int T = x->length(0), N = x->length(1), I = x->length(2);
        mInputSize = I;
        // The products read the weights with row strides fixed by I and U: a
        // tensor of any other size is laid out otherwise, so it is refused.
        const int64_t want[5] = {(int64_t)(I + U) * 2 * U, 2 * U, (int64_t)(I + U) * U, U, 3 * U};
        const char* names[5] = {"gate weights", "gate bias", "candidate weights", "candidate bias", "recurrent bias"};
        // Input 0 is the sequence and each direction follows with five tensors, so direction 1
        // begins at input 6. For I = 4 and U = 3 the wanted sizes are 42, 6, 21, 3 and 9.
        for (int d = 0; d < D; ++d) {
            for (int k = 0; k < 5; ++k) {
                auto t = inputs[1 + 5 * d + k];
                if (t->getType() != halide_type_of<float>() || TensorUtils::getRawSize(t) != want[k]) {
                    KVX_ERROR("RNNSequenceGRU: %s of direction %d hold %lld values, %lld float for input %d and %d "
                              "units\n",
                              names[k], d, (long long)TensorUtils::getRawSize(t), (long long)want[k], I, U);
                    return ERROR_INVALID_VALUE;
                }
            }
        }
        bool fitting = true;
        // The initial state is optional and comes after the last weight: input 6 for one
        // direction, input 11 for two.
        mHasInitial = (int)inputs.size() > 1 + 5 * D;
        if (mHasInitial) {
            auto t = inputs[1 + 5 * D];
            if (t->getType() != halide_type_of<float>() || TensorUtils::getRawSize(t) != (int64_t)D * N * U) {
                KVX_ERROR("RNNSequenceGRU: initial state holds %lld values, %lld float for %d directions, batch %d "
                          "and %d units\n",
                          (long long)TensorUtils::getRawSize(t), (long long)D * N * U, D, N, U);
                return ERROR_INVALID_VALUE;
            }
        }
        const int64_t last = (int64_t)D * N * U;
        // Output 0 changes meaning with this flag: the states of all T steps, or just the final
        // ones. Larger outputs are accepted, and a second output counts only in the first case.
        if (mKeepAllOutputs) {
            fitting = fitting && TensorUtils::getRawSize(outputs[0]) >= (int64_t)T * last &&
                      (outputs.size() < 2 || TensorUtils::getRawSize(outputs[1]) >= last);
        } else {
            fitting = fitting && TensorUtils::getRawSize(outputs[0]) >= last;
        }
        if (!fitting) {
            KVX_ERROR("RNNSequenceGRU: weights, initial state or outputs do not fit input %d and %d units\n", I, U);
            return ERROR_INVALID_VALUE;
        }
        auto make = [](int cols) { return std::shared_ptr<Tensor>(Tensor::createDevice<float>({1, cols})); };
        mHiddenState = make(U);
        mInputAndState = make(I + 2 * U);
        mGate = make(2 * U);
        mResetHt = make(U);
        auto bn = backend();
        for (auto& t : {mHiddenState, mInputAndState, mGate, mResetHt}) {
            if (!bn->onAcquireBuffer(t.get(), Backend::STORAGE_DYNAMIC)) {
                return ERROR_OUT_OF_MEMORY;
            }
        }
        // These tensors only carry extents into the products' onResize and are gone when this
        // method returns; the real data pointers are passed to execute later.
        auto shape = [](std::vector<int> s) { return std::unique_ptr<Tensor>(Tensor::createDevice<float>(s)); };
        auto a = shape({1, I + U}), wg = shape({I + U, 2 * U}), bg = shape({2 * U});
        auto code = mGateMatMul->onResize({a.get(), wg.get(), bg.get()}, {mGate.get()});
        if (code == ERROR_NONE && !mLinearBeforeReset) {
            // The candidate product takes input and reset state as one row of I + U values.
            auto wc = shape({I + U, U}), c = shape({1, U});
            code = mCandidateMatMul->onResize({a.get(), wc.get()}, {c.get()});
        } else if (code == ERROR_NONE) {
            auto h = shape({1, U}), wr = shape({U, U}), br = shape({U}), c = shape({1, U});
            code = mRecurrentMatMul->onResize({h.get(), wr.get(), br.get()}, {c.get()});
            if (code == ERROR_NONE) {
                auto xa = shape({1, I}), wx = shape({I, U});
                code = mCandidateMatMul->onResize({xa.get(), wx.get()}, {c.get()});
            }
        }
        // The rows stay acquired until the products have been resized, so that buffers the
        // products may acquire meanwhile cannot share their memory. onExecute still uses the rows
        // after this release.
        if (code == ERROR_NONE) {
            for (auto& t : {mHiddenState, mInputAndState, mGate, mResetHt}) {
                bn->onReleaseBuffer(t.get(), Backend::STORAGE_DYNAMIC);
            }
        }
        return code;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto cpu = static_cast<CPUBackend*>(backend());
        auto sigmoid = cpu->coreFunctions()->selectUnaryFloatFunction()(UnaryOpOperation_SIGMOID, cpu->precisionMode());
        const int U = mNumUnits, D = mBidirectional ? 2 : 1, I = mInputSize;
        auto x = inputs[0];
        const int T = x->length(0), N = x->length(1);
        const float* initial = mHasInitial ? inputs[1 + 5 * D]->host<float>() : nullptr;
        float* h = mHiddenState->host<float>();
        float* xs = mInputAndState->host<float>();
        float* gate = mGate->host<float>();
        float* reset = mResetHt->host<float>();
        // Stays null when every step is kept and no second output exists; the final state is then
        // not written separately.
        Tensor* lastState = nullptr;
        if (!mKeepAllOutputs) {
            lastState = outputs[0];
        } else if (outputs.size() >= 2) {
            lastState = outputs[1];
        }
        for (int d = 0; d < D; ++d) {
            const float* wGate = inputs[1 + 5 * d]->host<float>();
            const float* bGate = inputs[2 + 5 * d]->host<float>();
            const float* wCand = inputs[3 + 5 * d]->host<float>();
            const float* bCand = inputs[4 + 5 * d]->host<float>();
            const float* rBias = inputs[5 + 5 * d]->host<float>();
            for (int b = 0; b < N; ++b) {
                // The state starts afresh for each direction and batch entry, so nothing carries
                // over from the previous sequence.
                if (initial != nullptr) {
                    ::memcpy(h, initial + (size_t)(d * N + b) * U, U * sizeof(float));
                } else {
                    ::memset(h, 0, U * sizeof(float));
                }
                for (int s = 0; s < T; ++s) {
                    // The backward direction reads from the end: for T = 3 it visits steps 2, 1,
                    // 0. Results are stored by t rather than s, so both directions line up with
                    // the input's time.
                    const int t = d == 0 ? s : T - 1 - s;
                    const float* row = x->host<float>() + ((size_t)t * N + b) * I;
                    ::memcpy(xs, row, I * sizeof(float));
                    ::memcpy(xs + I, h, U * sizeof(float));
                    // This must run while xs still holds the unscaled state, because the branch
                    // below may overwrite it.
                    mGateMatMul->execute(xs, wGate, gate, bGate);
                    // The gates have a second bias: the first 2 * U values of rBias belong to
                    // them, the last U to the candidate.
                    for (int i = 0; i < 2 * U; ++i) {
                        gate[i] += rBias[i];
                    }
                    sigmoid(gate, gate, 2 * U);
                    // The first half of gate weighs the old state and the second half is the reset
                    // gate. r is writable because its space later takes the candidate sums.
                    const float* z = gate;
                    float* r = gate + U;
                    float* extra = xs + I + U;
                    if (!mLinearBeforeReset) {
                        for (int i = 0; i < U; ++i) {
                            // Only the copy in xs is scaled; h itself must stay intact for the
                            // blend at the end of the step.
                            xs[I + i] = r[i] * h[i];
                            extra[i] = rBias[2 * U + i] + bCand[i];
                        }
                        mCandidateMatMul->execute(xs, wCand, reset, nullptr);
                        for (int i = 0; i < U; ++i) {
                            // The reset gate has served its purpose by now, so its half of the row
                            // is reused.
                            r[i] = reset[i] + extra[i];
                        }
                    } else {
                        // The reset gate scales the finished product, bias included, instead of
                        // the state going into it. The weights start after the I * U values that
                        // belong to the input.
                        mRecurrentMatMul->execute(h, wCand + (size_t)I * U, reset, rBias + 2 * U);
                        for (int i = 0; i < U; ++i) {
                            reset[i] *= r[i];
                        }
                        mCandidateMatMul->execute(xs, wCand, extra, nullptr);
                        for (int i = 0; i < U; ++i) {
                            r[i] = reset[i] + extra[i] + bCand[i];
                        }
                    }
                    for (int i = 0; i < U; ++i) {
                        const float n = tanhf(r[i]);
                        // Equals z * h + (1 - z) * n with fused operations. With z = 0.25, h = 0.8
                        // and n = 0.4 the inner term is 0.3 and the new state 0.5; z = 1 keeps the
                        // old state.
                        h[i] = fmaf(h[i], z[i], fmaf(-z[i], n, n));
                    }
                    // Rows are ordered by step, direction, then batch entry: with D = 2 and N = 3,
                    // t = 1, d = 1, b = 2 is row 6 + 3 + 2 = 11.
                    if (mKeepAllOutputs) {
                        ::memcpy(outputs[0]->host<float>() + ((size_t)t * D * N + d * N + b) * U, h, U * sizeof(float));
                    }
                }
                // For the backward direction this is the state after time 0, the last step it
                // visits.
                if (lastState != nullptr) {
                    ::memcpy(lastState->host<float>() + (size_t)(d * N + b) * U, h, U * sizeof(float));
                }
            }
        }
        return ERROR_NONE;
    }

private:
    bool mKeepAllOutputs;
    bool mBidirectional;
    bool mLinearBeforeReset;
    int mNumUnits;
    // Set by onResize, as is mHasInitial; onExecute takes both as given but reads T and N from the
    // tensor again.
    int mInputSize = 0;
    bool mHasInitial = false;
    std::shared_ptr<Tensor> mHiddenState, mInputAndState, mGate, mResetHt;
    std::shared_ptr<CPUMatMul> mGateMatMul, mRecurrentMatMul, mCandidateMatMul;
};

class CPURNNSequenceGRUCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_RNNSequenceGRUParam();
        // Stops here because the constructor reads its settings through this pointer at once.
        if (param == nullptr) {
            KVX_ERROR("RNNSequenceGRU %s has no parameters\n", op->name() != nullptr ? op->name()->c_str() : "");
            return nullptr;
        }
        return new CPURNNSequenceGRU(param, backend);
    }
};

} // namespace

void registerCPURNNSequenceGRU() {
    static CPURNNSequenceGRUCreator creator;
    // The plain layout is needed because onExecute finds each input row by pointer arithmetic over
    // [T, N, I].
    CPUBackend::addCreator(OpType_RNNSequenceGRU, &creator, kCPUTakesFloat, kOpTakesPlainLayout);
}

} // namespace VostraKVX
