// Faults reachable through the public interface alone: each case is a small model
// and the call sequence that used to corrupt memory, crash, hang or exhaust memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "support/ModelBuilder.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

// The values go into the model as an int32 constant without inputs. Nothing here compares dims
// with the number of values, so the caller has to keep them in step.
kvxtest::OpPtr intConst(int output, std::vector<int> dims, std::vector<int> values, const std::string& name) {
    BlobT blob;
    blob.dims     = std::move(dims);
    blob.dataType = DataType_INT32;
    blob.int32s   = std::move(values);
    return kvxtest::makeOp(OpType_Const, {}, {output}, std::move(blob), name);
}

// With withList false the attribute keeps its key but its list pointer stays null and ints is
// dropped. That is a different case from a list that is present and empty.
std::unique_ptr<AttributeT> intsAttr(const std::string& key, std::vector<int> ints, bool withList = true) {
    std::unique_ptr<AttributeT> attr(new AttributeT);
    attr->key = key;
    if (withList) {
        attr->list.reset(new AttributeListT);
        attr->list->ints = std::move(ints);
    }
    return attr;
}

// x [4] -> Raster (inputs, "region" ints, "shape") -> y.
std::vector<uint8_t> rasterNet(std::vector<std::string> inputs, std::vector<int> region, std::vector<int> shape,
                               bool withRegionList = true, const std::string& output = "y") {
    // A region takes 11 ints: source offset and three strides, destination offset and three
    // strides, then three sizes. Tensors are looked up by name, so naming the output among the
    // inputs makes the raster read what it writes.
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {4}, "x", KVX_DATA_FORMAT_NCHW));
    ExtraParamT extra;
    extra.attr.emplace_back(intsAttr("region", std::move(region), withRegionList));
    extra.attr.emplace_back(intsAttr("shape", std::move(shape)));
    std::vector<int> in;
    for (auto& name : inputs) {
        in.push_back(b.tensor(name));
    }
    b.add(kvxtest::makeOp(OpType_Raster, in, {b.tensor(output)}, std::move(extra), "raster"));
    b.output(output);
    return b.finish();
}

// The session is a raw pointer obtained from net, so both travel together and net has to outlive
// every use of session.
struct Loaded {
    std::unique_ptr<Interpreter> net;
    Session* session = nullptr;
};

// Failure is reported through the result, not by an assertion: net is null if the model is
// refused, and session is null if either step fails. Callers check the one they need before going
// on.
Loaded load(const std::vector<uint8_t>& bytes, int threads = 1) {
    Loaded run;
    run.net.reset(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    if (run.net != nullptr) {
        ScheduleConfig config;
        config.type      = FORWARD_CPU;
        config.numThread = threads;
        run.session      = run.net->createSession(config);
    }
    return run;
}

// x [2, 3] -> StridedSlice begin {first, 0} end {400, 3} -> y: empty for a first row past the input.
std::vector<uint8_t> emptySliceNet(int first = 300) {
    // The slice takes rows first up to 400 and columns 0 up to 3, with the end cut to the rows
    // that exist. With first = 300, an input of 200 rows gives nothing and one of 350 rows gives
    // 50 x 3, so one model serves both the empty and the filled case.
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {2, 3}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(intConst(b.tensor("begin"), {2}, {first, 0}, "begin"));
    b.add(intConst(b.tensor("end"), {2}, {400, 3}, "end"));
    b.add(intConst(b.tensor("strides"), {2}, {1, 1}, "strides"));
    b.add(kvxtest::makeOp(OpType_StridedSlice,
                          {b.tensor("x"), b.tensor("begin"), b.tensor("end"), b.tensor("strides")}, {b.tensor("y")},
                          StridedSliceParamT(), "slice"));
    b.output("y");
    return b.finish();
}

// No data pointer is passed, so the tensor brings its own memory, which the tests fill or read
// through host().
std::unique_ptr<Tensor> hostOf(const std::vector<int>& shape) {
    return std::unique_ptr<Tensor>(Tensor::create<float>(shape, nullptr, Tensor::DIMENSION_NCHW));
}

} // namespace

