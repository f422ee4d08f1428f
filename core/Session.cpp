/*
 * Prepares and runs one scheduled net as a list of pipelines that share a table of tensors. The
 * constructor gives each schedule entry its backends and hands it to a pipeline; resize() then
 * encodes the pipelines, allocates their memory and serves the inputs left without any, after
 * which run() or runWithCallBack() executes them in order. Two flags link these steps:
 * mResizePending asks for a new encode and blocks running, while mAllocPending alone asks only for
 * new memory. The remaining methods look up tensors and figures, pass caches to and from the
 * runtimes, write constants back into a model and clone the session.
 */
#include "core/Session.hpp"

#include <string.h>
#include "core/TensorUtils.hpp"
#include "core/WrapExecution.hpp"

namespace VostraKVX {

// An entry that already has a backend is left as it is, which lets clone() make the backends early
// and the constructor call this again without replacing them. Both callers give up the whole
// session on false, so a half-filled entry is never used.
bool Session::createPipelineBackend(Schedule::PipelineInfo& entry, const SessionRuntimes& runtimes) {
    auto& cache = entry.first;
    if (cache.backend != nullptr) {
        return true;
    }
    auto iter = runtimes.first.find(cache.info.type);
    if (iter == runtimes.first.end() || iter->second == nullptr) {
        KVX_PRINT("Can't create session: no runtime for backend type %d\n", (int)cache.info.type);
        return false;
    }
    auto runtime = iter->second;
    cache.backend.reset(runtime->onCreate(cache.info.user, nullptr));
    if (cache.backend == nullptr) {
        KVX_PRINT("Can't create session: the runtime of type %d made no backend\n", (int)cache.info.type);
        return false;
    }
    auto user = cache.info.user;
    // A separate companion is needed when the main backend is not a CPU one, or when the caller
    // supplied a shared context. A plain CPU entry takes the else branch and uses one backend in
    // both roles.
    if (cache.backend->type() != FORWARD_CPU || (user != nullptr && user->sharedContext != nullptr)) {
        auto cpuRuntime = runtimes.second;
        if (cpuRuntime == nullptr) {
            KVX_PRINT("Can't create session: no default runtime for the CPU companion backend\n");
            return false;
        }
        BackendConfig config;
        config.memory = user != nullptr ? user->memory : BackendConfig::Memory_Normal;
        config.power = user != nullptr ? user->power : BackendConfig::Power_Normal;
        // Memory and power follow the caller's configuration, but precision does not: a caller
        // asking for another precision still gets a companion with the normal one.
        config.precision = BackendConfig::Precision_Normal;
        config.flags = 4;
        // The main backend is passed as origin only when the same runtime makes both. A backend
        // from a different runtime is not handed over; null goes in its place.
        auto origin = cpuRuntime == runtime ? cache.backend.get() : nullptr;
        cache.cpuBackend.reset(cpuRuntime->onCreate(&config, origin));
        if (cache.cpuBackend == nullptr) {
            KVX_PRINT("Can't create session: no CPU companion backend\n");
            return false;
        }
    } else {
        // Both shared pointers now own the same object, so code may use cpuBackend without asking
        // whether a companion exists.
        cache.cpuBackend = cache.backend;
    }
    return true;
}

// A constructor can't return an error code, so failure shows only in usable(), which the owner
// must test. An empty schedule or a missing backend leaves the session with no pipelines. After
// success both pending flags are still set, so resize() has to come before run().
Session::Session(Schedule::ScheduleInfo&& info, const ModeGroup& mode, SessionRuntimes&& runtimes)
    : mRuntimes(std::move(runtimes)), mModeGroup(mode) {
    if (info.pipelineInfo.empty()) {
        mUsable = false;
        return;
    }
    mInfo = std::move(info);
    for (auto& entry : mInfo.pipelineInfo) {
        if (!createPipelineBackend(entry, mRuntimes)) {
            mUsable = false;
            // Pipelines built for earlier entries are dropped too, so an unusable session holds
            // none rather than a part of the net.
            mPipelines.clear();
            return;
        }
        // The lookup can't miss: createPipelineBackend() has found this type in the same set of
        // runtimes, either just now or, for a clone, before the runtimes were moved in.
        auto runtime = mRuntimes.first.find(entry.first.info.type)->second;
        Pipeline::TuningSetting tuning;
        tuning.fallbackEnabled = mode.backendMode == Interpreter::SESSION_BACKEND_FALLBACK;
        tuning.tuningOpLimit = mode.tuningOpLimit;
        // The entry is moved into the pipeline, so from here on it is read through
        // getPipelineInfo() and no longer from mInfo.pipelineInfo.
        mPipelines.emplace_back(new Pipeline(mInfo.externalWeightFile, std::move(entry),
                                             mode.inputMode == Interpreter::SESSION_INPUT_ALLOCATED,
                                             mode.outputMode == Interpreter::SESSION_OUTPUT_STATIC, tuning,
                                             runtime.get(), mRuntimes.second.get(), mode.geometryMask));
    }
    mDebugMode = mode.debugMode;
    mMemoryMode = mode.memoryMode;
    mCodegenMode = mode.codegenMode;
}

// The order matters. Each runtime is told to stop before the first wait, so they wind down side by
// side instead of one after another. Tensors and pipelines go next, while the runtimes behind
// their backends are still held, and the runtimes are released last.
Session::~Session() {
    for (auto& iter : mRuntimes.first) {
        iter.second->stopAsyncWork.store(true, std::memory_order_release);
    }
    for (auto& iter : mRuntimes.first) {
        iter.second->waitAsyncWork();
    }
    while (!mInfo.tensors.empty()) {
        mInfo.tensors.pop_back();
    }
    while (!mPipelines.empty()) {
        mPipelines.pop_back();
    }
    mRuntimes.first.clear();
    mRuntimes.second.reset();
}

// One dimension below 1 makes the whole tensor empty, so {2, 0, 3} gives false. A tensor without
// dimensions is a scalar with one element: the loop doesn't run and the answer is true.
static bool _hasElements(const Tensor* t) {
    for (int d = 0; d < t->dimensions(); ++d) {
        if (t->length(d) < 1) {
            return false;
        }
    }
    return true;
}

// A caller's output with elements that nothing writes: the lowering left its
// operator without commands (a folded one without the memory folding gives)
// because another of its outputs has no elements, and the operator cannot write
// one beside the other.
static ErrorCode _refuseUnwrittenOutputs(const Schedule::ScheduleInfo& info,
                                         const std::vector<std::shared_ptr<Pipeline>>& pipelines) {
    for (auto& named : info.outputsByName) {
        auto t = named.second;
        auto usage = TensorUtils::getDescribe(t)->usage;
        // An output that is itself empty needs no writer, so only those with elements go on to the
        // search below.
        if ((usage != TensorDescribe::USAGE_OUTPUT && usage != TensorDescribe::USAGE_CONSTANT) || !_hasElements(t)) {
            continue;
        }
        for (auto& pipeline : pipelines) {
            for (auto& op : pipeline->getPipelineInfo().second) {
                // The test for "nothing was produced" depends on the operator. A constant one is
                // folded and never executed, so its missing commands prove nothing and the
                // output's memory is looked at instead.
                const bool left = op.type == 1 ? TensorUtils::getDescribeOrigin(t)->memory.get() == nullptr
                                               : op.runBuffer.command.empty();
                if (!left) {
                    continue;
                }
                // Both positions must be found to refuse. With outputs {2, 3} and {0, 3} and t the
                // first, kept is 0 and empty is 1, which is an error. If the operator doesn't
                // produce t, kept stays -1 and the operator is passed over; if all its outputs
                // have elements, empty stays -1 and this check lets it pass.
                int kept = -1, empty = -1;
                for (int i = 0; i < (int)op.outputs.size(); ++i) {
                    if (op.outputs[i] == t) {
                        kept = i;
                    } else if (empty < 0 && !_hasElements(op.outputs[i])) {
                        empty = i;
                    }
                }
                if (kept >= 0 && empty >= 0) {
                    KVX_PRINT("%s %s: output %d has no elements while output %d (output \"%s\") has some: nothing "
                              "can write it\n",
                              EnumNameOpType(op.op->type()), op.op->name() != nullptr ? op.op->name()->c_str() : "",
                              empty, kept, named.first.c_str());
                    return ERROR_COMPUTE_SIZE;
                }
            }
        }
    }
    return ERROR_NONE;
}

// Does only the work the flags ask for, and returns at once when neither is set. The first failing
// step ends it with that step's code and mResizePending set, so the next call starts again from
// encoding.
ErrorCode Session::resize() {
    const bool codegen = mCodegenMode == Interpreter::SESSION_CODEGEN_ON;
    bool firstMalloc = false;
    if (mResizePending) {
        for (auto& pipeline : mPipelines) {
            auto code = pipeline->encode(mDebugMode == Interpreter::SESSION_KEEP_OP_INFO, codegen);
            if (code != ERROR_NONE) {
                return code;
            }
        }
        // Checked once all pipelines are encoded, because it reads final shapes and command lists,
        // and before any memory is planned for a net that would be refused.
        auto code = _refuseUnwrittenOutputs(mInfo, mPipelines);
        if (code != ERROR_NONE) {
            return code;
        }
        mResizePending = false;
        mAllocPending = true;
        // Tells allocMemory() that the commands were just rebuilt; it stays false when only the
        // memory is planned again.
        firstMalloc = true;
    } else if (!mAllocPending) {
        return ERROR_NONE;
    }
    // Stays set when an allocation fails, so the session refuses to run.
    mResizePending = true;
    // clone() copies replaceBackend from the shared schedule, so a clone of a schedule that has
    // one passes the same ban to its pipelines.
    const bool forbidReplace = mInfo.replaceBackend != nullptr || codegen;
    // Every trace of the old memory is wiped, not just the owner. A host pointer left behind would
    // count as an address in _allocInputs(), and the input could keep pointing at memory given up
    // here.
    for (auto tensor : mInputsOutsidePlan) {
        auto origin = TensorUtils::getDescribeOrigin(tensor);
        origin->memory.reset();
        origin->backend       = nullptr;
        origin->heldBytes     = -1;
        tensor->buffer().host = nullptr;
    }
    mInputsOutsidePlan.clear();
    for (auto& pipeline : mPipelines) {
        auto code = pipeline->allocMemory(firstMalloc, forbidReplace);
        if (code != ERROR_NONE) {
            return code;
        }
    }
    // Comes after all pipelines have planned, since only then is it known which inputs got no
    // address.
    auto inputCode = _allocInputs();
    if (inputCode != ERROR_NONE) {
        return inputCode;
    }
    // Trimming waits until the new allocations are done, so the runtimes are asked to let go only
    // of what the finished plan leaves unused.
    if (mMemoryMode == Interpreter::SESSION_MEMORY_RELEASE) {
        if (mRuntimes.second != nullptr) {
            mRuntimes.second->onReleaseUnusedMemory(0);
        }
        for (auto& iter : mRuntimes.first) {
            iter.second->onReleaseUnusedMemory(0);
        }
    }
    mAllocPending = false;
    mResizePending = false;
    return ERROR_NONE;
}

// Looks at named inputs only, and passes over those with no bytes or whose storage doesn't come
// from a backend.
ErrorCode Session::_allocInputs() {
    if (mPipelines.empty()) {
        return ERROR_NONE;
    }
    for (auto& iter : mInfo.inputsByName) {
        auto tensor = iter.second;
        auto origin = TensorUtils::getDescribeOrigin(tensor);
        const auto kind = TensorUtils::getDescribe(tensor)->storageKind;
        if (tensor->usize() == 0 || kind != TensorDescribe::MEMORY_FROM_BACKEND) {
            continue;
        }
        // An input not yet tied to a backend falls back to the main backend of the first pipeline.
        auto backend = origin->backend != nullptr ? origin->backend : mPipelines[0]->backend().get();
        // An input that no command reads has no address in the new plan (the old
        // plan's went with it): it gets memory of its own.
        const bool addressed = origin->memory.get() != nullptr || tensor->buffer().host != nullptr;
        // An input is left alone only if it has a backend, an address and memory that the backend
        // says fits its current shape. Failing one of the three, it is allocated anew.
        if (backend == nullptr || (origin->backend != nullptr && addressed && backend->onHoldsShape(tensor))) {
            continue;
        }
        // The old memory is let go before the new is requested, so both need not exist at once. If
        // the request fails the input has none, and resize() returns with running still blocked.
        origin->memory.reset();
        if (!backend->onAcquireBuffer(tensor, Backend::STORAGE_STATIC)) {
            KVX_PRINT("Can't allocate memory for input %s\n", iter.first.c_str());
            return ERROR_OUT_OF_MEMORY;
        }
        origin->backend = backend;
        // Remembered so that the next resize() can give this memory back before it plans again.
        mInputsOutsidePlan.push_back(tensor);
    }
    return ERROR_NONE;
}

// Pipelines run in schedule order, and the first failure stops the rest, so outputs of later
// pipelines then keep what they held before.
ErrorCode Session::run() const {
    if (mResizePending) {
        KVX_PRINT("Can't run session because not resized\n");
        return ERROR_COMPUTE_SIZE;
    }
    for (auto& pipeline : mPipelines) {
        auto code = pipeline->execute();
        if (code != ERROR_NONE) {
            return code;
        }
    }
    return ERROR_NONE;
}

ErrorCode Session::runWithCallBack(const TensorCallBackWithInfo& before, const TensorCallBackWithInfo& after,
                                   bool sync) const {
    if (mResizePending) {
        KVX_PRINT("Can't run session because not resized\n");
        return ERROR_COMPUTE_SIZE;
    }
    for (auto& pipeline : mPipelines) {
        auto code = pipeline->executeCallBack(before, after);
        if (code != ERROR_NONE) {
            return code;
        }
    }
    return ERROR_NONE;
}

void Session::openResizeCheck() {
    for (auto& pipeline : mPipelines) {
        pipeline->openResizeCheck();
    }
}

ErrorCode Session::fixResizeCache() {
    for (auto& pipeline : mPipelines) {
        auto code = pipeline->fixResizeCache();
        if (code != ERROR_NONE) {
            return code;
        }
    }
    return ERROR_NONE;
}

// A null name gives the first entry in map order, which is sorted by name and not by model
// position: with outputs "b" and "a" it returns "a". The message is used as a format string, so it
// must hold exactly one %s.
static Tensor* _findByName(const std::map<std::string, Tensor*>& map, const char* name, const char* message) {
    if (name == nullptr) {
        return map.empty() ? nullptr : map.begin()->second;
    }
    auto iter = map.find(name);
    if (iter == map.end()) {
        KVX_PRINT(message, name);
        return nullptr;
    }
    return iter->second;
}

Tensor* Session::getInput(const char* name) const {
    return _findByName(mInfo.inputsByName, name, "Error: can't find input: %s\n");
}

Tensor* Session::getOutput(const char* name) const {
    return _findByName(mInfo.outputsByName, name, "Error: can't find output: %s\n");
}

// The result may be null for a valid index too, as a slot of the table can be without a tensor.
Tensor* Session::getTensor(int index) const {
    if (index < 0 || index >= (int)mInfo.tensors.size()) {
        return nullptr;
    }
    return mInfo.tensors[index].get();
}

Backend* Session::getBackEnd(const Tensor* tensor) const {
    if (tensor == nullptr) {
        return nullptr;
    }
    return TensorUtils::getDescribeOrigin(tensor)->backend;
}

// The code decides what out must point at: a float for memory and flops, one int for resize status
// and thread number, and for backends an int array with room for pipelineCount() values. On false
// nothing has been written.
bool Session::getInfo(Interpreter::SessionInfoCode code, void* out) const {
    switch (code) {
        case Interpreter::INFO_MEMORY: {
            float total = 0.0f;
            auto defaultRuntime = mRuntimes.second;
            if (defaultRuntime != nullptr) {
                total += defaultRuntime->onQueryMemoryMB();
            }
            for (auto& iter : mRuntimes.first) {
                // The default runtime may also be in the map; skipping it here keeps its memory
                // from being counted twice.
                if (iter.second != defaultRuntime) {
                    total += iter.second->onQueryMemoryMB();
                }
            }
            *(float*)out = total;
            return true;
        }
        case Interpreter::INFO_FLOPS: {
            float total = 0.0f;
            for (auto& pipeline : mPipelines) {
                total += pipeline->flops();
            }
            *(float*)out = total;
            return true;
        }
        case Interpreter::INFO_BACKENDS: {
            auto dst = (int*)out;
            for (size_t i = 0; i < mPipelines.size(); ++i) {
                dst[i] = (int)mPipelines[i]->backend()->type();
            }
            return true;
        }
        // 2 means a full resize is due, 1 means only memory has to be allocated, and 0 means
        // neither. The full resize is tested first because it includes the allocation.
        case Interpreter::INFO_RESIZE_STATUS:
            *(int*)out = mResizePending ? 2 : (mAllocPending ? 1 : 0);
            return true;
        case Interpreter::INFO_THREAD_NUMBER:
            // The first pipeline answers for the whole session, so without pipelines there is no
            // answer.
            if (mPipelines.empty()) {
                return false;
            }
            *(int*)out = mPipelines[0]->getPipelineInfo().first.info.numThread;
            return true;
        default:
            return false;
    }
}

// The index is not checked: it must be from 0 to pipelineCount() - 1. The reference leads to the
// pipeline's own entry, so changes through it affect the session even though the method is const.
Schedule::PipelineInfo& Session::getPipelineInfo(int index) const {
    return mPipelines[index]->getPipelineInfo();
}

// Runtimes are offered the buffer in map order and the first to accept it ends the search, so at
// most one reports success.
bool Session::loadCache(const void* buffer, size_t size) {
    for (auto& iter : mRuntimes.first) {
        if (iter.second->onLoadCache(buffer, size)) {
            return true;
        }
    }
    return false;
}

// Background work is stopped and waited for in all runtimes before any cache is read, so the cache
// isn't read while that work is still running. The first non-null cache is returned as the runtime
// gave it, without a copy made here.
std::pair<const void*, size_t> Session::getCache() {
    for (auto& iter : mRuntimes.first) {
        iter.second->stopAsyncWork.store(true, std::memory_order_release);
    }
    for (auto& iter : mRuntimes.first) {
        iter.second->waitAsyncWork();
    }
    for (auto& iter : mRuntimes.first) {
        auto cache = iter.second->onQueryCache();
        if (cache.first != nullptr) {
            return cache;
        }
    }
    return std::make_pair(nullptr, 0);
}

bool Session::hasAsyncWork() {
    for (auto& iter : mRuntimes.first) {
        if (iter.second->hasAsyncWork()) {
            return true;
        }
    }
    return false;
}

// Unlike getCache(), this sets no stop flag first, so the pending work is waited for and not asked
// to end early.
void Session::waitAsyncResize() {
    for (auto& iter : mRuntimes.first) {
        iter.second->waitAsyncWork();
    }
}

// Writes into the net's own buffer, so a change is seen by everything that reads that net. Only
// float constants and trainable parameters with a single output are considered; other operators
// are skipped silently.
ErrorCode Session::updateToModel(Net* net) const {
    if (mResizePending) {
        return ERROR_NOT_SUPPORTED;
    }
    auto ops = net->oplist();
    if (ops == nullptr) {
        return ERROR_NONE;
    }
    ErrorCode result = ERROR_NONE;
    for (auto op : *ops) {
        if ((op->type() != OpType_Const && op->type() != OpType_TrainableParam) || op->outputIndexes() == nullptr ||
            op->outputIndexes()->size() != 1 || op->param_type() != OpParameter_Blob) {
            continue;
        }
        auto blob = op->param_as_Blob();
        if (blob == nullptr || blob->dataType() != DataType_FLOAT) {
            continue;
        }
        auto tensor = getTensor(op->outputIndexes()->Get(0));
        if (tensor == nullptr) {
            continue;
        }
        const Tensor* source = tensor;
        std::unique_ptr<Tensor> host;
        // A tensor the CPU can't read directly is first copied to the host. The copy is owned by
        // the loop's scope, so source stays valid until the write below is done.
        if (WrapExecution::needWrap(tensor, nullptr)) {
            host.reset(Tensor::createHostTensorFromDevice(tensor, true));
            if (host == nullptr) {
                KVX_PRINT("failed to copy trained param from device to host\n");
                return ERROR_INVALID_VALUE;
            }
            source = host.get();
        }
        auto floats = blob->float32s();
        size_t bytes = source->usize();
        // Both sizes are in bytes: a blob of 6 floats gives 24, which matches a float tensor of
        // shape {2, 3}. A blob without a float vector has room 0.
        size_t room = floats != nullptr ? (size_t)floats->size() * sizeof(float) : 0;
        if (bytes == 0 && room == 0) {
            continue;
        }
        // The model's vector is written in place: never past its end.
        if (room != bytes || source->host<void>() == nullptr) {
            KVX_PRINT("Can't write the constant of op %s back: the model holds %zu bytes, the tensor %zu\n",
                      op->name() != nullptr ? op->name()->c_str() : "", room, bytes);
            // A mismatch is remembered, but the loop goes on, so the other constants are still
            // written. An error result therefore doesn't mean the model is unchanged.
            result = ERROR_INVALID_VALUE;
            continue;
        }
        ::memcpy((void*)floats->data(), source->host<void>(), bytes);
    }
    return result;
}

// Builds a new session from the first pipeline only. The caller owns the returned pointer and must
// resize the clone before running it. Null comes back when there is no pipeline, no shared
// schedule or no backend.
Session* Session::clone(SessionRuntimes&& runtimes, std::shared_ptr<Schedule::ScheduleInfo> shared) {
    if (mPipelines.empty() || shared == nullptr) {
        return nullptr;
    }
    Schedule::ScheduleInfo info;
    info.pipelineInfo.resize(1);
    info.externalWeightFile = mInfo.externalWeightFile;
    info.constBackend = shared->constBackend;
    info.replaceBackend = shared->replaceBackend;
    // This copies shared pointers, not tensors: those present in the shared schedule are the same
    // objects in each session cloned from it. Slots that are null get a fresh tensor in the loop
    // below.
    info.tensors = shared->tensors;
    if (info.tensors.size() < mInfo.tensors.size()) {
        info.tensors.resize(mInfo.tensors.size());
    }
    for (size_t i = 0; i < mInfo.tensors.size(); ++i) {
        auto old = mInfo.tensors[i].get();
        if (old == nullptr) {
            continue;
        }
        if (info.tensors[i] == nullptr) {
            info.tensors[i].reset(new Tensor(4, Tensor::DIMENSION_NCHW));
            TensorUtils::getDescribe(info.tensors[i].get())->tensorIndex = (int)i;
        }
        auto fresh = info.tensors[i].get();
        auto oldQuant = TensorUtils::getDescribe(old)->quantization;
        if (oldQuant != nullptr) {
            TensorUtils::getDescribe(fresh)->quantization.reset(new QuantAttributes(*oldQuant));
        }
        // Constants already have their shape, and a tensor shared with this session would be
        // copied onto itself, so both are left out.
        if (TensorUtils::getDescribe(fresh)->usage != TensorDescribe::USAGE_CONSTANT && fresh != old) {
            TensorUtils::copyShape(old, fresh, true, false);
        }
    }
    auto& source = mPipelines[0]->getPipelineInfo();
    auto& entry = info.pipelineInfo[0];
    entry.first.info = source.first.info;
    entry.first.config = source.first.config;
    // The copied info still holds the source entry's user pointer. Pointing it at this entry's own
    // config frees the clone from the source's lifetime, and it must happen before
    // createPipelineBackend(), which reads through it.
    entry.first.info.user = &entry.first.config;
    entry.second.resize(source.second.size());
    // The backends are needed now, because the executions below are cloned onto them. The
    // constructor finds them already set and keeps them.
    if (!createPipelineBackend(entry, runtimes)) {
        return nullptr;
    }
    // Turns the model's tensor indexes into pointers into the new table. Positions are kept, so
    // item k here matches item k of the source operator's list, which the usage loops below depend
    // on.
    auto resolve = [&](std::vector<Tensor*>& list, const flatbuffers::Vector<int32_t>* indexes) {
        list.clear();
        if (indexes == nullptr) {
            return;
        }
        for (auto index : *indexes) {
            list.push_back(index >= 0 && index < (int)info.tensors.size() ? info.tensors[index].get() : nullptr);
        }
    };
    for (size_t i = 0; i < source.second.size(); ++i) {
        auto& from = source.second[i];
        auto& to = entry.second[i];
        // The operator is shared, not copied, so the model that holds it must outlive the clone.
        to.op = from.op;
        to.type = from.type;
        to.resizeCache.copyImmutable(from.resizeCache);
        resolve(to.outputs, from.op->outputIndexes());
        resolve(to.inputs, from.op->inputIndexes());
        for (size_t k = 0; k < to.inputs.size() && k < from.inputs.size(); ++k) {
            auto des = TensorUtils::getDescribe(to.inputs[k]);
            // A tensor marked constant by the shared schedule must stay so; other inputs take the
            // role they have in the source session.
            if (des->usage != TensorDescribe::USAGE_CONSTANT) {
                des->usage = TensorUtils::getDescribe(from.inputs[k])->usage;
            }
        }
        for (size_t k = 0; k < to.outputs.size() && k < from.outputs.size(); ++k) {
            TensorUtils::getDescribe(to.outputs[k])->usage = TensorUtils::getDescribe(from.outputs[k])->usage;
        }
        for (auto& iter : from.executionCache) {
            // Each execution goes to the backend that matches its old one by type: the main
            // backend if the types agree, otherwise the CPU companion. When both are of the same
            // type the main one is chosen.
            auto backend = iter.second->backend()->type() == entry.first.backend->type() ? entry.first.backend.get()
                                                                                        : entry.first.cpuBackend.get();
            Execution* copy = nullptr;
            // An execution that can't be cloned is simply left out of the new cache, and the clone
            // as a whole still succeeds.
            if (iter.second->onClone(backend, iter.first, &copy) && copy != nullptr) {
                to.executionCache[iter.first].reset(copy);
            }
        }
    }
    return new Session(std::move(info), mModeGroup, std::move(runtimes));
}

void Session::_clearCache() {
    for (auto& t : mInfo.tensors) {
        if (t == nullptr) {
            continue;
        }
        auto des = TensorUtils::getDescribe(t.get());
        if (des->usage != TensorDescribe::USAGE_CONSTANT && des->usage != TensorDescribe::USAGE_TRAINABLE) {
            des->regions.clear();
        }
    }
}

} // namespace VostraKVX
