/*
 * Turns a model, read from a file or copied from memory, into an Interpreter that owns it through
 * one Content object. Both creation paths end in createFromBufferInternal, which verifies the
 * bytes before mNet->net is pointed into them. The setters keep modes, hints and file paths in
 * Content, where session creation reads them, so they have to be called before the session they
 * are meant for. releaseModel can drop the model bytes later, and calls that need them then test
 * for a null buffer.
 */
#include <VostraKVX/Interpreter.hpp>

#include <limits.h>
#include <string.h>
#include "core/Content.hpp"
#include "core/FileLoader.hpp"
#include "core/ModelCheck.hpp"
#include "core/Schedule.hpp"
#include "core/Session.hpp"
#include "core/PublicGuard.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

const char* getVersion() {
    return "2.9.5";
}

Interpreter* Interpreter::createFromFile(const char* file) {
    return guardedCall("createFromFile", (Interpreter*)nullptr, [&]() -> Interpreter* {
        if (file == nullptr) {
            KVX_PRINT("NULL file for create interpreter\n");
            return nullptr;
        }
        std::unique_ptr<FileLoader> loader(new FileLoader(file, true));
        if (!loader->valid()) {
            KVX_PRINT("Create interpreter failed, open %s error\n", file);
            return nullptr;
        }
        if (!loader->read()) {
            KVX_PRINT("Read file error\n");
            return nullptr;
        }
        // read() succeeds on an empty file, storing one block of count 0, so emptiness needs its
        // own test.
        if (loader->size() == 0) {
            KVX_PRINT("Create interpreter failed, %s is empty\n", file);
            return nullptr;
        }
        auto net = new Content;
        if (!loader->merge(net->buffer)) {
            delete net;
            return nullptr;
        }
        // Frees the loader's blocks before the model is checked, so the file is no longer held in
        // memory twice.
        loader.reset();
        // Default place of the external weights: net.bin gives net.bin.weight. setExternalFile can
        // replace it before a session is created.
        net->externalFile = std::string(file) + ".weight";
        return createFromBufferInternal(net, false);
    });
}

Interpreter* Interpreter::createFromBuffer(const void* buffer, size_t size) {
    return guardedCall("createFromBuffer", (Interpreter*)nullptr, [&]() -> Interpreter* {
        if (buffer == nullptr || size == 0) {
            KVX_PRINT("Buffer is null for create interpreter\n");
            return nullptr;
        }
        // The model's byte count is a signed 32-bit value, and the verifier cannot
        // take buffers of 2^31 - 1 bytes or more.
        if (size >= (size_t)INT_MAX) {
            KVX_PRINT("Invalidate buffer to create interpreter\n");
            return nullptr;
        }
        // The bytes are copied, so the caller may free its buffer once this returns. No external
        // weight file is set on this path.
        auto net = new Content;
        if (!net->buffer.reset((int)size)) {
            KVX_PRINT("Memory not enought!\n");
            delete net;
            return nullptr;
        }
        ::memcpy(net->buffer.get(), buffer, size);
        return createFromBufferInternal(net, false);
    });
}

Interpreter* Interpreter::createFromBufferInternal(Content* net, bool enforceAuth) {
    return guardedCall("createFromBuffer", (Interpreter*)nullptr, [&]() -> Interpreter* {
        (void)enforceAuth;
        if (net == nullptr) {
            KVX_PRINT("Buffer is null for create interpreter\n");
            return nullptr;
        }
        // Takes ownership at once, so each refusal below also frees the model; callers must not
        // use net afterwards.
        std::unique_ptr<Content> owner(net);
        if (!verifyModelBuffer(net->buffer.get(), (size_t)net->buffer.size())) {
            KVX_PRINT("Invalidate buffer to create interpreter\n");
            return nullptr;
        }
        net->net = GetNet(net->buffer.get());
        if (net->net->oplist() == nullptr) {
            KVX_PRINT("Model has no oplist\n");
            return nullptr;
        }
        auto oplist = net->net->oplist();
        // An operator without an output list is refused with its index; a list that is present but
        // empty passes this loop.
        for (int i = 0; i < (int)oplist->size(); ++i) {
            auto op = oplist->GetAs<Op>(i);
            if (op == nullptr || op->outputIndexes() == nullptr) {
                KVX_PRINT("Invalid Model, the %d op is empty\n", i);
                return nullptr;
            }
        }
        if (!checkModelContent(net->net)) {
            return nullptr;
        }
        return new Interpreter(owner.release());
    });
}

