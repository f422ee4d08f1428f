/*
 * Runs small operator chains on the test backend and checks results, memory totals and refusals.
 * Driver owns a runtime and the backend made from it; a test lists its operators as Step records,
 * calls resize() to create executions and settle memory, copies input in, then calls run(). That
 * order is required, because executions do not exist before resize() and a planned tensor gets its
 * address at the end of it. Steps point to operators and tensors that the test itself keeps alive.
 */
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "core/Backend.hpp"
#include "core/TensorUtils.hpp"
#include "support/ModelBuilder.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestBackend.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

// Registration, creator lookup and Backend::Info must all use this one value, or the driver would
// get a different runtime or none.
constexpr KVXForwardType kTestKind = (KVXForwardType)30;

std::shared_ptr<Tensor> deviceTensor(const std::vector<int>& shape, KVX_DATA_FORMAT format) {
    std::shared_ptr<Tensor> t(Tensor::createDevice<float>(shape, format == KVX_DATA_FORMAT_NC4HW4
                                                                      ? Tensor::DIMENSION_NC4HW4
                                                                      : Tensor::DIMENSION_NCHW));
    // The dimension type chosen above distinguishes just packed from plain, so the exact format is
    // written afterwards. Strides are not recomputed at this point.
    TensorUtils::getDescribe(t.get())->format = format;
    return t;
}

// The index lists are local to the operator. The real tensors are supplied by position in a Step,
// so each operator can number its tensors from 0.
kvxtest::OpPtr binary(BinaryOpOperation type) {
    BinaryOpParamT p;
    p.opType = type;
    return kvxtest::makeOp(OpType_BinaryOp, {0, 1}, {2}, std::move(p));
}

kvxtest::OpPtr unary(UnaryOpOperation type) {
    UnaryOpParamT p;
    p.opType = type;
    return kvxtest::makeOp(OpType_UnaryOp, {0}, {1}, std::move(p));
}

// The operator and tensor pointers are borrowed. The execution starts out null, is created by the
// first resize and is then kept for later ones.
struct Step {
    const Op* op;
    std::vector<Tensor*> inputs;
    std::vector<Tensor*> outputs;
    std::unique_ptr<Execution> execution;
};

// Drives a backend the way the pipeline does: create, acquire outputs, resize,
// release each tensor after its last consumer; then plan, run.
class Driver {
public:
    explicit Driver(int allocatorKind) {
        // Several drivers in one process register the same kind, so registration has to report
        // success on repeats as well.
        EXPECT_TRUE(kvxtest::registerTestBackend(kTestKind));
        auto creator = KVXGetExtraRuntimeCreator(kTestKind);
        EXPECT_NE(creator, nullptr);
        Backend::Info info;
        info.type = kTestKind;
        runtime.reset(creator->onCreate(info));
        RuntimeHints hints;
        hints.allocatorKind = allocatorKind;
        // The hints go in before the backend is created, so the allocator choice is already known
        // to the runtime at that point.
        runtime->setHints(hints);
        backend.reset(runtime->onCreate());
        // Kind 0 postpones addresses to a plan made at the end of the resize, which changes what
        // has to be released and when memory may be touched.
        deferred = allocatorKind == 0;
    }
    // Returns the first failure: out of memory for an input, not supported when no execution can
    // be created, or whatever code an execution's own resize gives.
    ErrorCode resize(std::vector<Step>& steps, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
        backend->onResizeBegin();
        for (auto t : inputs) {
            if (!backend->onAcquireBuffer(t, Backend::STORAGE_DYNAMIC)) {
                return ERROR_OUT_OF_MEMORY;
            }
        }
        for (size_t i = 0; i < steps.size(); ++i) {
            auto& s = steps[i];
            // An execution left from an earlier resize is reused and just resized again. A test
            // that wants a fresh one has to reset it first.
            if (s.execution == nullptr) {
                s.execution.reset(backend->onCreate(s.inputs, s.outputs, s.op));
                if (s.execution == nullptr) {
                    return ERROR_NOT_SUPPORTED;
                }
            }
            // Outputs are acquired before this step's inputs are released, so an output can't be
            // placed over an input that the step still reads.
            for (auto t : s.outputs) {
                backend->onAcquireBuffer(t, Backend::STORAGE_DYNAMIC);
            }
            auto code = s.execution->onResize(s.inputs, s.outputs);
            if (code != ERROR_NONE) {
                return code;
            }
            for (auto t : s.inputs) {
                // Constants sit in static memory that the test acquired itself, so they must not
                // be returned as dynamic memory.
                if (TensorUtils::getDescribe(t)->usage == TensorDescribe::USAGE_CONSTANT) {
                    continue;
                }
                bool later = false;
                // A tensor read again by a later step stays acquired. Releasing it here would let
                // a step in between overwrite it.
                for (size_t j = i + 1; j < steps.size(); ++j) {
                    for (auto u : steps[j].inputs) {
                        later = later || u == t;
                    }
                }
                if (!later) {
                    backend->onReleaseBuffer(t, Backend::STORAGE_DYNAMIC);
                }
            }
        }
        // The plan needs every chunk back; the outputs keep their planned addresses.
        if (deferred) {
            for (auto t : outputs) {
                backend->onReleaseBuffer(t, Backend::STORAGE_DYNAMIC);
            }
        }
        return backend->onResizeEnd();
    }
    ErrorCode run(std::vector<Step>& steps) {
        backend->onExecuteBegin();
        ErrorCode code = ERROR_NONE;
        for (auto& s : steps) {
            // The first failing step ends the loop with break and not return, so onExecuteEnd
            // still pairs with onExecuteBegin.
            code = s.execution->onExecute(s.inputs, s.outputs);
            if (code != ERROR_NONE) {
                break;
            }
        }
        backend->onExecuteEnd();
        return code;
    }
    // Members are destroyed in reverse order, so the backend goes before the runtime that created
    // it. Keep this declaration order.
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<Backend> backend;
    bool deferred;
};

} // namespace

