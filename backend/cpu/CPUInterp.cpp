/*
 * Resizes the planes of a packed image by nearest, bilinear or cubic sampling, for float or 8-bit
 * data. onResize turns the scales and offsets into tables of source indices and fractions and
 * reserves line buffers sized by thread count; onExecute picks the sampler by resizeType. Float
 * data is sampled in its own blocks of four channels, while 8-bit data is first regrouped into
 * blocks of 8 or 16 and regrouped back afterwards. The bilinear and cubic paths resample source
 * rows horizontally into a few cached lines, then blend those lines vertically into each output
 * row. The tables and buffers belong to one set of shapes, so new shapes need a new onResize.
 */
#include "backend/cpu/CPUInterp.hpp"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUOpRegistry.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/PackKernels.hpp"
#include "backend/cpu/kernels/ResizeKernels.hpp"
#include "core/TensorUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// The table and line tensors start with four dimensions and no memory; _reshape1D gives them their
// real shape once the output size is known. The parameters are copied, so the table is not needed
// after construction.
CPUInterp::CPUInterp(Backend* backend, const InterpParam* param, const char* name)
    : Execution(backend), mName(name != nullptr ? name : ""), mWidthPosition(4), mWidthFactor(4),
      mHeightPosition(4), mHeightFactor(4), mLineBuffer(4) {
    widthScale   = param->widthScale();
    heightScale  = param->heightScale();
    widthOffset  = param->widthOffset();
    heightOffset = param->heightOffset();
    resizeType   = param->resizeType();
}

CPUInterp::~CPUInterp() = default;

// Turns t into a flat array of count elements and acquires its memory. Type, length and layout are
// set first because they determine how much is acquired. Returns false when the backend cannot
// supply it.
static bool _reshape1D(Backend* backend, Tensor& t, int count, halide_type_t type, Backend::StorageType storage) {
    t.buffer().dimensions = 1;
    t.buffer().type       = type;
    t.setLength(0, count);
    TensorUtils::getDescribe(&t)->format = KVX_DATA_FORMAT_NCHW;
    TensorUtils::setLinearLayout(&t);
    return backend->onAcquireBuffer(&t, storage);
}

// The source pixel and fraction of output coordinate o along one axis.
static inline void _linearSource(int o, float scale, float offset, int& x0, float& t) {
    // With scale 0.5 and offset -0.25, o = 0 gives x = -0.25, so x0 = -1 and t = 0.75; o = 1 gives
    // x0 = 0 and t = 0.25. Flooring instead of truncating keeps the fraction from going negative
    // left of the first pixel, but x0 itself can lie outside the image, so callers clamp it.
    const float x = fmaf((float)o, scale, offset);
    const float f = floorf(x);
    x0            = (int)f;
    t             = x - f;
}

