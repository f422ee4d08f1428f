// Tensor arrays through the interpreter: writes into a new array, a gather of
// all elements, and a second resize with unchanged shapes.

#include <gtest/gtest.h>
#include <memory>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "support/ModelBuilder.hpp"

using namespace VostraKVX;

namespace {

kvxtest::OpPtr intConst(int output, std::vector<int> dims, std::vector<int> values, const std::string& name) {
    // The values must fill dims exactly, as {2, 1, 0} fills {3}. The op has no inputs; its blob is
    // the whole content.
    BlobT blob;
    blob.dims = std::move(dims);
    blob.dataType = DataType_INT32;
    blob.int32s = std::move(values);
    return kvxtest::makeOp(OpType_Const, {}, {output}, std::move(blob), name);
}

TensorArrayParamT arrayParam(bool same = true) {
    TensorArrayParamT p;
    // Only this flag differs between the two nets: arrayNet leaves it true, splitNet passes false.
    // The element shape stays {2, 2} in both.
    p.identicalElementShapes = same;
    p.elementShape = {2, 2};
    return p;
}

// TensorArray(3) -> Write(1, x) -> Write(2, y) -> Gather({2, 1, 0}) -> g [3, 2, 2] = {y, x, 0}
std::vector<uint8_t> arrayNet() {
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {2, 2}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(kvxtest::makeInput(b.tensor("y"), {2, 2}, "y", KVX_DATA_FORMAT_NCHW));
    b.add(intConst(b.tensor("size"), {1}, {3}, "size"));
    b.add(intConst(b.tensor("one"), {1}, {1}, "one"));
    b.add(intConst(b.tensor("two"), {1}, {2}, "two"));
    b.add(intConst(b.tensor("order"), {3}, {2, 1, 0}, "order"));
    // The array op has two outputs: the handle h, which each later op takes, and the flow f0. Each
    // write consumes the previous flow and produces the next (f0, f1, f2), so the gather, which
    // reads f2, depends on both writes. Without that chain nothing in the graph would order them.
    auto array =
        kvxtest::makeOp(OpType_TensorArray, {b.tensor("size")}, {b.tensor("h"), b.tensor("f0")}, arrayParam(), "array");
    // Has to be set before the op is moved into the builder on the next line.
    array->defaultFormat = KVX_DATA_FORMAT_NCHW;
    b.add(std::move(array));
    b.add(kvxtest::makeOp(OpType_TensorArrayWrite, {b.tensor("h"), b.tensor("one"), b.tensor("x"), b.tensor("f0")},
                          {b.tensor("f1")}, arrayParam(), "w1"));
    b.add(kvxtest::makeOp(OpType_TensorArrayWrite, {b.tensor("h"), b.tensor("two"), b.tensor("y"), b.tensor("f1")},
                          {b.tensor("f2")}, arrayParam(), "w2"));
    // Element 0 is never written, yet the order {2, 1, 0} asks for it last. The gather has to
    // supply zeros in its place.
    b.add(kvxtest::makeOp(OpType_TensorArrayGather, {b.tensor("h"), b.tensor("order"), b.tensor("f2")}, {b.tensor("g")},
                          arrayParam(), "g"));
    b.output("g");
    return b.finish();
}

TEST(TensorArrayEndToEnd, WritesThenGathersAcrossResizes) {
    auto model = arrayNet();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
    ASSERT_NE(net, nullptr);
    ScheduleConfig config;
    auto session = net->createSession(config);
    ASSERT_NE(session, nullptr);
    const std::vector<float> x = {1, 2, 3, 4}, y = {5, 6, 7, 8};
    // Pass 0 runs the session as created, pass 1 runs it after a resize with the same shapes. The
    // inputs are filled again in each pass, after the resize, and both passes must give the same
    // output.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        if (pass == 1) {
            // Unchanged shapes: kept commands must still find their zero source.
            net->resizeSession(session);
        }
        for (auto* in : {&x, &y}) {
            auto t = net->getSessionInput(session, in == &x ? "x" : "y");
            // The host tensor is built over the vector's own storage, so the vector has to outlive
            // the copy. The cast only drops const to fit the parameter.
            std::unique_ptr<Tensor> host(Tensor::create<float>({2, 2}, (void*)in->data(), Tensor::DIMENSION_NCHW));
            ASSERT_TRUE(t->copyFromHostTensor(host.get()));
        }
        ASSERT_EQ(net->runSession(session), ERROR_NONE);
        auto g = net->getSessionOutput(session, "g");
        std::unique_ptr<Tensor> host(new Tensor(g, Tensor::DIMENSION_NCHW, true));
        ASSERT_TRUE(g->copyToHostTensor(host.get()));
        EXPECT_EQ(host->shape(), (std::vector<int>{3, 2, 2}));
        std::vector<float> got(host->host<float>(), host->host<float>() + 12);
        // Index 2 comes first, so y leads, x follows, and the unwritten element 0 closes with four
        // zeros.
        EXPECT_EQ(got, (std::vector<float>{5, 6, 7, 8, 1, 2, 3, 4, 0, 0, 0, 0}));
    }
}

