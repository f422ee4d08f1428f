/*
 * Publishes the copy kernels as a variant table with a single record.
 */
#include "backend/cpu/kernels/CopyVariants.hpp"

#include "backend/cpu/kernels/CopyKernels.hpp"

namespace VostraKVX {

// Entries are positional and must follow KVX_COPY_MEMBERS; swapped kernels of equal signature
// would still compile.
static const KernelVariant<CopyKernelSet> kCopyVariants[] = {
    {KVX_VECTOR_LAYER_VARIANT, 0,
     {KVXCopyC4WithStrideFloat, KVXAddC4WithStrideFloat, KVXCopyStrided32, KVXCopyStrided16, KVXCopyStrided8,
      KVXCopyOrBroadcast32, KVXCopyOrBroadcast16, KVXCopyOrBroadcast8}},
};

KVX_KERNEL_FAMILY(CopyKernelSet, KVXCopyFamily, "copy", kCopyVariants)

} // namespace VostraKVX
