/*
 * Builds an output tensor by carrying out a list of three-level strided region copies out of
 * source tensors. onResize checks the regions against the tensor sizes and settles on one of three
 * routes: blits of whole packed units, one conversion of a whole tensor between layouts, or
 * element copies through linear memory. Only when a route is complete does it set mReady, and
 * onExecute refuses to run without it. The element route first converts packed sources that can't
 * be read in place into linear temporaries, then copies or sums the regions, and last converts a
 * linear temporary output back to packed. The bounds are checked while planning, so the copy loops
 * check nothing. The creator at the end also makes the While operator.
 */
#include "backend/cpu/CPURaster.hpp"

#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <atomic>
#include "backend/cpu/CPUResizeCache.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/CPUTensorConverter.hpp"
#include "backend/cpu/CPUWhile.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "backend/cpu/kernels/KVXVector.hpp"
#include "backend/cpu/kernels/TransposeKernels.hpp"
#include "core/CheckedMath.hpp"
#include "core/RegionFusion.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

typedef Tensor::InsideDescribe::Region Region;

// One run of a sum: n elements `stride` apart added to `sum`. Unit-stride runs
// of 8 or more go through two 4-lane accumulators, the sum so far in lane 0.
float _runSum(const float* p, int64_t stride, int n, float sum) {
    // Vector loads need adjacent elements, and below 8 there is no full block, so these runs are
    // added one by one in order.
    if (stride != 1 || n <= 7) {
        for (int k = 0; k < n; ++k) {
            sum += p[k * stride];
        }
        return sum;
    }
    // Starting lane 0 from `sum` lets a caller chain runs. With n = 19 there are 2 blocks covering
    // 16 elements, and the tail loop adds the last 3. Elements are added in a different order than
    // in the scalar loop, so a float result can differ in its last bits.
    const float start[4] = {sum, 0.0f, 0.0f, 0.0f};
    Vec::Float4 low = Vec::load(start);
    Vec::Float4 high = Vec::zeroFloat4();
    const int blocks = n / 8;
    for (int b = 0; b < blocks; ++b) {
        low = Vec::add(low, Vec::load(p + 8 * b));
        high = Vec::add(high, Vec::load(p + 8 * b + 4));
    }
    float lanes[4];
    Vec::store(lanes, Vec::add(low, high));
    sum = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
    for (int k = blocks * 8; k < n; ++k) {
        sum += p[k];
    }
    return sum;
}

// Integers wrap instead of overflowing.
int32_t _runSum(const int32_t* p, int64_t stride, int n, int32_t sum) {
    // Unsigned addition is defined to wrap, while signed overflow would be undefined behaviour.
    uint32_t total = (uint32_t)sum;
    for (int k = 0; k < n; ++k) {
        total += (uint32_t)p[k * stride];
    }
    return (int32_t)total;
}

// Sums the reduce axes (size 2 or more, destination stride 0) of a region into
// their destination elements; false when the region has none.
template <typename T>
bool _sumRegion(const Region& region, const uint8_t* srcBytes, uint8_t* dstBytes) {
    auto src = (const T*)srcBytes;
    auto dst = (T*)dstBytes;
    const int32_t* size = region.size;
    const int32_t* s = region.source.stride;
    const int32_t* d = region.destination.stride;
    int reduce[3], normal[3];
    int nr = 0, nn = 0;
    for (int axis = 0; axis < 3; ++axis) {
        // An axis of size 1 counts as normal even with stride 0, because it has a single step and
        // nothing to add up. Axes are listed in ascending order, so the last reduce axis is the
        // innermost one.
        if (size[axis] >= 2 && d[axis] == 0) {
            reduce[nr++] = axis;
        } else {
            normal[nn++] = axis;
        }
    }
    if (nr == 0) {
        return false;
    }
    // One summed axis: with sizes {2, 3, 4} and destination strides {4, 0, 1}, R is 1, A is 0 and
    // B is 2, so 8 destination elements each get the sum of 3 source elements.
    if (nr == 1) {
        const int R = reduce[0], A = normal[0], B = normal[1];
        for (int64_t a = 0; a < size[A]; ++a) {
            for (int64_t b = 0; b < size[B]; ++b) {
                const T* run = src + a * s[A] + b * s[B];
                // The sum starts at 0 and overwrites the destination. What an earlier region or
                // the fill left there is not added in.
                dst[a * d[A] + b * d[B]] = _runSum(run, s[R], size[R], (T)0);
            }
        }
        return true;
    }
    // With two summed axes the inner one is handed to _runSum, and the running sum passes from one
    // run to the next, so each destination element is written once.
    if (nr == 2) {
        const int R1 = reduce[0], R2 = reduce[1], A = normal[0];
        for (int64_t a = 0; a < size[A]; ++a) {
            T sum = (T)0;
            for (int64_t r1 = 0; r1 < size[R1]; ++r1) {
                sum = _runSum(src + a * s[A] + r1 * s[R1], s[R2], size[R2], sum);
            }
            dst[a * d[A]] = sum;
        }
        return true;
    }
    // All three axes are summed here, so the whole region ends in the single element dst[0].
    T sum = (T)0;
    for (int64_t z = 0; z < size[0]; ++z) {
        for (int64_t y = 0; y < size[1]; ++y) {
            sum = _runSum(src + z * s[0] + y * s[1], s[2], size[2], sum);
        }
    }
    dst[0] = sum;
    return true;
}

