/*
 * Creates, resizes, runs and releases the interpreter's sessions. Configurations become runtimes,
 * then a schedule over the model, then a Session owned by mNet->sessions; callers get plain
 * pointers. The tensor getters record each tensor with its session in mNet->tensorMap, and
 * resizeTensor and waitSessionFinish work from that map. The usual order is create, fetch an
 * input, resizeTensor, resizeSession, run. Methods that change or run sessions take the mutex in
 * mNet, which is not recursive, so code holding it must not call another method that locks.
 */
#include <VostraKVX/Interpreter.hpp>

#include <algorithm>
#include "core/Content.hpp"
#include "core/FileLoader.hpp"
#include "core/ModelCheck.hpp"
#include "core/Schedule.hpp"
#include "core/Session.hpp"
#include "core/PublicGuard.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

static const char* _kindName(int kind) {
    // Indexed by the kind's number, so the order of the names matters. Kinds 0 to 4 have a name;
    // others, such as 13, give an empty string.
    static const char* kNames[] = {"CPU", "METAL", "OPENCL", "OPENGLES", "VULKAN"};
    if (kind < 0 || kind >= (int)(sizeof(kNames) / sizeof(kNames[0]))) {
        return "";
    }
    return kNames[kind];
}

// Builds at most one runtime per backend type, from the first configuration that yields one: two
// CPU configurations give a single CPU runtime, set up from the first. A type whose runtime can't
// be made is left out, so the map may come back empty and callers have to test for that.
SessionRuntimes Interpreter::createRuntime(const std::vector<ScheduleConfig>& configs) {
    return guardedCall("createRuntime", SessionRuntimes(), [&]() -> SessionRuntimes {
        SessionRuntimes runtimes;
        auto& map = runtimes.first;
        for (auto& config : configs) {
            Backend::Info info;
            info.type = Schedule::getApprociateType(config);
            info.numThread = scheduleThreadCount(config, info.type);
            info.user = config.backendConfig;
            info.reserved = 0;
            if (map.find(info.type) != map.end()) {
                continue;
            }
            std::shared_ptr<Runtime> runtime(makeRuntime(info));
            if (runtime == nullptr) {
                KVX_PRINT("Can't create Runtime: %s\n", _kindName((int)info.type));
                continue;
            }
            map.insert(std::make_pair(info.type, runtime));
        }
        // The second member is the CPU companion. It shares the map's CPU runtime if there is one;
        // otherwise a single-threaded one is made. That one is not entered in the map, so the map
        // still shows whether a requested runtime could be made.
        auto cpu = map.find(FORWARD_CPU);
        if (cpu != map.end()) {
            runtimes.second = cpu->second;
        } else {
            Backend::Info info;
            info.type = FORWARD_CPU;
            info.numThread = 1;
            info.user = nullptr;
            runtimes.second.reset(makeRuntime(info));
        }
        return runtimes;
    });
}

Session* Interpreter::createSession(const ScheduleConfig& config) {
    return guardedCall("createSession", (Session*)nullptr, [&]() -> Session* {
        return createMultiPathSession({config});
    });
}

Session* Interpreter::createSession(const ScheduleConfig& config, const SessionRuntimes& runtimes) {
    return guardedCall("createSession", (Session*)nullptr, [&]() -> Session* {
        return createMultiPathSession({config}, runtimes);
    });
}

// Takes no lock itself, because the overload it ends in does.
Session* Interpreter::createMultiPathSession(const std::vector<ScheduleConfig>& configs) {
    return guardedCall("createSession", (Session*)nullptr, [&]() -> Session* {
        auto runtimes = createRuntime(configs);
        if (runtimes.first.empty()) {
            KVX_PRINT("Runtime not valid for create session\n");
            return nullptr;
        }
        return createMultiPathSession(configs, runtimes);
    });
}

