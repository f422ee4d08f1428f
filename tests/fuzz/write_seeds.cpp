// Writes the fixture models into a directory as the fuzzer's starting corpus.
#include <stdio.h>
#include <string>
#include "support/ModelBuilder.hpp"

using namespace VostraKVX;

static bool save(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    auto path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    bool ok = save(dir, "small.kvx", kvxtest::makeSmallNet());

    kvxtest::NetBuilder loop;
    LoopParamT param;
    param.commands.emplace_back(new LoopCommandT);
    param.commands[0]->op = kvxtest::makeOp(OpType_UnaryOp, {}, {}, UnaryOpParamT());
    std::unique_ptr<TensorInfoT> info(new TensorInfoT);
    info->index = 0;
    info->quantInfo.reset(new TensorQuantInfoT);
    loop.add(kvxtest::makeOp(OpType_While, {loop.tensor("a")}, {loop.tensor("b")}, std::move(param)));
    loop.net().tensorInfos.emplace_back(std::move(info));
    ok = save(dir, "loop.kvx", loop.finish()) && ok;

    kvxtest::NetBuilder extra;
    ExtraParamT attrs;
    std::unique_ptr<AttributeT> attr(new AttributeT);
    attr->key = "shape";
    attr->list.reset(new AttributeListT);
    attr->list->ints = {1, 2, 3};
    attrs.attr.emplace_back(std::move(attr));
    extra.add(kvxtest::makeOp(OpType_Raster, {extra.tensor("x")}, {extra.tensor("y")}, std::move(attrs)));
    extra.net().info.reset(new NetInfoT);
    extra.net().info->version = "2.9.5";
    ok = save(dir, "raster.kvx", extra.finish()) && ok;
    return ok ? 0 : 1;
}
