#ifndef VOSTRAKVX_WINOGRADVARIANTS_HPP
#define VOSTRAKVX_WINOGRADVARIANTS_HPP

#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The Winograd transform choosers of the float table, one record per variant.
struct WinogradKernelSet {
    WinoSourcePackTransformFn (*chooseWinoSourcePackTransform)(int k, int w, int ePack, int lPack, int pack);
    WinoSourceTransformFn (*chooseWinoSourceTransform)(int k, int w);
    void (*chooseWinoDestUnrollTransform)(WinoDestTransformFn* funcs, int count, int k, int h);
};

const KernelFamily<WinogradKernelSet>& KVXWinogradFamily();

} // namespace VostraKVX

#endif
