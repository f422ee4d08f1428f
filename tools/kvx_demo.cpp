// Writes a small model, loads it through the public interface and shows what the
// engine reads from it.
#include <stdio.h>
#include <string>
#include <vector>
#include <VostraKVX/Interpreter.hpp>
#include "KVX_generated.h"

using namespace VostraKVX;

// Fills the generated object-API structs, packs them into one FlatBuffer and returns a copy of its
// bytes. Operators are appended so that each tensor is produced before a later operator reads it.
static std::vector<uint8_t> buildModel() {
    NetT net;
    net.bizCode = "demo";
    net.uuid = "kvx-demo-0001";
    // A tensor's position here is its id in inputIndexes and outputIndexes: the multiply's {0, 1}
    // -> {2} reads "image" and "scale" and writes "scaled".
    net.tensorName = {"image", "scale", "scaled", "flat"};
    net.outputName = {"flat"};

    auto input = std::unique_ptr<OpT>(new OpT);
    input->type = OpType_Input;
    input->name = "image";
    input->outputIndexes = {0};
    auto inputParam = new InputParamT;
    inputParam->dims = {1, 3, 4, 4};
    // Set moves the contents into an object the union owns, so inputParam stays ours to delete.
    input->param.Set(std::move(*inputParam));
    delete inputParam;
    net.oplist.emplace_back(std::move(input));

    auto scale = std::unique_ptr<OpT>(new OpT);
    scale->type = OpType_Const;
    scale->name = "scale";
    scale->outputIndexes = {1};
    BlobT blob;
    blob.dims = {1};
    blob.float32s = {0.5f};
    scale->param.Set(std::move(blob));
    net.oplist.emplace_back(std::move(scale));

    auto mul = std::unique_ptr<OpT>(new OpT);
    mul->type = OpType_BinaryOp;
    mul->name = "scaled";
    mul->inputIndexes = {0, 1};
    mul->outputIndexes = {2};
    BinaryOpParamT binary;
    binary.opType = BinaryOpOperation_MUL;
    mul->param.Set(std::move(binary));
    net.oplist.emplace_back(std::move(mul));

    auto reshape = std::unique_ptr<OpT>(new OpT);
    reshape->type = OpType_Reshape;
    reshape->name = "flat";
    reshape->inputIndexes = {2};
    reshape->outputIndexes = {3};
    ReshapeParamT shape;
    // By the usual reshape convention -1 takes the remaining elements, here 3 * 4 * 4 = 48.
    shape.dims = {1, -1};
    reshape->param.Set(std::move(shape));
    net.oplist.emplace_back(std::move(reshape));

    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Net::Pack(builder, &net));
    // The builder owns its buffer and frees it on return, hence the copy.
    return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Takes an optional output path, overwriting any file there; returns 1 if writing or loading
// fails.
int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : "demo.kvx";
    auto bytes = buildModel();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        printf("cannot write %s\n", path.c_str());
        return 1;
    }
    // Closing flushes buffered bytes, so it must precede createFromFile, which opens the same
    // path.
    fclose(f);
    printf("engine version %s\n", getVersion());
    printf("wrote %s (%zu bytes)\n", path.c_str(), bytes.size());

    std::unique_ptr<Interpreter> interpreter(Interpreter::createFromFile(path.c_str()));
    if (interpreter == nullptr) {
        return 1;
    }
    printf("business code: %s\n", interpreter->bizCode());
    printf("model id: %s\n", interpreter->uuid());
    printf("model version: %s\n", interpreter->getModelVersion());
    auto model = interpreter->getModelBuffer();
    // GetNet reads in place without copying, so net and everything reached through it depend on
    // the interpreter's buffer and must be used before releaseModel.
    auto net = GetNet(model.first);
    printf("%u tensors, %u operators:\n", net->tensorName()->size(), net->oplist()->size());
    for (auto op : *net->oplist()) {
        std::string inputs, outputs;
        for (auto i : *op->outputIndexes()) {
            outputs += std::string(outputs.empty() ? "" : ", ") + net->tensorName()->Get(i)->str();
        }
        // Pack leaves out empty vectors by default, so the Input and Const operators give null
        // here, not a zero-length list.
        if (op->inputIndexes() != nullptr) {
            for (auto i : *op->inputIndexes()) {
                inputs += std::string(inputs.empty() ? "" : ", ") + net->tensorName()->Get(i)->str();
            }
        }
        printf("  %-8s %-10s param %-14s (%s) -> (%s)\n", op->name()->c_str(), EnumNameOpType(op->type()),
               EnumNameOpParameter(op->param_type()), inputs.c_str(), outputs.c_str());
    }
    interpreter->releaseModel();
    printf("after releaseModel: %zu model bytes held, version still %s\n", interpreter->getModelBuffer().second,
           interpreter->getModelVersion());
    return 0;
}
