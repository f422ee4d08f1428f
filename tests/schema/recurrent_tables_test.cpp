/*
 * Checks the LSTM, GRU and LSTM block cell parameter tables by packing records, reading the bytes
 * back and packing again. One typed test runs the same default check over the three tables, and
 * the remaining tests pin single fields and nested blobs. Data goes from a record or a builder
 * lambda into a RootBuffer, is read through table(), and comes back as an owned record through
 * UnPack. Edits are made on that record and need a second buffer. has() is used beside the
 * accessors because an accessor returns the default for an absent field and so cannot show whether
 * it was stored.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "KVX_generated.h"
#include "param_table_helpers.hpp"

using namespace VostraKVX;
using SchemaTest::RootBuffer;

namespace {

// The fixture holds no state. It only gives the type list something to instantiate, so adding a
// table to the list is enough to run the default check on it.
template <typename T>
class RecurrentTableDefaults : public ::testing::Test {};
using RecurrentTables = ::testing::Types<LSTMParam, RNNSequenceGRUParam, LSTMBlockCellParam>;
TYPED_TEST_SUITE(RecurrentTableDefaults, RecurrentTables);

TYPED_TEST(RecurrentTableDefaults, DefaultRecordPacksToEmptyTable) {
    SchemaTest::expectDefaultRecordPacksEmpty<TypeParam>();
}

// The defaults live in two places, the table accessors and the record's initial values. They have
// to agree, because a packed default leaves no trace and is supplied again by the accessor.
TEST(RecurrentTables, BlockCellDefaults) {
    auto empty = RootBuffer<LSTMBlockCellParam>::empty();
    EXPECT_FLOAT_EQ(empty.table()->cellClip(), 3.0f);
    EXPECT_FLOAT_EQ(empty.table()->forgetBias(), 1.0f);
    EXPECT_FALSE(empty.table()->usePeephole());
    LSTMBlockCellParamT record;
    EXPECT_FLOAT_EQ(record.cellClip, 3.0f);
    EXPECT_FLOAT_EQ(record.forgetBias, 1.0f);
    EXPECT_FALSE(record.usePeephole);
}

// A clip of 0 (no clamping) differs from the default and has to be written.
TEST(RecurrentTables, BlockCellZeroClipIsStored) {
    LSTMBlockCellParamT record;
    record.cellClip = 0.f;
    RootBuffer<LSTMBlockCellParam> buffer(record);
    ASSERT_TRUE(buffer.verifies());
    EXPECT_TRUE(buffer.has(LSTMBlockCellParam::VT_CELLCLIP));
    EXPECT_EQ(buffer.storedFields(), 1);
    EXPECT_FLOAT_EQ(buffer.table()->cellClip(), 0.f);
    EXPECT_FLOAT_EQ(buffer.table()->forgetBias(), 1.0f);
}

TEST(RecurrentTables, BlockCellThroughOperatorUnion) {
    OpT op;
    LSTMBlockCellParamT param;
    param.usePeephole = true;
    // Zero is not the default here (1.0), so it must survive as a stored value. cellClip stays
    // untouched and comes back as 3.0.
    param.forgetBias = 0.f;
    op.param.Set(param);
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, &op));
    // The root points into the builder's own memory, so the builder has to outlive it. The record
    // unpacked below is a separate heap object.
    auto stored = flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    ASSERT_NE(stored->param_as_LSTMBlockCellParam(), nullptr);
    std::unique_ptr<OpT> back(stored->UnPack());
    ASSERT_NE(back->param.AsLSTMBlockCellParam(), nullptr);
    EXPECT_TRUE(back->param.AsLSTMBlockCellParam()->usePeephole);
    EXPECT_FLOAT_EQ(back->param.AsLSTMBlockCellParam()->forgetBias, 0.f);
    EXPECT_FLOAT_EQ(back->param.AsLSTMBlockCellParam()->cellClip, 3.0f);
}

TEST(RecurrentTables, LstmRoundTripOwnsWeightBlobs) {
    RootBuffer<LSTMParam> original([](flatbuffers::FlatBufferBuilder& b) {
        BlobT input;
        input.dims = {4 * 2 * 3};
        input.float32s.assign(24, 0.5f);
        BlobT recurrent;
        recurrent.float32s.assign(16, 0.25f);
        BlobT bias;
        bias.float32s.assign(8, 1.f);
        // FlatBuffers cannot build one table inside another, so the three blobs are finished
        // before the LSTM table that refers to them is started.
        auto i = Blob::Pack(b, &input);
        auto r = Blob::Pack(b, &recurrent);
        auto c = Blob::Pack(b, &bias);
        return CreateLSTMParam(b, 2, 0, 0.f, i, r, c);
    });
    ASSERT_TRUE(original.verifies());
    std::unique_ptr<LSTMParamT> record(original.table()->UnPack());
    EXPECT_EQ(record->outputCount, 2);
    ASSERT_NE(record->inputWeights, nullptr);
    ASSERT_NE(record->recurrentWeights, nullptr);
    ASSERT_NE(record->bias, nullptr);
    EXPECT_EQ(record->reserved6, nullptr);
    EXPECT_EQ(record->inputWeights->dims, std::vector<int32_t>{24});

    // Fold the recurrent weights away and widen the hidden size.
    record->recurrentWeights.reset();
    record->outputCount = 3;
    // Growing from 8 to 12 keeps the old values and fills indexes 8 to 11 with 2, so reading index
    // 11 later proves that the new tail was written.
    record->bias->float32s.resize(12, 2.f);
    RootBuffer<LSTMParam> repacked(*record);
    ASSERT_TRUE(repacked.verifies());
    auto t = repacked.table();
    EXPECT_EQ(t->outputCount(), 3);
    EXPECT_EQ(t->recurrentWeights(), nullptr);
    ASSERT_NE(t->bias(), nullptr);
    EXPECT_EQ(t->bias()->float32s()->size(), 12u);
    EXPECT_FLOAT_EQ(t->bias()->float32s()->Get(11), 2.f);
    // Packing does not check sizes against each other: the input weights keep 24 values although
    // outputCount is now 3.
    EXPECT_EQ(t->inputWeights()->float32s()->size(), 24u);
    EXPECT_FALSE(repacked.has(LSTMParam::VT_RESERVED1));
    EXPECT_FALSE(repacked.has(LSTMParam::VT_RESERVED8));
}

TEST(RecurrentTables, GruRoundTripReachesLastBlobSlot) {
    RNNSequenceGRUParamT record;
    record.numUnits = 16;
    record.bidirectional = true;
    record.keepAllOutputs = false;
    // Only the last blob slot is filled. Finding it set while reserved12 is null shows that
    // neighbouring slots are not mixed up.
    record.reserved13.reset(new BlobT);
    record.reserved13->float32s = {7.f};
    RootBuffer<RNNSequenceGRUParam> buffer(record);
    ASSERT_TRUE(buffer.verifies());
    EXPECT_TRUE(buffer.has(RNNSequenceGRUParam::VT_RESERVED13));
    EXPECT_FALSE(buffer.has(RNNSequenceGRUParam::VT_KEEPALLOUTPUTS));
    EXPECT_FALSE(buffer.has(RNNSequenceGRUParam::VT_RESERVED4));

    std::unique_ptr<RNNSequenceGRUParamT> back(buffer.table()->UnPack());
    EXPECT_EQ(back->numUnits, 16);
    EXPECT_TRUE(back->bidirectional);
    EXPECT_FALSE(back->linearBeforeReset);
    ASSERT_NE(back->reserved13, nullptr);
    EXPECT_EQ(back->reserved13->float32s, std::vector<float>{7.f});
    EXPECT_EQ(back->reserved12, nullptr);

    // Swapping the two flags shows that a flag turned back to false disappears from the new buffer
    // and leaves nothing behind from the first.
    back->linearBeforeReset = true;
    back->bidirectional = false;
    RootBuffer<RNNSequenceGRUParam> again(*back);
    EXPECT_TRUE(again.table()->linearBeforeReset());
    EXPECT_FALSE(again.has(RNNSequenceGRUParam::VT_BIDIRECTIONAL));
}

} // namespace
