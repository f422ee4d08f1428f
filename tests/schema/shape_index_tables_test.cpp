/*
 * Checks the parameter tables that describe shapes, axes, slicing, padding and data layout. A
 * typed test covers the default record of each listed table, and the others look at non-zero
 * defaults, enum codes, slice masks and nested blobs. Records or builder lambdas fill a
 * RootBuffer, and the results are read from its table or from a record made by UnPack. Enum values
 * are often compared as plain integers so that the stored code is pinned and not only the name.
 * The tables keep what they are given and work out no shapes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "KVX_generated.h"
#include "param_table_helpers.hpp"

using namespace VostraKVX;
using SchemaTest::RootBuffer;

namespace {

// A stateless fixture whose only job is to carry the table type into the typed test.
template <typename T>
class ShapeIndexTableDefaults : public ::testing::Test {};
using ShapeIndexTables =
    ::testing::Types<AxisParam, InputParam, ReshapeParam, FlattenParam, SqueezeParam, PackParam, SliceParam,
                     StridedSliceParam, CropParam, SpaceBatchParam, DepthToSpaceParam, PaddingParam,
                     ConvertTensorParam>;
TYPED_TEST_SUITE(ShapeIndexTableDefaults, ShapeIndexTables);

TYPED_TEST(ShapeIndexTableDefaults, DefaultRecordPacksToEmptyTable) {
    SchemaTest::expectDefaultRecordPacksEmpty<TypeParam>();
}

// The input layout and the crop axis both default to 2, so for them a missing field does not mean
// zero. Tables and fresh records are both checked, since packing relies on the two agreeing.
TEST(ShapeIndexTables, AbsentFieldsReadTheirDefaults) {
    auto input = RootBuffer<InputParam>::empty();
    EXPECT_EQ(input.table()->dims(), nullptr);
    EXPECT_EQ(static_cast<int>(input.table()->dataType()), 1);
    EXPECT_EQ(static_cast<int>(input.table()->dataFormat()), 2);
    InputParamT inputRecord;
    EXPECT_EQ(static_cast<int>(inputRecord.dataType), 1);
    EXPECT_EQ(static_cast<int>(inputRecord.dataFormat), 2);

    auto crop = RootBuffer<CropParam>::empty();
    EXPECT_EQ(crop.table()->axis(), 2);
    EXPECT_EQ(crop.table()->offset(), nullptr);
    EXPECT_EQ(CropParamT().axis, 2);

    auto flatten = RootBuffer<FlattenParam>::empty();
    EXPECT_EQ(flatten.table()->axis(), 0);
    EXPECT_EQ(flatten.table()->endAxis(), 0);
    // Here the empty buffer is a temporary. It lasts until the whole expression has been
    // evaluated, so the table can still be read.
    EXPECT_EQ(static_cast<int>(RootBuffer<ReshapeParam>::empty().table()->dimType()), 0);
}

// Files hold these numbers and not the names, so reordering an enum would change the meaning of
// existing data.
TEST(ShapeIndexTables, EnumerationCodes) {
    EXPECT_EQ(static_cast<int>(DepthToSpaceMode_DCR), 0);
    EXPECT_EQ(static_cast<int>(DepthToSpaceMode_CRD), 1);
    EXPECT_EQ(static_cast<int>(PadValueMode_CONSTANT), 0);
    EXPECT_EQ(static_cast<int>(PadValueMode_REFLECT), 1);
    EXPECT_EQ(static_cast<int>(PadValueMode_SYMMETRIC), 2);
}

// NCHW is 0, yet not this field's default, so declaring an NCHW input must store it.
TEST(ShapeIndexTables, InputLayoutIsStoredUnlessNC4HW4) {
    InputParamT record;
    // The -1 is stored like any other extent and comes back unchanged from the round trip.
    record.dims = {-1, 3, 224, 224};
    record.dataFormat = KVX_DATA_FORMAT_NCHW;
    RootBuffer<InputParam> nchw(record);
    ASSERT_TRUE(nchw.verifies());
    EXPECT_TRUE(nchw.has(InputParam::VT_DATAFORMAT));
    EXPECT_EQ(static_cast<int>(nchw.table()->dataFormat()), 0);
    EXPECT_FALSE(nchw.has(InputParam::VT_DATATYPE));

    std::unique_ptr<InputParamT> back(nchw.table()->UnPack());
    EXPECT_EQ(back->dims, (std::vector<int32_t>{-1, 3, 224, 224}));
    // NC4HW4 is the default with code 2, so this edit makes the field vanish from the next buffer
    // while the accessor still returns 2. The data type does the opposite and is now stored as 3.
    back->dataFormat = KVX_DATA_FORMAT_NC4HW4;
    back->dataType = DataType_INT32;
    RootBuffer<InputParam> again(*back);
    EXPECT_FALSE(again.has(InputParam::VT_DATAFORMAT));
    EXPECT_EQ(static_cast<int>(again.table()->dataFormat()), 2);
    EXPECT_EQ(static_cast<int>(again.table()->dataType()), 3);
}

// Gives each mask a different value, so that two fields swapped during packing or unpacking would
// be noticed.
TEST(ShapeIndexTables, StridedSliceKeepsEveryMask) {
    RootBuffer<StridedSliceParam> original([](flatbuffers::FlatBufferBuilder& b) {
        // Two ellipsis bits: the format takes them, shape inference refuses.
        return CreateStridedSliceParam(b, 0, 0, 1, 2, 6, 8, 16, 1);
    });
    ASSERT_TRUE(original.verifies());
    std::unique_ptr<StridedSliceParamT> record(original.table()->UnPack());
    EXPECT_EQ(record->beginMask, 1);
    EXPECT_EQ(record->endMask, 2);
    EXPECT_EQ(record->ellipsisMask, 6);
    EXPECT_EQ(record->newAxisMask, 8);
    EXPECT_EQ(record->shrinkAxisMask, 16);
    EXPECT_EQ(record->fromType, 1);

    record->fromType = 0;
    // All bits set is stored as a negative number and has to come back with its sign.
    record->shrinkAxisMask = -1;
    RootBuffer<StridedSliceParam> repacked(*record);
    EXPECT_FALSE(repacked.has(StridedSliceParam::VT_FROMTYPE));
    EXPECT_EQ(repacked.table()->shrinkAxisMask(), -1);
    EXPECT_EQ(repacked.table()->ellipsisMask(), 6);
    // The five masks 1, 2, 6, 8 and -1 are still non-zero and are counted. fromType went back to 0
    // and is not.
    EXPECT_EQ(repacked.storedFields(), 5);
}

// Both blobs are optional and owned by the record. After the round trip one is dropped and the
// other changed, and neither edit may affect the other.
TEST(ShapeIndexTables, SpaceBatchOwnsNestedBlobs) {
    SpaceBatchParamT record;
    record.blockShape.reset(new BlobT);
    record.blockShape->dims = {2};
    record.blockShape->dataType = DataType_INT32;
    record.blockShape->int32s = {2, 2};
    record.padding.reset(new BlobT);
    record.padding->dims = {2, 2};
    record.padding->dataType = DataType_INT32;
    // Four values for the 2 by 2 dims. Index 3 is the last of them, so reading 1 there shows that
    // the whole array arrived.
    record.padding->int32s = {0, 1, 0, 1};
    RootBuffer<SpaceBatchParam> buffer(record);
    ASSERT_TRUE(buffer.verifies());
    auto t = buffer.table();
    ASSERT_NE(t->blockShape(), nullptr);
    ASSERT_NE(t->blockShape()->int32s(), nullptr);
    EXPECT_EQ(t->blockShape()->int32s()->size(), 2u);
    EXPECT_EQ(t->padding()->int32s()->Get(3), 1);

    std::unique_ptr<SpaceBatchParamT> back(t->UnPack());
    // A null pointer packs as an absent table, so the accessor below returns null and not an empty
    // blob.
    back->padding.reset();
    back->blockShape->int32s = {3, 3};
    RootBuffer<SpaceBatchParam> again(*back);
    EXPECT_EQ(again.table()->padding(), nullptr);
    EXPECT_EQ(again.table()->blockShape()->int32s()->Get(0), 3);
}

// Takes one or two telling values through each small table. Some are read straight from the buffer
// and others after UnPack, so both ways of reading are covered.
TEST(ShapeIndexTables, SmallTablesRoundTrip) {
    SliceParamT slice;
    slice.axis = 1;
    slice.slicePoints = {2, 5};
    slice.sliceMode = 4;
    RootBuffer<SliceParam> sliceBuffer(slice);
    std::unique_ptr<SliceParamT> sliceBack(sliceBuffer.table()->UnPack());
    EXPECT_EQ(sliceBack->slicePoints, slice.slicePoints);
    EXPECT_EQ(sliceBack->sliceMode, 4);

    DepthToSpaceParamT d2s;
    d2s.blockSize = 2;
    // CRD has code 1. DCR is 0 and would read the same as an absent field, which would prove
    // nothing about storage.
    d2s.mode = DepthToSpaceMode_CRD;
    RootBuffer<DepthToSpaceParam> d2sBuffer(d2s);
    EXPECT_EQ(d2sBuffer.table()->mode(), DepthToSpaceMode_CRD);
    EXPECT_EQ(d2sBuffer.table()->blockSize(), 2);

    PaddingParamT pad;
    pad.mode = PadValueMode_SYMMETRIC;
    EXPECT_EQ(RootBuffer<PaddingParam>(pad).table()->mode(), PadValueMode_SYMMETRIC);

    ConvertTensorParamT convert;
    convert.dest = KVX_DATA_FORMAT_NHWC;
    RootBuffer<ConvertTensorParam> convertBuffer(convert);
    EXPECT_EQ(static_cast<int>(convertBuffer.table()->dest()), 1);
    EXPECT_FALSE(convertBuffer.has(ConvertTensorParam::VT_RESERVED0));

    ReshapeParamT reshape;
    // Both 0 and -1 must come back exactly as written, because packing does not resolve them into
    // real extents.
    reshape.dims = {0, -1};
    reshape.dimType = KVX_DATA_FORMAT_NHWC;
    std::unique_ptr<ReshapeParamT> reshapeBack(RootBuffer<ReshapeParam>(reshape).table()->UnPack());
    EXPECT_EQ(reshapeBack->dims, reshape.dims);
    EXPECT_EQ(static_cast<int>(reshapeBack->dimType), 1);

    PackParamT packRecord;
    // The negative axis is kept as it is and not turned into a positive index.
    packRecord.axis = -1;
    RootBuffer<PackParam> packBuffer(packRecord);
    EXPECT_EQ(packBuffer.table()->axis(), -1);
    EXPECT_FALSE(packBuffer.has(PackParam::VT_RESERVED0));
}

} // namespace
