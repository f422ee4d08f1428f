/*
 * Dense float matrix algebra, mostly in plain scalar loops, with row-wise sums, differences and
 * products handed to the shared matrix kernels. A matrix either owns its memory or is a header
 * over a caller's buffer, and apart from the polynomial product the arithmetic writes into a
 * result that the caller has already shaped. Routines with two tensor operands step through rows
 * by each tensor's own row stride, so matrices with different strides can be combined. The inverse
 * and the larger determinants eliminate on private copies and leave their source untouched. No
 * state is kept between calls.
 */
#include "backend/cpu/convolution/TensorMatrix.hpp"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <memory>
#include <new>
#include <vector>
#include "backend/cpu/kernels/MatrixKernels.hpp"
#include "core/LineLog.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {
namespace Math {

namespace {

inline int rows(const Tensor* m) {
    return m->length(0);
}
inline int cols(const Tensor* m) {
    return m->length(1);
}
// Counted in floats, not bytes, because it indexes the host pointer directly.
inline int rowStride(const Tensor* m) {
    return m->stride(0);
}

} // namespace

// The arguments are width first, while dimension 0 holds the height. With w = 3 and h = 2 the row
// stride is 3, so row 1, column 2 is data[5]. The caller owns the returned header, and data must
// outlive its use.
Tensor* Matrix::createShape(int w, int h, void* data) {
    // A header that never allocates: data is borrowed.
    Tensor* t = new Tensor(2, Tensor::DIMENSION_NCHW);
    t->setLength(0, h);
    t->setLength(1, w);
    t->setStride(0, w);
    t->setStride(1, 1);
    t->buffer().type = halide_type_of<float>();
    t->buffer().host = (uint8_t*)data;
    return t;
}

// The unique_ptr frees the tensor header if the storage check below throws.
Tensor* Matrix::create(int w, int h) {
    std::unique_ptr<Tensor> m(Tensor::create({h, w}, halide_type_of<float>(), nullptr, Tensor::DIMENSION_NCHW));
    // Its callers build transforms while an operator is created, inside the
    // guarded entry points: the failure arrives there as out of memory.
    if (m == nullptr || m->host<float>() == nullptr) {
        throw std::bad_alloc();
    }
    // Ownership passes to the caller here, as a raw pointer.
    return m.release();
}

// Each element is a row-by-column sum built with fused multiply-adds, so every step rounds once. C
// must not overlap A or B, because its elements are stored while later ones still read both
// inputs.
void Matrix::multi(Tensor* C, const Tensor* A, const Tensor* B) {
    const int h = rows(A), e = cols(A), w = cols(B);
    const float* a = A->host<float>();
    const float* b = B->host<float>();
    float* c = C->host<float>();
    const int as = rowStride(A), bs = rowStride(B), cs = rowStride(C);
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < e; ++k) {
                sum = fmaf(a[i * as + k], b[k * bs + j], sum);
            }
            c[i * cs + j] = sum;
        }
    }
}

// All three arrays are packed without row padding, and w counts rows here, unlike in create. The
// value of h selects between two different computations, and in the second A is an output.
void Matrix::multi(float* C, float* A, float* B, int w, int e, int h, bool, bool) {
    if (h != 0) {
        for (int i = 0; i < w; ++i) {
            for (int j = 0; j < h; ++j) {
                float sum = 0.0f;
                for (int k = 0; k < e; ++k) {
                    sum = fmaf(A[i * e + k], B[k * h + j], sum);
                }
                C[i * h + j] = sum;
            }
        }
        return;
    }
    // B B^T is symmetric, so only j <= i is computed and each result is stored on both sides of
    // the diagonal. With B rows {1, 0} and {0.5, 0}, the pair (1, 0) has g = 0.5, which gives A =
    // -0.5 and C = 0.25; the diagonal (1, 1) has g = 0.25, which gives A = 0.75 and C = 0.5625.
    for (int i = 0; i < w; ++i) {
        for (int j = 0; j <= i; ++j) {
            float g = 0.0f;
            for (int k = 0; k < e; ++k) {
                g = fmaf(B[i * e + k], B[j * e + k], g);
            }
            if (i == j) {
                A[i * w + i] = 1.0f - g;
                C[i * w + i] = (1.0f - g) * (1.0f - g);
            } else {
                A[i * w + j] = A[j * w + i] = -g;
                C[i * w + j] = C[j * w + i] = g * g;
            }
        }
    }
}

// The whole array is passed as a single row, so the zero strides are never stepped.
void Matrix::add(float* C, float* A, float* B, int size) {
    KVXMatrixAddFloat(C, A, B, (size_t)size, 0, 0, 0, 1);
}

// B of another dimension count is one row, added to (taken from) every row.
void Matrix::add(Tensor* C, const Tensor* A, const Tensor* B) {
    // A stride of 0 makes the kernel read the same row of B for each row of A. The choice rests on
    // the dimension count alone: a two-dimensional B of one row still uses its own stride and is
    // not repeated.
    const int bStride = B->dimensions() == A->dimensions() ? rowStride(B) : 0;
    KVXMatrixAddFloat(C->host<float>(), A->host<float>(), B->host<float>(), cols(A), rowStride(C), rowStride(A),
                      bStride, rows(A));
}

