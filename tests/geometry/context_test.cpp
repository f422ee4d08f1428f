/*
 * Checks how a geometry context turns chains of virtual tensors into raster commands and how it
 * holds constants. Chain and ConcatCase build tensors whose regions refer to other tensors, and a
 * recursive call walks from the last tensor back to the real ones and appends the commands. The
 * feature mask decides which views are merged on the way and which get a raster of their own,
 * while the values have to stay the same. The later tests cover empty tensors, repeated calls,
 * constants and the shared raster op.
 */
#include <gtest/gtest.h>
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "support/GeometryTestSupport.hpp"
#include "support/Materialiser.hpp"

using namespace VostraKVX;
using namespace kvxtest;

namespace {

typedef Tensor::InsideDescribe::Region Region;

std::vector<Region>& regionsOf(const std::shared_ptr<Tensor>& t) {
    return TensorUtils::getDescribe(t.get())->regions;
}

// Reshape [2,3,4] -> [6,4], transpose -> [4,6], slice rows 1..2 -> [2,6].
struct Chain {
    // Regions name their origin by raw pointer, so the struct owns all four tensors for as long as
    // the chain is used.
    std::shared_ptr<Tensor> x = makeHostTensor({2, 3, 4}, iota(24));
    std::shared_ptr<Tensor> a = makeVirtualTensor({6, 4});
    std::shared_ptr<Tensor> b = makeVirtualTensor({4, 6});
    std::shared_ptr<Tensor> c = makeVirtualTensor({2, 6});
    Chain() {
        // A reshape keeps the element order, so one full copy of x describes a.
        regionsOf(a) = {TensorUtils::makeFullSlice(x.get())};
        int perm[]   = {1, 0};
        GeometryComputerUtils::makeTransposeView(a.get(), b.get(), perm, 2);
        // Row 1 of b starts at 1 * 6 = 6, and two rows are 12 elements.
        GeometryComputerUtils::makeContiguousView(c.get(), b.get(), 6, 12, 0);
    }
    static std::vector<float> naive() {
        // c[i][j] = x.flat[j * 4 + (i + 1)]
        std::vector<float> out;
        // b[r][j] is a[j][r], and row i of c is row i + 1 of b; c[1][2] is therefore 2 * 4 + 2 =
        // 10.
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 6; ++j) {
                out.push_back((float)(j * 4 + i + 1));
            }
        }
        return out;
    }
};

TEST(GeometryContext, ChainMergesIntoOneRasterOfTheRealTensor) {
    Chain chain;
    ASSERT_EQ(materialise(chain.c.get()), Chain::naive());
    std::shared_ptr<Backend> none;
    GeometryComputer::Context context(0xffff, none);
    CommandBuffer buffer;
    context.getRasterCacheCreateRecursive(chain.c.get(), buffer);
    ASSERT_EQ(buffer.command.size(), 1u);
    auto& cmd = *buffer.command[0];
    EXPECT_EQ(cmd.op->type(), OpType_Raster);
    EXPECT_EQ(cmd.buffer, context.rasterOp);
    EXPECT_EQ(cmd.outputs, std::vector<Tensor*>{chain.c.get()});
    ASSERT_FALSE(cmd.inputs.empty());
    // The views a and b must be gone from the inputs: after the merge, c reads straight from x.
    for (auto input : cmd.inputs) {
        EXPECT_EQ(input, chain.x.get());
    }
    EXPECT_EQ(materialise(chain.c.get()), Chain::naive());
    // The tensor holds its raster command weakly; the buffer owns it.
    EXPECT_EQ(TensorUtils::getDescribe(chain.c.get())->rasterCommand.lock(), buffer.command[0]);
}