// An input must hold memory of its current shape even when nothing reads it.
TEST(PublicInterfaceFaults, InputOfAnEmptyOutputGetsMemoryOfItsShape) {
    auto bytes = emptySliceNet();
    auto run   = load(bytes);
    ASSERT_NE(nullptr, run.session);
    auto x = run.net->getSessionInput(run.session, "x");
    ASSERT_NE(nullptr, x);
    // 200 rows still end before row 300, so y stays empty, while x grows from the declared 6
    // elements to 100000. Memory sized for the declared shape would be far too small for the copy
    // below.
    run.net->resizeTensor(x, {200, 500});
    ASSERT_EQ(ERROR_NONE, run.net->resizeSession(run.session));
    auto host = hostOf({200, 500});
    for (int i = 0; i < 200 * 500; ++i) {
        host->host<float>()[i] = (float)i;
    }
    ASSERT_TRUE(x->copyFromHostTensor(host.get()));
    auto back = hostOf({200, 500});
    ASSERT_TRUE(x->copyToHostTensor(back.get()));
    // The last element is the one to look at, since it is lost first if the memory is short. 99999
    // is exact in a float, so plain equality works.
    EXPECT_EQ(99999.0f, back->host<float>()[99999]);
    EXPECT_EQ(ERROR_NONE, run.net->runSession(run.session));
    EXPECT_EQ(0, run.net->getSessionOutput(run.session, "y")->size());
    // Read again once it has rows past 300: the memory given outside the plan goes back first.
    run.net->resizeTensor(x, {350, 3});
    ASSERT_EQ(ERROR_NONE, run.net->resizeSession(run.session));
    auto rows = hostOf({350, 3});
    for (int i = 0; i < 350 * 3; ++i) {
        rows->host<float>()[i] = (float)i;
    }
    ASSERT_TRUE(x->copyFromHostTensor(rows.get()));
    ASSERT_EQ(ERROR_NONE, run.net->runSession(run.session));
    auto y = run.net->getSessionOutput(run.session, "y");
    ASSERT_EQ((std::vector<int>{50, 3}), y->shape());
    auto out = hostOf({50, 3});
    ASSERT_TRUE(y->copyToHostTensor(out.get()));
    // Row 300, column 0 of the input held 300 * 3 = 900. The last output element, index 50 * 3 - 1
    // = 149, is the last input element, 1049.
    EXPECT_EQ(300.0f * 3, out->host<float>()[0]);
    EXPECT_EQ(350.0f * 3 - 1, out->host<float>()[149]);
}

// The same growth when a command reads the input: the slice sees all of it.
TEST(PublicInterfaceFaults, ReadInputGrowsWithItsShape) {
    // Starting at row 190 leaves 200 - 190 = 10 rows once x has 200 of them, so here the slice
    // does read the grown input.
    auto bytes = emptySliceNet(190);
    auto run   = load(bytes);
    ASSERT_NE(nullptr, run.session);
    auto x = run.net->getSessionInput(run.session, "x");
    run.net->resizeTensor(x, {200, 500});
    ASSERT_EQ(ERROR_NONE, run.net->resizeSession(run.session));
    auto host = hostOf({200, 500});
    for (int i = 0; i < 200 * 500; ++i) {
        host->host<float>()[i] = (float)i;
    }
    ASSERT_TRUE(x->copyFromHostTensor(host.get()));
    ASSERT_EQ(ERROR_NONE, run.net->runSession(run.session));
    auto y = run.net->getSessionOutput(run.session, "y");
    ASSERT_EQ((std::vector<int>{10, 3}), y->shape());
    auto back = hostOf({10, 3});
    ASSERT_TRUE(y->copyToHostTensor(back.get()));
    // Output index 29 is row 9, column 2, which comes from input row 199, column 2: 199 * 500 + 2
    // = 99502. A stride left over from the declared width of 3 would pick another value.
    EXPECT_EQ(199.0f * 500 + 2, back->host<float>()[29]);
}