ErrorCode CPUInterp::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto backend = _backend();
    auto input   = inputs[0];
    auto output  = outputs[0];
    // Dropping the old buffers also leaves both pointers null for float data, which the release at
    // the end of this method tests.
    mTempInput.reset();
    mTempOutput.reset();
    mInt8 = cpuIsInt8(input);
    if (mInt8 != cpuIsInt8(output)) {
        KVX_ERROR("Interp \"%s\": input and output must both be 8-bit or both float\n", mName.c_str());
        return ERROR_NOT_SUPPORTED;
    }
    const int inW = input->width(), inH = input->height();
    const int outW = output->width(), outH = output->height();
    const int threads = backend->runtime()->threadNumber();
    // Remembered for onExecute, which then returns before touching tables that were not built.
    // This test precedes the one on the input, so an empty output is accepted even when the input
    // is empty too.
    mEmpty = cpuElementCount(output) == 0;
    if (mEmpty) {
        return ERROR_NONE;
    }
    if (cpuElementCount(input) == 0) {
        KVX_ERROR("Interp \"%s\": an empty input has no pixels to sample\n", mName.c_str());
        return ERROR_INVALID_VALUE;
    }
    if (mInt8) {
        // Channels per block for the 8-bit samplers; onExecute repeats the same rule, and the two
        // must agree. 20 channels round up to 24 with P = 8 and to 32 with P = 16.
        const int P = (resizeType == 3 || resizeType == 4) ? 16 : 8;
        const int C = input->channel();
        const int cUp = (C + P - 1) / P * P;
        // The NHWC shape only serves to reserve enough bytes. The samplers address this memory
        // block by block, as [blocks][batch][height][width][P], which has the same total size.
        mTempInput.reset(Tensor::createDevice<int8_t>({input->batch(), inH, inW, cUp}, Tensor::DIMENSION_NHWC));
        mTempOutput.reset(
            Tensor::createDevice<int8_t>({output->batch(), outH, outW, cUp}, Tensor::DIMENSION_NHWC));
        if (!const_cast<CPUBackend*>(backend)->onAcquireBuffer(mTempInput.get(), Backend::STORAGE_DYNAMIC) ||
            !const_cast<CPUBackend*>(backend)->onAcquireBuffer(mTempOutput.get(), Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        auto inQuant  = TensorUtils::getQuantInfo(input);
        auto outQuant = TensorUtils::getQuantInfo(output);
        // The zero points go to the sampling and line kernels; the two limits are used only by the
        // 8-bit cubic line kernel.
        mInputZero    = (int8_t)(int)inQuant[1];
        mOutputZero   = (int8_t)(int)outQuant[1];
        mOutputMin    = (int64_t)outQuant[2];
        mOutputMax    = (int64_t)outQuant[3];
    }
    if (resizeType == 2) {
        auto bn = const_cast<CPUBackend*>(backend);
        // The tables are filled here and read on each run, so they take static storage; the line
        // buffer holds nothing between runs and is dynamic.
        if (!_reshape1D(bn, mWidthPosition, 2 * outW, halide_type_of<int32_t>(), Backend::STORAGE_STATIC) ||
            !_reshape1D(bn, mWidthFactor, outW, halide_type_of<float>(), Backend::STORAGE_STATIC) ||
            !_reshape1D(bn, mHeightPosition, 2 * outH, halide_type_of<int32_t>(), Backend::STORAGE_STATIC) ||
            !_reshape1D(bn, mHeightFactor, outH, halide_type_of<float>(), Backend::STORAGE_STATIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        // Stores two neighbours and a fraction per output coordinate. With 4 source pixels, x =
        // 3.25 gives neighbours 3 and 4, clamped to 3 and 3. The fraction stays as computed, since
        // blending a pixel with itself gives that pixel.
        auto fill = [](Tensor& position, Tensor& factor, int count, float scale, float offset, int inSize) {
            auto p = position.host<int32_t>();
            auto f = factor.host<float>();
            for (int o = 0; o < count; ++o) {
                int x0;
                float t;
                _linearSource(o, scale, offset, x0, t);
                p[2 * o]     = clampIndex(x0, inSize);
                p[2 * o + 1] = clampIndex(x0 + 1, inSize);
                f[o]         = t;
            }
        };
        fill(mWidthPosition, mWidthFactor, outW, widthScale, widthOffset, inW);
        fill(mHeightPosition, mHeightFactor, outH, heightScale, heightOffset, inH);
        // Two lines of outW pixels per thread: 4 floats or 8 int16 per pixel.
        const bool ok = mInt8 ? _reshape1D(bn, mLineBuffer, 2 * outW * 8 * threads, halide_type_of<int16_t>(),
                                           Backend::STORAGE_DYNAMIC)
                              : _reshape1D(bn, mLineBuffer, outW * threads * 8, halide_type_of<float>(),
                                           Backend::STORAGE_DYNAMIC);
        if (!ok) {
            return ERROR_OUT_OF_MEMORY;
        }
        // The buffer was sized with the thread count read above, and the samplers read that count
        // again. It must not grow between this call and a run, or the last tasks' lines would fall
        // outside the buffer.
        bn->onReleaseBuffer(&mLineBuffer, Backend::STORAGE_DYNAMIC);
    }
    if (resizeType == 3) {
        // Four source columns and the fraction of every output column, and
        // four lines of outW pixels per thread (4 floats or 16 per pixel).
        auto bn = const_cast<CPUBackend*>(backend);
        // The cached lines hold floats even for 8-bit input, so only the channels per pixel
        // differ. No row table is made: _cubic works out its source rows as it goes.
        const int pack = mInt8 ? 16 : 4;
        if (!_reshape1D(bn, mWidthPosition, 4 * outW, halide_type_of<int32_t>(), Backend::STORAGE_STATIC) ||
            !_reshape1D(bn, mWidthFactor, outW, halide_type_of<float>(), Backend::STORAGE_STATIC) ||
            !_reshape1D(bn, mLineBuffer, 4 * pack * outW * threads, halide_type_of<float>(),
                        Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        bn->onReleaseBuffer(&mLineBuffer, Backend::STORAGE_DYNAMIC);
        auto positions = mWidthPosition.host<int32_t>();
        auto fractions = mWidthFactor.host<float>();
        for (int ox = 0; ox < outW; ++ox) {
            int x0;
            _linearSource(ox, widthScale, widthOffset, x0, fractions[ox]);
            // The taps run from one pixel left of x0 to two right of it. At x0 = 0 in a row of 5
            // they are -1, 0, 1, 2, clamped to 0, 0, 1, 2, which repeats the border pixel.
            for (int k = 0; k < 4; ++k) {
                positions[4 * ox + k] = clampIndex(x0 - 1 + k, inW);
            }
        }
    }
    if (resizeType == 1 || resizeType == 4) {
        // The source column of every output column and the source row of every
        // output row, decided here so that a run only copies.
        auto bn = const_cast<CPUBackend*>(backend);
        if (!_reshape1D(bn, mWidthPosition, outW, halide_type_of<int32_t>(), Backend::STORAGE_STATIC) ||
            !_reshape1D(bn, mHeightPosition, outH, halide_type_of<int32_t>(), Backend::STORAGE_STATIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
        // Types 1 and 4 share the tables and the copy loop; they differ in this rounding flag and,
        // for 8-bit data, in the block size.
        const bool round = resizeType == 4;
        // _nearest indexes the source with these entries directly, so they must already lie inside
        // the image.
        interpNearestSources(mWidthPosition.host<int32_t>(), outW, widthScale, widthOffset, round, false, inW);
        interpNearestSources(mHeightPosition.host<int32_t>(), outH, heightScale, heightOffset, round, true, inH);
    }
    // Released only now, after the line buffer was acquired. An earlier release could let that
    // buffer take the same memory, though a run uses all three at once.
    if (mTempInput != nullptr) {
        const_cast<CPUBackend*>(backend)->onReleaseBuffer(mTempInput.get(), Backend::STORAGE_DYNAMIC);
        const_cast<CPUBackend*>(backend)->onReleaseBuffer(mTempOutput.get(), Backend::STORAGE_DYNAMIC);
    }
    return ERROR_NONE;
}

// The line slots of one output row's source rows: a row already held is reused,
// the others take slots no row of this output row uses and are marked to fill.
// Each row is resampled at most once while it stays held.
static void assignLineSlots(int* held, int count, const int* rows, int* use, bool* fill) {
    // Four entries bound count to at most 4; the callers pass 2 and 4.
    bool taken[4] = {false, false, false, false};
    // All reusable rows are found before any slot is given away, otherwise an early row could
    // evict a line that a later one needs. With held {4, 5} and rows {5, 6}, row 5 keeps slot 1
    // and row 6 replaces row 4 in slot 0: use {1, 0}, fill {false, true}.
    for (int k = 0; k < count; ++k) {
        use[k]  = -1;
        fill[k] = false;
        for (int j = 0; j < count; ++j) {
            if (held[j] == rows[k]) {
                use[k]   = j;
                taken[j] = true;
                break;
            }
        }
    }
    for (int k = 0; k < count; ++k) {
        if (use[k] >= 0) {
            continue;
        }
        int j = 0;
        // This ends within count: each row claims at most one slot, and row k has none yet, so at
        // most count - 1 are taken.
        while (taken[j]) {
            ++j;
        }
        taken[j] = true;
        held[j]  = rows[k];
        use[k]   = j;
        fill[k]  = true;
        // A later tap of the same row shares this slot.
        for (int m = k + 1; m < count; ++m) {
            // Clamping at an edge repeats rows. With nothing held, rows {0, 0, 1, 2} get use {0,
            // 0, 1, 2} and fill {true, false, true, true}, so row 0 is resampled once.
            if (use[m] < 0 && rows[m] == rows[k]) {
                use[m] = j;
            }
        }
    }
}

// One output row of nearest samples, `Pixel` bytes per pixel (0: `pixel` bytes).
template <int Pixel>
static void _nearestRow(uint8_t* out, const uint8_t* row, const int32_t* columns, int outW, int pixel) {
    for (int ox = 0; ox < outW; ++ox) {
        // Pixel is a compile-time constant, so memcpy gets a fixed size and can become a plain
        // load and store; the other branch handles sizes known only at run time.
        if (Pixel > 0) {
            ::memcpy(out + (size_t)ox * Pixel, row + (size_t)columns[ox] * Pixel, Pixel);
        } else {
            ::memcpy(out + (size_t)ox * pixel, row + (size_t)columns[ox] * pixel, pixel);
        }
    }
}

// Copies whole pixels as bytes without interpreting them, so one routine serves both data types:
// 16 bytes are four floats or sixteen 8-bit channels, 8 bytes are eight 8-bit channels.
void CPUInterp::_nearest(const uint8_t* src, uint8_t* dst, int batch, int blocks, int inW, int inH, int outW,
                         int outH, int pixel) {
    const int32_t* columns = mWidthPosition.host<int32_t>();
    const int32_t* rows = mHeightPosition.host<int32_t>();
    const size_t inPlane  = (size_t)inW * inH * pixel;
    const size_t outPlane = (size_t)outW * outH * pixel;
    const size_t rowBytes = (size_t)outW * pixel;
    for (int b = 0; b < batch; ++b) {
        cpuEnqueue(
            _backend(),
            [&, b](int q) {
                // All batch entries of one block lie next to each other: with a batch of 3, block
                // 2 of entry 1 is plane 2 * 3 + 1 = 7.
                const uint8_t* s = src + ((size_t)q * batch + b) * inPlane;
                uint8_t* d = dst + ((size_t)q * batch + b) * outPlane;
                for (int oy = 0; oy < outH; ++oy) {
                    uint8_t* out = d + (size_t)oy * rowBytes;
                    // Rows of a plane are written in order by one task, so the row above is
                    // complete. Doubling the height may give source rows 0, 0, 1, 1; output rows 1
                    // and 3 are then straight copies.
                    if (oy > 0 && rows[oy] == rows[oy - 1]) {
                        // The same source row as the row above: copy that row whole.
                        ::memcpy(out, out - rowBytes, rowBytes);
                        continue;
                    }
                    const uint8_t* row = s + (size_t)rows[oy] * inW * pixel;
                    switch (pixel) {
                        case 16:
                            _nearestRow<16>(out, row, columns, outW, pixel);
                            break;
                        case 8:
                            _nearestRow<8>(out, row, columns, outW, pixel);
                            break;
                        default:
                            _nearestRow<0>(out, row, columns, outW, pixel);
                            break;
                    }
                }
            },
            blocks, (int64_t)blocks * outPlane / 4);
    }
}

// Takes blocks and batch entries as one run of planes, since they are contiguous and sampled
// alike. Horizontal results for 8-bit data are kept as int16, hence the 2-byte line elements.
void CPUInterp::_bilinear(const uint8_t* src, uint8_t* dst, int planes, int inW, int inH, int outW, int outH,
                          bool int8) {
    const int T        = _backend()->runtime()->threadNumber();
    const int pack     = int8 ? 8 : 4;
    const int elem     = int8 ? 2 : 4; // line element bytes
    const int srcElem  = int8 ? 1 : 4;
    auto wPos          = mWidthPosition.host<int32_t>();
    auto wFac          = mWidthFactor.host<float>();
    auto hPos          = mHeightPosition.host<int32_t>();
    auto hFac          = mHeightFactor.host<float>();
    uint8_t* lines     = mLineBuffer.host<uint8_t>();
    const size_t inPlane  = (size_t)inW * inH * pack * srcElem;
    const size_t outPlane = (size_t)outW * outH * pack * srcElem;
    // Counted in bytes, unlike in _cubic. Both data types come to the same size: at outW = 10, 8 *
    // 10 * 2 and 4 * 10 * 4 are each 160 bytes.
    const size_t line     = (size_t)pack * outW * elem;
    cpuEnqueue(_backend(), [&](int t) {
        // Lines are chosen by task index, so each task has its own pair and needs no locking.
        uint8_t* slot[2] = {lines + (size_t)t * 2 * line, lines + (size_t)t * 2 * line + line};
        // Planes are dealt out in turn: with 5 planes and T = 2, task 0 takes 0, 2, 4 and task 1
        // takes 1, 3.
        for (int p = t; p < planes; p += T) {
            // Forget the cached lines at each new plane: a row number does not tell which plane
            // the line came from. -1 matches no clamped row, so the first output row fills what it
            // needs.
            int held[2] = {-1, -1};
            const uint8_t* s = src + (size_t)p * inPlane;
            uint8_t* d       = dst + (size_t)p * outPlane;
            for (int oy = 0; oy < outH; ++oy) {
                const int rows[2] = {hPos[2 * oy], hPos[2 * oy + 1]};
                int use[2];
                bool fill[2];
                assignLineSlots(held, 2, rows, use, fill);
                for (int k = 0; k < 2; ++k) {
                    if (!fill[k]) {
                        continue;
                    }
                    // Only rows missing from the cache are resampled horizontally. When enlarging,
                    // successive output rows often share both source rows and need just the
                    // vertical blend.
                    const uint8_t* row = s + (size_t)rows[k] * inW * pack * srcElem;
                    if (int8) {
                        KVXResizeBilinearSampleInt8((const int8_t*)row, (int16_t*)slot[use[k]], wPos, wFac,
                                                    &mInputZero, outW);
                    } else {
                        KVXResizeBilinearSampleFloat((const float*)row, (float*)slot[use[k]], wPos, wFac,
                                                     &mInputZero, outW);
                    }
                }
                uint8_t* out = d + (size_t)oy * outW * pack * srcElem;
                if (int8) {
                    // The slots may hold the two rows in either order; use[0] and use[1] restore
                    // upper and lower, which the fraction in hFac depends on.
                    KVXResizeBilinearLineInt8((int8_t*)out, (const int16_t*)slot[use[0]],
                                              (const int16_t*)slot[use[1]], hFac + oy, &mOutputZero, outW);
                } else {
                    KVXResizeBilinearLineFloat((float*)out, (const float*)slot[use[0]], (const float*)slot[use[1]],
                                               hFac + oy, &mOutputZero, outW);
                }
            }
        }
    }, T);
}

// The same cached-line scheme as _bilinear with four rows per output row, run once per batch entry
// and split over the channel blocks.
void CPUInterp::_cubic(const uint8_t* src, uint8_t* dst, int batch, int blocks, int inW, int inH, int outW,
                       int outH, bool int8) {
    const int T           = _backend()->runtime()->threadNumber();
    const int pack        = int8 ? 16 : 4;
    const int srcElem     = int8 ? 1 : 4;
    auto positions        = mWidthPosition.host<int32_t>();
    auto fractions        = mWidthFactor.host<float>();
    float* lineBuffer     = mLineBuffer.host<float>();
    const size_t inPlane  = (size_t)inW * inH * pack * srcElem;
    const size_t outPlane = (size_t)outW * outH * pack * srcElem;
    // Counted in floats, because the slots below are float pointers.
    const size_t line     = (size_t)pack * outW;
    for (int b = 0; b < batch; ++b) {
        cpuEnqueue(_backend(), [&, b](int thread) {
            float* lines   = lineBuffer + (size_t)thread * 4 * line;
            float* slot[4] = {lines, lines + line, lines + 2 * line, lines + 3 * line};
            // The step stays T even when fewer tasks are started. With T = 8 and 3 blocks, tasks 0
            // to 2 take one block each; with T = 2 and 5 blocks, task 0 takes 0, 2, 4 and task 1
            // takes 1, 3.
            for (int q = thread; q < blocks; q += T) {
                int held[4]      = {-1, -1, -1, -1};
                const uint8_t* s = src + ((size_t)q * batch + b) * inPlane;
                uint8_t* d       = dst + ((size_t)q * batch + b) * outPlane;
                for (int oy = 0; oy < outH; ++oy) {
                    int y0;
                    float t;
                    // The fraction t goes straight to the line kernel, and y0 is the second of the
                    // four taps.
                    _linearSource(oy, heightScale, heightOffset, y0, t);
                    int rows[4], use[4];
                    bool fill[4];
                    for (int k = 0; k < 4; ++k) {
                        // Near the bottom the last row repeats: with inH = 4 and y0 = 3, taps 2,
                        // 3, 4, 5 become 2, 3, 3, 3.
                        rows[k] = clampIndex(y0 - 1 + k, inH);
                    }
                    assignLineSlots(held, 4, rows, use, fill);
                    for (int k = 0; k < 4; ++k) {
                        if (!fill[k]) {
                            continue;
                        }
                        const uint8_t* r = s + (size_t)rows[k] * inW * pack * srcElem;
                        if (int8) {
                            KVXResizeCubicSampleInt8((const int8_t*)r, slot[use[k]], positions, fractions,
                                                     &mInputZero, outW);
                        } else {
                            KVXResizeCubicSampleFloat((const float*)r, slot[use[k]], positions, fractions,
                                                      &mInputZero, outW);
                        }
                    }
                    uint8_t* out = d + (size_t)oy * outW * pack * srcElem;
                    if (int8) {
                        // Slots are passed in tap order, top to bottom, whatever their place in
                        // the buffer, since each tap has its own weight.
                        KVXResizeCubicLineInt8((int8_t*)out, slot[use[0]], slot[use[1]], slot[use[2]], slot[use[3]],
                                               &t, &mOutputZero, outW, (ssize_t)mOutputMin, (ssize_t)mOutputMax);
                    } else {
                        KVXResizeCubicLineFloat((float*)out, slot[use[0]], slot[use[1]], slot[use[2]],
                                                slot[use[3]], &t, &mOutputZero, outW);
                    }
                }
            }
        }, std::min(T, blocks));
    }
}

ErrorCode CPUInterp::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    // Rejected before the empty check, so an unknown type fails even with nothing to compute. It
    // also means that the default branches below stand for type 3 alone.
    if (resizeType < 1 || resizeType > 4) {
        return ERROR_NOT_SUPPORTED;
    }
    if (mEmpty) {
        return ERROR_NONE;
    }
    auto backend = _backend();
    // Checked before the tensors' memory is used; any failed plan is reported as lack of memory.
    if (backend->planStatus() != ERROR_NONE) {
        return ERROR_OUT_OF_MEMORY;
    }
    auto input  = inputs[0];
    auto output = outputs[0];
    const int batch = input->batch();
    const int C     = input->channel();
    const int inW = input->width(), inH = input->height();
    const int outW = output->width(), outH = output->height();
    const uint8_t* src = input->host<uint8_t>();
    uint8_t* dst       = output->host<uint8_t>();
    if (mInt8) {
        // Must match the choice in onResize, which sized the temporary buffers with it.
        const int P      = (resizeType == 3 || resizeType == 4) ? 16 : 8;
        const int G      = (C + 3) / 4;
        // The batch is folded into the area: entries of one channel group are contiguous, so the
        // whole batch can be regrouped as a single long plane.
        const int area   = inW * inH * batch;
        const int oArea  = outW * outH * batch;
        auto tin         = mTempInput->host<float>();
        auto tout        = mTempOutput->host<float>();
        // 4-channel groups of 8-bit values move as one 32-bit unit.
        if (P == 8) {
            KVXPackC2FloatArea(tin, (const float*)src, area, G, area);
        } else {
            KVXPackC4FloatArea(tin, (const float*)src, area, G, area);
        }
        // From here on the samplers see only the regrouped copies; the real output is written by
        // the unpacking step at the end.
        src              = (const uint8_t*)tin;
        dst              = (uint8_t*)tout;
        // 20 channels are G = 5 groups of four, and make 3 blocks at P = 8 or 2 at P = 16. The
        // last block is then partly padding.
        const int blocks = (C + P - 1) / P;
        switch (resizeType) {
            case 1:
            case 4:
                _nearest(src, dst, batch, blocks, inW, inH, outW, outH, P);
                break;
            case 2:
                _bilinear(src, dst, blocks * batch, inW, inH, outW, outH, true);
                break;
            default:
                _cubic(src, dst, batch, blocks, inW, inH, outW, outH, true);
                break;
        }
        // Regroups into fours again, taking only G groups, so padding beyond them is not copied
        // out.
        if (P == 8) {
            KVXUnpackC2FloatArea(output->host<float>(), tout, oArea, G, oArea);
        } else {
            KVXUnpackC4FloatArea(output->host<float>(), tout, oArea, G, oArea);
        }
        return ERROR_NONE;
    }
    // Float data already lies in blocks of four channels, so it is sampled straight from input to
    // output, at 16 bytes per pixel.
    const int blocks = (C + 3) / 4;
    switch (resizeType) {
        case 1:
        case 4:
            _nearest(src, dst, batch, blocks, inW, inH, outW, outH, 16);
            return ERROR_NONE;
        case 2:
            _bilinear(src, dst, blocks * batch, inW, inH, outW, outH, false);
            return ERROR_NONE;
        default:
            _cubic(src, dst, batch, blocks, inW, inH, outW, outH, false);
            return ERROR_NONE;
    }
}

namespace {

class CPUInterpCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto param = op->param_as_InterpParam();
        // Read before the checks so that the error message can name the operator; an unnamed one
        // gives an empty string.
        const char* name = op->name() != nullptr ? op->name()->c_str() : "";
        // onResize reads inputs[0] and outputs[0] without testing the lists, so empty ones are
        // turned away here.
        if (param == nullptr || inputs.empty() || outputs.empty()) {
            KVX_ERROR("Interp \"%s\" has no InterpParam or no input and output, can't run it\n", name);
            return nullptr;
        }
        return new CPUInterp(backend, param, name);
    }
};

} // namespace

void registerCPUInterp() {
    // Static because the registry is given its address, which has to stay valid after this
    // function returns.
    static CPUInterpCreator creator;
    // Both float and 8-bit data are admitted; that input and output are of the same kind is
    // checked in onResize.
    CPUBackend::addCreator(OpType_Interp, &creator,
                           CPUElementTypes{kCPUFloatOr8Bit, kCPUFloatOrInt32, kCPUFloatOr8Bit},
                           OpQuantUse{true, true, nullptr, -1});
}

} // namespace VostraKVX
