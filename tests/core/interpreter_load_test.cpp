/*
 * Checks how an Interpreter is built from a buffer or a file, which models it refuses and with
 * which message, and how settings land in its content. Models are assembled in memory, serialized
 * and loaded while the log is captured, so a refusal is judged by both the null result and the
 * exact text. The later tests change modes, hints, cache and external paths on a loaded
 * interpreter and read them back through content(). Releasing the model is checked as well,
 * because some operations are refused afterwards.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <memory>
#include <VostraKVX/Interpreter.hpp>
#include "core/Content.hpp"
#include "support/ModelBuilder.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::captureLog;
using kvxtest::TempDir;

namespace {
// Keeps the log next to the result, so a test can check the message of a refused model after the
// capture has ended.
struct Loaded {
    std::unique_ptr<Interpreter> interpreter;
    std::string out;
};

// Callers pass temporaries such as bare.finish() and go on using the interpreter, so it has to
// hold its own copy of the bytes once createFromBuffer returns.
Loaded loadBuffer(const std::vector<uint8_t>& bytes) {
    Loaded r;
    r.out = captureLog([&] { r.interpreter.reset(Interpreter::createFromBuffer(bytes.data(), bytes.size())); });
    return r;
}
} // namespace

TEST(InterpreterLoad, SmallNetLoadsFromBufferAndFile) {
    auto bytes = kvxtest::makeSmallNet();
    auto fromBuffer = loadBuffer(bytes);
    ASSERT_NE(nullptr, fromBuffer.interpreter) << fromBuffer.out;
    EXPECT_EQ("", fromBuffer.out);
    // A buffer has no path to derive a weight file name from, so the name stays empty; the load
    // from a file below gets one.
    EXPECT_EQ("", fromBuffer.interpreter->content()->externalFile);

    TempDir dir;
    auto path = dir.write("small.kvx", bytes);
    std::unique_ptr<Interpreter> fromFile(Interpreter::createFromFile(path.c_str()));
    ASSERT_NE(nullptr, fromFile);
    // The weight file name is derived even though no such file exists.
    EXPECT_EQ(path + ".weight", fromFile->content()->externalFile);
    auto model = fromFile->getModelBuffer();
    ASSERT_EQ(bytes.size(), model.second);
    // The model copy starts on a 64-byte boundary, whatever the alignment of the source bytes.
    EXPECT_EQ(0u, (uintptr_t)model.first % 64);
    EXPECT_EQ(0, memcmp(bytes.data(), model.first, bytes.size()));
}

TEST(InterpreterLoad, StructuralRefusals) {
    // The third op has no outputIndexes field at all.
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<Op>> ops;
    for (int i = 0; i < 3; ++i) {
        auto outputs = builder.CreateVector(std::vector<int32_t>{0});
        // Only index 2 is created without fields, and the expected message names that index. The
        // two ops before it list tensor 0, which exists because the net has one tensor name, so
        // they give no reason for an earlier refusal.
        ops.push_back(i == 2 ? CreateOp(builder) : CreateOp(builder, 0, OpParameter_NONE, 0, 0, outputs, OpType_ReLU));
    }
    auto names = builder.CreateVectorOfStrings(std::vector<std::string>{"t"});
    // FlatBuffers leaves a field out of the table when its offset is 0, so this net carries just
    // the ops and the tensor names.
    builder.Finish(CreateNet(builder, 0, 0, 0, builder.CreateVector(ops), 0, 0, 0, names));
    std::vector<uint8_t> opWithoutOutputs(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());

    flatbuffers::FlatBufferBuilder b2;
    // No field is set here, so the op list is absent. That is a different case from the list that
    // is present but empty at the end of this test, which loads.
    b2.Finish(CreateNet(b2));
    std::vector<uint8_t> withoutOplist(b2.GetBufferPointer(), b2.GetBufferPointer() + b2.GetSize());

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // The last two cases are not valid FlatBuffers. Four bytes holding 4, 0, 0, 0 give a root
    // offset of 4, which points just past the end of the buffer, and bytes of 0xff give an offset
    // far outside the 64 bytes.
    const Case cases[] = {
        {"third op without outputs", opWithoutOutputs, "Invalid Model, the 2 op is empty\n"},
        {"no oplist", withoutOplist, "Model has no oplist\n"},
        {"four bytes", {4, 0, 0, 0}, "Invalidate buffer to create interpreter\n"},
        {"garbage", std::vector<uint8_t>(64, 0xff), "Invalidate buffer to create interpreter\n"},
    };
    for (const auto& c : cases) {
        auto r = loadBuffer(c.bytes);
        EXPECT_EQ(nullptr, r.interpreter) << c.what;
        EXPECT_EQ(c.message, r.out) << c.what;
    }

    flatbuffers::FlatBufferBuilder b3;
    auto emptyOps = b3.CreateVector(std::vector<flatbuffers::Offset<Op>>{});
    b3.Finish(CreateNet(b3, 0, 0, 0, emptyOps));
    std::vector<uint8_t> emptyOplist(b3.GetBufferPointer(), b3.GetBufferPointer() + b3.GetSize());
    EXPECT_NE(nullptr, loadBuffer(emptyOplist).interpreter);
}

TEST(InterpreterLoad, ContentThatWouldIndexOutOfBoundsIsRefused) {
    // Builds a net with one op and the given number of named tensors. The op keeps its tensor
    // indexes as passed, so they can point outside the net, and the messages name op 0 because
    // there is no other.
    auto withOp = [](kvxtest::OpPtr op, int tensors) {
        kvxtest::NetBuilder b;
        for (int i = 0; i < tensors; ++i) {
            b.tensor("t" + std::to_string(i));
        }
        b.add(std::move(op));
        return b.finish();
    };
    // The net itself is valid, with two tensors and one ReLU between them, so a refusal can come
    // only from the tensor info passed in, which has index 0.
    auto withInfo = [](std::unique_ptr<TensorInfoT> info) {
        kvxtest::NetBuilder b;
        b.tensor("a");
        b.tensor("b");
        b.add(kvxtest::makeOp(OpType_ReLU, {0}, {1}));
        b.net().tensorInfos.emplace_back(std::move(info));
        return b.finish();
    };
    // Everything but the two arguments is valid: three strides on each side and a tensor index
    // within the net. region(5, 3) therefore fails on the origin alone and region(0, 2) on the
    // number of sizes alone.
    auto region = [](int origin, size_t sizes) {
        std::unique_ptr<TensorInfoT> info(new TensorInfoT);
        info->index = 1;
        std::unique_ptr<TensorRegionT> r(new TensorRegionT);
        r->origin = origin;
        r->size.assign(sizes, 1);
        r->src.reset(new TensorViewT);
        r->src->stride = {1, 1, 1};
        r->dst.reset(new TensorViewT);
        r->dst->stride = {1, 1, 1};
        info->regions.emplace_back(std::move(r));
        return info;
    };
    std::unique_ptr<TensorInfoT> badIndex(new TensorInfoT);
    // Two tensors have the indexes 0 and 1, so 2 is the first value out of range.
    badIndex->index = 2;
    std::unique_ptr<TensorInfoT> longBlob(new TensorInfoT);
    longBlob->index = 1;
    longBlob->blob.reset(new BlobT);
    // One more than the nine dimensions the loader accepts. Each extent is 1, so the count of
    // dimensions is what gets refused, not the amount of data.
    longBlob->blob->dims.assign(10, 1);
    // Each refused case below puts one bad value among good ones, so the three fields are checked
    // separately even though they share a message.
    auto quantized = [](float scale, float zero, float max) {
        std::unique_ptr<TensorInfoT> info(new TensorInfoT);
        info->index = 1;
        info->quantInfo.reset(new TensorQuantInfoT);
        info->quantInfo->scale = scale;
        info->quantInfo->zero = zero;
        info->quantInfo->max = max;
        return info;
    };
    const std::string badQuant =
        "Invalid Model, tensor info 0 has a quantization scale, zero point or bound that is not a finite 32-bit "
        "value\n";
    auto notBlob = kvxtest::makeOp(OpType_Const, {}, {0}, ReLUParamT());
    auto badType = kvxtest::makeOp(OpType_ReLU, {}, {0});
    // The enum takes its value from a plain integer, so the loader has to check the number itself.
    // The output index is in range, which leaves the type as the reason for refusal.
    badType->type = (OpType)605;
    auto inputNoParam = kvxtest::makeOp(OpType_Input, {}, {0});

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // The prepared ops and infos are moved into their cases and are empty afterwards, so a new
    // case needs an object of its own. In the last case 3e9 is finite but larger than 2147483647,
    // the highest signed 32-bit value.
    const Case cases[] = {
        {"input index", withOp(kvxtest::makeOp(OpType_ReLU, {2}, {0}), 2),
         "Invalid Model, the 0 op uses tensor 2 but the net has 2 tensors\n"},
        {"negative output", withOp(kvxtest::makeOp(OpType_ReLU, {0}, {-1}), 2),
         "Invalid Model, the 0 op uses tensor -1 but the net has 2 tensors\n"},
        {"no tensor names", withOp(kvxtest::makeOp(OpType_ReLU, {}, {0}), 0),
         "Invalid Model, the 0 op uses tensor 0 but the net has 0 tensors\n"},
        {"type", withOp(std::move(badType), 1), "Invalid Model, the 0 op has the unknown type 605\n"},
        {"const of 10 dims", withOp(kvxtest::makeConst(0, std::vector<int>(10, 1), {1.0f}), 1),
         "Invalid Model, the 0 op has a constant of 10 dimensions, at most 9 are supported\n"},
        {"const not blob", withOp(std::move(notBlob), 1),
         "Invalid Model, the 0 op is a constant without a Blob parameter or an output\n"},
        {"input of 10 dims", withOp(kvxtest::makeInput(0, std::vector<int>(10, 1)), 1),
         "Invalid Model, the 0 op is an input of 10 dimensions, at most 9 are supported\n"},
        {"input without param", withOp(std::move(inputNoParam), 1),
         "Invalid Model, the 0 op is an input without an InputParam parameter\n"},
        {"info index", withInfo(std::move(badIndex)), "Invalid Model, tensor info 0 describes tensor 2 but the net has 2 tensors\n"},
        {"info dims", withInfo(std::move(longBlob)), "Invalid Model, tensor info 0 has 10 dimensions, at most 9 are supported\n"},
        {"region origin", withInfo(region(5, 3)),
         "Invalid Model, tensor info 0 has a region that is not three sizes and strides over one of the 2 tensors\n"},
        {"region sizes", withInfo(region(0, 2)),
         "Invalid Model, tensor info 0 has a region that is not three sizes and strides over one of the 2 tensors\n"},
        {"quant zero NaN", withInfo(quantized(0.5f, NAN, 127.0f)), badQuant},
        {"quant scale infinite", withInfo(quantized(INFINITY, 0.0f, 127.0f)), badQuant},
        {"quant bound past int32", withInfo(quantized(0.5f, 0.0f, 3e9f)), badQuant},
    };
    for (const auto& c : cases) {
        auto r = loadBuffer(c.bytes);
        EXPECT_EQ(nullptr, r.interpreter) << c.what;
        EXPECT_EQ(c.message, r.out) << c.what;
    }
    // Nine extents and in-range indexes are fine.
    EXPECT_NE(nullptr, loadBuffer(withOp(kvxtest::makeConst(0, std::vector<int>(9, 1), {1.0f}), 1)).interpreter);
    // The accepted counterpart of the two refused regions: origin 0 is one of the two tensors, and
    // there are three sizes.
    EXPECT_NE(nullptr, loadBuffer(withInfo(region(0, 3))).interpreter);
    // A negative zero point is accepted as long as it is finite and within 32 bits.
    EXPECT_NE(nullptr, loadBuffer(withInfo(quantized(0.05f, -3.0f, 127.0f))).interpreter);
}

TEST(InterpreterLoad, FileAndBufferFailures) {
    TempDir dir;
    auto missing = dir.file("missing.kvx");
    std::string out = captureLog([&] { EXPECT_EQ(nullptr, Interpreter::createFromFile(missing.c_str())); });
    // Two layers report the same failure: first the loader that could not open the file, then the
    // interpreter that could not be created from it.
    EXPECT_EQ("Can't open file:" + missing + "\nCreate interpreter failed, open " + missing + " error\n", out);

    auto empty = dir.write("empty.kvx", std::vector<uint8_t>{});
    out = captureLog([&] { EXPECT_EQ(nullptr, Interpreter::createFromFile(empty.c_str())); });
    // An empty file opens without trouble, so the loader prints nothing and just the interpreter's
    // message appears.
    EXPECT_EQ("Create interpreter failed, " + empty + " is empty\n", out);

    out = captureLog([] { EXPECT_EQ(nullptr, Interpreter::createFromFile(nullptr)); });
    EXPECT_EQ("NULL file for create interpreter\n", out);

    // A single real byte stands behind the claimed size of 2147483648 further down, one more than
    // a signed 32-bit count can hold. An attempt to copy that much would run far past this
    // variable.
    uint8_t byte = 0;
    out = captureLog([&] {
        EXPECT_EQ(nullptr, Interpreter::createFromBuffer(nullptr, 10));
        EXPECT_EQ(nullptr, Interpreter::createFromBuffer(&byte, 0));
    });
    EXPECT_EQ("Buffer is null for create interpreter\nBuffer is null for create interpreter\n", out);

    // Sizes the 32-bit byte count cannot hold are refused before anything is copied.
    out = captureLog([&] { EXPECT_EQ(nullptr, Interpreter::createFromBuffer(&byte, (size_t)1 << 31)); });
    EXPECT_EQ("Invalidate buffer to create interpreter\n", out);
}

TEST(InterpreterLoad, ModelTextsAndVersion) {
    kvxtest::NetBuilder bare;
    bare.add(kvxtest::makeInput(bare.tensor("x"), {1}));
    auto plain = loadBuffer(bare.finish());
    ASSERT_NE(nullptr, plain.interpreter);
    EXPECT_STREQ("", plain.interpreter->bizCode());
    EXPECT_STREQ("", plain.interpreter->uuid());
    EXPECT_STREQ("<2.0.0", plain.interpreter->getModelVersion());

    kvxtest::NetBuilder infoOnly;
    infoOnly.add(kvxtest::makeInput(infoOnly.tensor("x"), {1}));
    // An info table with no version in it must report the same text as a model with no info table.
    infoOnly.net().info.reset(new NetInfoT);
    EXPECT_STREQ("<2.0.0", loadBuffer(infoOnly.finish()).interpreter->getModelVersion());

    kvxtest::NetBuilder full;
    full.add(kvxtest::makeInput(full.tensor("x"), {1}));
    full.net().bizCode = "biz";
    full.net().uuid = "id-7";
    full.net().info.reset(new NetInfoT);
    full.net().info->version = "2.9.1";
    auto loaded = loadBuffer(full.finish());
    auto& net = *loaded.interpreter;
    EXPECT_STREQ("biz", net.bizCode());
    EXPECT_STREQ("id-7", net.uuid());
    EXPECT_STREQ("2.9.1", net.getModelVersion());
    // This is the version of the library, which is independent of the 2.9.1 stored in the model.
    EXPECT_STREQ("2.9.5", getVersion());

    // The texts outlive the model bytes.
    net.releaseModel();
    EXPECT_EQ(nullptr, net.getModelBuffer().first);
    EXPECT_EQ(0u, net.getModelBuffer().second);
    EXPECT_STREQ("biz", net.bizCode());
    EXPECT_STREQ("2.9.1", net.getModelVersion());
    // Releasing twice is allowed and leaves the buffer null.
    net.releaseModel();
    EXPECT_EQ(nullptr, net.getModelBuffer().first);
}

TEST(InterpreterLoad, StaticShapeModelKeepsItsBytesButDropsTheCache) {
    TempDir dir;
    auto cache = dir.write("cache.bin", std::string("cache-bytes"));
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {1}));
    // The usage value alone changes what releaseModel() does: the model bytes stay, while the
    // cache buffer is freed as for other models.
    b.net().usage = NetUsage_STATIC_SHAPE;
    auto loaded = loadBuffer(b.finish());
    auto& net = *loaded.interpreter;
    net.setCacheFile(cache.c_str());
    ASSERT_EQ(11, net.content()->cacheBuffer.size());
    auto before = net.getModelBuffer();
    net.releaseModel();
    // The pair holds the address and the size, so this also shows that the bytes were not moved to
    // a new buffer.
    EXPECT_EQ(before, net.getModelBuffer());
    EXPECT_EQ(nullptr, net.content()->cacheBuffer.get());
}

TEST(InterpreterSettings, ModesAndHints) {
    auto loaded = loadBuffer(kvxtest::makeSmallNet());
    auto& net = *loaded.interpreter;
    // A reference, so the setter calls below show through it without fetching the group again.
    auto& group = net.content()->modeGroup;
    // Pins the defaults as plain numbers, so a renumbered enum or a changed default fails here.
    // Each of the seven mode fields starts one below the value it gets further down, for example
    // debugMode goes from 0 to 1 and backendMode from 8 to 9.
    EXPECT_EQ(0, group.debugMode);
    EXPECT_EQ(2, group.inputMode);
    EXPECT_EQ(4, group.outputMode);
    EXPECT_EQ(8, group.backendMode);
    EXPECT_EQ(6, group.resizeMode);
    EXPECT_EQ(10, group.memoryMode);
    EXPECT_EQ(12, group.codegenMode);
    EXPECT_EQ(5, group.tuningOpLimit);
    EXPECT_EQ(65535, group.geometryMask);
    EXPECT_TRUE(group.reservedFlag);
    EXPECT_EQ(0, group.runtimeHints.allocatorKind);
    EXPECT_EQ(3, group.runtimeHints.hint3Value);
    EXPECT_EQ(50, group.runtimeHints.coreGroupRatePercent);
    EXPECT_EQ(0, group.runtimeHints.int8ConvOption);
    EXPECT_EQ(0, group.runtimeHints.hint7Value);
    EXPECT_EQ(-1, group.runtimeHints.hint8Value);
    EXPECT_EQ("/tmp", group.runtimeHints.tmpPath);

    const Interpreter::SessionMode modes[] = {
        Interpreter::SESSION_NO_OP_INFO,     Interpreter::SESSION_INPUT_EXTERNAL,  Interpreter::SESSION_OUTPUT_STATIC,
        Interpreter::SESSION_RESIZE_ON_DEMAND, Interpreter::SESSION_BACKEND_FALLBACK, Interpreter::SESSION_MEMORY_RETAIN,
        Interpreter::SESSION_CODEGEN_ON};
    for (auto mode : modes) {
        net.setSessionMode(mode);
    }
    EXPECT_EQ(1, group.debugMode);
    EXPECT_EQ(3, group.inputMode);
    EXPECT_EQ(5, group.outputMode);
    EXPECT_EQ(7, group.resizeMode);
    EXPECT_EQ(9, group.backendMode);
    EXPECT_EQ(11, group.memoryMode);
    EXPECT_EQ(13, group.codegenMode);

    // Copies the seven mode values, because the group is a live reference and would otherwise be
    // compared with itself.
    auto snapshot = [&] {
        return std::vector<int>{group.debugMode,  group.inputMode,  group.outputMode, group.backendMode,
                                group.resizeMode, group.memoryMode, group.codegenMode};
    };
    auto before = snapshot();
    // 20 and -1 match no mode and must change nothing. The two resize modes after them work on
    // existing sessions, of which there are none here, so the fields stay as they were too.
    net.setSessionMode((Interpreter::SessionMode)20);
    net.setSessionMode((Interpreter::SessionMode)-1);
    net.setSessionMode(Interpreter::SESSION_OPEN_RESIZE_CHECK);
    net.setSessionMode(Interpreter::SESSION_FIX_RESIZE_CACHE);
    EXPECT_EQ(before, snapshot());

    struct Hint {
        Interpreter::HintMode mode;
        int value;
        // Points into the interpreter's own mode group, so it shows the new value after
        // setSessionHint and is valid only while the interpreter lives.
        const int* field;
    };
    // Each value differs from the default checked above, for example 9 against 5 and 2 against 3,
    // so a hint that is ignored or lands in the wrong field is noticed.
    const Hint hints[] = {
        {Interpreter::HINT_TUNING_OP_LIMIT, 9, &group.tuningOpLimit},
        {Interpreter::HINT_ALLOCATOR_KIND, 1, &group.runtimeHints.allocatorKind},
        {Interpreter::HINT_RESERVED_3, 2, &group.runtimeHints.hint3Value},
        {Interpreter::HINT_GEOMETRY_MASK, 7, &group.geometryMask},
        {Interpreter::HINT_INT8_CONV_OPTION, 4, &group.runtimeHints.int8ConvOption},
        {Interpreter::HINT_CORE_GROUP_RATE, 80, &group.runtimeHints.coreGroupRatePercent},
        {Interpreter::HINT_RESERVED_7, 6, &group.runtimeHints.hint7Value},
        {Interpreter::HINT_RESERVED_8, 11, &group.runtimeHints.hint8Value},
    };
    for (const auto& h : hints) {
        net.setSessionHint(h.mode, h.value);
        EXPECT_EQ(h.value, *h.field) << h.mode;
    }
    net.setSessionHint(Interpreter::HINT_RESERVED_FLAG, 0);
    EXPECT_FALSE(group.reservedFlag);
    // The flag is set by values above zero. A plain conversion to bool would accept 7 but also
    // turn -3 into true, which the next check rules out.
    net.setSessionHint(Interpreter::HINT_RESERVED_FLAG, 7);
    EXPECT_TRUE(group.reservedFlag);
    net.setSessionHint(Interpreter::HINT_RESERVED_FLAG, -3);
    EXPECT_FALSE(group.reservedFlag);
    net.setSessionHint((Interpreter::HintMode)9, 123);
    // This 9 is the limit set through the table, not the unknown hint number; had the hint been
    // taken for the limit, 123 would be here.
    EXPECT_EQ(9, group.tuningOpLimit);

    group.setExternalPath("/data/dyn", 1);
    group.setExternalPath("/data/static", 2);
    group.setExternalPath("/data/tmp", 0);
    // Kinds 1, 2 and 0 select the dynamic, static and temporary path. Kind 3 selects none, so this
    // text must not show up in the three checks below.
    group.setExternalPath("/data/other", 3);
    EXPECT_EQ("/data/dyn", group.runtimeHints.dynamicMmapPath);
    EXPECT_EQ("/data/static", group.runtimeHints.staticMmapPath);
    EXPECT_EQ("/data/tmp", group.runtimeHints.tmpPath);
}

TEST(InterpreterSettings, CacheAndExternalFiles) {
    TempDir dir;
    auto loaded = loadBuffer(kvxtest::makeSmallNet());
    auto& net = *loaded.interpreter;
    auto missing = dir.file("missing.cache");
    std::string out = captureLog([&] { net.setCacheFile(missing.c_str()); });
    EXPECT_EQ("Can't open file:" + missing + "\nLoad Cache file error.\n", out);
    // The path is kept although loading failed, so that a cache can be written there later.
    EXPECT_EQ(missing, net.content()->cacheFile);
    EXPECT_EQ(nullptr, net.content()->cacheBuffer.get());

    auto empty = dir.write("empty.cache", std::string());
    out = captureLog([&] { net.setCacheFile(empty.c_str()); });
    EXPECT_EQ("Load Cache file error.\n", out);

    // 5000 bytes do not fit in one 4096-byte loader block, so the byte at index 4999 shows that
    // the rest was merged as well.
    auto real = dir.write("real.cache", std::string(5000, 'c'));
    out = captureLog([&] { net.setCacheFile(real.c_str()); });
    EXPECT_EQ("", out);
    EXPECT_EQ(5000, net.content()->cacheBuffer.size());
    EXPECT_EQ('c', net.content()->cacheBuffer.get()[4999]);

    out = captureLog([&] { net.setCacheFile(nullptr); });
    EXPECT_EQ("Empty cacheFile or the interpreter invalid\n", out);

    net.setExternalFile("/models/other.weight");
    EXPECT_EQ("/models/other.weight", net.content()->externalFile);

    // The interpreter is still there, but after the release a valid cache path is refused with the
    // same message as a null one.
    net.releaseModel();
    out = captureLog([&] { net.setCacheFile(real.c_str()); });
    EXPECT_EQ("Empty cacheFile or the interpreter invalid\n", out);
}
