/*
 * Builds small models in memory, checks that the verifier accepts them, then damages one spot or
 * crosses one limit and expects a refusal. Patches are made at byte positions looked up in the
 * finished buffer, so the rest of the model stays valid and a refusal can be pinned on the change.
 * Other tests drive the flatbuffers builder directly, for layouts the object API would not write
 * or to control where data lands. The last test skips whole models and calls the vector alignment
 * check on a hand-laid buffer.
 */
#include <gtest/gtest.h>
#include "core/ModelCheck.hpp"
#include "support/ModelBuilder.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::patch;
using kvxtest::peek;

static bool verify(const std::vector<uint8_t>& bytes) {
    return verifyModelBuffer(bytes.data(), bytes.size());
}

// Copies the finished bytes out because the builder owns its buffer and frees it when it is
// destroyed. A null identifier leaves out the four identifier bytes after the root offset.
static std::vector<uint8_t> finish(flatbuffers::FlatBufferBuilder& builder, flatbuffers::Offset<Net> root,
                                   const char* identifier = nullptr) {
    builder.Finish(root, identifier);
    return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

TEST(ModelVerification, AcceptsWhatAStandardBuilderWrites) {
    EXPECT_TRUE(verify(kvxtest::makeSmallNet()));
    NetT empty;
    EXPECT_TRUE(verify(kvxtest::packNet(empty)));
}

TEST(ModelVerification, RefusesTinyBuffersAndBadRootOffsets) {
    auto good = kvxtest::makeSmallNet();
    // The root offset alone takes four bytes, so even size 4 leaves no room for a table.
    for (size_t size = 0; size <= 4; ++size) {
        EXPECT_FALSE(verifyModelBuffer(good.data(), size)) << size;
    }
    EXPECT_FALSE(verifyModelBuffer(nullptr, 100));
    struct Case {
        const char* what;
        uint32_t root;
    };
    // The root offset is the uint32 at byte 0. Adding 1 keeps it inside the buffer but breaks the
    // 4-byte alignment a table needs, so bounds checks alone would not catch that case.
    const Case cases[] = {
        {"zero", 0u},
        {"top bit", 0x80000000u | peek<uint32_t>(good, 0)},
        {"at end", (uint32_t)good.size()},
        {"past end", (uint32_t)good.size() + 64},
        {"misaligned table", peek<uint32_t>(good, 0) + 1},
    };
    for (const auto& c : cases) {
        auto bad = good;
        patch<uint32_t>(bad, 0, c.root);
        EXPECT_FALSE(verify(bad)) << c.what;
    }
}

TEST(ModelVerification, RefusesOddVtableLength) {
    auto bad = kvxtest::makeSmallNet();
    uint32_t root = peek<uint32_t>(bad, 0);
    int32_t toVtable = peek<int32_t>(bad, root);
    // A table starts with a signed distance that is subtracted from its own position to find the
    // vtable. The vtable's first uint16 is its length in bytes; it consists of 16-bit entries, so
    // adding 1 makes the length impossible.
    size_t vtable = root - toVtable;
    patch<uint16_t>(bad, vtable, peek<uint16_t>(bad, vtable) + 1);
    EXPECT_FALSE(verify(bad));
}

TEST(ModelVerification, FileIdentifierIsIgnored) {
    flatbuffers::FlatBufferBuilder builder;
    auto oplist = builder.CreateVector(std::vector<flatbuffers::Offset<Op>>{});
    auto bytes = finish(builder, CreateNet(builder, 0, 0, 0, oplist), "KVX0");
    EXPECT_EQ(0, memcmp(bytes.data() + 4, "KVX0", 4));
    EXPECT_TRUE(verify(bytes));
}

// A one-op net whose op has the given parameter tag; returns the byte position
// of the tag so tests can patch it.
static std::vector<uint8_t> opNet(size_t* tagPosition, bool withParam) {
    kvxtest::NetBuilder b;
    auto op = kvxtest::makeOp(OpType_Convolution, {}, {b.tensor("y")});
    if (withParam) {
        Convolution2DParamT conv;
        conv.common.reset(new Convolution2DCommonT);
        op->param.Set(std::move(conv));
    } else {
        // Names a parameter type without supplying a value. The model must still verify, and the
        // typed accessor must then return null.
        op->param.type = OpParameter_Convolution2DParam;
    }
    b.add(std::move(op));
    auto bytes = b.finish();
    auto first = GetNet(bytes.data())->oplist()->Get(0);
    *tagPosition = kvxtest::fieldPosition(bytes, (const flatbuffers::Table*)first, Op::VT_PARAM_TYPE);
    return bytes;
}

TEST(ModelVerification, UnionTags) {
    size_t tag = 0;
    auto withParam = opNet(&tag, true);
    ASSERT_NE(0u, tag);
    EXPECT_TRUE(verify(withParam));
    // Only the tag byte changes, in a fresh copy each time; the parameter table behind it stays
    // intact.
    for (int bad : {99, 150, 255}) {
        auto patched = withParam;
        patched[tag] = (uint8_t)bad;
        EXPECT_FALSE(verify(patched)) << bad;
    }
    // Tag 0 with an offset to something that is not a table: the offset stays
    // inside the buffer, so it passes and readers treat the parameter as absent.
    auto none = withParam;
    none[tag] = 0;
    auto op = GetNet(none.data())->oplist()->Get(0);
    size_t param = kvxtest::fieldPosition(none, (const flatbuffers::Table*)op, Op::VT_PARAM);
    ASSERT_NE(0u, param);
    // Offsets count from the field that holds them, so 4 points at the bytes right after this
    // field.
    patch<uint32_t>(none, param, 4);
    EXPECT_TRUE(verify(none));

    size_t tagOnly = 0;
    auto noParam = opNet(&tagOnly, false);
    EXPECT_TRUE(verify(noParam));
    EXPECT_EQ(nullptr, GetNet(noParam.data())->oplist()->Get(0)->param_as_Convolution2DParam());
}

TEST(ModelVerification, UnknownTagInsideLoopCommandsAndSubgraphs) {
    // An op reachable only through a loop parameter or a sub-graph is checked too.
    LoopParamT loop;
    loop.commands.emplace_back(new LoopCommandT);
    loop.commands[0]->op = kvxtest::makeOp(OpType_UnaryOp, {}, {});
    loop.commands[0]->op->param.Set(UnaryOpParamT());
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeOp(OpType_While, {}, {}, std::move(loop)));
    auto bytes = b.finish();
    // The unpatched model has to pass first, otherwise the refusal after the patch would prove
    // nothing about the tag.
    ASSERT_TRUE(verify(bytes));
    auto inner = GetNet(bytes.data())->oplist()->Get(0)->param_as_LoopParam()->commands()->Get(0)->op();
    size_t tag = kvxtest::fieldPosition(bytes, (const flatbuffers::Table*)inner, Op::VT_PARAM_TYPE);
    ASSERT_NE(0u, tag);
    bytes[tag] = 120;
    EXPECT_FALSE(verify(bytes));

    kvxtest::NetBuilder g;
    std::unique_ptr<SubGraphT> graph(new SubGraphT);
    graph->nodes.emplace_back(kvxtest::makeOp(OpType_UnaryOp, {}, {}, UnaryOpParamT()));
    g.net().subgraphs.emplace_back(std::move(graph));
    auto withGraph = g.finish();
    ASSERT_TRUE(verify(withGraph));
    auto node = GetNet(withGraph.data())->subgraphs()->Get(0)->nodes()->Get(0);
    tag = kvxtest::fieldPosition(withGraph, (const flatbuffers::Table*)node, Op::VT_PARAM_TYPE);
    withGraph[tag] = 99;
    EXPECT_FALSE(verify(withGraph));
}

