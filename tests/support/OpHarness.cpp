/*
 * Turns one operator, or a finished model, into repeated interpreter runs and compares what comes
 * out. The builder calls only record operands, outputs and options; model() builds the net from
 * them anew for each runOnce(). check() goes through forEachRun(), which selects the kernels of
 * each configuration before calling runOnce() and may end with the allocation sweep. Kernel
 * selection, the allocation gate and its counters are global state, so runs must follow one
 * another and not overlap.
 */
#include "support/OpHarness.hpp"

#include <math.h>
#include <algorithm>
#include <atomic>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/AllocationGate.hpp"
#include "support/TestUtils.hpp"
#include "support/KernelVariantTesting.hpp"

using namespace VostraKVX;

namespace kvxtest {

namespace {

const uint8_t kGuardByte = 0xa5;

// Refuses the allocation numbered gFailAt (from 0) of those counted since arming.
std::atomic<long> gAllocations{0};
std::atomic<long> gFailAt{-1};

// fetch_add returns the count before this call, so threads allocating at once draw different
// numbers and at most one request is refused. With gFailAt at 2, requests 0 and 1 pass, 2 fails
// and 3 passes again.
bool failNumberedAllocation(size_t) {
    return gAllocations.fetch_add(1) != gFailAt.load();
}

bool countAllocation(size_t) {
    gAllocations.fetch_add(1);
    return true;
}

// The gate for one scope; the engine allocates freely again when it closes.
class FailingAllocation {
public:
    explicit FailingAllocation(long index) {
        gAllocations = 0;
        gFailAt = index;
        KVXSetAllocationGate(failNumberedAllocation);
    }
    // gAllocations is left alone: sweepAllocationFailures() reads it after the gate has closed to
    // learn whether the numbered request came up.
    ~FailingAllocation() {
        KVXSetAllocationGate(nullptr);
        gFailAt = -1;
    }
    // The count exceeds gFailAt only once that request has been made: for index 2 it has then
    // reached at least 3.
    bool refused() const {
        return gFailAt >= 0 && gAllocations > gFailAt;
    }
};

// Host memory with guard bytes on both sides.
class GuardedBuffer {
public:
    // A size of 48 gives 64 + 48 + 64 = 176 bytes, with data() at byte 64 and the rear guard from
    // byte 112. Size 0 still has both guards.
    explicit GuardedBuffer(size_t size) : mSize(size), mBytes(size + 2 * kHarnessGuardBytes, kGuardByte) {
    }
    uint8_t* data() {
        return mBytes.data() + kHarnessGuardBytes;
    }
    bool guardsIntact() const {
        for (size_t i = 0; i < kHarnessGuardBytes; ++i) {
            if (mBytes[i] != kGuardByte || mBytes[kHarnessGuardBytes + mSize + i] != kGuardByte) {
                return false;
            }
        }
        return true;
    }

private:
    size_t mSize;
    std::vector<uint8_t> mBytes;
};

DataType dataTypeOf(halide_type_t type) {
    if (type.code == halide_type_float) {
        return DataType_FLOAT;
    }
    if (type.code == halide_type_int) {
        return type.bits == 8 ? DataType_INT8 : DataType_INT32;
    }
    return DataType_UINT8;
}

OpPtr constantOp(const HostTensor& t, int output, KVX_DATA_FORMAT format) {
    BlobT blob;
    // The dims stay unpadded even when the values are packed: {1, 3, 2} has 6 values but stores 8,
    // the fourth channel being zero.
    blob.dims = t.shape;
    blob.dataType = dataTypeOf(t.type);
    blob.dataFormat = format;
    // A packed blob holds its values in the packed order.
    HostTensor stored = t;
    if (format == KVX_DATA_FORMAT_NC4HW4) {
        stored.bytes = packedBytes(t);
    }
    switch (blob.dataType) {
        case DataType_FLOAT:
            blob.float32s = stored.values<float>();
            break;
        case DataType_INT32:
            blob.int32s = stored.values<int32_t>();
            break;
        case DataType_INT8:
            blob.int8s = stored.values<int8_t>();
            break;
        default:
            blob.uint8s = stored.values<uint8_t>();
            break;
    }
    return makeOp(OpType_Const, {}, {output}, std::move(blob), t.name);
}

// Names the variant of each family that is not the generic one.
std::string describeKernels(uint32_t features) {
    std::string text;
    for (auto& family : KVXKernelFamilies()) {
        const size_t chosen = family.select(features);
        // The generic variant is the last of its family, so in a family of three a choice of index
        // 1 is named and index 2 is not.
        if (chosen + 1 < family.variants.size()) {
            text += (text.empty() ? "" : " ") + std::string(family.name) + "=" + family.variants[chosen].name;
        }
    }
    return text.empty() ? "generic" : text;
}

// Returns an empty string when both are equal, otherwise text for the test message. The element
// loops rely on the earlier checks that type and byte count agree.
std::string firstDifference(const HostTensor& got, const HostTensor& want, double tolerance) {
    if (got.shape != want.shape) {
        std::string text = "shape [";
        for (int d : got.shape) {
            text += " " + std::to_string(d);
        }
        text += " ], expected [";
        for (int d : want.shape) {
            text += " " + std::to_string(d);
        }
        return text + " ]";
    }
    if (!(got.type == want.type)) {
        return "element type differs";
    }
    if (got.bytes.size() != want.bytes.size()) {
        return "byte count " + std::to_string(got.bytes.size()) + ", expected " + std::to_string(want.bytes.size());
    }
    const size_t unit = std::max<size_t>(1, want.type.bytes());
    if (tolerance > 0.0 && want.type.code == halide_type_float && want.type.bits == 32) {
        auto g = got.values<float>();
        auto w = want.values<float>();
        for (size_t i = 0; i < w.size(); ++i) {
            const double bound = tolerance * (1.0 + fabs((double)w[i]));
            // The negated <= makes a NaN on either side count as a difference. With tolerance 1e-6
            // and an expected 3, the bound is 4e-6.
            if (!(fabs((double)g[i] - (double)w[i]) <= bound)) {
                return "element " + std::to_string(i) + " is " + std::to_string(g[i]) + ", expected " +
                       std::to_string(w[i]);
            }
        }
        return "";
    }
    // The exact comparison works on bytes, so 0.0 and -0.0 differ, while two NaNs with the same
    // bits are equal.
    for (size_t i = 0; i < want.bytes.size(); i += unit) {
        if (memcmp(got.bytes.data() + i, want.bytes.data() + i, unit) != 0) {
            std::string text = "element " + std::to_string(i / unit) + " differs";
            if (want.type.code == halide_type_float && want.type.bits == 32) {
                text += ": " + std::to_string(got.values<float>()[i / unit]) + ", expected " +
                        std::to_string(want.values<float>()[i / unit]);
            } else if (unit == 4) {
                text += ": " + std::to_string(got.values<int32_t>()[i / unit]) + ", expected " +
                        std::to_string(want.values<int32_t>()[i / unit]);
            }
            return text;
        }
    }
    return "";
}

// The channel-first shape of values held in NCHW order for a tensor laid out in
// `format` with `shape`: a channel-last shape moves its channels to axis 1.
std::vector<int> channelFirstShape(std::vector<int> shape, KVX_DATA_FORMAT format) {
    // {1, 4, 5, 3} becomes {1, 3, 4, 5}. With two dimensions the channels are already at axis 1,
    // so the shape stays.
    if (format == KVX_DATA_FORMAT_NHWC && shape.size() >= 3) {
        const int channels = shape.back();
        shape.pop_back();
        shape.insert(shape.begin() + 1, channels);
    }
    return shape;
}

} // namespace

// Expects t.bytes to hold every element of t.shape. The target starts as zeros, and the loops
// write only real channels, which leaves the padding zero.
std::vector<uint8_t> packedBytes(const HostTensor& t) {
    // Below two dimensions nothing is padded: the bytes stay as they are.
    if (t.shape.size() < 2) {
        return t.bytes;
    }
    const size_t unit = std::max<size_t>(1, t.type.bytes());
    const size_t N = (size_t)std::max(t.shape[0], 0), C = (size_t)std::max(t.shape[1], 0);
    size_t area = 1;
    for (size_t d = 2; d < t.shape.size(); ++d) {
        area *= (size_t)std::max(t.shape[d], 0);
    }
    // Five channels round up to 2 quads, so shape {2, 5, 3} takes 2 * 4 * 2 * 3 = 48 elements
    // instead of 30.
    const size_t quads = (C + 3) / 4;
    std::vector<uint8_t> packed(quads * 4 * N * area * unit, 0);
    // src: n-c-area dst: c/4-n-area-4
    for (size_t n = 0; n < N; ++n) {
        for (size_t c = 0; c < C; ++c) {
            for (size_t p = 0; p < area; ++p) {
                // For {2, 5, 3} with n = 1, c = 4, p = 2, the source is element (1 * 5 + 4) * 3 +
                // 2 = 29 and the target is ((1 * 2 + 1) * 3 + 2) * 4 + 0 = 44.
                const size_t from = ((n * C + c) * area + p) * unit;
                const size_t to = ((((c / 4) * N + n) * area + p) * 4 + c % 4) * unit;
                memcpy(packed.data() + to, t.bytes.data() + from, unit);
            }
        }
    }
    return packed;
}

// An empty shape counts as one element, and a zero or negative dimension makes the count 0.
size_t HostTensor::elementCount() const {
    size_t count = 1;
    for (int d : shape) {
        count *= (size_t)std::max(d, 0);
    }
    return count;
}

OpHarness::OpHarness(OpType type, std::string name) : mType(type), mName(std::move(name)) {
}

// setParam() packs the whole record, but model() later overwrites its type, name and tensor
// indexes, so the original indexes have no effect.
OpHarness::OpHarness(const Op* op, std::string name) : mType(op->type()), mName(std::move(name)) {
    std::unique_ptr<OpT> record(op->UnPack());
    setParam(*record);
}

OpHarness OpHarness::ofModel(std::vector<uint8_t> model) {
    OpHarness h(OpType_Input, "model");
    h.mModel = std::move(model);
    return h;
}

OpHarness& OpHarness::addInput(HostTensor tensor, bool constant, KVX_DATA_FORMAT format) {
    if (constant && !mModel.empty()) {
        ADD_FAILURE() << "a finished model holds its own constants (" << tensor.name << ")";
    }
    mInputs.push_back({std::move(tensor), constant, format});
    return *this;
}

OpHarness& OpHarness::hint(Interpreter::HintMode which, int value) {
    mHints.emplace_back(which, value);
    return *this;
}

OpHarness& OpHarness::sweep(bool on) {
    mSweep = on;
    return *this;
}

// Keeps the record as packed bytes, replacing any earlier one. model() unpacks a fresh OpT from
// them each time, because that OpT is moved into the net.
OpHarness& OpHarness::setParam(const OpT& op) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, &op));
    mParamOp.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    return *this;
}

