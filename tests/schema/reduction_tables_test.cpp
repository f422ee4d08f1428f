/*
 * Checks the tables for reductions, moments, arg max, top k, cumulative sum, one hot, reverse
 * sequence and random uniform. A typed test covers the all-default record of each table, and the
 * tests after it cover non-zero defaults, enumeration codes and round trips. A value set on a
 * record or passed to a builder lambda goes through a RootBuffer and is read from the table or
 * from an unpacked record. The recurring rule is that a field is stored only when it differs from
 * its own default, which for several fields here is not zero.
 */
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "KVX_generated.h"
#include "param_table_helpers.hpp"

using namespace VostraKVX;
using SchemaTest::RootBuffer;

namespace {

// An empty fixture, instantiated once for each table in the list below.
template <typename T>
class ReductionTableDefaults : public ::testing::Test {};
using ReductionTables = ::testing::Types<ReductionParam, MomentsParam, ArgMaxParam, TopKV2Param, CumSumParam,
                                         OneHotParam, ReverseSequenceParam, RandomUniformParam>;
TYPED_TEST_SUITE(ReductionTableDefaults, ReductionTables);

TYPED_TEST(ReductionTableDefaults, DefaultRecordPacksToEmptyTable) {
    SchemaTest::expectDefaultRecordPacksEmpty<TypeParam>();
}

// Many of these defaults are 1, -1 or true. A reader that took a missing field for zero would get
// them wrong, so each is checked on an empty table.
TEST(ReductionTables, AbsentFieldsReadTheirDefaults) {
    auto reduction = RootBuffer<ReductionParam>::empty();
    EXPECT_EQ(reduction.table()->operation(), ReductionType_SUM);
    EXPECT_EQ(reduction.table()->dims(), nullptr);
    EXPECT_FALSE(reduction.table()->keepDims());
    EXPECT_EQ(reduction.table()->reserved4(), 1);

    auto moments = RootBuffer<MomentsParam>::empty();
    EXPECT_TRUE(moments.table()->keepDims());
    EXPECT_EQ(moments.table()->reserved2(), 1);

    auto topk = RootBuffer<TopKV2Param>::empty();
    EXPECT_TRUE(topk.table()->largest());
    EXPECT_EQ(topk.table()->reserved0(), 1);
    EXPECT_FALSE(topk.table()->reserved1());

    auto onehot = RootBuffer<OneHotParam>::empty();
    EXPECT_EQ(onehot.table()->axis(), -1);
    EXPECT_EQ(onehot.table()->reserved0(), 1);

    auto random = RootBuffer<RandomUniformParam>::empty();
    EXPECT_EQ(static_cast<int>(random.table()->dataType()), 1);
    EXPECT_FLOAT_EQ(random.table()->low(), 0.f);
    EXPECT_FLOAT_EQ(random.table()->high(), 1.f);

    // Fresh records must start from the same values as the empty tables above. If they differed,
    // packing an untouched record would store a field or change its meaning.
    EXPECT_TRUE(MomentsParamT().keepDims);
    EXPECT_TRUE(TopKV2ParamT().largest);
    EXPECT_EQ(OneHotParamT().axis, -1);
    EXPECT_EQ(ReductionParamT().reserved4, 1);
    EXPECT_FLOAT_EQ(RandomUniformParamT().high, 1.f);
}

TEST(ReductionTables, ReductionTypeCodes) {
    // The codes jump from 0 to 3. The numbers are what gets written to a buffer, so they are
    // spelled out here and must not be renumbered to close the gap.
    const std::vector<std::pair<ReductionType, int>> codes{
        {ReductionType_SUM, 0},     {ReductionType_MEAN, 3}, {ReductionType_MAXIMUM, 4}, {ReductionType_MINIMUM, 5},
        {ReductionType_PROD, 6},    {ReductionType_ANY, 7},  {ReductionType_ALL, 8}};
    for (auto& c : codes) {
        EXPECT_EQ(static_cast<int>(c.first), c.second) << EnumNameReductionType(c.first);
    }
}

// The geometry transforms write operation, dims and keepDims through the builder.
TEST(ReductionTables, BuiltReductionRoundTrip) {
    RootBuffer<ReductionParam> built([](flatbuffers::FlatBufferBuilder& b) {
        std::vector<int32_t> dims{1, 2};
        // Of the four arguments only dims and keepDims end up stored. SUM is code 0 and 0.f is a
        // default too, which gives the count of 2 below.
        return CreateReductionParamDirect(b, ReductionType_SUM, &dims, 0.f, true);
    });
    ASSERT_TRUE(built.verifies());
    EXPECT_FALSE(built.has(ReductionParam::VT_OPERATION));
    EXPECT_FALSE(built.has(ReductionParam::VT_RESERVED4));
    EXPECT_EQ(built.storedFields(), 2);

    std::unique_ptr<ReductionParamT> record(built.table()->UnPack());
    EXPECT_EQ(record->dims, (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(record->keepDims);
    // Each edit crosses a default in some direction: operation goes from 0 to 3 and is now stored,
    // keepDims returns to false and is dropped, and reserved4 goes from 1 to 0 and has to be
    // stored.
    record->operation = ReductionType_MEAN;
    record->keepDims = false;
    record->reserved4 = 0;
    RootBuffer<ReductionParam> repacked(*record);
    ASSERT_TRUE(repacked.verifies());
    EXPECT_EQ(repacked.table()->operation(), ReductionType_MEAN);
    EXPECT_FALSE(repacked.has(ReductionParam::VT_KEEPDIMS));
    EXPECT_TRUE(repacked.has(ReductionParam::VT_RESERVED4));
    EXPECT_EQ(repacked.table()->reserved4(), 0);
}

// Codes 1 and 2 name no reduction but are valid in the file.
TEST(ReductionTables, UnnamedReductionCodesVerify) {
    // The verifier looks at the layout of a scalar and not at its enumerators, so both codes pass
    // and are read back unchanged.
    for (int code : {1, 2}) {
        RootBuffer<ReductionParam> buffer([code](flatbuffers::FlatBufferBuilder& b) {
            return CreateReductionParam(b, static_cast<ReductionType>(code));
        });
        ASSERT_TRUE(buffer.verifies());
        EXPECT_EQ(static_cast<int>(buffer.table()->operation()), code);
    }
}

TEST(ReductionTables, SelectionAndGeneratorTablesRoundTrip) {
    ArgMaxParamT argmax;
    argmax.withValues = 1;
    argmax.topK = 3;
    argmax.axis = 10000;
    argmax.uniformThreshold = 1;
    // The temporary buffer lives until the end of this statement. That is long enough, because
    // UnPack copies the values into a record that owns them.
    std::unique_ptr<ArgMaxParamT> argmaxBack(RootBuffer<ArgMaxParam>(argmax).table()->UnPack());
    EXPECT_EQ(argmaxBack->withValues, 1);
    EXPECT_EQ(argmaxBack->topK, 3);
    EXPECT_EQ(argmaxBack->axis, 10000);
    EXPECT_EQ(argmaxBack->uniformThreshold, 1);

    TopKV2ParamT topk;
    // The default is true, so false is the value that takes up space.
    topk.largest = false;
    RootBuffer<TopKV2Param> topkBuffer(topk);
    EXPECT_TRUE(topkBuffer.has(TopKV2Param::VT_LARGEST));
    EXPECT_FALSE(topkBuffer.table()->largest());

    OneHotParamT onehot;
    // Axis 0 must be stored, since an absent axis reads as -1.
    onehot.axis = 0;
    RootBuffer<OneHotParam> onehotBuffer(onehot);
    EXPECT_TRUE(onehotBuffer.has(OneHotParam::VT_AXIS));
    EXPECT_EQ(onehotBuffer.table()->axis(), 0);

    MomentsParamT moments;
    moments.dim = {2, 3};
    moments.keepDims = false;
    std::unique_ptr<MomentsParamT> momentsBack(RootBuffer<MomentsParam>(moments).table()->UnPack());
    EXPECT_EQ(momentsBack->dim, moments.dim);
    EXPECT_FALSE(momentsBack->keepDims);

    CumSumParamT cumsum;
    cumsum.exclusive = true;
    cumsum.reverse = true;
    RootBuffer<CumSumParam> cumsumBuffer(cumsum);
    EXPECT_TRUE(cumsumBuffer.table()->exclusive());
    EXPECT_TRUE(cumsumBuffer.table()->reverse());

    ReverseSequenceParamT reverse;
    reverse.batchDim = 1;
    // Setting seqDim to 0 changes nothing, so batchDim is the one stored field.
    reverse.seqDim = 0;
    RootBuffer<ReverseSequenceParam> reverseBuffer(reverse);
    EXPECT_EQ(reverseBuffer.table()->batchDim(), 1);
    EXPECT_EQ(reverseBuffer.storedFields(), 1);

    RandomUniformParamT random;
    random.seed = 3;
    random.seed2 = 4;
    random.low = -1.f;
    // This repeats the default, so high is not stored, while low at -1 differs from 0 and is.
    random.high = 1.f;
    random.dataType = DataType_INT32;
    RootBuffer<RandomUniformParam> randomBuffer(random);
    std::unique_ptr<RandomUniformParamT> randomBack(randomBuffer.table()->UnPack());
    EXPECT_EQ(randomBack->seed, 3);
    EXPECT_EQ(randomBack->seed2, 4);
    EXPECT_FLOAT_EQ(randomBack->low, -1.f);
    EXPECT_EQ(static_cast<int>(randomBack->dataType), 3);
    EXPECT_FALSE(randomBuffer.has(RandomUniformParam::VT_HIGH));
}

} // namespace
