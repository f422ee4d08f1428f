#ifndef VOSTRAKVX_COMMAND_HPP
#define VOSTRAKVX_COMMAND_HPP

#include <stddef.h>
#include <stdint.h>
#include <memory>
#include <string>
#include <vector>
#include <VostraKVX/OperatorInfo.hpp>
#include <VostraKVX/Tensor.hpp>

namespace VostraKVX {

struct Op;
class Execution;

// Owner of a FlatBuffer finished at run time.
struct BufferStorage {
    size_t allocatedSize = 0;
    size_t offset        = 0;
    uint8_t* storage     = nullptr;

    BufferStorage() = default;
    ~BufferStorage() {
        delete[] storage;
    }
    BufferStorage(const BufferStorage&) = delete;
    BufferStorage& operator=(const BufferStorage&) = delete;

    // Start of the finished buffer.
    const uint8_t* buffer() const {
        return storage + offset;
    }
    size_t size() const {
        return allocatedSize - offset;
    }
};

// One executable step of a pipeline.
struct Command {
    const Op* op = nullptr;
    std::vector<Tensor*> workInputs;
    std::vector<Tensor*> workOutputs;
    std::vector<Tensor*> inputs;
    std::vector<Tensor*> outputs;
    std::shared_ptr<BufferStorage> buffer;
    std::shared_ptr<Execution> execution;
    std::shared_ptr<OperatorInfo> info;
    int32_t group = 0;
};

// The commands of one operator and the tensors made for them.
struct CommandBuffer {
    std::vector<std::shared_ptr<Command>> command;
    std::vector<std::shared_ptr<Tensor>> extras;
    bool changed = false;
};

// The pipeline's operator information; filled by setUp during encoding.
class CommandInfo : public OperatorInfo {
public:
    CommandInfo() = default;
    virtual ~CommandInfo() = default;
    // Name, type and flops of the command; defined with the pipeline's encoding.
    void setUp(const Command& cmd, int indexInOp, const Op* outerOp, int indexInPipeline);
};

// The record behind an OperatorInfo.
struct OperatorInfo::Content {
    std::string name;
    std::string type;
    float flops = 0.0f;
};

} // namespace VostraKVX

#endif
