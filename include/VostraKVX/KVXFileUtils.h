/*
 * Declares file helpers built around an integer descriptor: creating or opening a file yields it,
 * and the size, position, read, write, map and close calls take it.
 */
#ifndef VOSTRAKVX_KVXFILEUTILS_H
#define VOSTRAKVX_KVXFILEUTILS_H

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <VostraKVX/ErrorCode.hpp>
#include <VostraKVX/KVXDefine.h>

// Descriptor-level file helpers; -1 stands for "no file" everywhere.
KVX_PUBLIC std::string KVXFilePathConcat(std::string prefix, std::string suffix);
KVX_PUBLIC bool KVXDirExist(const char* path);
KVX_PUBLIC bool KVXFileExist(const char* path);
KVX_PUBLIC int KVXCreateFile(const char* path);
KVX_PUBLIC int KVXOpenFile(const char* path, uint32_t mode);
KVX_PUBLIC VostraKVX::ErrorCode KVXCloseFile(int fd);
KVX_PUBLIC VostraKVX::ErrorCode KVXRemoveFile(const char* path);
KVX_PUBLIC size_t KVXGetFileSize(int fd);
KVX_PUBLIC VostraKVX::ErrorCode KVXSetFileSize(int fd, size_t size);
// The count is unsigned, so a test for a negative result can never succeed.
KVX_PUBLIC size_t KVXReadFile(int fd, void* buffer, size_t size);
KVX_PUBLIC size_t KVXWriteFile(int fd, void* data, size_t size);
KVX_PUBLIC VostraKVX::ErrorCode KVXSetFilePointer(int fd, size_t offset);
KVX_PUBLIC void* KVXMmapFile(int fd, size_t size);
// Needs the size as well as the address, so callers must keep both.
KVX_PUBLIC VostraKVX::ErrorCode KVXUnmapFile(void* addr, size_t size);

// Separate bits, so both together make 3.
#define KVX_FILE_READ 1U
#define KVX_FILE_WRITE 2U

#endif
