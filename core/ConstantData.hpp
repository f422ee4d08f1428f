#ifndef VOSTRAKVX_CONSTANTDATA_HPP
#define VOSTRAKVX_CONSTANTDATA_HPP

#include <stddef.h>
#include <stdint.h>
#include <memory>
#include <string>
#include <VostraKVX/ErrorCode.hpp>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"

namespace VostraKVX {

class FileLoader;

// Widens IEEE 754 halves to the equal floats (subnormals, infinities, NaN kept).
void convertHalfToFloat(const uint16_t* src, float* dst, size_t count);

// Fills the host memory of a constant tensor from its Const/TrainableParam op:
// HALF blobs are widened to float, every other type goes through
// OpCommonUtils::loadBlobData. ERROR_INVALID_VALUE (after a message) when the
// data is missing, too short, larger than the tensor, or its file is refused.
ErrorCode loadConstantContent(FileLoader* external, const Op* op, Tensor* tensor);

// The file an operator's own external data lives in: a plain file name next to
// the net's external weight file (the model's directory). False, after a
// message, for absolute paths, "..", sub-directories, or a net without a
// file to resolve against.
bool resolveOpExternalPath(const FileLoader* netFile, const Op* op, std::string& path);

// The loader to read an operator's external data with: its own file when it
// has Op::externalPath (held in `owned`), else the net's. Null after a message.
FileLoader* selectExternalLoader(FileLoader* netFile, const Op* op, std::unique_ptr<FileLoader>& owned);

// Byte size of the loader's file; false (after a message naming `op`) when it
// cannot be found.
bool externalFileSize(const FileLoader* loader, const Op* op, size_t& size);

// True when `length` bytes at `offset` lie inside a file of `fileSize` bytes and
// fit `capacity`; otherwise prints why for `op` and returns false.
bool checkExternalRange(const Op* op, const std::string& path, int64_t offset, int64_t length, size_t fileSize,
                        size_t capacity);

// Name of an op for messages ("" when it has none, "(unknown)" without an op).
const char* opNameForMessage(const Op* op);

} // namespace VostraKVX

#endif
