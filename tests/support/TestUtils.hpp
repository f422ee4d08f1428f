#ifndef KVX_TESTS_SUPPORT_TESTUTILS_HPP
#define KVX_TESTS_SUPPORT_TESTUTILS_HPP

#include <stdint.h>
#include <string.h>
#include <functional>
#include <string>
#include <vector>

namespace kvxtest {

// Runs `fn` with a capturing log sink in place of the default one and
// returns what it wrote through the sink (it nests like the two-step form).
std::string captureLog(const std::function<void()>& fn);
// The same in two steps, for captures across statements. Captures nest: an
// inner one takes what is logged until it ends, then the outer one goes on.
void startLogCapture();
std::string takeLogCapture();

// One message as the sink received it: its level (KVX_LOG_*) and text.
struct LogEntry {
    int level;
    std::string text;
};
// Runs `fn` and returns its messages one by one (how a platform log sees them).
std::vector<LogEntry> captureLogEntries(const std::function<void()>& fn);

// Runs `fn`; a test that can only fail by hanging ends the program with a
// message naming `what` when `fn` has not returned within `seconds` (pick them
// for a loaded, emulated machine: the bound is there for deadlocks, not speed).
void finishWithin(int seconds, const char* what, const std::function<void()>& fn);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const {
        return mPath;
    }
    std::string file(const std::string& name) const {
        return mPath + "/" + name;
    }
    // Writes `bytes` to `name` inside the directory and returns the full path.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string mPath;
};

std::vector<uint8_t> readFile(const std::string& path);

// Overwrites sizeof(T) bytes at `offset` (for building malformed buffers).
template <typename T>
void patch(std::vector<uint8_t>& buffer, size_t offset, T value) {
    if (offset + sizeof(T) > buffer.size()) {
        buffer.resize(offset + sizeof(T));
    }
    ::memcpy(buffer.data() + offset, &value, sizeof(T));
}

template <typename T>
T peek(const std::vector<uint8_t>& buffer, size_t offset) {
    T value;
    ::memcpy(&value, buffer.data() + offset, sizeof(T));
    return value;
}

} // namespace kvxtest

#endif
