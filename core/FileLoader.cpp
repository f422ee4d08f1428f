/*
 * Loads a file of unknown size into memory and writes a byte range back out. The read() without
 * arguments collects blocks in mBlocks and their sum in mTotalSize; merge() then joins them, so it
 * must follow read(). The sized read() and offset() use the same file handle but leave the blocks
 * alone. Opening is tried once, in the constructor or on first use.
 */
#include "core/FileLoader.hpp"

#include <limits.h>
#include <VostraKVX/KVXMemoryUtils.h>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

FileLoader::FileLoader(const char* file, bool init) {
    if (file == nullptr) {
        return;
    }
    mFilePath = file;
    if (init) {
        _init();
    }
}

FileLoader::~FileLoader() {
    if (mFile != nullptr) {
        fclose(mFile);
    }
    for (auto& block : mBlocks) {
        KVXMemoryFreeAlign(block.second);
    }
}

void FileLoader::_init() {
    if (mInited) {
        return;
    }
    // Set before the open, so a failed open is not tried again; later reads and seeks find mFile
    // null and return false.
    mInited = true;
    if (!mFilePath.empty()) {
        mFile = fopen(mFilePath.c_str(), "rb");
    }
    if (mFile == nullptr) {
        KVX_ERROR("Can't open file:%s\n", mFilePath.c_str());
    }
}

bool FileLoader::read() {
    _init();
    if (mFile == nullptr) {
        return false;
    }
    while (true) {
        auto block = (char*)KVXMemoryAllocAlign(kBlockSize, KVX_MEMORY_ALIGN_DEFAULT);
        if (block == nullptr) {
            KVX_ERROR("Memory Alloc Failed\n");
            return false;
        }
        auto count = fread(block, 1, kBlockSize, mFile);
        // Stored before the error check, so the destructor frees the block even when the read
        // failed.
        mBlocks.push_back(std::make_pair(count, block));
        mTotalSize += count;
        // A short count means end of file or an error, and ferror tells them apart. A file of 8192
        // bytes gives counts 4096, 4096 and 0, and the 0 ends the loop.
        if (count != kBlockSize) {
            return ferror(mFile) == 0;
        }
    }
}

bool FileLoader::read(char* buffer, long size) {
    _init();
    if (mFile == nullptr || size < 0) {
        return false;
    }
    return fread(buffer, 1, (size_t)size, mFile) == (size_t)size;
}

bool FileLoader::offset(long offset) {
    _init();
    if (mFile == nullptr || offset < 0) {
        return false;
    }
    return fseek(mFile, offset, SEEK_SET) == 0;
}

bool FileLoader::merge(AutoStorage<uint8_t>& buffer) {
    buffer.release();
    // The buffer's count is 32-bit: a larger file cannot be held.
    if (mTotalSize > (size_t)INT_MAX) {
        KVX_ERROR("File too large to load: %s, %zu bytes\n", mFilePath.c_str(), mTotalSize);
        return false;
    }
    if (!buffer.reset((int)mTotalSize)) {
        KVX_ERROR("Memory Alloc Failed\n");
        return false;
    }
    auto dst = buffer.get();
    size_t offset = 0;
    for (auto& block : mBlocks) {
        if (block.first > 0) {
            ::memcpy(dst + offset, block.second, block.first);
            offset += block.first;
        }
    }
    return true;
}

bool FileLoader::write(const char* filePath, std::pair<const void*, size_t> cacheInfo) {
    FILE* f = fopen(filePath, "wb");
    if (f == nullptr) {
        KVX_ERROR("Open %s error\n", filePath);
        return false;
    }
    auto data = (const char*)cacheInfo.first;
    size_t remain = cacheInfo.second;
    // Goes out in pieces of at most kBlockSize: 10000 bytes are written as 4096, 4096 and 1808.
    while (remain > 0) {
        size_t piece = remain < kBlockSize ? remain : kBlockSize;
        if (fwrite(data, 1, piece, f) != piece) {
            KVX_ERROR("Write %s error\n", filePath);
            fclose(f);
            return false;
        }
        data += piece;
        remain -= piece;
    }
    // Buffered bytes are only known to be on disk once the close succeeded.
    if (fclose(f) != 0) {
        KVX_ERROR("Write %s error\n", filePath);
        return false;
    }
    return true;
}

} // namespace VostraKVX
