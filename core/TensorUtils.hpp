#ifndef VOSTRAKVX_TENSORUTILS_HPP
#define VOSTRAKVX_TENSORUTILS_HPP

#include <stdint.h>
#include <memory>
#include <vector>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"
#include "core/EngineConstants.hpp"
#include "core/AutoRefCount.hpp"
#include "core/Backend.hpp"

namespace VostraKVX {

struct Command;

// Scale, zero point and range of an 8-bit tensor.
struct QuantAttributes {
    float scale = 0.0f;
    float zero  = 0.0f;
    float min   = -127.0f;
    float max   = 127.0f;
};

// State of the TensorArray operators' tensors.
struct TensorArrayAttribute {
    bool growable         = false;
    bool sameElementShape = false;
    int32_t arraySize     = 0;
    std::vector<std::vector<int>> elementShapes;
};

// One side of a region copy; offset and strides count elements.
struct RegionView {
    int32_t offset    = 0;
    int32_t stride[3] = {1, 1, 1};
};

struct TensorDescribe;

struct Tensor::InsideDescribe {
    // One strided three-level copy from `origin` into the described tensor.
    struct Region {
        RegionView source;
        RegionView destination;
        int32_t size[3] = {1, 1, 1};
        Tensor* origin  = nullptr;
    };

    std::shared_ptr<TensorDescribe> detail;
    SharedPtr<Backend::MemObj> memory;
    Backend* backend = nullptr;
    // Bytes the backend gave for the current host memory, -1 when not known;
    // kept when a plan's memory object is dropped (the address stays valid).
    int64_t heldBytes = -1;
    // Lives exactly as long as this tensor object (sharing handles have their
    // own): memory plans that remember the tensor check it before writing to it.
    std::shared_ptr<const bool> life = std::make_shared<const bool>(true);
};

// Everything the engine knows about a tensor beyond its buffer header.
struct TensorDescribe {
    enum StorageKind : int32_t {
        MEMORY_FROM_BACKEND    = 0,
        MEMORY_OWNED_HOST      = 1,
        MEMORY_VIRTUAL_REGIONS = 2,
    };
    enum Usage : int32_t {
        USAGE_NORMAL    = 0,
        USAGE_INPUT     = 1,
        USAGE_OUTPUT    = 2,
        USAGE_CONSTANT  = 3,
        USAGE_TRAINABLE = 4,
    };

    KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NC4HW4;
    int32_t backendWord    = 0;
    int32_t storageKind    = MEMORY_FROM_BACKEND;
    std::weak_ptr<Command> rasterCommand;
    int32_t pendingUses = 0;
    int32_t usage       = USAGE_NORMAL;
    std::vector<Tensor::InsideDescribe::Region> regions;
    TensorDimension dimStorage[9] = {};
    std::shared_ptr<TensorArrayAttribute> tensorArray;
    std::shared_ptr<QuantAttributes> quantization;
    int32_t dataType    = DataType_FLOAT;
    bool mutableContent = true;
    int32_t tensorIndex = -1;
    int32_t allocGroup  = 0;
    int32_t channelPack = 4;
    bool supportPack16  = true;
    int32_t pads[4]     = {0, 0, 0, 0};
    uint32_t passFlags  = 0;
    // Bits of passFlags.
    enum PassFlag : uint32_t {
        PASS_FOLDED = 1,            // content read by constant folding or a shape
        PASS_REPLACED = 2,          // a converted copy that replaces an unchanging constant
        PASS_SHAPE_COMPUTED = 4,    // shape computed in the current geometry pass
        PASS_CONTENT_UNCHANGED = 8, // content unchanged since the last geometry pass
    };
};

// Static helpers over tensors and their descriptions.
class TensorUtils {
public:
    typedef Tensor::InsideDescribe::Region Region;

    static TensorDescribe* getDescribe(const Tensor* tensor);
    static Tensor::InsideDescribe* getDescribeOrigin(const Tensor* tensor);

    static void setLinearLayout(Tensor* tensor);
    static void setShape(Tensor* tensor, const std::vector<int>& shape);
    static void adjustTensorForCompability(Tensor* tensor);
    static void copyShape(const Tensor* source, Tensor* dest, bool copyFormat = false, bool copyRef = false);
    static void setupTensorInfo(const Tensor* source, Tensor* dest, KVX_DATA_FORMAT format);
    static bool refTensorContent(Tensor* dst, const Tensor* src);
    static Tensor::DimensionType getDimType(const Tensor* tensor);
    static std::vector<float> getQuantInfo(const Tensor* tensor);
    static int64_t getRawSize(const Tensor* tensor);
    // Every product of the tensor's extents (empty ones counted as 1) fits an int
    // and its bytes fit what one tensor may hold: offsets, strides and counts made
    // from its shape cannot overflow. Checked for every tensor a resize plans.
    static bool isAddressable(const Tensor* tensor);
    static void setRasterInputs(Command* cmd);
    static int getTensorChannelPack(const Tensor* tensor);
    static void setTensorChannelPack(const Tensor* tensor, int pack);
    static void setTensorSupportPack(const Tensor* tensor, bool flag);
    static void setTensorPad(const Tensor* tensor, int left, int right, int bottom, int top);
    static bool compareTensors(const Tensor* compareTensor, const Tensor* toTensor, float tolerance = 0.001f,
                               bool overall = false, bool printsErrors = true, bool printsTensors = false);

    // Region helpers.
    static Region makeFullSlice(Tensor* input);
    static bool reshapeSlice(Region& slice, int outside, int inside, int axis);
    static bool regionIsFull(Tensor* input);
    static bool isCopyRegion(const Region& region);
    static bool isTransposeRegion(const Region& region);
    static bool isTileRegion(const Region& region);
    static bool isDepthToSpaceRegions(const Tensor* output);

    // Rewrites a region that reads an intermediate tensor to read that tensor's source.
    class FuseWrap;
};

} // namespace VostraKVX

#endif