Session* Interpreter::createMultiPathSession(const std::vector<ScheduleConfig>& configs,
                                             const SessionRuntimes& runtimes) {
    return guardedCall("createSession", (Session*)nullptr, [&]() -> Session* {
        for (auto& iter : runtimes.first) {
            iter.second->setHints(mNet->modeGroup.runtimeHints);
        }
        if (runtimes.second != nullptr) {
            runtimes.second->setHints(mNet->modeGroup.runtimeHints);
        }
        if (mNet->buffer.get() == nullptr) {
            KVX_PRINT("The model buffer has been released. Can't create session\n");
            return nullptr;
        }
        if (runtimes.first.empty()) {
            KVX_PRINT("Runtime not valid for create session\n");
            return nullptr;
        }
        std::unique_lock<std::mutex> _l(mNet->lock);
        Schedule::ScheduleInfo info;
        info.externalWeightFile = mNet->externalFile;
        if (!Schedule::schedule(info, mNet->net, configs, runtimes)) {
            return nullptr;
        }
        if (info.shapeNeedsInputContent) {
            KVX_PRINT("Interpreter don't support case for shape compute need input content, please use module api "
                      "instead\n");
            return nullptr;
        }
        // Read now because info is moved into the Session below.
        const bool allShapesKnown = info.allShapesKnown;
        SessionRuntimes sessionRuntimes = runtimes;
        bool cacheAccepted = false;
        if (mNet->cacheBuffer.get() != nullptr && mNet->cacheBuffer.size() > 0) {
            // Offers the loaded cache to one runtime after another. The first to accept ends the
            // search; one that refuses is handed null and size 0 before the next is asked.
            // Acceptance also records the size that updateCacheFile compares with, and prevents
            // the write further down.
            for (auto& iter : sessionRuntimes.first) {
                if (iter.second->onLoadCache(mNet->cacheBuffer.get(), (size_t)mNet->cacheBuffer.size())) {
                    mNet->lastCacheSize = (size_t)mNet->cacheBuffer.size();
                    cacheAccepted = true;
                    break;
                }
                iter.second->onLoadCache(nullptr, 0);
            }
        }
        std::unique_ptr<Session> session(new Session(std::move(info), mNet->modeGroup, std::move(sessionRuntimes)));
        if (!session->usable()) {
            KVX_PRINT("Invalide Session!!\n");
            return nullptr;
        }
        auto& mode = mNet->modeGroup;
        // If one of the three conditions fails, for example because a shape is not known yet, the
        // session is returned without a resize and the caller has to call resizeSession before
        // running it.
        if (allShapesKnown && mode.inputMode == SESSION_INPUT_ALLOCATED && mode.resizeMode == SESSION_RESIZE_AT_CREATE) {
            auto code = session->resize();
            if (code != ERROR_NONE) {
                // The session stays unrunnable until a later resize succeeds.
                KVX_PRINT("Resize session at creation failed, error code = %d\n", (int)code);
            }
        }
        // A first cache is written only when no runtime accepted a loaded one, setCacheFile gave a
        // path and the backend mode is fixed.
        if (!cacheAccepted && !mNet->cacheFile.empty() && mode.backendMode == SESSION_BACKEND_FIXED) {
            auto cache = session->getCache();
            if (cache.first != nullptr && cache.second != 0) {
                KVX_PRINT("Write cache to %s, size = %zu\n", mNet->cacheFile.c_str(), cache.second);
                if (!FileLoader::write(mNet->cacheFile.c_str(), cache)) {
                    KVX_PRINT("Write Cache File error!\n");
                }
                mNet->lastCacheSize = cache.second;
            }
        }
        session->loadCache(nullptr, 0);
        // mNet->sessions becomes the owner; the returned pointer is valid until releaseSession or
        // the interpreter's destructor.
        auto result = session.get();
        mNet->sessions.emplace_back(std::move(session));
        return result;
    });
}

// Map entries go first, because their keys are tensors obtained from the session about to be
// destroyed. The pointer itself is only compared, so null or a session of another interpreter
// gives false.
bool Interpreter::releaseSession(Session* session) {
    return guardedCall("releaseSession", false, [&]() -> bool {
        std::unique_lock<std::mutex> _l(mNet->lock);
        if (mNet->sessions.empty()) {
            return false;
        }
        for (auto iter = mNet->tensorMap.begin(); iter != mNet->tensorMap.end();) {
            if (iter->second == session) {
                iter = mNet->tensorMap.erase(iter);
            } else {
                ++iter;
            }
        }
        auto& sessions = mNet->sessions;
        auto found = std::find_if(sessions.begin(), sessions.end(),
                                  [session](const std::unique_ptr<Session>& s) { return s.get() == session; });
        if (found == sessions.end()) {
            return false;
        }
        sessions.erase(found);
        return true;
    });
}

// The lock is held for the whole run, so sessions of one interpreter run one after another, and a
// resize or release from another thread waits.
ErrorCode Interpreter::runSession(Session* session) const {
    return guardedCall("runSession", ERROR_OUT_OF_MEMORY, [&]() -> ErrorCode {
        if (session == nullptr) {
            return ERROR_INPUT_DATA;
        }
        std::unique_lock<std::mutex> _l(mNet->lock);
        return session->run();
    });
}

ErrorCode Interpreter::runSessionWithCallBack(const Session* session, const TensorCallBack& before,
                                              const TensorCallBack& end, bool sync) const {
    // An empty call-back lets every command go on.
    TensorCallBackWithInfo beforeWrap = [&before](const std::vector<Tensor*>& tensors, const OperatorInfo* info) {
        return !before || before(tensors, info->name());
    };
    TensorCallBackWithInfo endWrap = [&end](const std::vector<Tensor*>& tensors, const OperatorInfo* info) {
        return !end || end(tensors, info->name());
    };
    return runSessionWithCallBackInfo(session, beforeWrap, endWrap, sync);
}

