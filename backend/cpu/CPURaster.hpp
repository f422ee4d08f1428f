#ifndef VOSTRAKVX_CPURASTER_HPP
#define VOSTRAKVX_CPURASTER_HPP

#include <stdint.h>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>
#include "backend/cpu/CPUBackend.hpp"
#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

struct CPUKernelTable;

// Copies one region: `src` and `dst` already point at the two view offsets,
// `bytes` is the element size. With hasReduce, levels of size 2 or more whose
// destination stride is 0 are summed as 32-bit floats into their element.
void copyRegion(const Tensor::InsideDescribe::Region& region, int bytes, const uint8_t* src, uint8_t* dst,
                bool hasReduce);

// How a summing region adds its elements.
enum class RegionSum { NONE, FLOAT32, INT32 };
void copyRegion(const Tensor::InsideDescribe::Region& region, int bytes, const uint8_t* src, uint8_t* dst,
                RegionSum sum, const CPUKernelTable* core);

// `count` units of 8 or 16 bytes; strides counted in units.
void blitUnit8(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride);
void blitUnit16(uint8_t* dst, const uint8_t* src, int count, int srcStride, int dstStride);

// The Raster operator: its output is the list of regions copied from its inputs.
class CPURaster : public Execution {
public:
    typedef Tensor::InsideDescribe::Region Region;

    explicit CPURaster(Backend* backend);
    ~CPURaster() override;

    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

    // The all-NC4HW4 path: blits of packed units.
    void executeFaster(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const;
    // Converts a whole tensor between its layout and the destination's.
    ErrorCode tensorConvert(const Tensor* src, Tensor* dst, int bytes) const;

    // What the last resize chose, for tests and statistics.
    inline bool usesFastBlit() const {
        return mUseFastBlit;
    }
    inline int singleConvertType() const {
        return mSingleConvert.type;
    }
    inline bool hasReduce() const {
        return mHasReduce;
    }
    inline size_t copyCount() const {
        return mCopyList.size();
    }
    inline const std::map<Tensor*, Tensor*>& tempInputs() const {
        return mTempInputs;
    }
    inline const Tensor* tempOutput() const {
        return mTempOutput.get();
    }

private:
    struct UnitBlit;
    void fastBlitWork(int tId, int threadCount, const UnitBlit& blit, uint8_t* output) const;
    void copyWork(int tId, int threadCount, int bytes, uint8_t* output) const;
    void _clear();
    void _dropPlanned();
    ErrorCode _fail(ErrorCode code);
    CPUBackend* _backend() const {
        return static_cast<CPUBackend*>(backend());
    }

    std::map<Tensor*, Tensor*> mTempInputs;
    std::vector<std::pair<const Tensor*, const Region*>> mCopyList;
    std::vector<std::pair<const Tensor*, Region>> mFastBlits;
    std::shared_ptr<Tensor> mTempOutput;
    bool mNeedZero = false;
    bool mUseFastBlit = false;
    OpCommonUtils::TensorConvertParameter mSingleConvert;
    std::vector<std::shared_ptr<Region>> mOwnedRegions;
    int32_t mZeroValue = 0;
    bool mHasReduce = false;
    // Every linear copy this raster converts or reads, shared with the cache.
    std::vector<std::shared_ptr<Tensor>> mHeldTemps;
    RegionSum mSum = RegionSum::NONE;
    // Temporaries of a failed resize: the plan they were entered in may still
    // set their addresses, so they live until the next resize.
    std::vector<std::shared_ptr<Tensor>> mRetired;
    // A run over lists of a resize that did not finish would copy garbage.
    bool mReady = false;
};

} // namespace VostraKVX

#endif
