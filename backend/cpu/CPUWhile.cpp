/*
 * Runs a loop operator: initial commands fill or copy tensors once, then a list of steps (copy,
 * unary, binary or matrix product) repeats for each iteration. onResize places inputs and outputs
 * in one tensor list, checks the commands, turns them into steps and plans scratch; onExecute
 * refuses to run until that has succeeded. A loop made of a single plain copy takes a shorter path
 * that needs no scratch. Otherwise an iteration computes its block addresses, skips or zeroes
 * blocks outside their tensors, and writes directly or through scratch. Threads share the steps
 * but have separate scratch slices and product objects.
 */
#include "backend/cpu/CPUWhile.hpp"

#include <limits.h>
#include <string.h>
#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURaster.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/kernels/BinaryKernels.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"

namespace VostraKVX {

namespace {

typedef Tensor::InsideDescribe::Region Region;

// Per-iteration steps address every loop tensor in 4-byte elements.
constexpr int kBytes = 4;

bool _isInt32(const Tensor* t) {
    return t->getType().code == halide_type_int && t->getType().bits == 32;
}

int _width(const CPUBackend* cpu, const Tensor* t) {
    return cpu->getBytes(t);
}

// Lowest and highest element a block of `size` with `stride` reaches from its start.
void _extent(const int32_t size[3], const int32_t stride[3], int64_t& low, int64_t& high) {
    low = high = 0;
    for (int a = 0; a < 3; ++a) {
        const int64_t reach = (int64_t)(size[a] - 1) * stride[a];
        low += std::min<int64_t>(0, reach);
        high += std::max<int64_t>(0, reach);
    }
}

// Offset and strides count elements, not bytes. On failure the outputs are left untouched.
bool _readView(const TensorView* view, int64_t& offset, int32_t stride[3]) {
    if (view == nullptr || view->stride() == nullptr || view->stride()->size() < 3) {
        return false;
    }
    offset = view->offset();
    for (int a = 0; a < 3; ++a) {
        stride[a] = view->stride()->Get(a);
    }
    return true;
}

Region _region(const int32_t size[3], const int32_t srcStride[3], const int32_t dstStride[3]) {
    Region r;
    for (int a = 0; a < 3; ++a) {
        r.size[a] = size[a];
        r.source.stride[a] = srcStride[a];
        r.destination.stride[a] = dstStride[a];
    }
    // Offsets stay zero because callers pass base pointers that already point at the start of the
    // block.
    r.source.offset = r.destination.offset = 0;
    return r;
}

// Zeroes the block of elements of `bytes` bytes at `dst`.
void _zeroBlock(uint8_t* dst, const int32_t size[3], const int32_t stride[3], int bytes) {
    for (int x = 0; x < size[0]; ++x) {
        for (int y = 0; y < size[1]; ++y) {
            uint8_t* row = dst + ((int64_t)x * stride[0] + (int64_t)y * stride[1]) * bytes;
            // A dense row is cleared in one call. Other strides must go element by element, so
            // that the gaps between elements keep their contents.
            if (stride[2] == 1) {
                ::memset(row, 0, (size_t)size[2] * bytes);
                continue;
            }
            for (int z = 0; z < size[2]; ++z) {
                ::memset(row + (int64_t)z * stride[2] * bytes, 0, (size_t)bytes);
            }
        }
    }
}

// Gathers a strided row into consecutive elements; stride 0 repeats one value. Elements move as
// 32-bit patterns, so int32 rows pass through the float pointers unchanged.
void _copyRow(const CPUKernelTable* core, float* dst, const float* src, int count, int stride) {
    auto fn = (stride == 0 || stride == 1) ? core->copyOrBroadcast32() : core->copyStrided32();
    fn((int32_t*)dst, (const int32_t*)src, count, stride, 1);
}

} // namespace

// The loop description is kept as a bare pointer and read again at each resize and run, so it must
// outlive this object.
CPUWhile::CPUWhile(Backend* backend, const LoopParam* loop, const char* name)
    : Execution(backend), mLoop(loop), mName(name != nullptr ? name : "") {
}

// The result is false in every case, so functions returning bool can return the call itself. Those
// returning an error code ignore it and choose their own code.
bool CPUWhile::_refuse(const char* what) const {
    KVX_ERROR("While %s: %s\n", mName.c_str(), what);
    return false;
}

// Proves once, before running, that blocks which move by a fixed step stay inside their tensors.
// Without iterations or elements nothing is touched, so such steps pass.
ErrorCode CPUWhile::_checkFixedViews(const Step& step, int index) const {
    if (mLoopNumber == 0 || step.size[0] == 0 || step.size[1] == 0 || step.size[2] == 0) {
        return ERROR_NONE;
    }
    for (size_t k = 0; k < step.operands.size(); ++k) {
        auto& operand = step.operands[k];
        // Positions from a table are known only at run time, so those operands are tested in each
        // iteration instead.
        if (operand.iter != nullptr) {
            continue;
        }
        // The block start moves linearly with the iteration: the first and the
        // last iterations bound it.
        const int64_t first = operand.offset;
        const int64_t last = operand.offset + operand.step * (int64_t)(mLoopNumber - 1);
        // With offset 0, step 4, 10 iterations and a block reaching elements 0 to 3, the last
        // start is 36 and the highest element 39, so the tensor must hold at least 40. Taking the
        // minimum and maximum covers negative steps, where the last iteration lies lowest.
        const int64_t low = std::min(first, last) + operand.low;
        const int64_t high = std::max(first, last) + operand.high;
        if (low < 0 || high >= operand.count) {
            KVX_ERROR("While %s: step %d operand %d (loop tensor %d) reaches elements %lld to %lld over %d "
                      "iterations, its tensor holds %lld\n",
                      mName.c_str(), index, (int)k, operand.position, (long long)low, (long long)high, mLoopNumber,
                      (long long)operand.count);
            return ERROR_INVALID_VALUE;
        }
    }
    return ERROR_NONE;
}

// A negative index means the operand has no table and moves with the iteration number itself.
// Needs mStack and mLoopNumber to be set, since a table must hold one entry for each iteration.
// Its values are not checked here.
bool CPUWhile::_readIterationTable(int iter, Operand& operand) const {
    if (iter < 0) {
        return true;
    }
    if (iter >= (int)mStack.size() || mStack[iter] == nullptr || !_isInt32(mStack[iter]) ||
        static_cast<CPUBackend*>(backend())->getTensorSize(mStack[iter]) < mLoopNumber) {
        return _refuse("an iteration table is missing, not int32 or shorter than the loop");
    }
    operand.iter = mStack[iter];
    return true;
}

// Turns one command into a step: validates it, picks its kernels, works out how far each operand
// reaches and raises the shared scratch sizes. Operand 0 is the destination and the rest are
// sources.
ErrorCode CPUWhile::_prepareStep(const LoopCommand* command, Step& step) {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    auto op = command->op();
    if (op == nullptr) {
        _refuse("a step has no operator");
        return ERROR_INVALID_VALUE;
    }
    int needed = 0;
    switch (op->type()) {
        case OpType_UnaryOp:
            // A unary operator without parameters stands for a plain copy.
            step.kind = op->param() == nullptr ? Kind::COPY : Kind::UNARY;
            needed = 2;
            break;
        case OpType_BinaryOp:
            step.kind = Kind::BINARY;
            needed = 3;
            break;
        case OpType_MatMul:
            step.kind = Kind::MATMUL;
            needed = 3;
            break;
        default:
            _refuse("a step has an operator loops do not run");
            return ERROR_NOT_SUPPORTED;
    }
    auto indexes = command->indexes();
    auto views = command->view();
    auto steps = command->steps();
    auto iters = command->iterIndexes();
    auto size = command->size();
    // A fourth operand is optional and is passed to the product as its bias.
    if (step.kind == Kind::MATMUL && indexes != nullptr && indexes->size() >= 4) {
        needed = 4;
    }
    if (indexes == nullptr || views == nullptr || steps == nullptr || iters == nullptr || size == nullptr ||
        (int)indexes->size() < needed || (int)views->size() < needed || (int)steps->size() < needed ||
        (int)iters->size() < needed || size->size() < 3) {
        _refuse("a step lacks operands, views, steps, iteration indexes or sizes");
        return ERROR_INVALID_VALUE;
    }
    for (int a = 0; a < 3; ++a) {
        step.size[a] = size->Get(a);
        if (step.size[a] < 0) {
            _refuse("a step has a negative size");
            return ERROR_INVALID_VALUE;
        }
    }
    const int tensorNumber = (int)mStack.size();
    step.operands.resize(needed);
    for (int k = 0; k < needed; ++k) {
        auto& operand = step.operands[k];
        const int position = indexes->Get(k);
        if (position < 0 || position >= tensorNumber || mStack[position] == nullptr) {
            _refuse("a step names a loop tensor that is neither input nor output");
            return ERROR_INVALID_VALUE;
        }
        operand.tensor = mStack[position];
        operand.position = position;
        // Run-time addresses are element positions times 4, so another width would point at the
        // wrong place.
        if (_width(cpu, operand.tensor) != kBytes) {
            _refuse("a step reads or writes a tensor whose elements are not 4 bytes");
            return ERROR_NOT_SUPPORTED;
        }
        operand.count = cpu->getTensorSize(operand.tensor);
        if (!_readView(views->Get(k), operand.offset, operand.stride)) {
            _refuse("a step view lacks its three strides");
            return ERROR_INVALID_VALUE;
        }
        operand.step = steps->Get(k);
        if (!_readIterationTable(iters->Get(k), operand)) {
            return ERROR_INVALID_VALUE;
        }
    }
    step.fuse = command->fuse();
    auto out = step.operands[0].tensor;
    step.isFloat = out->getType().code == halide_type_float;
    const int e = step.size[0], l = step.size[1], h = step.size[2];
    if (step.kind == Kind::MATMUL) {
        auto param = op->param_as_MatMulParam();
        step.transposeA = param != nullptr && param->transposeA();
        step.transposeB = param != nullptr && param->transposeB();
        // The product reads dense matrices from its block starts.
        const int64_t dense[4] = {(int64_t)e * h, (int64_t)e * l, (int64_t)l * h, (int64_t)h};
        for (int k = 0; k < needed; ++k) {
            step.operands[k].low = 0;
            step.operands[k].high = dense[k] - 1;
        }
        if (!step.isFloat) {
            _refuse("a matrix-multiply step writes a tensor that is not float");
            return ERROR_NOT_SUPPORTED;
        }
    } else {
        for (auto& operand : step.operands) {
            _extent(step.size, operand.stride, operand.low, operand.high);
        }
    }
    if (step.kind == Kind::UNARY) {
        auto param = op->param_as_UnaryOpParam();
        step.unary = param != nullptr ? core->selectUnaryFloatFunction()(param->opType(), cpu->precisionMode()) : nullptr;
        if (step.unary == nullptr || !step.isFloat) {
            _refuse("a unary step has no float kernel for its operation");
            return ERROR_NOT_SUPPORTED;
        }
    }
    if (step.kind == Kind::BINARY) {
        auto param = op->param_as_BinaryOpParam();
        const int opType = param != nullptr ? param->opType() : BinaryOpOperation_ADD;
        const bool floatInputs = step.operands[1].tensor->getType().code == halide_type_float;
        // The kernel follows the type of the first source, not of the destination, as the two can
        // differ, for example in a comparison.
        step.binary = floatInputs ? core->selectBinaryFloatFunction()(opType) : selectBinaryInt32Function(opType);
        if (step.binary == nullptr) {
            _refuse("a binary step has no kernel for its operation");
            return ERROR_NOT_SUPPORTED;
        }
    }
    const bool empty = e == 0 || l == 0 || h == 0;
    // A step with a fuse operation merges its result into what the destination already holds. That
    // kernel works on destination values, so the destination type selects it.
    if (step.fuse >= 0) {
        step.combine = step.isFloat ? core->selectBinaryFloatFunction()(step.fuse) : selectBinaryInt32Function(step.fuse);
        if (step.combine == nullptr) {
            _refuse("a step combines with an unknown operation");
            return ERROR_NOT_SUPPORTED;
        }
    }
    // Kernels write rows densely: a strided destination goes through scratch.
    step.scratch = step.fuse >= 0 ||
                   ((step.kind == Kind::UNARY || step.kind == Kind::BINARY) && h > 1 && step.operands[0].stride[2] != 1);
    if (step.kind == Kind::MATMUL && step.fuse >= 0) {
        // The product lands as e rows of h in scratch, then combines through view 0.
        const int32_t outSize[3] = {e, 1, h};
        // Replaces the dense extent set above. With e = 2, h = 4 and strides 8 and 1 along these
        // axes, the highest element is 8 + 3 = 11 rather than 7.
        _extent(outSize, step.operands[0].stride, step.operands[0].low, step.operands[0].high);
    }
    // Scratch is later read back as e rows of h, so a product going there must be row-major.
    // Without scratch, a first stride of 1 selects the other layout.
    step.rowMajor = step.scratch || step.operands[0].stride[0] != 1;
    // Kernels have been checked by now, but an empty step never runs and must not claim scratch.
    if (empty) {
        return ERROR_NONE;
    }
    if (step.scratch) {
        // Steps of an iteration run one after another, so a thread needs only the largest block.
        // For e = 2, l = 3, h = 4 that is 96 bytes for a copy, unary or binary step and 32 for a
        // product.
        const int64_t bytes = kBytes * (int64_t)e * (step.kind == Kind::MATMUL ? 1 : l) * h;
        if (bytes > INT_MAX) {
            _refuse("a step block is too large");
            return ERROR_NOT_SUPPORTED;
        }
        mMaxFuseBufferSize = std::max(mMaxFuseBufferSize, (int)bytes);
    }
    if (step.kind == Kind::UNARY && step.operands[1].stride[2] != 1) {
        mMaxCacheSize = std::max(mMaxCacheSize, h * kBytes);
    }
    // Room for both rows even if just one source is strided, because the second row always starts
    // h elements after the first. A row of 256 takes 2048 bytes.
    if (step.kind == Kind::BINARY && (step.operands[1].stride[2] != 1 || step.operands[2].stride[2] != 1)) {
        if ((int64_t)h * 2 * kBytes > INT_MAX) {
            _refuse("a step row is too long");
            return ERROR_NOT_SUPPORTED;
        }
        mMaxCacheSize = std::max(mMaxCacheSize, 2 * h * kBytes);
    }
    return ERROR_NONE;
}

// Checks an initial command so thoroughly that onExecute can follow its indexes, views and sizes
// without testing them again.
ErrorCode CPUWhile::_prepareInit(const LoopCommand* command) {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto indexes = command->indexes();
    const int tensorNumber = (int)mStack.size();
    auto valid = [&](int k) {
        if (indexes == nullptr || (int)indexes->size() <= k) {
            return false;
        }
        const int p = indexes->Get(k);
        return p >= 0 && p < tensorNumber && mStack[p] != nullptr;
    };
    if (!valid(0)) {
        _refuse("an initial step names no output loop tensor");
        return ERROR_INVALID_VALUE;
    }
    // Without an operator the command clears its whole destination, so only operand 0 has to
    // exist.
    if (command->op() == nullptr) {
        return ERROR_NONE;
    }
    auto views = command->view();
    auto size = command->size();
    int64_t offset;
    int32_t dstStride[3], srcStride[3];
    if (!valid(1) || views == nullptr || views->size() < 2 || size == nullptr || size->size() < 3 ||
        !_readView(views->Get(0), offset, dstStride) || !_readView(views->Get(1), offset, srcStride)) {
        _refuse("an initial copy lacks its source, views or size");
        return ERROR_INVALID_VALUE;
    }
    auto dst = mStack[indexes->Get(0)];
    auto src = mStack[indexes->Get(1)];
    // The copy uses one element size for both sides.
    if (_width(cpu, dst) != _width(cpu, src)) {
        _refuse("an initial copy joins tensors of different element sizes");
        return ERROR_NOT_SUPPORTED;
    }
    int32_t extents[3];
    for (int a = 0; a < 3; ++a) {
        extents[a] = size->Get(a);
        if (extents[a] < 0) {
            _refuse("an initial copy has a negative size");
            return ERROR_INVALID_VALUE;
        }
    }
    // Must come before the extents: a size of 0 would give a negative reach and refuse a copy that
    // has nothing to do.
    if (extents[0] == 0 || extents[1] == 0 || extents[2] == 0) {
        return ERROR_NONE;
    }
    int64_t low, high;
    _extent(extents, srcStride, low, high);
    if (low < 0 || high >= cpu->getTensorSize(src)) {
        _refuse("an initial copy reads outside its source");
        return ERROR_INVALID_VALUE;
    }
    _extent(extents, dstStride, low, high);
    if (low < 0 || high >= cpu->getTensorSize(dst)) {
        _refuse("an initial copy writes outside its destination");
        return ERROR_INVALID_VALUE;
    }
    return ERROR_NONE;
}

ErrorCode CPUWhile::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    // Cleared first and set again only on success, so a resize that fails halfway leaves an
    // operator that refuses to run.
    mReady = false;
    mSteps.clear();
    mContexts.clear();
    mMaxCacheSize = mMaxFuseBufferSize = 0;
    mCacheChunk = mFuseChunk = MemChunk();
    auto cpu = static_cast<CPUBackend*>(backend());
    const int tensorNumber = mLoop->tensorNumber();
    // Bounds the count before the list is allocated. Three inputs and one output allow up to 68
    // positions.
    if (tensorNumber < 0 || tensorNumber > (int)(inputs.size() + outputs.size()) + 64) {
        _refuse("its tensor count does not fit its inputs and outputs");
        return ERROR_INVALID_VALUE;
    }
    mStack.assign(tensorNumber, nullptr);
    auto place = [&](const flatbuffers::Vector<int32_t>* positions, const std::vector<Tensor*>& tensors) {
        if (positions == nullptr) {
            return true;
        }
        // Surplus positions or tensors are ignored. Outputs are placed after inputs, so an output
        // at the same position replaces the input. Slots nobody fills stay null, and a step that
        // names one is refused.
        for (uint32_t k = 0; k < positions->size() && k < tensors.size(); ++k) {
            const int p = positions->Get(k);
            if (p < 0 || p >= tensorNumber) {
                return false;
            }
            mStack[p] = tensors[k];
        }
        return true;
    };
    if (!place(mLoop->inputIndexes(), inputs) || !place(mLoop->outputIndexes(), outputs)) {
        _refuse("an input or output position lies outside its tensor list");
        return ERROR_INVALID_VALUE;
    }
    mLoopNumber = mLoop->loopNumber();
    if (mLoopNumber < 0) {
        _refuse("its iteration count is negative");
        return ERROR_INVALID_VALUE;
    }
    // Only loops marked parallel are spread over threads, and the count stays at least 1. Scratch
    // and product objects are sized by this number, so it has to be known before they are planned.
    mThreads = mLoop->parallel() ? std::max(1, cpu->runtime()->threadNumber()) : 1;
    auto commands = mLoop->commands();
    const int commandCount = commands != nullptr ? (int)commands->size() : 0;
    mContexts.resize(mThreads);
    for (auto& context : mContexts) {
        context.exes.resize(commandCount);
    }
    if (auto inits = mLoop->initCommands()) {
        for (uint32_t k = 0; k < inits->size(); ++k) {
            auto code = _prepareInit(inits->Get(k));
            if (code != ERROR_NONE) {
                return code;
            }
        }
    }
    mFastCopy = false;
    // The short path applies only when the copy is alone and merges nothing. It also accepts
    // element widths other than 4 bytes.
    if (commandCount == 1) {
        auto only = commands->Get(0);
        mFastCopy = only->op() != nullptr && only->op()->type() == OpType_UnaryOp && only->op()->param() == nullptr &&
                    only->fuse() < 0;
    }
    if (mFastCopy) {
        return _prepareFastCopy(commands->Get(0));
    }
    // All steps are prepared before any scratch is taken, because the sizes are maxima over the
    // whole list.
    mSteps.resize(commandCount);
    for (int c = 0; c < commandCount; ++c) {
        auto code = _prepareStep(commands->Get(c), mSteps[c]);
        if (code == ERROR_NONE) {
            code = _checkFixedViews(mSteps[c], c);
        }
        if (code != ERROR_NONE) {
            return code;
        }
    }
    // The loop's own scratch stays taken while the products plan theirs, so the
    // two never share memory at run time.
    MemChunk scratch;
    auto code = _reserveScratch(scratch);
    if (code != ERROR_NONE) {
        return code;
    }
    code = _resizeProducts(commandCount);
    // Reached after a failed product resize too, so the chunk goes back to the planner either way.
    if (!scratch.invalid()) {
        cpu->dynamicAllocators()->current->free(scratch);
    }
    if (code != ERROR_NONE) {
        return code;
    }
    mReady = true;
    return ERROR_NONE;
}

