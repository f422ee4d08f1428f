// Replays every kept finding of the whole-interface fuzz target through its call
// sequence: each once corrupted memory, crashed or hung the engine.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <string>
#include <vector>
#include "fuzz/PublicApiDriver.hpp"
#include "support/TestUtils.hpp"

TEST(FuzzFindings, EveryKeptFindingRunsCleanly) {
    const std::string dir = std::string(KVX_SOURCE_DIR) + "/tests/fuzz/findings";
    DIR* listing          = opendir(dir.c_str());
    ASSERT_NE(nullptr, listing) << dir;
    std::vector<std::string> names;
    while (auto entry = readdir(listing)) {
        // Skips the entries "." and ".." along with hidden files.
        if (entry->d_name[0] != '.') {
            names.push_back(entry->d_name);
        }
    }
    closedir(listing);
    // An empty directory counts as a failure; otherwise the loop below would pass without having
    // replayed anything.
    EXPECT_FALSE(names.empty());
    for (auto& name : names) {
        SCOPED_TRACE(name);
        FILE* f = fopen((dir + "/" + name).c_str(), "rb");
        ASSERT_NE(nullptr, f);
        std::vector<uint8_t> bytes;
        uint8_t chunk[4096];
        size_t got;
        // fread returns 0 at the end of the file, so the last chunk may be short: 10000 bytes
        // arrive as 4096, 4096 and 1808.
        while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0) {
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        fclose(f);
        // Nothing is compared afterwards: returning from the call is what this loop asks of a
        // finding, and the captured log is dropped.
        kvxtest::captureLog([&] { kvxfuzz::drivePublicApi(bytes.data(), bytes.size()); });
    }
}