OpHarness& OpHarness::output(const std::string& name) {
    mOutputs.push_back(name);
    return *this;
}

OpHarness& OpHarness::quantization(const std::string& name, float scale, float zero) {
    mQuantizations.push_back({name, scale, zero});
    return *this;
}

OpHarness& OpHarness::threads(std::vector<int> counts) {
    mThreads = std::move(counts);
    return *this;
}

std::vector<uint8_t> OpHarness::model() const {
    // Outputs, quantizations and constants set on the harness do not alter a finished model.
    if (!mModel.empty()) {
        return mModel;
    }
    NetBuilder b;
    std::vector<int> operands;
    for (auto& entry : mInputs) {
        const HostTensor& t = entry.tensor;
        const int index = b.tensor(t.name);
        operands.push_back(index);
        if (entry.constant) {
            b.add(constantOp(t, index, entry.format));
            continue;
        }
        InputParamT input;
        input.dims = t.shape;
        input.dataType = dataTypeOf(t.type);
        input.dataFormat = entry.format;
        b.add(makeOp(OpType_Input, {}, {index}, std::move(input), t.name));
    }
    std::vector<int> results;
    for (auto& name : mOutputs) {
        results.push_back(b.tensor(name));
    }
    OpPtr op;
    if (!mParamOp.empty()) {
        op.reset(flatbuffers::GetRoot<Op>(mParamOp.data())->UnPack());
        op->inputIndexes = operands;
        op->outputIndexes = results;
        op->type = mType;
        op->name = mName;
    } else {
        op = makeOp(mType, operands, results, mName);
    }
    b.add(std::move(op));
    for (auto& name : mOutputs) {
        b.output(name);
    }
    // The lookup returns the indexes given above; a name not used so far would be added as a new
    // tensor.
    for (auto& q : mQuantizations) {
        std::unique_ptr<TensorInfoT> info(new TensorInfoT);
        info->index = b.tensor(q.name);
        info->quantInfo.reset(new TensorQuantInfoT);
        info->quantInfo->scale = q.scale;
        info->quantInfo->zero = q.zero;
        b.net().tensorInfos.emplace_back(std::move(info));
    }
    return b.finish();
}

