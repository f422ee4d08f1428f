/*
 * Plans a matrix product C = A x B as an ordered list of tasks and replays it on demand.
 * planRecursive replaces eight half-size products by seven plus additions while that pays,
 * planBasic cuts long depths into chunks, and planTrivial records the kernel calls. Matrices are
 * described by a slot of mStack plus a byte offset, so an address is resolved only when a task
 * runs and execute can exchange the operands without planning again. Temporaries are reserved and
 * given back during planning, so several tasks may use the same memory and the recorded order must
 * be kept.
 */
#include "backend/cpu/convolution/StrassenMatrixMultiplier.hpp"

#include <algorithm>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/CPUTask.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

namespace {

inline int updiv(int a, int b) {
    return (a + b - 1) / b;
}

// Moves along a line: over columns in A and C, over depth steps in B. The stride stays that of the
// full matrix, so the result is a view and not a copy.
inline StrassenMatrixMultiplier::MatrixInfo advance(StrassenMatrixMultiplier::MatrixInfo info, int bytes) {
    info.offsetBytes += bytes;
    return info;
}

// Moves by whole lines: channel blocks of p in A and C, blocks of hP output channels in B.
inline StrassenMatrixMultiplier::MatrixInfo lines(StrassenMatrixMultiplier::MatrixInfo info, int count) {
    info.offsetBytes += count * info.lineStrideBytes;
    return info;
}

MemChunk chunkOf(const Tensor* tensor) {
    auto mem = static_cast<CPUMemObj*>(TensorUtils::getDescribeOrigin(tensor)->memory.get());
    return mem == nullptr ? MemChunk() : mem->chunk();
}

// Releases the temporaries of one planning step on every path.
struct Temporaries {
    BufferAllocator* allocator;
    std::vector<MemChunk> chunks;
    ~Temporaries() {
        // Freeing during planning only lets later steps reserve the same memory; the recorded
        // tasks still use it through their stack slot. A temporary must therefore stay reserved
        // until every step that overlaps its use has been planned.
        for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
            allocator->free(*it);
        }
    }
};

} // namespace

StrassenMatrixMultiplier::StrassenMatrixMultiplier(Backend* backend, bool multithread, int maxDepth, int weightBits)
    : mMaxDepth(maxDepth), mSupportMultiThread(multithread), mBackend(backend), mWeightBits(weightBits) {
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    mWeightBytes = weightBits == 8 ? 1.0f : (weightBits == 4 ? 0.5f : (float)core->bytes);
}

int StrassenMatrixMultiplier::threads() const {
    // Without multithreading every task has a single item, which execute runs on the calling
    // thread. That allows a multiplier to be used from inside a pool task.
    return mSupportMultiThread ? static_cast<CPUBackend*>(mBackend)->runtime()->threadNumber() : 1;
}

BufferAllocator* StrassenMatrixMultiplier::allocator() const {
    return static_cast<CPUBackend*>(mBackend)->dynamicAllocators()->current;
}

uint8_t* StrassenMatrixMultiplier::address(const MatrixInfo& info) const {
    return mStack[info.stackIndex].ptr() + info.offsetBytes;
}

ErrorCode StrassenMatrixMultiplier::encode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                           const std::vector<float>& postParameters, int l, int h) {
    auto core = static_cast<CPUBackend*>(mBackend)->coreFunctions();
    mWeightBytes = mWeightBits == 8 ? 1.0f : (mWeightBits == 4 ? 0.5f : (float)core->bytes);
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    auto A = inputs[0], B = inputs[1], C = outputs[0];
    const int e = A->length(1);
    // A zero l or h is derived from the tensors. For B of shape {3, 6, 8}, pack 4 and 5 channel
    // blocks in C, l becomes 6 and h becomes min(24, 20) = 20.
    if (l == 0) {
        l = B->length(1);
    }
    if (h == 0) {
        h = std::min(B->length(0) * B->length(2), core->pack * C->length(0));
    }
    const int bStride = lP * updiv(l, lP) * hP;
    const bool hasBias = inputs.size() > 2;
    return encodeMatrices(e, l, h, A->stride(0), bStride, C->stride(0), chunkOf(A), chunkOf(B), chunkOf(C), hasBias,
                          hasBias ? chunkOf(inputs[2]) : MemChunk(), postParameters);
}

