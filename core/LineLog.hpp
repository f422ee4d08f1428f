#ifndef VOSTRAKVX_LINELOG_HPP
#define VOSTRAKVX_LINELOG_HPP

#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <string>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// Collects a dump and logs it one line per message at info level (a platform
// log shows each message as its own entry). A line longer than kMaxMessage is
// sent in pieces at value boundaries, below the log's per-message limit.
class LineLog {
public:
    ~LineLog() {
        flush();
    }
    void text(const char* text) {
        append(text, strlen(text));
    }
    // One value; `format` takes exactly one argument of V.
    template <typename V>
    void value(const char* format, V value) {
        char piece[64];
        const int length = snprintf(piece, sizeof(piece), format, value);
        if (length > 0) {
            append(piece, std::min((size_t)length, sizeof(piece) - 1));
        }
    }
    void flush() {
        if (!mText.empty()) {
            KVX_PRINT("%s", mText.c_str());
            mText.clear();
        }
    }

private:
    void append(const char* text, size_t length) {
        mText.append(text, length);
        size_t end;
        while ((end = mText.find('\n')) != std::string::npos) {
            KVX_PRINT("%s", mText.substr(0, end + 1).c_str());
            mText.erase(0, end + 1);
        }
        if (mText.size() >= kMaxMessage) {
            flush();
        }
    }

    static constexpr size_t kMaxMessage = 1024;
    std::string mText;
};

} // namespace VostraKVX

#endif
