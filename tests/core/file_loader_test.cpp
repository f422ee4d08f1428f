/*
 * Checks whole-file reading in blocks, merging, reading at an offset and writing through
 * FileLoader, on files made in a temporary directory. A whole read gathers blocks that merge()
 * joins into one buffer, while offset() sets where read(buffer, size) takes its bytes. Captured
 * log text is compared in full, so a repeated message fails a test too.
 */
#include <gtest/gtest.h>
#include <VostraKVX/KVXMemoryUtils.h>
#include "core/FileLoader.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::TempDir;

// Neighbouring bytes differ by 31 modulo 256, so data shifted by a few bytes cannot match: index 8
// gives 255 and index 9 wraps round to 30.
static std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = (uint8_t)(i * 31 + 7);
    }
    return bytes;
}

TEST(FileLoader, ReadsWholeFileInBlocksAndMergesAligned) {
    struct Case {
        size_t size;
        std::vector<size_t> blocks;
    };
    // A full block does not end the list, a shorter one does: 8192 bytes give 4096, 4096 and a
    // closing 0, and an empty file gives a single 0.
    const Case cases[] = {
        {10000, {4096, 4096, 1808}},
        {8192, {4096, 4096, 0}},
        {0, {0}},
        {1, {1}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto bytes = pattern(c.size);
        auto path = dir.write("f" + std::to_string(c.size), bytes);
        FileLoader loader(path.c_str(), true);
        ASSERT_TRUE(loader.read());
        std::vector<size_t> sizes;
        for (auto& block : loader.blocks()) {
            sizes.push_back(block.first);
            EXPECT_EQ(0u, (uintptr_t)block.second % 64);
        }
        EXPECT_EQ(c.blocks, sizes);
        EXPECT_EQ(c.size, loader.size());
        AutoStorage<uint8_t> merged;
        ASSERT_TRUE(loader.merge(merged));
        ASSERT_EQ((int)c.size, merged.size());
        if (c.size > 0) {
            EXPECT_EQ(0u, (uintptr_t)merged.get() % 64);
            EXPECT_EQ(0, memcmp(bytes.data(), merged.get(), c.size));
        }
    }
}

TEST(FileLoader, MissingFileIsReportedOnceAndEveryOperationFails) {
    TempDir dir;
    auto path = dir.file("absent.bin");
    std::string out = kvxtest::captureLog([&] {
        FileLoader loader(path.c_str(), false);
        char buffer[4];
        EXPECT_FALSE(loader.read());
        EXPECT_FALSE(loader.offset(2));
        EXPECT_FALSE(loader.read(buffer, 4));
        EXPECT_FALSE(loader.valid());
    });
    // The failed open is logged once, and the three operations after it must fail without adding a
    // line.
    EXPECT_EQ("Can't open file:" + path + "\n", out);
}

TEST(FileLoader, NullPathOpensNothing) {
    std::string out = kvxtest::captureLog([] {
        FileLoader loader(nullptr, true);
        EXPECT_FALSE(loader.read());
    });
    EXPECT_EQ("Can't open file:\n", out);
}

TEST(FileLoader, ReadsExactPiecesAtOffsets) {
    TempDir dir;
    auto bytes = pattern(100);
    auto path = dir.write("w", bytes);
    FileLoader loader(path.c_str());
    char piece[10];
    ASSERT_TRUE(loader.offset(50));
    ASSERT_TRUE(loader.read(piece, 10));
    EXPECT_EQ(0, memcmp(piece, bytes.data() + 50, 10));
    // Past the end: a short read is a failure, never a partial success.
    ASSERT_TRUE(loader.offset(95));
    EXPECT_FALSE(loader.read(piece, 10));
    EXPECT_FALSE(loader.offset(-1));
    EXPECT_FALSE(loader.read(piece, -1));
}

TEST(FileLoader, WriteRoundTripsAndReportsUnwritablePath) {
    TempDir dir;
    auto bytes = pattern(10000);
    auto path = dir.file("cache");
    ASSERT_TRUE(FileLoader::write(path.c_str(), std::make_pair((const void*)bytes.data(), bytes.size())));
    EXPECT_EQ(bytes, kvxtest::readFile(path));

    // Writing zero bytes over the 10000 already there must truncate the file, not leave the old
    // content in place.
    ASSERT_TRUE(FileLoader::write(path.c_str(), std::make_pair((const void*)nullptr, (size_t)0)));
    EXPECT_TRUE(kvxtest::readFile(path).empty());

    auto bad = dir.file("no/such/dir/cache");
    std::string out = kvxtest::captureLog([&] {
        EXPECT_FALSE(FileLoader::write(bad.c_str(), std::make_pair((const void*)bytes.data(), bytes.size())));
    });
    EXPECT_EQ("Open " + bad + " error\n", out);
}
