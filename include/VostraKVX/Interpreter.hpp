#ifndef VOSTRAKVX_INTERPRETER_HPP
#define VOSTRAKVX_INTERPRETER_HPP

#include <stddef.h>
#include <utility>
#include <VostraKVX/ErrorCode.hpp>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

struct Content;

// The loaded form of one model and the owner of every session made from it.
class KVX_PUBLIC Interpreter {
public:
    // Fixed underlying types: callers may pass any int, which must stay a valid value.
    enum SessionMode : int {
        SESSION_KEEP_OP_INFO = 0,
        SESSION_NO_OP_INFO = 1,
        SESSION_INPUT_ALLOCATED = 2,
        SESSION_INPUT_EXTERNAL = 3,
        SESSION_OUTPUT_DYNAMIC = 4,
        SESSION_OUTPUT_STATIC = 5,
        SESSION_RESIZE_AT_CREATE = 6,
        SESSION_RESIZE_ON_DEMAND = 7,
        SESSION_BACKEND_FIXED = 8,
        SESSION_BACKEND_FALLBACK = 9,
        SESSION_MEMORY_RELEASE = 10,
        SESSION_MEMORY_RETAIN = 11,
        SESSION_CODEGEN_OFF = 12,
        SESSION_CODEGEN_ON = 13,
        SESSION_OPEN_RESIZE_CHECK = 14,
        SESSION_FIX_RESIZE_CACHE = 15,
    };
    enum HintMode : int {
        HINT_TUNING_OP_LIMIT = 0,
        HINT_RESERVED_FLAG = 1,
        HINT_ALLOCATOR_KIND = 2,
        HINT_RESERVED_3 = 3,
        HINT_GEOMETRY_MASK = 4,
        HINT_INT8_CONV_OPTION = 5,
        HINT_CORE_GROUP_RATE = 6,
        HINT_RESERVED_7 = 7,
        HINT_RESERVED_8 = 8,
    };

    static Interpreter* createFromFile(const char* file);
    static Interpreter* createFromBuffer(const void* buffer, size_t size);
    static void destroy(Interpreter* net);
    ~Interpreter();

    void setSessionMode(SessionMode mode);
    void setSessionHint(HintMode mode, int value);
    void setCacheFile(const char* cacheFile, size_t keySize = 128);
    void setExternalFile(const char* file, size_t flag = 128);

    const char* bizCode() const;
    const char* uuid() const;
    std::pair<const void*, size_t> getModelBuffer() const;
    const char* getModelVersion() const;
    void releaseModel();

    // Engine-internal view of the interpreter's state.
    Content* content() const {
        return mNet;
    }

private:
    static Interpreter* createFromBufferInternal(Content* net, bool enforceAuth);
    Interpreter(Content* net);
    Interpreter(const Interpreter&) = delete;
    Interpreter(const Interpreter&&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&&) = delete;

    Content* mNet = nullptr;
};

// The engine's version text.
KVX_PUBLIC const char* getVersion();

} // namespace VostraKVX

#endif