// A copy never writes beyond the memory the destination holds: a pending shape
// (before resizeSession, or after one the engine refused) is refused.
TEST(PublicInterfaceFaults, CopyIntoAResizedTensorWithoutItsMemoryIsRefused) {
    auto bytes = emptySliceNet();
    auto run   = load(bytes);
    ASSERT_NE(nullptr, run.session);
    auto x = run.net->getSessionInput(run.session, "x");
    // From here until resizeSession the tensor reports 30000 elements while its memory is still
    // that of the declared 2 x 3 shape. Both copy directions have to fail in that state, and the
    // same copy into x has to succeed after the resize.
    run.net->resizeTensor(x, {100, 300});
    auto host = hostOf({100, 300});
    kvxtest::captureLog([&] { EXPECT_FALSE(x->copyFromHostTensor(host.get())); });
    EXPECT_FALSE(x->copyToHostTensor(host.get()));
    ASSERT_EQ(ERROR_NONE, run.net->resizeSession(run.session));
    EXPECT_TRUE(x->copyFromHostTensor(host.get()));

    // After a resize the engine refused, the input keeps its old memory: no copy of the new shape.
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {2, 3}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(kvxtest::makeConst(b.tensor("k"), {3}, {1.0f, 2.0f, 3.0f}, "k"));
    BinaryOpParamT add;
    add.opType = BinaryOpOperation_ADD;
    b.add(kvxtest::makeOp(OpType_BinaryOp, {b.tensor("x"), b.tensor("k")}, {b.tensor("y")}, add, "add"));
    b.output("y");
    auto refusedBytes = b.finish();
    auto refused      = load(refusedBytes);
    ASSERT_NE(nullptr, refused.session);
    auto input = refused.net->getSessionInput(refused.session, "x");
    // A last dimension of 7 cannot be broadcast against the 3 values of k, so shape computation
    // fails and the resize returns ERROR_COMPUTE_SIZE. The tensor keeps the new shape but gets no
    // memory for it.
    refused.net->resizeTensor(input, {100, 7});
    kvxtest::captureLog([&] { EXPECT_EQ(ERROR_COMPUTE_SIZE, refused.net->resizeSession(refused.session)); });
    auto wide = hostOf({100, 7});
    kvxtest::captureLog([&] { EXPECT_FALSE(input->copyFromHostTensor(wide.get())); });
}

// Raster regions: no ints, strides that wrap the reach, a raster that reads its output.
TEST(PublicInterfaceFaults, RasterRegionsFromTheModelAreChecked) {
    {
        SCOPED_TRACE("region attribute without ints");
        auto bytes = rasterNet({"x"}, {}, {4}, false);
        auto run   = load(bytes);
        // The model loads and a session exists even with the broken region; the error is expected
        // from runSession, so a null session would fail the test at this point.
        ASSERT_NE(nullptr, run.session);
        EXPECT_NE(ERROR_NONE, run.net->runSession(run.session));
    }
    {
        SCOPED_TRACE("strides near 2^31 - 1");
        // Each span is (size - 1) * stride, roughly 2^62. Three of them add up to about 3 * 2^62,
        // above the signed 64-bit limit of 2^63 - 1, so a wrapped sum could look like a small
        // reach.
        const int big = 2147483647;
        // Three destination spans of about 2^62 wrap a 64-bit sum; the source stays put.
        auto bytes    = rasterNet({"x"}, {0, 0, 0, 0, 0, big, big, big, big, big, big}, {4});
        auto run      = load(bytes);
        ASSERT_NE(nullptr, run.session);
        EXPECT_NE(ERROR_NONE, run.net->runSession(run.session));
    }
}

TEST(PublicInterfaceFaults, AnOperatorReadingItsOwnOutputIsRefusedAtLoad) {
    for (int regions : {1, 3}) {
        // One region gives the inputs {y}; three give {x, y, y}, so the self-reference must also
        // be found when the first input is a proper one.
        std::vector<std::string> inputs(regions, "y");
        if (regions > 1) {
            inputs[0] = "x";
        }
        std::vector<int> ints;
        for (int i = 0; i < regions; ++i) {
            ints.insert(ints.end(), {0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1});
        }
        auto bytes = rasterNet(inputs, ints, {4});
        std::string text;
        std::unique_ptr<Interpreter> net;
        // The load runs inside captureLog because the refusal is checked twice: by the null
        // interpreter and by the reason in the log.
        text = kvxtest::captureLog([&] { net.reset(Interpreter::createFromBuffer(bytes.data(), bytes.size())); });
        EXPECT_EQ(nullptr, net) << regions;
        EXPECT_NE(std::string::npos, text.find("reads tensor")) << text;
    }
}

