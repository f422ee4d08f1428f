// Small helpers for the parameter-table tests: one table as the root of its
// own buffer, built the way the engine builds (defaults never forced).
#pragma once

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "KVX_generated.h"

namespace VostraKVX {
namespace SchemaTest {

template <typename TableT>
class RootBuffer {
public:
    using Record = typename TableT::NativeTableType;
    using Writer = std::function<flatbuffers::Offset<TableT>(flatbuffers::FlatBufferBuilder&)>;

    explicit RootBuffer(const Writer& write) { mBuilder.Finish(write(mBuilder)); }
    explicit RootBuffer(const Record& record) {
        mBuilder.Finish(TableT::Pack(mBuilder, &record));
    }
    // A table with an empty vtable: every field absent.
    static RootBuffer empty() {
        return RootBuffer([](flatbuffers::FlatBufferBuilder& b) {
            return flatbuffers::Offset<TableT>(b.EndTable(b.StartTable()));
        });
    }

    const TableT* table() const { return flatbuffers::GetRoot<TableT>(mBuilder.GetBufferPointer()); }
    bool verifies() const {
        flatbuffers::Verifier verifier(mBuilder.GetBufferPointer(), mBuilder.GetSize());
        return verifier.VerifyBuffer<TableT>(nullptr);
    }
    bool has(flatbuffers::voffset_t field) const { return raw()->CheckField(field); }
    // Number of fields whose vtable entry is set.
    int storedFields() const {
        const uint8_t* vtable = raw()->GetVTable();
        auto size = flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable);
        int count = 0;
        for (flatbuffers::voffset_t o = 4; o < size; o += 2) {
            count += flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable + o) != 0 ? 1 : 0;
        }
        return count;
    }
    // Generated tables inherit privately from flatbuffers::Table.
    const flatbuffers::Table* raw() const { return reinterpret_cast<const flatbuffers::Table*>(table()); }

private:
    flatbuffers::FlatBufferBuilder mBuilder;
};

// Unpack -> repack without changes: the record of an empty table packs back to
// an empty table that still verifies.
template <typename TableT>
void expectDefaultRecordPacksEmpty() {
    auto empty = RootBuffer<TableT>::empty();
    ASSERT_TRUE(empty.verifies());
    std::unique_ptr<typename TableT::NativeTableType> record(empty.table()->UnPack());
    RootBuffer<TableT> repacked(*record);
    EXPECT_TRUE(repacked.verifies());
    EXPECT_EQ(repacked.storedFields(), 0);
    RootBuffer<TableT> fresh{typename TableT::NativeTableType()};
    EXPECT_EQ(fresh.storedFields(), 0);
}

} // namespace SchemaTest
} // namespace VostraKVX
