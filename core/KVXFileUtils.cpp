/*
 * Wraps POSIX file calls so that callers see a descriptor, a byte count or an ErrorCode instead of
 * errno. The caller owns a descriptor from KVXCreateFile or KVXOpenFile and gives it back through
 * KVXCloseFile; -1 stands for an invalid one and is refused before any system call. Reads and
 * writes go through the kernel's file offset, which they advance and KVXSetFilePointer moves.
 */
#include <VostraKVX/KVXFileUtils.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <VostraKVX/KVXDefine.h>

using namespace VostraKVX;

std::string KVXFilePathConcat(std::string prefix, std::string suffix) {
    return prefix + "/" + suffix;
}

bool KVXDirExist(const char* path) {
    struct stat info;
    return path != nullptr && ::stat(path, &info) == 0 && (info.st_mode & S_IFDIR) != 0;
}

bool KVXFileExist(const char* path) {
    return path != nullptr && ::access(path, F_OK) == 0;
}

int KVXCreateFile(const char* path) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd == -1) {
        KVX_ERROR("Failed to create the file: %s\n", path);
    }
    return fd;
}

int KVXOpenFile(const char* path, uint32_t mode) {
    if (!KVXFileExist(path)) {
        return -1;
    }
    int flags = (mode & KVX_FILE_WRITE) ? O_RDWR : O_RDONLY;
    int fd = ::open(path, flags);
    if (fd == -1) {
        KVX_ERROR("Failed to open the file: %s\n", path);
    }
    return fd;
}

ErrorCode KVXCloseFile(int fd) {
    if (fd == -1) {
        return ERROR_FILE_INVALID;
    }
    return ::close(fd) == -1 ? ERROR_FILE_CLOSE : ERROR_NONE;
}

ErrorCode KVXRemoveFile(const char* path) {
    if (!KVXFileExist(path)) {
        return ERROR_FILE_INVALID;
    }
    return ::unlink(path) == -1 ? ERROR_FILE_REMOVE : ERROR_NONE;
}

// Failure is (size_t)-1, the largest size_t, so that 0 can mean an empty file; test for it before
// using the result as a length.
size_t KVXGetFileSize(int fd) {
    struct stat info;
    if (fd == -1 || ::fstat(fd, &info) == -1) {
        return (size_t)-1;
    }
    return (size_t)info.st_size;
}

ErrorCode KVXSetFileSize(int fd, size_t size) {
    if (fd == -1) {
        return ERROR_FILE_INVALID;
    }
    return ::ftruncate(fd, (off_t)size) == -1 ? ERROR_FILE_RESIZE : ERROR_NONE;
}

size_t KVXReadFile(int fd, void* buffer, size_t size) {
    if (fd == -1 || buffer == nullptr) {
        return 0;
    }
    ssize_t got = ::read(fd, buffer, size);
    // A failed read gives 0, just like end of file, and a positive count may be smaller than
    // `size`.
    return got < 0 ? 0 : (size_t)got;
}

size_t KVXWriteFile(int fd, void* data, size_t size) {
    if (fd == -1 || data == nullptr) {
        return 0;
    }
    ssize_t put = ::write(fd, data, size);
    return put < 0 ? 0 : (size_t)put;
}

ErrorCode KVXSetFilePointer(int fd, size_t offset) {
    if (fd == -1) {
        return ERROR_FILE_INVALID;
    }
    return ::lseek(fd, (off_t)offset, SEEK_SET) == (off_t)-1 ? ERROR_FILE_SEEK : ERROR_NONE;
}

void* KVXMmapFile(int fd, size_t size) {
    if (fd == -1) {
        return nullptr;
    }
    struct stat info;
    // Touching mapped pages beyond the end of the file raises SIGBUS, so a file that is too short
    // must first be grown with KVXSetFileSize.
    if (::fstat(fd, &info) == 0 && (size_t)info.st_size < size) {
        return nullptr;
    }
    // A shared writable mapping needs a descriptor opened for reading and writing; one opened
    // without KVX_FILE_WRITE ends up as nullptr here.
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return addr == MAP_FAILED ? nullptr : addr;
}

ErrorCode KVXUnmapFile(void* addr, size_t size) {
    return ::munmap(addr, size) == -1 ? ERROR_FILE_UNMAP : ERROR_NONE;
}
