#ifndef VOSTRAKVX_GEOMETRYLOOP_HPP
#define VOSTRAKVX_GEOMETRYLOOP_HPP

#include <array>
#include <memory>
#include <vector>
#include "KVX_generated.h"
#include "core/Command.hpp"
#include "geometry/GeometryComputer.hpp"

namespace VostraKVX {

// Loop operators written as object records: the transforms state field values only.
namespace LoopBuild {

// A view: offset, then three element strides.
typedef std::array<int, 4> View;

std::unique_ptr<OpT> copyOp();
std::unique_ptr<OpT> binaryOp(int opType);
std::unique_ptr<OpT> matMulOp(bool transposeA, bool transposeB);

// One step; iterIndexes empty means -1 for every operand.
std::unique_ptr<LoopCommandT> step(std::unique_ptr<OpT> op, std::vector<int> indexes, const std::vector<View>& views,
                                   std::vector<int> size, std::vector<int> steps, std::vector<int> iterIndexes = {},
                                   int fuse = -1);

LoopParamT loop(int tensorNumber, std::vector<int> inputIndexes, std::vector<int> outputIndexes, int loopNumber);

// The While command of `loop` on inputs and outputs; named like `op` when it has a name.
std::shared_ptr<Command> command(const Op* op, LoopParamT&& loop, const std::vector<Tensor*>& inputs,
                                 const std::vector<Tensor*>& outputs);

// Flat element offsets O [tupleCount, 1] of the int32 index tuples [tupleCount, depth]:
// O[t] = sum of tuple[t][j] * strides[j] (+ batchOffsets[t] when given) when every
// coordinate j lies in 0 .. extents[j]-1, else negative (total is the element count
// of the addressed tensor). Commands are appended to `result`; null when memory fails.
Tensor* tupleOffsets(Tensor* tuples, int tupleCount, const std::vector<int>& strides, const std::vector<int>& extents,
                     int total, Tensor* batchOffsets, GeometryComputer::Context& context, CommandBuffer& result);

// The temporaries of tupleOffsets, in the order they are kept in result.extras
// (a zero scalar sits after `total`).
struct OffsetTables {
    Tensor *strides = nullptr, *lastIndex = nullptr, *total = nullptr;
    Tensor *view = nullptr, *strideRows = nullptr, *lastRows = nullptr, *clampedLow = nullptr, *clamped = nullptr,
           *outside = nullptr, *products = nullptr;
    Tensor *sums = nullptr, *anyOutside = nullptr, *penalty = nullptr, *offsets = nullptr;
};
// Temporaries and commands of tupleOffsets without batch offsets.
constexpr size_t kOffsetTemporaries = 15;
constexpr size_t kOffsetCommands = 8;
// Rewrites the tables' content and the shapes and views of the rest for new sizes (update paths).
void fillTupleTables(const OffsetTables& tables, const std::vector<int>& strides, const std::vector<int>& extents,
                     int total);
void shapeTupleOffsets(const OffsetTables& tables, Tensor* tuples, int tupleCount, int depth);

// A new int32 tensor of `shape` kept in result.extras.
Tensor* intTemp(const std::vector<int>& shape, CommandBuffer& result);

// In-place edits of a finished While command, for the update paths: each is
// false when the field was not written at build time (or is out of range),
// and the caller then rebuilds.
// The loop of `cmd` when it is a While command owning its buffer; else null.
const LoopParam* loopOf(const Command& cmd);
bool setLoopNumber(const LoopParam* loop, int value);
bool setElement(const flatbuffers::Vector<int32_t>* vector, int index, int value);
// Element `index` of step `step`'s vector (size, steps) or of its view `view`'s strides.
bool setStepSize(const LoopParam* loop, int step, int index, int value);
bool setStepStep(const LoopParam* loop, int step, int index, int value);
bool setViewStride(const LoopParam* loop, int step, int view, int index, int value);

} // namespace LoopBuild

} // namespace VostraKVX

#endif