ErrorCode StrassenMatrixMultiplier::encodeMatrices(int e, int l, int h, int aStride, int bStride, int cStride,
                                                   MemChunk A, MemChunk B, MemChunk C, bool hasBias, MemChunk bias,
                                                   const std::vector<float>& postParameters) {
    auto core = static_cast<CPUBackend*>(mBackend)->coreFunctions();
    mFunctions.clear();
    mPlannedDepth = 0;
    // The slots are fixed: 0 is A, 1 is B, 2 is C and 3 the bias if there is one. execute replaces
    // them by number, and temporaries are pushed behind them.
    mStack = {A, B, C};
    mHasBias = hasBias;
    MatrixInfo biasInfo;
    if (hasBias) {
        mStack.push_back(bias);
        biasInfo = {3, 0, 0};
    }
    const int bytes = core->bytes;
    // Strides arrive in elements and are kept in bytes. Those of B scale with the weight width: 64
    // weights of 4 bits take 32 bytes.
    MatrixInfo a = {0, 0, aStride * bytes}, b = {1, 0, (int)(mWeightBytes * bStride)}, c = {2, 0, cStride * bytes};
    return planRecursive(e, l, h, a, b, c, biasInfo, 0, postParameters);
}

void StrassenMatrixMultiplier::planLines(MatrixInfo C, MatrixInfo A, MatrixInfo B, int width, int count,
                                         bool subtract) {
    auto core = static_cast<CPUBackend*>(mBackend)->coreFunctions();
    auto fn = subtract ? core->matrixSubC4() : core->matrixAddC4();
    const int T = threads();
    // Records a line-wise sum or difference. C may be the same matrix as A or B, which
    // planRecursive uses to update its temporaries in place.
    mFunctions.emplace_back(
        [=](int t) {
            for (int y = t; y < count; y += T) {
                fn((float*)(address(C) + (size_t)y * C.lineStrideBytes),
                   (const float*)(address(A) + (size_t)y * A.lineStrideBytes),
                   (const float*)(address(B) + (size_t)y * B.lineStrideBytes), width, 0, 0, 0, 1);
            }
        },
        T);
}

void StrassenMatrixMultiplier::planBiasClamp(MatrixInfo C, MatrixInfo bias, int width, int count,
                                             const std::vector<float>& post) {
    auto core = static_cast<CPUBackend*>(mBackend)->coreFunctions();
    const int T = threads();
    const int pack = core->pack, bytes = core->bytes;
    auto fn = core->addBiasClamp();
    std::vector<float> p = post;
    mFunctions.emplace_back(
        [=](int t) {
            // One item handles all lines in a single call and passes the strides in elements.
            // Several items call once per line, so each has to move the bias by the pack channels
            // of every line before it.
            if (T == 1) {
                auto c = (float*)address(C);
                fn(c, c, (const float*)address(bias), width, C.lineStrideBytes / bytes, C.lineStrideBytes / bytes,
                   count, p.data());
                return;
            }
            for (int y = t; y < count; y += T) {
                auto c = (float*)(address(C) + (size_t)y * C.lineStrideBytes);
                fn(c, c, (const float*)address(bias) + y * pack, width, 0, 0, 1, p.data());
            }
        },
        T);
}