// Two rasters that read each other: the loader cannot see the cycle, the region walk must end.
TEST(PublicInterfaceFaults, RegionMergingEndsOnACycleOfRasters) {
    for (int regions : {1, 3}) {
        kvxtest::NetBuilder b;
        b.add(kvxtest::makeInput(b.tensor("x"), {4}, "x", KVX_DATA_FORMAT_NCHW));
        // In each pair the first name is read and the second is written: one raster turns y into
        // z, the other z into y. Only region 0 reads the other raster; further regions read x.
        for (auto pair : {std::make_pair("y", "z"), std::make_pair("z", "y")}) {
            ExtraParamT extra;
            std::vector<int> ints;
            std::vector<int> in;
            for (int i = 0; i < regions; ++i) {
                // Disjoint destinations: overlapping writes from several threads would race.
                ints.insert(ints.end(), {i, 1, 1, 1, i, 1, 1, 1, 1, 1, 1});
                in.push_back(b.tensor(i == 0 ? pair.first : "x"));
            }
            extra.attr.emplace_back(intsAttr("region", ints));
            extra.attr.emplace_back(intsAttr("shape", {4}));
            b.add(kvxtest::makeOp(OpType_Raster, in, {b.tensor(pair.second)}, std::move(extra), pair.second));
        }
        b.output("y");
        auto bytes = b.finish();
        for (int threads : {1, 4}) {
            // No result is asserted, since either a missing session or any return code is
            // acceptable. The test passes by coming back from load and runSession.
            auto run = load(bytes, threads);
            if (run.session != nullptr) {
                (void)run.net->runSession(run.session);
            }
        }
    }
}

namespace {

// x -> one operator (with extra const inputs) -> y.
struct OneOpCase {
    // The text goes to SCOPED_TRACE, so a failing check inside the shared loop tells which case it
    // belongs to.
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<int> resize; // empty: keep the declared shape
};

// Each entry of consts becomes a one-dimensional int32 constant c0, c1 and so on, wired after x in
// the same order. The operator itself comes from make, which gets the finished input list.
std::vector<uint8_t> oneOpNet(std::vector<int> inputDims, OpType type, std::vector<std::vector<int>> consts,
                              kvxtest::OpPtr (*make)(std::vector<int>, std::vector<int>)) {
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), std::move(inputDims), "x", KVX_DATA_FORMAT_NCHW));
    std::vector<int> in{b.tensor("x")};
    for (size_t i = 0; i < consts.size(); ++i) {
        auto name = "c" + std::to_string(i);
        b.add(intConst(b.tensor(name), {(int)consts[i].size()}, consts[i], name));
        in.push_back(b.tensor(name));
    }
    auto op = make(in, {b.tensor("y")});
    // Set after make has run, so the type passed in wins over the one the maker used. This lets
    // plainOp serve EyeLike and Transpose as well as Tile.
    op->type = type;
    b.add(std::move(op));
    b.output("y");
    return b.finish();
}

kvxtest::OpPtr plainOp(std::vector<int> in, std::vector<int> out) {
    return kvxtest::makeOp(OpType_Tile, std::move(in), std::move(out), std::string("op"));
}
kvxtest::OpPtr sliceOp(std::vector<int> in, std::vector<int> out) {
    return kvxtest::makeOp(OpType_StridedSlice, std::move(in), std::move(out), StridedSliceParamT(), "op");
}
// The start axis is the largest int and the end axis the smallest, so adding the rank to either or
// subtracting one from the other can overflow. The smallest is written as a subtraction because
// 2147483648 does not fit an int literal.
kvxtest::OpPtr flattenOp(std::vector<int> in, std::vector<int> out) {
    FlattenParamT param;
    param.axis    = 2147483647;
    param.endAxis = -2147483647 - 1;
    return kvxtest::makeOp(OpType_Flatten, std::move(in), std::move(out), param, "op");
}
// x is joined with itself, so one input is enough for a concat. At 65536 x 65536 the result has
// 65536 x 131072 = 2^33 elements.
kvxtest::OpPtr concatOp(std::vector<int> in, std::vector<int> out) {
    AxisParamT axis;
    axis.axis = 1;
    in.push_back(in[0]);
    return kvxtest::makeOp(OpType_Concat, std::move(in), std::move(out), axis, "op");
}

} // namespace