// count elements of `bytes` bytes, strides in elements.
void _copyElements(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride, int bytes,
                   const CPUKernelTable* core) {
    // Source stride 0 repeats one element across the row. The copyOrBroadcast kernels take that
    // case along with the plain adjacent copy, while other stride pairs need the strided kernels.
    const bool contiguous = (srcStride == 0 || srcStride == 1) && dstStride == 1;
    switch (bytes) {
        case 4:
            (contiguous ? core->copyOrBroadcast32() : core->copyStrided32())((int32_t*)dst, (const int32_t*)src, count,
                                                                          srcStride, dstStride);
            return;
        case 2:
            (contiguous ? core->copyOrBroadcast16() : core->copyStrided16())((int16_t*)dst, (const int16_t*)src, count,
                                                                          srcStride, dstStride);
            return;
        case 1:
            (contiguous ? core->copyOrBroadcast8() : core->copyStrided8())((int8_t*)dst, (const int8_t*)src, count,
                                                                        srcStride, dstStride);
            return;
        default:
            break;
    }
    // Widths without a kernel are moved one element at a time. The 64-bit index keeps the byte
    // offsets from overflowing int on long strides.
    for (int64_t i = 0; i < count; ++i) {
        ::memcpy(dst + i * dstStride * bytes, src + i * srcStride * bytes, bytes);
    }
}

// Whether a view of `size` steps (each `unit` elements) that touches `span`
// elements at each step stays inside [0, count).
bool _viewFits(const RegionView& view, const int32_t* size, int64_t unit, int64_t span, int64_t count) {
    int64_t low  = view.offset;
    int64_t high = view.offset;
    for (int i = 0; i < 3; ++i) {
        int64_t extent;
        // Model strides: a reach that overflows does not fit.
        if (!checkedMul((int64_t)size[i] - 1, (int64_t)view.stride[i], extent) || !checkedScale(extent, unit)) {
            return false;
        }
        // A negative stride moves the low end and any other stride the high end, so mixed signs
        // across levels still give the true range.
        int64_t& end = extent < 0 ? low : high;
        if (!checkedAdd(end, extent, end)) {
            return false;
        }
    }
    int64_t last;
    return low >= 0 && checkedAdd(high, span, last) && last <= count;
}

inline bool _isEmpty(const Region& region) {
    return region.size[0] <= 0 || region.size[1] <= 0 || region.size[2] <= 0;
}