TEST(ModelVerification, AttributeWithoutKeyDeepInExtraParamIsRefused) {
    for (bool withKey : {true, false}) {
        flatbuffers::FlatBufferBuilder builder;
        // The generated builder insists on the key, so the inner attribute is
        // assembled field by field.
        flatbuffers::Offset<flatbuffers::String> innerKey;
        // Strings must be written before StartTable, since the builder does not allow one object
        // to be started inside another.
        if (withKey) {
            innerKey = builder.CreateString("");
        }
        auto start = builder.StartTable();
        if (withKey) {
            builder.AddOffset(Attribute::VT_KEY, innerKey);
        }
        builder.AddElement<int32_t>(Attribute::VT_INTVALUE, 7, 0);
        flatbuffers::Offset<Attribute> inner(builder.EndTable(start));
        auto innerList = CreateNamedAttributeList(builder, 0, builder.CreateVector(&inner, 1));
        // The outer attribute has its key in both rounds, so the result depends on the inner one
        // alone, which is reached through op, extra parameter, outer attribute and list.
        auto outer = CreateAttribute(builder, 0, 0, false, builder.CreateString("outer"), 0, 0.0f, 0, 0, innerList);
        auto extra = CreateExtraParam(builder, 0, 0, 0, builder.CreateVector(&outer, 1));
        auto op = CreateOp(builder, 0, OpParameter_ExtraParam, extra.Union(), 0,
                           builder.CreateVector(std::vector<int32_t>{}), OpType_Extra);
        auto net = CreateNet(builder, 0, 0, 0, builder.CreateVector(&op, 1));
        EXPECT_EQ(withKey, verify(finish(builder, net))) << withKey;
    }
}

