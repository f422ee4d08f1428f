/*
 * Builds While commands from loop records, appends the commands that turn index tuples into flat
 * element offsets, and patches finished loops in place when only sizes change. A loop is put
 * together by wrapping an operator in step(), adding it to the record from loop() and handing that
 * to command(), which serialises it. tupleOffsets allocates the tables written on the host first,
 * fills and shapes them with two helpers that an update can call again, then appends its
 * arithmetic. The setters take the loop that loopOf returns and write into the command's own
 * serialised buffer, so they can change values but not vector lengths.
 */
#include "geometry/GeometryLoop.hpp"

#include <flatbuffers/flatbuffers.h>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputerUtils.hpp"

namespace VostraKVX {

namespace LoopBuild {

// Only the type is set; the record carries no parameter table.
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
    // This has to run before indexes is moved from below, because it needs the operand count.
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

// Consumes `loop`: its contents are moved into the While record, packed into a fresh buffer and
// handed to buildCommand. A null or unnamed op simply leaves the command without a name.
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

// The returned pointer is owned by result.extras and dies with that entry; callers must not free
// it. No memory is requested here, so a tensor written on the host still needs
// context.allocTensor.
Tensor* intTemp(const std::vector<int>& shape, CommandBuffer& result) {
    std::shared_ptr<Tensor> t(Tensor::createDevice(shape, halide_type_of<int32_t>(), Tensor::DIMENSION_NHWC));
    result.extras.push_back(t);
    return t.get();
}

// Every row of the [tupleCount, depth] view `rows` is `table`.
static void _rowsOf(Tensor* rows, Tensor* table, int tupleCount, int depth) {
    auto des = TensorUtils::getDescribe(rows);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    Tensor::InsideDescribe::Region row;
    row.origin = table;
    row.size[0] = 1;
    row.size[1] = tupleCount;
    row.size[2] = depth;
    row.source.offset = 0;
    // Source stride 0 on the tuple axis rereads the same table for each row, while the destination
    // moves on by depth. With tupleCount 3 and depth 2, element (2, 1) is read from table[1] and
    // belongs at 2 * 2 + 1 = 5.
    row.source.stride[0] = 0;
    row.source.stride[1] = 0;
    row.source.stride[2] = 1;
    row.destination.offset = 0;
    row.destination.stride[0] = tupleCount * depth;
    row.destination.stride[1] = depth;
    row.destination.stride[2] = 1;
    des->regions = {row};
}

// Writes through host pointers, so the three tables must already have memory. The length of
// `strides` sets the count, and `extents` needs at least as many entries. The last valid index is
// stored rather than the extent because it is the upper clamp bound.
void fillTupleTables(const OffsetTables& tables, const std::vector<int>& strides, const std::vector<int>& extents,
                     int total) {
    for (size_t j = 0; j < strides.size(); ++j) {
        tables.strides->host<int32_t>()[j] = strides[j];
        tables.lastIndex->host<int32_t>()[j] = extents[j] - 1;
    }
    tables.total->host<int32_t>()[0] = total;
}

void shapeTupleOffsets(const OffsetTables& tables, Tensor* tuples, int tupleCount, int depth) {
    for (auto t : {tables.clampedLow, tables.clamped, tables.outside, tables.products}) {
        TensorUtils::setShape(t, {tupleCount, depth});
    }
    for (auto t : {tables.sums, tables.anyOutside, tables.penalty, tables.offsets}) {
        TensorUtils::setShape(t, {tupleCount, 1});
    }
    // These three hold no data of their own: after the resize their regions are rewritten below,
    // because the old ones describe the previous tupleCount and depth.
    for (auto t : {tables.view, tables.strideRows, tables.lastRows}) {
        TensorUtils::setShape(t, {tupleCount, depth});
        TensorUtils::getDescribe(t)->backendWord = 0;
    }
    GeometryComputerUtils::makeContiguousView(tables.view, tuples, 0, tupleCount * depth, 0);
    _rowsOf(tables.strideRows, tables.strides, tupleCount, depth);
    _rowsOf(tables.lastRows, tables.lastIndex, tupleCount, depth);
}

// Worked example: strides {4, 1}, extents {3, 4}, total 12. Tuple (2, 3) is inside and gives 8 + 3
// = 11. Tuple (3, 1) is clamped to (2, 1), sums to 9, is flagged as outside and gives 9 - 12 = -3.
// On failed allocation null is returned before any command is appended, though the temporaries
// already made stay in result.extras.
Tensor* tupleOffsets(Tensor* tuples, int tupleCount, const std::vector<int>& strides, const std::vector<int>& extents,
                     int total, Tensor* batchOffsets, GeometryComputer::Context& context, CommandBuffer& result) {
    const int depth = (int)strides.size();
    OffsetTables t;
    t.strides = intTemp({depth}, result);
    t.lastIndex = intTemp({depth}, result);
    t.total = intTemp({1}, result);
    if (!context.allocTensor(t.strides) || !context.allocTensor(t.lastIndex) || !context.allocTensor(t.total)) {
        return nullptr;
    }
    auto zero = intTemp({1}, result);
    if (!context.allocTensor(zero)) {
        return nullptr;
    }
    zero->host<int32_t>()[0] = 0;
    // Creation order is a contract: an update path finds these tensors by their position in
    // result.extras, so this list and the next must follow the order of OffsetTables.
    for (auto p : {&t.view, &t.strideRows, &t.lastRows, &t.clampedLow, &t.clamped, &t.outside, &t.products}) {
        *p = intTemp({tupleCount, depth}, result);
    }
    for (auto p : {&t.sums, &t.anyOutside, &t.penalty, &t.offsets}) {
        *p = intTemp({tupleCount, 1}, result);
    }
    fillTupleTables(t, strides, extents, total);
    shapeTupleOffsets(t, tuples, tupleCount, depth);
    // Each coordinate is clamped into its axis before the multiply, so no product or sum leaves the 32-bit
    // range; a tuple with a coordinate outside its axis gets offset sum - total, which is negative.
    auto& cmd = result.command;
    cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MAXIMUM, t.view, zero, t.clampedLow));
    cmd.push_back(
        GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MINIMUM, t.clampedLow, t.lastRows, t.clamped));
    // A coordinate that clamping changed was outside its axis; one that is equal before and after
    // was inside.
    cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_NOT_EQUAL, t.view, t.clamped, t.outside));
    cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, t.clamped, t.strideRows, t.products));
    cmd.push_back(GeometryComputerUtils::buildReductionCommand(ReductionType_SUM, t.products, t.sums));
    // The maximum turns the per-coordinate flags into one flag per tuple, so total is subtracted
    // once however many coordinates are outside.
    cmd.push_back(GeometryComputerUtils::buildReductionCommand(ReductionType_MAXIMUM, t.outside, t.anyOutside));
    cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_MUL, t.anyOutside, t.total, t.penalty));
    cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_SUB, t.sums, t.penalty, t.offsets));
    if (batchOffsets == nullptr) {
        return t.offsets;
    }
    // Added after the penalty, as a sixteenth temporary and a ninth command, so the positions of
    // the first fifteen and eight do not shift. An outside tuple stays negative as long as its
    // clamped sum plus its batch offset is below total.
    auto withBatch = intTemp({tupleCount, 1}, result);
    cmd.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_ADD, t.offsets, batchOffsets, withBatch));
    return withBatch;
}