// Uses the same test as _sumRegion, so a region flagged here while planning is one that _sumRegion
// will sum and not decline.
inline bool _hasReduceAxis(const Region& region) {
    for (int d = 0; d < 3; ++d) {
        if (region.size[d] >= 2 && region.destination.stride[d] == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// Tries the cheapest form first: a sum, whole planes, a transpose, whole rows, then element runs.
// src and dst must already point at the region's first elements, because the region's own offsets
// are not read here.
void copyRegion(const Region& region, int bytes, const uint8_t* src, uint8_t* dst, RegionSum sum,
                const CPUKernelTable* core) {
    if (_isEmpty(region) || bytes <= 0) {
        return;
    }
    // _sumRegion returns false when this region has no summed axis, and the region is then copied
    // like any other. So one list can mix sums and plain copies.
    if (sum == RegionSum::FLOAT32 && bytes == 4 && _sumRegion<float>(region, src, dst)) {
        return;
    }
    if (sum == RegionSum::INT32 && bytes == 4 && _sumRegion<int32_t>(region, src, dst)) {
        return;
    }
    const int32_t* size = region.size;
    const int32_t* s = region.source.stride;
    const int32_t* d = region.destination.stride;
    const int64_t b = bytes;
    // The two inner levels are gapless on both sides, so each outer step is one block. Sizes {2,
    // 3, 4} with inner strides {4, 1} take two copies of 12 elements each.
    if (s[2] == 1 && d[2] == 1 && s[1] == size[2] && d[1] == size[2]) {
        const size_t plane = (size_t)size[1] * size[2] * bytes;
        for (int64_t i = 0; i < size[0]; ++i) {
            ::memcpy(dst + i * d[0] * b, src + i * s[0] * b, plane);
        }
        return;
    }
    int srcAxis = -1, dstAxis = -1;
    if ((bytes == 4 || bytes == 2) && OpCommonUtils::isTranspose(region, srcAxis, dstAxis)) {
        const int32_t dims[4] = {size[dstAxis], size[srcAxis], s[dstAxis], d[srcAxis]};
        // Transposes with a zero or negative stride are left to the general loops below.
        if (dims[2] > 0 && dims[3] > 0) {
            // The axis numbers 0, 1 and 2 add up to 3, so subtracting the two transposed axes
            // leaves the third: axes 2 and 1 give 0. That axis is walked here, one transposed
            // plane per step.
            const int outer = 3 - srcAxis - dstAxis;
            for (int64_t i = 0; i < size[outer]; ++i) {
                uint8_t* o = dst + i * d[outer] * b;
                const uint8_t* p = src + i * s[outer] * b;
                if (bytes == 4) {
                    KVXTranspose32((int32_t*)o, (const int32_t*)p, dims);
                } else {
                    KVXTranspose16((int16_t*)o, (const int16_t*)p, dims);
                }
            }
            return;
        }
    }
    // Only the rows are gapless here, so each row is one block and the two outer levels may have
    // any stride, including 0 on the source side to repeat rows.
    if (s[2] == 1 && d[2] == 1) {
        const size_t row = (size_t)size[2] * bytes;
        for (int64_t i = 0; i < size[0]; ++i) {
            for (int64_t j = 0; j < size[1]; ++j) {
                ::memcpy(dst + (i * d[0] + j * d[1]) * b, src + (i * s[0] + j * s[1]) * b, row);
            }
        }
        return;
    }
    for (int64_t i = 0; i < size[0]; ++i) {
        for (int64_t j = 0; j < size[1]; ++j) {
            _copyElements(dst + (i * d[0] + j * d[1]) * b, src + (i * s[0] + j * s[1]) * b, size[2], s[2], d[2],
                          bytes, core);
        }
    }
}

void copyRegion(const Region& region, int bytes, const uint8_t* src, uint8_t* dst, bool hasReduce) {
    // The flag can only ask for a float sum. Callers summing integers need the overload that takes
    // a RegionSum.
    copyRegion(region, bytes, src, dst, hasReduce ? RegionSum::FLOAT32 : RegionSum::NONE, KVXGetCPUKernelTable());
}

void blitUnit8(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride) {
    // Strides count units of 8 bytes, not elements. The constant size lets the compiler turn the
    // copy into a plain load and store, which a run-time size would prevent.
    for (int64_t i = 0; i < count; ++i) {
        ::memcpy(dst + i * dstStride * 8, src + i * srcStride * 8, 8);
    }
}

void blitUnit16(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride) {
    for (int64_t i = 0; i < count; ++i) {
        ::memcpy(dst + i * dstStride * 16, src + i * srcStride * 16, 16);
    }
}

// The copy of one packed unit along a row; units without a kernel are moved
// with plain block copies.
struct CPURaster::UnitBlit {
    // Size of one packed unit in bytes. The strides given to run() count these units.
    int64_t unit = 0;
    void (*copy32)(int32_t*, const int32_t*, int, int, int) = nullptr;
    CPUKernelTable::BlitFn blit = nullptr;

    void run(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride) const {
        // copy32 comes first and blit second. With neither set, run() copies `unit` bytes at a
        // time, so a missing kernel costs speed but not correctness.
        if (copy32 != nullptr) {
            copy32((int32_t*)dst, (const int32_t*)src, count, srcStride, dstStride);
        } else if (blit != nullptr) {
            blit(dst, src, count, srcStride, dstStride);
        } else {
            for (int64_t i = 0; i < count; ++i) {
                ::memcpy(dst + i * dstStride * unit, src + i * srcStride * unit, (size_t)unit);
            }
        }
    }
};

CPURaster::CPURaster(Backend* backend) : Execution(backend) {
}

CPURaster::~CPURaster() {
    // Only the planned memory needs an explicit step here; the tensor objects go with the members
    // that hold them.
    _dropPlanned();
}

// Forgets the plan without giving any memory back, so _dropPlanned has to run first: it finds the
// buffers through mTempOutput and mTempInputs, which are emptied here. mRetired and mReady are
// left to the callers.
void CPURaster::_clear() {
    mTempInputs.clear();
    // The entries are plain pointers into the output's region list or into mOwnedRegions, so they
    // must not outlive either one.
    mCopyList.clear();
    mFastBlits.clear();
    mOwnedRegions.clear();
    mHeldTemps.clear();
    mTempOutput.reset();
    mNeedZero = false;
    mUseFastBlit = false;
    mSingleConvert.type = 0;
    mHasReduce = false;
    mSum = RegionSum::NONE;
    mZeroValue = 0;
}

// Memory this raster took and still holds goes back to the plan.
void CPURaster::_dropPlanned() {
    if (mTempOutput != nullptr) {
        TensorUtils::getDescribeOrigin(mTempOutput.get())->memory.reset();
    }
    // Holds only the temporaries this raster made itself. One found in the resize cache was
    // planned by another raster and is not touched here.
    for (auto& entry : mTempInputs) {
        TensorUtils::getDescribeOrigin(entry.second)->memory.reset();
    }
}

// Common way out once planning may have taken memory. The buffers go back at once, while the
// tensor objects stay alive in mRetired until the next onResize. They have to be moved there
// before _clear drops this raster's references.
ErrorCode CPURaster::_fail(ErrorCode code) {
    _dropPlanned();
    if (mTempOutput != nullptr) {
        mRetired.push_back(mTempOutput);
    }
    mRetired.insert(mRetired.end(), mHeldTemps.begin(), mHeldTemps.end());
    _clear();
    return code;
}

ErrorCode CPURaster::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    // Stays false on every early return below, so onExecute refuses to run after a failed resize.
    mReady = false;
    // The order matters: _dropPlanned needs the lists that _clear empties, and mRetired can go
    // once the old plan is gone.
    _dropPlanned();
    _clear();
    mRetired.clear();
    if (outputs.empty() || outputs[0] == nullptr) {
        return ERROR_INVALID_VALUE;
    }
    auto output = outputs[0];
    auto backend = _backend();
    // Fills and whole copies below take their byte counts from this size.
    if (backend->getTensorSize(output, true) < 0) {
        KVX_ERROR("Raster: the output's size overflows\n");
        return ERROR_INVALID_VALUE;
    }
    const int pack = backend->coreFunctions()->pack;
    OpCommonUtils::rasterInputReset(inputs, output);
    auto outDes = TensorUtils::getDescribe(output);
    auto& regions = outDes->regions;
    // When the regions don't fill the output, the target is filled with mZeroValue before anything
    // is copied, so the gaps have a defined value.
    mNeedZero = !TensorUtils::regionIsFull(output);
    if (outDes->quantization != nullptr && outDes->dataType == DataType_INT8) {
        const float zero = outDes->quantization->zero;
        // Converting a float outside the int range is undefined, so such a zero point becomes 0.
        // NaN fails both comparisons and also gives 0.
        mZeroValue = (zero > -2147483648.0f && zero < 2147483648.0f) ? (int32_t)zero : 0;
    }
    const int bytes = backend->getBytes(output);
    for (size_t i = 0; i < regions.size(); ++i) {
        auto origin = regions[i].origin;
        // One element width is used for the whole raster, so an origin with another width would be
        // read at the wrong byte positions. Nothing has been acquired yet, so returning without
        // _fail is enough.
        if (origin != nullptr && backend->getBytes(origin) != bytes) {
            KVX_ERROR("Raster input %d has %d-byte elements, its output %d-byte ones\n", (int)i,
                   backend->getBytes(origin), bytes);
            return ERROR_INVALID_VALUE;
        }
    }

    // Every tensor packed: blit whole packed units.
    if (outDes->format == KVX_DATA_FORMAT_NC4HW4) {
        // This route is all or nothing. One origin that isn't packed, or one region that can't be
        // moved in whole units, sends all the regions to the element route.
        mUseFastBlit = true;
        for (auto& region : regions) {
            auto origin = region.origin;
            if (origin == nullptr) {
                continue;
            }
            if (TensorUtils::getDescribe(origin)->format != KVX_DATA_FORMAT_NC4HW4 ||
                !OpCommonUtils::canBlitFast(region, output, pack, true, false)) {
                mUseFastBlit = false;
                break;
            }
        }
        if (mUseFastBlit) {
            const int64_t outCount = backend->getTensorSize(output);
            for (size_t i = 0; i < regions.size(); ++i) {
                auto& region = regions[i];
                if (region.origin == nullptr || _isEmpty(region)) {
                    continue;
                }
                Region packed;
                // From here on, sizes and strides of `packed` count units of `pack` elements while
                // its offsets still count elements. That is why the check below passes pack as
                // both unit and span: each step touches a full unit.
                OpCommonUtils::turnToPackRegion(region, packed, output, pack, true);
                if (_isEmpty(packed)) {
                    continue;
                }
                if (!_viewFits(packed.source, packed.size, pack, pack, backend->getTensorSize(region.origin)) ||
                    !_viewFits(packed.destination, packed.size, pack, pack, outCount)) {
                    KVX_ERROR("Raster region %d reaches outside its tensors\n", (int)i);
                    return _fail(ERROR_INVALID_VALUE);
                }
                // The packed region is stored by value, so unlike mCopyList this list doesn't
                // depend on the lifetime of another container.
                mFastBlits.emplace_back(region.origin, packed);
            }
            mReady = true;
            return ERROR_NONE;
        }
    }

    // One region that converts a whole tensor between layouts.
    if (regions.size() == 1 && regions[0].origin != nullptr) {
        OpCommonUtils::turnRegion2Convert(regions[0], output, mSingleConvert);
        if (mSingleConvert.type > 0) {
            // The conversion replaces the region only if it covers both tensors completely,
            // because it ignores offsets and does no fill. Otherwise the type goes back to 0 and
            // the region is copied element by element. The cast comes first so that the product is
            // computed in 64 bits.
            const int64_t total = (int64_t)mSingleConvert.batch * mSingleConvert.channel * mSingleConvert.area;
            if (TensorUtils::getRawSize(regions[0].origin) == total && TensorUtils::getRawSize(output) == total) {
                mReady = true;
                return ERROR_NONE;
            }
            mSingleConvert.type = 0;
        }
    }

    for (auto& region : regions) {
        if (region.origin != nullptr && _hasReduceAxis(region)) {
            mHasReduce = true;
            break;
        }
    }
    if (mHasReduce) {
        // Four bytes alone don't tell a float from an integer, so the declared type decides how to
        // add. Other types are refused here, since a plain copy would keep one of the elements
        // instead of their sum.
        auto type = output->getType();
        if (bytes == 4 && type.bits == 32 && type.code == halide_type_float) {
            mSum = RegionSum::FLOAT32;
        } else if (bytes == 4 && type.bits == 32 && type.code == halide_type_int) {
            mSum = RegionSum::INT32;
        } else {
            KVX_ERROR("Raster can't sum %d-byte elements of type code %d\n", bytes, (int)type.code);
            return _fail(ERROR_NOT_SUPPORTED);
        }
    }

    // A packed output gets here when unit blits don't fit. The regions are then written to a
    // linear NCHW temporary, which onExecute converts into the real output at the end.
    if (outDes->format == KVX_DATA_FORMAT_NC4HW4) {
        mTempOutput.reset(new Tensor(4, Tensor::DIMENSION_NCHW));
        TensorUtils::setupTensorInfo(output, mTempOutput.get(), KVX_DATA_FORMAT_NCHW);
        auto tempDes = TensorUtils::getDescribe(mTempOutput.get());
        tempDes->quantization = outDes->quantization;
        tempDes->dataType = outDes->dataType;
        if (!backend->onAcquireBuffer(mTempOutput.get(), Backend::STORAGE_DYNAMIC)) {
            return _fail(ERROR_OUT_OF_MEMORY);
        }
    }
    // Destinations are checked against the buffer the copies really write to, which is the
    // temporary when there is one.
    const int64_t dstCount =
        mTempOutput != nullptr ? backend->getTensorSize(mTempOutput.get()) : backend->getTensorSize(output);

    TensorUtils::FuseWrap fuse;
    // Temporaries whose last use is in this raster. They are given back only after the loop:
    // released earlier, a later region's temporary could get the same memory, yet onExecute fills
    // all of them before it copies from any.
    std::vector<Tensor*> toRelease;
    auto cache = backend->currentCache();
    for (size_t i = 0; i < regions.size(); ++i) {
        auto& region = regions[i];
        auto origin = region.origin;
        if (origin == nullptr || _isEmpty(region)) {
            continue;
        }
        if (!_viewFits(region.destination, region.size, 1, 1, dstCount)) {
            KVX_ERROR("Raster region %d reaches outside its tensors\n", (int)i);
            return _fail(ERROR_INVALID_VALUE);
        }
        auto originDes = TensorUtils::getDescribe(origin);
        if (originDes->format != KVX_DATA_FORMAT_NC4HW4) {
            if (!_viewFits(region.source, region.size, 1, 1, backend->getTensorSize(origin))) {
                KVX_ERROR("Raster region %d reaches outside its tensors\n", (int)i);
                return _fail(ERROR_INVALID_VALUE);
            }
            // Points straight into the output's region list, so that list must not be resized or
            // replaced while this plan is in use.
            mCopyList.emplace_back(origin, &region);
            continue;
        }
        // A packed origin of one batch and whole channel packs is read in place.
        const int dims = origin->dimensions();
        if (dims >= 2 && origin->length(0) == 1 && origin->length(1) > 0 && origin->length(1) % pack == 0) {
            const int channel = origin->length(1);
            int area = 1;
            for (int d = 2; d < dims; ++d) {
                area *= origin->length(d);
            }
            // Describes unpacking the whole origin as a region. With pack 4, 8 channels and area
            // 6, the sizes are {2, 4, 6}, the source strides {24, 1, 4} and the destination
            // strides {24, 6, 1}. Channel 5 at position 2 is read from 24 + 1 + 8 = 33 and belongs
            // at 24 + 6 + 2 = 32, which is 5 * 6 + 2.
            Region unpack;
            unpack.source.offset = 0;
            unpack.source.stride[0] = pack * area;
            unpack.source.stride[1] = 1;
            unpack.source.stride[2] = pack;
            unpack.destination.offset = 0;
            unpack.destination.stride[0] = pack * area;
            unpack.destination.stride[1] = area;
            unpack.destination.stride[2] = 1;
            unpack.size[0] = channel / pack;
            unpack.size[1] = pack;
            unpack.size[2] = area;
            unpack.origin = origin;
            // If the unpacking and the region combine into one region, the packed origin is read
            // directly and no temporary is needed. If they don't, control goes on to the linear
            // copy below.
            if (area > 0 && fuse.match(unpack, region)) {
                // Fusing rewrites the region, so it works on a copy and leaves the output's own
                // list as it was.
                auto fused = std::make_shared<Region>(region);
                fuse.apply(unpack, *fused);
                // The fused source view walks the packed buffer, so it is checked against that
                // buffer's size rather than the linear element count used further down.
                if (!_viewFits(fused->source, fused->size, 1, 1, backend->getTensorSize(origin)) ||
                    !_viewFits(fused->destination, fused->size, 1, 1, dstCount)) {
                    KVX_ERROR("Raster region %d reaches outside its tensors\n", (int)i);
                    return _fail(ERROR_INVALID_VALUE);
                }
                mCopyList.emplace_back(origin, fused.get());
                // Keeps the fused region alive for the raw pointer just added to mCopyList.
                mOwnedRegions.push_back(fused);
                continue;
            }
        }
        // Otherwise through a linear copy, shared by the rasters of this resize.
        if (!_viewFits(region.source, region.size, 1, 1, TensorUtils::getRawSize(origin))) {
            KVX_ERROR("Raster region %d reaches outside its tensors\n", (int)i);
            return _fail(ERROR_INVALID_VALUE);
        }
        std::shared_ptr<Tensor> temp = cache->findCacheTensorShared(origin, KVX_DATA_FORMAT_NCHW);
        if (temp == nullptr) {
            temp.reset(new Tensor(4, Tensor::DIMENSION_NCHW));
            TensorUtils::copyShape(origin, temp.get(), false, false);
            auto tempDes = TensorUtils::getDescribe(temp.get());
            tempDes->format = KVX_DATA_FORMAT_NCHW;
            tempDes->quantization = originDes->quantization;
            tempDes->dataType = originDes->dataType;
            temp->buffer().type = origin->getType();
            TensorUtils::setLinearLayout(temp.get());
            if (!backend->onAcquireBuffer(temp.get(), Backend::STORAGE_DYNAMIC)) {
                return _fail(ERROR_OUT_OF_MEMORY);
            }
            // Only the raster that makes the temporary lists it here, and so only that one
            // converts the origin in onExecute. Rasters that later find it in the cache read what
            // that run left in it, so they have to run afterwards.
            mTempInputs.emplace(origin, temp.get());
            // The temporary takes over the origin's count of uses still to come, which the regions
            // reading it then count down.
            tempDes->pendingUses = originDes->pendingUses;
            cache->pushCacheTensor(temp, origin, KVX_DATA_FORMAT_NCHW);
        }
        // Several regions can read the same temporary, and one reference is enough to keep it
        // alive.
        if (std::find(mHeldTemps.begin(), mHeldTemps.end(), temp) == mHeldTemps.end()) {
            mHeldTemps.push_back(temp);
        }
        auto tempDes = TensorUtils::getDescribe(temp.get());
        // Counted per region, not per raster. With a count of 3 and two regions here, 1 is left
        // and a later raster's region brings it to 0 and releases the buffer.
        tempDes->pendingUses -= 1;
        if (tempDes->pendingUses == 0) {
            toRelease.push_back(temp.get());
        }
        mCopyList.emplace_back(temp.get(), &region);
    }
    // The memory stays this raster's for its run; later operators of the plan may reuse it.
    for (auto temp : toRelease) {
        backend->onReleaseBuffer(temp, Backend::STORAGE_DYNAMIC);
    }
    if (mTempOutput != nullptr) {
        backend->onReleaseBuffer(mTempOutput.get(), Backend::STORAGE_DYNAMIC);
    }

    // One large copy is split along its first level that has more than one step.
    const int threads = backend->runtime()->threadNumber();
    // Sums are never split: parts cut along a summed axis would each overwrite the same
    // destination element with a partial sum.
    if (threads >= 2 && mCopyList.size() == 1 && !mHasReduce) {
        const Region whole = *mCopyList[0].second;
        const Tensor* source = mCopyList[0].first;
        const int64_t total = (int64_t)whole.size[0] * whole.size[1] * whole.size[2];
        if (total >= 100) {
            const int level = whole.size[0] > 1 ? 0 : (whole.size[1] > 1 ? 1 : 2);
            const int extent = whole.size[level];
            // Rounded up so that the parts cover the whole extent. An extent of 10 over 4 threads
            // gives 3, 3, 3 and 1, while an extent of 5 gives 2, 2 and 1, and the loop stops
            // before an empty fourth part.
            const int chunk = (extent + threads - 1) / threads;
            mCopyList.clear();
            for (int t = 0; t < threads; ++t) {
                const int start = t * chunk;
                const int end = std::min(extent, start + chunk);
                if (end <= start) {
                    break;
                }
                auto part = std::make_shared<Region>(whole);
                part->size[level] = end - start;
                // Each part starts `start` steps further along the split level on both sides. With
                // stride 12 and start 3 the offset moves by 36 elements.
                part->source.offset += start * whole.source.stride[level];
                part->destination.offset += start * whole.destination.stride[level];
                mCopyList.emplace_back(source, part.get());
                mOwnedRegions.push_back(part);
            }
        }
    }
    mReady = true;
    return ERROR_NONE;
}

void CPURaster::fastBlitWork(int tId, int threadCount, const UnitBlit& blit, uint8_t* output) const {
    const int64_t unit = blit.unit;
    // Offsets count elements and strides count units, so both byte sizes are needed. With pack 4
    // and 4-byte elements, offset 8 is byte 32 and a stride of 2 is also 32 bytes.
    const int64_t bytes = unit / _backend()->coreFunctions()->pack;
    // The list is dealt out in turn: with 7 blits and 3 threads, thread 1 takes entries 1 and 4.
    // Threads don't wait for each other, so there is no order between regions of different
    // threads.
    for (size_t i = (size_t)tId; i < mFastBlits.size(); i += (size_t)threadCount) {
        auto& entry = mFastBlits[i];
        const Region& r = entry.second;
        const uint8_t* srcBase = entry.first->host<uint8_t>() + bytes * r.source.offset;
        uint8_t* dstBase = output + bytes * r.destination.offset;
        const int32_t* s = r.source.stride;
        const int32_t* d = r.destination.stride;
        // The same shortcuts as in copyRegion, measured in packed units: whole planes, then whole
        // rows, then unit by unit.
        if (s[2] == 1 && d[2] == 1 && s[1] == r.size[2] && d[1] == r.size[2]) {
            const size_t plane = (size_t)(unit * r.size[1] * r.size[2]);
            for (int64_t z = 0; z < r.size[0]; ++z) {
                ::memcpy(dstBase + z * d[0] * unit, srcBase + z * s[0] * unit, plane);
            }
            continue;
        }
        if (s[2] == 1 && d[2] == 1) {
            const size_t row = (size_t)(unit * r.size[2]);
            for (int64_t z = 0; z < r.size[0]; ++z) {
                for (int64_t y = 0; y < r.size[1]; ++y) {
                    ::memcpy(dstBase + (z * d[0] + y * d[1]) * unit, srcBase + (z * s[0] + y * s[1]) * unit, row);
                }
            }
            continue;
        }
        for (int64_t z = 0; z < r.size[0]; ++z) {
            for (int64_t y = 0; y < r.size[1]; ++y) {
                blit.run(dstBase + (z * d[0] + y * d[1]) * unit, srcBase + (z * s[0] + y * s[1]) * unit, r.size[2],
                         s[2], d[2]);
            }
        }
    }
}

void CPURaster::copyWork(int tId, int threadCount, int bytes, uint8_t* output) const {
    auto core = _backend()->coreFunctions();
    const RegionSum sum = mHasReduce ? mSum : RegionSum::NONE;
    // Entries are dealt out in turn as in fastBlitWork, but here offsets and strides both count
    // elements. The offsets are applied at this point because copyRegion doesn't read them.
    for (size_t i = (size_t)tId; i < mCopyList.size(); i += (size_t)threadCount) {
        auto& entry = mCopyList[i];
        const Region& r = *entry.second;
        copyRegion(r, bytes, entry.first->host<uint8_t>() + (int64_t)bytes * r.source.offset,
                   output + (int64_t)bytes * r.destination.offset, sum, core);
    }
}

void CPURaster::executeFaster(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const {
    auto backend = _backend();
    auto core = backend->coreFunctions();
    auto output = outputs[0];
    const int bytes = backend->getBytes(output);
    // memset writes a single byte value, so only the low byte of mZeroValue is used: -128 becomes
    // 0x80, which is -128 again when read as int8.
    if (mNeedZero) {
        ::memset(output->host<void>(), (uint8_t)mZeroValue, (size_t)(backend->getTensorSize(output) * bytes));
    }
    // The plan can hold no blits, for example when all regions are empty. The fill above still has
    // to happen, so this test comes after it.
    if (mFastBlits.empty()) {
        return;
    }
    UnitBlit blit;
    blit.unit = (int64_t)core->pack * bytes;
    // Chosen by the byte size of a unit. With pack 4, elements of 1, 2 and 4 bytes give units of
    // 4, 8 and 16 bytes.
    switch (blit.unit) {
        case 4:
            blit.copy32 = core->copyStrided32();
            break;
        case 8:
            blit.blit = blitUnit8;
            break;
        case 16:
            blit.blit = blitUnit16;
            break;
        default:
            // No table entry means the plain unit copy.
            blit.blit = core->selectBlitFunction() != nullptr ? core->selectBlitFunction()((int)blit.unit) : nullptr;
            break;
    }
    const int threads = backend->runtime()->threadNumber();
    auto target = output->host<uint8_t>();
    // `blit` lives on this stack frame and is captured by reference, so the parts have to be
    // finished before cpuEnqueue returns.
    cpuEnqueue(
        backend, [this, threads, &blit, target](int t) { fastBlitWork(t, threads, blit, target); }, threads,
        backend->getTensorSize(output));
}

ErrorCode CPURaster::tensorConvert(const Tensor* src, Tensor* dst, int bytes) const {
    auto backend = _backend();
    const auto srcFormat = TensorUtils::getDescribe(src)->format;
    const auto dstFormat = TensorUtils::getDescribe(dst)->format;
    // Equal layouts need no reordering, and below two dimensions there is no channel axis to pack,
    // so the bytes are copied as they are.
    if (src->dimensions() < 2 || srcFormat == dstFormat) {
        ::memcpy(dst->host<void>(), src->host<void>(), (size_t)(backend->getTensorSize(src) * bytes));
        return ERROR_NONE;
    }
    // The tuple holds batch, area and channel in that order, matching the arguments onExecute
    // passes to convertBuffer for a single conversion.
    auto split = CPUTensorConverter::splitDimensions(src, srcFormat);
    const int threads = backend->runtime()->threadNumber();
    // The first failure of any part; nothing is allocated per run.
    std::atomic<int> failure{ERROR_NONE};
    auto core = backend->coreFunctions();
    auto from = src->host<uint8_t>();
    auto to = dst->host<uint8_t>();
    cpuEnqueue(
        backend,
        [&](int t) {
            const ErrorCode code = CPUTensorConverter::convertBuffer(from, to, srcFormat, dstFormat, std::get<0>(split),
                                                                     std::get<1>(split), std::get<2>(split), bytes,
                                                                     core, t, threads);
            // Success is never stored, so it can't hide another part's failure. If several parts
            // fail, the code stored last is the one returned.
            if (code != ERROR_NONE) {
                failure.store(code);
            }
        },
        threads, backend->getTensorSize(src));
    return (ErrorCode)failure.load();
}

ErrorCode CPURaster::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    if (!mReady || outputs.empty() || outputs[0] == nullptr) {
        return ERROR_INVALID_VALUE;
    }
    auto backend = _backend();
    // A plan whose memory could not be provided leaves tensors without usable buffers, so this is
    // tested before any host pointer is used.
    if (backend->planStatus() != ERROR_NONE) {
        return ERROR_OUT_OF_MEMORY;
    }
    auto output = outputs[0];
    const int bytes = backend->getBytes(output);
    if (mUseFastBlit) {
        executeFaster(inputs, outputs);
        return ERROR_NONE;
    }
    const int threads = backend->runtime()->threadNumber();
    // No fill is needed on this route, because onResize accepted the conversion only when it
    // covers the whole output.
    if (mSingleConvert.type > 0) {
        if (inputs.empty() || inputs[0] == nullptr) {
            return ERROR_INVALID_VALUE;
        }
        auto input = inputs[0];
        KVX_DATA_FORMAT srcFormat, dstFormat;
        // One side is taken to be packed: if the input isn't, the output is treated as the packed
        // one. The other side's layout comes from the conversion type, with 2 meaning NHWC and
        // other types NCHW.
        const bool packedInput = TensorUtils::getDescribe(input)->format == KVX_DATA_FORMAT_NC4HW4;
        const Tensor* packedSide = packedInput ? input : output;
        // A packed side with at most one dimension has no channel axis to interleave, so a plain
        // copy gives the right result.
        if (packedSide->dimensions() <= 1) {
            ::memcpy(output->host<void>(), input->host<void>(), (size_t)(backend->getTensorSize(input) * bytes));
            return ERROR_NONE;
        }
        const KVX_DATA_FORMAT linear = mSingleConvert.type == 2 ? KVX_DATA_FORMAT_NHWC : KVX_DATA_FORMAT_NCHW;
        srcFormat = packedInput ? KVX_DATA_FORMAT_NC4HW4 : linear;
        dstFormat = packedInput ? linear : KVX_DATA_FORMAT_NC4HW4;
        std::atomic<int> failure{ERROR_NONE};
        auto core = backend->coreFunctions();
        auto from = input->host<uint8_t>();
        auto to = output->host<uint8_t>();
        auto info = mSingleConvert;
        cpuEnqueue(
            backend,
            [&](int t) {
                const ErrorCode code = CPUTensorConverter::convertBuffer(from, to, srcFormat, dstFormat, info.batch,
                                                                         info.area, info.channel, bytes, core, t,
                                                                         threads);
                if (code != ERROR_NONE) {
                    failure.store(code);
                }
            },
            threads, (int64_t)info.batch * info.area * info.channel);
        return (ErrorCode)failure.load();
    }
    Tensor* target = mTempOutput != nullptr ? mTempOutput.get() : output;
    // The fill has to come before the copies, which overwrite it where regions land. It goes to
    // the linear temporary when there is one, and the final conversion carries it into the output.
    if (mNeedZero) {
        ::memset(target->host<void>(), (uint8_t)mZeroValue, (size_t)(backend->getTensorSize(target) * bytes));
    }
    // All sources must be linear before copying starts, since the parts of copyWork read them
    // concurrently. Each conversion already runs on several threads, so they are done one after
    // another.
    for (auto& entry : mTempInputs) {
        auto code = tensorConvert(entry.first, entry.second, bytes);
        if (code != ERROR_NONE) {
            return code;
        }
    }
    // With sums the list runs in order on a single part. Otherwise there are no more parts than
    // copies, as a further part would find no entry of its own.
    const int parts = mHasReduce ? 1 : std::min(threads, (int)mCopyList.size());
    auto base = target->host<uint8_t>();
    cpuEnqueue(
        backend, [this, parts, bytes, base](int t) { copyWork(t, parts, bytes, base); }, parts,
        backend->getTensorSize(target));
    // Runs only after all copies are done, because the conversion reads the complete temporary.
    if (mTempOutput != nullptr) {
        return tensorConvert(mTempOutput.get(), output, bytes);
    }
    return ERROR_NONE;
}

namespace {

class CPURasterCreator : public CPUBackend::Creator {
public:
    // One creator serves both operator types and tells them apart by op->type(). The caller
    // receives a newly allocated object, or null for a While it can't run.
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        if (op->type() == OpType_While) {
            // Only a While with a LoopParam has something to run.
            auto loop = op->param_as_LoopParam();
            if (loop == nullptr) {
                return nullptr;
            }
            return new CPUWhile(backend, loop, op->name() != nullptr ? op->name()->c_str() : nullptr);
        }
        return new CPURaster(backend);
    }
};

} // namespace

// Copying 8-bit levels is exact only when every source has the output's record.
static bool rasterOfOneRecord(const Op*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    // Records are compared as pointers, so two separate records with equal values count as
    // different. If neither side has one they match, and a raster without inputs passes.
    auto record = TensorUtils::getDescribe(outputs[0])->quantization;
    for (auto t : inputs) {
        if (TensorUtils::getDescribe(t)->quantization != record) {
            return false;
        }
    }
    return true;
}

void registerCPURaster() {
    // Static because the backend is given its address and may use it long after this function
    // returns.
    static CPURasterCreator creator;
    // Copies bytes whatever their element type.
    CPUBackend::addCreator(OpType_Raster, &creator, kCPUTakesAny, OpQuantUse{true, true, rasterOfOneRecord, -1});
}

void registerCPUWhile() {
    // A second instance, separate from the one for Raster. It holds no state, and onCreate picks
    // the While branch from the operator itself.
    static CPURasterCreator creator;
    // Its body's region copies move bytes whatever their element type.
    CPUBackend::addCreator(OpType_While, &creator, kCPUTakesAny, kOpTakesPlainLayout);
}

} // namespace VostraKVX