// Net(1) -> Op(2) -> ExtraParam(3) -> Attribute(4) -> NamedAttributeList(5) -> ...
// with the innermost attribute at `depth`; a Blob under it adds one more level.
static std::vector<uint8_t> nestedNet(int depth, bool blobUnderLast) {
    std::unique_ptr<AttributeT> attr(new AttributeT);
    attr->key = "leaf";
    if (blobUnderLast) {
        attr->tensor.reset(new BlobT);
    }
    // Wraps from the inside out. One pass adds two levels, a list and an attribute, so depth must
    // be even and at least 4. For 64 the loop runs 30 times: 4 + 30 * 2 = 64.
    for (int d = depth; d > 4; d -= 2) {
        std::unique_ptr<AttributeT> parent(new AttributeT);
        parent->key = "level";
        parent->namedList.reset(new NamedAttributeListT);
        parent->namedList->attributes.emplace_back(std::move(attr));
        attr = std::move(parent);
    }
    ExtraParamT extra;
    extra.attr.emplace_back(std::move(attr));
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeOp(OpType_Extra, {}, {}, std::move(extra)));
    return b.finish();
}

TEST(ModelVerification, NestingDepthLimitCountsTheRoot) {
    // An attribute at level 64 is the deepest accepted. A blob below it sits at 65 and is refused,
    // while a blob below level 62 sits at 63 and passes.
    EXPECT_TRUE(verify(nestedNet(64, false)));
    EXPECT_FALSE(verify(nestedNet(64, true)));
    EXPECT_TRUE(verify(nestedNet(62, true)));
}

// The Net is itself one table, so 1000000 tables means 999999 offsets to a single shared
// TensorInfo. This keeps the buffer to about 4 MB. Passing 0 would wrap the subtraction.
static std::vector<uint8_t> netReachingTables(size_t tables) {
    flatbuffers::FlatBufferBuilder builder;
    auto info = CreateTensorInfo(builder);
    // The same table reached again through another offset still counts.
    std::vector<flatbuffers::Offset<TensorInfo>> infos(tables - 1, info);
    auto vec = builder.CreateVector(infos);
    return finish(builder, CreateNet(builder, 0, vec));
}

TEST(ModelVerification, TableCountLimit) {
    EXPECT_TRUE(verify(netReachingTables(1000000)));
    EXPECT_FALSE(verify(netReachingTables(1000001)));
}

TEST(ModelVerification, StringsMustEndWithNulInsideTheBuffer) {
    flatbuffers::FlatBufferBuilder builder;
    // Built first, so it lies at the very end of the finished buffer.
    auto biz = builder.CreateString("abc");
    auto oplist = builder.CreateVector(std::vector<flatbuffers::Offset<Op>>{});
    auto good = finish(builder, CreateNet(builder, biz, 0, 0, oplist));
    ASSERT_TRUE(verify(good));
    auto net = GetNet(good.data());
    // Position of the 'a' in "abc"; the terminating NUL is at chars + 3.
    size_t chars = (size_t)((const uint8_t*)net->bizCode()->c_str() - good.data());

    auto noNul = good;
    noNul[chars + 3] = 'x';
    EXPECT_FALSE(verify(noNul));

    // Ends the buffer right after the 'c', so the string's length still fits but its NUL falls
    // outside.
    std::vector<uint8_t> cut(good.begin(), good.begin() + chars + 3);
    EXPECT_FALSE(verify(cut));
}

TEST(ModelVerification, EightByteVectorsMustBeAlignedForTheirElements) {
    // A one-element int64 vector with its length at `at`; the elements follow it.
    alignas(16) uint8_t bytes[32] = {0};
    // With the length at 0 the elements start at byte 4, wrong for int64; with it at 4 they start
    // at byte 8, which fits. Elements of int32 are aligned in both cases. The alignas on the array
    // makes these offsets hold for real addresses too.
    for (size_t at : {0u, 4u}) {
        memset(bytes, 0, sizeof(bytes));
        uint32_t one = 1;
        memcpy(bytes + at, &one, 4);
        flatbuffers::Verifier verifier(bytes, sizeof(bytes));
        auto vec = reinterpret_cast<const flatbuffers::Vector<int64_t>*>(bytes + at);
        EXPECT_EQ(at == 4, verifyAlignedVector(verifier, vec)) << at;
        auto ints = reinterpret_cast<const flatbuffers::Vector<int32_t>*>(bytes + at);
        EXPECT_TRUE(verifyAlignedVector(verifier, ints)) << at;
    }
}
