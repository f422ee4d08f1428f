/*
 * Turns a net and a list of configs into the pipeline data of a session. schedule loads the
 * constants, sets up the tensors and builds one pipeline entry per config, for which
 * getApprociateType settles the runtime type and selectPathOps narrows the ops to a requested
 * path. It then fills the input and output maps by name and switches off shape and geometry work
 * for nets with static shapes. OpResizeCache stands apart from this: insert records an op's
 * inputs, and match later tells whether they are still the same.
 */
#include "core/Schedule.hpp"

#include <string.h>
#include <algorithm>
#include <set>
#include <unordered_map>
#include "core/FileLoader.hpp"
#include "core/LoweringPass.hpp"
#include "core/NetInit.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {


// Opening records nothing by itself: insert has to run before match has something to compare.
void Schedule::OpResizeCache::open() {
    opened = true;
}

// While the cache is closed, match answers with pass and does not look at the inputs.
void Schedule::OpResizeCache::close(bool pass) {
    opened = false;
    records.clear();
    passWhenClosed = pass;
}

void Schedule::OpResizeCache::addContentIndex(int index) {
    contentIndexes.push_back(index);
}

// Copies which inputs are compared by content, not what was recorded, so this cache still needs an
// insert of its own.
void Schedule::OpResizeCache::copyImmutable(const OpResizeCache& other) {
    contentIndexes = other.contentIndexes;
}

void Schedule::OpResizeCache::insert(const std::vector<Tensor*>& inputs) {
    if (!opened) {
        return;
    }
    hasRecords = true;
    records.resize(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        auto t = inputs[i];
        auto& record = records[i];
        record.shape = t->shape();
        record.format = TensorUtils::getDescribe(t)->format;
        record.typeCode = t->getType().code;
        record.typeBits = t->getType().bits;
        record.content.clear();
    }
    for (auto index : contentIndexes) {
        if (index < 0 || index >= (int)inputs.size()) {
            continue;
        }
        auto t = inputs[index];
        size_t bytes = t->usize();
        // Content we cannot copy cannot be compared later: no memo then.
        if (bytes > kMaxContentBytes || (bytes > 0 && t->host<uint8_t>() == nullptr)) {
            // From here match reports a change until the cache is opened again or closed with
            // another answer. The return is needed because close has emptied records, so going on
            // would index past its end.
            close(false);
            return;
        }
        auto host = t->host<uint8_t>();
        records[index].content.assign(host, host + bytes);
    }
}

// compared is raised once a real comparison starts and is not lowered here, so the caller must
// clear it beforehand. It then tells a found mismatch from an answer given without looking.
bool Schedule::OpResizeCache::match(const std::vector<Tensor*>& inputs, bool& compared) const {
    if (!opened) {
        return passWhenClosed;
    }
    if (!hasRecords || records.size() != inputs.size()) {
        return false;
    }
    compared = true;
    for (size_t i = 0; i < inputs.size(); ++i) {
        auto t = inputs[i];
        auto des = TensorUtils::getDescribe(t);
        auto& record = records[i];
        // The dimension counts must agree before the loop below may index record.shape by d.
        if (record.format != des->format || record.typeCode != t->getType().code ||
            record.typeBits != t->getType().bits || (int)record.shape.size() != t->dimensions()) {
            return false;
        }
        for (int d = 0; d < t->dimensions(); ++d) {
            if (record.shape[d] != t->length(d)) {
                return false;
            }
        }
        // An input made of regions whose shape was computed counts as changed, whatever was
        // recorded for it.
        if (des->storageKind == TensorDescribe::MEMORY_VIRTUAL_REGIONS && (des->passFlags & TensorDescribe::PASS_SHAPE_COMPUTED)) {
            return false;
        }
    }
    for (auto index : contentIndexes) {
        if (index < 0 || index >= (int)inputs.size()) {
            continue;
        }
        auto& content = records[index].content;
        auto t = inputs[index];
        if (content.empty()) {
            continue;
        }
        // The order matters: memcmp needs a host pointer and at least as many bytes as were
        // recorded.
        if (t->host<uint8_t>() == nullptr || t->usize() < content.size() ||
            ::memcmp(content.data(), t->host<uint8_t>(), content.size()) != 0) {
            return false;
        }
    }
    return true;
}

