// The 8-bit type pass: which tensors carry 8-bit data types, shared
// quantization records and the casts between typed and float tensors.

#include "core/Pipeline.hpp"

#include <stdio.h>
#include <algorithm>
#include <set>
#include "core/FileLoader.hpp"
#include "core/OpCommonUtils.hpp"
#include "core/OpQuantUse.hpp"
#include "core/TensorUtils.hpp"
#include "core/WrapExecution.hpp"
#include "core/PipelineInternal.hpp"

namespace VostraKVX {

// The element data type the CPU backend stores a tensor with.
static int _storedDataType(const Tensor* t) {
    // Without a quantization record the `dataType` field is ignored and the tensor counts as
    // float. _encodeDataTypes compares this value with a command's type to see where a cast is
    // needed.
    auto des = _des(t);
    return des->quantization != nullptr ? des->dataType : (int)DataType_FLOAT;
}

// What each operator type does with 8-bit tensors is declared by whoever runs it.
static bool _propagatesQuant(int type) {
    return findOpQuantUse(type).sharesRecord;
}

// INT8 has to be earned: one output with a record, an operator that runs in INT8 and whose
// optional `when` agrees, and a record on every input. One miss gives float, so an operator with
// two quantized inputs and a third without a record runs in float, and its INT8 inputs get casts.
static int _decideDataType(const Command& cmd) {
    if (cmd.outputs.size() != 1 || cmd.op == nullptr) {
        return DataType_FLOAT;
    }
    if (_des(cmd.outputs[0])->quantization == nullptr) {
        return DataType_FLOAT;
    }
    auto use = findOpQuantUse((int)cmd.op->type());
    if (!use.runsInt8 || (use.when != nullptr && !use.when(cmd.op, cmd.inputs, cmd.outputs))) {
        return DataType_FLOAT;
    }
    for (auto t : cmd.inputs) {
        if (_des(t)->quantization == nullptr) {
            return DataType_FLOAT;
        }
    }
    return DataType_INT8;
}

typedef std::map<Tensor*, std::set<Tensor*>> TensorGraph;

// Shares the quantization record of `start` with everything reachable from it
// in `graph`. Each tensor is walked once, so a cycle ends the walk.
static bool _shareQuant(Tensor* start, const TensorGraph& graph) {
    // One level of the depth-first walk, kept on an explicit stack instead of recursion. The
    // iterators point into the graph's sets, so the graph must not change during the walk.
    struct Frame {
        Tensor* tensor;
        std::set<Tensor*>::const_iterator next;
        std::set<Tensor*>::const_iterator end;
    };
    bool changed = false;
    std::set<Tensor*> visited{start};
    std::vector<Frame> stack;
    auto enter = [&](Tensor* t) {
        // A tensor without a record has nothing to pass on, so the walk does not continue through
        // it.
        if (_des(t)->quantization == nullptr) {
            return;
        }
        auto iter = graph.find(t);
        if (iter == graph.end()) {
            return;
        }
        stack.push_back(Frame{t, iter->second.begin(), iter->second.end()});
    };
    enter(start);
    while (!stack.empty()) {
        auto& frame = stack.back();
        if (frame.next == frame.end) {
            stack.pop_back();
            continue;
        }
        Tensor* next = *frame.next;
        // Advance before `enter` runs: its push_back may reallocate the stack and leave `frame`
        // dangling.
        ++frame.next;
        auto& quant = _des(frame.tensor)->quantization;
        // Records are compared by pointer, so equal values in separate records still count as a
        // change. A differing record on `next` is overwritten.
        if (_des(next)->quantization != quant) {
            _des(next)->quantization = quant;
            changed = true;
        }
        if (visited.insert(next).second) {
            enter(next);
        }
    }
    return changed;
}

// Collects the keys that no other entry leads to, which is where walks start. For {a: {b}, b: {c}}
// the reached set is {b, c}, so only a is returned; a graph that is one closed cycle returns
// nothing.
static std::set<Tensor*> _endsOf(const TensorGraph& graph) {
    std::set<Tensor*> reached;
    for (auto& iter : graph) {
        reached.insert(iter.second.begin(), iter.second.end());
    }
    std::set<Tensor*> ends;
    for (auto& iter : graph) {
        if (reached.count(iter.first) == 0) {
            ends.insert(iter.first);
        }
    }
    return ends;
}

void Pipeline::_encodeDataTypes() {
    TensorGraph consumers;
    TensorGraph producers;
    for (auto& info : mInfo.second) {
        for (auto& cmd : info.runBuffer.command) {
            if (!_propagatesQuant(_opType(cmd->op)) || cmd->outputs.empty()) {
                continue;
            }
            auto output = cmd->outputs[0];
            for (auto input : cmd->inputs) {
                consumers[input].insert(output);
                producers[output].insert(input);
            }
        }
    }
    // When an output has several distinct inputs, none of them may push its record forward. With a
    // and b feeding c, both lose their consumer entries, while producers[c] stays, so c can still
    // share its record backwards.
    for (auto& iter : producers) {
        if (iter.second.size() >= 2) {
            for (auto t : iter.second) {
                consumers.erase(t);
            }
        }
    }
    auto heads = _endsOf(consumers);
    // The mirror case: if x feeds y and z, both lose their producer entries, so they cannot
    // overwrite x with competing records. This reads the consumers already pruned above, so the
    // two loops cannot be swapped.
    for (auto& iter : consumers) {
        if (iter.second.size() >= 2) {
            for (auto t : iter.second) {
                producers.erase(t);
            }
        }
    }
    auto tails = _endsOf(producers);
    // Backward sharing runs only in a round where forward sharing changed nothing, so forward
    // records win. Three rounds bound the work if the two directions keep changing each other.
    for (int round = 0; round < 3; ++round) {
        bool changed = false;
        for (auto t : heads) {
            // The call stands left of `||` so that it still runs once `changed` is true.
            changed = _shareQuant(t, consumers) || changed;
        }
        if (changed) {
            continue;
        }
        for (auto t : tails) {
            changed = _shareQuant(t, producers) || changed;
        }
        if (!changed) {
            break;
        }
    }
    for (auto& info : mInfo.second) {
        // The list is moved out because _insertCastTensor appends to it during the loop. Each cast
        // thus lands just before the command that reads it.
        auto commands = std::move(info.runBuffer.command);
        info.runBuffer.command.clear();
        for (auto& cmd : commands) {
            int type = _decideDataType(*cmd);
            for (auto t : cmd->outputs) {
                if (_des(t)->quantization != nullptr) {
                    _des(t)->dataType = type;
                }
            }
            const bool raster = _opType(cmd->op) == OpType_Raster;
            for (size_t i = 0; i < cmd->inputs.size(); ++i) {
                auto input = cmd->inputs[i];
                if (!raster) {
                    if (!OpCommonUtils::opNeedContent(cmd->op, (int)i)) {
                        continue;
                    }
                    auto htype = input->getType();
                    // Plain int32 inputs stay as they are, since the casts only convert between
                    // INT8 and float.
                    if (htype.code == halide_type_int && htype.bits == 32 && htype.lanes == 1) {
                        continue;
                    }
                }
                if (_storedDataType(input) != type) {
                    cmd->inputs[i] = _insertCastTensor(info, input, type);
                }
            }
            info.runBuffer.command.push_back(cmd);
        }
    }
}

// Appends the cast command at the end of the list, so the caller must add the reading command
// afterwards. The returned pointer is owned by `extras`.
Tensor* Pipeline::_insertCastTensor(Schedule::OpCacheInfo& info, Tensor* src, int dataType) {
    std::shared_ptr<Tensor> copy(new Tensor(4, Tensor::DIMENSION_NCHW));
    info.runBuffer.extras.push_back(copy);
    TensorUtils::copyShape(src, copy.get(), true, false);
    TensorUtils::setLinearLayout(copy.get());
    auto srcQuant = _des(src)->quantization;
    if (srcQuant != nullptr) {
        // The copy gets a record of its own, so it can hold a different data type from `src`
        // without altering it.
        _des(copy.get())->quantization.reset(new QuantAttributes(*srcQuant));
        _des(copy.get())->dataType = dataType;
    }
    auto storage = makeTypeOnlyOpBuffer(dataType == DataType_INT8 ? OpType_FloatToInt8 : OpType_Int8ToFloat, 1024);
    std::shared_ptr<Command> cmd(new Command);
    cmd->inputs = {src};
    cmd->outputs = {copy.get()};
    cmd->buffer = storage;
    cmd->op = _rootOp(storage);
    info.runBuffer.command.push_back(cmd);
    info.rawBuffer.changed = true;
    return copy.get();
}

} // namespace VostraKVX
