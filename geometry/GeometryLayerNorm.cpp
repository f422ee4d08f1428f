/*
 * Lowers a layer normalisation into commands. When the normalised axes already close the shape,
 * the operator is emitted unchanged; otherwise the input is viewed with those axes moved to the
 * end, a new normalisation command runs on that view, and the output becomes a view that undoes
 * the permutation. On that second path, axes and parameter sizes are checked before anything is
 * added to the result, so a refusal there leaves it untouched. The class and the registration only
 * route the operator to lowerLayerNorm.
 */
#include <stdio.h>
#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "geometry/GeometryPackedLayout.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// LayerNorm runs as itself when its axes are the last ones; otherwise between
// two transposes that bring the normalised axes to the end.
bool lowerLayerNorm(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                    GeometryComputer::Context& context, CommandBuffer& result) {
    if (inputs.empty() || outputs.empty()) {
        return false;
    }
    auto x = inputs[0];
    auto param = op->param_as_LayerNormParam();
    // The command points at the caller's op, which must outlive it, and passes on only the first
    // input.
    auto direct = [&]() {
        auto cmd = std::make_shared<Command>();
        cmd->op = op;
        cmd->inputs = {x};
        cmd->outputs = outputs;
        result.command.push_back(cmd);
        return true;
    };
    // An empty axis vector has no first entry: run the op as it is.
    if (param == nullptr || param->axis() == nullptr || param->axis()->size() == 0) {
        return direct();
    }
    const int r = x->dimensions();
    const int n = (int)param->axis()->size();
    std::vector<int> u(n);
    for (int i = 0; i < n; ++i) {
        const int a = param->axis()->Get(i);
        if (r < 1 || a < -r || a >= r) {
            KVX_ERROR("LayerNorm: axis %d is outside the %d dimensions of its input\n", a, r);
            return false;
        }
        // Here a lies in -r .. r-1, so a + r cannot be negative: with r = 4, axis -1 gives 3 and
        // axis 1 gives 5 % 4 = 1.
        u[i] = (a + r) % r;
    }
    const int a0 = param->axis()->Get(0), aL = param->axis()->Get(n - 1);
    if ((aL >= 1 && aL == r - 1) || (a0 < 0 && aL == -1) || (r == 1 && a0 == 0)) {
        return direct();
    }
    std::vector<int> perm;
    for (int i = 0; i < r; ++i) {
        // Axes outside the normalised range go first and keep their order: for r = 4 and axis 1,
        // perm ends up as {0, 2, 3, 1}.
        if (i < u[0] || i > u[n - 1]) {
            perm.push_back(i);
        }
    }
    perm.insert(perm.end(), u.begin(), u.end());
    // A gap leaves perm short: with r = 5, axes {1, 3} put only 0 and 4 in front, which makes 4
    // entries instead of 5.
    if ((int)perm.size() != r) {
        KVX_ERROR("LayerNorm: axes must be consecutive to be normalised together\n");
        return false;
    }
    // perm maps a new position to its old axis and inv maps back. For perm {0, 2, 3, 1}, inv is
    // {0, 3, 1, 2}, and an input of [2, 3, 4, 5] gets shapeT [2, 4, 5, 3].
    std::vector<int> inv(r), shapeT(r);
    for (int j = 0; j < r; ++j) {
        inv[perm[j]] = j;
        shapeT[j] = x->length(perm[j]);
    }
    std::shared_ptr<Tensor> t1(Tensor::createDevice(shapeT, x->getType(), x->getDimensionType()));
    if (!GeometryComputerUtils::makeTransposeView(x, t1.get(), perm.data(), r)) {
        return false;
    }
    std::vector<float> gamma, beta;
    if (param->gamma() != nullptr && param->beta() != nullptr) {
        if (param->gamma()->size() != param->beta()->size()) {
            KVX_ERROR("LayerNorm: %d gamma values but %d beta values\n", (int)param->gamma()->size(),
                   (int)param->beta()->size());
            return false;
        }
        gamma.assign(param->gamma()->begin(), param->gamma()->end());
        beta.assign(param->beta()->begin(), param->beta()->end());
    }
    std::vector<int64_t> external;
    if (param->external() != nullptr) {
        for (uint32_t i = 0; i < param->external()->size() && i < 3; ++i) {
            external.push_back(param->external()->Get(i));
        }
    }
    std::shared_ptr<Tensor> t2(Tensor::createDevice(shapeT, x->getType(), x->getDimensionType()));
    auto des = TensorUtils::getDescribe(t2.get());
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    des->regions = {TensorUtils::makeFullSlice(t1.get())};
    std::shared_ptr<Tensor> t3(Tensor::createDevice(shapeT, x->getType(), x->getDimensionType()));
    // Regions and commands refer to these tensors by raw pointer; extras keeps them alive once the
    // local shared pointers are gone.
    result.extras.push_back(t1);
    result.extras.push_back(t2);
    result.extras.push_back(t3);
    result.command.push_back(GeometryComputerUtils::buildLayerNormCommand(
        t2.get(), t3.get(), u, gamma, beta, external, 1, param->useRMSNorm(), param->epsilon()));
    return GeometryComputerUtils::makeTransposeView(t3.get(), outputs[0], inv.data(), r);
}

} // namespace

class LayerNormGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        return lowerLayerNorm(op, inputs, outputs, context, result);
    }
};

void registerLayerNormGeometry() {
    // The rows it normalises are runs of the logical order: packed operands are converted around it.
    GeometryComputerRegistry::insert(std::make_shared<InPlainLayout<LayerNormGeometryComputer>>(),
                                     {OpType_LayerNorm}, 0);
}

} // namespace VostraKVX