// Both failures print a message and return null, so the caller must check the pointer.
Runtime* makeRuntime(const Backend::Info& info) {
    auto creator = KVXGetExtraRuntimeCreator(info.type);
    if (creator == nullptr) {
        KVX_PRINT("Create Runtime Failed because no creator for %d\n", (int)info.type);
        return nullptr;
    }
    auto runtime = creator->onCreate(info);
    if (runtime == nullptr) {
        KVX_PRINT("Create Runtime failed, the creator return nullptr, type = %d\n", (int)info.type);
    }
    return runtime;
}

// The thread number is replaced only when the type was chosen automatically; a config that names
// one of these two kinds itself keeps its numThread.
int scheduleThreadCount(const ScheduleConfig& config, KVXForwardType resolved) {
    if (config.type == FORWARD_AUTO && (resolved == (int)KVX_KIND_WIDE || resolved == (int)KVX_KIND_LOW_POWER)) {
        return 16;
    }
    return config.numThread;
}

KVXForwardType Schedule::getApprociateType(const ScheduleConfig& config) {
    KVXForwardType type = config.type;
    if (type == FORWARD_AUTO) {
        // The first registered kind in list order wins. With none registered, type stays
        // FORWARD_AUTO and goes through the lookup below like a type set by the caller.
        for (auto kind : kKVXAutoKindOrder) {
            if (KVXGetExtraRuntimeCreator((KVXForwardType)kind) != nullptr) {
                type = (KVXForwardType)kind;
                break;
            }
        }
    }
    auto creator = KVXGetExtraRuntimeCreator(type);
    if (creator == nullptr) {
        KVX_PRINT("Can't Find type=%d backend, use %d instead\n", (int)type, (int)config.backupType);
        return config.backupType;
    }
    if (type != (int)KVX_KIND_LOW_POWER) {
        return type;
    }
    if (config.backendConfig == nullptr || config.backendConfig->power != BackendConfig::Power_Low) {
        return type;
    }
    Backend::Info info;
    info.type = type;
    info.numThread = 4;
    info.user = nullptr;
    // A throwaway runtime answers the query below; unique_ptr destroys it on each way out.
    std::unique_ptr<Runtime> trial(creator->onCreate(info));
    if (trial == nullptr) {
        return config.backupType;
    }
    if (!trial->onQueryStatus(2)) {
        KVX_PRINT("type=%d backend don't Support Low Power, use %d instead\n", (int)KVX_KIND_LOW_POWER,
                  (int)config.backupType);
        return config.backupType;
    }
    return type;
}

// A mark is 0 for untouched, 1 for needed and 2 for supplied by the path's inputs. A 2 is kept,
// which is what stops the backward walk there.
static void _markNeeded(std::vector<int>& marks, const flatbuffers::Vector<int32_t>* list) {
    if (list == nullptr) {
        return;
    }
    for (auto index : *list) {
        if (index >= 0 && index < (int)marks.size() && marks[index] != 2) {
            marks[index] = 1;
        }
    }
}

