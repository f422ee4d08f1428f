#include "backend/cpu/CPURuntimeRegistration.hpp"

#include <mutex>
#include "backend/cpu/CPUOpRegistry.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"

namespace VostraKVX {

bool registerCPURuntimeCreator() {
    // A repeated call must not register the op creators twice.
    static std::once_flag once;
    std::call_once(once, []() {
        KVXInitCPUKernelTable();
        createCPUCreatorMap();
        registerCPUOpCreators();
    });
    // Lives as long as the process, like every registered creator.
    static const CPURuntimeCreator* creator = new CPURuntimeCreator;
    return KVXInsertExtraRuntimeCreator(FORWARD_CPU, creator, false);
}

} // namespace VostraKVX