ErrorCode StrassenMatrixMultiplier::planTrivial(int e, int l, int h, MatrixInfo A, MatrixInfo B, MatrixInfo C,
                                                MatrixInfo bias, const std::vector<float>& post) {
    auto core = static_cast<CPUBackend*>(mBackend)->coreFunctions();
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    const int bytes = core->bytes, pack = core->pack, T = threads();
    const int lRound = lP * updiv(l, lP);
    const int tiles = e / eP, eRemain = e % eP;
    // The bytes of a B line that lie behind the depth used here. With hP = 8 and float weights, a
    // line of depth 64 has 2048 bytes; a product over depth 32 has to skip the other 1024 to reach
    // the next block.
    const size_t extraB = (size_t)(B.lineStrideBytes - (int)(mWeightBytes * lRound * hP));
    // Bias and clamp are applied only when both are given. Partial products pass neither and get
    // null pointers.
    const bool withPost = !post.empty() && bias.stackIndex >= 0;
    std::vector<float> p = post;
    // Float weights over whole groups of 4 depth steps: the product reads A in
    // place from its channel-blocked plane, nothing is packed.
    auto blockedFn = core->matMulBlocked();
    if (blockedFn != nullptr && mWeightBits == 32 && bytes == 4 && pack == 4 && lP == 1 && l % 4 == 0) {
        const size_t parameters[7] = {(size_t)A.lineStrideBytes, (size_t)l, (size_t)h, (size_t)C.lineStrideBytes,
                                      0, extraB, 0};
        // Pieces of `unit` columns (the last one shorter) by runs of whole
        // channel blocks: few columns get split by channels too, so every thread
        // has work. Each piece is its own call, so an output is computed the
        // same way whatever the split; thread t runs a contiguous range.
        const int unit = 2 * eP, units = e / unit, unitRemain = e % unit;
        const int columnPieces = units + (unitRemain > 0 ? 1 : 0);
        const int runChannels = 4 * hP; // whole weight blocks and output lines
        const int channelRuns = updiv(h, runChannels);
        const int channelPieces =
            columnPieces >= 4 * T ? 1 : std::min(channelRuns, updiv(4 * T, std::max(columnPieces, 1)));
        const int pieces = columnPieces * channelPieces;
        mFunctions.emplace_back(
            [=](int t) {
                const uint8_t* a = address(A);
                const uint8_t* b = address(B);
                uint8_t* c = address(C);
                const float* postPtr = withPost ? p.data() : nullptr;
                const float* biasPtr = withPost ? (const float*)address(bias) : nullptr;
                const size_t unitBytes = (size_t)unit * pack * bytes;
                size_t params[7];
                std::copy(parameters, parameters + 7, params);
                // The end of one item's range is the start of the next, so no piece is lost or
                // done twice. The 64-bit product keeps pieces x t from overflowing.
                const int first = (int)((int64_t)pieces * t / T), last = (int)((int64_t)pieces * (t + 1) / T);
                for (int piece = first; piece < last; ++piece) {
                    const int column = piece / channelPieces, run = piece % channelPieces;
                    const int h0 = runChannels * (channelRuns * run / channelPieces);
                    const int h1 = std::min(h, runChannels * (channelRuns * (run + 1) / channelPieces));
                    if (h1 <= h0) {
                        continue;
                    }
                    // The channel count changes from piece to piece, which is why each item works
                    // on its own copy of the parameters.
                    params[2] = (size_t)(h1 - h0);
                    const size_t offset = (size_t)column * unitBytes;
                    blockedFn((float*)(c + offset + (size_t)(h0 / pack) * C.lineStrideBytes),
                              (const float*)(a + offset), (const float*)(b + (size_t)(h0 / hP) * B.lineStrideBytes),
                              column < units ? unit : unitRemain, params, postPtr,
                              biasPtr == nullptr ? nullptr : biasPtr + h0);
                }
            },
            T);
        return ERROR_NONE;
    }
    auto alloc = allocator();
    // Room for one packed tile of eP columns per item, with the depth rounded up to lP.
    MemChunk scratch = alloc->alloc((size_t)bytes * T * lRound * eP);
    if (scratch.invalid()) {
        return ERROR_OUT_OF_MEMORY;
    }
    mStack.push_back(scratch);
    const MatrixInfo tile = {(int)mStack.size() - 1, 0, 0};
    // The slot stays on the stack while the memory goes back at once: it is needed only inside the
    // task recorded below, and steps planned later run after that task.
    alloc->free(scratch);
    const size_t parameters[7] = {(size_t)(eRemain * bytes), (size_t)l, (size_t)h, (size_t)C.lineStrideBytes, 0,
                                  extraB, 0};
    // The columns of a full line of A, which can be more than e when A is a view of a larger
    // matrix. Packing needs it to step from one channel block to the next.
    const int aColumns = A.lineStrideBytes / (bytes * pack);
    auto packA = core->packMatMulA();
    auto tileFn = core->matMulTile();
    auto remainFn = core->matMulRemain();
    mFunctions.emplace_back(
        [=](int t) {
            auto scratchPtr = (float*)(address(tile) + (size_t)t * lRound * eP * bytes);
            const uint8_t* a = address(A);
            const float* b = (const float*)address(B);
            uint8_t* c = address(C);
            const float* postPtr = withPost ? p.data() : nullptr;
            const float* biasPtr = withPost ? (const float*)address(bias) : nullptr;
            size_t params[7];
            std::copy(parameters, parameters + 7, params);
            // With e = 50 and eP = 16 there are 3 full tiles, dealt out in turn, and 2 columns
            // left over.
            for (int i = t; i < tiles; i += T) {
                const float* src = (const float*)(a + (size_t)i * eP * pack * bytes);
                int32_t info[4] = {1, aColumns, eP, 1};
                int32_t el[4] = {eP, l, 0, 0};
                packA(scratchPtr, &src, info, el);
                tileFn((float*)(c + (size_t)i * eP * pack * bytes), scratchPtr, b, params, postPtr, biasPtr);
            }
            // The last item alone takes the leftover columns, after its own tiles, so it can pack
            // them into the same scratch area.
            if (t == T - 1 && eRemain > 0) {
                const float* src = (const float*)(a + (size_t)tiles * eP * pack * bytes);
                int32_t info[4] = {1, aColumns, eRemain, 1};
                int32_t el[4] = {eRemain, l, 0, 0};
                packA(scratchPtr, &src, info, el);
                remainFn((float*)(c + (size_t)tiles * eP * pack * bytes), scratchPtr, b, eRemain, params, postPtr,
                         biasPtr);
            }
        },
        T);
    return ERROR_NONE;
}

