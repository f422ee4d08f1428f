/*
 * Instantiates the Winograd transforms for the generic operation set and chooses among them by
 * tile size. The macros first generate the destination functions and then the tables that point to
 * them; chooseWinoDestUnrollTransform hands those tables to KVXCopyWinoDestRow, which other
 * operation sets reuse with tables of their own. Source transforms are thin wrappers that fix the
 * tile size, and their choosers return null for an unsupported combination.
 */
#include "backend/cpu/kernels/WinogradKernels.hpp"

#include <stdio.h>
#include "backend/cpu/kernels/WinogradTransformImpl.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

void KVXCopyWinoDestRow(WinoDestTransformFn* funcs, int count, int k, int h, const WinoDestTransformFn (*t4)[5],
                        const WinoDestTransformFn (*t6)[7], const WinoDestTransformFn (*t8)[9]) {
    // Clearing first means that an unsupported pair leaves the whole array null, as does the part
    // beyond entry k.
    for (int i = 0; i < count; ++i) {
        funcs[i] = nullptr;
    }
    const WinoDestTransformFn* row = nullptr;
    // h - 2 as unsigned: a negative h fails the range tests too.
    const unsigned hOff = (unsigned)h - 2u;
    // The limits match the table heights: h may be 2 to 7 for k = 8, 2 to 5 for k = 6, and 2 or 3
    // for k = 4. For h = 0 or 1 the subtraction wraps to a huge value, so the two empty table rows
    // are not used.
    if (k == 8 && hOff <= 5u) {
        row = t8[h];
    } else if (k == 6 && hOff <= 3u) {
        row = t6[h];
    } else if (k == 4 && hOff <= 1u) {
        row = t4[h];
    }
    if (row == nullptr) {
        KVX_ERROR("Can not find function for chooseWinoDestUnrollTransform: k:%d, h:%d\n", k, h);
        return;
    }
    // Never more than the caller's array holds.
    for (int j = 0; j <= k && j < count; ++j) {
        funcs[j] = row[j];
    }
}

// The functions must be expanded before the tables that take their addresses. The empty suffix
// gives the generic names.
KVX_WINO_DEST_ALL(PlainOps, )
KVX_WINO_DEST_TABLES()

void chooseWinoDestUnrollTransform(WinoDestTransformFn* funcs, int count, int k, int h) {
    KVXCopyWinoDestRow(funcs, count, k, h, gWinoDestUnrollTransforms4, gWinoDestUnrollTransforms6,
                       gWinoDestUnrollTransforms8);
}

void KVXWinoSourceTransform4x4(const float* src, float* dst, size_t srcCol, size_t dstCol, size_t srcRow,
                               size_t dstRow) {
    WinogradImpl::sourceTransform<PlainOps, 4>(src, dst, srcCol, dstCol, srcRow, dstRow);
}
void KVXWinoSourceTransform6x6(const float* src, float* dst, size_t srcCol, size_t dstCol, size_t srcRow,
                               size_t dstRow) {
    WinogradImpl::sourceTransform<PlainOps, 6>(src, dst, srcCol, dstCol, srcRow, dstRow);
}
void KVXWinoSourceTransform8x8(const float* src, float* dst, size_t srcCol, size_t dstCol, size_t srcRow,
                               size_t dstRow) {
    WinogradImpl::sourceTransform<PlainOps, 8>(src, dst, srcCol, dstCol, srcRow, dstRow);
}
// src is not const because the pack transforms reorder it in place before reading the points.
void KVXWinoSourcePackTransform4x4(float* src, float* dst, size_t stride) {
    WinogradImpl::sourcePackTransform<PlainOps, 4>(src, dst, stride);
}
void KVXWinoSourcePackTransform6x6(float* src, float* dst, size_t stride) {
    WinogradImpl::sourcePackTransform<PlainOps, 6>(src, dst, stride);
}
void KVXWinoSourcePackTransform8x8(float* src, float* dst, size_t stride) {
    WinogradImpl::sourcePackTransform<PlainOps, 8>(src, dst, stride);
}

WinoSourceTransformFn chooseWinoSourceTransform(int k, int w) {
    // Only square tiles have a transform. The choosers of the other operation sets call this one
    // to decide what they accept, so a size added here must be added to their selection as well.
    if (k != w) {
        return nullptr;
    }
    switch (k) {
        case 4:
            return KVXWinoSourceTransform4x4;
        case 6:
            return KVXWinoSourceTransform6x6;
        case 8:
            return KVXWinoSourceTransform8x8;
        default:
            return nullptr;
    }
}

WinoSourcePackTransformFn chooseWinoSourcePackTransform(int k, int w, int ePack, int lPack, int pack) {
    // The pack transform is written for exactly 12 tiles of 4 lanes, 48 floats per point, so other
    // packings are refused.
    if (ePack != 12 || lPack != 1 || pack != 4 || k != w) {
        return nullptr;
    }
    switch (k) {
        case 4:
            return KVXWinoSourcePackTransform4x4;
        case 6:
            return KVXWinoSourcePackTransform6x6;
        case 8:
            return KVXWinoSourcePackTransform8x8;
        default:
            return nullptr;
    }
}

#if defined(__aarch64__)
// Advanced SIMD with fused multiply-add: every 64-bit ARM processor has it.
KVX_WINO_CHOOSERS(FusedOps, Fused)
#endif

} // namespace VostraKVX