// With several threads, every product of every thread keeps scratch of its own
// until all are planned: iterations of different steps run at the same time.
ErrorCode CPUWhile::_resizeProducts(int commandCount) {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto allocator = cpu->dynamicAllocators()->current;
    if (mThreads > 1) {
        allocator->barrierBegin();
    }
    ErrorCode code = ERROR_NONE;
    // An error ends the loops through their conditions instead of a return, so that barrierEnd
    // still matches barrierBegin.
    for (int c = 0; c < commandCount && code == ERROR_NONE; ++c) {
        auto& step = mSteps[c];
        const int e = step.size[0], l = step.size[1], h = step.size[2];
        if (step.kind != Kind::MATMUL || e == 0 || l == 0 || h == 0) {
            continue;
        }
        // These tensors only describe shapes for planning and are dropped after each step; the
        // real addresses are passed in at run time. With e = 2 and l = 3 the left matrix is 2 by
        // 3, or 3 by 2 when transposed.
        std::unique_ptr<Tensor> C(Tensor::createDevice<float>({e, h}));
        std::unique_ptr<Tensor> A(Tensor::createDevice<float>(step.transposeA ? std::vector<int>{l, e}
                                                                                : std::vector<int>{e, l}));
        std::unique_ptr<Tensor> B(Tensor::createDevice<float>(step.transposeB ? std::vector<int>{h, l}
                                                                                : std::vector<int>{l, h}));
        std::unique_ptr<Tensor> bias(Tensor::createDevice<float>({h}));
        std::vector<Tensor*> ins = {A.get(), B.get()};
        if (step.operands.size() >= 4) {
            ins.push_back(bias.get());
        }
        for (int t = 0; t < mThreads && code == ERROR_NONE; ++t) {
            // One object per thread and step, so that products running at the same time do not
            // share state held in the object. Slots of other step kinds stay empty.
            std::shared_ptr<CPUMatMul> exe(
                new CPUMatMul(backend(), step.transposeA, step.transposeB, step.rowMajor, mThreads == 1));
            mContexts[t].exes[c] = exe;
            if (mThreads > 1) {
                allocator->beginGroup();
            }
            code = exe->onResize(ins, {C.get()});
            if (mThreads > 1) {
                allocator->endGroup();
            }
        }
    }
    if (mThreads > 1) {
        allocator->barrierEnd();
    }
    return code;
}