ErrorCode StrassenMatrixMultiplier::planBasic(int e, int l, int h, MatrixInfo A, MatrixInfo B, MatrixInfo C,
                                              MatrixInfo bias, const std::vector<float>& post) {
    auto core = static_cast<CPUBackend*>(mBackend)->coreFunctions();
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    const int bytes = core->bytes, pack = core->pack;
    // Limits the depth so that one tile of A and one block of B together hold at most 32768
    // elements. With eP = 16 and hP = 4 and at least 16 columns the limit is 32768 / 20 = 1638.
    const int lLimit = 32768 / (std::min(e, eP) + hP);
    if (lLimit >= l) {
        return planTrivial(e, l, h, A, B, C, bias, post);
    }
    const int unit = std::max(lP, pack);
    // Rounds the limit down to whole units but never below one. With a limit of 1638 and a unit of
    // 4, a depth of 2000 is cut into chunks of 1636 and 364.
    const int lChunk = std::max(unit, unit * (lLimit / unit));
    const int n = updiv(l, lChunk);
    Temporaries temps{allocator(), {}};
    // One buffer for partial products serves every chunk after the first, since each is added to C
    // before the next one is computed.
    MemChunk ct = temps.allocator->alloc((size_t)e * pack * updiv(h, pack) * bytes);
    if (ct.invalid()) {
        return ERROR_OUT_OF_MEMORY;
    }
    temps.chunks.push_back(ct);
    mStack.push_back(ct);
    const MatrixInfo Ct = {(int)mStack.size() - 1, 0, e * pack * bytes};
    const MatrixInfo none;
    for (int i = 0; i < n; ++i) {
        const int s = i * lChunk, length = std::min(l, s + lChunk) - s;
        if (i == 0) {
            // The first chunk writes C directly, so C needs no clearing. Bias and clamp are
            // withheld, because clamping a partial sum would change the final result.
            auto code = planTrivial(e, length, h, A, B, C, none, {});
            if (code != ERROR_NONE) {
                return code;
            }
            continue;
        }
        // The same depth s is s / pack channel lines in A, but a shift inside every line of B.
        auto code = planTrivial(e, length, h, lines(A, s / pack), advance(B, (int)(mWeightBytes * s * hP)), Ct, none,
                                {});
        if (code != ERROR_NONE) {
            return code;
        }
        planLines(C, C, Ct, e, updiv(h, pack), false);
    }
    // Only now does C hold the complete sum, so the bias is added and the clamp applied once.
    if (!post.empty() && bias.stackIndex >= 0) {
        planBiasClamp(C, bias, e, updiv(h, pack), post);
    }
    return ERROR_NONE;
}

