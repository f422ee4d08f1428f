/*
 * Tests the top-level schema tables, Op, Blob, Net, TensorInfo and TensorQuantInfo, and the union
 * that carries an op's parameter. Compile-time checks fix the slot numbers and enum widths, and
 * the tests then cover names, defaults, packing, unpacking and mismatched union tags. packRoot
 * serialises a record and finishRoot an offset that is already built; both return a pointer into
 * the caller's builder, which must stay alive while the table is read. hasField then tells a
 * stored value from a default. Round trips unpack into an owned record, change it and pack it into
 * a second builder.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "KVX_generated.h"

using namespace VostraKVX;

namespace {

// Generated tables inherit privately from flatbuffers::Table, so the cast is needed to reach
// CheckField. The field argument is one of the VT_ constants, a byte offset into the vtable and
// not a field index. The result is false for a field that was left out because it equals its
// default.
template <typename T>
bool hasField(const T* table, flatbuffers::voffset_t field) {
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// Takes the table type from the record's TableType, so callers name no type. The returned pointer
// refers to memory inside fbb: keep fbb alive and use a new builder for the next root, as the
// round trips below do with fbb2.
template <typename RecordT>
const typename RecordT::TableType* packRoot(flatbuffers::FlatBufferBuilder& fbb, const RecordT& record) {
    fbb.Finish(RecordT::TableType::Pack(fbb, &record));
    return flatbuffers::GetRoot<typename RecordT::TableType>(fbb.GetBufferPointer());
}

// Counterpart of packRoot for tables made with a Create function or a builder class. The same
// lifetime rule applies, since the result points into fbb.
template <typename TableT>
const TableT* finishRoot(flatbuffers::FlatBufferBuilder& fbb, flatbuffers::Offset<TableT> root) {
    fbb.Finish(root);
    return flatbuffers::GetRoot<TableT>(fbb.GetBufferPointer());
}

} // namespace

// The slots are the file format: a field inserted or dropped anywhere shifts
// every later offset and breaks every stored model.
static_assert(Net::VT_OUTPUTNAME == 12 && Net::VT_TENSORNAME == 18 && Net::VT_USAGE == 22 && Net::VT_UUID == 26, "Net");
// Slots start at 4 and grow by 2, so 8 is the third field: (8 - 4) / 2 = 2, counting from zero.
static_assert(NetInfo::VT_VERSION == 8, "NetInfo");
// A union takes two slots, the tag at 6 and the table offset at 8, which is why the name follows
// at 10.
static_assert(Op::VT_PARAM_TYPE == 6 && Op::VT_PARAM == 8 && Op::VT_NAME == 10 && Op::VT_TYPE == 14 &&
                  Op::VT_DEFAULTFORMAT == 16 && Op::VT_EXTERNALPATH == 18,
              "Op");
static_assert(TensorInfo::VT_QUANTINFO == 12, "TensorInfo");
static_assert(TensorRegion::VT_ORIGIN == 10, "TensorRegion");
static_assert(TensorView::VT_STRIDE == 6, "TensorView");
static_assert(TensorQuantInfo::VT_MAX == 10 && TensorQuantInfo::VT_RESERVED4 == 12, "TensorQuantInfo");
// Checking a late slot also guards the ones before it: inserting a field ahead of VT_EXTERNAL
// would push it from 22 to 24.
static_assert(Blob::VT_DATATYPE == 8 && Blob::VT_FLOAT32S == 18 && Blob::VT_EXTERNAL == 22, "Blob");
static_assert(SubGraph::VT_TENSORINFOS == 14, "SubGraph");
static_assert(StringList::VT_DATA == 4, "StringList");
// One-byte fields in the buffer, full enumerations in the records.
static_assert(sizeof(KVX_DATA_FORMAT) == 1 && sizeof(NetUsage) == 1, "byte enums");
// These sizes are part of the format as well, since a narrower or wider enum changes how many
// bytes a stored value takes.
static_assert(sizeof(OpType) == 4 && sizeof(DataType) == 4, "int enums");

// The codes have gaps, and a name lookup must return an empty string for a gap as well as for
// values outside the range. The pairs sit on the edges of the named runs, for example 122 named
// and 123 not.
TEST(SchemaEnums, OpTypeNames) {
    struct Case {
        int value;
        const char* name;
    };
    const Case cases[] = {
        {0, "AbsVal"},          {122, "Interp3D"},  {123, ""},           {127, ""},
        {128, "Raster"},        {155, "DynamicQuant"}, {156, ""},        {259, "Broastcast"},
        {269, "ZeroGrad"},      {270, ""},          {299, "Attention"},  {304, "GroupNorm"},
        {305, ""},              {512, "Extra"},     {518, "EltwiseInt8"}, {519, ""},
        {600, "While"},         {601, "If"},        {602, ""},           {603, "LayerNorm"},
        {604, "GridSample"},    {605, ""},          {-1, ""},            {100000, ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(EnumNameOpType(static_cast<OpType>(c.value)), c.name) << c.value;
    }
    int named = 0;
    // Counts the named codes from 0 to 604, the highest named one in the cases above. An operator
    // added or removed in that range changes the total, so the number has to be updated together
    // with the enum.
    for (int v = 0; v <= 604; ++v) {
        named += ::strlen(EnumNameOpType(static_cast<OpType>(v))) > 0 ? 1 : 0;
    }
    EXPECT_EQ(named, 182);
}

TEST(SchemaEnums, DataFormatNamesAndCodes) {
    // The position in this array is the enum code, so the order matters: NC4HW4 must be 2.
    const char* names[] = {"NCHW", "NHWC", "NC4HW4", "NHWC4", "UNKNOWN"};
    for (int v = 0; v < 5; ++v) {
        EXPECT_STREQ(EnumNameKVX_DATA_FORMAT(static_cast<KVX_DATA_FORMAT>(v)), names[v]);
    }
    // One past the last format and one below the first both give an empty name.
    EXPECT_STREQ(EnumNameKVX_DATA_FORMAT(static_cast<KVX_DATA_FORMAT>(5)), "");
    EXPECT_STREQ(EnumNameKVX_DATA_FORMAT(static_cast<KVX_DATA_FORMAT>(-1)), "");
    EXPECT_EQ(NetUsage_STATIC_SHAPE, 2);
    EXPECT_EQ(DataType_QUINT8, 12);
    EXPECT_EQ(DataType_UINT16, 17);
    EXPECT_EQ(DataType_HALF, 19);
}

// Each block builds its own buffer with no field set, so whatever is read comes from the
// accessor's default. Strings, vectors and nested tables have no default and read as null, which
// callers must test before use.
TEST(RootTables, AbsentFieldsReadDefaults) {
    {
        flatbuffers::FlatBufferBuilder fbb;
        auto op = finishRoot(fbb, CreateOp(fbb));
        // Op defaults to NHWC while Blob, in the next block, defaults to NCHW. The same format
        // value can therefore be stored in one table and omitted in the other.
        EXPECT_EQ(op->defaultFormat(), KVX_DATA_FORMAT_NHWC);
        EXPECT_EQ(op->type(), OpType_AbsVal);
        EXPECT_EQ(op->param_type(), OpParameter_NONE);
        EXPECT_EQ(op->param(), nullptr);
        EXPECT_EQ(op->name(), nullptr);
        EXPECT_EQ(op->inputIndexes(), nullptr);
    }
    {
        flatbuffers::FlatBufferBuilder fbb;
        auto blob = finishRoot(fbb, CreateBlob(fbb));
        EXPECT_EQ(blob->dataType(), DataType_FLOAT);
        EXPECT_EQ(blob->dataFormat(), KVX_DATA_FORMAT_NCHW);
        EXPECT_EQ(blob->float32s(), nullptr);
        EXPECT_EQ(blob->external(), nullptr);
    }
    {
        flatbuffers::FlatBufferBuilder fbb;
        auto quant = finishRoot(fbb, CreateTensorQuantInfo(fbb));
        EXPECT_EQ(quant->scale(), 0.0f);
        EXPECT_EQ(quant->zero(), 0.0f);
        // The range defaults are not zero, so an absent min or max still gives -128 to 127.
        EXPECT_EQ(quant->min(), -128.0f);
        EXPECT_EQ(quant->max(), 127.0f);
    }
    {
        flatbuffers::FlatBufferBuilder fbb;
        auto net = finishRoot(fbb, CreateNet(fbb));
        EXPECT_EQ(net->usage(), NetUsage_NORMAL);
        EXPECT_EQ(net->info(), nullptr);
        EXPECT_EQ(net->bizCode(), nullptr);
        EXPECT_EQ(net->uuid(), nullptr);
    }
}

TEST(RootTables, OpRecordPacksOnlyWhatDiffersFromDefaults) {
    OpT record;
    EXPECT_EQ(record.defaultFormat, KVX_DATA_FORMAT_NHWC);
    EXPECT_EQ(record.param.type, OpParameter_NONE);
    flatbuffers::FlatBufferBuilder fbb;
    auto op = packRoot(fbb, record);
    EXPECT_FALSE(hasField(op, Op::VT_DEFAULTFORMAT));
    EXPECT_FALSE(hasField(op, Op::VT_TYPE));
    EXPECT_FALSE(hasField(op, Op::VT_PARAM_TYPE));
    EXPECT_EQ(op->name(), nullptr);           // empty text: no string
    EXPECT_EQ(op->inputIndexes(), nullptr);   // empty array: no vector, not an empty one
    EXPECT_EQ(op->outputIndexes(), nullptr);
    EXPECT_EQ(op->defaultFormat(), KVX_DATA_FORMAT_NHWC);

    // A missing name unpacks to an empty string, so absent and empty text cannot be told apart in
    // a record.
    std::unique_ptr<OpT> unpacked(op->UnPack());
    EXPECT_EQ(unpacked->defaultFormat, KVX_DATA_FORMAT_NHWC);
    EXPECT_TRUE(unpacked->name.empty());
}

// Follows one op through two generations of buffers. The first holds an int32 blob; the unpacked
// record is then edited and packed again, and the second buffer must show the edits along with
// everything left alone.
TEST(RootTables, OpRoundTripWithBlobParameter) {
    OpT record;
    record.name = "weights";
    record.type = OpType_Const;
    record.defaultFormat = KVX_DATA_FORMAT_NCHW;
    record.outputIndexes = {3};
    record.externalPath = "/data/w.bin";
    BlobT blob;
    blob.dims = {2, 3};
    blob.dataType = DataType_INT32;
    blob.int32s = {1, -2, 3, -4, 5, -6};
    // The first value, 1 shifted left by 40, does not fit in 32 bits, so it shows that the whole
    // path keeps 64-bit integers.
    blob.external = {int64_t(1) << 40, 24};
    // The union takes its tag from the record's type, so param.type is not set by hand. The local
    // blob is moved from and not used again.
    record.param.Set(std::move(blob));

    flatbuffers::FlatBufferBuilder fbb;
    auto op = packRoot(fbb, record);
    ASSERT_EQ(op->param_type(), OpParameter_Blob);
    EXPECT_TRUE(hasField(op, Op::VT_DEFAULTFORMAT)); // NCHW differs from the NHWC default
    // The typed accessor compares the tag first and returns null for a member that is not the
    // stored one.
    EXPECT_EQ(op->param_as_Convolution2DParam(), nullptr);
    auto b = op->param_as_Blob();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->int32s()->Get(5), -6);
    EXPECT_EQ(b->external()->Get(0), int64_t(1) << 40);
    // The blob was left at NCHW, its own default, so the field is absent here even though the op's
    // NCHW is stored.
    EXPECT_FALSE(hasField(b, Blob::VT_DATAFORMAT));

    // Unpack, change, pack again.
    std::unique_ptr<OpT> again(op->UnPack());
    ASSERT_NE(again->param.AsBlob(), nullptr);
    EXPECT_EQ(again->param.AsConvolution2DParam(), nullptr);
    again->param.AsBlob()->float32s = {0.5f};
    // Returning to the default type removes the field from the next buffer. It does not clear
    // int32s, so the six integers are still there beside the new float.
    again->param.AsBlob()->dataType = DataType_FLOAT;
    again->name.clear();
    // The first builder already holds a finished buffer that op and b point into, so the second
    // version goes into its own.
    flatbuffers::FlatBufferBuilder fbb2;
    auto op2 = packRoot(fbb2, *again);
    EXPECT_EQ(op2->name(), nullptr);
    EXPECT_STREQ(op2->externalPath()->c_str(), "/data/w.bin");
    EXPECT_EQ(op2->type(), OpType_Const);
    EXPECT_EQ(op2->defaultFormat(), KVX_DATA_FORMAT_NCHW);
    auto b2 = op2->param_as_Blob();
    ASSERT_NE(b2, nullptr);
    EXPECT_FALSE(hasField(b2, Blob::VT_DATATYPE));
    EXPECT_EQ(b2->float32s()->Get(0), 0.5f);
    EXPECT_EQ(b2->int32s()->size(), 6u);
    EXPECT_EQ(b2->dims()->Get(1), 3);
}

// The tag and the table are separate fields, so a buffer can hold one without the other. Both
// halves check that readers get null and that unpacking creates no record.
TEST(OpParameterUnion, TagWithoutTableAndTableWithoutTag) {
    // A tag without a table is valid: it unpacks to the tag and no record.
    {
        flatbuffers::FlatBufferBuilder fbb;
        auto op = finishRoot(fbb, CreateOp(fbb, 0, OpParameter_Convolution2DParam));
        EXPECT_EQ(op->param_type(), OpParameter_Convolution2DParam);
        EXPECT_EQ(op->param(), nullptr);
        EXPECT_EQ(op->param_as_Convolution2DParam(), nullptr);
        std::unique_ptr<OpT> unpacked(op->UnPack());
        EXPECT_EQ(unpacked->param.type, OpParameter_Convolution2DParam);
        EXPECT_EQ(unpacked->param.value, nullptr);
        EXPECT_EQ(unpacked->param.AsConvolution2DParam(), nullptr);
    }
    // Tag 0 with a stored offset: no typed accessor and no unpacking sees it.
    {
        flatbuffers::FlatBufferBuilder fbb;
        // The blob has to be complete before OpBuilder starts the op, because tables cannot be
        // built inside each other.
        auto blob = CreateBlob(fbb, fbb.CreateVector(std::vector<int32_t>{1}));
        OpBuilder builder(fbb);
        // add_param_type is left out on purpose for this case, so the tag reads as its default,
        // NONE.
        builder.add_param(blob.Union());
        auto op = finishRoot(fbb, builder.Finish());
        EXPECT_EQ(op->param_type(), OpParameter_NONE);
        EXPECT_EQ(op->param_as_Blob(), nullptr);
        std::unique_ptr<OpT> unpacked(op->UnPack());
        EXPECT_EQ(unpacked->param.type, OpParameter_NONE);
        EXPECT_EQ(unpacked->param.value, nullptr);
    }
}

// The generated union packer dereferences the member record without a null
// check, so a record unpacked from an op that has a tag but no table cannot be
// packed again. Enabled once packing guards the null member.
TEST(OpParameterUnion, TagWithoutValuePacksAndCopiesAsTagOnly) {
    OpT record;
    record.param.type = OpParameter_Convolution2DParam;
    flatbuffers::FlatBufferBuilder fbb;
    auto op = packRoot(fbb, record);
    EXPECT_EQ(op->param_type(), OpParameter_Convolution2DParam);
    EXPECT_EQ(op->param(), nullptr);
    OpParameterUnion copy(record.param);
    EXPECT_EQ(OpParameter_Convolution2DParam, copy.type);
    EXPECT_EQ(nullptr, copy.value);
}

// The static UnPack is handed a real Blob table each time, so the null results come from the tag
// alone. The second part takes a union from empty to filled and back.
TEST(OpParameterUnion, UnknownTagsUnpackAndPackToNothing) {
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(CreateBlob(fbb));
    const void* table = flatbuffers::GetRoot<Blob>(fbb.GetBufferPointer());
    EXPECT_EQ(OpParameterUnion::UnPack(table, OpParameter_NONE, nullptr), nullptr);
    EXPECT_EQ(OpParameterUnion::UnPack(table, static_cast<OpParameter>(200), nullptr), nullptr);
    EXPECT_EQ(OpParameterUnion::UnPack(table, static_cast<OpParameter>(99), nullptr), nullptr);

    OpParameterUnion u;
    flatbuffers::FlatBufferBuilder out;
    // An empty union packs to a null offset, which a parent table treats as a field that is not
    // there.
    EXPECT_TRUE(u.Pack(out).IsNull());
    u.Reset(); // tag 0: only clears
    EXPECT_EQ(u.type, OpParameter_NONE);
    EXPECT_EQ(u.value, nullptr);

    u.Set(BlobT());
    ASSERT_NE(u.AsBlob(), nullptr);
    // Only the offset is checked, so the out builder is never finished.
    EXPECT_FALSE(u.Pack(out).IsNull());
    // With a member set, Reset has to drop the record and put the tag back to NONE, leaving the
    // union as it was when new.
    u.Reset();
    EXPECT_EQ(u.type, OpParameter_NONE);
    EXPECT_EQ(u.value, nullptr);
}

// The op type and the parameter tag are independent. The type says convolution, but the accessors
// follow the tag, so code that picks a parameter from the op type must be ready for null.
TEST(RootTables, ConvolutionOpWithAnotherMemberReadsNoConvolution) {
    flatbuffers::FlatBufferBuilder fbb;
    auto pool = CreatePoolingParam(fbb);
    auto op = finishRoot(fbb, CreateOp(fbb, 0, OpParameter_PoolingParam, pool.Union(), 0, 0, OpType_Convolution));
    EXPECT_EQ(op->param_as_Convolution2DParam(), nullptr);
    EXPECT_NE(op->param_as_PoolingParam(), nullptr);
}

// Covers both sides of a non-zero default. The untouched record stores neither min nor max, while
// the changed one has to keep -127 and 0 apart from the defaults.
TEST(RootTables, TensorQuantInfoRangeDefaultsAreNotWritten) {
    TensorQuantInfoT record;
    EXPECT_EQ(record.min, -128.0f);
    EXPECT_EQ(record.max, 127.0f);
    record.scale = 0.25f;
    flatbuffers::FlatBufferBuilder fbb;
    auto quant = packRoot(fbb, record);
    EXPECT_FALSE(hasField(quant, TensorQuantInfo::VT_MIN));
    EXPECT_FALSE(hasField(quant, TensorQuantInfo::VT_MAX));
    EXPECT_FALSE(hasField(quant, TensorQuantInfo::VT_ZERO));
    EXPECT_TRUE(hasField(quant, TensorQuantInfo::VT_SCALE));

    record.min = -127.0f;
    record.max = 0.0f; // differs from 127, so written even though it is zero
    record.reserved4 = 9;
    flatbuffers::FlatBufferBuilder fbb2;
    // packRoot returns a pointer into fbb2, and UnPack copies from it into a record that no longer
    // depends on the builder.
    std::unique_ptr<TensorQuantInfoT> back(packRoot(fbb2, record)->UnPack());
    EXPECT_EQ(back->min, -127.0f);
    EXPECT_EQ(back->max, 0.0f);
    EXPECT_EQ(back->reserved4, 9);
    EXPECT_EQ(back->scale, 0.25f);
}

// Unpacking into a record that already has content is not a full reset. dims shrinks from five
// entries to the three in the table, while float32s has no counterpart there and keeps its two
// values.
TEST(RootTables, UnpackReplacesPresentAndKeepsAbsentArrays) {
    BlobT source;
    source.dims = {7, 8, 9};
    flatbuffers::FlatBufferBuilder fbb;
    auto blob = packRoot(fbb, source);

    BlobT target;
    target.dims = {1, 2, 3, 4, 5};
    target.float32s = {1.f, 2.f};
    target.dataType = DataType_INT8;
    // The packed blob never stored dataType, yet the INT8 set above is overwritten, because the
    // accessor's default FLOAT is assigned.
    blob->UnPackTo(&target);
    EXPECT_EQ(target.dims, (std::vector<int32_t>{7, 8, 9}));
    EXPECT_EQ(target.float32s.size(), 2u);        // absent in the table: left as it was
    EXPECT_EQ(target.dataType, DataType_FLOAT);   // scalars always assigned
}

// Exercises nested ownership: the info owns its blob, its quantisation record and a vector of
// regions, and each region owns two views. Packing walks down this tree and unpacking rebuilds it.
TEST(RootTables, TensorInfoRoundTripWithRegions) {
    TensorInfoT record;
    record.index = 4;
    record.name = "feature";
    record.blob.reset(new BlobT);
    record.blob->dims = {1, 8, 4, 4};
    record.blob->dataFormat = KVX_DATA_FORMAT_NC4HW4;
    record.blob->dataType = DataType_INT8;
    // The two regions differ so that a swap would show: i = 0 gives origin 1 and source offset 0,
    // and i = 1 gives origin 2 and source offset 64.
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<TensorRegionT> region(new TensorRegionT);
        region->origin = i + 1;
        region->size = {1, 4, 16};
        region->src.reset(new TensorViewT);
        region->src->offset = 64 * i;
        region->src->stride = {64, 16, 1};
        // The destination offset is left alone and must read as 0, apart from the source's 64.
        region->dst.reset(new TensorViewT);
        region->dst->stride = {64, 16, 1};
        // Regions are held by unique_ptr, so they have to be moved into the vector.
        record.regions.push_back(std::move(region));
    }
    record.quantInfo.reset(new TensorQuantInfoT);
    record.quantInfo->scale = 0.5f;

    flatbuffers::FlatBufferBuilder fbb;
    auto info = packRoot(fbb, record);
    ASSERT_EQ(info->regions()->size(), 2u);
    auto r1 = info->regions()->Get(1);
    EXPECT_EQ(r1->origin(), 2);
    EXPECT_EQ(r1->src()->offset(), 64);
    EXPECT_EQ(r1->dst()->offset(), 0);
    EXPECT_EQ(r1->size()->Get(2), 16);
    EXPECT_EQ(info->blob()->dataFormat(), KVX_DATA_FORMAT_NC4HW4);

    std::unique_ptr<TensorInfoT> back(info->UnPack());
    // Removes the region with origin 2 from the record only. The first buffer still holds two
    // regions, and the one left at index 0 is edited next.
    back->regions.pop_back();
    back->regions[0]->dst->offset = 5;
    flatbuffers::FlatBufferBuilder fbb2;
    auto info2 = packRoot(fbb2, *back);
    ASSERT_EQ(info2->regions()->size(), 1u);
    EXPECT_EQ(info2->regions()->Get(0)->dst()->offset(), 5);
    EXPECT_EQ(info2->index(), 4);
    EXPECT_STREQ(info2->name()->c_str(), "feature");
    EXPECT_EQ(info2->quantInfo()->scale(), 0.5f);
    EXPECT_EQ(info2->blob()->dataType(), DataType_INT8);
}
