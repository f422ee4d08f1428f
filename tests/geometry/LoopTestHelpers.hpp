#ifndef KVX_TESTS_GEOMETRY_LOOPTESTHELPERS_HPP
#define KVX_TESTS_GEOMETRY_LOOPTESTHELPERS_HPP

// Reads loop commands back as plain values, so that an updated loop can be
// compared field by field with one built fresh.

#include <vector>
#include "KVX_generated.h"

namespace kvxtest {

inline void appendInts(std::vector<int>& out, const flatbuffers::Vector<int32_t>* v) {
    out.push_back(v == nullptr ? -1000 : (int)v->size());
    if (v != nullptr) {
        out.insert(out.end(), v->begin(), v->end());
    }
}

inline void appendSteps(std::vector<int>& out, const flatbuffers::Vector<flatbuffers::Offset<VostraKVX::LoopCommand>>* c) {
    out.push_back(c == nullptr ? -1000 : (int)c->size());
    if (c == nullptr) {
        return;
    }
    for (auto step : *c) {
        out.push_back(step->op() != nullptr ? (int)step->op()->type() : -1);
        out.push_back(step->fuse());
        appendInts(out, step->size());
        appendInts(out, step->steps());
        appendInts(out, step->indexes());
        appendInts(out, step->iterIndexes());
        out.push_back(step->view() != nullptr ? (int)step->view()->size() : -1000);
        if (step->view() != nullptr) {
            for (auto view : *step->view()) {
                out.push_back(view->offset());
                appendInts(out, view->stride());
            }
        }
    }
}

// Every field of a loop the transforms write, in a fixed order.
inline std::vector<int> loopFields(const VostraKVX::LoopParam* loop) {
    std::vector<int> out;
    if (loop == nullptr) {
        return out;
    }
    out.push_back(loop->tensorNumber());
    out.push_back(loop->loopNumber());
    out.push_back(loop->parallel() ? 1 : 0);
    appendInts(out, loop->inputIndexes());
    appendInts(out, loop->outputIndexes());
    appendSteps(out, loop->commands());
    appendSteps(out, loop->initCommands());
    return out;
}

} // namespace kvxtest

#endif