// The lock is held while the callbacks run, so they must not call methods that take it, such as
// getSessionOutput or resizeTensor.
ErrorCode Interpreter::runSessionWithCallBackInfo(const Session* session, const TensorCallBackWithInfo& before,
                                                  const TensorCallBackWithInfo& end, bool sync) const {
    return guardedCall("runSession", ERROR_OUT_OF_MEMORY, [&]() -> ErrorCode {
        if (session == nullptr) {
            return ERROR_INPUT_DATA;
        }
        std::unique_lock<std::mutex> _l(mNet->lock);
        return session->runWithCallBack(before, end, sync);
    });
}

// Waits only for non-input tensors that the getters have handed out: an output nobody asked for is
// not in the map and is skipped.
void Interpreter::waitSessionFinish(const Session* session) const {
    for (auto& iter : mNet->tensorMap) {
        if (iter.second != session) {
            continue;
        }
        if (TensorUtils::getDescribe(iter.first)->usage != TensorDescribe::USAGE_INPUT) {
            const_cast<Tensor*>(iter.first)->wait(Tensor::MAP_FOR_READ, true);
        }
    }
}

Tensor* Interpreter::getSessionInput(const Session* session, const char* name) {
    if (session == nullptr) {
        return nullptr;
    }
    std::unique_lock<std::mutex> _l(mNet->lock);
    auto tensor = session->getInput(name);
    // This record is what lets resizeTensor accept the tensor later. Asking for the same tensor
    // again leaves the entry unchanged.
    if (tensor != nullptr) {
        mNet->tensorMap.insert(std::make_pair(tensor, session));
    }
    return tensor;
}

Tensor* Interpreter::getSessionOutput(const Session* session, const char* name) {
    if (session == nullptr) {
        return nullptr;
    }
    std::unique_lock<std::mutex> _l(mNet->lock);
    auto tensor = session->getOutput(name);
    if (tensor != nullptr) {
        mNet->tensorMap.insert(std::make_pair(tensor, session));
    }
    return tensor;
}

// The reference leads to the session's own map, so it must not be used after the session is
// released. All inputs are recorded for resizeTensor, even if the caller uses just one.
const std::map<std::string, Tensor*>& Interpreter::getSessionInputAll(const Session* session) const {
    if (session == nullptr) {
        static const std::map<std::string, Tensor*> kEmpty;
        return kEmpty;
    }
    std::unique_lock<std::mutex> _l(mNet->lock);
    auto& map = session->getInputAll();
    for (auto& iter : map) {
        mNet->tensorMap.insert(std::make_pair(iter.second, session));
    }
    return map;
}

const std::map<std::string, Tensor*>& Interpreter::getSessionOutputAll(const Session* session) const {
    if (session == nullptr) {
        static const std::map<std::string, Tensor*> kEmpty;
        return kEmpty;
    }
    std::unique_lock<std::mutex> _l(mNet->lock);
    auto& map = session->getOutputAll();
    for (auto& iter : map) {
        mNet->tensorMap.insert(std::make_pair(iter.second, session));
    }
    return map;
}

// Only changes the extents and marks the session; the new shapes take effect with the next
// resizeSession. All checks come before the first write, so a refused request leaves the tensor as
// it was. An extent of 0 is accepted.
void Interpreter::resizeTensor(Tensor* tensor, const std::vector<int>& dims) {
    guardedCall("resizeTensor", [&]() {
        std::unique_lock<std::mutex> _l(mNet->lock);
        if (tensor == nullptr) {
            KVX_PRINT("Can't resize a null tensor\n");
            return;
        }
        if (dims.size() > (size_t)KVX_MAX_TENSOR_DIM) {
            KVX_PRINT("Can't resize tensor to %d dimensions, at most %d are supported\n", (int)dims.size(),
                      KVX_MAX_TENSOR_DIM);
            return;
        }
        for (auto d : dims) {
            if (d < 0) {
                KVX_PRINT("Can't resize tensor %p to a negative extent %d\n", (void*)tensor, d);
                return;
            }
        }
        auto& buffer = tensor->buffer();
        // Equal extents end the call without marking the session: {1, 3, 224, 224} on a tensor of
        // that shape does nothing, while {2, 3, 224, 224} goes on. If the number of dimensions
        // differs, the loop is not entered, so it reads no extents beyond the tensor's own.
        bool same = (int)dims.size() == buffer.dimensions;
        for (size_t i = 0; same && i < dims.size(); ++i) {
            same = dims[i] == buffer.dim[i].extent;
        }
        if (same) {
            return;
        }
        auto iter = mNet->tensorMap.find(tensor);
        if (iter == mNet->tensorMap.end()) {
            // Without its session nothing would be resized: change nothing.
            KVX_PRINT("Can't resize tensor %p: it was not handed out by this interpreter\n", (void*)tensor);
            return;
        }
        buffer.dimensions = (int)dims.size();
        for (size_t i = 0; i < dims.size(); ++i) {
            buffer.dim[i].extent = dims[i];
        }
        const_cast<Session*>(iter->second)->setResizePending();
    });
}