void Matrix::sub(Tensor* C, const Tensor* A, const Tensor* B) {
    const int bStride = B->dimensions() == A->dimensions() ? rowStride(B) : 0;
    KVXMatrixSubFloat(C->host<float>(), A->host<float>(), B->host<float>(), cols(A), rowStride(C), rowStride(A),
                      bStride, rows(A));
}

// B's own row stride is used here whatever its dimension count, so the one-row form accepted by
// add and sub does not apply.
void Matrix::dot(Tensor* C, const Tensor* A, const Tensor* B) {
    KVXMatrixProductFloat(C->host<float>(), A->host<float>(), B->host<float>(), cols(A), rowStride(C), rowStride(A),
                          rowStride(B), rows(A));
}

// Gauss-Jordan elimination: the row operations that turn work into the identity turn inverse,
// which starts as the identity, into the result. Both are copies, so dst may be src. The result is
// written as n packed rows, so dst needs a row stride of n.
bool Matrix::invert(Tensor* dst, const Tensor* src) {
    const int n = rows(src);
    const int ss = rowStride(src);
    std::vector<float> work((size_t)n * n), inverse((size_t)n * n, 0.0f);
    for (int r = 0; r < n; ++r) {
        ::memcpy(work.data() + (size_t)r * n, src->host<float>() + (size_t)r * ss, (size_t)n * sizeof(float));
        inverse[(size_t)r * n + r] = 1.0f;
    }
    for (int c = 0; c < n; ++c) {
        // The largest remaining entry in the column becomes the pivot, which limits rounding error
        // and avoids a zero divisor where a row swap can help. For {0, 1; 1, 0} the first pivot is
        // 0 until the rows are swapped.
        int pivot = c;
        for (int r = c + 1; r < n; ++r) {
            if (fabsf(work[(size_t)r * n + c]) > fabsf(work[(size_t)pivot * n + c])) {
                pivot = r;
            }
        }
        if (pivot != c) {
            for (int j = 0; j < n; ++j) {
                std::swap(work[(size_t)pivot * n + j], work[(size_t)c * n + j]);
                std::swap(inverse[(size_t)pivot * n + j], inverse[(size_t)c * n + j]);
            }
        }
        // As p has the largest magnitude left in this column, zero means that no remaining row can
        // supply a pivot.
        const float p = work[(size_t)c * n + c];
        if (p == 0.0f) {
            // dst keeps what it held: no half-computed inverse.
            KVX_ERROR("This matrix have no inverse!\n");
            return false;
        }
        const float scale = 1.0f / p;
        for (int j = 0; j < n; ++j) {
            work[(size_t)c * n + j] *= scale;
            inverse[(size_t)c * n + j] *= scale;
        }
        // Rows above and below the pivot are both cleared, so no back substitution is needed
        // afterwards.
        for (int r = 0; r < n; ++r) {
            if (r == c) {
                continue;
            }
            // Saved before the loop, because the step j == c overwrites this entry while later
            // columns still need it.
            const float factor = work[(size_t)r * n + c];
            for (int j = 0; j < n; ++j) {
                work[(size_t)r * n + j] = fmaf(-factor, work[(size_t)c * n + j], work[(size_t)r * n + j]);
                inverse[(size_t)r * n + j] = fmaf(-factor, inverse[(size_t)c * n + j], inverse[(size_t)r * n + j]);
            }
        }
    }
    ::memcpy(dst->host<float>(), inverse.data(), inverse.size() * sizeof(float));
    return true;
}

// The loop bounds come from dst. It does not work in place, since writes would replace elements
// that are still to be read.
void Matrix::transpose(Tensor* dst, const Tensor* src) {
    const int h = rows(dst), w = cols(dst);
    const int ds = rowStride(dst), ss = rowStride(src);
    const float* s = src->host<float>();
    float* d = dst->host<float>();
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            d[i * ds + j] = s[j * ss + i];
        }
    }
}

void Matrix::print(const Tensor* m, const char* head) {
    LineLog log;
    log.text(head);
    log.text("\n");
    int w = 1;
    // Dimensions after the first are flattened into one printed line: a 2 x 3 x 4 tensor gives 2
    // lines of 12 values. They must therefore lie contiguously within a row.
    for (int d = 1; d < m->dimensions(); ++d) {
        w *= m->length(d);
    }
    const float* host = m->host<float>();
    for (int i = 0; i < m->length(0); ++i) {
        const float* row = host + (size_t)i * m->stride(0);
        for (int j = 0; j < w; ++j) {
            log.value("%.7f\t", row[j]);
        }
        log.text("\n");
    }
}

