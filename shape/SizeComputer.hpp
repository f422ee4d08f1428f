#ifndef VOSTRAKVX_SIZECOMPUTER_HPP
#define VOSTRAKVX_SIZECOMPUTER_HPP

#include <vector>
#include <VostraKVX/KVXDefine.h>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"
#include "core/EngineConstants.hpp"

namespace VostraKVX {

// Fills every output's dimensions, element type and layout for one operator type.
class KVX_PUBLIC SizeComputer {
public:
    virtual ~SizeComputer();
    // False when the shape cannot be computed for these inputs.
    virtual bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs) const = 0;
    // Work estimate in units of 2^20 operations; by default the size of outputs[0].
    virtual float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                                 const std::vector<Tensor*>& outputs) const;

    static bool computeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                                  const std::vector<Tensor*>& outputs);
    static std::vector<int> needInputContent(const Op* op, int inputCount);
    static float computeFlops(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs);
    static bool computeBroadCastDims(const Op* op, const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs);

    // Inputs whose content (not only shape) onComputeOutputSize reads.
    std::vector<int> neededContentInputs;
};

// One shape computer per operator type; created once, never destroyed.
class KVX_PUBLIC SizeComputerSuite {
public:
    static constexpr int kSlotCount = OpType_MAX + 1;

    ~SizeComputerSuite();
    static void init();
    static SizeComputerSuite* get();
    void insert(SizeComputer* computer, OpType type);
    // Null when the type has no computer (also for types outside the table).
    SizeComputer* search(OpType type) const;

private:
    SizeComputerSuite() = default;
    std::vector<SizeComputer*> mComputers;
    static SizeComputerSuite* gInstance;
};

// Element count of a tensor as the work estimates count it: its byte size
// (channels rounded up to 4 for NC4HW4) over the element width.
float shapeElementCount(const Tensor* tensor);

// The 2^-20 factor of the work estimates.
constexpr float KVX_FLOPS_UNIT = 1.0f / (1024.0f * 1024.0f);

} // namespace VostraKVX

// One registration: a computer object of `CLASS` for operator type `TYPE` (an
// OpType constant) with the indexes of the inputs whose content its shape reads.
// Defines the function that registerAllSizeComputers calls.
#define KVX_SHAPE_REGISTER(CLASS, TYPE, ...)                                           \
    void ___##CLASS##__##TYPE##__() {                                                 \
        auto computer                 = new CLASS;                                    \
        computer->neededContentInputs = std::vector<int>{__VA_ARGS__};                \
        ::VostraKVX::SizeComputerSuite::get()->insert(computer, ::VostraKVX::TYPE);  \
    }

#endif
