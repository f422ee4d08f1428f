#ifndef KVX_TESTS_GEOMETRY_TRANSFORMTESTHELPERS_HPP
#define KVX_TESTS_GEOMETRY_TRANSFORMTESTHELPERS_HPP

// Runs one data-movement transform the way the pass does: shapes first, then
// the registered geometry computer; values are read back through the
// materialiser.

#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/SizeComputer.hpp"
#include "support/GeometryTestSupport.hpp"
#include "support/Materialiser.hpp"

namespace kvxtest {

typedef std::shared_ptr<VostraKVX::Tensor> TensorPtr;

// Geometry registry and shape computers, with `reg` run again so the family
// under test is in the table even while the step list is being filled.
inline VostraKVX::GeometryComputer* transformFor(int type, void (*reg)()) {
    VostraKVX::SizeComputerSuite::init();
    VostraKVX::GeometryComputerRegistry::init();
    reg();
    return VostraKVX::GeometryComputer::search(type, VostraKVX::Runtime::COMPILER_GEOMETRY);
}

// An output tensor for the shape computer to fill.
inline TensorPtr makeOutput() {
    return TensorPtr(new VostraKVX::Tensor(4, VostraKVX::Tensor::DIMENSION_NCHW));
}

struct TransformRun {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    VostraKVX::GeometryComputer::Context context{0xffff, backend};
    VostraKVX::CommandBuffer buffer;
    std::vector<TensorPtr> outputs;
    std::vector<TensorPtr> inputs; // kept alive: the regions read them

    // Shape, then geometry; false when either refuses.
    bool run(const VostraKVX::Op* op, void (*reg)(), const std::vector<TensorPtr>& inputs, int outputCount = 1) {
        auto computer = transformFor(op->type(), reg);
        this->inputs  = inputs;
        std::vector<VostraKVX::Tensor*> in, out;
        for (auto& t : inputs) {
            in.push_back(t.get());
        }
        if (outputs.empty()) {
            for (int i = 0; i < outputCount; ++i) {
                outputs.push_back(makeOutput());
            }
        }
        for (auto& t : outputs) {
            out.push_back(t.get());
        }
        if (!VostraKVX::SizeComputer::computeOutputSize(op, in, out)) {
            return false;
        }
        buffer = VostraKVX::CommandBuffer();
        return computer->onComputeGeometry(op, in, out, context, buffer);
    }
    VostraKVX::Tensor* out(int i = 0) const {
        return outputs[i].get();
    }
    std::vector<float> values(int i = 0) const {
        return materialise(outputs[i].get());
    }
};

inline std::vector<VostraKVX::Tensor::InsideDescribe::Region>& regionsOf(const VostraKVX::Tensor* t) {
    return VostraKVX::TensorUtils::getDescribe(t)->regions;
}

inline bool isVirtual(const VostraKVX::Tensor* t) {
    return VostraKVX::TensorUtils::getDescribe(t)->storageKind ==
           VostraKVX::TensorDescribe::MEMORY_VIRTUAL_REGIONS;
}

inline VostraKVX::OpT opOf(VostraKVX::OpType type) {
    VostraKVX::OpT op;
    op.type = type;
    return op;
}

template <typename P>
VostraKVX::OpT opOf(VostraKVX::OpType type, P param) {
    VostraKVX::OpT op;
    op.type = type;
    op.param.Set(std::move(param));
    return op;
}

// Deterministic values in [-scale, scale] for operands of plain references.
inline std::vector<float> pseudoValues(size_t n, unsigned seed, float scale = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = (float)((((i + 1) * 7919 + seed * 104729) % 2001) / 1000.0 - 1.0) * scale;
    }
    return v;
}

// Row-major index helpers for naive references.
inline std::vector<int> stridesOf(const std::vector<int>& shape) {
    std::vector<int> s(shape.size(), 1);
    for (int i = (int)shape.size() - 2; i >= 0; --i) {
        s[i] = s[i + 1] * shape[i + 1];
    }
    return s;
}

inline int elementCount(const std::vector<int>& shape) {
    int n = 1;
    for (int e : shape) {
        n *= e;
    }
    return n;
}

} // namespace kvxtest

#endif
