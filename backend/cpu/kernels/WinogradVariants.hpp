/*
 * Declares a record that bundles the Winograd chooser functions, so that one variant supplies them
 * together, and the accessor for the family of such records.
 */
#ifndef VOSTRAKVX_WINOGRADVARIANTS_HPP
#define VOSTRAKVX_WINOGRADVARIANTS_HPP

#include "backend/cpu/kernels/KernelTypes.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

namespace VostraKVX {

// The Winograd transform choosers of the float table, one record per variant.
struct WinogradKernelSet {
    typedef WinoSourcePackTransformFn (*ChooseSourcePackFn)(int k, int w, int ePack, int lPack, int pack);
    typedef WinoSourceTransformFn (*ChooseSourceFn)(int k, int w);
    typedef void (*ChooseDestFn)(WinoDestTransformFn* funcs, int count, int k, int h);
// The one list of members: X is applied to each type and name. The variant table fills records by
// position, so its rows must change along with this order.
#define KVX_WINOGRAD_MEMBERS(X, arg)                                                                     \
    X(arg, ChooseSourcePackFn, chooseWinoSourcePackTransform) X(arg, ChooseSourceFn, chooseWinoSourceTransform) \
    X(arg, ChooseDestFn, chooseWinoDestUnrollTransform)
    KVX_WINOGRAD_MEMBERS(KVX_KERNEL_RECORD_MEMBER, )
};

const KernelFamily<WinogradKernelSet>& KVXWinogradFamily();

} // namespace VostraKVX

#endif