std::vector<HarnessRun> OpHarness::runs() const {
    const uint32_t have = processorFeatures();
    const auto families = KVXKernelFamilies();
    // The processor's full feature set comes first, then the needs of each variant it can run, so
    // that variants the full set passes over can be chosen, and last 0 for no features.
    std::vector<uint32_t> candidates = {have};
    for (auto& family : families) {
        for (auto& v : family.variants) {
            if (KVXHasFeatures(have, v.needs)) {
                candidates.push_back(v.needs);
            }
        }
    }
    candidates.push_back(0);
    // One configuration per distinct choice of variants.
    std::vector<std::vector<size_t>> seen;
    std::vector<uint32_t> chosen;
    for (uint32_t features : candidates) {
        std::vector<size_t> selection;
        for (auto& family : families) {
            selection.push_back(family.select(features));
        }
        // Different feature sets can select the same kernels, and the first such set is kept. With
        // the default 1 and 4 threads, three distinct selections give 6 runs.
        if (std::find(seen.begin(), seen.end(), selection) == seen.end()) {
            seen.push_back(selection);
            chosen.push_back(features);
        }
    }
    std::vector<HarnessRun> runs;
    for (int threads : mThreads) {
        for (uint32_t features : chosen) {
            runs.push_back({threads, features, describeKernels(features)});
        }
    }
    return runs;
}

