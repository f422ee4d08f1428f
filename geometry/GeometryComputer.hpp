#ifndef VOSTRAKVX_GEOMETRYCOMPUTER_HPP
#define VOSTRAKVX_GEOMETRYCOMPUTER_HPP

#include <map>
#include <memory>
#include <vector>
#include <VostraKVX/KVXDefine.h>
#include <VostraKVX/KVXForwardType.h>
#include <VostraKVX/Tensor.hpp>
#include "core/Backend.hpp"
#include "core/Command.hpp"
#include "core/OpManifest.hpp"
#include "core/RegionFusion.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

struct Op;

// Rewrites operators into region copies and simpler operators. Computers keep
// no state; everything per pipeline lives in the context.
class KVX_PUBLIC GeometryComputer {
public:
    virtual ~GeometryComputer();

    // Bits of Context::featureMask.
    enum FeatureBits : int {
        MERGE_SINGLE_ORIGIN   = 1, // merge through a virtual origin with one region
        MERGE_MULTI_ORIGIN    = 2, // also through origins with several regions
        BINARY_LOOP_BROADCAST = 4, // binary operator reads a one-sided broadcast in place
        TRY_UPDATE            = 8, // ask onUpdateGeometry before rebuilding
    };

    // State the transforms of one pipeline share.
    class KVX_PUBLIC Context {
    public:
        Context(int featureMask, std::shared_ptr<Backend> backend, KVXForwardType forwardType = FORWARD_CPU,
                BackendConfig::PrecisionMode precision = BackendConfig::Precision_Normal);
        ~Context();
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;

        // Drops the temporary constants of the last pass; cached ones stay.
        void clear();

        // Constants made for `op` at an earlier resize; registers `op` (and
        // answers emptyConstants) when it is seen for the first time.
        const std::vector<std::shared_ptr<Tensor>>& searchConst(const Op* op);
        // A constant tensor with static memory on `backend`; null on failure.
        // Cached under `op` when searchConst(op) was called, else temporary
        // (a caller that puts a temporary into its commands also keeps it in
        // CommandBuffer::extras).
        std::shared_ptr<Tensor> allocConst(const Op* op, const std::vector<int>& shape, halide_type_t type,
                                           Tensor::DimensionType dimType = Tensor::DIMENSION_NCHW);
        // Static memory on `backend` for an existing tensor, made constant.
        bool allocTensor(Tensor* tensor);

        // The raster command of one virtual tensor, appended to `buffer`.
        void getRasterCacheCreate(Tensor* tensor, CommandBuffer& buffer);
        // Merges regions through virtual origins (by featureMask), makes the
        // raster commands of the origins still read, then of `tensor`.
        void getRasterCacheCreateRecursive(Tensor* tensor, CommandBuffer& buffer);

        // The one-operator Raster buffer every raster command points into.
        std::shared_ptr<BufferStorage> rasterOp;
        bool releaseAfterFolding = true;
        std::map<const Op*, std::vector<std::shared_ptr<Tensor>>> constCache;
        std::vector<std::shared_ptr<Tensor>> emptyConstants;
        std::vector<std::shared_ptr<Tensor>> tempConstants;
        std::shared_ptr<Backend> backend;
        KVXForwardType forwardType;
        BackendConfig::PrecisionMode precision;
        std::unique_ptr<TensorUtils::FuseWrap> fuser;
        int featureMask;
    };

    // Rewrites `op`: outputs may become virtual, commands are appended to
    // result.command, temporaries go to result.extras. false: not possible.
    virtual bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs, Context& context,
                                   CommandBuffer& result) const = 0;
    // Adapts the commands already in `result` to new shapes in place; false:
    // the caller clears `result` and calls onComputeGeometry.
    virtual bool onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs,
                                  const std::vector<Tensor*>& outputs, Context& context, CommandBuffer& result) const;

    // Never null: the computer for `opType` under `type`, else the fallback.
    static GeometryComputer* search(int opType, Runtime::CompilerType type);
};

// Runs the operator unchanged as one command of itself.
class PassThroughGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override;
    bool onUpdateGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                          Context& context, CommandBuffer& result) const override;
};

// The process-wide tables of geometry transforms, filled once at registration.
class GeometryComputerRegistry {
public:
    // Slots of each table: one per OpType value.
    static constexpr int kTableSize = 605;

    static void init();
    static void create();
    // Compiler type 0 fills geometryTable, 2 loopTable, others nothing.
    // Types outside the table are refused with a message.
    static void insert(std::shared_ptr<GeometryComputer> computer, const std::vector<int>& opTypes,
                       int compilerType);

    static GeometryComputerRegistry* gInstance;

    std::vector<std::shared_ptr<GeometryComputer>> geometryTable;
    std::vector<std::shared_ptr<GeometryComputer>> loopTable;
    PassThroughGeometryComputer fallbackComputer;
};

// Runs every registration step; only GeometryComputerRegistry::init calls it.
void registerAllGeometryComputers();

// Registration steps, one per family file (defined where the family lives;
// the manifest lists them with their operator types).
#define KVX_GEOMETRY_DECLARE(FUNCTION, GEOMETRY, LOOP) void FUNCTION();
KVX_GEOMETRY_STEPS(KVX_GEOMETRY_DECLARE)
#undef KVX_GEOMETRY_DECLARE

} // namespace VostraKVX

#endif