// Takes the cache and fused-result rows of every thread; the caller frees the
// chunk once the rest of this operator's scratch is planned (reserved in the
// plan only while this operator runs).
ErrorCode CPUWhile::_reserveScratch(MemChunk& chunk) {
    if (mMaxCacheSize == 0 && mMaxFuseBufferSize == 0) {
        return ERROR_NONE;
    }
    auto cpu = static_cast<CPUBackend*>(backend());
    auto allocator = cpu->dynamicAllocators()->current;
    chunk = allocator->alloc((size_t)mThreads * ((size_t)mMaxCacheSize + (size_t)mMaxFuseBufferSize));
    if (chunk.invalid()) {
        return ERROR_OUT_OF_MEMORY;
    }
    mCacheChunk = chunk;
    // The cache rows of all threads come first, then their result blocks. With 4 threads, 2048
    // cache bytes and 96 result bytes each, results start at byte 8192 and the total is 8576.
    // _executeCommand finds its slices by the same arithmetic.
    mFuseChunk = chunk + (size_t)mMaxCacheSize * mThreads;
    return ERROR_NONE;
}

// Prepares the lone copy without kernels or scratch. Since onResize returns its result directly,
// this function also stores the step and marks the operator ready.
ErrorCode CPUWhile::_prepareFastCopy(const LoopCommand* command) {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto indexes = command->indexes();
    auto views = command->view();
    auto steps = command->steps();
    auto iters = command->iterIndexes();
    auto size = command->size();
    if (indexes == nullptr || views == nullptr || steps == nullptr || iters == nullptr || size == nullptr ||
        indexes->size() < 2 || views->size() < 2 || steps->size() < 2 || iters->size() < 2 || size->size() < 3) {
        _refuse("its copy step lacks operands, views, steps, iteration indexes or sizes");
        return ERROR_INVALID_VALUE;
    }
    Step step;
    step.kind = Kind::COPY;
    for (int a = 0; a < 3; ++a) {
        step.size[a] = size->Get(a);
        if (step.size[a] < 0) {
            _refuse("its copy step has a negative size");
            return ERROR_INVALID_VALUE;
        }
    }
    const int tensorNumber = (int)mStack.size();
    step.operands.resize(2);
    for (int k = 0; k < 2; ++k) {
        auto& operand = step.operands[k];
        const int position = indexes->Get(k);
        if (position < 0 || position >= tensorNumber || mStack[position] == nullptr) {
            _refuse("its copy step names a loop tensor that is neither input nor output");
            return ERROR_INVALID_VALUE;
        }
        operand.tensor = mStack[position];
        operand.position = position;
        if (!_readView(views->Get(k), operand.offset, operand.stride)) {
            _refuse("its copy step view lacks its three strides");
            return ERROR_INVALID_VALUE;
        }
        operand.step = steps->Get(k);
        if (!_readIterationTable(iters->Get(k), operand)) {
            return ERROR_INVALID_VALUE;
        }
        _extent(step.size, operand.stride, operand.low, operand.high);
    }
    // Both sides in the source's element size.
    const int bytes = _width(cpu, step.operands[1].tensor);
    if (_width(cpu, step.operands[0].tensor) != bytes) {
        _refuse("its copy step joins tensors of different element sizes");
        return ERROR_NOT_SUPPORTED;
    }
    for (auto& operand : step.operands) {
        // The bounds check below compares against these counts, so they have to be filled in
        // first.
        operand.count = cpu->getTensorSize(operand.tensor);
    }
    auto code = _checkFixedViews(step, 0);
    if (code != ERROR_NONE) {
        return code;
    }
    mSteps.push_back(step);
    mReady = true;
    return ERROR_NONE;
}

