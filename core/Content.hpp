/*
 * Keeps a loaded model's buffers, names and cache state together with the sessions, which it owns
 * through unique pointers.
 */
#ifndef VOSTRAKVX_CONTENT_HPP
#define VOSTRAKVX_CONTENT_HPP

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "KVX_generated.h"
#include "core/AutoStorage.h"
#include "core/Session.hpp"

namespace VostraKVX {

class Tensor;

// The state behind an Interpreter.
struct Content {
    AutoStorage<uint8_t> buffer;
    const Net* net = nullptr;
    // Declared after buffer, so sessions are destroyed before it.
    std::vector<std::unique_ptr<Session>> sessions;
    // Raw pointers own nothing; an entry is usable only while its session lives.
    std::map<const Tensor*, const Session*> tensorMap;
    Session::ModeGroup modeGroup;
    AutoStorage<uint8_t> cacheBuffer;
    std::string cacheFile;
    std::mutex lock;
    size_t lastCacheSize = 0;
    std::string bizCode;
    std::string uuid;
    std::string externalFile;
    // Copied at load so it outlives releaseModel.
    std::string modelVersion;
};

} // namespace VostraKVX

#endif