// Returns the first error met, or ERROR_NONE after both passes. The caller must already have
// selected the kernels for run.features, as only run.threads is used here. outputs receives the
// results of the first pass, so it may be filled even when the second pass returns an error.
ErrorCode OpHarness::runOnce(const HarnessRun& run, std::vector<HostTensor>* outputs, long failAt) const {
    auto bytes = model();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    if (net == nullptr) {
        ADD_FAILURE() << "the one-op model does not load";
        return ERROR_INVALID_VALUE;
    }
    // From here on (the session and its runs) the allocation numbered failAt fails.
    std::unique_ptr<FailingAllocation> gate(failAt >= 0 ? new FailingAllocation(failAt) : nullptr);
    // The gate is declared after net and so closes first, which lets the interpreter be torn down
    // without it.
    const bool failing = gate != nullptr;
    for (auto& h : mHints) {
        net->setSessionHint(h.first, h.second);
    }
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    config.numThread = run.threads;
    auto session = net->createSession(config);
    if (session == nullptr) {
        // With a gate in place, a missing session counts as out of memory only if the numbered
        // request was really refused.
        return failing && gate->refused() ? ERROR_OUT_OF_MEMORY : ERROR_NO_EXECUTION;
    }
    // Twice: the second run reuses what the first resize planned. Inputs are
    // filled before each run (their memory is free for reuse once read).
    for (int pass = 0; pass < 2; ++pass) {
        std::string notCopied;
        for (auto& entry : mInputs) {
            if (entry.constant) {
                continue;
            }
            const HostTensor& t = entry.tensor;
            auto input = net->getSessionInput(session, t.name.c_str());
            if (input == nullptr) {
                ADD_FAILURE() << "no session input " << t.name;
                return ERROR_INVALID_VALUE;
            }
            if (t.elementCount() == 0) {
                continue; // an empty input has nothing to copy
            }
            // An input is only read, so a changed guard means that the copy wrote to its source
            // side.
            GuardedBuffer memory(t.bytes.size());
            if (!t.bytes.empty()) {
                memcpy(memory.data(), t.bytes.data(), t.bytes.size());
            }
            std::unique_ptr<Tensor> host(Tensor::create(channelFirstShape(t.shape, entry.format), t.type,
                                                        memory.data(), Tensor::DIMENSION_NCHW));
            const bool copied = input->copyFromHostTensor(host.get());
            EXPECT_TRUE(memory.guardsIntact()) << "input " << t.name << " was written around";
            if (!copied && failing) {
                return ERROR_OUT_OF_MEMORY;
            }
            if (!copied) {
                // A session whose resize at creation failed has no input
                // memory; resizing again names the reason.
                const ErrorCode refusal = net->resizeSession(session);
                if (refusal != ERROR_NONE) {
                    return refusal;
                }
                // The resize succeeded, so the cause is still open. The name is kept, and a run
                // that then succeeds is reported as a failure.
                notCopied = t.name;
            }
        }
        // The second run reuses what was planned: it asks for no memory.
        const bool counting = pass == 1 && !failing;
        // Counting needs the one global gate, so it stays off while a failing gate is installed.
        // Only runSession() is counted, not the copies around it.
        if (counting) {
            gAllocations = 0;
            KVXSetAllocationGate(countAllocation);
        }
        const ErrorCode code = net->runSession(session);
        if (counting) {
            KVXSetAllocationGate(nullptr);
            EXPECT_EQ(gAllocations.load(), 0) << "allocations while the planned session runs again";
        }
        if (code != ERROR_NONE) {
            return code;
        }
        if (!notCopied.empty()) {
            ADD_FAILURE() << "input " << notCopied << " was not copied, yet the run succeeded";
            return ERROR_INVALID_VALUE;
        }
        std::vector<HostTensor> results;
        for (auto& name : mOutputs) {
            auto output = net->getSessionOutput(session, name.c_str());
            if (output == nullptr) {
                ADD_FAILURE() << "no session output " << name;
                return ERROR_INVALID_VALUE;
            }
            // The shape keeps the tensor's own order while the bytes are NCHW, as HostTensor
            // requires, so expectations compare directly.
            HostTensor result;
            result.name = name;
            result.shape = output->shape();
            result.type = output->getType();
            result.bytes.resize(result.elementCount() * result.type.bytes());
            // An empty output has nothing to copy.
            if (!result.bytes.empty()) {
                GuardedBuffer memory(result.bytes.size());
                const auto format = output->getDimensionType() == Tensor::DIMENSION_NHWC ? KVX_DATA_FORMAT_NHWC
                                                                                          : KVX_DATA_FORMAT_NCHW;
                std::unique_ptr<Tensor> host(Tensor::create(channelFirstShape(result.shape, format), result.type,
                                                            memory.data(), Tensor::DIMENSION_NCHW));
                const bool copied = output->copyToHostTensor(host.get());
                EXPECT_TRUE(memory.guardsIntact()) << "output " << name << " was written past its end";
                if (!copied && failing) {
                    return ERROR_OUT_OF_MEMORY;
                }
                EXPECT_TRUE(copied) << "output " << name;
                memcpy(result.bytes.data(), memory.data(), result.bytes.size());
            }
            results.push_back(std::move(result));
        }
        // The first pass hands over its results as the reference, and the second is held to them
        // bit for bit, whatever tolerance check() was given.
        if (pass == 0) {
            *outputs = std::move(results);
            continue;
        }
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(firstDifference(results[i], (*outputs)[i], 0.0), "")
                << "output " << results[i].name << ": the second run differs from the first";
        }
    }
    return ERROR_NONE;
}

