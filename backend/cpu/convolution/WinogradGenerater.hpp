#ifndef VOSTRAKVX_WINOGRADGENERATER_HPP
#define VOSTRAKVX_WINOGRADGENERATER_HPP

#include <memory>
#include <vector>
#include <VostraKVX/KVXDefine.h>
#include <VostraKVX/Tensor.hpp>

namespace VostraKVX {
namespace Math {

// The transform matrices of a Winograd convolution F(unitY x unitX, kernelY x
// kernelX) over the points 0, 1, -1, 2, -2, ... (times interp) and infinity,
// and the weight transform into the blocked layout the executions multiply.
// Height is direction 0, width direction 1.
class KVX_PUBLIC WinogradGenerater {
public:
    WinogradGenerater(int computeUnit, int kernelSize, float interp, bool dividedInG);
    WinogradGenerater(std::vector<int> computeUnit, std::vector<int> kernelSize, float interp, bool dividedInG);
    ~WinogradGenerater() = default;

    // [alpha^2, ceil(oc / unitCo), ceil(ic / unitCi), unitCi, unitCo]; with
    // alloc a host tensor that owns its memory, else a shape-only one.
    std::shared_ptr<Tensor> allocTransformWeight(const Tensor* source, int unitCi, int unitCo, bool alloc);
    // source: [oc][ic][kernelY][kernelX] floats; cells past ic or oc are zero.
    void transformWeight(const Tensor* dest, const Tensor* source, bool ciFirst);

    std::shared_ptr<Tensor> matrixA() const {
        return mMatrixA;
    }
    std::shared_ptr<Tensor> matrixAT() const {
        return mMatrixAT;
    }
    std::shared_ptr<Tensor> matrixG() const {
        return mMatrixG;
    }
    std::shared_ptr<Tensor> matrixGT() const {
        return mMatrixGT;
    }
    std::shared_ptr<Tensor> matrixB() const {
        return mMatrixB;
    }
    int unitY() const {
        return mUnitY;
    }
    int unitX() const {
        return mUnitX;
    }
    int kernelY() const {
        return mKernelY;
    }
    int kernelX() const {
        return mKernelX;
    }

private:
    std::shared_ptr<Tensor> mMatrixA;
    std::shared_ptr<Tensor> mMatrixAT;
    std::shared_ptr<Tensor> mMatrixG;
    std::shared_ptr<Tensor> mMatrixGT;
    std::shared_ptr<Tensor> mMatrixB;
    int mUnitY, mUnitX, mKernelY, mKernelX;
};

} // namespace Math
} // namespace VostraKVX

#endif
