/*
 * Checks how the detection parameter tables store, default and return their values. A typed suite
 * runs one shared check over five tables, and the remaining tests look at single tables in detail.
 * Most of them build a RootBuffer from a record or from a lambda that returns a table offset,
 * verify it, and then read the table in place or unpack it. The round trips edit the unpacked
 * record and pack it into a second buffer, which shows both that edits arrive and that untouched
 * fields survive. The last test reaches a table through the operator's parameter union.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "KVX_generated.h"
#include "param_table_helpers.hpp"

using namespace VostraKVX;
using SchemaTest::RootBuffer;

namespace {

// The fixture is empty because the work is done in the shared helper. Adding a table to the type
// list below is enough to have it covered, since gtest instantiates the typed test once per listed
// type.
template <typename T>
class DetectionTableDefaults : public ::testing::Test {};
using DetectionTables = ::testing::Types<DetectionOutputParam, PriorBoxParam, ProposalParam,
                                         DetectionPostProcessParam, ROIPoolingParam>;
TYPED_TEST_SUITE(DetectionTableDefaults, DetectionTables);

TYPED_TEST(DetectionTableDefaults, DefaultRecordPacksToEmptyTable) {
    SchemaTest::expectDefaultRecordPacksEmpty<TypeParam>();
}

TEST(DetectionTables, AbsentFieldsReadTheirDefaults) {
    auto output = RootBuffer<DetectionOutputParam>::empty();
    EXPECT_FLOAT_EQ(output.table()->objectnessScore(), 0.01f);
    EXPECT_EQ(output.table()->keepTopK(), 0);
    EXPECT_EQ(output.table()->classCount(), 0);

    auto roi = RootBuffer<ROIPoolingParam>::empty();
    // Neither this default nor the pool type's is zero, so an absent field cannot be taken to mean
    // 0 for this table.
    EXPECT_EQ(roi.table()->samplingRatio(), -1);
    EXPECT_EQ(roi.table()->poolType(), PoolType_AVEPOOL);
    EXPECT_FALSE(roi.table()->aligned());
    EXPECT_FALSE(roi.table()->outputGrad());

    auto prior = RootBuffer<PriorBoxParam>::empty();
    EXPECT_EQ(prior.table()->aspectRatios(), nullptr);
    EXPECT_FALSE(prior.table()->flip());

    // A fresh record has to start from the same values that the accessors report for absent
    // fields. Otherwise packing an untouched record would store fields and change what readers
    // see.
    ROIPoolingParamT record;
    EXPECT_EQ(record.samplingRatio, -1);
    EXPECT_EQ(record.poolType, PoolType_AVEPOOL);
    EXPECT_FLOAT_EQ(DetectionOutputParamT().objectnessScore, 0.01f);
}

// Buffers hold the number and not the name, so renumbering would change the meaning of files
// already written.
TEST(DetectionTables, PoolTypeValues) {
    EXPECT_EQ(static_cast<int>(PoolType_MAXPOOL), 0);
    EXPECT_EQ(static_cast<int>(PoolType_AVEPOOL), 1);
}

// MAXPOOL is 0 and yet differs from this table's default, so it must be stored.
TEST(DetectionTables, RoiPoolingStoresOnlyNonDefaults) {
    ROIPoolingParamT record;
    record.pooledWidth = 7;
    record.poolType = PoolType_MAXPOOL;
    // Assigning the default explicitly makes no difference: Pack compares values and cannot tell
    // that the field was set.
    record.samplingRatio = -1;
    RootBuffer<ROIPoolingParam> buffer(record);
    ASSERT_TRUE(buffer.verifies());
    EXPECT_TRUE(buffer.has(ROIPoolingParam::VT_POOLTYPE));
    EXPECT_TRUE(buffer.has(ROIPoolingParam::VT_POOLEDWIDTH));
    EXPECT_FALSE(buffer.has(ROIPoolingParam::VT_SAMPLINGRATIO));
    // The two stored fields are pooledWidth, 7, and poolType, 0 against a default of 1.
    EXPECT_EQ(buffer.storedFields(), 2);
    EXPECT_EQ(buffer.table()->poolType(), PoolType_MAXPOOL);
    EXPECT_EQ(buffer.table()->samplingRatio(), -1);
}

TEST(DetectionTables, PostProcessRoundTrip) {
    RootBuffer<DetectionPostProcessParam> original([](flatbuffers::FlatBufferBuilder& b) {
        // The Direct variant copies this local vector into the buffer before it opens the table,
        // so the vector may go out of scope when the lambda returns.
        std::vector<float> encoding{10.f, 10.f, 5.f, 5.f};
        return CreateDetectionPostProcessParamDirect(b, 10, 1, 100, 0.3f, 0.6f, 90, true, &encoding);
    });
    // Requesting regular suppression is refused by the execution, not by the format.
    ASSERT_TRUE(original.verifies());
    std::unique_ptr<DetectionPostProcessParamT> record(original.table()->UnPack());
    EXPECT_EQ(record->maxDetections, 10);
    EXPECT_EQ(record->detectionsPerClass, 100);
    EXPECT_TRUE(record->useRegularNMS);
    EXPECT_EQ(record->centerSizeEncoding, (std::vector<float>{10.f, 10.f, 5.f, 5.f}));

    record->maxDetections = 20;
    // 0 and false are the defaults of these two fields, so resetting them removes them from the
    // repacked table, as the last two checks confirm.
    record->detectionsPerClass = 0;
    record->useRegularNMS = false;
    record->centerSizeEncoding[3] = 2.5f;
    RootBuffer<DetectionPostProcessParam> repacked(*record);
    ASSERT_TRUE(repacked.verifies());
    auto t = repacked.table();
    EXPECT_EQ(t->maxDetections(), 20);
    // This and the next three values were not edited, so they show that unpacking and repacking
    // carries them over.
    EXPECT_EQ(t->maxClassesPerDetection(), 1);
    EXPECT_FLOAT_EQ(t->nmsScoreThreshold(), 0.3f);
    EXPECT_FLOAT_EQ(t->iouThreshold(), 0.6f);
    EXPECT_EQ(t->numClasses(), 90);
    ASSERT_NE(t->centerSizeEncoding(), nullptr);
    ASSERT_EQ(t->centerSizeEncoding()->size(), 4u);
    EXPECT_FLOAT_EQ(t->centerSizeEncoding()->Get(3), 2.5f);
    EXPECT_FALSE(repacked.has(DetectionPostProcessParam::VT_DETECTIONSPERCLASS));
    EXPECT_FALSE(repacked.has(DetectionPostProcessParam::VT_USEREGULARNMS));
}

TEST(DetectionTables, ProposalOwnsItsAnchorBlobs) {
    RootBuffer<ProposalParam> original([](flatbuffers::FlatBufferBuilder& b) {
        BlobT ratios;
        ratios.float32s = {0.5f, 1.f, 2.f};
        BlobT scales;
        scales.float32s = {8.f, 16.f};
        // Both blobs have to be complete before CreateProposalParam starts its table, because
        // FlatBuffers does not allow one table to be built inside another that is still open. Only
        // their offsets are passed on.
        auto r = Blob::Pack(b, &ratios);
        auto s = Blob::Pack(b, &scales);
        return CreateProposalParam(b, 16, 16, 6000, 300, 0.7f, 16, r, s);
    });
    ASSERT_TRUE(original.verifies());
    std::unique_ptr<ProposalParamT> record(original.table()->UnPack());
    ASSERT_NE(record->ratios, nullptr);
    ASSERT_NE(record->scales, nullptr);
    // The Create call stops after the scales offset, so this child stays absent and unpacks to a
    // null pointer.
    EXPECT_EQ(record->reserved8, nullptr);
    EXPECT_EQ(record->scales->float32s, (std::vector<float>{8.f, 16.f}));

    // The record owns its own copy of the blob, so its list can grow from two to three entries
    // without touching the original buffer.
    record->scales->float32s.push_back(32.f);
    record->preNmsTopN = 0;
    RootBuffer<ProposalParam> repacked(*record);
    ASSERT_TRUE(repacked.verifies());
    auto t = repacked.table();
    EXPECT_EQ(t->preNmsTopN(), 0);
    // The stored 6000 was replaced by the default 0, so the field disappears while its accessor
    // still returns 0.
    EXPECT_FALSE(repacked.has(ProposalParam::VT_PRENMSTOPN));
    EXPECT_EQ(t->afterNmsTopN(), 300);
    ASSERT_NE(t->scales(), nullptr);
    ASSERT_NE(t->scales()->float32s(), nullptr);
    EXPECT_EQ(t->scales()->float32s()->size(), 3u);
    EXPECT_EQ(t->ratios()->float32s()->size(), 3u);
    EXPECT_EQ(t->reserved8(), nullptr);
}

TEST(DetectionTables, PriorBoxRoundTripKeepsFlagsAndLists) {
    PriorBoxParamT record;
    record.minSizes = {30.f};
    record.maxSizes = {60.f};
    // The last two ratios are distinct floats: around 2 the spacing is 2^-22, about 0.00000024, so
    // 2.0000005f lies two steps above 2. The exact comparison below would fail if near duplicates
    // were merged or values rounded.
    record.aspectRatios = {1.f, 2.f, 2.0000005f};
    record.variances = {0.1f, 0.1f, 0.2f, 0.2f};
    record.flip = true;
    record.offset = 0.5f;
    RootBuffer<PriorBoxParam> buffer(record);
    ASSERT_TRUE(buffer.verifies());
    std::unique_ptr<PriorBoxParamT> back(buffer.table()->UnPack());
    EXPECT_TRUE(back->flip);
    EXPECT_FALSE(back->clip);
    EXPECT_EQ(back->aspectRatios, record.aspectRatios);
    EXPECT_EQ(back->variances.size(), 4u);
    EXPECT_FLOAT_EQ(back->offset, 0.5f);
    EXPECT_FALSE(buffer.has(PriorBoxParam::VT_CLIP));
    EXPECT_FALSE(buffer.has(PriorBoxParam::VT_STEPWIDTH));
}

// The DetectionPostProcess execution copies its parameter out of the operator.
TEST(DetectionTables, PostProcessReachedThroughOperator) {
    OpT op;
    op.type = OpType_DetectionPostProcess;
    DetectionPostProcessParamT param;
    param.maxDetections = 5;
    param.centerSizeEncoding = {1.f, 2.f, 3.f, 4.f};
    // param is passed as an lvalue, so the union receives a copy and param can still serve as the
    // expected value at the end.
    op.param.Set(param);
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, &op));
    auto stored = flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    EXPECT_EQ(stored->param_type(), OpParameter_DetectionPostProcessParam);
    ASSERT_NE(stored->param_as_DetectionPostProcessParam(), nullptr);
    // Asking for a different union member gives null instead of reinterpreting the stored table,
    // because the accessor checks the tag.
    EXPECT_EQ(stored->param_as_ROIPoolingParam(), nullptr);
    // UnPack allocates a new record that shares nothing with the builder's buffer, and the
    // unique_ptr takes ownership of it.
    std::unique_ptr<DetectionPostProcessParamT> copy(stored->param_as_DetectionPostProcessParam()->UnPack());
    EXPECT_EQ(copy->maxDetections, 5);
    EXPECT_EQ(copy->centerSizeEncoding, param.centerSizeEncoding);
}

} // namespace
