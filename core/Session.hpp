#ifndef VOSTRAKVX_SESSION_HPP
#define VOSTRAKVX_SESSION_HPP

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <VostraKVX/Interpreter.hpp>
#include "core/ModeGroup.hpp"
#include "core/Pipeline.hpp"
#include "core/Schedule.hpp"

namespace VostraKVX {

// One runnable instance of a scheduled net: its tensors, one pipeline per
// schedule entry and the runtimes that made their backends.
class Session {
public:
    using ModeGroup = SessionModeGroup;

    Session(Schedule::ScheduleInfo&& info, const ModeGroup& mode, SessionRuntimes&& runtimes);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Gives an entry its main and CPU companion backends; false when the
    // entry's kind has no runtime.
    static bool createPipelineBackend(Schedule::PipelineInfo& entry, const SessionRuntimes& runtimes);

    ErrorCode resize();
    ErrorCode run() const;
    ErrorCode runWithCallBack(const TensorCallBackWithInfo& before, const TensorCallBackWithInfo& after,
                              bool sync = false) const;
    void openResizeCheck();
    ErrorCode fixResizeCache();

    Tensor* getInput(const char* name) const;
    Tensor* getOutput(const char* name) const;
    const std::map<std::string, Tensor*>& getInputAll() const {
        return mInfo.inputsByName;
    }
    const std::map<std::string, Tensor*>& getOutputAll() const {
        return mInfo.outputsByName;
    }
    // Null for an index outside the net's tensor list.
    Tensor* getTensor(int index) const;
    Backend* getBackEnd(const Tensor* tensor) const;
    bool getInfo(Interpreter::SessionInfoCode code, void* out) const;
    Schedule::PipelineInfo& getPipelineInfo(int index) const;

    bool loadCache(const void* buffer, size_t size);
    std::pair<const void*, size_t> getCache();
    bool hasAsyncWork();
    void waitAsyncResize();

    ErrorCode updateToModel(Net* net) const;
    Session* clone(SessionRuntimes&& runtimes, std::shared_ptr<Schedule::ScheduleInfo> shared);

    bool usable() const {
        return mUsable;
    }
    bool resizePending() const {
        return mResizePending;
    }
    void setResizePending() {
        mResizePending = true;
    }
    void setAllocPending() {
        mAllocPending = true;
    }
    const ModeGroup& modeGroup() const {
        return mModeGroup;
    }
    const SessionRuntimes& runtimes() const {
        return mRuntimes;
    }
    const Schedule::ScheduleInfo& scheduleInfo() const {
        return mInfo;
    }
    size_t pipelineCount() const {
        return mPipelines.size();
    }

private:
    void _clearCache();

    SessionRuntimes mRuntimes;
    std::vector<std::shared_ptr<Pipeline>> mPipelines;
    bool mResizePending = true;
    bool mUsable = true;
    bool mAllocPending = true;
    int mDebugMode = Interpreter::SESSION_KEEP_OP_INFO;
    int mMemoryMode = Interpreter::SESSION_MEMORY_RELEASE;
    int mCodegenMode = Interpreter::SESSION_CODEGEN_OFF;
    // Gives every input memory of its current shape, read by a command or not.
    ErrorCode _allocInputs();
    // Inputs no command read at the last resize, holding memory outside the plan;
    // given back before the next plan so that it never frees them under a reader.
    std::vector<Tensor*> mInputsOutsidePlan;
    Schedule::ScheduleInfo mInfo;
    ModeGroup mModeGroup;
};

} // namespace VostraKVX

#endif
