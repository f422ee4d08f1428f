/*
 * Exercises the descriptor-based file helpers on a real temporary file and then with the
 * descriptor -1. The lifecycle test depends on its order: the file is created, sized, mapped, read
 * back, reopened and finally removed. Errors come back as return values; a failed open stays
 * silent, while a failed create logs the path.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <VostraKVX/KVXFileUtils.h>
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::TempDir;

TEST(FileUtils, PathConcatAlwaysAddsSeparator) {
    EXPECT_EQ("dir//x", KVXFilePathConcat("dir/", "x"));
    EXPECT_EQ("dir/x", KVXFilePathConcat("dir", "x"));
}

TEST(FileUtils, DescriptorLifecycle) {
    TempDir dir;
    auto path = dir.file("pool");
    EXPECT_TRUE(KVXDirExist(dir.path().c_str()));
    EXPECT_FALSE(KVXFileExist(path.c_str()));

    std::string out = kvxtest::captureLog([&] { EXPECT_EQ(-1, KVXOpenFile(path.c_str(), KVX_FILE_READ)); });
    EXPECT_EQ("", out);
    EXPECT_EQ(ERROR_FILE_INVALID, KVXRemoveFile(path.c_str()));

    int fd = KVXCreateFile(path.c_str());
    ASSERT_NE(-1, fd);
    EXPECT_FALSE(KVXDirExist(path.c_str()));
    EXPECT_EQ(0u, KVXGetFileSize(fd));
    EXPECT_EQ(ERROR_NONE, KVXSetFileSize(fd, 8192));
    EXPECT_EQ(8192u, KVXGetFileSize(fd));
    // The file holds 8192 bytes, so a mapping one byte longer is refused; touching a page wholly
    // past the end of a file would raise a bus error.
    EXPECT_EQ(nullptr, KVXMmapFile(fd, 8193));
    auto mapped = (char*)KVXMmapFile(fd, 8192);
    ASSERT_NE(nullptr, mapped);
    // Written through the mapping and read back through the descriptor, which shows that the
    // mapping is shared with the file and not a private copy.
    strcpy(mapped + 100, "mapped");
    EXPECT_EQ(ERROR_NONE, KVXUnmapFile(mapped, 8192));
    EXPECT_EQ(ERROR_NONE, KVXSetFilePointer(fd, 100));
    char back[7] = {0};
    EXPECT_EQ(6u, KVXReadFile(fd, back, 6));
    EXPECT_STREQ("mapped", back);
    EXPECT_EQ(ERROR_NONE, KVXCloseFile(fd));

    int rw = KVXOpenFile(path.c_str(), KVX_FILE_READ | KVX_FILE_WRITE);
    ASSERT_NE(-1, rw);
    char data[] = "abc";
    EXPECT_EQ(3u, KVXWriteFile(rw, data, 3));
    EXPECT_EQ(ERROR_NONE, KVXCloseFile(rw));
    EXPECT_EQ(ERROR_NONE, KVXRemoveFile(path.c_str()));
    EXPECT_FALSE(KVXFileExist(path.c_str()));
}

TEST(FileUtils, InvalidDescriptorResults) {
    char buffer[4];
    EXPECT_EQ(ERROR_FILE_INVALID, KVXCloseFile(-1));
    // Failure is the largest size_t, since 0 is the valid size of an empty file.
    EXPECT_EQ((size_t)-1, KVXGetFileSize(-1));
    EXPECT_EQ(ERROR_FILE_INVALID, KVXSetFileSize(-1, 10));
    EXPECT_EQ(0u, KVXReadFile(-1, buffer, 4));
    EXPECT_EQ(0u, KVXWriteFile(-1, buffer, 4));
    EXPECT_EQ(ERROR_FILE_INVALID, KVXSetFilePointer(-1, 0));
    EXPECT_EQ(nullptr, KVXMmapFile(-1, 16));
    TempDir dir;
    auto bad = dir.file("missing/x");
    std::string out = kvxtest::captureLog([&] { EXPECT_EQ(-1, KVXCreateFile(bad.c_str())); });
    EXPECT_EQ("Failed to create the file: " + bad + "\n", out);
}
