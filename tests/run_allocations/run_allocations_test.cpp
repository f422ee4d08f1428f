// A session's run allocates nothing: its resize planned every buffer. This
// program replaces the global operator new and delete (every form) to count,
// on every thread, the allocations made while armed; the engine's own aligned
// allocations are counted through the allocation gate in the same window.
#include <stdlib.h>
#include <string.h>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "backend/cpu/CPUTask.hpp"
#include "core/AllocationGate.hpp"
#include "core/GatedAllocator.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

namespace {

// Shared by the operators below, the gate callback and ArmedWindow. They are atomic because pool
// threads allocate too, and they keep their values after a window closes so that a test can read
// them then.
std::atomic<bool> gArmed{false};
std::atomic<long> gNews{0};
std::atomic<long> gEngineAllocations{0};
std::atomic<size_t> gFirstSize{0};

// Out of line so a debugger can stop on an allocation of the armed window.
__attribute__((noinline)) void noteArmedAllocation(size_t size) {
    // fetch_add returns the count before the addition, so just the first allocation of a window
    // sees 0 and leaves its size for the failure message.
    if (gNews.fetch_add(1) == 0) {
        gFirstSize = size;
    }
}

// Common body of the replaced operator new forms. It counts before it tries, so a failed attempt
// counts as well, and it reports failure as null, which the nothrow forms pass on and throwingNew
// turns into bad_alloc.
void* countedNew(size_t size, size_t alignment) {
    if (gArmed.load(std::memory_order_relaxed)) {
        noteArmedAllocation(size);
    }
    // malloc(0) may return null, which would look like a failure; operator new must return a
    // non-null pointer for size 0 too.
    if (size == 0) {
        size = 1;
    }
    void* p = nullptr;
    // The forms without an alignment pass 0 and land here, since malloc already aligns for
    // max_align_t. Larger alignments are powers of two above that, which posix_memalign accepts.
    // Memory from either call can go to free, so the deletes need not know which one made it.
    if (alignment <= alignof(std::max_align_t)) {
        p = malloc(size);
    } else if (posix_memalign(&p, alignment, size) != 0) {
        p = nullptr;
    }
    return p;
}

void* throwingNew(size_t size, size_t alignment) {
    void* p = countedNew(size, alignment);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

// Installed as the allocation gate by ArmedWindow. It answers true to let the request go ahead, so
// it observes the engine's allocations without changing them; refuseEverything below is the
// opposite case.
bool countEngineAllocation(size_t) {
    if (gArmed.load(std::memory_order_relaxed)) {
        gEngineAllocations.fetch_add(1);
    }
    return true;
}

} // namespace

// The plain, array, nothrow and aligned forms are replaced together. A form left to the standard
// library would escape the count, and its memory could meet a delete that calls free on it.
void* operator new(size_t size) {
    return throwingNew(size, 0);
}
void* operator new[](size_t size) {
    return throwingNew(size, 0);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return countedNew(size, 0);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return countedNew(size, 0);
}
void* operator new(size_t size, std::align_val_t alignment) {
    return throwingNew(size, (size_t)alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return throwingNew(size, (size_t)alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return countedNew(size, (size_t)alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return countedNew(size, (size_t)alignment);
}
// The size and alignment arguments of the other delete forms are ignored, as free needs neither of
// them.
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
void operator delete[](void* p, size_t) noexcept {
    free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    free(p);
}

namespace {

using namespace VostraKVX;
using kvxtest::HostTensor;
using kvxtest::OpHarness;

// Counts what is allocated between its making and count().
class ArmedWindow {
public:
    // The counters are cleared and the gate is set before gArmed goes up, so nothing counted in
    // this window is lost to a later reset. The state is global, so two windows must not overlap:
    // the second would clear the counts of the first.
    ArmedWindow() {
        gNews = 0;
        gEngineAllocations = 0;
        gFirstSize = 0;
        KVXSetAllocationGate(countEngineAllocation);
        gArmed = true;
    }
    ~ArmedWindow() {
        close();
    }
    // Tests call this before they check or print, because assertion messages allocate and would be
    // counted. The destructor calls it again, which is harmless since both steps just set a fixed
    // state; it also covers an early exit from the scope.
    void close() {
        gArmed = false;
        KVXSetAllocationGate(nullptr);
    }
};

// A model with the inputs to feed it (NCHW values; the shape is the declared one).
struct RunCase {
    std::string name;
    std::vector<uint8_t> model;
    std::vector<HostTensor> inputs;
};

// Builds a one-op model and remembers its fed inputs.
class OneOp {
public:
    OneOp(std::string name, OpType type) : mName(std::move(name)), mHarness(type, "op") {
    }
    template <typename T>
    OneOp& input(const std::string& name, std::vector<int> shape, const std::vector<T>& values,
                 KVX_DATA_FORMAT format = KVX_DATA_FORMAT_NCHW) {
        // The harness gets the shape first; the next line moves it away. The format is told to the
        // model alone, while the remembered values stay in NCHW order for feed().
        mHarness.input(name, shape, values, format);
        mInputs.push_back(HostTensor::of(name, std::move(shape), values));
        return *this;
    }
    template <typename T>
    OneOp& constant(const std::string& name, std::vector<int> shape, const std::vector<T>& values) {
        // Not added to mInputs: a constant is stored in the model, so feed() must not look for a
        // session input of that name.
        mHarness.constant(name, std::move(shape), values);
        return *this;
    }
    template <typename P>
    OneOp& param(P record) {
        mHarness.param(std::move(record));
        return *this;
    }
    // Ends the chain. The outputs have to be declared before model() is called, or the built model
    // would lack them.
    RunCase outputs(std::vector<std::string> names) {
        for (auto& n : names) {
            mHarness.output(n);
        }
        return {mName, mHarness.model(), mInputs};
    }

private:
    std::string mName;
    OpHarness mHarness;
    std::vector<HostTensor> mInputs;
};

// Fills with a repeatable scatter of both signs between -105 * scale and 105 * scale, repeating
// after 211 values. With the default scale, i = 0 gives -1.05, i = 1 gives (112 - 105) * 0.01 =
// 0.07 and i = 2 gives (13 - 105) * 0.01 = -0.92. The cast to int comes before the subtraction
// because size_t would wrap below zero.
std::vector<float> ramp(size_t count, float scale = 0.01f) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i) {
        v[i] = (float)((int)((i * 7919) % 211) - 105) * scale;
    }
    return v;
}

// One float input "x" of `shape` (ramp values) -> op -> "y".
template <typename P>
RunCase oneInput(const std::string& name, OpType type, const std::vector<int>& shape, P param) {
    size_t count = 1;
    for (int d : shape) {
        count *= (size_t)d;
    }
    return OneOp(name, type).input("x", shape, ramp(count)).param(std::move(param)).outputs({"y"});
}

std::unique_ptr<Convolution2DParamT> convParam(int ic, int oc, int k, int stride, int group, bool withWeights) {
    std::unique_ptr<Convolution2DParamT> p(new Convolution2DParamT);
    p->common.reset(new Convolution2DCommonT);
    auto& c = *p->common;
    c.kernelX = c.kernelY = k;
    c.strideX = c.strideY = stride;
    // Keeps the spatial size for odd kernels at stride 1: k = 3 pads 1 on a side, k = 1 pads 0.
    c.padX = c.padY = k / 2;
    c.group = group;
    c.inputCount = ic;
    c.outputCount = oc;
    if (withWeights) {
        // One k x k kernel per output channel and per input channel of its group, so group must
        // divide ic. 16 to 16 channels with k = 3 needs 16 * 16 * 9 = 2304 weights in one group,
        // but 16 * 1 * 9 = 144 with 16 groups. The bias has one value per output channel.
        p->weight = ramp((size_t)oc * (ic / group) * k * k, 0.003f);
        p->bias = ramp(oc, 0.1f);
    }
    return p;
}

// The input is square, h by h. The record is moved out of the pointer, which is not used again.
RunCase convolution(const std::string& name, OpType type, int ic, int oc, int k, int stride, int group,
                    int h = 40) {
    auto p = convParam(ic, oc, k, stride, group, true);
    return oneInput(name, type, {1, ic, h, h}, std::move(*p));
}

std::vector<RunCase> oneOpCases() {
    std::vector<RunCase> cases;
    cases.push_back(convolution("Convolution 1x1", OpType_Convolution, 16, 24, 1, 1, 1));
    cases.push_back(convolution("Convolution 3x3 (Winograd-eligible)", OpType_Convolution, 16, 16, 3, 1, 1));
    cases.push_back(convolution("Convolution 3x3 stride 2", OpType_Convolution, 8, 16, 3, 2, 1));
    cases.push_back(convolution("ConvolutionDepthwise 3x3", OpType_ConvolutionDepthwise, 16, 16, 3, 1, 16));
    // (weights ic-oc/group-kh-kw: the same count)
    cases.push_back(convolution("Deconvolution 2x2 stride 2", OpType_Deconvolution, 16, 8, 2, 2, 1, 24));
    cases.push_back(convolution("DeconvolutionDepthwise 3x3", OpType_DeconvolutionDepthwise, 8, 8, 3, 1, 8, 24));
    {
        PoolingParamT p;
        p.type = PoolType_MAXPOOL;
        p.kernelX = p.kernelY = 3;
        p.strideX = p.strideY = 2;
        p.padX = p.padY = 1;
        cases.push_back(oneInput("Pooling max 3x3", OpType_Pooling, {1, 16, 40, 40}, p));
        // Changing p here does not touch the max pooling case above, as oneInput takes the record
        // by value and has already built its model.
        p.type = PoolType_AVEPOOL;
        p.isGlobal = true;
        cases.push_back(oneInput("Pooling global average", OpType_Pooling, {1, 16, 40, 40}, p));
    }
    {
        // b has length 1 in the first and third axis, so it is stretched over 2 and 32 to match a.
        BinaryOpParamT p;
        p.opType = BinaryOpOperation_MUL;
        cases.push_back(OneOp("BinaryOp broadcast", OpType_BinaryOp)
                            .input("a", {2, 8, 32, 40}, ramp(2 * 8 * 32 * 40))
                            .input("b", {1, 8, 1, 40}, ramp(8 * 40))
                            .param(p)
                            .outputs({"o"}));
    }
    {
        EltwiseParamT p;
        p.type = EltwiseType_SUM;
        cases.push_back(OneOp("Eltwise sum", OpType_Eltwise)
                            .input("a", {1, 16, 40, 40}, ramp(16 * 40 * 40))
                            .input("b", {1, 16, 40, 40}, ramp(16 * 40 * 40, 0.02f))
                            .input("c", {1, 16, 40, 40}, ramp(16 * 40 * 40, 0.03f))
                            .param(p)
                            .outputs({"y"}));
    }
    for (auto op : {UnaryOpOperation_TANH, UnaryOpOperation_EXP, UnaryOpOperation_SQRT}) {
        UnaryOpParamT p;
        p.opType = op;
        cases.push_back(
            oneInput(std::string("UnaryOp ") + EnumNameUnaryOpOperation(op), OpType_UnaryOp, {1, 16, 40, 40}, p));
    }
    {
        AxisParamT p;
        p.axis = 1;
        cases.push_back(oneInput("Softmax", OpType_Softmax, {4, 64, 128}, p));
    }
    // Each type doubles both sides, from 32 x 40 to 64 x 80.
    for (int resize : {1, 2, 3}) {
        InterpParamT p;
        p.resizeType = resize;
        p.outputHeight = 64;
        p.outputWidth = 80;
        cases.push_back(oneInput("Interp type " + std::to_string(resize), OpType_Interp, {1, 8, 32, 40}, p));
    }
    {
        MatMulParamT p;
        // b is 80 x 64 and is transposed to 64 x 80 so that the inner sizes agree; the product is
        // 96 x 80.
        p.transposeB = true;
        cases.push_back(OneOp("MatMul", OpType_MatMul)
                            .input("a", {96, 64}, ramp(96 * 64))
                            .input("b", {80, 64}, ramp(80 * 64, 0.02f))
                            .param(p)
                            .outputs({"c"}));
        // The single matrix of b serves all 4 matrices of a, and 48 x 32 times 32 x 40 gives 48 x
        // 40.
        BatchMatMulParamT q;
        cases.push_back(OneOp("BatchMatMul", OpType_BatchMatMul)
                            .input("a", {4, 48, 32}, ramp(4 * 48 * 32))
                            .input("b", {1, 32, 40}, ramp(32 * 40, 0.02f))
                            .param(q)
                            .outputs({"c"}));
    }
    for (auto op : {ReductionType_SUM, ReductionType_MAXIMUM, ReductionType_MEAN}) {
        ReductionParamT p;
        p.operation = op;
        // The reduced axes are not neighbours: 4 and 16 remain, with 32 and 40 folded away between
        // and after them.
        p.dims = {1, 3};
        cases.push_back(
            oneInput(std::string("Reduction ") + EnumNameReductionType(op), OpType_Reduction, {4, 32, 16, 40}, p));
    }
    cases.push_back(OneOp("Transpose", OpType_Transpose)
                        .input("x", {4, 32, 48}, ramp(4 * 32 * 48))
                        .constant("perm", {3}, std::vector<int32_t>{2, 0, 1})
                        .outputs({"y"}));
    {
        AxisParamT p;
        p.axis = 1;
        cases.push_back(OneOp("Concat", OpType_Concat)
                            .input("a", {2, 24, 40}, ramp(2 * 24 * 40))
                            .input("b", {2, 40, 40}, ramp(2 * 40 * 40))
                            .param(p)
                            .outputs({"y"}));
        SliceParamT s;
        s.axis = 1;
        // Two slice points split the axis into three parts, hence the three outputs.
        s.slicePoints = {10, 30};
        cases.push_back(OneOp("Slice", OpType_Slice)
                            .input("x", {2, 48, 40}, ramp(2 * 48 * 40))
                            .param(s)
                            .outputs({"p", "q", "r"}));
    }
    cases.push_back(OneOp("GatherV2", OpType_GatherV2)
                        .input("p", {64, 96}, ramp(64 * 96))
                        .input("i", {200}, [] {
                            std::vector<int32_t> v(200);
                            for (int i = 0; i < 200; ++i) {
                                // Keeps the indices within the 64 rows and out of order: 0, 37, 10
                                // and so on. With 200 of them, rows are fetched more than once.
                                v[i] = (i * 37) % 64;
                            }
                            return v;
                        }())
                        .outputs({"o"}));
    // k = 1 takes a path of its own (one maximum per row).
    for (int k : {5, 1}) {
        TopKV2ParamT p;
        cases.push_back(OneOp("TopKV2 k=" + std::to_string(k), OpType_TopKV2)
                            .input("x", {64, 1000}, ramp(64 * 1000))
                            .constant("k", {1}, std::vector<int32_t>{k})
                            .param(p)
                            .outputs({"v", "i"}));
    }
    cases.push_back(OneOp("Det", OpType_Det).input("x", {16, 24, 24}, ramp(16 * 24 * 24)).outputs({"y"}));
    {
        ArgMaxParamT p;
        p.axis = 1;
        cases.push_back(oneInput("ArgMax", OpType_ArgMax, {8, 1000}, p));
    }
    {
        ROIPoolingParamT p;
        p.pooledHeight = 7;
        p.pooledWidth = 7;
        p.spatialScale = 0.5f;
        p.poolType = PoolType_AVEPOOL;
        // Four rows of five: the image index in the batch of 2, then two opposite corners. Corners
        // are in image units and are scaled by 0.5, so 79 becomes 39.5 on the 40 x 40 map. The
        // last region starts at -5, outside the map.
        const std::vector<float> regions{0, 2, 2, 40, 30, 1, 0, 0, 79, 79, 0, 10.5f, 3.2f, 50.7f, 61.1f,
                                         1, -5, -5, 20, 20};
        for (int ratio : {-1, 2, 0}) {
            p.samplingRatio = ratio;
            // Ratio 0 is paired with maximum pooling, while -1 and 2 run the average, so both pool
            // types are covered by one loop.
            p.poolType = ratio == 0 ? PoolType_MAXPOOL : PoolType_AVEPOOL;
            cases.push_back(OneOp(std::string("ROIAlign ") + EnumNamePoolType(p.poolType) + " sampling ratio " +
                                      std::to_string(ratio),
                                  OpType_ROIAlign)
                                .input("x", {2, 16, 40, 40}, ramp(2 * 16 * 40 * 40), KVX_DATA_FORMAT_NC4HW4)
                                .input("r", {4, 5}, regions)
                                .param(p)
                                .outputs({"y"}));
        }
    }
    {
        LayerNormParamT p;
        p.axis = {-1};
        p.epsilon = 1e-5f;
        // gamma and beta hold one value for each of the 96 entries of the normalized last axis.
        p.gamma = ramp(96, 0.05f);
        p.beta = ramp(96, 0.02f);
        cases.push_back(oneInput("LayerNorm", OpType_LayerNorm, {4, 50, 96}, p));
    }
    return cases;
}

std::vector<RunCase> networkCases() {
    std::vector<RunCase> cases;
    for (const char* name : {"CardDetection", "CardDetection-int8"}) {
        const std::string models = std::string(KVX_SOURCE_DIR) + "/data/models/";
        auto bytes = kvxtest::readFile(models + name + ".kvx");
        auto frame = kvxtest::readFile(models + name + ".fixture/input.f32");
        // The file is raw floats, so the element count is its byte count divided by 4. The shape
        // below needs 3 * 320 * 320 = 307200 values, or 1228800 bytes.
        std::vector<float> values(frame.size() / sizeof(float));
        memcpy(values.data(), frame.data(), values.size() * sizeof(float));
        cases.push_back({name, std::move(bytes), {HostTensor::of("", {1, 3, 320, 320}, values)}});
    }
    return cases;
}

// Copies every input of `c` into the session (an empty name: its only input).
bool feed(Interpreter* net, Session* session, const RunCase& c) {
    for (auto& t : c.inputs) {
        auto input = net->getSessionInput(session, t.name.empty() ? nullptr : t.name.c_str());
        if (input == nullptr) {
            // ASSERT macros return without a value and cannot be used in a function that returns
            // bool, so the failure is added by hand and false lets the caller's ASSERT_TRUE stop.
            ADD_FAILURE() << c.name << ": no input " << t.name;
            return false;
        }
        // The const_cast is there for the parameter type; the tensor is just the source of the
        // copy.
        std::unique_ptr<Tensor> host(
            Tensor::create(t.shape, t.type, const_cast<uint8_t*>(t.bytes.data()), Tensor::DIMENSION_NCHW));
        if (!input->copyFromHostTensor(host.get())) {
            ADD_FAILURE() << c.name << ": input " << t.name << " not copied";
            return false;
        }
    }
    return true;
}

// Runs the model once unmeasured, feeds it again and counts during the second run. A failed ASSERT
// leaves this function alone, so the caller's loop goes on to the next case, and the trace tells
// which case and thread count failed.
void expectRunAllocatesNothing(const RunCase& c, int threads) {
    SCOPED_TRACE(c.name + " with " + std::to_string(threads) + " threads");
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(c.model.data(), c.model.size()));
    ASSERT_NE(nullptr, net);
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    config.numThread = threads;
    auto session = net->createSession(config);
    ASSERT_NE(nullptr, session);
    ASSERT_TRUE(feed(net.get(), session, c));
    // Work done once, on the first run, falls outside the window.
    ASSERT_EQ(ERROR_NONE, net->runSession(session));
    // The same shapes and inputs again: nothing is left to decide.
    ASSERT_TRUE(feed(net.get(), session, c));
    // Declared outside the window's scope so that the result can be checked after counting has
    // stopped.
    ErrorCode code;
    {
        ArmedWindow window;
        code = net->runSession(session);
        window.close();
    }
    ASSERT_EQ(ERROR_NONE, code);
    EXPECT_EQ(0, gNews.load()) << c.name << " with " << threads << " threads: the run made " << gNews.load()
                               << " heap allocations (the first of " << gFirstSize.load() << " bytes)";
    EXPECT_EQ(0, gEngineAllocations.load()) << c.name << " with " << threads << " threads: the run made "
                                            << gEngineAllocations.load() << " engine allocations";
}

TEST(RunAllocations, TheCountingReplacementSeesEveryThread) {
    // A pool worker's allocation counts as much as the caller's.
    std::atomic<bool> go{false};
    // The thread is started before the window opens, so what its creation allocates is not
    // counted. It waits for go, which is raised once the window is armed, and is joined before the
    // window closes, so its allocation falls inside.
    std::thread worker([&] {
        while (!go) {
            std::this_thread::yield();
        }
        delete new int(1);
    });
    ArmedWindow window;
    go = true;
    worker.join();
    window.close();
    // A lower bound, since other allocations in the window may add to the count.
    EXPECT_LE(1, gNews.load());
}

bool refuseEverything(size_t) {
    return false;
}

TEST(RunAllocations, AResizeClosureAllocatesOnlyThroughTheGate) {
    // Captures too large for the function's own storage, as a convolution's are.
    struct Captures {
        // 24 ints take 96 bytes with 4-byte ints, more than a std::function commonly stores within
        // itself.
        int values[24];
    } captures;
    for (int i = 0; i < 24; ++i) {
        captures.values[i] = 3 * i;
    }
    auto body = [captures](int i) { return captures.values[i]; };
    std::function<int(int)> task;
    std::shared_ptr<void> keep;
    {
        ArmedWindow window;
        task = cpuGatedClosure<int(int)>(body, &keep);
        window.close();
    }
    // Both counters reach 1 for the same block: the gate is asked first about it, then operator
    // new supplies it. A higher first count would mean memory taken past the gate.
    EXPECT_EQ(1, gNews.load()) << "the closure's captures take one allocation";
    EXPECT_EQ(1, gEngineAllocations.load()) << "that allocation asked the gate";
    // values[7] is 3 * 7 = 21, so the captures arrived intact.
    EXPECT_EQ(21, task(7));
    {
        // The function holds a pointer only: copying it allocates nothing.
        ArmedWindow window;
        // Called after the window closes, the copy still finds values[3] = 9, as keep holds the
        // captures alive.
        std::function<int(int)> copy = task;
        window.close();
        EXPECT_EQ(9, copy(3));
    }
    EXPECT_EQ(0, gNews.load());

    // A refusal leaves the closure unmade and ends as out of memory.
    std::function<int(int)> refused;
    std::shared_ptr<void> refusedKeep;
    // Set by hand, without ArmedWindow, because this part checks the outcome and not the counts.
    KVXSetAllocationGate(refuseEverything);
    auto code = kvxResizeGated("Convolution", [&]() {
        refused = cpuGatedClosure<int(int)>(body, &refusedKeep);
        return ERROR_NONE;
    });
    // The gate is global, so it is lifted before anything else runs; left in place, it would
    // refuse the engine's allocations in later tests.
    KVXSetAllocationGate(nullptr);
    EXPECT_EQ(ERROR_OUT_OF_MEMORY, code);
    EXPECT_FALSE(refused);
    EXPECT_EQ(nullptr, refusedKeep);
}

TEST(RunAllocations, ASecondRunOfOneOpModelsAllocatesNothing) {
    for (auto& c : oneOpCases()) {
        // One thread and a pool of four, each with a new interpreter and session, so neither run
        // profits from buffers the other has planned.
        for (int threads : {1, 4}) {
            expectRunAllocatesNothing(c, threads);
        }
    }
}

TEST(RunAllocations, ASecondRunOfTheCardNetworksAllocatesNothing) {
    for (auto& c : networkCases()) {
        for (int threads : {1, 4}) {
            expectRunAllocatesNothing(c, threads);
        }
    }
}

} // namespace
