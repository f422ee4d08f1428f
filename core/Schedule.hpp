#ifndef VOSTRAKVX_SCHEDULE_HPP
#define VOSTRAKVX_SCHEDULE_HPP

#include <stdint.h>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"
#include "core/Backend.hpp"
#include "core/Command.hpp"

namespace VostraKVX {

// Turns a net and the requested paths into tensors and per-backend operator lists.
class Schedule {
public:
    // Per-operator memo of the inputs seen at the last shape computation.
    struct OpResizeCache {
        struct InputRecord {
            KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NCHW;
            std::vector<int> shape;
            int typeCode    = 0;
            uint8_t typeBits = 0;
            std::vector<uint8_t> content;
        };
        // Content inputs up to this many bytes are memoised by value.
        static constexpr size_t kMaxContentBytes = 10000;

        // Shapes and commands were rebuilt by the latest encode.
        bool recomputed = true;
        // A constant operator whose commands must run again in this encode.
        bool rerunConstant = false;
        std::vector<InputRecord> records;
        bool hasRecords     = false;
        bool opened         = false;
        bool passWhenClosed = false;
        std::vector<int> contentIndexes;

        void open();
        void close(bool pass);
        void addContentIndex(int index);
        void copyImmutable(const OpResizeCache& other);
        void insert(const std::vector<Tensor*>& inputs);
        // `compared` is set when the records were looked at.
        bool match(const std::vector<Tensor*>& inputs, bool& compared) const;
    };

    // One operator of a path.
    struct OpCacheInfo {
        const Op* op = nullptr;
        std::vector<Tensor*> inputs;
        std::vector<Tensor*> outputs;
        // 0 normal, 1 constant (folded at resize time, never executed).
        int type = 0;
        CommandBuffer rawBuffer;
        CommandBuffer runBuffer;
        std::map<const Op*, std::shared_ptr<Execution>> executionCache;
        OpResizeCache resizeCache;
        std::vector<int> releaseInputIndexes;
    };

    // Head of one pipeline entry.
    struct BackendCache {
        struct InputCopy {
            Tensor* copy = nullptr;
            std::shared_ptr<Tensor> owner;
            bool needAlloc = false;
            bool needCopy  = false;
        };
        Backend::Info info;
        // Copy area that info.user may point at (clones).
        BackendConfig config;
        std::shared_ptr<Backend> backend;
        std::shared_ptr<Backend> cpuBackend;
        bool computeShapes     = true;
        bool runGeometry       = true;
        bool printCreateErrors = true;
        bool alwaysRecreate    = false;
        std::map<Tensor*, InputCopy> inputCopies;
    };

    typedef std::pair<BackendCache, std::vector<OpCacheInfo>> PipelineInfo;

    struct ScheduleInfo {
        std::vector<PipelineInfo> pipelineInfo;
        std::map<std::string, Tensor*> inputsByName;
        std::map<std::string, Tensor*> outputsByName;
        // Indexed like Net::tensorName; owned here.
        std::vector<std::shared_ptr<Tensor>> tensors;
        bool allShapesKnown = true;
        std::shared_ptr<Backend> constBackend;
        std::shared_ptr<Backend> replaceBackend;
        bool shapeNeedsInputContent = false;
        std::string externalWeightFile;
    };

    // The kind that will serve `config`, after the fall-backs.
    static KVXForwardType getApprociateType(const ScheduleConfig& config);
    static bool schedule(ScheduleInfo& info, const Net* net, const std::vector<ScheduleConfig>& configs,
                         const SessionRuntimes& runtimes);

    // The operators a path selects, in model order (exposed for tests).
    static std::vector<const Op*> selectPathOps(const Net* net, const ScheduleConfig::RunPath& path);
};

// A runtime of `info.type` from the registry; null (after a message) when there is none.
Runtime* makeRuntime(const Backend::Info& info);

// Thread count a configuration asks of its runtime.
int scheduleThreadCount(const ScheduleConfig& config, KVXForwardType resolved);

} // namespace VostraKVX

#endif
