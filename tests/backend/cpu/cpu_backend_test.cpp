/*
 * Tests the CPU backend from the outside: which creator an operator is routed to, how tensors get
 * and give back memory, how copies convert or refuse, and how resize caches and dynamic allocators
 * behave. Tests work through a Rig that holds a runtime and a backend. Log text is compared
 * literally, because a refusal shows as a null result or an untouched destination plus a message.
 * Planned memory follows a fixed order: resize begins, buffers are acquired and released, resize
 * ends, and addresses are read once execution has begun.
 */
#include <string.h>
#include <limits>
#include <memory>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "backend/cpu/CPUCast.hpp"
#include "backend/cpu/CPUOpRegistry.hpp"
#include "backend/cpu/CPURaster.hpp"
#include "backend/cpu/CPUResizeCache.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "core/OpCommonUtils.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// The engine's own registration, as the first runtime look-up runs it.
const RuntimeCreator* cpuCreator() {
    return KVXGetExtraRuntimeCreator(FORWARD_CPU);
}

// Stands in for a real creator and notes the type of the operator that reached it. It makes no
// execution, so callers have nothing to free.
class RecordingCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        lastType = op->type();
        return nullptr;
    }
    // Mutable because onCreate is const; -1 means that no operator has arrived.
    mutable int lastType = -1;
};

// Puts a creator in place of the registered one for one test, then restores it.
// The map itself is allocated mutable; only its accessor is const.
class ScopedCreator {
public:
    // Replaces an existing entry and never inserts one, so a missing type fails the test without
    // changing the map. The creator is not owned and must outlive this object.
    ScopedCreator(OpType type, const CPUBackend::Creator* creator) : mType(type) {
        auto& map = const_cast<CPUCreatorMap&>(getCPUCreatorMap());
        auto iter = map.find(type);
        EXPECT_NE(iter, map.end()) << EnumNameOpType(type) << " is not registered";
        if (iter != map.end()) {
            mSaved = iter->second;
            iter->second = creator;
        }
    }
    ~ScopedCreator() {
        if (mSaved != nullptr) {
            // mSaved is set only when the type was found, so this index restores an entry and
            // cannot create one.
            const_cast<CPUCreatorMap&>(getCPUCreatorMap())[mType] = mSaved;
        }
    }

private:
    OpType mType;
    const CPUBackend::Creator* mSaved = nullptr;
};

} // namespace

TEST(CPUBackendRegistry, CpuKindIsRegisteredWithItsCreators) {
    auto creator = cpuCreator();
    ASSERT_NE(creator, nullptr);
    // Kind 0 stays the first creator registered.
    EXPECT_FALSE(KVXInsertExtraRuntimeCreator(FORWARD_CPU, creator, false));
    std::unique_ptr<Runtime> runtime(creator->onCreate(cpuInfo(1)));
    ASSERT_NE(dynamic_cast<CPURuntime*>(runtime.get()), nullptr);

    auto& map = getCPUCreatorMap();
    EXPECT_NE(map.find(OpType_Raster), map.end());
    EXPECT_NE(map.find(OpType_While), map.end());
    EXPECT_NE(map.find(OpType_Plugin), map.end());
    // BatchNorm has no creator of its own; the next test shows that it is refused without a
    // message.
    EXPECT_EQ(map.find(OpType_BatchNorm), map.end());

    // A second registration keeps the first creator.
    RecordingCreator other;
    // Starts true, so the false seen below must come from the call.
    bool added = true;
    EXPECT_EQ(kvxtest::captureLog([&] { added = CPUBackend::addCreator(OpType_Raster, &other, kCPUTakesAny); }),
              "Error: 128 type has be added\n");
    EXPECT_FALSE(added);
    // The recorder is a local object, so leaving it in the map would leave a dangling pointer for
    // later tests.
    EXPECT_NE(findCPUCreator(OpType_Raster), &other);
}