// Shapes whose element counts, strides or byte sizes overflow, from the model or
// from resizeTensor: refused with an error code, no exception, no huge arena.
TEST(PublicInterfaceFaults, ShapesTooLargeToAddressAreRefused) {
    // The sizes are picked to pass different limits. The first Tile asks for 2^17 * 2^17 * 4 =
    // 2^36 elements. A 65536 x 65536 input has 2^32, which becomes 0 in 32 bits. The declared
    // [2^31 - 1, 1] has a count that fits an int, but its size in bytes does not.
    std::vector<OneOpCase> cases;
    cases.push_back({"Tile multiples of 2^16", oneOpNet({2, 2, 2}, OpType_Tile, {{65536, 65536, 2}}, plainOp), {}});
    cases.push_back({"Tile input 2^20 x 2^20 x 2^10", oneOpNet({2, 3, 4}, OpType_Tile, {{1, 1, 1}}, plainOp),
                     {1 << 20, 1 << 20, 1 << 10}});
    cases.push_back({"StridedSlice of a 2^16 x 2^16 input",
                     oneOpNet({2, 3}, OpType_StridedSlice, {{0, 0}, {65536, 65536}, {1, 1}}, sliceOp),
                     {65536, 65536}});
    cases.push_back({"declared input [2^31 - 1, 1]", oneOpNet({2147483647, 1}, OpType_Tile, {{1, 1}}, plainOp), {}});
    cases.push_back({"EyeLike of 65536 x 65536", oneOpNet({2, 3}, OpType_EyeLike, {}, plainOp), {65536, 65536}});
    cases.push_back({"Concat of 2^16 x 2^16", oneOpNet({2, 3}, OpType_Concat, {}, concatOp), {65536, 65536}});
    cases.push_back({"Transpose of 2^16 x 2^16", oneOpNet({2, 3}, OpType_Transpose, {{1, 0}}, plainOp),
                     {65536, 65536}});
    cases.push_back({"Flatten with extreme axes", oneOpNet({2, 3}, OpType_Flatten, {}, flattenOp), {}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int threads : {1, 4}) {
            Loaded run;
            EXPECT_NO_THROW(run = load(c.bytes, threads));
            ASSERT_NE(nullptr, run.net);
            // Having no session already counts as a refusal. The interpreter must exist in either
            // case, as asserted just above.
            if (run.session == nullptr) {
                continue;
            }
            auto x = run.net->getSessionInput(run.session, "x");
            ASSERT_NE(nullptr, x);
            ErrorCode code = ERROR_NONE;
            if (!c.resize.empty()) {
                run.net->resizeTensor(x, c.resize);
                EXPECT_NO_THROW(code = run.net->resizeSession(run.session));
                EXPECT_NE(ERROR_NONE, code);
            }
            // Running after a failed resize has to fail too. For the cases without a resize this
            // is the only place where the error can show.
            EXPECT_NO_THROW(code = run.net->runSession(run.session));
            EXPECT_NE(ERROR_NONE, code);
        }
    }
}

// Pooling of inputs resized to other ranks: the planes the kernels write must be the output's.
TEST(PublicInterfaceFaults, PoolingOfResizedInputsStaysInsideItsOutput) {
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1, 4, 8, 8}, "x"));
    PoolingParamT pool;
    pool.kernelX = pool.kernelY = 3;
    pool.strideX = pool.strideY = 2;
    pool.padX = pool.padY = 1;
    b.add(kvxtest::makeOp(OpType_Pooling, {b.tensor("x")}, {b.tensor("y")}, pool, "pool"));
    b.output("y");
    auto bytes = b.finish();
    // The ranks run from five down to an empty list, against a declared rank of four, and {2, 5,
    // 3, 3} keeps the rank but changes batch, channels and plane.
    for (auto dims : std::vector<std::vector<int>>{{2000}, {3, 5}, {2, 3, 5}, {2, 5, 3, 3}, {1, 9, 1, 1, 2}, {}}) {
        for (int threads : {1, 4}) {
            auto run = load(bytes, threads);
            ASSERT_NE(nullptr, run.session);
            auto x = run.net->getSessionInput(run.session, "x");
            run.net->resizeTensor(x, dims);
            // Refusing a shape is a valid outcome, so only shapes that the resize accepts go on to
            // the copy and the run. No output values are compared.
            if (run.net->resizeSession(run.session) != ERROR_NONE) {
                continue;
            }
            // Made from x itself, so the host tensor follows the resized shape; false leaves the
            // contents uncopied, as the values do not matter here.
            std::unique_ptr<Tensor> host(Tensor::createHostTensorFromDevice(x, false));
            ASSERT_TRUE(x->copyFromHostTensor(host.get()));
            (void)run.net->runSession(run.session);
        }
    }
}
