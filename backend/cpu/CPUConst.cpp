#include <string>
#include "backend/cpu/CPUBackend.hpp"
#include "core/ConstantData.hpp"
#include "core/FileLoader.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// A constant kept in a file of its own, read into the output at every run so
// the data need not stay in memory. The engine resolves the path beside the
// model before it creates this execution.
class CPUConst : public Execution {
public:
    CPUConst(Backend* backend, const Op* op, std::string path, int64_t offset, int64_t length)
        : Execution(backend), mOp(op), mPath(std::move(path)), mOffset(offset), mLength(length) {
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto output = outputs[0];
        const int64_t capacity = static_cast<CPUBackend*>(backend())->getTensorSize(output, true);
        FileLoader loader(mPath.c_str());
        size_t fileSize = 0;
        // Refused before any byte is read, so a bad range changes nothing.
        if (output->host<char>() == nullptr || capacity < 0 || !externalFileSize(&loader, mOp, fileSize) ||
            !checkExternalRange(mOp, mPath, mOffset, mLength, fileSize, (size_t)capacity)) {
            return ERROR_INVALID_VALUE;
        }
        if (mLength == 0) {
            return ERROR_NONE;
        }
        if (!loader.offset((long)mOffset) || !loader.read(output->host<char>(), (long)mLength)) {
            KVX_ERROR("Can't read %lld bytes at %lld of \"%s\" for op %s\n", (long long)mLength, (long long)mOffset,
                      mPath.c_str(), opNameForMessage(mOp));
            return ERROR_INVALID_VALUE;
        }
        return ERROR_NONE;
    }

private:
    const Op* mOp;
    std::string mPath;
    int64_t mOffset;
    int64_t mLength;
};

class CPUConstCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        auto path = op->externalPath();
        if (path == nullptr) {
            return nullptr;
        }
        int64_t offset = 0, length = 0;
        auto blob = op->param_as_Blob();
        if (blob != nullptr && blob->external() != nullptr && blob->external()->size() >= 2) {
            offset = blob->external()->Get(0);
            length = blob->external()->Get(1);
        }
        return new CPUConst(backend, op, path->str(), offset, length);
    }
};

} // namespace

void registerCPUConst() {
    static CPUConstCreator creator;
    // Writes the bytes of its blob whatever their element type.
    CPUBackend::addCreator(OpType_Const, &creator, kCPUTakesAny);
}

void registerCPUTrainableParam() {
    static CPUConstCreator creator;
    // Writes the bytes of its blob whatever their element type.
    CPUBackend::addCreator(OpType_TrainableParam, &creator, kCPUTakesAny);
}

} // namespace VostraKVX
