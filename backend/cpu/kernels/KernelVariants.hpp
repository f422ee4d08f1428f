#ifndef VOSTRAKVX_KERNELVARIANTS_HPP
#define VOSTRAKVX_KERNELVARIANTS_HPP

// Kernel families and their variants.
//
// A family is a record of kernels that must be chosen together (for an 8-bit
// GEMM: tile shape, input packer, column sums). Its variant list holds one
// line per implementation, best first, the generic one last:
//     {"name", features it needs, {kernel, kernel, ...}},
// The generic line needs nothing and is named for what it is: the generic
// vector layer (KVX_VECTOR_LAYER_VARIANT: Advanced SIMD on aarch64, SSE2 on
// x86-64) or "scalar" for plain C. Selection takes the first line whose
// features the processor has, so a variant is always whole. The kernel tables
// hold a pointer to the selected record of each family, and
// KVXSelectCPUKernels switches them all; the family's tester
// (tests/support/KernelVariantTesting.hpp: every variant against the generic
// one, a skip naming what the processor lacks) and `kvx_benchmark variants`
// read the same list.
//
// New variant of an existing family:
//   1. write Foo_<isa>.cpp (isa: neon, dotprod, i8mm, avx2, avx512, avx512vnni)
//      beside the generic source; CMake (cmake/Engine.cmake) compiles it only
//      for its architecture, with its flags, and it starts with the `#error`
//      guard of its flag (see ColumnSums_dotprod.cpp). Declare its functions in
//      the family's kernel header. A template it shares with other sources is
//      instantiated over a type of its own (DepthwiseKernelImpl.hpp over each
//      source's operation set), so no copy built with its flags is merged
//      into code that runs on every processor.
//   2. add its line to the family's list in <Family>Variants.cpp, inside the
//      `#if` of its architecture (KVX_KERNELS_ARM64 / KVX_KERNELS_X86_64). A
//      line needing AVX-512 needs AVX2 too.
// New family:
//   1. <Family>Variants.hpp: the record as a member list (KVX_<FAMILY>_MEMBERS,
//      see KVX_KERNEL_RECORD_MEMBER below) and
//      `const KernelFamily<Record>& KVX<Family>Family();`
//   2. <Family>Variants.cpp: the list and KVX_KERNEL_FAMILY(...) defining it.
//   3. for a family of the kernel tables, one line in the table's family list
//      (KVX_CPU_KERNEL_FAMILIES or KVX_CPU_INT8_KERNEL_FAMILIES), which gives
//      the table its record pointer, its fill, an accessor per member and the
//      family's entry in KVXKernelFamilies(); a family outside the tables (cv/'s
//      image family) gets its entry in engine/KernelFamilies.cpp by hand.
//   4. a tester instantiated over the family (kvxtest::VariantTest, see
//      copy_kernels_test.cpp), following the numeric contract in KernelTypes.hpp;
//      KernelVariants.EveryFamilyHasATester fails for a family without one.

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

#if defined(__aarch64__)
#define KVX_KERNELS_ARM64 1
#else
#define KVX_KERNELS_ARM64 0
#endif
#if defined(__x86_64__)
#define KVX_KERNELS_X86_64 1
#else
#define KVX_KERNELS_X86_64 0
#endif

// The name of a last line that runs over the generic vector layer.
#if KVX_KERNELS_ARM64
#define KVX_VECTOR_LAYER_VARIANT "vector_neon"
#else
#define KVX_VECTOR_LAYER_VARIANT "vector_sse2"
#endif

