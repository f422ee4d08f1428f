/*
 * Pins the FlatBuffers layout of the convolution tables at compile time and checks at run time
 * that their values survive the trip between record and buffer. Data goes from a record (the
 * structs ending in T) through packRoot or a Create call into a builder, is read in place through
 * the generated accessors, and in several tests is unpacked into a record again. Table pointers
 * refer to the builder's own memory, so the builder must outlive them and stay unmodified
 * meanwhile. A finished builder takes no second root, which is why some tests declare two.
 */
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "KVX_generated.h"

using namespace VostraKVX;

namespace {

// Tells whether a field is physically stored. The accessors cannot show this, because they return
// the default for an absent field. Generated tables derive privately from flatbuffers::Table, so
// CheckField is out of reach without the reinterpret_cast.
template <typename T>
bool hasField(const T* table, flatbuffers::voffset_t field) {
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

template <typename RecordT>
const typename RecordT::TableType* packRoot(flatbuffers::FlatBufferBuilder& fbb, const RecordT& record) {
    // Pack writes the nested objects first and returns the root's offset. Finish must run before
    // GetBufferPointer, which asserts on an unfinished buffer.
    fbb.Finish(RecordT::TableType::Pack(fbb, &record));
    return flatbuffers::GetRoot<typename RecordT::TableType>(fbb.GetBufferPointer());
}

std::unique_ptr<AttributeT> intAttribute(const char* key, int value) {
    std::unique_ptr<AttributeT> a(new AttributeT);
    a->key = key;
    a->intValue = value;
    return a;
}

} // namespace

// A VT_ constant is a vtable position, 4 + 2 * field id: 20 means id 8 and 36 means id 16.
// Inserting or reordering fields ahead of these would shift them and make existing buffers read
// the wrong slots, so the build stops instead.
static_assert(Convolution2DCommon::VT_PADMODE == 20 && Convolution2DCommon::VT_GROUP == 22 &&
                  Convolution2DCommon::VT_HASOUTPUTSHAPE == 36,
              "Convolution2DCommon");
static_assert(Convolution2DParam::VT_COMMON == 4 && Convolution2DParam::VT_EXTERNAL == 16, "Convolution2DParam");
static_assert(WeightQuantParam::VT_ENCODING == 8 && WeightQuantParam::VT_DENSEINDEXES == 30, "WeightQuantParam");
static_assert(SparseParam::VT_ARGS == 6, "SparseParam");
static_assert(Convolution3DCommon::VT_PADMODE == 12 && Convolution3DCommon::VT_RESERVED11 == 26, "Convolution3DCommon");
static_assert(Convolution3DParam::VT_RESERVED3 == 10, "Convolution3DParam");
static_assert(sizeof(PadMode) == 1, "PadMode is a byte field");

TEST(ConvolutionTables, EmptyCommonIsUnitWindow) {
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(CreateConvolution2DCommon(fbb));
    auto c = flatbuffers::GetRoot<Convolution2DCommon>(fbb.GetBufferPointer());
    EXPECT_EQ(c->padX(), 0);
    EXPECT_EQ(c->padY(), 0);
    EXPECT_EQ(c->kernelX(), 1);
    EXPECT_EQ(c->kernelY(), 1);
    EXPECT_EQ(c->strideX(), 1);
    EXPECT_EQ(c->strideY(), 1);
    EXPECT_EQ(c->dilateX(), 1);
    EXPECT_EQ(c->dilateY(), 1);
    EXPECT_EQ(c->padMode(), PadMode_EXPLICIT);
    EXPECT_EQ(c->group(), 1);
    EXPECT_EQ(c->outputCount(), 0);
    EXPECT_EQ(c->inputCount(), 0);
    EXPECT_FALSE(c->relu() || c->relu6() || c->hasOutputShape());
    // An absent vector reads as null, not as an empty vector, so callers have to test the pointer
    // before using it.
    EXPECT_EQ(c->pads(), nullptr);

    Convolution2DCommonT record;
    // The record's initializers have to agree with the accessor defaults above. Pack omits a value
    // only when it equals the schema default, so a mismatch would show up as a stored field below.
    EXPECT_EQ(record.kernelX, 1);
    EXPECT_EQ(record.dilateY, 1);
    EXPECT_EQ(record.group, 1);
    EXPECT_EQ(record.padMode, PadMode_EXPLICIT);

    // A record at its defaults writes no scalar at all.
    flatbuffers::FlatBufferBuilder fbb2;
    auto packed = packRoot(fbb2, record);
    for (auto vt : {Convolution2DCommon::VT_KERNELX, Convolution2DCommon::VT_GROUP, Convolution2DCommon::VT_PADMODE}) {
        EXPECT_FALSE(hasField(packed, vt)) << vt;
    }
}

TEST(ConvolutionTables, Common3DReservedDefaultAndPadModeSign) {
    Convolution3DCommonT record;
    EXPECT_EQ(record.reserved9, 1);
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(CreateConvolution3DCommon(fbb));
    EXPECT_EQ(flatbuffers::GetRoot<Convolution3DCommon>(fbb.GetBufferPointer())->reserved9(), 1);

    // The byte is signed: a stray value reads back as itself, not as 255.
    flatbuffers::FlatBufferBuilder fbb2;
    Convolution2DCommonBuilder builder(fbb2);
    // The builder opened the table in its constructor. It stays open until builder.Finish(), and
    // no string, vector or other table may be created in between.
    builder.add_padMode(static_cast<PadMode>(-1));
    fbb2.Finish(builder.Finish());
    std::unique_ptr<Convolution2DCommonT> back(
        flatbuffers::GetRoot<Convolution2DCommon>(fbb2.GetBufferPointer())->UnPack());
    EXPECT_EQ(static_cast<int>(back->padMode), -1);
}

TEST(ConvolutionTables, Convolution2DParamRoundTrip) {
    Convolution2DParamT record;
    record.common.reset(new Convolution2DCommonT);
    record.common->kernelX = 3;
    record.common->kernelY = 3;
    record.common->padMode = PadMode_SAME;
    record.common->outputCount = 2;
    record.common->pads = {1, 1, 1, 1};
    record.common->relu6 = true;
    record.bias = {0.5f, -0.5f};
    record.quantizedWeights.reset(new WeightQuantParamT);
    record.quantizedWeights->encodedWeights = {-128, 0, 127};
    record.quantizedWeights->scales = {0.1f, 0.2f};
    record.quantizedWeights->encoding = WeightEncoding_INT8;
    // 4000000000 is above the int32 maximum of 2147483647, so this entry shows that the indexes
    // are read back as unsigned.
    record.quantizedWeights->denseIndexes = {0u, 4000000000u};
    record.quantizedWeights->keepInt8 = true;
    record.int8Weights.reset(new Int8QuantParamT);
    record.int8Weights->zeroPoint = -3;
    record.sparse.reset(new SparseParamT);
    // LookupByKey below is a binary search and needs ascending keys. Pack keeps the order of the
    // record, and "NNZElement" sorts before "blockNumber" because 'N' is 78 and 'b' is 98.
    // Swapping the two pushes could make the lookup return null.
    record.sparse->args.push_back(intAttribute("NNZElement", 7));
    record.sparse->args.push_back(intAttribute("blockNumber", 2));
    // 5 << 33 is 42949672960, which needs more than 32 bits, so a truncated entry would be
    // noticed.
    record.external = {int64_t(5) << 33, 72, 8};

    flatbuffers::FlatBufferBuilder fbb;
    auto p = packRoot(fbb, record);
    ASSERT_NE(p->common(), nullptr);
    EXPECT_EQ(p->common()->padMode(), PadMode_SAME);
    EXPECT_EQ(p->common()->pads()->size(), 4u);
    // The record's weight list was left empty, and Pack writes no vector for an empty list.
    EXPECT_EQ(p->weight(), nullptr);
    EXPECT_EQ(p->quantizedWeights()->encodedWeights()->Get(0), -128);
    EXPECT_EQ(p->quantizedWeights()->denseIndexes()->Get(1), 4000000000u);
    EXPECT_EQ(p->quantizedWeights()->scaleMultiplier(), 0.0f);
    EXPECT_EQ(p->int8Weights()->zeroPoint(), -3);
    EXPECT_EQ(p->int8Weights()->clampMax(), 127);
    EXPECT_EQ(p->sparse()->args()->LookupByKey("blockNumber")->intValue(), 2);
    EXPECT_EQ(p->external()->Get(0), int64_t(5) << 33);

    // Loading external weights: unpack, fill, pack into a fresh buffer.
    std::unique_ptr<Convolution2DParamT> loaded(p->UnPack());
    // 18 matches the 3 x 3 kernel times the output count of 2. The unpacked record is a deep copy,
    // so this edit leaves the first buffer unchanged.
    loaded->weight.assign(18, 0.25f);
    // A null child pointer makes Pack omit the sub-table, just as a cleared list omits its vector.
    loaded->quantizedWeights.reset();
    loaded->external.clear();
    flatbuffers::FlatBufferBuilder fbb2;
    auto p2 = packRoot(fbb2, *loaded);
    EXPECT_EQ(p2->weight()->size(), 18u);
    EXPECT_EQ(p2->quantizedWeights(), nullptr);
    EXPECT_EQ(p2->external(), nullptr);
    // Bias, common, sparse and int8Weights were not touched after unpacking, so they have to come
    // through the second pack unchanged.
    EXPECT_EQ(p2->bias()->Get(1), -0.5f);
    EXPECT_EQ(p2->common()->kernelY(), 3);
    EXPECT_TRUE(p2->common()->relu6());
    EXPECT_EQ(p2->sparse()->args()->size(), 2u);
    EXPECT_EQ(p2->int8Weights()->zeroPoint(), -3);
}

TEST(ConvolutionTables, Convolution3DParamRoundTripAsUnionMember) {
    OpT op;
    // The operator type and the union's tag are separate fields. This line sets only the first;
    // Set below derives the tag from the type of the record it receives.
    op.type = OpType_ConvTranspose3D;
    Convolution3DParamT conv;
    conv.common.reset(new Convolution3DCommonT);
    conv.common->kernels = {3, 3, 3};
    conv.common->pads = {0, 1, 1, 1, 0, 0};
    conv.common->outPads = {1, 0, 0};
    conv.common->outputCount = 4;
    conv.reserved3 = {-1};
    // The record owns its common part through a unique_ptr, so it is moved into the union. conv
    // must not be read afterwards.
    op.param.Set(std::move(conv));

    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(Op::Pack(fbb, &op));
    auto read = flatbuffers::GetRoot<Op>(fbb.GetBufferPointer());
    EXPECT_EQ(read->param_type(), OpParameter_Convolution3DParam);
    // The typed accessor compares the stored tag first and returns null on a mismatch, hence the
    // check before p is used.
    auto p = read->param_as_Convolution3DParam();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->common()->pads()->size(), 6u);
    EXPECT_EQ(p->common()->outPads()->Get(0), 1);
    EXPECT_EQ(p->common()->reserved9(), 1);
    // reserved9 reads as 1 although nothing was stored, because the record held the schema
    // default.
    EXPECT_FALSE(hasField(p->common(), Convolution3DCommon::VT_RESERVED9));
    EXPECT_EQ(p->reserved3()->Get(0), -1);

    std::unique_ptr<OpT> back(read->UnPack());
    // c points into the union owned by back and is valid only as long as back is.
    auto c = back->param.AsConvolution3DParam();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->common->outputCount, 4);
    // The strides list was never filled, so it is absent from the buffer and unpacks to an empty
    // vector.
    EXPECT_EQ(c->common->strides.size(), 0u);
}