// Each element depends only on its own position, so dst may be src.
void Matrix::mul(Tensor* dst, const Tensor* src, float scale) {
    const int h = rows(src), w = cols(src);
    const int ds = rowStride(dst), ss = rowStride(src);
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            dst->host<float>()[i * ds + j] = src->host<float>()[i * ss + j] * scale;
        }
    }
}

// Scales row i by l[i], which equals multiplying from the left by a diagonal matrix. The factors
// are read contiguously, one for each row of C.
void Matrix::mulPerLine(Tensor* C, const Tensor* A, const Tensor* line) {
    const int h = rows(C), w = cols(C);
    const int cs = rowStride(C), as = rowStride(A);
    const float* l = line->host<float>();
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            C->host<float>()[i * cs + j] = A->host<float>()[i * as + j] * l[i];
        }
    }
}

void Matrix::divPerLine(Tensor* C, const Tensor* A, const Tensor* line) {
    const int h = rows(C), w = cols(C);
    const int cs = rowStride(C), as = rowStride(A);
    const float* l = line->host<float>();
    for (int i = 0; i < h; ++i) {
        float* c = C->host<float>() + (size_t)i * cs;
        const float* a = A->host<float>() + (size_t)i * as;
        int j = 0;
        // Long rows of distinct arrays multiply by the reciprocal in groups of 8.
        if (w >= 8 && (c + w <= a || a + w <= c)) {
            // The rounded reciprocal can differ from a true division in the last bit. Rows divided
            // in place fail the overlap test above and use the division loop throughout.
            const float inv = 1.0f / l[i];
            for (; j + 8 <= w; j += 8) {
                for (int k = 0; k < 8; ++k) {
                    c[j + k] = a[j + k] * inv;
                }
            }
        }
        // Finishes what the groups left: for w = 19 they cover columns 0 to 15 and this loop
        // covers 16 to 18.
        for (; j < w; ++j) {
            c[j] = a[j] / l[i];
        }
    }
}

// Discrete convolution of the coefficients: {1, 2} times {3, 4} gives {3, 10, 8}, with length 2 +
// 2 - 1 = 3. The result is cleared first because its terms accumulate.
std::shared_ptr<Tensor> Matrix::polyMulti(std::shared_ptr<Tensor> A, std::shared_ptr<Tensor> B) {
    const int a = cols(A.get()), b = cols(B.get());
    std::shared_ptr<Tensor> result(create(a + b - 1, 1));
    float* r = result->host<float>();
    ::memset(r, 0, (size_t)(a + b - 1) * sizeof(float));
    const float* pa = A->host<float>();
    const float* pb = B->host<float>();
    for (int i = 0; i < b; ++i) {
        for (int j = 0; j < a; ++j) {
            r[i + j] = fmaf(pa[j], pb[i], r[i + j]);
        }
    }
    return result;
}

float Matrix::matDet(const Tensor* m) {
    const int n = rows(m);
    const float* host = m->host<float>();
    if (n < 1) {
        return 0.0f;
    }
    if (n == 1) {
        return host[0];
    }
    if (n <= 3) {
        // Wrapped diagonals minus wrapped anti-diagonals: the determinant up to 3 x 3.
        const int count = n == 2 ? 1 : n;
        // For n = 2 one diagonal each way gives ad - bc; a second wrapped one would repeat the
        // products with the opposite sign and cancel the result.
        float result = 0.0f;
        for (int i = 0; i < count; ++i) {
            float p = 1.0f;
            for (int r = 0; r < n; ++r) {
                p *= host[r * n + (i + r) % n];
            }
            result += p;
        }
        for (int j = 0; j < count; ++j) {
            float p = 1.0f;
            for (int r = 0; r < n; ++r) {
                // The 2 * n offset keeps the left side of % positive, at least 1 when j and r are
                // both n - 1. For n = 3 and j = 0 the columns run 2, 1, 0.
                p *= host[r * n + (2 * n - 1 - j - r) % n];
            }
            result -= p;
        }
        return result;
    }
    // Larger: elimination with partial pivoting, in double.
    std::vector<double> w(host, host + (size_t)n * n);
    double det = 1.0;
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r) {
            if (fabs(w[(size_t)r * n + c]) > fabs(w[(size_t)pivot * n + c])) {
                pivot = r;
            }
        }
        if (w[(size_t)pivot * n + c] == 0.0) {
            return 0.0f;
        }
        if (pivot != c) {
            for (int j = 0; j < n; ++j) {
                std::swap(w[(size_t)pivot * n + j], w[(size_t)c * n + j]);
            }
            // Each row swap flips the sign of the determinant.
            det = -det;
        }
        const double p = w[(size_t)c * n + c];
        // Once the matrix is triangular, its determinant is the product of the pivots.
        det *= p;
        for (int r = c + 1; r < n; ++r) {
            const double f = w[(size_t)r * n + c] / p;
            for (int j = c; j < n; ++j) {
                w[(size_t)r * n + j] -= f * w[(size_t)c * n + j];
            }
        }
    }
    return (float)det;
}

} // namespace Math
} // namespace VostraKVX
