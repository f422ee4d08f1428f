#ifndef VOSTRAKVX_PIPELINE_HPP
#define VOSTRAKVX_PIPELINE_HPP

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <VostraKVX/Interpreter.hpp>
#include "core/Backend.hpp"
#include "core/Command.hpp"
#include "core/Schedule.hpp"
#include "core/LoweringPass.hpp"

namespace VostraKVX {

struct TensorDescribe;

// The executable form of one schedule entry: encode, allocate, run.
//
// Executions must not read their Op (or anything else inside the model
// buffer) from onExecute: the interpreter may release the model bytes after a
// session was resized and still run it.
class Pipeline {
public:
    struct TuningSetting {
        bool fallbackEnabled = false;
        int tuningOpLimit = 5;
    };

    Pipeline(const std::string& externalFile, Schedule::PipelineInfo&& entry, bool allocInput, bool outputStatic,
             const TuningSetting& tuning, Runtime* runtime, Runtime* cpuRuntime, int geometryMask);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    ErrorCode encode(bool supportDebug = false, bool permitCodegen = false);
    ErrorCode allocMemory(bool firstMalloc, bool forbidReplace);
    ErrorCode execute();
    ErrorCode executeCallBack(const TensorCallBackWithInfo& before, const TensorCallBackWithInfo& after);
    void openResizeCheck();
    ErrorCode fixResizeCache();

    void copyInputs();
    ErrorCode allocTensors(int group, bool allocInput);
    void releaseCommandTensors(Command* command);
    // Moves the slow operators into a job that prepares them on the backend the
    // pipeline used before falling back to the CPU.
    void startAsyncTuning(std::vector<Schedule::OpCacheInfo>& slow);

    float flops() const {
        return mFlops;
    }
    Schedule::PipelineInfo& getPipelineInfo() {
        return mInfo;
    }
    const Schedule::PipelineInfo& getPipelineInfo() const {
        return mInfo;
    }
    std::shared_ptr<Backend> backend() const {
        return mInfo.first.backend;
    }
    std::shared_ptr<Backend> cpuBackend() const {
        return mInfo.first.cpuBackend;
    }
    const std::string& externalFile() const {
        return mExternalFile;
    }
    Runtime* runtime() const {
        return mRuntime;
    }
    bool releaseAfterFolding() const {
        return mReleaseAfterFolding;
    }
    bool hasQuantTensor() const {
        return mHasQuantTensor;
    }

private:
    void _encodeWithoutGeometry();
    ErrorCode _checkDeclaredShapes() const;
    void _encodeDataTypes();
    Tensor* _insertCastTensor(Schedule::OpCacheInfo& info, Tensor* src, int dataType);
    void _setUpOperatorInfo();
    bool _fallBackToCpu();
    ErrorCode _createExecutions(bool visitAll);
    ErrorCode _wrapCommands(bool forbidReplace);
    void _dropDynamicMemory();

    // Head and operators of the schedule entry.
    Schedule::PipelineInfo mInfo;
    bool mAllocInput;
    bool mOutputStatic;
    TuningSetting mTuning;
    float mFlops = 0.0f;
    bool mHasQuantTensor = false;
    std::map<Tensor*, std::shared_ptr<Tensor>> mConstCopyCache;
    std::map<std::pair<TensorDescribe*, Backend*>, std::pair<std::weak_ptr<TensorDescribe>, std::shared_ptr<Tensor>>>
        mWrapCache;
    std::unique_ptr<LoweringState> mContext;
    Runtime::CompilerType mCompilerType;
    bool mReleaseAfterFolding = true;
    Runtime* mRuntime;
    Runtime* mCpuRuntime;
    std::string mExternalFile;
    std::vector<std::shared_ptr<BufferStorage>> mRebuiltBuffers;
    // Raster operators of static-shape nets whose regions were taken from input 0.
    std::set<const Op*> mRasterFromInput;
};

// Moves each tensor of `list` to its clone in `clones`, making clones as needed.
void cloneTensorList(std::map<Tensor*, std::shared_ptr<Tensor>>& clones, std::vector<Tensor*>& list);

// A finished one-field Op buffer of `type`.
std::shared_ptr<BufferStorage> makeTypeOnlyOpBuffer(OpType type, size_t capacity);

} // namespace VostraKVX

#endif
