/*
 * Helpers assemble the steps of a loop as object-API structs, and LoopOp serializes the finished
 * loop into a While operator. The step builders return an owned OpT, which loopStep wraps with its
 * indexes, views and sizes into a command. loopParam sets the header fields and adds no commands,
 * so the caller adds those before moving the whole into LoopOp. From then on the loop is read
 * through the packed bytes.
 */
#ifndef KVX_TESTS_BACKEND_CPU_LOOPOPS_HPP
#define KVX_TESTS_BACKEND_CPU_LOOPOPS_HPP

// Loop operators written with the object API, for the loop execution's tests.

#include <memory>
#include <utility>
#include <vector>
#include <flatbuffers/flatbuffers.h>
#include "KVX_generated.h"

namespace kvxcputest {

using namespace VostraKVX;

// The param union stays empty for a copy step. unaryStepOp starts from the same op and fills the
// union in.
inline std::unique_ptr<OpT> copyStepOp() {
    std::unique_ptr<OpT> op(new OpT);
    op->type = OpType_UnaryOp;
    return op;
}
inline std::unique_ptr<OpT> unaryStepOp(UnaryOpOperation code) {
    auto op = copyStepOp();
    UnaryOpParamT param;
    param.opType = code;
    op->param.Set(std::move(param));
    return op;
}
inline std::unique_ptr<OpT> binaryStepOp(BinaryOpOperation code) {
    std::unique_ptr<OpT> op(new OpT);
    op->type = OpType_BinaryOp;
    BinaryOpParamT param;
    param.opType = code;
    op->param.Set(std::move(param));
    return op;
}
inline std::unique_ptr<OpT> matMulStepOp(bool transposeA, bool transposeB) {
    std::unique_ptr<OpT> op(new OpT);
    op->type = OpType_MatMul;
    MatMulParamT param;
    param.transposeA = transposeA;
    param.transposeB = transposeB;
    op->param.Set(std::move(param));
    return op;
}

struct View {
    int offset;
    std::vector<int> stride;
};

inline std::unique_ptr<LoopCommandT> loopStep(std::unique_ptr<OpT> op, std::vector<int> indexes,
                                              std::vector<View> views, std::vector<int> size,
                                              std::vector<int> steps = {}, std::vector<int> iters = {},
                                              int fuse = -1) {
    std::unique_ptr<LoopCommandT> cmd(new LoopCommandT);
    cmd->op = std::move(op);
    // Both defaults take their length from indexes, so they must be filled before indexes is moved
    // away below. Three indexes with nothing else given yield iterIndexes {-1, -1, -1} and steps
    // {0, 0, 0}.
    if (iters.empty()) {
        iters.assign(indexes.size(), -1);
    }
    if (steps.empty()) {
        steps.assign(indexes.size(), 0);
    }
    cmd->indexes = std::move(indexes);
    for (auto& v : views) {
        std::unique_ptr<TensorViewT> view(new TensorViewT);
        view->offset = v.offset;
        view->stride = v.stride;
        cmd->view.push_back(std::move(view));
    }
    cmd->size = std::move(size);
    cmd->steps = std::move(steps);
    cmd->iterIndexes = std::move(iters);
    cmd->fuse = fuse;
    return cmd;
}

// A finished While operator; op() points into it.
class LoopOp {
public:
    explicit LoopOp(LoopParamT&& loop) {
        OpT op;
        op.type = OpType_While;
        op.name = "loop";
        op.param.Set(std::move(loop));
        flatbuffers::FlatBufferBuilder builder;
        builder.Finish(Op::Pack(builder, &op));
        // The builder releases its buffer when the constructor ends, so the bytes are copied into
        // the object.
        mBytes.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    }
    // The pointer refers to mBytes, so this LoopOp must outlive every use of the returned
    // operator.
    const Op* op() const {
        return flatbuffers::GetRoot<Op>(mBytes.data());
    }

private:
    std::vector<uint8_t> mBytes;
};

inline LoopParamT loopParam(int tensorNumber, std::vector<int> inputs, std::vector<int> outputs, int loopNumber,
                            bool parallel = true) {
    LoopParamT loop;
    loop.tensorNumber = tensorNumber;
    loop.inputIndexes = std::move(inputs);
    loop.outputIndexes = std::move(outputs);
    loop.loopNumber = loopNumber;
    loop.parallel = parallel;
    return loop;
}

} // namespace kvxcputest

#endif
