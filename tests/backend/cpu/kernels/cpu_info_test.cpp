/*
 * Tests how core groups, core counts and feature flags are derived from a cpufreq directory and
 * two capability words, and how threads are bound and identified. FakeCpufreq writes a small
 * directory tree, probe() runs KVXFillCPUInfo on it and returns the captured log, and the tests
 * check both the filled CPUInfo and the exact text. One test asks for the real processor's
 * information instead. The affinity tests do their successful binding in a worker thread, so the
 * test thread keeps its own mask.
 */
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/KVXDefine.h>
#include "backend/cpu/kernels/CPUInfo.hpp"
#include "support/TestUtils.hpp"

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

using namespace VostraKVX;

namespace {

// The strings are written to the files as they stand, so line ends and malformed text reach the
// parser unchanged.
struct Policy {
    std::string name;
    const char* affected; // null: no affected_cpus file
    const char* minFreq;  // null: no file
    const char* maxFreq;
};

// A fake cpufreq directory with one sub-directory per policy.
class FakeCpufreq {
public:
    explicit FakeCpufreq(const std::vector<Policy>& policies) {
        // The root has to exist before the policy directories, as mkdir creates one level at a
        // time.
        mRoot = mDir.file("cpufreq");
        mkdir(mRoot.c_str(), 0755);
        for (auto& policy : policies) {
            std::string dir = "cpufreq/" + policy.name;
            mkdir(mDir.file(dir).c_str(), 0755);
            if (policy.affected != nullptr) {
                mDir.write(dir + "/affected_cpus", std::string(policy.affected));
            }
            if (policy.minFreq != nullptr) {
                mDir.write(dir + "/cpuinfo_min_freq", std::string(policy.minFreq));
            }
            if (policy.maxFreq != nullptr) {
                mDir.write(dir + "/cpuinfo_max_freq", std::string(policy.maxFreq));
            }
        }
    }
    // Points into mRoot, so the FakeCpufreq object must outlive the use of the pointer.
    const char* root() const {
        return mRoot.c_str();
    }

private:
    kvxtest::TempDir mDir;
    std::string mRoot;
};

// Fills info in place and returns what was logged meanwhile. With the default capability words no
// feature is set, and the log then ends with kNoFeatures.
std::string probe(CPUInfo& info, const char* root, uint64_t hwcap = 0, uint64_t hwcap2 = 0) {
    return kvxtest::captureLog([&]() { KVXFillCPUInfo(info, root, hwcap, hwcap2); });
}

std::vector<int> sorted(std::vector<int> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Compared character for character, including the uneven spacing after the colons.
const char* const kNoFeatures = "The device supports: i8sdot:0, fp16:0, i8mm: 0, sve2: 0\n";

} // namespace

TEST(CPUProbe, MissingTreeGivesNoGroupsButStillReportsFeatures) {
    kvxtest::TempDir dir;
    CPUInfo info;
    // A stale count, to show that the probe resets it even when it finds no directory.
    info.cpuNumber = 7;
    EXPECT_EQ(probe(info, dir.file("absent").c_str()), kNoFeatures);
    EXPECT_TRUE(info.groups.empty());
    EXPECT_EQ(info.cpuNumber, 0);
    // A null root acts like a missing directory: no groups and no extra message, only the feature
    // line.
    EXPECT_EQ(probe(info, nullptr), kNoFeatures);
    EXPECT_TRUE(info.groups.empty());
}

TEST(CPUProbe, DistinctFrequenciesAreSortedAndPrinted) {
    // Listed out of order on purpose: the groups must come out by rising maximum frequency,
    // whatever order the directory is read in.
    FakeCpufreq tree({{"policy4", "4 5 6 7\n", "500000\n", "2400000\n"},
                      {"policy0", "0 1 2 3\n", "300000\n", "1800000\n"},
                      {"policy8", "8\n", "700000\n", "3000000\n"}});
    CPUInfo info;
    auto out = probe(info, tree.root());
    EXPECT_EQ(out,
              "CPU Group: [ 0  1  2  3 ], 300000 - 1800000\n"
              "CPU Group: [ 4  5  6  7 ], 500000 - 2400000\n"
              "CPU Group: [ 8 ], 700000 - 3000000\n" +
                  std::string(kNoFeatures));
    ASSERT_EQ(info.groups.size(), 3u);
    EXPECT_EQ(info.groups[0].ids, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(info.groups[2].minFreq, 700000u);
    // The total over the groups: 4 + 4 + 1.
    EXPECT_EQ(info.cpuNumber, 9);
}

// Every line of the probe is a debug message: no program starts its output
// with them unless its reader asked.
TEST(CPUProbe, LinesAreDebugMessages) {
    FakeCpufreq tree({{"policy0", "0 1\n", "300000\n", "1800000\n"}});
    CPUInfo info;
    // Bit 20 of the first capability word turns on i8sdot, so the feature line differs from
    // kNoFeatures.
    const auto entries = kvxtest::captureLogEntries([&]() { KVXFillCPUInfo(info, tree.root(), 1ULL << 20, 0); });
    // One entry for the single group and one for the features.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "CPU Group: [ 0  1 ], 300000 - 1800000\n");
    EXPECT_EQ(entries[1].text, "The device supports: i8sdot:1, fp16:0, i8mm: 0, sve2: 0\n");
    for (auto& e : entries) {
        EXPECT_EQ(e.level, KVX_LOG_DEBUG) << e.text;
    }
}

TEST(CPUProbe, EqualMaximumFrequenciesMergeIntoOneGroup) {
    // a, a, b: the two slowest domains form one cluster.
    FakeCpufreq tree({{"policy0", "0 1\n", "100000\n", "1500000\n"},
                      {"policy2", "2 3\n", "200000\n", "1500000\n"},
                      {"policy4", "4-7\n", "300000\n", "2500000\n"}});
    CPUInfo info;
    auto out = probe(info, tree.root());
    ASSERT_EQ(info.groups.size(), 2u);
    auto& slow = info.groups[0];
    // Which of the two equal domains comes first is open, so the ids are sorted before the
    // comparison.
    EXPECT_EQ(sorted(slow.ids), (std::vector<int>{0, 1, 2, 3}));
    // The merged group keeps the minimum frequency of the domain listed first.
    EXPECT_EQ(slow.minFreq, slow.ids[0] == 0 ? 100000u : 200000u);
    EXPECT_EQ(slow.maxFreq, 1500000u);
    EXPECT_EQ(info.groups[1].ids, (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(info.cpuNumber, 8);
    // Only the unmerged group's line is checked in the text, because the id order in the merged
    // line may vary.
    EXPECT_NE(out.find("CPU Group: [ 4  5  6  7 ], 300000 - 2500000\n"), std::string::npos);

    // Merging happens only when the two slowest share their maximum: with
    // a, b, b, c nothing merges; with a, a, b, b only the slowest pair does.
    struct Case {
        std::vector<Policy> policies;
        std::vector<std::vector<int>> groups;
    };
    // The expected groups are listed by rising maximum frequency. Maxima of 1000, 2000, 2000, 3000
    // stay four groups although two are equal, because the slowest two differ. Maxima of 1000,
    // 1000, 2000, 2000 give two groups of two cores, and three equal maxima give one group.
    const std::vector<Case> cases = {
        {{{"policy0", "0\n", "1\n", "1000\n"},
          {"policy1", "1\n", "2\n", "2000\n"},
          {"policy2", "2\n", "3\n", "2000\n"},
          {"policy3", "3\n", "4\n", "3000\n"}},
         {{0}, {1}, {2}, {3}}},
        {{{"policy0", "0\n", "1\n", "1000\n"},
          {"policy1", "1\n", "2\n", "1000\n"},
          {"policy2", "2\n", "3\n", "2000\n"},
          {"policy3", "3\n", "4\n", "2000\n"}},
         {{0, 1}, {2, 3}}},
        {{{"policy0", "0\n", "1\n", "1000\n"},
          {"policy1", "1\n", "2\n", "1000\n"},
          {"policy2", "2\n", "3\n", "1000\n"}},
         {{0, 1, 2}}},
    };
    for (auto& c : cases) {
        FakeCpufreq four(c.policies);
        // The same info is filled again for each case, so groups left from the previous probe
        // would fail the size check.
        probe(info, four.root());
        ASSERT_EQ(info.groups.size(), c.groups.size());
        // Domains of one frequency may sort either way: compare sorted ids.
        std::vector<std::vector<int>> ids;
        for (auto& group : info.groups) {
            ids.push_back(sorted(group.ids));
        }
        // Only the first case expects four groups. Its entries 1 and 2 share the maximum 2000 and
        // may arrive swapped, so just these two are put in order.
        if (c.groups.size() == 4) {
            std::sort(ids.begin() + 1, ids.begin() + 3);
        }
        EXPECT_EQ(ids, c.groups);
        // Each policy in these cases holds exactly one core.
        EXPECT_EQ(info.cpuNumber, (int)c.policies.size());
    }
}

TEST(CPUProbe, UnreadableEntriesAndMissingFrequencies) {
    FakeCpufreq tree({{"policy0", nullptr, "1\n", "2\n"},          // skipped
                      {".hidden", "9\n", "1\n", "2\n"},            // skipped
                      {"policy1", "1\n", nullptr, "2000\n"},       // minFreq 0
                      {"policy2", "no digits\n", "5\n", ""},      // kept, no ids, maxFreq 0
                      {"policy3", "3\n", "x 300 400\n", "900\n"}}); // first number counts
    CPUInfo info;
    auto out = probe(info, tree.root());
    // Of five directories two are skipped. The other three are ordered by maximum frequency, with
    // an unreadable one counting as 0: policy2 (0), policy3 (900), policy1 (2000).
    ASSERT_EQ(info.groups.size(), 3u);
    EXPECT_TRUE(info.groups[0].ids.empty());
    EXPECT_EQ(info.groups[0].minFreq, 5u);
    EXPECT_EQ(info.groups[0].maxFreq, 0u);
    EXPECT_EQ(info.groups[1].ids, (std::vector<int>{3}));
    EXPECT_EQ(info.groups[1].minFreq, 300u);
    EXPECT_EQ(info.groups[2].ids, (std::vector<int>{1}));
    EXPECT_EQ(info.groups[2].minFreq, 0u);
    EXPECT_EQ(info.groups[2].maxFreq, 2000u);
    // Counts core ids, not groups: cores 3 and 1. The group without ids adds nothing.
    EXPECT_EQ(info.cpuNumber, 2);
    EXPECT_NE(out.find("Can't open file:"), std::string::npos);
    // A group without ids prints its brackets with no spaces between them.
    EXPECT_NE(out.find("CPU Group: [], 5 - 0\n"), std::string::npos);
}

TEST(CPUProbe, CoreIdLists) {
    struct Case {
        const char* text;
        std::vector<int> ids;
    };
    // A range needs a single dash between two numbers, the second not below the first. Otherwise
    // the numbers are kept as separate ids in the order they appear: "1--3" gives 1 and 3. A
    // number too large for int is held at 2147483647. Several texts stop without a line end, so
    // the last number must also be taken when the data runs out.
    const std::vector<Case> cases = {
        {"0 1 2 3\n", {0, 1, 2, 3}},
        {"4-7\n", {4, 5, 6, 7}},
        {"0-3,8-11", {0, 1, 2, 3, 8, 9, 10, 11}},
        {"5", {5}},
        {"", {}},
        {"\n", {}},
        {"3-1", {3, 1}},           // not a range
        {"4-", {4}},
        {"-4", {4}},
        {"1--3", {1, 3}},
        {"2-2", {2}},
        {"0-5000", {0, 5000}},     // wider than any core mask: kept as two ids
        {"99999999999", {2147483647}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(KVXParseCPUIds((const uint8_t*)c.text, strlen(c.text)), c.ids) << "\"" << c.text << "\"";
    }
}

TEST(CPUProbe, CapabilityBits) {
    struct Case {
        uint64_t hwcap;
        uint64_t hwcap2;
        bool i8sdot, fp16, i8mm, sve2;
    };
    // Bit 20 of hwcap gives i8sdot, bit 13 of hwcap2 gives i8mm and bit 1 of hwcap2 gives sve2.
    // fp16 needs bits 9 and 10 of hwcap together; either one alone leaves it off.
    const std::vector<Case> cases = {
        {0, 0, false, false, false, false},
        {1ULL << 20, 0, true, false, false, false},
        {1ULL << 9, 0, false, false, false, false},
        {1ULL << 10, 0, false, false, false, false},
        {(1ULL << 9) | (1ULL << 10), 0, false, true, false, false},
        {0, 1ULL << 13, false, false, true, false},
        {0, 1ULL << 1, false, false, false, true},
        {1ULL << 13, 1ULL << 20, false, false, false, false}, // bits of the other word
        {~0ULL, ~0ULL, true, true, true, true},
    };
    for (auto& c : cases) {
        CPUInfo info;
        // Without a root there are no group lines, so the whole log must equal the one feature
        // line.
        auto out = probe(info, nullptr, c.hwcap, c.hwcap2);
        EXPECT_EQ(info.i8sdot, c.i8sdot);
        EXPECT_EQ(info.fp16, c.fp16);
        EXPECT_EQ(info.i8mm, c.i8mm);
        EXPECT_EQ(info.sve2, c.sve2);
        char line[128];
        snprintf(line, sizeof(line), "The device supports: i8sdot:%d, fp16:%d, i8mm: %d, sve2: %d\n", c.i8sdot,
                 c.fp16, c.i8mm, c.sve2);
        EXPECT_EQ(out, line);
    }
}

// The real probe: under qemu the emulated CPU model is known from QEMU_CPU.
TEST(CPUProbe, RealProcessor) {
    const CPUInfo* info = nullptr;
    kvxtest::captureLog([&]() { info = KVXGetCPUInfo(); });
    ASSERT_NE(info, nullptr);
    // A second call must return the same object, so callers can hold on to the pointer.
    EXPECT_EQ(KVXGetCPUInfo(), info);
    // The feature line names this processor's own features.
    char line[128];
#if defined(__x86_64__)
    // On x86-64 the line names other features, so both the format and the fields differ from the
    // branch below.
    snprintf(line, sizeof(line), "The device supports: avx2+fma:%d, avx512f+bw:%d, avx512vnni+vl:%d\n", info->avx2,
             info->avx512f, info->avx512vnni);
#else
    snprintf(line, sizeof(line), "The device supports: i8sdot:%d, fp16:%d, i8mm: %d, sve2: %d\n", info->i8sdot,
             info->fp16, info->i8mm, info->sve2);
#endif
    EXPECT_EQ(KVXCPUFeatureLine(*info), line);
    int ids = 0;
    for (auto& group : info->groups) {
        ids += (int)group.ids.size();
    }
    // Holds on a machine without cpufreq too, where both sides are 0.
    EXPECT_EQ(info->cpuNumber, ids);
#if defined(__aarch64__)
    const char* model = getenv("QEMU_CPU");
    // A std::string must not be built from a null pointer, which getenv returns when the variable
    // is unset.
    std::string cpu = model != nullptr ? model : "";
    if (cpu == "cortex-a53") {
        EXPECT_FALSE(info->i8sdot || info->fp16 || info->i8mm || info->sve2);
    } else if (cpu == "cortex-a76") {
        EXPECT_TRUE(info->i8sdot);
        EXPECT_TRUE(info->fp16);
        EXPECT_FALSE(info->i8mm);
        EXPECT_FALSE(info->sve2);
    } else if (cpu == "max") {
        EXPECT_TRUE(info->i8sdot && info->fp16 && info->i8mm && info->sve2);
    } else {
        // For any other model the expected flags come from the kernel's own capability words, with
        // the same bits 20 and 13 as in the CapabilityBits table.
        unsigned long hwcap = getauxval(AT_HWCAP);
        unsigned long hwcap2 = getauxval(AT_HWCAP2);
        EXPECT_EQ(info->i8sdot, ((hwcap >> 20) & 1) != 0);
        EXPECT_EQ(info->i8mm, ((hwcap2 >> 13) & 1) != 0);
    }
#else
    // Elsewhere nothing is read: no feature, no cluster.
    EXPECT_FALSE(info->i8sdot || info->fp16 || info->i8mm || info->sve2);
    EXPECT_TRUE(info->groups.empty());
    EXPECT_EQ(info->cpuNumber, 0);
#endif
}

TEST(CPUAffinity, IdsOutsideTheMaskLeaveAnEmptyMaskThatTheKernelRejects) {
    // With glibc, cpu_set_t has room for cores 0 to 1023, so 1024 is the first id past its end and
    // -1 lies before its start. Neither may touch the mask.
    const int ids[] = {1024, -1};
    int result = 0;
    auto out = kvxtest::captureLog([&]() { result = KVXSetCPUAffinity(ids, 2); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "syscall error -1\n");
    // No ids at all also leaves an empty mask, and so fails the same way.
    out = kvxtest::captureLog([&]() { result = KVXSetCPUAffinity(nullptr, 0); });
    EXPECT_EQ(result, -1);
}

TEST(CPUAffinity, BindsOnlyTheCallingThread) {
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    // The process may be confined to some cores, so the test looks for one it is allowed to use
    // rather than assuming core 0.
    int first = -1;
    for (int i = 0; i < CPU_SETSIZE && first < 0; ++i) {
        if (CPU_ISSET(i, &before)) {
            first = i;
        }
    }
    ASSERT_GE(first, 0);
    int result = -1;
    int boundCount = 0;
    bool boundToFirst = false;
    // On Linux an affinity mask belongs to a thread, and pid 0 in sched_getaffinity means the
    // calling one. Binding in a worker leaves the mask of the test thread for comparison.
    std::thread worker([&]() {
        // 5000 lies outside the mask and is ignored. One usable id is enough for success, and
        // exactly one core ends up bound.
        const int ids[] = {first, 5000};
        result = KVXSetCPUAffinity(ids, 2);
        cpu_set_t now;
        CPU_ZERO(&now);
        sched_getaffinity(0, sizeof(now), &now);
        boundCount = CPU_COUNT(&now);
        boundToFirst = CPU_ISSET(first, &now);
    });
    // The worker writes plain variables through references; joining first makes them ready to
    // read.
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(boundCount, 1);
    EXPECT_TRUE(boundToFirst);
    cpu_set_t after;
    CPU_ZERO(&after);
    ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(CPUAffinity, ThreadIdIsTheKernelThreadId) {
    // The raw system call gives the kernel's id, which is a different thing from a pthread_t
    // handle.
    EXPECT_EQ(KVXGetThreadId(), (int)syscall(SYS_gettid));
    int other = 0;
    std::thread worker([&]() { other = KVXGetThreadId(); });
    worker.join();
    // Would fail if the id were cached once for the whole process instead of being found per
    // thread.
    EXPECT_NE(other, KVXGetThreadId());
    EXPECT_GT(other, 0);
}
