// The Winograd transforms with 128-bit VEX and FMA3; built with -mavx2 -mfma
// and chosen only when the processor has both.

#include "backend/cpu/kernels/WinogradKernels.hpp"

#if !defined(__x86_64__) || !defined(__AVX2__) || !defined(__FMA__)
#error "WinogradKernels_avx2.cpp is built with -mavx2 -mfma only"
#endif
#include "backend/cpu/kernels/WinogradTransformImpl.hpp"

namespace VostraKVX {

KVX_WINO_DEST_ALL(Avx2Ops, Avx2)
KVX_WINO_DEST_TABLES(Avx2)

void chooseWinoDestUnrollTransformAvx2(WinoDestTransformFn* funcs, int count, int k, int h) {
    KVXCopyWinoDestRow(funcs, count, k, h, gWinoDestUnrollTransforms4Avx2, gWinoDestUnrollTransforms6Avx2,
                       gWinoDestUnrollTransforms8Avx2);
}

template <int K>
static void _sourceAvx2(const float* src, float* dst, size_t srcCol, size_t dstCol, size_t srcRow, size_t dstRow) {
    WinogradImpl::sourceTransform<Avx2Ops, K>(src, dst, srcCol, dstCol, srcRow, dstRow);
}
template <int K>
static void _sourcePackAvx2(float* src, float* dst, size_t stride) {
    WinogradImpl::sourcePackTransform<Avx2Ops, K>(src, dst, stride);
}

WinoSourceTransformFn chooseWinoSourceTransformAvx2(int k, int w) {
    if (chooseWinoSourceTransform(k, w) == nullptr) {
        return nullptr;
    }
    return k == 4 ? _sourceAvx2<4> : (k == 6 ? _sourceAvx2<6> : _sourceAvx2<8>);
}

WinoSourcePackTransformFn chooseWinoSourcePackTransformAvx2(int k, int w, int ePack, int lPack, int pack) {
    if (chooseWinoSourcePackTransform(k, w, ePack, lPack, pack) == nullptr) {
        return nullptr;
    }
    return k == 4 ? _sourcePackAvx2<4> : (k == 6 ? _sourcePackAvx2<6> : _sourcePackAvx2<8>);
}

} // namespace VostraKVX