TEST(GeometryContext, MaskZeroGivesOneRasterPerTensorInDependencyOrder) {
    Chain chain;
    std::shared_ptr<Backend> none;
    // With mask 0 nothing is merged, so a and b get rasters too, and each has to be written before
    // the next raster reads it.
    GeometryComputer::Context context(0, none);
    CommandBuffer buffer;
    context.getRasterCacheCreateRecursive(chain.c.get(), buffer);
    ASSERT_EQ(buffer.command.size(), 3u);
    EXPECT_EQ(buffer.command[0]->outputs[0], chain.a.get());
    EXPECT_EQ(buffer.command[1]->outputs[0], chain.b.get());
    EXPECT_EQ(buffer.command[2]->outputs[0], chain.c.get());
    EXPECT_EQ(buffer.command[0]->inputs, std::vector<Tensor*>{chain.x.get()});
    EXPECT_EQ(buffer.command[2]->inputs, std::vector<Tensor*>{chain.b.get()});
    EXPECT_EQ(materialise(chain.c.get()), Chain::naive());
}

// d = concat(x1, x2) along the only axis; e copies d.
struct ConcatCase {
    std::shared_ptr<Tensor> x1 = makeHostTensor({3}, {1, 2, 3});
    std::shared_ptr<Tensor> x2 = makeHostTensor({2}, {4, 5});
    std::shared_ptr<Tensor> d  = makeVirtualTensor({5});
    std::shared_ptr<Tensor> e  = makeVirtualTensor({5});
    ConcatCase() {
        // x2 is placed at output offset 3, right behind the three elements of x1.
        regionsOf(d) = {GeometryComputerUtils::makeContiguousRegion(x1.get(), 0, 3, 0),
                        GeometryComputerUtils::makeContiguousRegion(x2.get(), 0, 2, 3)};
        regionsOf(e) = {TensorUtils::makeFullSlice(d.get())};
    }
};

TEST(GeometryContext, MultiRegionOriginMergedOnlyWithBit2) {
    std::shared_ptr<Backend> none;
    {
        ConcatCase cc;
        // Mask 1 lacks the bit of value 2, so d with its two regions is not folded into e and gets
        // a raster of its own.
        GeometryComputer::Context context(1, none);
        CommandBuffer buffer;
        context.getRasterCacheCreateRecursive(cc.e.get(), buffer);
        ASSERT_EQ(buffer.command.size(), 2u);
        EXPECT_EQ(buffer.command[0]->outputs[0], cc.d.get());
        EXPECT_EQ(regionsOf(cc.e)[0].origin, cc.d.get());
        EXPECT_EQ(materialise(cc.e.get()), (std::vector<float>{1, 2, 3, 4, 5}));
    }
    {
        ConcatCase cc;
        // 3 is 1 | 2: the one region of e is split along x1 and x2, and d drops out.
        GeometryComputer::Context context(3, none);
        CommandBuffer buffer;
        context.getRasterCacheCreateRecursive(cc.e.get(), buffer);
        ASSERT_EQ(buffer.command.size(), 1u);
        EXPECT_EQ(buffer.command[0]->inputs, (std::vector<Tensor*>{cc.x1.get(), cc.x2.get()}));
        EXPECT_EQ(materialise(cc.e.get()), (std::vector<float>{1, 2, 3, 4, 5}));
    }
}

TEST(GeometryContext, EmptyAndZeroSizedTensors) {
    std::shared_ptr<Backend> none;
    GeometryComputer::Context context(0xffff, none);
    // A zero extent: no raster, regions untouched.
    auto x    = makeHostTensor({2}, {1, 2});
    auto zero = makeVirtualTensor({0, 2});
    regionsOf(zero) = {TensorUtils::makeFullSlice(x.get())};
    CommandBuffer buffer;
    context.getRasterCacheCreateRecursive(zero.get(), buffer);
    EXPECT_TRUE(buffer.command.empty());
    EXPECT_EQ(regionsOf(zero).size(), 1u);

    // Reading an origin without regions: the list ends empty, a raster without inputs remains.
    auto empty  = makeVirtualTensor({2});
    auto reader = makeVirtualTensor({2});
    regionsOf(reader) = {TensorUtils::makeFullSlice(empty.get())};
    // The buffer is still empty from the check above, so one command means that this call made it.
    context.getRasterCacheCreateRecursive(reader.get(), buffer);
    ASSERT_EQ(buffer.command.size(), 1u);
    EXPECT_TRUE(regionsOf(reader).empty());
    EXPECT_TRUE(buffer.command[0]->inputs.empty());
    EXPECT_EQ(materialise(reader.get()), (std::vector<float>{0, 0}));
}

