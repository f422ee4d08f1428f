/*
 * Checks that a new Command and CommandBuffer hold nothing, that a command owns its operator info,
 * and that a serialised operator can be read back from a BufferStorage. The storage test builds
 * one Op, copies it to two different offsets and compares the storage's view of it with a root
 * worked out by hand.
 */
#include <string.h>
#include <memory>
#include <gtest/gtest.h>
#include <flatbuffers/flatbuffers.h>
#include "KVX_generated.h"
#include "core/Command.hpp"

using namespace VostraKVX;

TEST(Command, StartsEmpty) {
    Command cmd;
    EXPECT_EQ(nullptr, cmd.op);
    EXPECT_TRUE(cmd.workInputs.empty());
    EXPECT_TRUE(cmd.workOutputs.empty());
    EXPECT_TRUE(cmd.inputs.empty());
    EXPECT_TRUE(cmd.outputs.empty());
    EXPECT_EQ(nullptr, cmd.buffer);
    EXPECT_EQ(nullptr, cmd.execution);
    EXPECT_EQ(nullptr, cmd.info);
    EXPECT_EQ(0, cmd.group);
    CommandBuffer buffer;
    EXPECT_TRUE(buffer.command.empty());
    EXPECT_TRUE(buffer.extras.empty());
    EXPECT_FALSE(buffer.changed);
}

TEST(Command, OperatorInfoStartsEmptyAndDiesWithItsCommand) {
    // The shared_ptr is built from a CommandInfo pointer, so it deletes the object as a
    // CommandInfo even though it is held as OperatorInfo.
    std::shared_ptr<OperatorInfo> info(new CommandInfo);
    EXPECT_EQ("", info->name());
    EXPECT_EQ("", info->type());
    EXPECT_EQ(0.0f, info->flops());
    auto cmd  = std::make_shared<Command>();
    cmd->info = info;
    info.reset();
    cmd.reset();  // the whole CommandInfo goes (checked by the leak sanitizer)
}

TEST(Command, BufferStorageFindsItsRootAtAnOffset) {
    flatbuffers::FlatBufferBuilder builder(32);
    auto name = builder.CreateString("raster");
    OpBuilder op(builder);
    op.add_type(OpType_Raster);
    op.add_name(name);
    builder.Finish(op.Finish());
    for (size_t offset : {0, 24}) {
        SCOPED_TRACE(offset);
        auto storage           = std::make_shared<BufferStorage>();
        // The allocated size includes the bytes in front of the data, while size() must report
        // only what follows the offset.
        storage->allocatedSize = offset + builder.GetSize();
        storage->offset        = offset;
        storage->storage       = new uint8_t[storage->allocatedSize];
        ::memset(storage->storage, 0xee, offset);
        ::memcpy(storage->storage + offset, builder.GetBufferPointer(), builder.GetSize());
        EXPECT_EQ(builder.GetSize(), storage->size());
        const uint8_t* data = storage->storage + storage->offset;
        uint32_t rootOffset = 0;
        ::memcpy(&rootOffset, data, sizeof(rootOffset));
        // A finished FlatBuffer starts with a 32-bit offset, counted from its own position, to the
        // root table.
        auto root = reinterpret_cast<const Op*>(data + rootOffset);
        EXPECT_EQ(root, flatbuffers::GetRoot<Op>(storage->buffer()));
        EXPECT_EQ(OpType_Raster, root->type());
        EXPECT_STREQ("raster", root->name()->c_str());
    }
}