ErrorCode StrassenMatrixMultiplier::planRecursive(int e, int l, int h, MatrixInfo A, MatrixInfo B, MatrixInfo C,
                                                  MatrixInfo bias, int depth, const std::vector<float>& post) {
    auto core = static_cast<CPUBackend*>(mBackend)->coreFunctions();
    int eP, lP, hP;
    core->matMulShape()(&eP, &lP, &hP);
    const int p = core->pack, bytes = core->bytes;
    // Half of the whole tiles: e = 50 and eP = 12 give 4 tiles, so eSub = 24 and 2 columns are
    // left. Likewise h = 40 with units of 8 gives hSub = 16 and leaves 8 channels. Both remainders
    // are planned at the end.
    const int eSub = ((e / eP) / 2) * eP;
    const int hUnit = std::max(hP, p);
    const int hSub = ((h / hUnit) / 2) * hUnit;
    const int lSub = l / 2;
    const int r = hP < p ? p / hP : 1;
    // The depth has no remainder step, so it must halve exactly into whole channel blocks of A and
    // whole lP groups of B. The last test keeps lSub x hP divisible by p, the width in which lines
    // of B are added.
    if (hSub == 0 || eSub == 0 || depth >= mMaxDepth || l % (2 * p) != 0 || l % (2 * lP) != 0 || l % (2 * r) != 0) {
        return planBasic(e, l, h, A, B, C, bias, post);
    }
    const int64_t saving = (int64_t)(e / eP) * ((int64_t)hP * lSub * (hSub / hP) + (int64_t)eP * p * (lSub / p) +
                                                (int64_t)eP * hSub);
    // The penalty is negative and weighs 4 sums on quarters of A, 7 on quarters of C and 4 on
    // quarters of B. For e = 96, l = h = 64, eP = 12, hP = 8 and p = 4 the saving is 14336 and the
    // penalty -20992, so the split is taken for cost factors below about 0.68.
    const float penalty = (float)((-4 * lSub - 7 * hSub) * eSub) - (float)(4 * lSub * hP * (hSub / hP));
    if (!((float)saving + core->strassenCostFactor * penalty > 0.0f)) {
        return planBasic(e, l, h, A, B, C, bias, post);
    }
    mPlannedDepth = std::max(mPlannedDepth, depth + 1);
    // X and Y stay reserved until this level returns, so the nested products planned below get
    // other memory for their own temporaries.
    Temporaries temps{allocator(), {}};
    MemChunk y = temps.allocator->alloc((size_t)(mWeightBytes * lSub * hSub));
    if (y.invalid()) {
        return ERROR_OUT_OF_MEMORY;
    }
    temps.chunks.push_back(y);
    // X first holds sums of A quarters with lSub channels and later the product A11 x B11 with
    // hSub channels, hence the larger of the two.
    MemChunk x = temps.allocator->alloc((size_t)bytes * eSub * std::max(lSub, hSub));
    if (x.invalid()) {
        return ERROR_OUT_OF_MEMORY;
    }
    temps.chunks.push_back(x);
    mStack.push_back(y);
    const MatrixInfo Y = {(int)mStack.size() - 1, 0, (int)(mWeightBytes * lSub * hP)};
    mStack.push_back(x);
    const MatrixInfo X = {(int)mStack.size() - 1, 0, eSub * p * bytes};

    // The first index of a quarter of A is its half of the columns, the second its half of the
    // depth. B is indexed by depth and channel halves, C by column and channel halves, so C11 =
    // A11 x B11 + A12 x B21.
    const MatrixInfo A11 = A, A12 = lines(A, lSub / p), A21 = advance(A, eSub * p * bytes),
                     A22 = lines(A21, lSub / p);
    const int bDepth = (int)(mWeightBytes * lSub * hP);
    const MatrixInfo B11 = B, B12 = lines(B, hSub / hP), B21 = advance(B, bDepth), B22 = advance(B12, bDepth);
    const MatrixInfo C11 = C, C12 = lines(C, hSub / p), C21 = advance(C, eSub * p * bytes),
                     C22 = lines(C21, hSub / p);
    const int aLines = lSub / p, aWidth = eSub;
    const int bLines = hSub / hP, bWidth = lSub * hP / p;
    const int cLines = hSub / p, cWidth = eSub;
    const MatrixInfo none;
    // Nested products get no bias and no clamp, because their results are only terms of the final
    // sums.
    auto product = [&](MatrixInfo a, MatrixInfo b, MatrixInfo c) {
        return planRecursive(eSub, lSub, hSub, a, b, c, none, depth + 1, {});
    };
    ErrorCode code;
    // Quarters of C hold intermediate products until they are combined. The sums in X and Y build
    // on each other, so the steps from here on cannot be reordered.
    planLines(X, A11, A21, aWidth, aLines, true);
    planLines(Y, B22, B12, bWidth, bLines, true);
    if ((code = product(X, Y, C21)) != ERROR_NONE) {
        return code;
    }
    planLines(X, A21, A22, aWidth, aLines, false);
    planLines(Y, B12, B11, bWidth, bLines, true);
    if ((code = product(X, Y, C22)) != ERROR_NONE) {
        return code;
    }
    // X still holds A21 + A22 and becomes A21 + A22 - A11. Y still holds B12 - B11 and becomes B22
    // - B12 + B11.
    planLines(X, X, A11, aWidth, aLines, true);
    planLines(Y, B22, Y, bWidth, bLines, true);
    if ((code = product(X, Y, C12)) != ERROR_NONE) {
        return code;
    }
    planLines(X, A12, X, aWidth, aLines, true);
    if ((code = product(X, B22, C11)) != ERROR_NONE) {
        return code;
    }
    // The sums of A are used up, so X now takes A11 x B11, which is needed up to the last addition
    // into C11.
    if ((code = product(A11, B11, X)) != ERROR_NONE) {
        return code;
    }
    {
        auto merge = core->strassenMerge();
        const int T = threads();
        mFunctions.emplace_back(
            [=](int t) {
                for (int line = t; line < cLines; line += T) {
                    auto at = [&](const MatrixInfo& m) {
                        return (float*)(address(m) + (size_t)line * m.lineStrideBytes);
                    };
                    // Needs all five products so far, and must run before C11 is overwritten
                    // below. C12 and C22 get no further contribution from the seven products after
                    // it.
                    merge(at(C11), at(C12), at(C21), at(C22), at(X), 0, cWidth, 1);
                }
            },
            T);
    }
    // Y becomes B22 - B12 + B11 - B21, the last sum of B quarters.
    planLines(Y, Y, B21, bWidth, bLines, true);
    if ((code = product(A22, Y, C11)) != ERROR_NONE) {
        return code;
    }
    // Takes the product out of C11 to finish C21, which frees C11 for A12 x B21.
    planLines(C21, C21, C11, cWidth, cLines, true);
    if ((code = product(A12, B21, C11)) != ERROR_NONE) {
        return code;
    }
    planLines(C11, C11, X, cWidth, cLines, false);
    // Covers only the 2 x eSub columns and 2 x hSub channels computed by the split; the remainders
    // below apply bias and clamp themselves.
    if (!post.empty() && bias.stackIndex >= 0) {
        planBiasClamp(C, bias, 2 * eSub, 2 * (hSub / p), post);
    }
    // The leftover channels are done for the split columns only, the leftover columns further down
    // for all channels, so each output is computed once. For e = 50, h = 40, eP = 12 and hP = 8
    // the parts are 48 x 32, 48 x 8 and 2 x 40.
    if (h > 2 * hSub) {
        MatrixInfo biasRest = bias.stackIndex >= 0 ? advance(bias, 2 * hSub * bytes) : bias;
        if ((code = planBasic(2 * eSub, l, h - 2 * hSub, A, lines(B, 2 * hSub / hP), lines(C, 2 * hSub / p),
                              biasRest, post)) != ERROR_NONE) {
            return code;
        }
    }
    if (e > 2 * eSub) {
        if ((code = planBasic(e - 2 * eSub, l, h, advance(A, 2 * eSub * p * bytes), B,
                              advance(C, 2 * eSub * p * bytes), bias, post)) != ERROR_NONE) {
            return code;
        }
    }
    return ERROR_NONE;
}

// A null pointer keeps the chunk given at planning, and a bias is ignored if none was planned,
// since slot 3 may then be a temporary. The slots are shared state, so one multiplier must not run
// two calls at once.
void StrassenMatrixMultiplier::execute(const uint8_t* A, const uint8_t* B, const uint8_t* bias, uint8_t* C) {
    if (A != nullptr) {
        mStack[0] = MemChunk((void*)A, 0);
    }
    if (B != nullptr) {
        mStack[1] = MemChunk((void*)B, 0);
    }
    if (bias != nullptr && mHasBias) {
        mStack[3] = MemChunk((void*)bias, 0);
    }
    if (C != nullptr) {
        mStack[2] = MemChunk((void*)C, 0);
    }
    auto runtime = static_cast<CPUBackend*>(mBackend)->runtime();
    // Tasks run in planning order, as later ones read the results of earlier ones and may reuse
    // their scratch.
    for (auto& task : mFunctions) {
        if (task.second == 1) {
            // Single items run here: this may already be a work item of the pool.
            task.first(0);
        } else {
            ThreadPool::enqueue(cpuTaskOf(task.first, task.second), runtime->taskIndex(),
                                runtime->enqueueThreads());
        }
    }
}

} // namespace VostraKVX
