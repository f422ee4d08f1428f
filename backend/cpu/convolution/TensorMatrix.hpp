#ifndef VOSTRAKVX_TENSORMATRIX_HPP
#define VOSTRAKVX_TENSORMATRIX_HPP

#include <memory>
#include <VostraKVX/KVXDefine.h>
#include <VostraKVX/Tensor.hpp>

namespace VostraKVX {
namespace Math {

// Two-dimensional float tensors as matrices (the convolutions' algebra, not the
// image transform CV::Matrix): dimension 0 the rows (its stride
// the row stride), dimension 1 the columns. Shapes are the caller's to match.
class KVX_PUBLIC Matrix {
public:
    // h x w over data (not owned) / owning its memory; linear layout.
    static Tensor* createShape(int w, int h, void* data = nullptr);
    static Tensor* create(int w, int h);

    static void multi(Tensor* C, const Tensor* A, const Tensor* B);
    // h != 0: C (w x h) = A (w x e) B (e x h); h == 0: A = I - B B^T and C
    // its element-wise square (B being w rows of e). The flags are not read.
    static void multi(float* C, float* A, float* B, int w, int e, int h, bool transposeA = false,
                      bool transposeB = false);
    static void add(float* C, float* A, float* B, int size);
    // B of another dimension count is one row added to every row of A.
    static void add(Tensor* C, const Tensor* A, const Tensor* B);
    static void sub(Tensor* C, const Tensor* A, const Tensor* B);
    static void dot(Tensor* C, const Tensor* A, const Tensor* B);
    // dst = src^-1; false (after a message, dst unchanged) when src is singular.
    static bool invert(Tensor* dst, const Tensor* src);
    static void transpose(Tensor* dst, const Tensor* src);
    static void print(const Tensor* m, const char* head = "Matrix:");
    static void mul(Tensor* dst, const Tensor* src, float scale);
    static void mulPerLine(Tensor* C, const Tensor* A, const Tensor* line);
    static void divPerLine(Tensor* C, const Tensor* A, const Tensor* line);
    // Coefficients in ascending powers, one row each.
    static std::shared_ptr<Tensor> polyMulti(std::shared_ptr<Tensor> A, std::shared_ptr<Tensor> B);
    static float matDet(const Tensor* m);
};

} // namespace Math
} // namespace VostraKVX

#endif
