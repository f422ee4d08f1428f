#ifndef KVX_TESTS_SUPPORT_SHAPEHELPERS_HPP
#define KVX_TESTS_SUPPORT_SHAPEHELPERS_HPP

#include <memory>
#include <string>
#include <vector>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"
#include "support/ModelBuilder.hpp"

namespace kvxtest {

// A finished one-operator buffer; `op()` reads its root in place, as the engine
// reads operators of a loaded model.
class OpBuffer {
public:
    explicit OpBuffer(const VostraKVX::OpT& op);
    explicit OpBuffer(const OpPtr& op) : OpBuffer(*op) {
    }
    const VostraKVX::Op* op() const {
        return flatbuffers::GetRoot<VostraKVX::Op>(mBytes.data());
    }

private:
    std::vector<uint8_t> mBytes;
};

// A tensor of the given extents and layout, without memory.
std::shared_ptr<VostraKVX::Tensor> makeShapeTensor(const std::vector<int>& shape,
                                                   VostraKVX::KVX_DATA_FORMAT format = VostraKVX::KVX_DATA_FORMAT_NCHW,
                                                   halide_type_t type = halide_type_of<float>());
// A host tensor with content (for inputs whose content a shape reads).
std::shared_ptr<VostraKVX::Tensor> makeIntTensor(const std::vector<int>& shape, const std::vector<int>& values,
                                                 VostraKVX::KVX_DATA_FORMAT format = VostraKVX::KVX_DATA_FORMAT_NCHW);
std::shared_ptr<VostraKVX::Tensor> makeFloatTensor(const std::vector<int>& shape, const std::vector<float>& values,
                                                   VostraKVX::KVX_DATA_FORMAT format = VostraKVX::KVX_DATA_FORMAT_NCHW);

// Registers the shape computers once (what the engine does on first use).
void ensureShapeComputers();

// Runs SizeComputer::computeOutputSize over raw tensor lists.
bool computeShape(const VostraKVX::Op* op, const std::vector<std::shared_ptr<VostraKVX::Tensor>>& inputs,
                  const std::vector<std::shared_ptr<VostraKVX::Tensor>>& outputs);

VostraKVX::KVX_DATA_FORMAT formatOf(const VostraKVX::Tensor* tensor);

} // namespace kvxtest

#endif
