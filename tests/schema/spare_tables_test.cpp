/*
 * Checks that the spare tables of the schema keep their defaults, their wire layout and their
 * contents. Records are filled as native structs, packed by RootBuffer and then read in one of
 * three ways: through the generated accessors, through raw reads by vtable offset, or by unpacking
 * into a new record. The raw reads matter because renaming a field is harmless to them while
 * moving it is not. One test packs a whole Op instead, so that the table is reached through the
 * operator's parameter union.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KVX_generated.h"
#include "param_table_helpers.hpp"

using namespace VostraKVX;
using SchemaTest::RootBuffer;

namespace {

template <typename T>
class SpareTableDefaults : public ::testing::Test {};
using SpareTables =
    ::testing::Types<SpareParam03, SpareParam15, SpareParam16, SpareParam18, SpareParam19, SpareParam26,
                     SpareParam29, SpareParam30, SpareParam36, SpareParam39, SpareParam41, SpareParam42,
                     SpareParam43, SpareParam45, SpareParam46, SpareParam47, SpareParam48, SpareParam49,
                     SpareParam53, SpareParam54, SpareParam60, SpareParam62, SpareParam69, SpareParam96,
                     SpareParam97, SpareParam98>;
// The suite is instantiated once for each type in the list, so adding a table there is enough to
// have its default record checked.
TYPED_TEST_SUITE(SpareTableDefaults, SpareTables);

TYPED_TEST(SpareTableDefaults, DefaultRecordPacksToEmptyTable) {
    SchemaTest::expectDefaultRecordPacksEmpty<TypeParam>();
}

TEST(SpareTables, ReservedFlagDefaultsToTrue) {
    EXPECT_TRUE(RootBuffer<SpareParam98>::empty().table()->reserved0());
    EXPECT_TRUE(SpareParam98T().reserved0);
    SpareParam98T record;
    // FlatBuffers leaves out a scalar equal to its default. With a default of true it is false
    // that has to be written, so the field must be present in the buffer after this assignment.
    record.reserved0 = false;
    RootBuffer<SpareParam98> buffer(record);
    EXPECT_TRUE(buffer.has(SpareParam98::VT_RESERVED0));
    EXPECT_FALSE(buffer.table()->reserved0());
}

// ExpandDims, Unpack, BroadcastTo and Permute read their parameter at a fixed
// slot whatever member is stored; these spare tables have to keep that layout.
template <typename TableT>
int32_t intAt(const typename TableT::NativeTableType& record, flatbuffers::voffset_t field) {
    RootBuffer<TableT> buffer(record);
    // An absent field reads as 0 here, so callers store nonzero values; otherwise a field that
    // moved to another slot could not be told from a stored zero.
    return buffer.raw()->template GetField<int32_t>(field, 0);
}

template <typename RecordT>
int32_t slot0Of(int32_t value) {
    RecordT record;
    record.reserved0 = value;
    // Vtable offsets start at 4 and go up by 2, so field 0 is found at 4. The table type comes
    // from the record type, which lets callers name only the latter.
    return intAt<typename RecordT::TableType>(record, 4);
}

TEST(SpareTables, PositionalReadersSeeTheSameFields) {
    SpareParam19T expand19;
    // Field 2 sits at offset 4 + 2 * 2 = 8, which is the offset read for both tables below.
    expand19.reserved2 = 1;
    SpareParam15T expand15;
    expand15.reserved2 = -2;
    EXPECT_EQ(intAt<SpareParam19>(expand19, 8), 1);
    EXPECT_EQ(intAt<SpareParam15>(expand15, 8), -2);

    EXPECT_EQ(slot0Of<SpareParam41T>(41), 41);
    EXPECT_EQ(slot0Of<SpareParam42T>(42), 42);
    EXPECT_EQ(slot0Of<SpareParam45T>(45), 45);
    EXPECT_EQ(slot0Of<SpareParam47T>(47), 47);
    EXPECT_EQ(slot0Of<SpareParam60T>(60), 60);
    EXPECT_EQ(slot0Of<SpareParam62T>(-62), -62);
    EXPECT_EQ(slot0Of<SpareParam69T>(69), 69);
    EXPECT_EQ(slot0Of<SpareParam96T>(96), 96);
    EXPECT_EQ(slot0Of<SpareParam97T>(97), 97);

    SpareParam29T permute;
    permute.dims = {0, 2, 3, 1};
    RootBuffer<SpareParam29> permuteBuffer(permute);
    auto order = permuteBuffer.raw()->GetPointer<const flatbuffers::Vector<int32_t>*>(4);
    // GetPointer gives null for an absent vector, so the test must stop here before it
    // dereferences the result. Index 3 is then the last entry of {0, 2, 3, 1}, which is 1.
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->Get(3), 1);
}

TEST(SpareTables, ExpandDimsAxisThroughOperatorParam) {
    OpT op;
    op.type = OpType_ExpandDims;
    SpareParam19T param;
    param.reserved2 = 1;
    // Set stores a copy of the record and also sets the union's type tag, which is checked after
    // packing.
    op.param.Set(param);
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, &op));
    auto stored = flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    ASSERT_EQ(stored->param_type(), OpParameter_SpareParam19);
    // The union member is viewed as a plain Table, so the read depends on the offset alone and not
    // on the generated class.
    auto raw = reinterpret_cast<const flatbuffers::Table*>(stored->param());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->GetField<int32_t>(8, 0), 1);
}

TEST(SpareTables, MixedTablesRoundTrip) {
    SpareParam03T record03;
    record03.reserved1 = 7;
    record03.reserved3 = true;
    record03.reserved5 = "kept";
    RootBuffer<SpareParam03> buffer03(record03);
    ASSERT_TRUE(buffer03.verifies());
    std::unique_ptr<SpareParam03T> back03(buffer03.table()->UnPack());
    EXPECT_EQ(back03->reserved1, 7);
    EXPECT_TRUE(back03->reserved3);
    EXPECT_FALSE(back03->reserved2);
    EXPECT_EQ(back03->reserved5, "kept");
    // An empty string is not written at all, so its accessor returns null after repacking. That
    // leaves reserved1 and reserved3 as the two stored fields.
    back03->reserved5.clear();
    RootBuffer<SpareParam03> again03(*back03);
    EXPECT_EQ(again03.table()->reserved5(), nullptr);
    EXPECT_EQ(again03.storedFields(), 2);

    // The coded bytes are signed and carried whole.
    SpareParam46T record46;
    record46.reserved1 = static_cast<SpareParam46Code1>(-3);
    // 127 is the top of the signed byte range; together with -3 it covers both signs.
    record46.reserved2 = static_cast<SpareParam46Code2>(127);
    RootBuffer<SpareParam46> buffer46(record46);
    ASSERT_TRUE(buffer46.verifies());
    std::unique_ptr<SpareParam46T> back46(buffer46.table()->UnPack());
    EXPECT_EQ(static_cast<int>(back46->reserved1), -3);
    EXPECT_EQ(static_cast<int>(back46->reserved2), 127);
    EXPECT_FALSE(buffer46.has(SpareParam46::VT_RESERVED0));

    SpareParam43T record43;
    record43.reserved0 = {1, 2};
    record43.reserved1 = static_cast<SpareParam43Code>(5);
    // The temporary buffer lives until the end of this statement. UnPack copies the data out
    // before that, so back43 stays valid.
    std::unique_ptr<SpareParam43T> back43(RootBuffer<SpareParam43>(record43).table()->UnPack());
    EXPECT_EQ(back43->reserved0, record43.reserved0);
    EXPECT_EQ(static_cast<int>(back43->reserved1), 5);

    SpareParam49T record49;
    record49.reserved0 = true;
    record49.reserved1 = "text";
    RootBuffer<SpareParam49> buffer49(record49);
    EXPECT_TRUE(buffer49.table()->reserved0());
    EXPECT_EQ(buffer49.table()->reserved1()->str(), "text");
}

TEST(SpareTables, AttributeListMemberOwnsItsAttributes) {
    SpareParam30T record;
    record.name = "list";
    for (const char* key : {"a", "b"}) {
        // The vector owns its attributes through unique_ptr, hence the move below. LookupByKey is
        // a binary search, so the keys are appended in ascending order.
        std::unique_ptr<AttributeT> attribute(new AttributeT);
        attribute->key = key;
        attribute->intValue = key[0];
        record.attributes.push_back(std::move(attribute));
    }
    RootBuffer<SpareParam30> buffer(record);
    ASSERT_TRUE(buffer.verifies());
    auto t = buffer.table();
    ASSERT_NE(t->attributes(), nullptr);
    ASSERT_EQ(t->attributes()->size(), 2u);
    EXPECT_EQ(t->attributes()->Get(1)->key()->str(), "b");
    ASSERT_NE(t->attributes()->LookupByKey("a"), nullptr);
    EXPECT_EQ(t->attributes()->LookupByKey("a")->intValue(), 'a');

    std::unique_ptr<SpareParam30T> back(t->UnPack());
    ASSERT_EQ(back->attributes.size(), 2u);
    // Dropping the last entry destroys "b" in the unpacked record only; the first buffer is
    // unaffected. The repacked table then holds one attribute and no name.
    back->attributes.pop_back();
    back->name.clear();
    RootBuffer<SpareParam30> again(*back);
    ASSERT_TRUE(again.verifies());
    EXPECT_EQ(again.table()->name(), nullptr);
    EXPECT_EQ(again.table()->attributes()->size(), 1u);
}

} // namespace
