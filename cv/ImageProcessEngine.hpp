#ifndef VOSTRAKVX_IMAGEPROCESSENGINE_HPP
#define VOSTRAKVX_IMAGEPROCESSENGINE_HPP

#include <memory>
#include <VostraKVX/ImageProcess.hpp>
#include "backend/cpu/kernels/CPUKernelTable.hpp"

namespace VostraKVX {

// Row functions of one conversion, chosen once per resize.
struct ImageProcessState {
    typedef void (*Blitter)(const uint8_t* source, uint8_t* dest, size_t count);
    typedef void (*Sampler)(const uint8_t* source, uint8_t* dest, CV::Point* points, size_t sta, size_t count,
                            size_t capacity, size_t iw, size_t ih, size_t yStride);
    typedef void (*Normaliser)(const uint8_t* source, float* dest, const float* mean, const float* scale,
                               size_t count);

    CV::ImageProcess::Config config;
    int8_t drawMode = 0;
    halide_type_t dstType;
    int32_t srcStride   = 0;
    int32_t dstChannels = 0;
    int32_t oh          = 0;
    int32_t ow          = 0;
    int32_t srcBpp      = 0;
    int32_t ih          = 0;
    int32_t iw          = 0;
    Normaliser normaliser = nullptr;
    Blitter blitter       = nullptr;
    Sampler sampler       = nullptr;
    // Set by a successful resize; cleared by a failed one, so that nothing runs.
    bool ready = false;
};

// The per-pixel work of image conversion: walks the destination row by row in
// runs of at most 512 pixels, samples the source through the matrix, converts
// the format and normalises.
class ImageProcessEngine {
public:
    static const int kRun = 512;

    ImageProcessEngine(const CV::ImageProcess::Config& config, const CPUKernelTable* table);
    ~ImageProcessEngine();
    ImageProcessEngine(const ImageProcessEngine&) = delete;
    ImageProcessEngine& operator=(const ImageProcessEngine&) = delete;

    void setMatrix(const CV::Matrix& matrix);
    // Checks the sizes and chooses the row functions; after an error nothing runs.
    ErrorCode resize(int srcBpp, int iw, int ih, int dstChannels, int ow, int oh, halide_type_t dstType, int stride);
    // The source must hold the rows resize described, dest oh x ow x dstChannels elements.
    ErrorCode execute(const uint8_t* source, int stride, void* dest);
    // As execute, with the 4 float lanes of each destination pixel split into
    // planes instead: lane c < channels into planes + c x planeStride. Needs a
    // resize to 4 float lanes; planeStride is at least oh x ow.
    ErrorCode executePlanar(const uint8_t* source, float* planes, int channels, size_t planeStride);
    void setDraw();
    // The image must be w x h x c bytes as resized; every region is checked first.
    ErrorCode draw(uint8_t* img, int w, int h, int c, const int* regions, int num, const uint8_t* color);

    const ImageProcessState& state() const {
        return *mState;
    }

    uint8_t mFillValue = 0;

private:
    ErrorCode chooseFunctions(bool identity);
    ImageProcessState::Blitter chooseBlitter(int srcFormat, int dstFormat) const;
    ImageProcessState::Sampler chooseSampler(int format, int filter, bool identity) const;
    // Bytes one destination pixel receives from the chosen functions.
    int writtenBytesPerPixel() const;
    void process(const uint8_t* source, uint8_t* dest, uint8_t* scratchA, uint8_t* scratchB, int runsPerRow,
                 int bytesPerElement, const int* regions);

    // Set only while executePlanar runs: the normalised run goes through a
    // scratch buffer into these planes.
    float* mPlanes = nullptr;
    float* mPlaneScratch = nullptr;
    int mPlaneChannels = 0;
    size_t mPlaneStride = 0;

    CV::Matrix mMatrix;
    CV::Matrix mInverse;
    std::unique_ptr<ImageProcessState> mState;
    const CPUKernelTable* mKernelTable;
};

// Bytes per pixel of a source format (0 for the YUV formats and unknown values).
int imageFormatBytes(int format);

} // namespace VostraKVX

#endif
