/*
 * Fills constant tensors from their op and supplies the checks for weights kept in files.
 * loadConstantContent passes non-half types to OpCommonUtils and handles halves itself: it
 * collects them from the blob's inline bytes or through the loader picked by selectExternalLoader,
 * then widens them into the tensor's floats. A path named by an op is resolved beside the net's
 * weight file and must be a bare file name. Refused paths and ranges are logged with the op's name
 * before the failure is returned.
 */
#include "core/ConstantData.hpp"
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <vector>
#include <VostraKVX/KVXDefine.h>
#include "core/FileLoader.hpp"
#include "core/OpCommonUtils.hpp"

namespace VostraKVX {

namespace {

// The table method: mantissa by (offset + low 10 bits), exponent and offset by
// the top 6 bits (sign and exponent).
struct HalfTables {
    uint32_t mantissa[2048];
    uint32_t exponent[64];
    uint16_t offset[64];

    // Entries are prepared so that one integer addition yields the finished float bits. For the
    // half 0x3C00 the top six bits are 15, so mantissa[1024] = 0x38000000 plus exponent[15] =
    // 0x07800000 gives 0x3F800000, which is 1.0f.
    HalfTables() {
        mantissa[0] = 0;
        for (uint32_t i = 1; i < 1024; ++i) {
            // Subnormal halves: normalise into a float exponent.
            uint32_t m = i << 13;
            uint32_t e = 0;
            // For i = 1, m starts at 0x2000 and needs ten shifts to reach bit 23, so the entry
            // becomes 0x33800000, the float 2^-24. Zero is set apart above because its bit would
            // never appear and the loop would not end.
            while ((m & 0x00800000U) == 0) {
                e -= 0x00800000U;
                m <<= 1;
            }
            m &= ~0x00800000U;
            e += 0x38800000U;
            mantissa[i] = m | e;
        }
        for (uint32_t i = 1024; i < 2048; ++i) {
            mantissa[i] = 0x38000000U + ((i - 1024) << 13);
        }
        exponent[0] = 0;
        for (uint32_t i = 1; i < 31; ++i) {
            exponent[i] = i << 23;
        }
        // Infinity and NaN break the i << 23 pattern: 0x38000000 + 0x47800000 must reach
        // 0x7F800000, the all-ones float exponent.
        exponent[31] = 0x47800000U;
        exponent[32] = 0x80000000U;
        for (uint32_t i = 33; i < 63; ++i) {
            exponent[i] = 0x80000000U + ((i - 32) << 23);
        }
        exponent[63] = 0xC7800000U;
        for (int i = 0; i < 64; ++i) {
            offset[i] = 1024;
        }
        // A zero exponent field of either sign selects the lower, subnormal part of the mantissa
        // table.
        offset[0] = 0;
        offset[32] = 0;
    }
};

// Built on first use; C++ makes the initialisation of a local static thread-safe.
const HalfTables& _halfTables() {
    static const HalfTables tables;
    return tables;
}

bool _plainFileName(const char* name, size_t length) {
    // The length comparison rejects a name with an embedded NUL, which the C string checks below
    // would see only in part.
    if (length == 0 || ::strlen(name) != length) {
        return false;
    }
    if (::strcmp(name, ".") == 0 || ::strcmp(name, "..") == 0) {
        return false;
    }
    return ::strchr(name, '/') == nullptr;
}

} // namespace

void convertHalfToFloat(const uint16_t* src, float* dst, size_t count) {
    auto& t = _halfTables();
    for (size_t i = 0; i < count; ++i) {
        uint16_t h = src[i];
        uint32_t bits = t.mantissa[t.offset[h >> 10] + (h & 0x3ff)] + t.exponent[h >> 10];
        ::memcpy(dst + i, &bits, sizeof(float));
    }
}

// The result is never null, so it can go straight to %s. A real name points into the op's own data
// and lives no longer than that.
const char* opNameForMessage(const Op* op) {
    if (op == nullptr) {
        return "(unknown)";
    }
    if (op->name() == nullptr) {
        return "";
    }
    return op->name()->c_str();
}

bool resolveOpExternalPath(const FileLoader* netFile, const Op* op, std::string& path) {
    auto external = op->externalPath();
    // Having no path of its own is not an error, so this case logs nothing.
    if (external == nullptr) {
        return false;
    }
    if (!_plainFileName(external->c_str(), external->size())) {
        KVX_ERROR("Refuse external path \"%s\" of op %s: only a file name beside the model is accepted\n",
                  external->c_str(), opNameForMessage(op));
        return false;
    }
    if (netFile == nullptr || netFile->path().empty()) {
        KVX_ERROR("Refuse external path \"%s\" of op %s: the model has no directory to resolve it in\n",
                  external->c_str(), opNameForMessage(op));
        return false;
    }
    // Only the directory part is kept: "/models/net.weight" with "w.bin" gives "/models/w.bin",
    // and a bare "net.weight" gives "./w.bin".
    auto& base = netFile->path();
    auto pos = base.find_last_of('/');
    std::string directory;
    if (pos == std::string::npos) {
        directory = ".";
    } else if (pos == 0) {
        directory = "/";
    } else {
        directory = base.substr(0, pos);
    }
    path = directory + "/" + external->str();
    return true;
}

// With a path on the op, the returned pointer belongs to `owned` and dies with it; otherwise it is
// the caller's netFile and `owned` is left alone.
FileLoader* selectExternalLoader(FileLoader* netFile, const Op* op, std::unique_ptr<FileLoader>& owned) {
    if (op->externalPath() == nullptr) {
        if (netFile == nullptr) {
            KVX_ERROR("No external weight file for op %s\n", opNameForMessage(op));
        }
        return netFile;
    }
    std::string path;
    if (!resolveOpExternalPath(netFile, op, path)) {
        return nullptr;
    }
    owned.reset(new FileLoader(path.c_str()));
    return owned.get();
}

bool externalFileSize(const FileLoader* loader, const Op* op, size_t& size) {
    struct stat info;
    // The null test has to come first, as the later terms use the loader. Directories and devices
    // fail S_ISREG even though stat succeeds, and `size` stays unwritten on failure.
    if (loader == nullptr || loader->path().empty() || ::stat(loader->path().c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        const char* path = loader == nullptr ? "" : loader->path().c_str();
        if (op == nullptr) {
            KVX_ERROR("External weight file \"%s\" is missing\n", path);
        } else {
            KVX_ERROR("External weight file \"%s\" of op %s is missing\n", path, opNameForMessage(op));
        }
        return false;
    }
    size = (size_t)info.st_size;
    return true;
}

bool checkExternalRange(const Op* op, const std::string& path, int64_t offset, int64_t length, size_t fileSize,
                        size_t capacity) {
    // Negative values must go first: the casts to uint64_t below would turn them into huge
    // numbers.
    if (offset < 0 || length < 0) {
        KVX_ERROR("Invalid external data range (%lld, %lld) of op %s\n", (long long)offset, (long long)length,
                  opNameForMessage(op));
        return false;
    }
    if ((uint64_t)length > capacity) {
        KVX_ERROR("External data of op %s is larger than its destination: %lld > %zu bytes\n", opNameForMessage(op),
                  (long long)length, capacity);
        return false;
    }
    // Subtracting from fileSize avoids the overflow that offset + length could have. With a
    // 100-byte file, offset 90 and length 20 fail because 20 > 10, while offset 100 with length 0
    // passes.
    if ((uint64_t)offset > fileSize || (uint64_t)length > fileSize - (uint64_t)offset) {
        KVX_ERROR("External data of op %s lies beyond the end of \"%s\": offset %lld + %lld > %zu bytes\n",
                  opNameForMessage(op), path.c_str(), (long long)offset, (long long)length, fileSize);
        return false;
    }
    return true;
}

ErrorCode loadConstantContent(FileLoader* external, const Op* op, Tensor* tensor) {
    auto blob = op->param_as_Blob();
    auto ptr = tensor->host<char>();
    // With no blob or no host memory there is nothing to fill, which counts as success.
    if (blob == nullptr || ptr == nullptr) {
        return ERROR_NONE;
    }
    if (blob->dataType() != DataType_HALF) {
        int size = tensor->size();
        if (size < 0) {
            KVX_ERROR("Constant of op %s is too large\n", opNameForMessage(op));
            return ERROR_INVALID_VALUE;
        }
        return OpCommonUtils::loadBlobData(external, op, ptr, size) ? ERROR_NONE : ERROR_INVALID_VALUE;
    }
    if (blob->uint8s() == nullptr) {
        KVX_ERROR("Half constant of op %s has no data\n", opNameForMessage(op));
        return ERROR_INVALID_VALUE;
    }
    // The tensor holds floats, so its byte size over four is the element count, and the source
    // needs two bytes for each.
    size_t count = tensor->usize() / sizeof(float);
    std::vector<uint16_t> halves;
    auto ext = blob->external();
    if (ext != nullptr && ext->size() >= 2) {
        std::unique_ptr<FileLoader> owned;
        auto loader = selectExternalLoader(external, op, owned);
        if (loader == nullptr) {
            return ERROR_INVALID_VALUE;
        }
        halves.resize(count, 0);
        std::vector<char*> addrs{(char*)halves.data()};
        std::vector<size_t> sizes{count * sizeof(uint16_t)};
        if (!OpCommonUtils::loadExternalDatas(loader, addrs, ext->data(), sizes)) {
            return ERROR_INVALID_VALUE;
        }
    } else {
        size_t have = blob->uint8s()->size();
        if (have < count * sizeof(uint16_t)) {
            KVX_ERROR("Half constant of op %s holds %zu bytes, %zu needed\n", opNameForMessage(op), have,
                      count * sizeof(uint16_t));
            return ERROR_INVALID_VALUE;
        }
        halves.resize(count);
        auto bytes = blob->uint8s()->data();
        for (size_t i = 0; i < count; ++i) {
            // Low byte first, so the bytes 0x00 0x3C become 0x3C00. Building each value from bytes
            // depends on neither the host's byte order nor the alignment of the blob.
            halves[i] = (uint16_t)(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
    }
    convertHalfToFloat(halves.data(), (float*)ptr, count);
    return ERROR_NONE;
}

} // namespace VostraKVX