// The parameter is the allocator kind handed to Driver.
class TestBackendNet : public ::testing::TestWithParam<int> {};

// relu(x) * c, negated, then turned into NCHW: planned in one arena and run.
TEST_P(TestBackendNet, RunsASmallStaticNet) {
    Driver driver(GetParam());
    auto testRuntime = static_cast<kvxtest::TestRuntime*>(driver.runtime.get());
    kvxtest::OpBuffer relu(kvxtest::makeOp(OpType_ReLU, {0}, {1}));
    kvxtest::OpBuffer mul(binary(BinaryOpOperation_MUL));
    kvxtest::OpBuffer neg(unary(UnaryOpOperation_NEG));
    kvxtest::OpBuffer convert(kvxtest::makeOp(OpType_ConvertTensor, {0}, {1}));

    std::vector<int> shape{1, 3, 2, 2};
    auto x = deviceTensor(shape, KVX_DATA_FORMAT_NC4HW4);
    auto c = deviceTensor({1}, KVX_DATA_FORMAT_NCHW);
    auto a = deviceTensor(shape, KVX_DATA_FORMAT_NC4HW4);
    auto b = deviceTensor(shape, KVX_DATA_FORMAT_NC4HW4);
    auto n = deviceTensor(shape, KVX_DATA_FORMAT_NC4HW4);
    auto out = deviceTensor(shape, KVX_DATA_FORMAT_NCHW);

    // The constant lives in static memory.
    TensorUtils::getDescribe(c.get())->usage = TensorDescribe::USAGE_CONSTANT;
    // The constant is acquired and filled before the resize, since the driver neither acquires nor
    // releases it.
    ASSERT_TRUE(driver.backend->onAcquireBuffer(c.get(), Backend::STORAGE_STATIC));
    auto hostC = kvxtest::makeFloatTensor({1}, {2.5f});
    driver.backend->onCopyBuffer(hostC.get(), c.get());
    // One float makes 4 bytes; the total counts the requested size without alignment padding.
    EXPECT_EQ(testRuntime->staticAllocator()->totalSize(), 4u);

    // Declared after the driver and the operators, so the executions are destroyed before the
    // backend and the operators they were made from.
    std::vector<Step> steps;
    steps.push_back({relu.op(), {x.get()}, {a.get()}, nullptr});
    steps.push_back({mul.op(), {a.get(), c.get()}, {b.get()}, nullptr});
    steps.push_back({neg.op(), {b.get()}, {n.get()}, nullptr});
    steps.push_back({convert.op(), {n.get()}, {out.get()}, nullptr});
    ASSERT_EQ(driver.resize(steps, {x.get()}, {out.get()}), ERROR_NONE);
    // Three channels round up to four, so a packed tensor takes 1 * 4 * 2 * 2 floats of 4 bytes,
    // which is 64 bytes.
    if (driver.deferred) {
        // Five tensors of 64 bytes, never more than two alive at once.
        EXPECT_EQ(testRuntime->dynamicBuffer()->totalSize(), 128u);
    }

    std::vector<float> input{-1, 2, -3, 4, 5, -6, 7, 8, 0, -0.5f, 9, 1};
    auto hostX = kvxtest::makeFloatTensor(shape, input);
    // Input can be copied in from here on and not earlier: with the deferred allocator x has no
    // address until the resize has finished.
    ASSERT_NE(x->host<void>(), nullptr);
    driver.backend->onCopyBuffer(hostX.get(), x.get());
    ASSERT_EQ(driver.run(steps), ERROR_NONE);
    auto hostOut = kvxtest::makeFloatTensor(shape, std::vector<float>(12, 0.0f));
    driver.backend->onCopyBuffer(out.get(), hostOut.get());
    for (int i = 0; i < 12; ++i) {
        // Traced by hand, 2 stays 2 after relu, becomes 5 and then -5, while -1 is cut to 0. That
        // 0 is negated to -0.0, which still compares equal to 0.
        float expected = -(input[i] > 0 ? input[i] : 0.0f) * 2.5f;
        EXPECT_EQ(hostOut->host<float>()[i], expected) << i;
    }

    // A second resize with a larger input: new plan, new addresses, same results.
    std::vector<int> larger{2, 3, 2, 2};
    // The constant c is left out: it is a single broadcast value that does not depend on the batch
    // and keeps its static memory.
    for (auto t : {x, a, b, n, out}) {
        t->setLength(0, 2);
        TensorUtils::setLinearLayout(t.get());
    }
    // The executions from the first resize are reused, so this also checks that they take up the
    // new extents and addresses.
    ASSERT_EQ(driver.resize(steps, {x.get()}, {out.get()}), ERROR_NONE);
    auto hostX2 = kvxtest::makeFloatTensor(larger, [&] {
        auto v = input;
        v.insert(v.end(), input.begin(), input.end());
        return v;
    }());
    // x has to be filled before each run. It is released after relu, its last consumer, so a later
    // tensor may occupy the same bytes.
    driver.backend->onCopyBuffer(hostX2.get(), x.get());
    ASSERT_EQ(driver.run(steps), ERROR_NONE);
    auto hostOut2 = kvxtest::makeFloatTensor(larger, std::vector<float>(24, 0.0f));
    driver.backend->onCopyBuffer(out.get(), hostOut2.get());
    // The second batch repeats the first, so index 23 comes from the input 1, giving -2.5, and
    // index 12 from -1, giving 0.
    EXPECT_EQ(hostOut2->host<float>()[23], -2.5f);
    EXPECT_EQ(hostOut2->host<float>()[12], 0.0f);
    auto tb = static_cast<kvxtest::TestBackend*>(driver.backend.get());
    EXPECT_EQ(tb->executeBegins, 2);
    EXPECT_EQ(tb->lastApply, ERROR_NONE);
    if (!driver.deferred) {
        for (auto t : {x, out}) {
            driver.backend->onReleaseBuffer(t.get(), Backend::STORAGE_DYNAMIC);
        }
    }
    // The driver skips constants when releasing, so the test hands this one back itself.
    driver.backend->onReleaseBuffer(c.get(), Backend::STORAGE_STATIC);
}