// Kernel selection is global, so each run selects its own first, and the processor's full set is
// put back before the sweep, which relies on it. inspect is called only after a successful run.
void OpHarness::forEachRun(const std::function<void(const HarnessRun&, const std::vector<HostTensor>&)>& inspect) const {
    for (auto& run : runs()) {
        SCOPED_TRACE("threads " + std::to_string(run.threads) + ", kernels " + run.kernels);
        KVXSelectCPUKernels(run.features);
        std::vector<HostTensor> outputs;
        const ErrorCode code = runOnce(run, &outputs);
        EXPECT_EQ(code, ERROR_NONE);
        if (code == ERROR_NONE) {
            inspect(run, outputs);
        }
    }
    KVXSelectCPUKernels(processorFeatures());
    // The sweep tests the same failure flag and would stop at its first refused allocation, so it
    // is not begun after a failure.
    if (mSweep && !::testing::Test::HasFailure()) {
        sweepAllocationFailures();
    }
}

void OpHarness::sweepAllocationFailures() const {
    // With the processor's own kernels and every thread count: the engine's
    // allocations are made while resizing, in one order, so each index names the same one.
    for (int threads : mThreads) {
        const HarnessRun run = {threads, processorFeatures(), "processor's own"};
        std::vector<HostTensor> clean;
        // This run supplies the outputs that recovered runs are measured against.
        if (runOnce(run, &clean) != ERROR_NONE) {
            ADD_FAILURE() << "the run without failing allocations fails";
            return;
        }
        // The loop finds its own end: if a run makes 3 allocations, indexes 0 to 2 are refused in
        // turn, and index 3 leaves the count at 3, which is not above 3.
        for (long index = 0;; ++index) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", allocation " + std::to_string(index) +
                         " failing");
            std::vector<HostTensor> outputs;
            // The log is captured because a failed resize at session creation shows its cause
            // there and not in the code that runOnce() returns.
            startLogCapture();
            const ErrorCode code = runOnce(run, &outputs, index);
            const bool refused   = gAllocations > index;
            const std::string log = takeLogCapture();
            if (!refused) {
                // Past the last allocation: the run is whole again.
                EXPECT_EQ(code, ERROR_NONE) << log;
                break;
            }
            if (code == ERROR_NONE) {
                // Recovered (a creator that found no memory gave way to another): nothing may be lost.
                for (size_t i = 0; i < clean.size() && i < outputs.size(); ++i) {
                    EXPECT_EQ(firstDifference(outputs[i], clean[i], 0.0), "")
                        << "output " << clean[i].name << " after a recovered allocation failure; log:\n"
                        << log;
                }
                // The loop above stops at the shorter list, so a missing output is caught here.
                EXPECT_EQ(outputs.size(), clean.size());
                if (::testing::Test::HasFailure()) {
                    return;
                }
                continue;
            }
            // A resize at session creation reports its code in the log; the
            // session then refuses to run as not resized.
            const bool reported =
                code == ERROR_OUT_OF_MEMORY ||
                (code == ERROR_COMPUTE_SIZE &&
                 log.find("Resize session at creation failed, error code = 1") != std::string::npos);
            EXPECT_TRUE(reported) << "a failed allocation must be reported as out of memory; code " << (int)code
                                  << ", log:\n"
                                  << log;
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

// Outputs are matched by name, so the order of expected does not matter, and an output that
// expected leaves out is not compared. A mismatch is recorded and the loop goes on, so one run can
// report several.
void OpHarness::check(const std::vector<HostTensor>& expected, double tolerance) const {
    forEachRun([&](const HarnessRun&, const std::vector<HostTensor>& outputs) {
        for (auto& want : expected) {
            auto got = std::find_if(outputs.begin(), outputs.end(),
                                    [&](const HostTensor& t) { return t.name == want.name; });
            if (got == outputs.end()) {
                ADD_FAILURE() << "no output " << want.name;
                continue;
            }
            EXPECT_EQ(firstDifference(*got, want, tolerance), "") << "output " << want.name;
        }
    });
}

// No allocation sweep follows here. The code may come from a missing session, from the resize
// after an input copy that failed, or from the run itself.
void OpHarness::expectError(ErrorCode code) const {
    for (auto& run : runs()) {
        SCOPED_TRACE("threads " + std::to_string(run.threads) + ", kernels " + run.kernels);
        KVXSelectCPUKernels(run.features);
        std::vector<HostTensor> outputs;
        EXPECT_EQ(runOnce(run, &outputs), code);
    }
    KVXSelectCPUKernels(processorFeatures());
}

} // namespace kvxtest