TEST(GeometryContext, RasterMadeOncePerLivingCommand) {
    std::shared_ptr<Backend> none;
    GeometryComputer::Context context(0xffff, none);
    auto x = makeHostTensor({4}, iota(4));
    auto v = makeVirtualTensor({4});
    regionsOf(v) = {TensorUtils::makeFullSlice(x.get())};
    CommandBuffer buffer;
    context.getRasterCacheCreate(v.get(), buffer);
    context.getRasterCacheCreate(v.get(), buffer);
    context.getRasterCacheCreateRecursive(v.get(), buffer);
    EXPECT_EQ(buffer.command.size(), 1u);
    // Clearing the buffer drops the last owner of the raster, so the weak link in v expires and
    // the next call makes a new one.
    buffer.command.clear();
    context.getRasterCacheCreate(v.get(), buffer);
    EXPECT_EQ(buffer.command.size(), 1u);
    // Real tensors get none.
    context.getRasterCacheCreate(x.get(), buffer);
    EXPECT_EQ(buffer.command.size(), 1u);
}

TEST(GeometryContext, ConstantsCachedPerOperatorOrTemporary) {
    auto backend = std::make_shared<FakeBackend>();
    GeometryComputer::Context context(0xffff, backend);
    auto cached = packOp(OpType_Fill);
    auto other  = packOp(OpType_Fill);
    // The search has to come before allocConst, as it opens the cache entry for this operator. No
    // search is made for other, so its constant goes to tempConstants instead.
    EXPECT_TRUE(context.searchConst(cached.op()).empty());
    auto c1 = context.allocConst(cached.op(), {2, 2}, halide_type_of<float>());
    ASSERT_NE(c1, nullptr);
    EXPECT_NE(c1->host<float>(), nullptr);
    EXPECT_EQ(TensorUtils::getDescribe(c1.get())->usage, TensorDescribe::USAGE_CONSTANT);
    EXPECT_EQ(TensorUtils::getDescribeOrigin(c1.get())->backend, backend.get());
    auto t1 = context.allocConst(other.op(), {3}, halide_type_of<int32_t>());
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(context.tempConstants.size(), 1u);
    std::weak_ptr<Tensor> weakTemp = t1;
    // After the reset the context holds the one strong reference, so expiry shows that clear
    // released it.
    t1.reset();
    context.clear();
    EXPECT_TRUE(weakTemp.expired());
    auto& again = context.searchConst(cached.op());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], c1);

    // A failed allocation is reported as a null pointer or as false, which callers have to check.
    backend->canAllocate = false;
    EXPECT_EQ(context.allocConst(other.op(), {3}, halide_type_of<float>()), nullptr);
    Tensor plain;
    EXPECT_FALSE(context.allocTensor(&plain));
    backend->canAllocate = true;
    std::shared_ptr<Tensor> host(Tensor::createDevice({3}, halide_type_of<float>()));
    EXPECT_TRUE(context.allocTensor(host.get()));
    EXPECT_EQ(TensorUtils::getDescribe(host.get())->usage, TensorDescribe::USAGE_CONSTANT);
}

TEST(GeometryContext, RasterOpIsOneRasterTable) {
    std::shared_ptr<Backend> none;
    GeometryComputer::Context context(0xffff, none);
    ASSERT_NE(context.rasterOp, nullptr);
    flatbuffers::Verifier verifier(context.rasterOp->buffer(), context.rasterOp->size());
    EXPECT_TRUE(verifier.VerifyBuffer<Op>(nullptr));
    auto op = flatbuffers::GetRoot<Op>(context.rasterOp->buffer());
    EXPECT_EQ(op->type(), OpType_Raster);
    // What a raster copies is described by tensor regions, so the op carries no parameter table.
    EXPECT_EQ(op->param_type(), OpParameter_NONE);
    EXPECT_TRUE(context.releaseAfterFolding);
}

} // namespace