namespace VostraKVX {

struct CPUInfo;

// Processor features a variant can need, one bit each.
enum KVXFeature : uint32_t {
    KVX_FEATURE_NEON = 1u << 0,    // aarch64 Advanced SIMD (every aarch64 processor)
    KVX_FEATURE_FP16 = 1u << 1,    // half-precision arithmetic
    KVX_FEATURE_DOTPROD = 1u << 2, // SDOT/UDOT
    KVX_FEATURE_I8MM = 1u << 3,    // SMMLA/USMMLA
    KVX_FEATURE_AVX2 = 1u << 8,    // AVX2 together with FMA
    KVX_FEATURE_AVX512 = 1u << 9,  // AVX-512 F and BW
    KVX_FEATURE_AVX512VNNI = 1u << 10, // AVX-512 VNNI with VL (8-bit dot products)
};
typedef uint32_t KVXFeatureSet;

// The features a probe record names (NEON on any aarch64 build).
KVXFeatureSet KVXFeaturesOf(const CPUInfo& info);

// This processor's features (the probe's record).
KVXFeatureSet KVXProcessorFeatures();

// The x86-64 bits this processor has: what cpuid reports and the operating
// system saves the registers of; 0 elsewhere. Read by the probe.
KVXFeatureSet KVXProbeX86Features();

// The x86-64 bits from cpuid leaf 1 ECX, leaf 7 (sub-leaf 0) EBX and ECX,
// and XCR0.
KVXFeatureSet KVXX86Features(uint32_t leaf1Ecx, uint32_t leaf7Ebx, uint32_t leaf7Ecx, uint64_t xcr0);

// "neon dotprod ..." for a set; "none" for the empty set (reports of the
// tests and tools: only in the static archive, engine/KernelFamilies.cpp).
std::string KVXFeatureNames(KVXFeatureSet features);

inline bool KVXHasFeatures(KVXFeatureSet have, KVXFeatureSet need) {
    return (have & need) == need;
}

template <typename Kernels>
struct KernelVariant {
    const char* name;
    KVXFeatureSet needs;
    Kernels kernels;
};

template <typename Kernels>
struct KernelFamily {
    const char* name;
    const KernelVariant<Kernels>* variants; // best first; the last needs nothing
    size_t count;

    const KernelVariant<Kernels>& generic() const {
        return variants[count - 1];
    }
    // The best variant `features` can run.
    const KernelVariant<Kernels>& select(KVXFeatureSet features) const {
        for (size_t i = 0; i < count; ++i) {
            if (KVXHasFeatures(features, variants[i].needs)) {
                return variants[i];
            }
        }
        return generic();
    }
};

// A family's record is written once, as a member list
//     #define KVX_FOO_MEMBERS(X, arg) X(arg, FooFn, fooOne) X(arg, FooFn, fooTwo)
// (one X per kernel: its pointer type, then its name); the record's members
// and the kernel tables' accessors are both generated from it.
#define KVX_KERNEL_RECORD_MEMBER(arg, Type, name) Type name;
#define KVX_KERNEL_TABLE_ACCESSOR(record, Type, name) \
    auto name() const {                               \
        return record->name;                          \
    }

// A kernel table's families are one list too,
//     #define KVX_BAR_TABLE_FAMILIES(X) X(FooKernelSet, fooKernels, KVXFooFamily, KVX_FOO_MEMBERS)
// (record, the table's pointer to the selected one, the family, the member
// list), from which the table's pointers, accessors and fill are generated.
#define KVX_KERNEL_TABLE_RECORD(Record, member, family, list) const Record* member = nullptr;
#define KVX_KERNEL_TABLE_ACCESSORS(Record, member, family, list) list(KVX_KERNEL_TABLE_ACCESSOR, member)
#define KVX_KERNEL_TABLE_SELECT(Record, member, family, list) table->member = &family().select(features).kernels;

// Defines `const KernelFamily<Record>& accessor()` over a list named `list`.
#define KVX_KERNEL_FAMILY(Record, accessor, familyName, list)                                  \
    const KernelFamily<Record>& accessor() {                                                   \
        static_assert(sizeof(list) > 0, "a family needs its generic variant");                \
        static const KernelFamily<Record> family = {familyName, list, sizeof(list) / sizeof(list[0])}; \
        return family;                                                                         \
    }

// A family seen without its kernel record, for reports and benchmarks.
struct KernelFamilyInfo {
    struct Variant {
        const char* name;
        KVXFeatureSet needs;
    };
    const char* name;
    std::vector<Variant> variants;
    // Index of the variant `features` selects.
    size_t select(KVXFeatureSet features) const;
};

template <typename Kernels>
KernelFamilyInfo KVXDescribeFamily(const KernelFamily<Kernels>& family) {
    KernelFamilyInfo info;
    info.name = family.name;
    for (size_t i = 0; i < family.count; ++i) {
        info.variants.push_back({family.variants[i].name, family.variants[i].needs});
    }
    return info;
}

// Every family of this build, cv/'s image family included (engine/KernelFamilies.cpp).
std::vector<KernelFamilyInfo> KVXKernelFamilies();

} // namespace VostraKVX

#endif
