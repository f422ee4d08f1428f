/*
 * Gathers the kernel families into one list of plain descriptions, turning each family's typed
 * record into a name plus its variants' names and feature needs, without the kernel pointers.
 */
#include "backend/cpu/kernels/ChannelVariants.hpp"
#include "backend/cpu/kernels/CopyVariants.hpp"
#include "backend/cpu/kernels/DepthwiseVariants.hpp"
#include "backend/cpu/kernels/ElementwiseVariants.hpp"
#include "backend/cpu/kernels/Int8GemmVariants.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"
#include "backend/cpu/kernels/MatMulVariants.hpp"
#include "backend/cpu/kernels/PackVariants.hpp"
#include "backend/cpu/kernels/PoolVariants.hpp"
#include "backend/cpu/kernels/WinogradVariants.hpp"
#include "cv/ImageVariants.hpp"

namespace VostraKVX {

// Every kernel family, one line each, for reports and benchmarks.
std::vector<KernelFamilyInfo> KVXKernelFamilies() {
    // The families have different record types, and KVXDescribeFamily reduces them to one type so
    // they fit in a single vector. It keeps the variant order, best first. Nothing registers
    // itself, so a family left out here is absent from the returned list.
    return {
        KVXDescribeFamily(KVXPackFamily()),
        KVXDescribeFamily(KVXCopyFamily()),
        KVXDescribeFamily(KVXInt8GemmFamily()),
        KVXDescribeFamily(KVXInt8SparseFamily()),
        KVXDescribeFamily(KVXInt8DepthwiseFamily()),
        KVXDescribeFamily(KVXInt8QuantFamily()),
        KVXDescribeFamily(KVXInt8BinaryFamily()),
        KVXDescribeFamily(KVXDepthwiseFamily()),
        KVXDescribeFamily(KVXWinogradFamily()),
        KVXDescribeFamily(KVXMatMulFamily()),
        KVXDescribeFamily(KVXPoolFamily()),
        KVXDescribeFamily(KVXElementwiseFamily()),
        KVXDescribeFamily(KVXImageFamily()),
        KVXDescribeFamily(KVXChannelFamily()),
    };
}

} // namespace VostraKVX