// Walks backwards from the outputs to the inputs. In a chain where A writes t0, B turns t0 into t1
// and C reads t1, the tensor path from t0 to t1 marks t0 with 2 and t1 with 1. B is selected
// because it writes t1, A is not because t0 is already supplied, and C writes nothing needed.
std::vector<const Op*> Schedule::selectPathOps(const Net* net, const ScheduleConfig::RunPath& path) {
    std::vector<const Op*> result;
    auto ops = net->oplist();
    if (ops == nullptr) {
        return result;
    }
    int tensorCount = net->tensorName() != nullptr ? (int)net->tensorName()->size() : 0;
    std::vector<int> tensorMarks(tensorCount, 0);
    std::vector<char> selected(ops->size(), 0);
    std::set<std::string> inputNames(path.inputs.begin(), path.inputs.end());
    std::set<std::string> outputNames(path.outputs.begin(), path.outputs.end());
    if (path.mode == ScheduleConfig::PATH_BY_TENSOR) {
        for (int i = 0; i < tensorCount; ++i) {
            auto name = net->tensorName()->Get(i)->str();
            if (outputNames.count(name) > 0) {
                tensorMarks[i] = 1;
            }
            // Tested second, so a name in both sets counts as an input.
            if (inputNames.count(name) > 0) {
                tensorMarks[i] = 2;
            }
        }
    } else {
        for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
            auto op = ops->Get(i);
            if (op->name() == nullptr) {
                continue;
            }
            auto name = op->name()->str();
            if (outputNames.count(name) > 0) {
                selected[i] = 1;
                _markNeeded(tensorMarks, op->outputIndexes());
                _markNeeded(tensorMarks, op->inputIndexes());
            }
            if (inputNames.count(name) > 0) {
                selected[i] = 1;
                // The outputs of an input op are supplied by that op, so other ops writing them
                // are not pulled in. This overwrites a 1 set earlier in the loop.
                if (op->outputIndexes() != nullptr) {
                    for (auto index : *op->outputIndexes()) {
                        if (index >= 0 && index < tensorCount) {
                            tensorMarks[index] = 2;
                        }
                    }
                }
            }
        }
    }
    // An op may be listed after one that needs its output, so passes repeat until one adds
    // nothing. Each pass but the last selects at least one op, which bounds the loop.
    bool changed = true;
    while (changed) {
        changed = false;
        for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
            if (selected[i]) {
                continue;
            }
            auto op = ops->Get(i);
            bool needed = false;
            if (op->outputIndexes() != nullptr) {
                for (auto index : *op->outputIndexes()) {
                    if (index >= 0 && index < tensorCount && tensorMarks[index] == 1) {
                        needed = true;
                        break;
                    }
                }
            }
            if (needed) {
                selected[i] = 1;
                changed = true;
                _markNeeded(tensorMarks, op->inputIndexes());
            }
        }
    }
    // Collects in oplist order, since the walk found the ops from the outputs backwards.
    for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
        if (selected[i]) {
            result.push_back(ops->Get(i));
        }
    }
    return result;
}

// A tensor with another usage, such as an input, keeps it but is still listed as an output. The
// first entry wins when a name comes twice.
static void _addOutput(Schedule::ScheduleInfo& info, const std::string& name, int index) {
    auto tensor = info.tensors[index].get();
    auto des = TensorUtils::getDescribe(tensor);
    if (des->usage == TensorDescribe::USAGE_NORMAL) {
        des->usage = TensorDescribe::USAGE_OUTPUT;
    }
    info.outputsByName.insert(std::make_pair(name, tensor));
}

