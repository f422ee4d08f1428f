#include <stdio.h>
#include "shape/SizeComputer.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// This build has no plugin support: every Plugin operator fails at shape time.
class PluginSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() && outputs.empty()) {
            KVX_ERROR("Check failed: %s ==> %s\n", "inputs.size() > 0 || outputs.size() > 0",
                   "\"Plugin op should has inputs or outputs, or both of them.\"");
        }
        KVX_ERROR("Plugin is not supported. Please recompile with `KVX_WITH_PLUGIN` enabled.");
        return false;
    }
};
KVX_SHAPE_REGISTER(PluginSizeComputer, OpType_Plugin);

} // namespace VostraKVX
