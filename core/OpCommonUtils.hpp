#ifndef VOSTRAKVX_OPCOMMONUTILS_HPP
#define VOSTRAKVX_OPCOMMONUTILS_HPP

#include <stdint.h>
#include <memory>
#include <tuple>
#include <vector>
#include <VostraKVX/KVXForwardType.h>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

class Backend;
class Execution;
class FileLoader;
struct BufferStorage;

// Static helpers shared by the pipeline, the geometry transforms and the executions.
class OpCommonUtils {
public:
    // How a region converts a whole tensor between layouts.
    struct TensorConvertParameter {
        int32_t batch   = 0;
        int32_t channel = 0;
        int32_t area    = 0;
        // 0: not a conversion; 1: element order kept; 2: channel and area swapped.
        int32_t type = 0;
    };
    // (area, channel, batch) of a tensor.
    typedef std::tuple<int, int, int> SPLITS;
    // (outside, axis, inside) of one reduction.
    typedef std::tuple<int, int, int> ReduceStep;

    static Tensor::DimensionType convertDimType(KVX_DATA_FORMAT dimensionFormat);

    static bool canBlitFast(const Tensor::InsideDescribe::Region& region, const Tensor* dest, int pack = 4,
                            bool layoutFlag = false, bool secondFlag = false);
    static bool canBlitFast(const Tensor::InsideDescribe::Region& region, const SPLITS& srcSplits,
                            const SPLITS& dstSplits, int pack = 4, bool layoutFlag = false, bool secondFlag = false);
    static void turnToPackRegion(const Tensor::InsideDescribe::Region& region, Tensor::InsideDescribe::Region& packRegion,
                                 const Tensor* dest, int pack = 4, bool layoutFlag = false);
    static void turnToPackRegion(const Tensor::InsideDescribe::Region& region, Tensor::InsideDescribe::Region& packRegion,
                                 const SPLITS& srcSplits, const SPLITS& dstSplits, int pack = 4, bool layoutFlag = false);

    // Each array has 9 entries.
    KVX_PUBLIC static void broastCastComputeDim(int* dims, int* stride, int* iStride0, int* iStride1, const Tensor* input0,
                                     const Tensor* input1, const Tensor* output);
    static std::vector<ReduceStep> computeReduceDims(const std::vector<Tensor*>& inputs, const Op* op);
    static void unravelIndexHelper(int32_t* coordinates, const int32_t* strides, int count, int index);
    // Row-major strides; returns the element count (1, writing nothing, when count <= 0).
    static int computeStride(int32_t* strides, const int* shape, int count);

    static bool opNeedContent(const Op* op, int index);
    // Operator types that write each output with elements beside an empty output
    // or input: region lowerings, and executions that loop over the empty extent.
    // Their empty tensors get no memory; any other execution is refused an empty
    // input (the backend gives no memory of 0 bytes).
    static bool runsBesideEmptyTensors(const Op* op);
    KVX_PUBLIC static bool opCompabilityForLowp(const Op* op, int bytes);
    static void rasterInputReset(const std::vector<Tensor*>& inputs, Tensor* output);
    static bool isTranspose(const Tensor::InsideDescribe::Region& region, int& srcAxis, int& dstAxis);
    static bool supportDynamicInputMemory(KVXForwardType type);
    static void turnRegion2Convert(const Tensor::InsideDescribe::Region& region, const Tensor* dest,
                                   OpCommonUtils::TensorConvertParameter& info);
    static bool computeMatMulSize(bool transposeA, bool transposeB, const Tensor* A, const Tensor* B, int& rows, int& inner,
                                  int& columns);

    // Rebuilds an operator whose weights live in the external file, then creates its execution.
    static Execution* createExecutionWithExternal(Backend* backend, const std::vector<Tensor*>& inputs,
                                                  const std::vector<Tensor*>& outputs, const Op* op,
                                                  FileLoader* externalFile, std::shared_ptr<BufferStorage>& tmpstore);

    // Constant data of a Blob operator, from the model or the external file. False
    // (after a message) when the data cannot be read whole into `ptr` (`size` bytes).
    static bool loadBlobData(FileLoader* loader, const Op* op, char* ptr, int size);
    // Consecutive reads after a seek to external[0]; destination i gets external[i + 1]
    // bytes and holds sizes[i]. False (after a message) when a length exceeds its
    // destination or the file.
    static bool loadExternalDatas(FileLoader* fileloader, std::vector<char*> addrs, const int64_t* external,
                                  const std::vector<size_t>& sizes);
};

} // namespace VostraKVX

#endif