// Orders the extents by the tensor's layout: batch 1, channel 3, height 224 and width 320 become
// {1, 224, 320, 3} for NHWC and {1, 3, 224, 320} otherwise. Locking is left to the overload called
// here.
void Interpreter::resizeTensor(Tensor* tensor, int batch, int channel, int height, int width) {
    guardedCall("resizeTensor", [&]() {
        if (tensor == nullptr) {
            KVX_PRINT("Can't resize a null tensor\n");
            return;
        }
        if (tensor->getDimensionType() == Tensor::DIMENSION_NHWC) {
            resizeTensor(tensor, {batch, height, width, channel});
        } else {
            resizeTensor(tensor, {batch, channel, height, width});
        }
    });
}

ErrorCode Interpreter::resizeSession(Session* session) {
    return resizeSession(session, 0);
}

// Needs the model buffer, so it fails after releaseModel unless the model is a STATIC_SHAPE one,
// whose buffer is kept. Only a needRelloc of 1 marks the allocation as pending; any other value
// acts like 0.
ErrorCode Interpreter::resizeSession(Session* session, int needRelloc) {
    return guardedCall("resizeSession", ERROR_OUT_OF_MEMORY, [&]() -> ErrorCode {
        if (session == nullptr) {
            return ERROR_INPUT_DATA;
        }
        std::unique_lock<std::mutex> _l(mNet->lock);
        if (mNet->buffer.get() == nullptr) {
            KVX_PRINT("The model buffer has been released. Can't resize session\n");
            return ERROR_INPUT_DATA;
        }
        if (needRelloc == 1) {
            session->setAllocPending();
        }
        return session->resize();
    });
}

Backend* Interpreter::getBackend(const Session* session, const Tensor* tensor) const {
    if (session == nullptr) {
        return nullptr;
    }
    return session->getBackEnd(tensor);
}

ErrorCode Interpreter::updateSessionToModel(Session* session) {
    return guardedCall("updateSessionToModel", ERROR_OUT_OF_MEMORY, [&]() -> ErrorCode {
        std::unique_lock<std::mutex> _l(mNet->lock);
        if (mNet->buffer.get() == nullptr) {
            KVX_PRINT("Can't updateSessionToModel because you called releaseModel before\n");
            return ERROR_INPUT_DATA;
        }
        if (session == nullptr) {
            return ERROR_INPUT_DATA;
        }
        // The net points into the interpreter's model buffer, so whatever is written to it shows
        // in getModelBuffer and in sessions created later.
        return session->updateToModel(const_cast<Net*>(mNet->net));
    });
}

bool Interpreter::getSessionInfo(const Session* session, SessionInfoCode code, void* ptr) {
    std::unique_lock<std::mutex> _l(mNet->lock);
    if (session == nullptr || ptr == nullptr) {
        return false;
    }
    return session->getInfo(code, ptr);
}

ErrorCode Interpreter::updateCacheFile(Session* session, int flag) {
    return guardedCall("updateCacheFile", ERROR_OUT_OF_MEMORY, [&]() -> ErrorCode {
        (void)flag;
        std::unique_lock<std::mutex> _l(mNet->lock);
        if (session == nullptr) {
            return ERROR_INPUT_DATA;
        }
        // In fallback mode the cache is looked at only if the session has background work;
        // otherwise the call ends here as a success.
        if (mNet->modeGroup.backendMode == SESSION_BACKEND_FALLBACK && !session->hasAsyncWork()) {
            return ERROR_NONE;
        }
        ErrorCode result = ERROR_NONE;
        auto cache = session->getCache();
        // Size alone decides whether the cache is new: with 1000 bytes recorded, a cache of 1000
        // is not written, while one of 1500 is and becomes the new record. The record belongs to
        // the interpreter, so all its sessions are measured against the same number.
        if (cache.first != nullptr && cache.second > mNet->lastCacheSize) {
            KVX_PRINT("Update cache to %s, from size:%zu -> size:%zu\n", mNet->cacheFile.c_str(), mNet->lastCacheSize,
                      cache.second);
            if (FileLoader::write(mNet->cacheFile.c_str(), cache)) {
                mNet->lastCacheSize = cache.second;
            } else {
                // Not recorded as written, so a later update tries again.
                KVX_PRINT("Write Cache File error!\n");
                result = ERROR_FILE_INVALID;
            }
        }
        session->loadCache(nullptr, 0);
        return result;
    });
}

} // namespace VostraKVX
