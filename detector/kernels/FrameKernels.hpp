#ifndef QUIL_FRAMEKERNELS_HPP
#define QUIL_FRAMEKERNELS_HPP

#include <stddef.h>
#include <stdint.h>

namespace quil {

// The camera frame's per-pixel kernels, one record per variant.
struct FrameKernelSet {
    // Pixels [0, n) of one NV21 row to R, G, B bytes, n a multiple of the
    // kernel's block within width (returned); `chroma` is the row's V,U pairs
    // and holds at least width bytes. The caller converts the rest.
    int (*nv21Row)(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* out);
    // Turns the blocks of `block` x `block` elements of a w x h plane that lie
    // within [0, w / block * block) x [0, h / block * block) clockwise by 90
    // or 270 into dst (h elements per row); the caller turns the rest. A
    // block of 0 turns nothing. Luma has 1-byte elements, chroma V,U pairs.
    void (*turnLuma)(const uint8_t* src, uint8_t* dst, int w, int h, int rotation);
    int lumaBlock;
    void (*turnChroma)(const uint8_t* src, uint8_t* dst, int w, int h, int rotation);
    int chromaBlock;
};

// Processor features a frame variant can need, one bit each. The detector
// sees only the engine's public headers, so it keeps its own variant list.
enum FrameFeature : uint32_t {
    FRAME_FEATURE_NEON = 1u << 0, // aarch64 Advanced SIMD
    FRAME_FEATURE_AVX2 = 1u << 1, // AVX2 together with FMA
};
typedef uint32_t FrameFeatureSet;

struct FrameKernelVariant {
    const char* name;
    FrameFeatureSet needs;
    FrameKernelSet kernels;
};

// The variants best first; the last ("scalar") needs nothing.
struct FrameKernelFamily {
    const FrameKernelVariant* variants;
    size_t count;

    const FrameKernelVariant& generic() const {
        return variants[count - 1];
    }
    // The best variant `features` can run.
    const FrameKernelVariant& select(FrameFeatureSet features) const {
        for (size_t i = 0; i < count; ++i) {
            if ((features & variants[i].needs) == variants[i].needs) {
                return variants[i];
            }
        }
        return generic();
    }
};

const FrameKernelFamily& frameKernelFamily();
// What this processor offers the family (AVX2 from cpuid, NEON on aarch64).
FrameFeatureSet frameKernelFeatures();
// The variant this processor selects, chosen on first use.
const FrameKernelSet& frameKernels();

// An NV21 frame of width x height (positive, even) turned clockwise by 90, 180
// or 270 from src into dst (width x height x 3 / 2 bytes each, apart); any
// other angle copies it. After 90 or 270 the frame is height pixels wide.
void turnNv21(const uint8_t* src, uint8_t* dst, int width, int height, int rotation, const FrameKernelSet& kernels);

int convertNothing(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* out);
void turnNothing(const uint8_t* src, uint8_t* dst, int w, int h, int rotation);

#if defined(__aarch64__)
int nv21RowNeon(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* out);
void turnLumaNeon(const uint8_t* src, uint8_t* dst, int w, int h, int rotation);
void turnChromaNeon(const uint8_t* src, uint8_t* dst, int w, int h, int rotation);
#endif
#if defined(__x86_64__)
int nv21RowAvx2(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* out);
void turnLumaAvx2(const uint8_t* src, uint8_t* dst, int w, int h, int rotation);
void turnChromaAvx2(const uint8_t* src, uint8_t* dst, int w, int h, int rotation);
#endif

} // namespace quil

#endif