// Elements of their own shapes: x [6, 2] -> Split(length 2) into 3 elements of [2, 2] -> Insert(x0 at 1) -> Erase(-1)
// -> Scatter({0}, s)
//   -> Read(1), Concat, Size
std::vector<uint8_t> splitNet() {
    // With x = 0..11 the split gives {0..3}, {4..7}, {8..11}. Inserting v at 1 makes four
    // elements, erasing the last drops {8..11}, and scattering s to index 0 replaces {0..3}. What
    // remains is {s, v, {4..7}}.
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {6, 2}, "x", KVX_DATA_FORMAT_NCHW));
    b.add(kvxtest::makeInput(b.tensor("v"), {2, 2}, "v", KVX_DATA_FORMAT_NCHW));
    // The leading 1 is the number of scattered elements and matches the single index in "first".
    b.add(kvxtest::makeInput(b.tensor("s"), {1, 2, 2}, "s", KVX_DATA_FORMAT_NCHW));
    b.add(intConst(b.tensor("size"), {1}, {3}, "size"));
    b.add(intConst(b.tensor("two"), {1}, {2}, "two"));
    b.add(intConst(b.tensor("one"), {1}, {1}, "one"));
    b.add(intConst(b.tensor("last"), {1}, {-1}, "last"));
    b.add(intConst(b.tensor("first"), {1}, {0}, "first"));
    auto array = kvxtest::makeOp(OpType_TensorArray, {b.tensor("size")}, {b.tensor("h"), b.tensor("f0")},
                                 arrayParam(false), "array");
    array->defaultFormat = KVX_DATA_FORMAT_NCHW;
    b.add(std::move(array));
    // Adds an op with one output and uses the output's name for the op as well. Inputs are looked
    // up by name, so a name has to match the one its producer used.
    auto add = [&](OpType type, std::vector<std::string> in, const std::string& out) {
        std::vector<int> ids;
        for (auto& n : in) {
            ids.push_back(b.tensor(n));
        }
        b.add(kvxtest::makeOp(type, ids, {b.tensor(out)}, arrayParam(false), out));
    };
    add(OpType_TensorArraySplit, {"h", "x", "two", "f0"}, "f1");
    add(OpType_TensorArrayInsert, {"h", "one", "v", "f1"}, "f2");
    add(OpType_TensorArrayErase, {"h", "last", "f2"}, "f3");
    add(OpType_TensorArrayScatter, {"h", "first", "s", "f3"}, "f4");
    // The three readers take f4, the flow after the last edit, so each sees the array with the
    // four edits done.
    add(OpType_TensorArrayRead, {"h", "one", "f4"}, "read");
    add(OpType_TensorArrayConcat, {"h", "f4"}, "concat");
    add(OpType_TensorArraySize, {"h", "f4"}, "count");
    b.output("read").output("concat").output("count");
    return b.finish();
}

TEST(TensorArrayEndToEnd, SplitInsertEraseScatterReadConcatSize) {
    auto model = splitNet();
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(model.data(), model.size()));
    ASSERT_NE(net, nullptr);
    ScheduleConfig config;
    auto session = net->createSession(config);
    ASSERT_NE(session, nullptr);
    const std::vector<float> x = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, v = {20, 21, 22, 23}, s = {30, 31, 32, 33};
    // The pairs hold pointers to the vectors above, which must stay alive until the copies are
    // made.
    const std::pair<const char*, const std::vector<float>*> inputs[] = {{"x", &x}, {"v", &v}, {"s", &s}};
    for (auto& in : inputs) {
        auto t = net->getSessionInput(session, in.first);
        // Taking the shape from the session's input lets one loop serve [6, 2], [2, 2] and [1, 2,
        // 2].
        std::unique_ptr<Tensor> host(
            Tensor::create<float>(t->shape(), (void*)in.second->data(), Tensor::DIMENSION_NCHW));
        ASSERT_TRUE(t->copyFromHostTensor(host.get()));
    }
    ASSERT_EQ(net->runSession(session), ERROR_NONE);
    // Returns an owning host copy of the named output. The check inside is an EXPECT because a
    // gtest ASSERT can only be used in a function returning void.
    auto read = [&](const char* name) {
        auto t = net->getSessionOutput(session, name);
        std::unique_ptr<Tensor> host(new Tensor(t, Tensor::DIMENSION_NCHW, true));
        EXPECT_TRUE(t->copyToHostTensor(host.get()));
        return host;
    };
    // Elements after the edits: {s, v, x[2:4]}.
    auto element = read("read");
    EXPECT_EQ(std::vector<float>(element->host<float>(), element->host<float>() + 4),
              (std::vector<float>{20, 21, 22, 23}));
    auto concat = read("concat");
    EXPECT_EQ(concat->shape(), (std::vector<int>{6, 2}));
    EXPECT_EQ(std::vector<float>(concat->host<float>(), concat->host<float>() + 12),
              (std::vector<float>{30, 31, 32, 33, 20, 21, 22, 23, 4, 5, 6, 7}));
    // The size is read as int32, unlike the float outputs. The temporary host tensor lives until
    // the end of the full expression, so reading through it here is valid.
    EXPECT_EQ(read("count")->host<int32_t>()[0], 3);
}

} // namespace
