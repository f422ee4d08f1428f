/*
 * Finds out which instruction set extensions the processor has and how its cores are grouped by
 * frequency, and pins threads to cores. On 64-bit ARM Linux the record is filled from the cpufreq
 * directory and the capability words; on x86-64 only the cpuid features are copied in. The
 * directory path goes through small text parsers into groups, which are then sorted by maximum
 * frequency and partly merged. Affinity calls are independent of the record.
 */
#include "backend/cpu/kernels/CPUInfo.hpp"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <VostraKVX/KVXDefine.h>
#include "core/AutoStorage.h"
#include "core/FileLoader.hpp"
#include "backend/cpu/kernels/KernelVariants.hpp"

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace VostraKVX {

// Allocated once by KVXGetCPUInfo and never freed, so the returned pointer stays valid until exit.
static CPUInfo* gCPUInfo = nullptr;

static const char* const kCpufreqDir = "/sys/devices/system/cpu/cpufreq";

// Linux arm64 capability bits.
static const uint64_t kHwcapFphp = 1ULL << 9;
// Half-precision support needs this vector bit and the scalar one above; fp16 is set only when
// both are present.
static const uint64_t kHwcapAsimdhp = 1ULL << 10;
static const uint64_t kHwcapAsimddp = 1ULL << 20;
static const uint64_t kHwcap2Sve2 = 1ULL << 1;
static const uint64_t kHwcap2I8mm = 1ULL << 13;

// The widest core mask the affinity call builds, and so the widest id range
// worth expanding.
static const int kMaxCpuIds = 1024;

static bool _readWhole(const std::string& path, AutoStorage<uint8_t>& buffer) {
    FileLoader loader(path.c_str());
    return loader.read() && loader.merge(buffer);
}

// Runs of decimal digits, each saturated to `limit`. rangeAfter[i] tells whether
// number i and number i + 1 are joined by a single '-' (as in "4-7").
static std::vector<uint64_t> _parseNumbers(const uint8_t* text, size_t size, uint64_t limit,
                                           std::vector<bool>* rangeAfter) {
    // The callers' limits fit in 32 bits, so value * 10 plus a digit cannot overflow 64 bits
    // before it is saturated.
    std::vector<uint64_t> numbers;
    bool inNumber = false;
    uint64_t value = 0;
    bool pendingDash = false; // the previous number ended with '-'
    // The loop runs one step past the end so that a number touching the end of the text is still
    // closed and stored.
    for (size_t i = 0; i <= size; ++i) {
        bool digit = i < size && text[i] >= '0' && text[i] <= '9';
        if (digit) {
            if (!inNumber) {
                // Whether a dash joined two numbers is known only when the second one starts, so
                // the flag of the previous number is set here.
                if (rangeAfter != nullptr && !numbers.empty()) {
                    rangeAfter->back() = pendingDash;
                }
                inNumber = true;
                value = 0;
            }
            value = value * 10 + (uint64_t)(text[i] - '0');
            if (value > limit) {
                value = limit;
            }
            continue;
        }
        // Each non-digit clears the flag, and only one directly after a number can set it again.
        // So \"4-7\" is a range, while \"4--7\" and \"4 - 7\" are two separate numbers.
        pendingDash = false;
        if (inNumber) {
            numbers.push_back(value);
            if (rangeAfter != nullptr) {
                rangeAfter->push_back(false);
            }
            inNumber = false;
            pendingDash = i < size && text[i] == '-';
        }
    }
    return numbers;
}

std::vector<int> KVXParseCPUIds(const uint8_t* text, size_t size) {
    std::vector<bool> rangeAfter;
    auto numbers = _parseNumbers(text, size, INT_MAX, &rangeAfter);
    std::vector<int> ids;
    for (size_t i = 0; i < numbers.size(); ++i) {
        // A reversed pair, or one spanning 1024 ids or more, is not expanded: \"7-4\" yields just
        // 7 and 4. The width limit keeps a malformed file from producing a huge list.
        if (rangeAfter[i] && i + 1 < numbers.size() && numbers[i] <= numbers[i + 1] &&
            numbers[i + 1] - numbers[i] < (uint64_t)kMaxCpuIds) {
            // "4-7" names cores 4, 5, 6 and 7.
            for (uint64_t id = numbers[i]; id <= numbers[i + 1]; ++id) {
                ids.push_back((int)id);
            }
            // Skips the upper end, which the loop has already added; \"0-3-5\" therefore gives 0,
            // 1, 2, 3 and 5.
            ++i;
            continue;
        }
        ids.push_back((int)numbers[i]);
    }
    return ids;
}

// Leaves value untouched on failure, which is what lets the frequencies of a group keep their
// default. Saturation at UINT32_MAX makes the narrowing cast lossless.
static bool _readFirstNumber(const std::string& path, uint32_t& value) {
    AutoStorage<uint8_t> buffer;
    if (!_readWhole(path, buffer)) {
        return false;
    }
    auto numbers = _parseNumbers(buffer.get(), (size_t)buffer.size(), UINT32_MAX, nullptr);
    if (numbers.empty()) {
        return false;
    }
    value = (uint32_t)numbers[0];
    return true;
}

// A directory that is null or cannot be opened adds no groups and is not reported as an error.
static void _readGroups(const char* dirPath, std::vector<CPUGroup>& groups) {
    if (dirPath == nullptr) {
        return;
    }
    DIR* dir = opendir(dirPath);
    if (dir == nullptr) {
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string path = std::string(dirPath) + "/" + entry->d_name;
        AutoStorage<uint8_t> cpus;
        // An entry without a readable core list is skipped, so other files in the directory do not
        // become groups.
        if (!_readWhole(path + "/affected_cpus", cpus)) {
            continue;
        }
        CPUGroup group;
        group.ids = KVXParseCPUIds(cpus.get(), (size_t)cpus.size());
        // A frequency the domain does not report stays 0.
        _readFirstNumber(path + "/cpuinfo_min_freq", group.minFreq);
        _readFirstNumber(path + "/cpuinfo_max_freq", group.maxFreq);
        groups.push_back(std::move(group));
    }
    closedir(dir);
}

static std::string _armFeatureLine(const CPUInfo& info) {
    char line[96];
    snprintf(line, sizeof(line), "The device supports: i8sdot:%d, fp16:%d, i8mm: %d, sve2: %d\n", info.i8sdot ? 1 : 0,
             info.fp16 ? 1 : 0, info.i8mm ? 1 : 0, info.sve2 ? 1 : 0);
    return line;
}

std::string KVXCPUFeatureLine(const CPUInfo& info) {
#if defined(__x86_64__)
    char line[96];
    snprintf(line, sizeof(line), "The device supports: avx2+fma:%d, avx512f+bw:%d, avx512vnni+vl:%d\n",
             info.avx2 ? 1 : 0, info.avx512f ? 1 : 0, info.avx512vnni ? 1 : 0);
    return line;
#else
    return _armFeatureLine(info);
#endif
}

// The probe's lines are logged at debug level: they are for a reader who asks
// for them, not the start of every program's output.
void KVXFillCPUInfo(CPUInfo& info, const char* cpufreqDir, uint64_t hwcap, uint64_t hwcap2) {
    // Starting from an empty record means that filling the same one twice does not add up cores or
    // groups.
    info = CPUInfo();
    std::vector<CPUGroup> groups;
    _readGroups(cpufreqDir, groups);
    // readdir returns entries in no fixed order, so slowest-first order is made here; it also puts
    // equal maxima side by side, which the merge relies on. Ties keep the order in which they were
    // read.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const CPUGroup& a, const CPUGroup& b) { return a.maxFreq < b.maxFreq; });
    // Equal maxima merge only when the two slowest domains share theirs; then
    // every run of equals folds into its first group.
    const bool merge = groups.size() >= 2 && groups[0].maxFreq == groups[1].maxFreq;
    // Maxima 1800, 1800, 2400, 2400 end as two groups, but 1800, 2400, 2400 stay three because the
    // first two differ. A merged group keeps the minimum frequency of its first member.
    for (auto& group : groups) {
        if (merge && !info.groups.empty() && info.groups.back().maxFreq == group.maxFreq) {
            auto& current = info.groups.back().ids;
            current.insert(current.end(), group.ids.begin(), group.ids.end());
            continue;
        }
        info.groups.push_back(std::move(group));
    }
    for (auto& group : info.groups) {
        // Counts the listed ids, so a core named by two domains counts twice.
        info.cpuNumber += (int)group.ids.size();
        std::string line = "CPU Group: [";
        for (int id : group.ids) {
            line += " " + std::to_string(id) + " ";
        }
        line += "], " + std::to_string(group.minFreq) + " - " + std::to_string(group.maxFreq);
        KVX_DEBUG("%s\n", line.c_str());
    }
    info.i8sdot = (hwcap & kHwcapAsimddp) != 0;
    info.fp16 = (hwcap & kHwcapFphp) != 0 && (hwcap & kHwcapAsimdhp) != 0;
    info.i8mm = (hwcap2 & kHwcap2I8mm) != 0;
    info.sve2 = (hwcap2 & kHwcap2Sve2) != 0;
    KVX_DEBUG("%s", _armFeatureLine(info).c_str());
}

// The static initializer runs the probe once.
const CPUInfo* KVXGetCPUInfo() {
    static const CPUInfo* info = []() {
        gCPUInfo = new CPUInfo;
#if defined(__aarch64__) && defined(__linux__)
        KVXFillCPUInfo(*gCPUInfo, kCpufreqDir, getauxval(AT_HWCAP), getauxval(AT_HWCAP2));
#else
        // The capability words and cluster layout mean something only on 64-bit
        // ARM; elsewhere only the x86-64 features are probed.
        (void)kCpufreqDir;
#if defined(__x86_64__)
        // The probe is called directly because KVXProcessorFeatures itself waits for this record
        // and would enter this initializer again.
        const KVXFeatureSet x86 = KVXProbeX86Features();
        gCPUInfo->avx2 = (x86 & KVX_FEATURE_AVX2) != 0;
        gCPUInfo->avx512f = (x86 & KVX_FEATURE_AVX512) != 0;
        gCPUInfo->avx512vnni = (x86 & KVX_FEATURE_AVX512VNNI) != 0;
#endif
        KVX_DEBUG("%s", KVXCPUFeatureLine(*gCPUInfo).c_str());
#endif
        return gCPUInfo;
    }();
    return info;
}

int KVXGetThreadId() {
    return (int)syscall(SYS_gettid);
}

int KVXSetCPUAffinity(const int* cpuIds, int count) {
    // Passing the thread id restricts the calling thread alone and leaves the rest of the process
    // as it was.
    int tid = KVXGetThreadId();
    // The kernel reads the mask as an array of unsigned long.
    const int bitsPerWord = (int)(8 * sizeof(unsigned long));
    unsigned long mask[kMaxCpuIds / (8 * sizeof(unsigned long))] = {0};
    for (int i = 0; cpuIds != nullptr && i < count; ++i) {
        int id = cpuIds[i];
        // Ids that do not fit the mask are dropped silently. If none remain the mask is empty, and
        // the kernel refuses it, which gives -1.
        if (id < 0 || id >= kMaxCpuIds) {
            continue;
        }
        // With 64-bit words, core 70 sets bit 6 of word 1.
        mask[id / bitsPerWord] |= 1UL << (id % bitsPerWord);
    }
    long result = syscall(SYS_sched_setaffinity, tid, sizeof(mask), mask);
    if (result != 0) {
        KVX_ERROR("syscall error %d\n", (int)result);
        return -1;
    }
    return 0;
}

} // namespace VostraKVX
