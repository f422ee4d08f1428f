#ifndef VOSTRAKVX_GEOMETRYCOMPUTERUTILS_HPP
#define VOSTRAKVX_GEOMETRYCOMPUTERUTILS_HPP

#include <stdint.h>
#include <memory>
#include <utility>
#include <vector>
#include <flatbuffers/flatbuffers.h>
#include <VostraKVX/ErrorCode.hpp>
#include <VostraKVX/KVXDefine.h>
#include "core/Backend.hpp"
#include "core/Schedule.hpp"
#include "geometry/GeometryComputer.hpp"

namespace VostraKVX {

class FileLoader;

// The shape and geometry pass, and the builders the transforms share.
class KVX_PUBLIC GeometryComputerUtils {
public:
    typedef Tensor::InsideDescribe::Region Region;

    // Marks constant operators and the inputs whose content a shape reads;
    // the index of the last operator that had to make an input constant, or -1.
    static int buildConstantTensors(std::vector<Schedule::OpCacheInfo>& infos);

    // The resize-time pass: shapes, constant folding, geometry, raster insertion.
    static ErrorCode shapeComputeAndGeometryTransform(FileLoader* external, std::vector<Schedule::OpCacheInfo>& infos,
                                                      GeometryComputer::Context& context,
                                                      std::shared_ptr<Backend> cpuBackend,
                                                      Runtime::CompilerType compilerType, bool skipShapeCompute,
                                                      bool permitCodegen);

    // Copies src into dst (extras shared) with raster commands inserted before
    // the first command that reads each virtual tensor. dst is not emptied.
    static void makeRaster(const CommandBuffer& src, CommandBuffer& dst, GeometryComputer::Context& context);

    // Command builders: one-operator buffers owned by Command::buffer.
    static std::shared_ptr<Command> buildBinaryCommand(int binaryOpType, Tensor* input0, Tensor* input1,
                                                       Tensor* output);
    static std::shared_ptr<Command> buildUnaryCommand(int unaryOpType, Tensor* input, Tensor* output);
    static std::shared_ptr<Command> buildReductionCommand(int reductionType, Tensor* input, Tensor* output);
    static std::shared_ptr<Command> buildMatMulCommand(Tensor* a, Tensor* b, Tensor* output, Tensor* bias,
                                                       bool transposeA, bool transposeB);
    static std::shared_ptr<Command> buildLayerNormCommand(Tensor* input, Tensor* output, const std::vector<int>& axis,
                                                          const std::vector<float>& gamma,
                                                          const std::vector<float>& beta,
                                                          const std::vector<int64_t>& external, int group,
                                                          bool useRMSNorm, float epsilon);
    // Takes over the finished bytes of `builder` (left empty).
    static std::shared_ptr<Command> buildCommand(flatbuffers::FlatBufferBuilder& builder,
                                                 const std::vector<Tensor*>& inputs,
                                                 const std::vector<Tensor*>& outputs);
    // Writes a Pooling Op into `builder`; the caller finishes it.
    static flatbuffers::Offset<Op> buildPoolOp(flatbuffers::FlatBufferBuilder& builder, std::pair<int, int> kernel,
                                               std::pair<int, int> stride, int type, int padType,
                                               std::pair<int, int> pad, bool isGlobal, int countType);

    // Region makers.
    static Region makeContiguousRegion(Tensor* origin, int srcOffset, int size, int dstOffset);
    static void makeContiguousView(Tensor* dst, Tensor* origin, int srcOffset, int size, int dstOffset);
    // output axis j reads input axis perm[j] (null perm: reversed axes); the
    // axis count is the input's dimension count, `rank` is not read. false,
    // with output untouched, when perm is not a permutation of the input axes.
    static bool makeTransposeView(Tensor* input, Tensor* output, const int* perm, int rank);
};

// Layout-conversion and broadcast views.
class KVX_PUBLIC RegionConvertUtils {
public:
    // One region copying input into output, reordering channel-first <->
    // channel-last when the layouts differ; `buffer` is not used. Always true.
    static bool makeLayoutConvertView(Tensor* input, Tensor* output, CommandBuffer& buffer);
    // Regions that broadcast input to output's shape (aligned at the last axis).
    static void makeBroadcastView(Tensor* input, Tensor* output, int flag);
};

} // namespace VostraKVX

#endif
