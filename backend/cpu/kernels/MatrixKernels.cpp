/*
 * Adds, subtracts or multiplies two float matrices element by element, and keeps a lane-wise
 * running maximum. The operation is a template argument, so the public functions are thin bindings
 * of one operation to one of two loops. _matrixC4 handles rows made of whole 4-float blocks;
 * _matrix accepts any width, hands the whole blocks to _matrixC4 and finishes the last columns in
 * scalar code. No state is kept between calls.
 */
#include "backend/cpu/kernels/MatrixKernels.hpp"

#include "backend/cpu/kernels/KVXVectorMath.hpp"

namespace VostraKVX {

namespace {

// An operation supplies two forms that must agree: apply for four lanes and one for a single
// float. _matrix uses both within the same row, so a change to one form alone would make the last
// columns differ from the rest.
struct AddOp {
    static inline Vec::Float4 apply(Vec::Float4 a, Vec::Float4 b) {
        return Vec::add(a, b);
    }
    static inline float one(float a, float b) {
        return a + b;
    }
};
struct SubOp {
    static inline Vec::Float4 apply(Vec::Float4 a, Vec::Float4 b) {
        return Vec::sub(a, b);
    }
    static inline float one(float a, float b) {
        return a - b;
    }
};
struct MulOp {
    static inline Vec::Float4 apply(Vec::Float4 a, Vec::Float4 b) {
        return Vec::mul(a, b);
    }
    static inline float one(float a, float b) {
        return a * b;
    }
};

// widthC4 counts 4-float blocks while the strides count floats, so a dense matrix of 5 blocks per
// row has a stride of 20. Those 5 blocks take one pass of the four-block loop and one of the
// single-block loop. In-place use relies on C starting exactly at A or B with the same stride; a C
// shifted by a few floats would overwrite inputs that are still to be read.
template <typename Op>
void _matrixC4(float* C, const float* A, const float* B, size_t widthC4, size_t cStride, size_t aStride,
               size_t bStride, size_t height) {
    for (size_t y = 0; y < height; ++y) {
        float* c = C + y * cStride;
        const float* a = A + y * aStride;
        const float* b = B + y * bStride;
        size_t x = 0;
        // Four blocks loaded before any store: C may be A or B.
        for (; x + 4 <= widthC4; x += 4) {
            Vec::Float4 a0 = Vec::load(a + 4 * x), a1 = Vec::load(a + 4 * x + 4);
            Vec::Float4 a2 = Vec::load(a + 4 * x + 8), a3 = Vec::load(a + 4 * x + 12);
            Vec::Float4 b0 = Vec::load(b + 4 * x), b1 = Vec::load(b + 4 * x + 4);
            Vec::Float4 b2 = Vec::load(b + 4 * x + 8), b3 = Vec::load(b + 4 * x + 12);
            Vec::store(c + 4 * x, Op::apply(a0, b0));
            Vec::store(c + 4 * x + 4, Op::apply(a1, b1));
            Vec::store(c + 4 * x + 8, Op::apply(a2, b2));
            Vec::store(c + 4 * x + 12, Op::apply(a3, b3));
        }
        for (; x < widthC4; ++x) {
            Vec::store(c + 4 * x, Op::apply(Vec::load(a + 4 * x), Vec::load(b + 4 * x)));
        }
    }
}

template <typename Op>
void _matrix(float* C, const float* A, const float* B, size_t width, size_t cStride, size_t aStride, size_t bStride,
             size_t height) {
    const int w = (int)width;
    // A width of 0 stops here, before the conversion back to size_t below, where a negative w
    // would become a huge count.
    if (w <= 0) {
        return;
    }
    const size_t widthC4 = (size_t)w / 4;
    if (widthC4 > 0) {
        _matrixC4<Op>(C, A, B, widthC4, cStride, aStride, bStride, height);
    }
    // Columns left over after the whole blocks: for width 10, widthC4 is 2 and this loop handles
    // columns 8 and 9 of each row. The block pass has by then finished all rows, but it wrote
    // columns 0 to 7 only, so these inputs are still unchanged when C is A or B.
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = widthC4 * 4; x < (size_t)w; ++x) {
            C[y * cStride + x] = Op::one(A[y * aStride + x], B[y * bStride + x]);
        }
    }
}

} // namespace

void KVXMatrixAddC4Float(float* C, const float* A, const float* B, size_t widthC4, size_t cStride, size_t aStride,
                         size_t bStride, size_t height) {
    _matrixC4<AddOp>(C, A, B, widthC4, cStride, aStride, bStride, height);
}
void KVXMatrixSubC4Float(float* C, const float* A, const float* B, size_t widthC4, size_t cStride, size_t aStride,
                         size_t bStride, size_t height) {
    _matrixC4<SubOp>(C, A, B, widthC4, cStride, aStride, bStride, height);
}
void KVXMatrixProductC4Float(float* C, const float* A, const float* B, size_t widthC4, size_t cStride,
                             size_t aStride, size_t bStride, size_t height) {
    _matrixC4<MulOp>(C, A, B, widthC4, cStride, aStride, bStride, height);
}
void KVXMatrixAddFloat(float* C, const float* A, const float* B, size_t width, size_t cStride, size_t aStride,
                       size_t bStride, size_t height) {
    _matrix<AddOp>(C, A, B, width, cStride, aStride, bStride, height);
}
void KVXMatrixSubFloat(float* C, const float* A, const float* B, size_t width, size_t cStride, size_t aStride,
                       size_t bStride, size_t height) {
    _matrix<SubOp>(C, A, B, width, cStride, aStride, bStride, height);
}
void KVXMatrixProductFloat(float* C, const float* A, const float* B, size_t width, size_t cStride, size_t aStride,
                           size_t bStride, size_t height) {
    _matrix<MulOp>(C, A, B, width, cStride, aStride, bStride, height);
}

// maxC4 is input as well as output: the caller must seed it before the first call, and later calls
// can continue from the stored result. With count 0 neither pointer is touched.
void KVXMaxC4Float(const float* src, float* maxC4, size_t count) {
    if (count == 0) {
        return;
    }
    Vec::Float4 m = Vec::load(maxC4);
    // One count covers two vectors, or 8 floats, so count 3 reads 24 floats from src.
    for (size_t i = 0; i < 2 * count; ++i) {
        m = Vec::max(m, Vec::load(src + 4 * i));
    }
    Vec::store(maxC4, m);
}

} // namespace VostraKVX
