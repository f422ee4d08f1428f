// Arbitrary bytes through the model loader; whatever loads is read field by field
// (unpacked whole, then packed again) so every accessor the engine may use runs.
#include <stdint.h>
#include <stdio.h>
#include <memory>
#include <VostraKVX/Interpreter.hpp>
#include "KVX_generated.h"

using namespace VostraKVX;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The loader reports every refusal on standard output; keep the run quiet.
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        return 0;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(data, size));
    if (net == nullptr) {
        return 0;
    }
    (void)net->bizCode();
    (void)net->uuid();
    (void)net->getModelVersion();
    auto model = net->getModelBuffer();
    auto root = GetNet(model.first);
    std::unique_ptr<NetT> record(root->UnPack());
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Net::Pack(builder, record.get()));
    auto ops = root->oplist();
    for (flatbuffers::uoffset_t i = 0; i < ops->size(); ++i) {
        (void)EnumNameOpType(ops->Get(i)->type());
        (void)EnumNameOpParameter(ops->Get(i)->param_type());
        (void)EnumNameKVX_DATA_FORMAT(ops->Get(i)->defaultFormat());
    }
    net->releaseModel();
    return 0;
}