// Runs on the calling thread in iteration order, so where destination blocks overlap, the later
// iteration wins.
void CPUWhile::_runFastCopy() {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto& step = mSteps[0];
    auto& dst = step.operands[0];
    auto& src = step.operands[1];
    const int bytes = _width(cpu, src.tensor);
    auto region = _region(step.size, src.stride, dst.stride);
    auto dstBase = dst.tensor->host<uint8_t>();
    auto srcBase = src.tensor->host<uint8_t>();
    auto dstIter = dst.iter != nullptr ? dst.iter->host<int32_t>() : nullptr;
    auto srcIter = src.iter != nullptr ? src.iter->host<int32_t>() : nullptr;
    if (step.size[0] == 0 || step.size[1] == 0 || step.size[2] == 0) {
        return;
    }
    for (int i = 0; i < mLoopNumber; ++i) {
        // A table entry replaces the iteration number as the factor for the step.
        const int64_t o = dst.offset + dst.step * (dstIter != nullptr ? dstIter[i] : i);
        // A block that sticks out of the destination even partly is skipped whole.
        if (o + dst.low < 0 || o + dst.high >= dst.count) {
            continue;
        }
        const int64_t s = src.offset + src.step * (srcIter != nullptr ? srcIter[i] : i);
        // A source block outside its tensor counts as zeros. With offset 0, step 16 and table
        // entry -1 the start is -16, so the destination block is cleared.
        if (s + src.low < 0 || s + src.high >= src.count) {
            _zeroBlock(dstBase + o * bytes, step.size, dst.stride, bytes);
            continue;
        }
        copyRegion(region, bytes, srcBase + s * bytes, dstBase + o * bytes, false);
    }
}