TEST(CPUBackendCreate, RoutesAndRefusesOperators) {
    // The look-up registers the engine's creators, which the routing below depends on.
    ASSERT_NE(cpuCreator(), nullptr);
    Rig rig(1);
    auto& backend = *rig.backend;
    auto in = rig.tensor({1, 4, 2, 2}, KVX_DATA_FORMAT_NCHW);
    auto out = rig.tensor({1, 4, 2, 2}, KVX_DATA_FORMAT_NCHW);

    OpBuffer raster(OpType_Raster);
    std::unique_ptr<Execution> execution(backend.onCreate({in}, {out}, raster.op()));
    EXPECT_NE(dynamic_cast<CPURaster*>(execution.get()), nullptr);

    // While without a loop parameter, BatchNorm and Plugin make nothing.
    OpBuffer loop(OpType_While);
    EXPECT_EQ(backend.onCreate({in}, {out}, loop.op()), nullptr);
    OpBuffer batchNorm(OpType_BatchNorm, "bn");
    // The empty log matters: other types without a creator print a message, as AbsVal does below.
    EXPECT_EQ(kvxtest::captureLog([&] { EXPECT_EQ(backend.onCreate({in}, {out}, batchNorm.op()), nullptr); }), "");
    OpBuffer plugin(OpType_Plugin);
    EXPECT_EQ(kvxtest::captureLog([&] { EXPECT_EQ(backend.onCreate({in}, {out}, plugin.op()), nullptr); }),
              "Plugin is not supported. Please recompile with `KVX_WITH_PLUGIN` enabled.\n");

    OpBuffer unknown(OpType_AbsVal, "abs1");
    EXPECT_EQ(kvxtest::captureLog([&] { EXPECT_EQ(backend.onCreate({in}, {out}, unknown.op()), nullptr); }),
              "Don't support type [AbsVal], abs1\n");
    // 700 is no value of the operator enumeration, so the type name in the message is empty, and
    // so is the operator name.
    OpBuffer outside((OpType)700);
    EXPECT_EQ(kvxtest::captureLog([&] { EXPECT_EQ(backend.onCreate({in}, {out}, outside.op()), nullptr); }),
              "Don't support type [], \n");
}

