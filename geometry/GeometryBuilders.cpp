/*
 * Builds commands that own their serialized op, and describes tensors as virtual views made of
 * strided regions over another tensor. The command builders write a parameter table, wrap it
 * through _finishOp, finish the buffer and hand it to buildCommand, which takes the memory over
 * from the builder. The view functions move no data and only rewrite the output's describe. A
 * region has three loop levels, so transpose and broadcast merge axes first and spread what is
 * left over several regions with different offsets. Offsets and strides count elements.
 */
#include "KVX_generated.h"
#include "core/CheckedMath.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputerUtils.hpp"

namespace VostraKVX {

typedef Tensor::InsideDescribe::Region Region;

// The builder must already be finished. ReleaseRaw moves its memory into storage, where the data
// starts at `offset` inside a larger block. cmd->op points into that block, and cmd->buffer keeps
// it alive for as long as the command holds it.
std::shared_ptr<Command> GeometryComputerUtils::buildCommand(flatbuffers::FlatBufferBuilder& builder,
                                                             const std::vector<Tensor*>& inputs,
                                                             const std::vector<Tensor*>& outputs) {
    std::shared_ptr<BufferStorage> storage(new BufferStorage);
    size_t size   = 0;
    size_t offset = 0;
    storage->storage       = builder.ReleaseRaw(size, offset);
    storage->allocatedSize = size;
    storage->offset        = offset;
    std::shared_ptr<Command> cmd(new Command);
    cmd->op      = flatbuffers::GetRoot<Op>(storage->buffer());
    cmd->buffer  = storage;
    cmd->inputs  = inputs;
    cmd->outputs = outputs;
    return cmd;
}

// Returns an offset, not a finished buffer, so the caller still has to call Finish on the builder
// before buildCommand. `param` must be complete by now, since a table cannot be built while
// another is open.
static flatbuffers::Offset<Op> _finishOp(flatbuffers::FlatBufferBuilder& builder, OpType type,
                                         OpParameter paramType, flatbuffers::Offset<void> param) {
    OpBuilder op(builder);
    op.add_type(type);
    op.add_param_type(paramType);
    op.add_param(param);
    return op.Finish();
}

std::shared_ptr<Command> GeometryComputerUtils::buildBinaryCommand(int binaryOpType, Tensor* input0, Tensor* input1,
                                                                   Tensor* output) {
    flatbuffers::FlatBufferBuilder builder(64);
    BinaryOpParamBuilder param(builder);
    param.add_opType((BinaryOpOperation)binaryOpType);
    auto paramOffset = param.Finish();
    builder.Finish(_finishOp(builder, OpType_BinaryOp, OpParameter_BinaryOpParam, paramOffset.Union()));
    return buildCommand(builder, {input0, input1}, {output});
}

std::shared_ptr<Command> GeometryComputerUtils::buildUnaryCommand(int unaryOpType, Tensor* input, Tensor* output) {
    flatbuffers::FlatBufferBuilder builder(64);
    UnaryOpParamBuilder param(builder);
    param.add_opType((UnaryOpOperation)unaryOpType);
    auto paramOffset = param.Finish();
    builder.Finish(_finishOp(builder, OpType_UnaryOp, OpParameter_UnaryOpParam, paramOffset.Union()));
    return buildCommand(builder, {input}, {output});
}

std::shared_ptr<Command> GeometryComputerUtils::buildReductionCommand(int reductionType, Tensor* input,
                                                                      Tensor* output) {
    flatbuffers::FlatBufferBuilder builder(64);
    // Created before the table opens, as FlatBuffers requires for vectors. The reduced axis is
    // fixed at 1 and kept in the output shape, so callers must arrange their data around that
    // axis.
    auto dims = builder.CreateVector(std::vector<int>{1});
    ReductionParamBuilder param(builder);
    param.add_operation((ReductionType)reductionType);
    param.add_dims(dims);
    param.add_keepDims(true);
    auto paramOffset = param.Finish();
    builder.Finish(_finishOp(builder, OpType_Reduction, OpParameter_ReductionParam, paramOffset.Union()));
    return buildCommand(builder, {input}, {output});
}

std::shared_ptr<Command> GeometryComputerUtils::buildMatMulCommand(Tensor* a, Tensor* b, Tensor* output,
                                                                   Tensor* bias, bool transposeA, bool transposeB) {
    flatbuffers::FlatBufferBuilder builder(64);
    MatMulParamBuilder param(builder);
    param.add_transposeA(transposeA);
    param.add_transposeB(transposeB);
    auto paramOffset = param.Finish();
    builder.Finish(_finishOp(builder, OpType_MatMul, OpParameter_MatMulParam, paramOffset.Union()));
    // The bias is not recorded in the parameters; it shows up only as a third input.
    if (bias != nullptr) {
        return buildCommand(builder, {a, b, bias}, {output});
    }
    return buildCommand(builder, {a, b}, {output});
}

std::shared_ptr<Command> GeometryComputerUtils::buildLayerNormCommand(Tensor* input, Tensor* output,
                                                                      const std::vector<int>& axis,
                                                                      const std::vector<float>& gamma,
                                                                      const std::vector<float>& beta,
                                                                      const std::vector<int64_t>& external,
                                                                      int group, bool useRMSNorm, float epsilon) {
    flatbuffers::FlatBufferBuilder builder(256);
    auto axisOffset = builder.CreateVector(axis);
    if (external.empty()) {
        // The builder skips alignment for empty vectors; the model verifier
        // still wants 64-bit vectors aligned.
        builder.Align(sizeof(int64_t));
    }
    auto externalOffset = builder.CreateVector(external);
    flatbuffers::Offset<flatbuffers::Vector<float>> gammaOffset, betaOffset;
    // gamma and beta are stored together or not at all: given just one of them, the op carries
    // neither.
    const bool affine = !gamma.empty() && !beta.empty();
    if (affine) {
        gammaOffset = builder.CreateVector(gamma);
        betaOffset  = builder.CreateVector(beta);
    }
    LayerNormParamBuilder param(builder);
    param.add_axis(axisOffset);
    param.add_group(group);
    param.add_epsilon(epsilon);
    if (affine) {
        param.add_gamma(gammaOffset);
        param.add_beta(betaOffset);
    }
    param.add_useRMSNorm(useRMSNorm);
    param.add_external(externalOffset);
    auto paramOffset = param.Finish();
    builder.Finish(_finishOp(builder, OpType_LayerNorm, OpParameter_LayerNormParam, paramOffset.Union()));
    return buildCommand(builder, {input}, {output});
}

// Gives back only the op's offset, so the caller finishes the builder and can place the op inside
// a larger buffer. In each pair, first is the X value and second the Y value.
flatbuffers::Offset<Op> GeometryComputerUtils::buildPoolOp(flatbuffers::FlatBufferBuilder& builder,
                                                           std::pair<int, int> kernel, std::pair<int, int> stride,
                                                           int type, int padType, std::pair<int, int> pad,
                                                           bool isGlobal, int countType) {
    PoolingParamBuilder param(builder);
    param.add_type((PoolType)type);
    param.add_padType((PadMode)padType);
    param.add_padX(pad.first);
    param.add_padY(pad.second);
    param.add_kernelX(kernel.first);
    param.add_kernelY(kernel.second);
    param.add_strideX(stride.first);
    param.add_strideY(stride.second);
    param.add_isGlobal(isGlobal);
    if (countType != 0) {
        param.add_countType((int8_t)countType);
    }
    auto paramOffset = param.Finish();
    return _finishOp(builder, OpType_Pooling, OpParameter_PoolingParam, paramOffset.Union());
}

// Describes one run of `size` elements, held in the innermost level. The strides keep Region's
// initial values.
Region GeometryComputerUtils::makeContiguousRegion(Tensor* origin, int srcOffset, int size, int dstOffset) {
    Region region;
    region.source.offset      = srcOffset;
    region.destination.offset = dstOffset;
    region.size[0]            = 1;
    region.size[1]            = 1;
    region.size[2]            = size;
    region.origin             = origin;
    return region;
}

// Replaces whatever regions dst had. To join several runs in one tensor, collect
// makeContiguousRegion results in its regions instead.
void GeometryComputerUtils::makeContiguousView(Tensor* dst, Tensor* origin, int srcOffset, int size,
                                               int dstOffset) {
    auto des         = TensorUtils::getDescribe(dst);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    des->regions     = {makeContiguousRegion(origin, srcOffset, size, dstOffset)};
}

static void _makeFullView(Tensor* input, Tensor* output) {
    auto des         = TensorUtils::getDescribe(output);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    des->regions     = {TensorUtils::makeFullSlice(input)};
}

namespace {
// One or more output axes that are consecutive in the input too, and so can be walked as a single
// axis.
struct TransposeGroup {
    int extent;
    int srcStride;
    int dstStride;
};
} // namespace

// Output axis j is input axis perm[j]; a null perm reverses the axes. Each refusal comes before
// the output's describe is touched, so a false result leaves it as it was. Example: input [2, 3,
// 4] with perm {2, 0, 1} gives groups of extent 4 and 6, because axes 0 and 1 stay neighbours.
// Their source strides are 1 and 4, their destination strides 6 and 1, and one region is enough.
bool GeometryComputerUtils::makeTransposeView(Tensor* input, Tensor* output, const int* perm, int) {
    const int n = input->dimensions();
    if (n < 1) {
        _makeFullView(input, output);
        return true;
    }
    if (n > KVX_MAX_TENSOR_DIM) {
        return false;
    }
    // Group extents, strides and offsets below are products of input extents.
    if (!TensorUtils::isAddressable(input)) {
        KVX_PRINT("Transpose view: the input is too large to address\n");
        return false;
    }
    int axes[KVX_MAX_TENSOR_DIM];
    bool seen[KVX_MAX_TENSOR_DIM] = {false};
    for (int j = 0; j < n; ++j) {
        axes[j] = perm != nullptr ? perm[j] : n - 1 - j;
        // The permutation may come from tensor content: refuse rather than read outside.
        if (axes[j] < 0 || axes[j] >= n || seen[axes[j]]) {
            KVX_PRINT("Transpose permutation entry %d (%d) is not a permutation of %d axes\n", j, axes[j], n);
            return false;
        }
        seen[axes[j]] = true;
    }
    // Group output axes that are also neighbours in the input.
    TransposeGroup groups[KVX_MAX_TENSOR_DIM];
    int lastAxis[KVX_MAX_TENSOR_DIM];
    int k = 0;
    for (int j = 0; j < n; ++j) {
        int w = axes[j];
        int e = input->length(w);
        if (e == 1) {
            continue;
        }
        if (k > 0 && w == lastAxis[k - 1] + 1) {
            groups[k - 1].extent *= e;
            lastAxis[k - 1] = w;
            continue;
        }
        groups[k].extent = e;
        lastAxis[k]      = w;
        k++;
    }
    if (k == 0) {
        _makeFullView(input, output);
        return true;
    }
    // A group's source stride is that of its last, fastest-moving input axis: the product of the
    // input extents after it.
    for (int g = 0; g < k; ++g) {
        int stride = 1;
        for (int a = lastAxis[g] + 1; a < n; ++a) {
            stride *= input->length(a);
        }
        groups[g].srcStride = stride;
    }
    {
        // Destination strides are fixed before the groups may be reordered below. Each group then
        // carries both of its strides along, so the loop order can change without moving an
        // element to another place.
        int stride = 1;
        for (int g = k - 1; g >= 0; --g) {
            groups[g].dstStride = stride;
            stride *= groups[g].extent;
        }
    }
    // Long groups in the inner three levels mean fewer regions. Extents 100, 2, 3, 4 meet the
    // test, as 100 > 9, and become 2, 100, 3, 4, which takes 2 regions instead of 100.
    if (k >= 5 || (k == 4 && groups[0].extent > groups[1].extent + groups[2].extent + groups[3].extent)) {
        // The three largest extents become the inner loop levels.
        int top[3] = {-1, -1, -1};
        for (int g = 0; g < k; ++g) {
            int e = groups[g].extent;
            if (e > top[0]) {
                top[2] = top[1];
                top[1] = top[0];
                top[0] = e;
            } else if (e > top[1]) {
                top[2] = top[1];
                top[1] = e;
            } else if (e > top[2]) {
                top[2] = e;
            }
        }
        // Scans from the back and swaps matches into the last three places. The used flags let
        // groups of equal extent each claim their own entry of `top`.
        bool used[3] = {false, false, false};
        int pos      = k - 1;
        for (int g = k - 1; g >= 0 && pos > k - 4; --g) {
            for (int t = 0; t < 3; ++t) {
                if (!used[t] && groups[g].extent == top[t]) {
                    used[t] = true;
                    std::swap(groups[g], groups[pos]);
                    pos--;
                    break;
                }
            }
        }
    }
    Region base;
    base.origin = input;
    // The last three groups fill the levels. With fewer groups the leading levels run once with
    // stride 0 and add nothing to the offsets.
    for (int level = 0; level < 3; ++level) {
        int g = k - 3 + level;
        if (g < 0) {
            base.size[level]               = 1;
            base.source.stride[level]      = 0;
            base.destination.stride[level] = 0;
        } else {
            base.size[level]               = groups[g].extent;
            base.source.stride[level]      = groups[g].srcStride;
            base.destination.stride[level] = groups[g].dstStride;
        }
    }
    const int outer = k > 3 ? k - 3 : 0;
    int64_t count   = 1;
    for (int g = 0; g < outer; ++g) {
        count *= groups[g].extent;
    }
    if (count > kMaxRegionsPerTensor) {
        KVX_PRINT("Transpose view: %lld regions are too many\n", (long long)count);
        return false;
    }
    auto des         = TensorUtils::getDescribe(output);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    des->regions.assign((size_t)count, base);
    // Decodes r as a mixed-radix number over the outer groups, the last one fastest. With outer
    // extents 2 and 3, r = 4 gives the coordinates 1 and 1. An outer extent of 0 makes count 0, so
    // the modulo never divides by zero.
    for (int64_t r = 0; r < count; ++r) {
        int64_t rest = r;
        int src      = 0;
        int dst      = 0;
        for (int g = outer - 1; g >= 0; --g) {
            int c = (int)(rest % groups[g].extent);
            rest /= groups[g].extent;
            src += c * groups[g].srcStride;
            dst += c * groups[g].dstStride;
        }
        des->regions[r].source.offset      = src;
        des->regions[r].destination.offset = dst;
    }
    return true;
}

// Looks at the format alone; any format other than NHWC, NC4HW4 included, takes the channel-first
// path.
static bool _channelLast(const Tensor* t) {
    return TensorUtils::getDescribe(t)->format == KVX_DATA_FORMAT_NHWC;
}

// Lets shapes with fewer axes go through the four-axis formulas, a missing axis counting as 1.
static int _extentOr1(const Tensor* t, int index) {
    return index < t->dimensions() ? t->length(index) : 1;
}

bool RegionConvertUtils::makeLayoutConvertView(Tensor* input, Tensor* output, CommandBuffer&) {
    auto des         = TensorUtils::getDescribe(output);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    Region region    = TensorUtils::makeFullSlice(input);
    const bool inLast  = _channelLast(input);
    const bool outLast = _channelLast(output);
    const int dims     = input->dimensions();
    // With the same channel order on both sides, or just two axes and so no spatial axis to move
    // the channel past, the full slice is already the answer.
    if (inLast == outLast || dims == 2) {
        des->regions = {region};
        return true;
    }
    const int64_t total = TensorUtils::getRawSize(input);
    int64_t N = _extentOr1(input, 0);
    int64_t C, A;
    if (dims > 4) {
        // Channel sits right after the batch (first) or last (channel-last);
        // every other axis is spatial.
        C = inLast ? input->length(dims - 1) : input->length(1);
        A = 1;
        for (int i = 1; i < dims; ++i) {
            if (i != (inLast ? dims - 1 : 1)) {
                A *= input->length(i);
            }
        }
    } else if (inLast) {
        C = _extentOr1(input, 3);
        A = (int64_t)_extentOr1(input, 1) * _extentOr1(input, 2);
    } else {
        C = _extentOr1(input, 1);
        A = (int64_t)_extentOr1(input, 2) * _extentOr1(input, 3);
    }
    // When the three factors do not account for the raw element count, the elements are taken in
    // storage order as one flat run.
    if (N * C * A != total) {
        region.size[0]               = 1;
        region.size[1]               = (int)total;
        region.size[2]               = 1;
        region.source.stride[1]      = 1;
        region.destination.stride[1] = 1;
        des->regions                 = {region};
        return true;
    }
    region.size[0] = (int)N;
    // The conversion swaps C and A within each batch. For a channel-first [1, 3, 2, 2], C is 3 and
    // A is 4: the element at channel 1, position 2 is read from 1 * 4 + 2 = 6 and lands at 2 * 3 +
    // 1 = 7. The other branch is the same mapping reversed.
    if (!inLast) {
        region.size[1]               = (int)A;
        region.size[2]               = (int)C;
        region.source.stride[0]      = (int)(C * A);
        region.source.stride[1]      = 1;
        region.source.stride[2]      = (int)A;
        region.destination.stride[0] = (int)(C * A);
        region.destination.stride[1] = (int)C;
        region.destination.stride[2] = 1;
    } else {
        region.size[1]               = (int)C;
        region.size[2]               = (int)A;
        region.source.stride[0]      = (int)(C * A);
        region.source.stride[1]      = 1;
        region.source.stride[2]      = (int)C;
        region.destination.stride[0] = (int)(C * A);
        region.destination.stride[1] = (int)A;
        region.destination.stride[2] = 1;
    }
    des->regions = {region};
    return true;
}

// Input axes are aligned with the output's last axes, and each must be 1 or equal to its partner;
// equal element counts skip that check and give one full slice. On a mismatch the regions end up
// empty while the tensor is still marked virtual, so callers have to look at the regions or
// compare the shapes beforehand.
void RegionConvertUtils::makeBroadcastView(Tensor* input, Tensor* output, int) {
    auto des         = TensorUtils::getDescribe(output);
    des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    if (TensorUtils::getRawSize(input) == TensorUtils::getRawSize(output)) {
        des->regions = {TensorUtils::makeFullSlice(input)};
        return;
    }
    const int n  = output->dimensions();
    const int in = input->dimensions();
    // The input shape is padded with ones at the front: [3, 1] for an output of [2, 3, 4] becomes
    // [1, 3, 1].
    std::vector<int64_t> o(n), i(n, 1);
    for (int d = 0; d < n; ++d) {
        o[d] = output->length(d);
    }
    for (int d = 0; d < in && d < n; ++d) {
        i[n - 1 - d] = input->length(in - 1 - d);
    }
    for (int d = 0; d < n; ++d) {
        if (i[d] != 1 && i[d] != o[d]) {
            // Regions would read outside the input.
            KVX_PRINT("Can't broadcast input of extent %d to %d at axis %d\n", (int)i[d], (int)o[d], d);
            des->regions.clear();
            return;
        }
    }
    // Surplus leading input axes have no output axis to pair with and can be dropped only if their
    // extent is 1.
    for (int d = in; d > n; --d) {
        if (input->length(in - d) != 1) {
            KVX_PRINT("Can't broadcast input of rank %d to rank %d\n", in, n);
            des->regions.clear();
            return;
        }
    }
    // Merge neighbouring broadcast axes, then runs of equal axes.
    std::vector<int64_t> I, O;
    // Fewer axes mean fewer regions. Input [1, 1, 5, 6] for output [2, 3, 5, 6] first becomes [1,
    // 5, 6] against [6, 5, 6], then [1, 30] against [6, 30]. An equal run whose product is 1 moves
    // no offset and is dropped.
    for (int d = 0; d < n; ++d) {
        if (!I.empty() && I.back() == 1 && i[d] == 1) {
            O.back() *= o[d];
            continue;
        }
        I.push_back(i[d]);
        O.push_back(o[d]);
    }
    std::vector<int64_t> mi, mo;
    for (size_t d = 0; d < I.size();) {
        if (I[d] != O[d]) {
            mi.push_back(I[d]);
            mo.push_back(O[d]);
            ++d;
            continue;
        }
        int64_t product = 1;
        while (d < I.size() && I[d] == O[d]) {
            product *= I[d];
            ++d;
        }
        if (product != 1) {
            mi.push_back(product);
            mo.push_back(product);
        }
    }
    const int m = (int)mi.size();
    // A source stride of 0 is what repeats the input: the output advances while the same element
    // is read again. For [1, 3, 1] against [2, 3, 4] the source strides are 0, 1, 0 and the
    // destination strides 12, 4, 1.
    std::vector<int64_t> srcStride(m), dstStride(m);
    int64_t s = 1, t = 1;
    for (int d = m - 1; d >= 0; --d) {
        dstStride[d] = t;
        srcStride[d] = mi[d] == 1 ? 0 : s;
        t *= mo[d];
        s *= mi[d];
    }
    Region base;
    base.origin      = input;
    const int outer  = m > 3 ? m - 3 : 0;
    for (int level = 0; level < 3; ++level) {
        int d = m - 3 + level;
        if (d >= 0) {
            base.size[level]               = (int)mo[d];
            base.source.stride[level]      = (int)srcStride[d];
            base.destination.stride[level] = (int)dstStride[d];
        }
    }
    int64_t count = 1;
    for (int d = 0; d < outer; ++d) {
        count *= mo[d];
    }
    des->regions.assign((size_t)count, base);
    // Decodes r the way makeTransposeView does. Along an outer broadcast axis the source stride is
    // 0, so regions that differ only there read the same input elements and write to different
    // places.
    for (int64_t r = 0; r < count; ++r) {
        int64_t rest = r;
        int64_t src = 0, dst = 0;
        for (int d = outer - 1; d >= 0; --d) {
            int64_t c = rest % mo[d];
            rest /= mo[d];
            src += c * srcStride[d];
            dst += c * dstStride[d];
        }
        des->regions[r].source.offset      = (int)src;
        des->regions[r].destination.offset = (int)dst;
    }
}

} // namespace VostraKVX