// Runs the steps of iteration i in list order, so a later step can read what an earlier one wrote.
// tId selects the scratch slices and product objects and must be below mThreads, with no two
// running calls sharing one.
void CPUWhile::_executeCommand(int i, int tId) {
    auto cpu = static_cast<CPUBackend*>(backend());
    auto core = cpu->coreFunctions();
    uint8_t* fuseScratch = mMaxFuseBufferSize > 0 ? mFuseChunk.ptr() + (size_t)tId * mMaxFuseBufferSize : nullptr;
    float* cacheRow = mMaxCacheSize > 0 ? (float*)(mCacheChunk.ptr() + (size_t)tId * mMaxCacheSize) : nullptr;
    for (size_t c = 0; c < mSteps.size(); ++c) {
        auto& step = mSteps[c];
        const int e = step.size[0], l = step.size[1], h = step.size[2];
        if (e == 0 || l == 0 || h == 0) {
            continue;
        }
        uint8_t* ptr[4] = {nullptr, nullptr, nullptr, nullptr};
        bool sourceInside = true;
        bool destinationInside = true;
        for (size_t k = 0; k < step.operands.size(); ++k) {
            auto& operand = step.operands[k];
            const int64_t v = operand.iter != nullptr ? operand.iter->host<int32_t>()[i] : i;
            const int64_t start = operand.offset + operand.step * v;
            // This covers fixed steps and table positions alike; for table positions it is the
            // only bounds check.
            const bool inside = start + operand.low >= 0 && start + operand.high < operand.count;
            if (k == 0) {
                destinationInside = inside;
            } else {
                sourceInside = sourceInside && inside;
            }
            // Addresses only for blocks inside their tensors.
            if (inside) {
                ptr[k] = operand.tensor->host<uint8_t>() + start * kBytes;
            }
        }
        // The destination is tested first: when it lies outside, ptr[0] is null and even the zero
        // fill below must not run.
        if (!destinationInside) {
            continue;
        }
        auto& view0 = step.operands[0].stride;
        if (!sourceInside) {
            // A copy of nothing is zeros; any other step is left out.
            if (step.kind == Kind::COPY && step.fuse < 0) {
                _zeroBlock(ptr[0], step.size, view0, kBytes);
            }
            continue;
        }
        uint8_t* target = step.scratch ? fuseScratch : ptr[0];
        int32_t targetStride[3] = {view0[0], view0[1], view0[2]};
        // Scratch holds the block without gaps, so its strides follow from the sizes. With l = 3
        // and h = 4 they are 12, 4 and 1.
        if (step.scratch) {
            targetStride[0] = l * h;
            targetStride[1] = h;
            targetStride[2] = 1;
        }
        switch (step.kind) {
            case Kind::COPY: {
                auto region = _region(step.size, step.operands[1].stride, targetStride);
                copyRegion(region, kBytes, ptr[1], target, false);
                break;
            }
            case Kind::UNARY: {
                auto& s1 = step.operands[1].stride;
                for (int x = 0; x < e; ++x) {
                    for (int y = 0; y < l; ++y) {
                        auto dst = (float*)(target + ((int64_t)x * targetStride[0] + (int64_t)y * targetStride[1]) * kBytes);
                        auto src = (const float*)(ptr[1] + ((int64_t)x * s1[0] + (int64_t)y * s1[1]) * kBytes);
                        // A dense source row goes straight to the kernel; a strided one is
                        // gathered first, as kernels read consecutive elements. Preparation
                        // reserved the cache row whenever this stride is not 1.
                        if (h == 1 || s1[2] == 1) {
                            step.unary(dst, src, h);
                        } else {
                            _copyRow(core, cacheRow, src, h, s1[2]);
                            step.unary(dst, cacheRow, h);
                        }
                    }
                }
                break;
            }
            case Kind::BINARY: {
                auto& s1 = step.operands[1].stride;
                auto& s2 = step.operands[2].stride;
                for (int x = 0; x < e; ++x) {
                    for (int y = 0; y < l; ++y) {
                        auto dst = target + ((int64_t)x * targetStride[0] + (int64_t)y * targetStride[1]) * kBytes;
                        auto a = (const float*)(ptr[1] + ((int64_t)x * s1[0] + (int64_t)y * s1[1]) * kBytes);
                        auto b = (const float*)(ptr[2] + ((int64_t)x * s2[0] + (int64_t)y * s2[1]) * kBytes);
                        if (h == 1 || (s1[2] == 1 && s2[2] == 1)) {
                            step.binary(dst, a, b, h, -1);
                        } else {
                            _copyRow(core, cacheRow, a, h, s1[2]);
                            // The second row sits h elements behind the first, which is why
                            // preparation reserved twice h. Both are gathered even if one was
                            // already dense.
                            _copyRow(core, cacheRow + h, b, h, s2[2]);
                            step.binary(dst, cacheRow, cacheRow + h, h, -1);
                        }
                    }
                }
                break;
            }
            case Kind::MATMUL:
                // The product gets block starts only; its shape and layout were fixed at resize.
                // With scratch it lands there first and is merged below.
                mContexts[tId].exes[c]->execute((const float*)ptr[1], (const float*)ptr[2], (float*)target,
                                                step.operands.size() >= 4 ? (const float*)ptr[3] : nullptr);
                break;
            case Kind::NONE:
                break;
        }
        if (!step.scratch) {
            continue;
        }
        // Scratch holds the block densely: rows of h (a product: e rows of h).
        const int rows = step.kind == Kind::MATMUL ? 1 : l;
        for (int x = 0; x < e; ++x) {
            for (int y = 0; y < rows; ++y) {
                auto out = ptr[0] + ((int64_t)x * view0[0] + (int64_t)y * view0[1]) * kBytes;
                auto result = fuseScratch + ((int64_t)x * rows + y) * h * kBytes;
                // Scratch without a fuse operation only served to spread rows over a strided
                // destination, so the elements are copied out one by one.
                if (step.fuse < 0) {
                    for (int z = 0; z < h; ++z) {
                        ::memcpy(out + (int64_t)z * view0[2] * kBytes, result + (int64_t)z * kBytes, kBytes);
                    }
                } else if (view0[2] == 1) {
                    // The old contents are the left operand and the new result the right one,
                    // which matters for operations such as subtraction: 5 in place and a result of
                    // 2 leave 3.
                    step.combine(out, out, result, h, -1);
                } else {
                    // The kernel takes consecutive elements, so a strided destination is merged
                    // with one call per element.
                    for (int z = 0; z < h; ++z) {
                        auto o = out + (int64_t)z * view0[2] * kBytes;
                        step.combine(o, o, result + (int64_t)z * kBytes, 1, -1);
                    }
                }
            }
        }
    }
}

