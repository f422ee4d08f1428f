#ifndef VOSTRAKVX_FILELOADER_HPP
#define VOSTRAKVX_FILELOADER_HPP

#include <stdio.h>
#include <string>
#include <utility>
#include <vector>
#include "core/AutoStorage.h"

namespace VostraKVX {

// Reads a file in fixed blocks (its size need not be known first), or piecewise
// at given offsets.
class FileLoader {
public:
    static constexpr size_t kBlockSize = 4096;

    FileLoader(const char* file, bool init = false);
    virtual ~FileLoader();
    FileLoader(const FileLoader&) = delete;
    FileLoader& operator=(const FileLoader&) = delete;

    // Whole file, from the current position to its end.
    bool read();
    // Exactly `size` bytes from the current position.
    virtual bool read(char* buffer, long size);
    // Moves to an absolute offset; false when there is no file or the seek failed.
    bool offset(long offset);
    // All blocks, in order, in one aligned buffer.
    bool merge(AutoStorage<uint8_t>& buffer);
    static bool write(const char* filePath, std::pair<const void*, size_t> cacheInfo);

    inline bool valid() const {
        return mFile != nullptr;
    }
    inline size_t size() const {
        return mTotalSize;
    }
    const std::vector<std::pair<size_t, char*>>& blocks() const {
        return mBlocks;
    }
    const std::string& path() const {
        return mFilePath;
    }

private:
    void _init();
    std::vector<std::pair<size_t, char*>> mBlocks;
    FILE* mFile = nullptr;
    size_t mTotalSize = 0;
    std::string mFilePath;
    bool mInited = false;
};

} // namespace VostraKVX

#endif
