#include "geometry/GeometryLoop.hpp"

#include <flatbuffers/flatbuffers.h>
#include "geometry/GeometryComputerUtils.hpp"

namespace VostraKVX {

namespace LoopBuild {

std::unique_ptr<OpT> copyOp() {
    std::unique_ptr<OpT> op(new OpT);
    op->type = OpType_UnaryOp;
    return op;
}

std::unique_ptr<OpT> binaryOp(int opType) {
    std::unique_ptr<OpT> op(new OpT);
    op->type = OpType_BinaryOp;
    BinaryOpParamT param;
    param.opType = (BinaryOpOperation)opType;
    op->param.Set(std::move(param));
    return op;
}

std::unique_ptr<OpT> matMulOp(bool transposeA, bool transposeB) {
    std::unique_ptr<OpT> op(new OpT);
    op->type = OpType_MatMul;
    MatMulParamT param;
    param.transposeA = transposeA;
    param.transposeB = transposeB;
    op->param.Set(std::move(param));
    return op;
}

std::unique_ptr<LoopCommandT> step(std::unique_ptr<OpT> op, std::vector<int> indexes, const std::vector<View>& views,
                                   std::vector<int> size, std::vector<int> steps, std::vector<int> iterIndexes,
                                   int fuse) {
    std::unique_ptr<LoopCommandT> cmd(new LoopCommandT);
    cmd->op = std::move(op);
    if (iterIndexes.empty()) {
        iterIndexes.assign(indexes.size(), -1);
    }
    cmd->indexes = std::move(indexes);
    for (auto& v : views) {
        std::unique_ptr<TensorViewT> view(new TensorViewT);
        view->offset = v[0];
        view->stride = {v[1], v[2], v[3]};
        cmd->view.push_back(std::move(view));
    }
    cmd->size = std::move(size);
    cmd->steps = std::move(steps);
    cmd->iterIndexes = std::move(iterIndexes);
    cmd->fuse = fuse;
    return cmd;
}

LoopParamT loop(int tensorNumber, std::vector<int> inputIndexes, std::vector<int> outputIndexes, int loopNumber) {
    LoopParamT l;
    l.tensorNumber = tensorNumber;
    l.inputIndexes = std::move(inputIndexes);
    l.outputIndexes = std::move(outputIndexes);
    l.loopNumber = loopNumber;
    return l;
}

std::shared_ptr<Command> command(const Op* op, LoopParamT&& loop, const std::vector<Tensor*>& inputs,
                                 const std::vector<Tensor*>& outputs) {
    OpT whileOp;
    whileOp.type = OpType_While;
    if (op != nullptr && op->name() != nullptr) {
        whileOp.name = op->name()->str();
    }
    whileOp.param.Set(std::move(loop));
    flatbuffers::FlatBufferBuilder builder(1024);
    builder.Finish(Op::Pack(builder, &whileOp));
    return GeometryComputerUtils::buildCommand(builder, inputs, outputs);
}

} // namespace LoopBuild

} // namespace VostraKVX
