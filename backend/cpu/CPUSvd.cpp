#include <math.h>
#include <string.h>
#include <memory>
#include <string>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPUElementTypes.hpp"
#include "backend/cpu/CPUScratch.hpp"
#include "core/ConstantData.hpp"

namespace VostraKVX {

namespace {

// A = U diag(w) V^T by one-sided Jacobi rotations of the columns of A; output 2
// holds V^T (row k belongs to w[k]), the values are not sorted.
class CPUSvd : public Execution {
public:
    CPUSvd(Backend* backend, const char* name) : Execution(backend), mName(name) {
    }

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs.empty() || outputs.size() < 3 || inputs[0]->dimensions() != 2 ||
            inputs[0]->getType() != halide_type_of<float>()) {
            KVX_ERROR("Svd %s: needs a float matrix and three outputs\n", mName.c_str());
            return ERROR_NOT_SUPPORTED;
        }
        rows = inputs[0]->length(0);
        columns = inputs[0]->length(1);
        const int64_t need[3] = {(int64_t)columns, (int64_t)rows * columns, (int64_t)columns * columns};
        for (int i = 0; i < 3; ++i) {
            if ((int64_t)(outputs[i]->usize() / sizeof(float)) < need[i]) {
                KVX_ERROR("Svd %s: output %d is too small\n", mName.c_str(), i);
                return ERROR_INVALID_VALUE;
            }
        }
        // work: n rows of m (A transposed), static storage of the backend replaced at
        // every resize; its size follows the input's, so a refusal is an error code.
        const std::string what = "the working columns of Svd " + mName;
        if (!cpuPlanScratch(backend(), work, (int64_t)rows * columns * (int64_t)sizeof(float),
                            "Error for alloc memory for Alloc At", what.c_str(), Backend::STORAGE_STATIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        return ERROR_NONE;
    }

    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        const int m = rows, n = columns;
        float* work = (float*)this->work->host<int8_t>();
        const float* A = inputs[0]->host<float>();
        float* w = outputs[0]->host<float>();
        float* U = outputs[1]->host<float>();
        float* V = outputs[2]->host<float>();
        for (int k = 0; k < n; ++k) {
            for (int j = 0; j < m; ++j) {
                work[(size_t)k * m + j] = A[(size_t)j * n + k];
            }
        }
        ::memset(V, 0, (size_t)n * n * sizeof(float));
        for (int k = 0; k < n; ++k) {
            V[(size_t)k * n + k] = 1.0f;
        }
        for (int sweeps = 0; sweeps < 30;) {
            bool rotated = false;
            for (int k = 0; k < n; ++k) {
                for (int l = k + 1; l < n; ++l) {
                    rotated = rotate(work + (size_t)k * m, work + (size_t)l * m, m, V + (size_t)k * n,
                                     V + (size_t)l * n, n) ||
                              rotated;
                }
            }
            if (!rotated) {
                break;
            }
            ++sweeps;
        }
        for (int k = 0; k < n; ++k) {
            float sum = 0.0f;
            const float* row = work + (size_t)k * m;
            for (int j = 0; j < m; ++j) {
                sum = fmaf(row[j], row[j], sum);
            }
            w[k] = sqrtf(sum);
            // A zero singular value has no direction of its own: its column of U stays zero.
            for (int j = 0; j < m; ++j) {
                U[(size_t)j * n + k] = w[k] > 0.0f ? row[j] / w[k] : 0.0f;
            }
        }
        return ERROR_NONE;
    }

    int rows = 0;
    int columns = 0;
    std::unique_ptr<Tensor> work; // floats [columns][rows]

private:
    // Rotates work rows x and y (and rows p, q of V) to orthogonality; false when
    // they already are (or one of them is zero).
    static bool rotate(float* x, float* y, int m, float* p, float* q, int n) {
        float alpha = 0.0f, beta = 0.0f, gamma = 0.0f;
        for (int j = 0; j < m; ++j) {
            alpha = fmaf(x[j], x[j], alpha);
            beta = fmaf(y[j], y[j], beta);
            gamma = fmaf(x[j], y[j], gamma);
        }
        if (gamma == 0.0f || fabsf(gamma) < sqrtf(alpha * beta) * 2.3841858e-7f) {
            return false;
        }
        const float zeta = (float)((double)(alpha - beta) / (2.0 * (double)gamma));
        const float sign = zeta >= 0.0f ? 1.0f : -1.0f;
        const float t = (float)(sign / ((double)fabsf(zeta) + sqrt(1.0 + (double)zeta * zeta)));
        const float c = (float)(1.0 / sqrt(1.0 + (double)t * t));
        const float s = c * t;
        auto apply = [&](float* a, float* b, int count) {
            for (int j = 0; j < count; ++j) {
                const float u = a[j], v = b[j];
                if (alpha >= beta) {
                    a[j] = c * u + s * v;
                    b[j] = c * v - s * u;
                } else {
                    a[j] = c * v + s * u;
                    b[j] = c * u - s * v;
                }
            }
        };
        apply(x, y, m);
        apply(p, q, n);
        return true;
    }

    std::string mName;
};

class CPUSvdCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        return new CPUSvd(backend, opNameForMessage(op));
    }
};

} // namespace

void registerCPUSvd() {
    static CPUSvdCreator creator;
    CPUBackend::addCreator(OpType_Svd, &creator, kCPUTakesFloat, kOpTakesPlainLayout);
}

} // namespace VostraKVX
