// The resize cache: finding what a resize can skip and fixing its memory.

#include "core/Pipeline.hpp"

#include <stdio.h>
#include <algorithm>
#include <set>
#include "core/FileLoader.hpp"
#include "core/OpCommonUtils.hpp"
#include "core/TensorUtils.hpp"
#include "core/WrapExecution.hpp"
#include "core/PipelineInternal.hpp"

namespace VostraKVX {

void Pipeline::openResizeCheck() {
    mReleaseAfterFolding = false;
    for (auto& info : mInfo.second) {
        info.resizeCache.open();
    }
}

ErrorCode Pipeline::fixResizeCache() {
    auto& cache = mInfo.first;
    for (auto& info : mInfo.second) {
        if (info.type == 1 && !info.resizeCache.rerunConstant) {
            info.runBuffer.command.clear();
            info.runBuffer.extras.clear();
            info.rawBuffer.command.clear();
            info.rawBuffer.extras.clear();
        }
    }
    cache.backend->onResizeBegin();
    cache.backend->onResizeEnd();
    cache.cpuBackend->onResizeBegin();
    cache.cpuBackend->onResizeEnd();
    bool switched = cache.backend->onSwitchDynamicAllocator(1, 2);
    switched = cache.cpuBackend->onSwitchDynamicAllocator(1, 2) && switched;
    if (!switched) {
        KVX_PRINT("%d backend don't support resize fix optimize\n", (int)cache.backend->type());
        mReleaseAfterFolding = true;
        return ERROR_NOT_SUPPORTED;
    }
    int fixed = 0;
    int total = 0;
    const bool dynamicInput = OpCommonUtils::supportDynamicInputMemory(cache.backend->type());
    for (auto& info : mInfo.second) {
        if (info.type != 1) {
            total += (int)info.runBuffer.command.size();
        }
        if (!info.resizeCache.opened && info.resizeCache.recomputed) {
            info.resizeCache.close(false);
            continue;
        }
        info.resizeCache.close(true);
        if (info.type == 1) {
            continue;
        }
        for (auto& cmd : info.runBuffer.command) {
            cmd->group = 1;
            if (!dynamicInput) {
                for (auto t : cmd->workInputs) {
                    if (_des(t)->allocGroup < 0 || _des(t)->usage != TensorDescribe::USAGE_NORMAL) {
                        cmd->group = 0;
                    }
                }
                if (mOutputStatic) {
                    for (auto t : cmd->workOutputs) {
                        if (_des(t)->usage != TensorDescribe::USAGE_NORMAL) {
                            cmd->group = 0;
                        }
                    }
                }
            }
            if (cmd->group == 1) {
                fixed++;
            }
            for (auto t : cmd->workInputs) {
                if (_des(t)->allocGroup == 0) {
                    _des(t)->allocGroup = 1;
                }
            }
            for (auto t : cmd->workOutputs) {
                _des(t)->allocGroup = 1;
            }
        }
    }
    auto code = allocTensors(1, true);
    cache.backend->onSwitchDynamicAllocator(0, 2);
    cache.cpuBackend->onSwitchDynamicAllocator(0, 2);
    // Switching back gave up the buffer of the group-0 plan emptied above: what is
    // left in group 0 (commands, their scratch, inputs only they read) is planned
    // again, or it would run in, and a caller would copy into, memory given back.
    if (code == ERROR_NONE) {
        code = allocTensors(0, mAllocInput);
    }
    KVX_PRINT("Fix: %d - Total: %d, rate = %f\n", fixed, total, total > 0 ? (float)fixed / (float)total : 0.0f);
    // The fixed commands cannot run when their memory could not be planned.
    return code;
}

} // namespace VostraKVX