const LoopParam* loopOf(const Command& cmd) {
    // Only a buffer the command owns may be written.
    if (cmd.op == nullptr || cmd.buffer == nullptr || cmd.op->type() != OpType_While) {
        return nullptr;
    }
    return cmd.op->param_as_LoopParam();
}

// A scalar equal to its default is normally not stored by the builder. A loop built with number 0
// therefore has no slot to overwrite, and setting it to another value returns false.
bool setLoopNumber(const LoopParam* loop, int value) {
    if (loop == nullptr) {
        return false;
    }
    // Generated tables inherit privately from flatbuffers::Table.
    auto table = reinterpret_cast<flatbuffers::Table*>(const_cast<LoopParam*>(loop));
    return table->SetField<int32_t>(LoopParam::VT_LOOPNUMBER, value, 0);
}

// Overwrites one stored element. Vector elements are stored even when they are 0, so a zero stride
// or step can later be replaced, unlike an omitted scalar field. The sign test comes before the
// cast, which would turn -1 into a huge unsigned index.
bool setElement(const flatbuffers::Vector<int32_t>* vector, int index, int value) {
    if (vector == nullptr || index < 0 || (flatbuffers::uoffset_t)index >= vector->size()) {
        return false;
    }
    const_cast<flatbuffers::Vector<int32_t>*>(vector)->Mutate((flatbuffers::uoffset_t)index, value);
    return true;
}

static const LoopCommand* _step(const LoopParam* loop, int step) {
    if (loop == nullptr || loop->commands() == nullptr || step < 0 ||
        (flatbuffers::uoffset_t)step >= loop->commands()->size()) {
        return nullptr;
    }
    return loop->commands()->Get((flatbuffers::uoffset_t)step);
}

bool setStepSize(const LoopParam* loop, int step, int index, int value) {
    auto cmd = _step(loop, step);
    return cmd != nullptr && setElement(cmd->size(), index, value);
}

bool setStepStep(const LoopParam* loop, int step, int index, int value) {
    auto cmd = _step(loop, step);
    return cmd != nullptr && setElement(cmd->steps(), index, value);
}

// `index` counts the three strides only, from 0 to 2; the offset, entry 0 of a LoopBuild::View, is
// a separate field that this does not reach.
bool setViewStride(const LoopParam* loop, int step, int view, int index, int value) {
    auto cmd = _step(loop, step);
    if (cmd == nullptr || cmd->view() == nullptr || view < 0 ||
        (flatbuffers::uoffset_t)view >= cmd->view()->size()) {
        return false;
    }
    return setElement(cmd->view()->Get((flatbuffers::uoffset_t)view)->stride(), index, value);
}

} // namespace LoopBuild

} // namespace VostraKVX