TEST(CPUBackendCreate, QuantizedOutputsTakeThe8BitCreator) {
    ASSERT_NE(cpuCreator(), nullptr);
    Rig rig(1);
    // The engine's creators are registered before any test runs; record in their place.
    RecordingCreator convInt8, conv, poolInt8;
    // Declared after the recorders, so they are destroyed first and the map holds the original
    // creators again before the recorders go away.
    ScopedCreator swapConvInt8(OpType_ConvInt8, &convInt8), swapConv(OpType_Convolution, &conv),
        swapPoolInt8(OpType_PoolInt8, &poolInt8);
    auto in  = rig.tensor({1, 4, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
    auto out = rig.tensor({1, 4, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
    OpBuffer convolution(OpType_Convolution);
    // The recorder returns null, so dropping the result leaks nothing.
    rig.backend->onCreate({in}, {out}, convolution.op());
    EXPECT_EQ(conv.lastType, OpType_Convolution);
    // Only the output decides (the float creator's element types then refuse the 8-bit input).
    Rig::quantize(in, 0.5f, 0.0f);
    kvxtest::captureLog([&] { rig.backend->onCreate({in}, {out}, convolution.op()); });
    // Still -1: quantizing the input alone did not move the operator to the 8-bit creator.
    EXPECT_EQ(convInt8.lastType, -1);
    Rig::quantize(out, 0.5f, 0.0f);
    rig.backend->onCreate({in}, {out}, convolution.op());
    // The operator arrives unchanged, with its type still Convolution; just the choice of creator
    // differs. Pooling behaves the same below.
    EXPECT_EQ(convInt8.lastType, OpType_Convolution);
    OpBuffer pooling(OpType_Pooling);
    rig.backend->onCreate({in}, {out}, pooling.op());
    EXPECT_EQ(poolInt8.lastType, OpType_Pooling);
}

TEST(CPUBackendMemory, ObjectsAreReusedOrReplaced) {
    Rig rig(1);
    auto& backend = *rig.backend;
    std::unique_ptr<Tensor> t(new Tensor(1, Tensor::DIMENSION_NCHW));
    auto holder = TensorUtils::getDescribeOrigin(t.get());
    auto first = backend.allocBuffer(256, t.get(), Backend::STORAGE_STATIC);
    ASSERT_NE(first, nullptr);
    // allocBuffer returns a raw pointer; the tensor's description becomes its owner here.
    holder->memory.reset(first);
    EXPECT_EQ(t->host<void>(), (void*)first->chunk().ptr());
    // 100 bytes fit into the 256 already held, so the same object comes back. It already has its
    // owner and must not be stored a second time.
    EXPECT_EQ(backend.allocBuffer(100, t.get(), Backend::STORAGE_STATIC), first);
    // 300 bytes do not fit into 256, so the call gives up the old object and makes a new one. From
    // here on first is dangling.
    auto bigger = backend.allocBuffer(300, t.get(), Backend::STORAGE_STATIC);
    ASSERT_NE(bigger, nullptr);
    // The old object went with the tensor's reference.
    EXPECT_EQ(holder->memory.get(), nullptr);
    holder->memory.reset(bigger);
    EXPECT_EQ(bigger->size(), 300u);

    std::unique_ptr<Tensor> empty(new Tensor(1, Tensor::DIMENSION_NCHW));
    // Starts non-null, so the null seen below must come from the call.
    CPUMemObj* none = bigger;
    EXPECT_EQ(kvxtest::captureLog([&] { none = backend.allocBuffer(0, empty.get(), Backend::STORAGE_STATIC); }),
              "Acquire buffer size = 0\n");
    EXPECT_EQ(none, nullptr);
    // 7 is no storage type. This failure has its own message, distinct from that of a zero size.
    EXPECT_EQ(kvxtest::captureLog([&] { none = backend.allocBuffer(8, empty.get(), (Backend::StorageType)7); }),
              "Alloc buffer error for cpu backend\n");
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(backend.onAcquireMemory(nullptr, Backend::STORAGE_STATIC), nullptr);
}

TEST(CPUBackendMemory, PlannedTensorsGetAddressesWhenThePlanIsApplied) {
    // Both allocator kinds must deliver addresses by the time of execution. Kind 0 is also held to
    // giving none while the plan is being made.
    for (int kind : {0, 1}) {
        Rig rig(1, kind);
        auto& backend = *rig.backend;
        std::unique_ptr<Tensor> a(Tensor::createDevice<float>({4, 16}));
        std::unique_ptr<Tensor> b(Tensor::createDevice<float>({4, 16}));
        backend.onResizeBegin();
        ASSERT_TRUE(backend.onAcquireBuffer(a.get(), Backend::STORAGE_DYNAMIC));
        if (kind == 0) {
            EXPECT_EQ(a->host<void>(), nullptr);
        }
        // Released before b is acquired, which makes the chunk available to b within the same
        // plan. With the two calls swapped, both tensors would be live at once and could not
        // share.
        backend.onReleaseBuffer(a.get(), Backend::STORAGE_DYNAMIC);
        // A released chunk may be shared by later tensors of the same plan.
        ASSERT_TRUE(backend.onAcquireBuffer(b.get(), Backend::STORAGE_DYNAMIC));
        backend.onReleaseBuffer(b.get(), Backend::STORAGE_DYNAMIC);
        ASSERT_EQ(backend.onResizeEnd(), ERROR_NONE);
        // The addresses are checked after this call, and planStatus tells whether the plan could
        // be carried out.
        backend.onExecuteBegin();
        EXPECT_EQ(backend.planStatus(), ERROR_NONE);
        ASSERT_NE(a->host<void>(), nullptr);
        ASSERT_NE(b->host<void>(), nullptr);
        if (kind == 0) {
            // Both tensors need 64 floats and are never live together, so kind 0 gives them one
            // address. Contents of a would not survive a write to b.
            EXPECT_EQ(a->host<void>(), b->host<void>());
            EXPECT_GT(rig.runtime->onQueryMemoryMB(), 0.0f);
        }
        backend.onExecuteEnd();
        EXPECT_TRUE(backend.onReleaseDynamicBuffers());
    }
}

TEST(CPUBackendMemory, SizesAndSplits) {
    Rig rig(4);
    auto& backend = *rig.backend;
    auto packed = rig.tensor({1, 3, 5, 5}, KVX_DATA_FORMAT_NC4HW4);
    // Channels round up from 3 to 4, so the size is 4 * 25 = 100 elements, or 400 bytes as floats.
    // The unpacked layout below has no such padding: 75 elements of 2 bytes are 150.
    EXPECT_EQ(backend.getTensorSize(packed), 100);
    EXPECT_EQ(backend.getTensorSize(packed, true), 400);
    auto plain = rig.tensor({1, 3, 5, 5}, KVX_DATA_FORMAT_NCHW, halide_type_of<int16_t>());
    EXPECT_EQ(backend.getTensorSize(plain, true), 150);
    EXPECT_EQ(backend.getBytes(plain), 2);
    // The reported type depends on quantization: without it the answer is FLOAT, even for these
    // int16 elements.
    EXPECT_EQ(CPUBackend::getDataType(plain), DataType_FLOAT);

    // An 8-bit quantized tensor keeps its float type: one stored byte, not mappable.
    auto quantized = rig.tensor({1, 4, 2, 2}, KVX_DATA_FORMAT_NCHW);
    Rig::quantize(quantized, 0.1f, 0.0f);
    EXPECT_EQ(backend.getBytes(quantized), 1);
    // 16 elements at one stored byte each, although the tensor's type is still float. Sizes must
    // therefore come from the backend and not from the element type.
    EXPECT_EQ(backend.getTensorSize(quantized, true), 16);
    EXPECT_EQ(CPUBackend::getDataType(quantized), DataType_INT8);
    EXPECT_EQ(backend.onMapTensor(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NCHW, quantized), nullptr);
    EXPECT_FALSE(backend.onUnmapTensor(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NCHW, quantized, nullptr));
    // A float tensor maps in its own dimension order only.
    EXPECT_EQ(backend.onMapTensor(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NC4HW4, packed), packed->host<void>());
    EXPECT_EQ(backend.onMapTensor(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NCHW, packed), nullptr);
    EXPECT_TRUE(backend.onUnmapTensor(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NC4HW4, packed, packed->host<void>()));
    EXPECT_EQ(backend.onWaitTensor(Tensor::MAP_FOR_READ, true, packed), 0);

    ASSERT_EQ(rig.runtime->threadNumber(), 4);
    // The pair reads as step and number of parts: 10 items in steps of 4 make parts of 4, 4 and 2.
    EXPECT_EQ(backend.splitForThreads(10), std::make_pair(4, 3));
    // With fewer items than threads there is one part, and its step is 0, so a caller cannot use
    // the step as that part's length.
    EXPECT_EQ(backend.splitForThreads(3), std::make_pair(0, 1));
    EXPECT_EQ(backend.splitForThreads(64), std::make_pair(16, 4));
    // 17 items in steps of 4 need 5 parts, one more than there are threads, so the part count must
    // not be taken as bounded by the thread count.
    EXPECT_EQ(backend.splitForThreads(17), std::make_pair(4, 5));
}

TEST(CPUBackendCopy, ConvertsCastsAndRefuses) {
    Rig rig(1);
    auto& backend = *rig.backend;
    auto device = rig.tensor({1, 5, 2, 3}, KVX_DATA_FORMAT_NC4HW4);
    std::unique_ptr<Tensor> host(Tensor::create<float>({1, 5, 2, 3}));
    auto values = ramp<float>(30);
    ::memcpy(host->host<float>(), values.data(), 30 * sizeof(float));
    backend.onCopyBuffer(host.get(), device);
    EXPECT_EQ(logical<float>(device), values);
    std::unique_ptr<Tensor> back(Tensor::create<float>({1, 2, 3, 5}, nullptr, Tensor::DIMENSION_NHWC));
    backend.onCopyBuffer(device, back.get());
    for (int c = 0; c < 5; ++c) {
        for (int p = 0; p < 6; ++p) {
            // The same value lies at p * 5 + c with channels last and at c * 6 + p with channels
            // first: channel 2 at point 3 is element 17 in one and 15 in the other.
            ASSERT_EQ(back->host<float>()[p * 5 + c], values[c * 6 + p]);
        }
    }

    // Another element type: refused, nothing written.
    std::unique_ptr<Tensor> ints(Tensor::create<int32_t>({1, 5, 2, 3}));
    EXPECT_EQ(kvxtest::captureLog([&] { backend.onCopyBuffer(ints.get(), device); }),
              "Input type not match session's tensor\n");
    EXPECT_EQ(logical<float>(device), values);

    // Dimension counts: a last extent of 1 silences the warning; the copy goes on.
    auto flat = rig.tensor({6}, KVX_DATA_FORMAT_NCHW);
    std::unique_ptr<Tensor> column(Tensor::create<float>({2, 3, 1}));
    std::unique_ptr<Tensor> matrix(Tensor::create<float>({2, 3}));
    for (int i = 0; i < 6; ++i) {
        column->host<float>()[i] = (float)i;
        // Offset by 10 from the other source, so the destination shows which of the two copies
        // wrote it.
        matrix->host<float>()[i] = (float)(10 + i);
    }
    EXPECT_EQ(kvxtest::captureLog([&] { backend.onCopyBuffer(column.get(), flat); }), "");
    EXPECT_EQ(flat->host<float>()[5], 5.0f);
    EXPECT_EQ(kvxtest::captureLog([&] { backend.onCopyBuffer(matrix.get(), flat); }),
              "srcBuffer dimension not equal to dstBuffer, can't copy buffer\n");
    // The message sounds like a refusal, yet the data was written: element 5 went from 5 to 15.
    EXPECT_EQ(flat->host<float>()[5], 15.0f);

    // Without host memory nothing happens.
    std::unique_ptr<Tensor> bare(Tensor::createDevice<float>({6}));
    backend.onCopyBuffer(bare.get(), flat);
    // Element 0 still holds the 10 of the previous copy.
    EXPECT_EQ(flat->host<float>()[0], 10.0f);
}

TEST(CPUBackendCopy, QuantizedTensorsCastThroughTheirAttributes) {
    Rig rig(1);
    auto& backend = *rig.backend;
    auto q = rig.tensor({1, 6}, KVX_DATA_FORMAT_NCHW);
    Rig::quantize(q, 0.5f, 0.0f);
    std::unique_ptr<Tensor> host(Tensor::create<float>({1, 6}));
    const float in[6] = {1.0f, -1.0f, 0.25f, 100.0f, -100.0f, 0.75f};
    ::memcpy(host->host<float>(), in, sizeof(in));
    backend.onCopyBuffer(host.get(), q);
    // Divided by 0.5 the inputs are 2, -2, 0.5, 200, -200 and 1.5. The ties 0.5 and 1.5 round away
    // from zero to 1 and 2, and 200 is cut to 127 on either side.
    const int8_t expected[6] = {2, -2, 1, 127, -127, 2};
    EXPECT_EQ(::memcmp(q->host<int8_t>(), expected, 6), 0);

    std::unique_ptr<Tensor> out(Tensor::create<float>({1, 6}));
    backend.onCopyBuffer(q, out.get());
    // Restoring multiplies the stored level by 0.5, so rounding and clamping stay visible: 0.25
    // comes back as 0.5 and 100 as 63.5.
    const float dequantized[6] = {1.0f, -1.0f, 0.5f, 63.5f, -63.5f, 1.0f};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out->host<float>()[i], dequantized[i]) << i;
    }
    // Stored bytes to an 8-bit host tensor are copied as they are.
    std::unique_ptr<Tensor> bytes(Tensor::create<int8_t>({1, 6}));
    backend.onCopyBuffer(q, bytes.get());
    EXPECT_EQ(::memcmp(bytes->host<int8_t>(), expected, 6), 0);
    // Neither a cast nor equal elements: refused.
    std::unique_ptr<Tensor> wide(Tensor::create<int32_t>({1, 6}));
    EXPECT_EQ(kvxtest::captureLog([&] { backend.onCopyBuffer(q, wide.get()); }),
              "Input type not match session's tensor\n");
}

// Copies into an 8-bit tensor quantize by the cast's rule: NaN gives 0 before
// the bounds, and the lower bound is applied last.
TEST(CPUBackendCopy, QuantizingCopiesFollowTheCastRule) {
    // One set of quantization attributes with inputs and the levels they must give, for the copy
    // and the cast alike.
    struct Case {
        const char* what;
        float scale, zero, min, max;
        std::vector<float> in;
        std::vector<int8_t> expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The zero point is added before rounding: 1.25 / 0.5 + 3 = 5.5 gives 6, and -1.25 / 0.5 + 3 =
    // 0.5 gives 1, where rounding first would give 0. In the second row the upper bound cuts
    // values to -10 at most, then the lower bound lifts all of them to 10, including the 0 from
    // NaN.
    const Case cases[] = {
            {"ties, limits and NaN", 0.5f, 3.0f, -20.0f, 100.0f,
             {nan, 1.25f, -1.25f, inf, -inf, 1e10f, -30.0f},
             {0, 6, 1, 100, -20, 100, -20}},
            {"bounds crossed: the lower wins", 1.0f, 0.0f, 10.0f, -10.0f, {0.0f, 50.0f, -50.0f, nan}, {10, 10, 10, 10}},
    };
    for (const auto& c : cases) {
        Rig rig(1);
        const int n = (int)c.in.size();
        auto q = rig.tensor({1, n}, KVX_DATA_FORMAT_NCHW);
        Rig::quantize(q, c.scale, c.zero, c.min, c.max);
        std::unique_ptr<Tensor> host(Tensor::create<float>({1, n}));
        ::memcpy(host->host<float>(), c.in.data(), sizeof(float) * n);
        rig.backend->onCopyBuffer(host.get(), q);
        std::vector<int8_t> cast(n);
        // Calls the cast directly with the same attributes, so the copy and the cast are each held
        // to the expected levels and cannot drift apart unnoticed.
        ASSERT_EQ(CPUCast::castBuffer(c.in.data(), cast.data(), 1, n, rig.backend.get(), c.scale, c.zero, c.min,
                                      c.max),
                  ERROR_NONE);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(q->host<int8_t>()[i], c.expected[i]) << c.what << " " << i;
            EXPECT_EQ(cast[i], c.expected[i]) << c.what << " " << i;
        }
    }
}

// Walks one cache through its life: entries are keyed by origin tensor and layout, the first copy
// stored under a key stays, release gives back memory but keeps entries, and reset drops both.
TEST(CPUResizeCache, KeysLayoutsAndLifetime) {
    Rig rig(1);
    auto& backend = *rig.backend;
    CPUResizeCache cache;
    std::unique_ptr<Tensor> origin(Tensor::createDevice<float>({1, 4}));
    auto copy = std::make_shared<Tensor>(2, Tensor::DIMENSION_NCHW);
    copy->setLength(0, 1);
    copy->setLength(1, 4);
    // The copies take dynamic memory, so the whole test runs inside one resize.
    backend.onResizeBegin();
    ASSERT_TRUE(backend.onAcquireBuffer(copy.get(), Backend::STORAGE_DYNAMIC));
    cache.pushCacheTensor(copy, origin.get(), KVX_DATA_FORMAT_NCHW);
    EXPECT_EQ(cache.findCacheTensor(origin.get(), KVX_DATA_FORMAT_NCHW), copy.get());
    EXPECT_EQ(cache.findCacheTensor(origin.get(), KVX_DATA_FORMAT_NHWC), nullptr);
    auto second = std::make_shared<Tensor>(2, Tensor::DIMENSION_NCHW);
    second->setLength(0, 1);
    second->setLength(1, 4);
    // The key is taken, so this push changes nothing.
    cache.pushCacheTensor(second, origin.get(), KVX_DATA_FORMAT_NCHW);
    EXPECT_EQ(cache.findCacheTensor(origin.get(), KVX_DATA_FORMAT_NCHW), copy.get());

    // Release drops every copy's memory but keeps the entries: the rasters of
    // the resize that just ended still name their copies.
    cache.release();
    EXPECT_EQ(TensorUtils::getDescribeOrigin(copy.get())->memory.get(), nullptr);
    EXPECT_EQ(cache.findCacheTensor(origin.get(), KVX_DATA_FORMAT_NCHW), copy.get());
    EXPECT_EQ(cache.size(), 1u);
    // Losing its memory does not free a key: the old copy still wins over a new one.
    cache.pushCacheTensor(second, origin.get(), KVX_DATA_FORMAT_NCHW);
    EXPECT_EQ(cache.findCacheTensor(origin.get(), KVX_DATA_FORMAT_NCHW), copy.get());
    // A second layout of the same origin is a key of its own.
    ASSERT_TRUE(backend.onAcquireBuffer(second.get(), Backend::STORAGE_DYNAMIC));
    cache.pushCacheTensor(second, origin.get(), KVX_DATA_FORMAT_NHWC);
    EXPECT_EQ(cache.findCacheTensor(origin.get(), KVX_DATA_FORMAT_NHWC), second.get());
    EXPECT_EQ(cache.size(), 2u);
    // Reset forgets every entry; a copy still holding memory gives it back
    // first, while the allocator it came from is alive.
    cache.reset();
    EXPECT_EQ(cache.findCacheTensor(origin.get(), KVX_DATA_FORMAT_NCHW), nullptr);
    EXPECT_EQ(cache.findCacheTensor(origin.get(), KVX_DATA_FORMAT_NHWC), nullptr);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(TensorUtils::getDescribeOrigin(second.get())->memory.get(), nullptr);
    // The cache shared ownership of the copy; after the reset the local pointer is its last
    // holder.
    EXPECT_EQ(copy.use_count(), 1);
    EXPECT_EQ(backend.onResizeEnd(), ERROR_NONE);
}

TEST(CPUBackendMemory, SwitchingAllocators) {
    Rig rig(1);
    auto& backend = *rig.backend;
    auto allocators = backend.dynamicAllocators();
    EXPECT_EQ(allocators->current, allocators->first.get());
    // The second allocator does not exist until a switch first asks for it.
    EXPECT_EQ(allocators->second, nullptr);
    // The arguments are an index and a count. A count of 3 is refused, and so is index 2 of 2;
    // neither attempt changes the current allocator.
    EXPECT_FALSE(backend.onSwitchDynamicAllocator(1, 3));
    EXPECT_FALSE(backend.onSwitchDynamicAllocator(2, 2));
    EXPECT_EQ(allocators->current, allocators->first.get());
    auto firstCache = backend.currentCache();
    EXPECT_TRUE(backend.onSwitchDynamicAllocator(1, 2));
    ASSERT_NE(allocators->second, nullptr);
    EXPECT_EQ(allocators->current, allocators->second.get());
    // Each allocator has its own resize cache, so copies made from one are not found while the
    // other is current. Switching back brings the first cache back as well.
    EXPECT_NE(backend.currentCache(), firstCache);
    EXPECT_TRUE(backend.onSwitchDynamicAllocator(0, 2));
    EXPECT_EQ(allocators->current, allocators->first.get());
    EXPECT_EQ(backend.currentCache(), firstCache);

    // A backend made with an origin shares its dynamic allocators.
    std::unique_ptr<Backend> shared(rig.runtime->onCreate(nullptr, rig.backend.get()));
    // Both backends hold the same allocator object, so a switch made through one is seen by the
    // other. The backend created without an origin gets its own.
    EXPECT_EQ(static_cast<CPUBackend*>(shared.get())->dynamicAllocators(), allocators);
    std::unique_ptr<Backend> own(rig.runtime->onCreate());
    EXPECT_NE(static_cast<CPUBackend*>(own.get())->dynamicAllocators(), allocators);
}
