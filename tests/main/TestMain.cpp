// The main of every test program: runs the tests, then fails the program on a
// skip nobody expected, so a test that silently stopped running shows in CI.
// With KVX_TEST_RECORD naming a folder, it also appends what it ran and what it
// skipped (and why) to a file of its own there; tools/run_tests.sh names from
// these records the kernel variants a run could not exercise.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <string>
#include <gtest/gtest.h>

namespace {

// The only skips allowed: the machine lacks what the test needs. `test` is a
// gtest filter pattern over "Suite.Name", `reason` a text the skip message holds.
struct AllowedSkip {
    const char* test;
    const char* reason;
    const char* why;
};

const AllowedSkip kAllowedSkips[] = {
    {"*", "this processor lacks ", "a kernel variant needs a processor feature this machine lacks"},
    {"CPURuntimeTest.BindCoresByPowerMode", "needs two usable cores", "binding needs two cores to bind to"},
};

bool matches(const char* pattern, const std::string& name) {
    // '*' matches any run, the rest literally (the allow-list uses no other form).
    if (*pattern == '\0') {
        return name.empty();
    }
    if (*pattern == '*') {
        for (size_t i = 0; i <= name.size(); ++i) {
            if (matches(pattern + 1, name.substr(i))) {
                return true;
            }
        }
        return false;
    }
    return !name.empty() && name[0] == *pattern && matches(pattern + 1, name.substr(1));
}

std::string skipMessage(const ::testing::TestResult& result) {
    std::string message;
    for (int i = 0; i < result.total_part_count(); ++i) {
        const auto& part = result.GetTestPartResult(i);
        if (part.skipped()) {
            message += part.message();
        }
    }
    return message;
}

const AllowedSkip* allowedSkip(const std::string& name, const std::string& message) {
    for (const auto& allowed : kAllowedSkips) {
        if (matches(allowed.test, name) && message.find(allowed.reason) != std::string::npos) {
            return &allowed;
        }
    }
    return nullptr;
}

std::string oneField(const char* text) {
    std::string field = text != nullptr ? text : "";
    for (auto& c : field) {
        if (c == '\n' || c == '\t' || c == '\r') {
            c = ' ';
        }
    }
    return field;
}

// One line per test: "ran\tName\tparameter" or "skipped\tName\tparameter\tmessage".
// A kernel-variant test's parameter is "family/variant", so a variant counts as
// run when any of its tests ran, whatever the tests are called.
std::string recordLine(const ::testing::TestInfo& info, const std::string& name, const std::string& message) {
    const std::string head = name + "\t" + oneField(info.value_param());
    if (!info.result()->Skipped()) {
        return "ran\t" + head + "\n";
    }
    return "skipped\t" + head + "\t" + oneField(message.c_str()) + "\n";
}

// Appends the record to <folder>/<process id>.txt; false (with a message) when
// it cannot be written whole.
bool writeRecord(const char* folder, const std::string& record) {
    const std::string path = std::string(folder) + "/" + std::to_string((long)getpid()) + ".txt";
    FILE* file = fopen(path.c_str(), "a");
    bool written = file != nullptr && fwrite(record.data(), 1, record.size(), file) == record.size();
    if (file != nullptr && fclose(file) != 0) {
        written = false;
    }
    if (!written) {
        printf("[  FAILED  ] could not write the test record %s: %s\n", path.c_str(), strerror(errno));
    }
    return written;
}

} // namespace

// A filter naming tests (not only excluding some) that selects none on the
// first shard selects none on any: the tests it named were renamed or removed.
bool filterSelectsNothing(const ::testing::UnitTest& unit) {
    const std::string filter = ::testing::GTEST_FLAG(filter);
    const char* shard = getenv("GTEST_SHARD_INDEX");
    const bool firstShard = shard == nullptr || strcmp(shard, "0") == 0;
    return firstShard && !filter.empty() && filter != "*" && filter[0] != '-' && unit.test_to_run_count() == 0;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    const auto* unit = ::testing::UnitTest::GetInstance();
    if (filterSelectsNothing(*unit)) {
        printf("[  FAILED  ] the filter %s selects no test\n", ::testing::GTEST_FLAG(filter).c_str());
        return 1;
    }
    int unexpected = 0;
    std::string record;
    for (int s = 0; s < unit->total_test_suite_count(); ++s) {
        const auto* suite = unit->GetTestSuite(s);
        for (int t = 0; t < suite->total_test_count(); ++t) {
            const auto* info = suite->GetTestInfo(t);
            if (!info->should_run()) {
                continue;
            }
            const std::string name = std::string(suite->name()) + "." + info->name();
            if (!info->result()->Skipped()) {
                record += recordLine(*info, name, std::string());
                continue;
            }
            const std::string message = skipMessage(*info->result());
            record += recordLine(*info, name, message);
            if (const auto* allowed = allowedSkip(name, message)) {
                printf("[  SKIPPED ] %s: %s (allowed: %s)\n", name.c_str(), message.c_str(), allowed->why);
            } else {
                printf("[  FAILED  ] %s was skipped, and no allowed skip covers it: %s\n", name.c_str(),
                       message.c_str());
                ++unexpected;
            }
        }
    }
    // A listing runs nothing, so it records nothing.
    const char* recordFolder = ::testing::GTEST_FLAG(list_tests) ? nullptr : getenv("KVX_TEST_RECORD");
    if (recordFolder != nullptr && !writeRecord(recordFolder, record)) {
        return 1;
    }
    if (unexpected > 0) {
        printf("%d unexpected skip(s): a skip must be listed in tests/main/TestMain.cpp with its reason\n",
               unexpected);
        return 1;
    }
    return result;
}
