/*
 * Checks a conversion or draw request, works out the destination's size and layout and hands the
 * pixel work to the ImageProcessEngine it owns. A conversion calls resize on the engine, which
 * picks the pixel functions, and then an execute call that relies on that choice. A tensor
 * destination takes one of three routes: float planes written directly, memory written in place,
 * or a staging tensor that is then copied to a device or converted to NCHW. The engine keeps state
 * between the two steps, so one object can't serve two threads at once.
 */
#include <VostraKVX/ImageProcess.hpp>

#include <stdio.h>
#include <memory>
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/Backend.hpp"
#include "core/TensorUtils.hpp"
#include "cv/ImageProcessEngine.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {
namespace CV {

struct ImageProcessPrivate {
    ImageProcess::Config config;
    std::unique_ptr<ImageProcessEngine> engine;
};

ImageProcess::ImageProcess(const Config& config) {
    ensureEngineRegistered();
    mInside = new ImageProcessPrivate;
    mInside->config = config;
    mInside->engine.reset(new ImageProcessEngine(config, KVXGetCPUKernelTable()));
}

ImageProcess::~ImageProcess() {
    delete mInside;
}

ImageProcess* ImageProcess::create(const Config& config, const Tensor* dstTensor) {
    return new ImageProcess(config);
}

ImageProcess* ImageProcess::create(ImageFormat sourceFormat, ImageFormat destFormat, const float* means,
                                   int meanCount, const float* normals, int normalCount, const Tensor* dstTensor) {
    Config config;
    config.srcFormat = sourceFormat;
    config.dstFormat = destFormat;
    // A null array leaves the Config defaults in place, and a short one leaves the rest: a count
    // of 3 sets entries 0 to 2 and keeps entry 3. Entries past the fourth are ignored.
    if (means != nullptr) {
        for (int i = 0; i < meanCount && i < 4; ++i) {
            config.mean[i] = means[i];
        }
    }
    if (normals != nullptr) {
        for (int i = 0; i < normalCount && i < 4; ++i) {
            config.scale[i] = normals[i];
        }
    }
    return new ImageProcess(config);
}

void ImageProcess::destroy(ImageProcess* process) {
    delete process;
}

void ImageProcess::setMatrix(const Matrix& matrix) {
    mInside->engine->setMatrix(matrix);
}

Tensor* ImageProcess::createImageTensor(halide_type_t type, int w, int h, int bpp, void* p) {
    return Tensor::create({1, h, w, bpp}, type, p, Tensor::DIMENSION_NHWC);
}

ErrorCode ImageProcess::convert(const uint8_t* source, int iw, int ih, int stride, Tensor* dest) {
    if (source == nullptr || dest == nullptr) {
        KVX_ERROR("null dest or source for image process\n");
        return ERROR_INPUT_DATA;
    }
    auto describe = TensorUtils::getDescribe(dest);
    Backend* backend = TensorUtils::getDescribeOrigin(dest)->backend;
    // A tensor without a backend has to bring its own buffer; with a backend the memory is tested
    // later, once the route is known.
    if (backend == nullptr && dest->host<void>() == nullptr) {
        KVX_ERROR("Invalid Tensor, the session may not be ready\n");
        return ERROR_INPUT_DATA;
    }
    if (dest->dimensions() != 4) {
        KVX_ERROR("Image process: the destination needs 4 dimensions, not %d\n", dest->dimensions());
        return ERROR_INPUT_DATA;
    }
    const auto& buf = dest->buffer();
    const bool nhwc = dest->getDimensionType() == Tensor::DIMENSION_NHWC;
    const int ow = nhwc ? buf.dim[2].extent : buf.dim[3].extent;
    const int oh = nhwc ? buf.dim[1].extent : buf.dim[2].extent;
    const int channels = nhwc ? buf.dim[3].extent : buf.dim[1].extent;
    const auto format = describe->format;

    auto engine = mInside->engine.get();
    engine->mFillValue = mFillValue;
    // One float image of up to 4 channels into host NCHW memory: each run's
    // 4 lanes per pixel go straight into the planes, as the packed staging
    // tensor and its layout conversion would put them.
    const bool onHost = backend == nullptr || backend->type() == FORWARD_CPU;
    const auto type = dest->getType();
    // The pixel count must fit 31 bits because process passes the plane distance as an int32_t.
    // The byte test keeps the planes inside the tensor: 224 x 224 x 3 floats need 602112 bytes.
    if (onHost && format == KVX_DATA_FORMAT_NCHW && type.code == halide_type_float && type.bits == 32 &&
        buf.dim[0].extent == 1 && channels >= 1 && channels <= 4 && ow > 0 && oh > 0 &&
        (uint64_t)ow * oh <= 0x7fffffffu && dest->host<void>() != nullptr &&
        (uint64_t)ow * oh * channels * sizeof(float) <= dest->usize()) {
        // Asks for 4 channels whatever the tensor has, since executePlanar works from 4-lane
        // pixels and unpacks the first channels of them.
        auto code = engine->resize(imageFormatBytes(mInside->config.srcFormat), iw, ih, 4, ow, oh, type, stride);
        if (code != ERROR_NONE) {
            return code;
        }
        return engine->executePlanar(source, dest->host<float>(), channels, (size_t)ow * oh);
    }

    std::unique_ptr<Tensor> staging;
    enum { WRITE_IN_PLACE, COPY_TO_DEVICE, CONVERT_LAYOUT } writeBack = WRITE_IN_PLACE;
    Tensor* target = dest;
    if (backend != nullptr && backend->type() != FORWARD_CPU) {
        // Device memory is not written directly: one packed image is built on the host and copied
        // over at the end.
        staging.reset(Tensor::create({1, channels, oh, ow}, dest->getType(), nullptr, Tensor::DIMENSION_NC4HW4));
        writeBack = COPY_TO_DEVICE;
    } else if (format == KVX_DATA_FORMAT_NCHW) {
        // NCHW requests that the planar route turned down, such as 8-bit elements or more than one
        // batch, land here. The staging tensor takes the full shape, so the later conversion works
        // between tensors of equal shape.
        staging.reset(Tensor::create(dest->shape(), dest->getType(), nullptr, Tensor::DIMENSION_NC4HW4));
        writeBack = CONVERT_LAYOUT;
    } else if (format != KVX_DATA_FORMAT_NHWC && format != KVX_DATA_FORMAT_NC4HW4) {
        KVX_ERROR("Image process: destination layout %d is not NCHW, NHWC or NC4HW4\n", (int)format);
        return ERROR_INPUT_DATA;
    }
    if (writeBack != WRITE_IN_PLACE) {
        if (staging == nullptr || staging->host<void>() == nullptr) {
            KVX_ERROR("Image process: can't allocate the staging tensor\n");
            return ERROR_OUT_OF_MEMORY;
        }
        target = staging.get();
    }
    if (target->host<void>() == nullptr) {
        KVX_ERROR("Invalid Tensor, the session may not be ready\n");
        return ERROR_INPUT_DATA;
    }
    // Packed memory holds 4 lanes per pixel even for fewer channels, so 3 float channels of 10 x
    // 10 pixels need 10 * 10 * 4 * 4 = 1600 bytes.
    const bool packed = TensorUtils::getDescribe(target)->format == KVX_DATA_FORMAT_NC4HW4;
    const int dstChannels = packed ? 4 : channels;
    // The engine writes the first image: it must fit in the tensor's memory.
    const int bytes = (target->getType().bits + 7) / 8;
    const uint64_t needed = (uint64_t)(ow > 0 ? ow : 0) * (uint64_t)(oh > 0 ? oh : 0) * dstChannels * bytes;
    if (channels <= 0 || needed > target->usize()) {
        KVX_ERROR("Image process: the destination of %d x %d x %d holds fewer than %llu bytes\n", ow, oh, channels,
               (unsigned long long)needed);
        return ERROR_INPUT_DATA;
    }
    auto code = engine->resize(imageFormatBytes(mInside->config.srcFormat), iw, ih, dstChannels, ow, oh,
                               target->getType(), stride);
    if (code != ERROR_NONE) {
        return code;
    }
    code = engine->execute(source, stride, target->host<void>());
    if (code != ERROR_NONE) {
        return code;
    }
    if (writeBack == COPY_TO_DEVICE) {
        if (!dest->copyFromHostTensor(target)) {
            KVX_ERROR("Image process: can't copy the result into the destination tensor\n");
            return ERROR_INPUT_DATA;
        }
    } else if (writeBack == CONVERT_LAYOUT) {
        // The engine's host copy converts the layout (and says why it failed).
        if (!KVXCPUCopyBuffer(target, dest)) {
            KVX_ERROR("Image process: can't convert the result into the destination's layout\n");
            return ERROR_NOT_SUPPORTED;
        }
    }
    return ERROR_NONE;
}

ErrorCode ImageProcess::convert(const uint8_t* source, int iw, int ih, int stride, void* dest, int ow, int oh,
                                int outputBpp, int outputStride, halide_type_t type) {
    if (source == nullptr || dest == nullptr) {
        KVX_ERROR("null dest or source for image process\n");
        return ERROR_INPUT_DATA;
    }
    // Zero asks for the destination format's own size, 3 for RGB. The value goes to resize as a
    // channel count, so it stays 3 for floats too, where a pixel takes 12 bytes.
    if (outputBpp == 0) {
        outputBpp = imageFormatBytes(mInside->config.dstFormat);
    }
    auto engine = mInside->engine.get();
    engine->mFillValue = mFillValue;
    auto code =
        engine->resize(imageFormatBytes(mInside->config.srcFormat), iw, ih, outputBpp, ow, oh, type, stride);
    if (code != ERROR_NONE) {
        return code;
    }
    return engine->execute(source, stride, dest);
}

// Draw mode stays on across resize, and both execute calls refuse it, so an object set to draw no
// longer converts.
void ImageProcess::setDraw() {
    mInside->engine->setDraw();
}

ErrorCode ImageProcess::draw(uint8_t* img, int w, int h, int c, const int* regions, int num,
                             const uint8_t* color) {
    auto engine = mInside->engine.get();
    std::vector<int> copied;
    if (regions != nullptr && num > 0) {
        copied.assign(regions, regions + (size_t)num * 3);
    }
    // Source and destination share one size and pixel width because drawing writes into the image
    // itself; stride 0 stands for rows without padding.
    auto code = engine->resize(c, w, h, c, w, h, halide_type_of<uint8_t>(), 0);
    if (code != ERROR_NONE) {
        return code;
    }
    // An empty list becomes null, which the engine accepts for num 0 and rejects for a positive
    // num.
    return engine->draw(img, w, h, c, copied.empty() ? nullptr : copied.data(), num, color);
}

} // namespace CV
} // namespace VostraKVX