bool Schedule::schedule(ScheduleInfo& info, const Net* net, const std::vector<ScheduleConfig>& configs,
                        const SessionRuntimes& runtimes) {
    if (net->oplist() == nullptr) {
        KVX_PRINT("Empty net for schedule\n");
        return false;
    }
    auto defaultRuntime = runtimes.second;
    // Constants are loaded once: a call with a constant backend or tensors already in info skips
    // this block.
    if (info.constBackend == nullptr && info.tensors.empty()) {
        if (defaultRuntime == nullptr) {
            KVX_PRINT("Can't schedule without a default runtime\n");
            return false;
        }
        BackendConfig config;
        config.flags = 4;
        info.constBackend.reset(defaultRuntime->onCreate(&config, nullptr));
        if (info.constBackend == nullptr) {
            KVX_PRINT("Can't create the backend for constants\n");
            return false;
        }
        FileLoader loader(info.externalWeightFile.c_str());
        ErrorCode code = ERROR_NONE;
        // A false result with ERROR_NONE is not treated as a failure; only a set error code stops
        // the schedule.
        if (!initConstTensors(info.tensors, net, info.constBackend.get(), code, &loader) && code != ERROR_NONE) {
            KVX_PRINT("Schedule Const init errorcode = %d\n", (int)code);
            return false;
        }
    }
    info.allShapesKnown = initTensors(info.tensors, net, nullptr, 0);

    const bool staticShape = net->usage() == NetUsage_STATIC_SHAPE;
    std::vector<PipelineInfo> entries;
    std::vector<const Op*> allOps;
    for (auto& config : configs) {
        auto type = getApprociateType(config);
        int threads = scheduleThreadCount(config, type);
        std::vector<const Op*> ops;
        if (config.path.inputs.empty() && config.path.outputs.empty()) {
            for (auto op : *net->oplist()) {
                ops.push_back(op);
            }
        } else {
            ops = selectPathOps(net, config.path);
        }
        PipelineInfo entry;
        initPipelineInfosFromOps(entry.second, ops, info.tensors);
        entry.first.info.type = type;
        entry.first.info.numThread = threads;
        // The pointer is stored as it is, so the backend config must stay alive for as long as the
        // entry uses it.
        entry.first.info.user = config.backendConfig;
        entry.first.info.reserved = 0;
        // Taken from the built entry, not from ops, so the list holds just what
        // initPipelineInfosFromOps put there. It gathers the ops of all configs for one
        // collectOpTensors call.
        for (auto& op : entry.second) {
            allOps.push_back(op.op);
        }
        entries.emplace_back(std::move(entry));
    }
    info.pipelineInfo = std::move(entries);

    collectOpTensors(info.tensors, allOps, staticShape);

    auto names = net->tensorName();
    std::unordered_map<std::string, int> indexOf;
    indexOf.max_load_factor(1.0f);
    int tensorCount = names != nullptr ? (int)names->size() : 0;
    for (int i = 0; i < tensorCount; ++i) {
        // With duplicate tensor names the last index wins.
        indexOf[names->Get(i)->str()] = i;
    }
    bool explicitOutputs = false;
    for (auto& config : configs) {
        for (auto& name : config.saveTensors) {
            explicitOutputs = true;
            auto iter = indexOf.find(name);
            if (iter == indexOf.end() || info.tensors[iter->second] == nullptr) {
                KVX_PRINT("Bad outputname: %s\n", name.c_str());
                // An unknown name in saveTensors is reported and skipped; the schedule still
                // succeeds.
                continue;
            }
            _addOutput(info, name, iter->second);
        }
    }
    if (net->outputName() != nullptr) {
        for (auto name : *net->outputName()) {
            explicitOutputs = true;
            auto iter = indexOf.find(name->str());
            if (iter != indexOf.end() && info.tensors[iter->second] != nullptr) {
                _addOutput(info, name->str(), iter->second);
            }
        }
    }
    // Named outputs replace the tensors marked as outputs, provided at least one is in the map. If
    // no name could be resolved and the map is empty, the loop below falls back to the marks.
    const bool keepNamedOutputs = explicitOutputs && !info.outputsByName.empty();
    for (int i = 0; i < tensorCount && i < (int)info.tensors.size(); ++i) {
        auto tensor = info.tensors[i].get();
        if (tensor == nullptr) {
            continue;
        }
        auto usage = TensorUtils::getDescribe(tensor)->usage;
        if (usage == TensorDescribe::USAGE_INPUT) {
            info.inputsByName.insert(std::make_pair(names->Get(i)->str(), tensor));
        } else if (usage == TensorDescribe::USAGE_OUTPUT && !keepNamedOutputs) {
            info.outputsByName.insert(std::make_pair(names->Get(i)->str(), tensor));
        }
    }
    // Must come before the next loop, which leaves out entries whose runGeometry is off, so no
    // constant tensors are built for a static net.
    if (staticShape) {
        for (auto& entry : info.pipelineInfo) {
            entry.first.computeShapes = false;
            entry.first.runGeometry = false;
        }
    }
    for (auto& entry : info.pipelineInfo) {
        if (!entry.first.runGeometry) {
            continue;
        }
        // One entry with a result of 0 or more is enough to raise the flag, and nothing here
        // lowers it again.
        if (KVXGetLoweringPass().buildConstantTensors(entry.second) >= 0) {
            info.shapeNeedsInputContent = true;
        }
    }
    return true;
}

} // namespace VostraKVX
