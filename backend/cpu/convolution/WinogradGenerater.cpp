/*
 * Builds the Winograd matrices A, B and G for a given unit and kernel size and applies G to
 * convolution weights. The constructor derives all matrices from one list of interpolation points,
 * so they fit together only as a set. allocTransformWeight then shapes a blocked tensor by alpha
 * positions squared, and transformWeight fills it kernel by kernel.
 */
#include "backend/cpu/convolution/WinogradGenerater.hpp"

#include <math.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/convolution/TensorMatrix.hpp"

namespace VostraKVX {
namespace Math {

namespace {

// Gives w columns and h rows, all zero; callers rely on this and write just the nonzero entries.
std::shared_ptr<Tensor> matrix(int w, int h) {
    std::shared_ptr<Tensor> m(Matrix::create(w, h));
    ::memset(m->host<float>(), 0, (size_t)w * h * sizeof(float));
    return m;
}

// Also serves as the constant polynomial 1 that the Lagrange loop starts from.
std::shared_ptr<Tensor> identity1() {
    auto m = matrix(1, 1);
    m->host<float>()[0] = 1.0f;
    return m;
}

// m rows of alpha columns: a[x]^y over the n finite points, then the
// infinity column (1 in the last row only).
std::shared_ptr<Tensor> powerMatrix(const std::vector<float>& a, int m, int alpha) {
    const int n = alpha - 1;
    auto p = matrix(alpha, m);
    float* host = p->host<float>();
    for (int y = 0; y < m; ++y) {
        for (int x = 0; x < n; ++x) {
            // For points 0, 1, -1 with m = 2 and alpha = 4, the rows become 1 1 1 0 and 0 1 -1 1.
            host[y * alpha + x] = powf(a[x], (float)y);
        }
        host[y * alpha + n] = y == m - 1 ? 1.0f : 0.0f;
    }
    host[0] = 1.0f;
    return p;
}

std::shared_ptr<Tensor> transposed(const std::shared_ptr<Tensor>& m) {
    auto t = matrix(m->length(0), m->length(1));
    Matrix::transpose(t.get(), m.get());
    return t;
}

} // namespace

WinogradGenerater::WinogradGenerater(int computeUnit, int kernelSize, float interp, bool dividedInG)
    : WinogradGenerater(std::vector<int>{computeUnit, computeUnit}, std::vector<int>{kernelSize, kernelSize}, interp,
                        dividedInG) {
}

// For unit 2 and kernel 3, alpha is 4, the finite points are 0, 1, -1, and f is 1, 2, 2, 1 once
// the sign of f[0] is turned.
WinogradGenerater::WinogradGenerater(std::vector<int> computeUnit, std::vector<int> kernelSize, float interp,
                                     bool dividedInG) {
    mUnitY = computeUnit[0], mUnitX = computeUnit[1];
    mKernelY = kernelSize[0], mKernelX = kernelSize[1];
    const int alpha = std::max(mUnitY + mKernelY, mUnitX + mKernelX) - 1;
    const int n = alpha - 1;
    // Points 0, 1, -1, 2, -2, ... times interp; a[n] is never read.
    std::vector<float> a(alpha, 0.0f);
    for (int i = 0; i + 1 < alpha; ++i) {
        const float s = (i % 2 == 0) ? 1.0f : -1.0f;
        a[i + 1] = s * (float)(i / 2 + 1) * interp;
    }
    // f[x]: the product of a[x] - a[i] over the other finite points; only f[0]
    // has its sign turned.
    std::vector<float> f(alpha, 1.0f);
    for (int x = 0; x < n; ++x) {
        float p = 1.0f;
        for (int i = 0; i < n; ++i) {
            if (i != x) {
                p *= a[x] - a[i];
            }
        }
        f[x] = p;
    }
    // The turned sign is harmless because G is divided and B multiplied by the same f, so it
    // cancels.
    if (f[0] < 0.0f) {
        f[0] = -f[0];
    }
    std::shared_ptr<Tensor> fLine(Matrix::createShape(alpha, 1, f.data()));

    if (mUnitY > 1) {
        mMatrixA = transposed(powerMatrix(a, mUnitY, alpha));
        mMatrixG = transposed(powerMatrix(a, mKernelY, alpha));
        // Row x of G belongs to point x, so dividing per line applies f[x] to the right point.
        if (dividedInG) {
            Matrix::divPerLine(mMatrixG.get(), mMatrixG.get(), fLine.get());
        }
    } else {
        mMatrixA = identity1();
        mMatrixG = identity1();
    }
    if (mUnitX > 1) {
        mMatrixAT = powerMatrix(a, mUnitX, alpha);
        mMatrixGT = powerMatrix(a, mKernelX, alpha);
        if (dividedInG) {
            // In the transposed G the points run along the columns, hence the detour through a
            // transpose to divide per line.
            auto t = transposed(mMatrixGT);
            Matrix::divPerLine(t.get(), t.get(), fLine.get());
            Matrix::transpose(mMatrixGT.get(), t.get());
        }
    } else {
        mMatrixAT = identity1();
        mMatrixGT = identity1();
    }

    // Lagrange part: row k holds prod_{i != k} (x - a[i]) / prod_{i != k} (a[k] - a[i]).
    auto lc = matrix(n, n);
    for (int k = 0; k < n; ++k) {
        std::shared_ptr<Tensor> poly = identity1();
        float d = 1.0f;
        for (int i = 0; i < n; ++i) {
            if (i == k) {
                continue;
            }
            // The factor x - a[i], lowest power first. After n - 1 factors poly has n
            // coefficients.
            auto factor = matrix(2, 1);
            factor->host<float>()[0] = -a[i];
            factor->host<float>()[1] = 1.0f;
            poly = Matrix::polyMulti(poly, factor);
            d *= a[k] - a[i];
        }
        for (int j = 0; j < n; ++j) {
            // Here d keeps its true sign, also for k = 0, unlike f.
            lc->host<float>()[k * n + j] = poly->host<float>()[j] / d;
        }
    }
    auto l = transposed(lc);
    auto t = matrix(alpha, n);
    for (int j = 0; j < n; ++j) {
        t->host<float>()[j * alpha + j] = 1.0f;
        // The extra column makes the last column of B the coefficients of the product of all x -
        // a[i]; for points 0, 1, -1 that is x^3 - x, or 0 -1 0 1.
        t->host<float>()[j * alpha + n] = -powf(a[j], (float)n);
    }
    auto bt = matrix(alpha, n);
    Matrix::multi(bt.get(), l.get(), t.get());
    auto b = matrix(alpha, alpha);
    ::memcpy(b->host<float>(), bt->host<float>(), (size_t)n * alpha * sizeof(float));
    b->host<float>()[n * alpha + n] = 1.0f;
    // Scaling column x of B by f[x] makes up for the division in G. For the example, column 1
    // changes from 0, 1/2, 1/2, 0 to 0, 1, 1, 0.
    if (dividedInG) {
        auto bT = transposed(b);
        Matrix::mulPerLine(bT.get(), bT.get(), fLine.get());
        Matrix::transpose(b.get(), bT.get());
    }
    mMatrixB = b;
}

// Channel counts are rounded up to whole blocks, so 6 input channels with unitCi = 4 take 2.
// Without alloc the tensor has a shape but no host memory.
std::shared_ptr<Tensor> WinogradGenerater::allocTransformWeight(const Tensor* source, int unitCi, int unitCo,
                                                                bool alloc) {
    const int oc = source->length(0);
    const int ic = source->getDimensionType() == Tensor::DIMENSION_NHWC ? source->length(3) : source->length(1);
    const int ciC = (ic + unitCi - 1) / unitCi, coC = (oc + unitCo - 1) / unitCo;
    const std::vector<int> shape = {mMatrixB->length(0) * mMatrixB->length(1), coC, ciC, unitCi, unitCo};
    if (alloc) {
        return std::shared_ptr<Tensor>(
            Tensor::create(shape, halide_type_of<float>(), nullptr, Tensor::DIMENSION_NHWC));
    }
    return std::shared_ptr<Tensor>(Tensor::createDevice(shape, halide_type_of<float>(), Tensor::DIMENSION_NHWC));
}

// Expects the source as oc, ic, kernel rows, kernel columns, and writes through dest although it
// is const.
void WinogradGenerater::transformWeight(const Tensor* dest, const Tensor* source, bool ciFirst) {
    const int oc = source->length(0), ic = source->length(1);
    const int unitCi = dest->length(3), unitCo = dest->length(4);
    const int alpha = mMatrixB->length(0);
    float* out = dest->host<float>();
    // The loops write real channels alone, so the padding slots of incomplete blocks must be
    // zeroed here.
    if (ic % unitCi != 0 || oc % unitCo != 0) {
        ::memset(out, 0, dest->usize());
    }
    auto m1 = matrix(mKernelX, alpha);
    auto m2 = matrix(alpha, alpha);
    const float* weights = source->host<float>();
    const int kernelSize = mKernelY * mKernelX;
    const int positionStride = dest->stride(0), coStride = dest->stride(1), ciStride = dest->stride(2);
    for (int oz = 0; oz < oc; ++oz) {
        for (int sz = 0; sz < ic; ++sz) {
            std::unique_ptr<Tensor> k(
                Matrix::createShape(mKernelX, mKernelY, (void*)(weights + ((size_t)oz * ic + sz) * kernelSize)));
            // G times the kernel transforms the vertical axis, and the product with the transposed
            // G the horizontal one.
            Matrix::multi(m1.get(), mMatrixG.get(), k.get());
            Matrix::multi(m2.get(), m1.get(), mMatrixGT.get());
            // With unitCi = 4, unitCo = 8, oz = 9 and sz = 6, the cell is 1 * 4 + 2 = 6 if ciFirst
            // is set, and 2 * 8 + 1 = 17 otherwise.
            const int cell = ciFirst ? (oz % unitCo) * unitCi + sz % unitCi : (sz % unitCi) * unitCo + oz % unitCo;
            float* base = out + (oz / unitCo) * coStride + (sz / unitCi) * ciStride + cell;
            const float* values = m2->host<float>();
            for (int p = 0; p < alpha * alpha; ++p) {
                // The values of one kernel are scattered so that all channels of a position lie
                // together, ready to be one matrix operand.
                base[p * positionStride] = values[p];
            }
        }
    }
}

} // namespace Math
} // namespace VostraKVX