// Runs the net once with the deferred plan, kind 0, and once with kind 1. Both must produce the
// same numbers.
INSTANTIATE_TEST_SUITE_P(Allocators, TestBackendNet, ::testing::Values(0, 1));

TEST(TestBackend, RasterAndRefusals) {
    Driver driver(0);
    auto src = deviceTensor({2, 3}, KVX_DATA_FORMAT_NCHW);
    auto dst = deviceTensor({3, 2}, KVX_DATA_FORMAT_NCHW);
    // A transpose as one region.
    TensorUtils::Region region;
    // The loop is 1 x 3 x 2: element (i, j) goes from source index i + 3 * j to destination index
    // 2 * i + j. For i = 0 it reads indices 0 and 3, the values 1 and 4, and writes them next to
    // each other.
    region.size[0] = 1;
    region.size[1] = 3;
    region.size[2] = 2;
    region.source.stride[0] = 0;
    region.source.stride[1] = 1;
    region.source.stride[2] = 3;
    region.destination.stride[0] = 0;
    region.destination.stride[1] = 2;
    region.destination.stride[2] = 1;
    region.origin = src.get();
    // The regions belong to the output's description and have to be there before the resize, which
    // checks them against their origins.
    TensorUtils::getDescribe(dst.get())->regions = {region};
    kvxtest::OpBuffer raster(kvxtest::makeOp(OpType_Raster, {0}, {1}));
    std::vector<Step> steps;
    steps.push_back({raster.op(), {src.get()}, {dst.get()}, nullptr});
    ASSERT_EQ(driver.resize(steps, {src.get()}, {dst.get()}), ERROR_NONE);
    auto host = kvxtest::makeFloatTensor({2, 3}, {1, 2, 3, 4, 5, 6});
    driver.backend->onCopyBuffer(host.get(), src.get());
    ASSERT_EQ(driver.run(steps), ERROR_NONE);
    // The output is plain NCHW, so its host memory can be read directly without a converting copy.
    std::vector<float> result(dst->host<float>(), dst->host<float>() + 6);
    EXPECT_EQ(result, (std::vector<float>{1, 4, 2, 5, 3, 6}));

    // A region reaching past its origin is refused at resize.
    TensorUtils::getDescribe(dst.get())->regions[0].source.offset = 1;
    // Dropping the execution makes the driver create it anew. With the offset, the largest source
    // index is 1 + 2 + 3 = 6, while the origin's six elements end at index 5.
    steps[0].execution.reset();
    EXPECT_EQ(driver.resize(steps, {src.get()}, {dst.get()}), ERROR_INVALID_VALUE);

    // Unsupported operators and types.
    kvxtest::OpBuffer pow(binary(BinaryOpOperation_POW));
    // A null result is how the backend declines. This one depends on the operation inside the
    // operator, since MUL is accepted above; the convolution below is declined by its operator
    // type.
    EXPECT_EQ(driver.backend->onCreate({src.get(), src.get()}, {dst.get()}, pow.op()), nullptr);
    kvxtest::OpBuffer conv(kvxtest::makeOp(OpType_Convolution, {0}, {1}));
    EXPECT_EQ(driver.backend->onCreate({src.get()}, {dst.get()}, conv.op()), nullptr);

    // A request of nothing.
    auto empty = deviceTensor({0}, KVX_DATA_FORMAT_NCHW);
    // An extent of 0 makes the byte count 0. The request is logged and fails, so a caller must not
    // expect an empty chunk.
    EXPECT_EQ(kvxtest::captureLog([&] {
                  EXPECT_FALSE(driver.backend->onAcquireBuffer(empty.get(), Backend::STORAGE_STATIC));
              }),
              "Acquire buffer size = 0\n");
}