ErrorCode CPUWhile::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto cpu = static_cast<CPUBackend*>(backend());
    // Besides a finished resize, the backend's memory plan must have succeeded, because the
    // scratch addresses come from it.
    if (!mReady || cpu->planStatus() != ERROR_NONE) {
        KVX_ERROR("While %s: runs without a completed resize\n", mName.c_str());
        return ERROR_INVALID_VALUE;
    }
    // Initial commands run in order and finish before the first iteration, so the steps can build
    // on the values they leave. They repeat on each execution.
    if (auto inits = mLoop->initCommands()) {
        for (uint32_t k = 0; k < inits->size(); ++k) {
            auto command = inits->Get(k);
            auto dst = mStack[command->indexes()->Get(0)];
            if (command->op() == nullptr) {
                ::memset(dst->host<void>(), 0, (size_t)cpu->getTensorSize(dst, true));
                continue;
            }
            auto src = mStack[command->indexes()->Get(1)];
            int64_t offset;
            int32_t dstStride[3], srcStride[3], size[3];
            _readView(command->view()->Get(0), offset, dstStride);
            _readView(command->view()->Get(1), offset, srcStride);
            for (int a = 0; a < 3; ++a) {
                size[a] = command->size()->Get(a);
            }
            if (size[0] == 0 || size[1] == 0 || size[2] == 0) {
                continue;
            }
            copyRegion(_region(size, srcStride, dstStride), _width(cpu, src), src->host<uint8_t>(),
                       dst->host<uint8_t>(), false);
        }
    }
    if (mFastCopy) {
        _runFastCopy();
        return ERROR_NONE;
    }
    // Uses the count fixed at resize, as scratch and product objects exist for just that many
    // threads.
    if (mThreads > 1) {
        auto runtime = cpu->runtime();
        const int threads = mThreads;
        auto body = [this, threads](int t) {
            // Threads take turns: 10 iterations on 4 threads give thread 0 iterations 0, 4 and 8,
            // and thread 3 iterations 3 and 7. Order between threads is not fixed, so this suits
            // loops whose iterations do not depend on each other.
            for (int i = t; i < mLoopNumber; i += threads) {
                _executeCommand(i, t);
            }
        };
        ThreadPool::enqueue(cpuTaskOf(body, threads), runtime->taskIndex(), runtime->enqueueThreads());
        return ERROR_NONE;
    }
    // A single thread keeps strict iteration order, which loops that carry values from one
    // iteration to the next rely on.
    for (int i = 0; i < mLoopNumber; ++i) {
        _executeCommand(i, 0);
    }
    return ERROR_NONE;
}

} // namespace VostraKVX
