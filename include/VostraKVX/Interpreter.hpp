#ifndef VOSTRAKVX_INTERPRETER_HPP
#define VOSTRAKVX_INTERPRETER_HPP

#include <stddef.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <VostraKVX/ErrorCode.hpp>
#include <VostraKVX/KVXDefine.h>
#include <VostraKVX/KVXForwardType.h>

namespace VostraKVX {

struct Content;
class Session;
class Tensor;
class Backend;
class Runtime;
class OperatorInfo;

// One requested execution path of a session.
struct ScheduleConfig {
    enum PathMode : int {
        // The path's names are operator names.
        PATH_BY_OP = 0,
        // The path's names are tensor names.
        PATH_BY_TENSOR = 1,
    };
    // The part of the net to run; both lists empty means the whole net.
    struct RunPath {
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        int mode = PATH_BY_OP;
    };

    // Tensors to read after a run: they become outputs.
    std::vector<std::string> saveTensors;
    KVXForwardType type = FORWARD_CPU;
    int numThread = 4;
    RunPath path;
    // Used when `type` has no runtime creator.
    KVXForwardType backupType = FORWARD_CPU;
    // Pointed to, not copied; may be null.
    BackendConfig* backendConfig = nullptr;
};

// The runtimes of a session by backend kind, and the default CPU runtime.
typedef std::pair<std::map<KVXForwardType, std::shared_ptr<Runtime>>, std::shared_ptr<Runtime>> SessionRuntimes;

typedef std::function<bool(const std::vector<Tensor*>&, const std::string& /*opName*/)> TensorCallBack;
typedef std::function<bool(const std::vector<Tensor*>&, const OperatorInfo*)> TensorCallBackWithInfo;

// The loaded form of one model and the owner of every session made from it.
class KVX_PUBLIC Interpreter {
public:
    // Fixed underlying types: callers may pass any int, which must stay a valid value.
    enum SessionMode : int {
        SESSION_KEEP_OP_INFO = 0,
        SESSION_NO_OP_INFO = 1,
        SESSION_INPUT_ALLOCATED = 2,
        SESSION_INPUT_EXTERNAL = 3,
        SESSION_OUTPUT_DYNAMIC = 4,
        SESSION_OUTPUT_STATIC = 5,
        SESSION_RESIZE_AT_CREATE = 6,
        SESSION_RESIZE_ON_DEMAND = 7,
        SESSION_BACKEND_FIXED = 8,
        SESSION_BACKEND_FALLBACK = 9,
        SESSION_MEMORY_RELEASE = 10,
        SESSION_MEMORY_RETAIN = 11,
        SESSION_CODEGEN_OFF = 12,
        SESSION_CODEGEN_ON = 13,
        SESSION_OPEN_RESIZE_CHECK = 14,
        SESSION_FIX_RESIZE_CACHE = 15,
    };
    enum HintMode : int {
        HINT_TUNING_OP_LIMIT = 0,
        HINT_RESERVED_FLAG = 1,
        HINT_ALLOCATOR_KIND = 2,
        HINT_RESERVED_3 = 3,
        HINT_GEOMETRY_MASK = 4,
        HINT_INT8_CONV_OPTION = 5,
        HINT_CORE_GROUP_RATE = 6,
        HINT_RESERVED_7 = 7,
        HINT_RESERVED_8 = 8,
    };
    enum SessionInfoCode : int {
        // float: megabytes held by the session's runtimes.
        INFO_MEMORY = 0,
        // float: millions of operations of one run.
        INFO_FLOPS = 1,
        // int per pipeline: the kind of its main backend.
        INFO_BACKENDS = 2,
        // int: 2 resize pending, 1 memory planning pending, 0 ready.
        INFO_RESIZE_STATUS = 3,
        // int: threads of the first pipeline's runtime.
        INFO_THREAD_NUMBER = 4,
    };

    static Interpreter* createFromFile(const char* file);
    static Interpreter* createFromBuffer(const void* buffer, size_t size);
    static void destroy(Interpreter* net);
    ~Interpreter();

    void setSessionMode(SessionMode mode);
    void setSessionHint(HintMode mode, int value);
    void setCacheFile(const char* cacheFile, size_t keySize = 128);
    void setExternalFile(const char* file, size_t flag = 128);

    const char* bizCode() const;
    const char* uuid() const;
    std::pair<const void*, size_t> getModelBuffer() const;
    const char* getModelVersion() const;
    void releaseModel();

    // One runtime per resolved backend kind, plus the default CPU runtime.
    static SessionRuntimes createRuntime(const std::vector<ScheduleConfig>& configs);
    Session* createSession(const ScheduleConfig& config);
    Session* createSession(const ScheduleConfig& config, const SessionRuntimes& runtimes);
    Session* createMultiPathSession(const std::vector<ScheduleConfig>& configs);
    Session* createMultiPathSession(const std::vector<ScheduleConfig>& configs, const SessionRuntimes& runtimes);
    // False for a session this interpreter does not hold.
    bool releaseSession(Session* session);

    // Returns the resize error; ERROR_INPUT_DATA after releaseModel.
    ErrorCode resizeSession(Session* session);
    // needRelloc 1 plans memory again even when no shape changed.
    ErrorCode resizeSession(Session* session, int needRelloc);
    ErrorCode runSession(Session* session) const;
    // A call-back returning false skips its command (before) or stops the run
    // (after); an empty call-back counts as true. Call-backs run under the
    // interpreter's lock and must not call into it.
    ErrorCode runSessionWithCallBack(const Session* session, const TensorCallBack& before, const TensorCallBack& end,
                                     bool sync = false) const;
    ErrorCode runSessionWithCallBackInfo(const Session* session, const TensorCallBackWithInfo& before,
                                         const TensorCallBackWithInfo& end, bool sync = false) const;
    void waitSessionFinish(const Session* session) const;

    // A null name gives the first input (outputs) by name.
    Tensor* getSessionInput(const Session* session, const char* name);
    Tensor* getSessionOutput(const Session* session, const char* name);
    const std::map<std::string, Tensor*>& getSessionInputAll(const Session* session) const;
    const std::map<std::string, Tensor*>& getSessionOutputAll(const Session* session) const;
    // For tensors handed out by the calls above; marks their session for resize.
    void resizeTensor(Tensor* tensor, const std::vector<int>& dims);
    void resizeTensor(Tensor* tensor, int batch, int channel, int height, int width);

    Backend* getBackend(const Session* session, const Tensor* tensor) const;
    ErrorCode updateSessionToModel(Session* session);
    bool getSessionInfo(const Session* session, SessionInfoCode code, void* ptr);
    ErrorCode updateCacheFile(Session* session, int flag = 0);

    // Engine-internal view of the interpreter's state.
    Content* content() const {
        return mNet;
    }

private:
    static Interpreter* createFromBufferInternal(Content* net, bool enforceAuth);
    Interpreter(Content* net);
    Interpreter(const Interpreter&) = delete;
    Interpreter(const Interpreter&&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&&) = delete;

    Content* mNet = nullptr;
};

// The engine's version text.
KVX_PUBLIC const char* getVersion();

} // namespace VostraKVX

#endif