TEST(TestBackend, MapAndCopyGuards) {
    Driver driver(1);
    auto t = deviceTensor({1, 4, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
    ASSERT_TRUE(driver.backend->onAcquireBuffer(t.get(), Backend::STORAGE_STATIC));
    // Mapping hands out the tensor's own host pointer and converts nothing, so asking for a layout
    // other than the tensor's gives null.
    EXPECT_EQ(driver.backend->onMapTensor(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NC4HW4, t.get()), t->host<void>());
    EXPECT_EQ(driver.backend->onMapTensor(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NCHW, t.get()), nullptr);
    EXPECT_TRUE(driver.backend->onUnmapTensor(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NC4HW4, t.get(), t->host<void>()));
    // Acquiring again returns the same, large enough memory.
    auto before = t->host<void>();
    ASSERT_TRUE(driver.backend->onAcquireBuffer(t.get(), Backend::STORAGE_STATIC));
    EXPECT_EQ(t->host<void>(), before);
    // The integer source has the same shape as the float target, so the type alone causes the
    // refusal. The call returns nothing, which leaves the log as the sign of failure.
    auto ints = kvxtest::makeIntTensor({1, 4, 2, 2}, std::vector<int>(16, 1));
    EXPECT_EQ(kvxtest::captureLog([&] { driver.backend->onCopyBuffer(ints.get(), t.get()); }),
              "Input type not match session's tensor\n");
    driver.backend->onReleaseBuffer(t.get(), Backend::STORAGE_STATIC);
    // Released memory stays with the runtime for reuse: 1 * 4 * 2 * 2 floats are 64 bytes and
    // still count. The total drops to 0 after onReleaseUnusedMemory. Scaling by powers of two is
    // exact in float, so comparing for equality works.
    EXPECT_EQ(driver.runtime->onQueryMemoryMB() * 1024 * 1024, 64.0f);
    driver.runtime->onReleaseUnusedMemory(0);
    EXPECT_EQ(driver.runtime->onQueryMemoryMB(), 0.0f);
}
