/*
 * Lets tests read the engine's log, work in throwaway directories and turn a hang into a failure.
 * The text captures share one global string and a flag: startLogCapture points the log sink at the
 * string, takeLogCapture puts the default sink back and hands the text out, and captureLog uses
 * the flag to tell whether it runs inside such a pair. captureLogEntries collects into a vector of
 * its own instead.
 */
#include "support/TestUtils.hpp"

#include "core/LogSink.hpp"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <gtest/gtest.h>

namespace kvxtest {

namespace {

void appendMessage(void* context, int, const char* text) {
    static_cast<std::string*>(context)->append(text);
}

std::string gCaptured;
bool gCapturing = false;

} // namespace

void startLogCapture() {
    gCaptured.clear();
    gCapturing = true;
    VostraKVX::KVXSetLogSink(appendMessage, &gCaptured);
}

std::string takeLogCapture() {
    VostraKVX::KVXSetLogSink(nullptr, nullptr);
    gCapturing = false;
    std::string text;
    text.swap(gCaptured);
    return text;
}

static void appendEntry(void* context, int level, const char* text) {
    static_cast<std::vector<LogEntry>*>(context)->push_back({level, text});
}

// Keeps message boundaries and levels, which appendMessage drops: two messages give two entries
// here but one joined string there.
std::vector<LogEntry> captureLogEntries(const std::function<void()>& fn) {
    std::vector<LogEntry> entries;
    VostraKVX::KVXSetLogSink(appendEntry, &entries);
    fn();
    VostraKVX::KVXSetLogSink(nullptr, nullptr);
    return entries;
}

std::string captureLog(const std::function<void()>& fn) {
    if (gCapturing) {
        // Inside a capture across statements: take fn's messages out of it and
        // leave that capture running.
        const size_t mark = gCaptured.size();
        fn();
        // With 10 characters already captured, mark is 10: fn's text is what follows them, and
        // cutting back to 10 leaves the outer capture as it was.
        std::string text = gCaptured.substr(mark);
        gCaptured.resize(mark);
        return text;
    }
    startLogCapture();
    fn();
    return takeLogCapture();
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kvx-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
    // the pattern.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
        return;
    }
    mPath = name.data();
}

static void removeTree(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir != nullptr) {
        while (auto entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            std::string child = path + "/" + name;
            struct stat info;
            // lstat doesn't follow symbolic links, so a link to a directory is unlinked itself and
            // its target's contents stay untouched.
            if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                removeTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

TempDir::~TempDir() {
    // The path stays empty when the constructor couldn't make a directory, and then there is
    // nothing to remove.
    if (!mPath.empty()) {
        removeTree(mPath);
    }
}

std::string TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    auto full = file(name);
    std::ofstream out(full, std::ios::binary);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
    return full;
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    return write(name, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that can't be opened gives an empty vector, the same result as an empty file.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void finishWithin(int seconds, const char* what, const std::function<void()>& fn) {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&]() {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate covers an fn that returns before the watchdog starts to wait: done is
        // already true, so no notification is needed. It also keeps a spurious wakeup from ending
        // the wait.
        if (!finished.wait_for(hold, std::chrono::seconds(seconds), [&] { return done; })) {
            fprintf(stderr, "deadlock: %s did not finish within %d s\n", what, seconds);
            fflush(stderr);
            abort();
        }
    });
    fn();
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
}

} // namespace kvxtest