// Copies the identifying strings out of the model, so bizCode(), uuid() and getModelVersion()
// still answer after releaseModel has dropped the buffer.
Interpreter::Interpreter(Content* net) {
    mNet = net;
    auto model = net->net;
    if (model->bizCode() != nullptr) {
        net->bizCode = model->bizCode()->str();
    }
    if (model->uuid() != nullptr) {
        net->uuid = model->uuid()->str();
    }
    if (model->info() != nullptr && model->info()->version() != nullptr) {
        net->modelVersion = model->info()->version()->c_str();
    } else {
        net->modelVersion = "<2.0.0";
    }
}

// Sessions go first, newest to oldest, while the model they were built from still exists. The lock
// has its own scope because the mutex lives in mNet and must be unlocked before mNet is deleted.
Interpreter::~Interpreter() {
    {
        std::unique_lock<std::mutex> _l(mNet->lock);
        while (!mNet->sessions.empty()) {
            mNet->sessions.pop_back();
        }
        mNet->tensorMap.clear();
    }
    delete mNet;
}

void Interpreter::destroy(Interpreter* net) {
    if (net != nullptr) {
        delete net;
    }
}

void Interpreter::setSessionMode(SessionMode mode) {
    if (mode == SESSION_OPEN_RESIZE_CHECK || mode == SESSION_FIX_RESIZE_CACHE) {
        // Immediate actions on existing sessions; they store nothing. The
        // session list is shared with the locked calls, so walk it locked.
        std::unique_lock<std::mutex> _l(mNet->lock);
        if (mode == SESSION_FIX_RESIZE_CACHE && mNet->buffer.get() == nullptr) {
            // Fixing re-plans every operator, which reads the released model.
            KVX_PRINT("The model buffer has been released. Can't fix resize cache\n");
            return;
        }
        for (auto& session : mNet->sessions) {
            if (mode == SESSION_OPEN_RESIZE_CHECK) {
                session->openResizeCheck();
            } else {
                session->fixResizeCache();
            }
        }
        return;
    }
    // Any other mode is just recorded in the group that createMultiPathSession hands to new
    // sessions.
    mNet->modeGroup.setMode(mode);
}

void Interpreter::setSessionHint(HintMode mode, int value) {
    mNet->modeGroup.setHint(mode, value);
}

void Interpreter::setCacheFile(const char* cacheFile, size_t keySize) {
    (void)keySize;
    if (cacheFile == nullptr || mNet->buffer.get() == nullptr) {
        KVX_PRINT("Empty cacheFile or the interpreter invalid\n");
        return;
    }
    // The path is kept even when loading fails below: on a first run the file may not exist yet,
    // and createMultiPathSession uses the path to write it.
    mNet->cacheFile = std::string(cacheFile);
    std::unique_ptr<FileLoader> loader(new FileLoader(cacheFile, true));
    if (!loader->valid() || !loader->read() || loader->size() == 0) {
        KVX_PRINT("Load Cache file error.\n");
        return;
    }
    if (!loader->merge(mNet->cacheBuffer)) {
        KVX_PRINT("Alloc memory for Cache error.\n");
        return;
    }
}

void Interpreter::setExternalFile(const char* file, size_t flag) {
    (void)flag;
    mNet->externalFile = file != nullptr ? std::string(file) : std::string();
}

const char* Interpreter::bizCode() const {
    return mNet->bizCode.c_str();
}

const char* Interpreter::uuid() const {
    return mNet->uuid.c_str();
}

std::pair<const void*, size_t> Interpreter::getModelBuffer() const {
    return std::make_pair((const void*)mNet->buffer.get(), (size_t)mNet->buffer.size());
}

const char* Interpreter::getModelVersion() const {
    return mNet->modelVersion.c_str();
}

// Resizing plans from the model bytes, so a resize still running in the background is waited for
// before they go. A STATIC_SHAPE model keeps its buffer, so sessions can still be created from it
// and resized.
void Interpreter::releaseModel() {
    std::unique_lock<std::mutex> _l(mNet->lock);
    for (auto& session : mNet->sessions) {
        session->waitAsyncResize();
    }
    if (mNet->buffer.get() != nullptr && mNet->net->usage() != NetUsage_STATIC_SHAPE) {
        mNet->buffer.release();
    }
    mNet->cacheBuffer.release();
}

} // namespace VostraKVX
