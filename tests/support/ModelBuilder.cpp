/*
 * Assembles small nets in memory and packs them into flatbuffer bytes for tests. The maker
 * functions return owned operator records whose tensor references are plain integers;
 * NetBuilder::tensor() turns names into those integers, and add() moves the records into the net
 * it holds. Nothing is serialised until packNet() runs, and operators are packed in the order they
 * were added.
 */
#include "support/ModelBuilder.hpp"

using namespace VostraKVX;

namespace kvxtest {

OpPtr makeOp(OpType type, std::vector<int> inputs, std::vector<int> outputs, std::string name) {
    OpPtr op(new OpT);
    op->type = type;
    op->inputIndexes = std::move(inputs);
    op->outputIndexes = std::move(outputs);
    op->name = std::move(name);
    return op;
}

OpPtr makeInput(int output, std::vector<int> dims, std::string name, KVX_DATA_FORMAT format) {
    InputParamT param;
    param.dims = std::move(dims);
    param.dataFormat = format;
    return makeOp(OpType_Input, {}, {output}, std::move(param), std::move(name));
}

// The blob's data type and format stay at BlobT's defaults here, whereas makeIntConst() sets both.
OpPtr makeConst(int output, std::vector<int> dims, std::vector<float> values, std::string name) {
    BlobT blob;
    blob.dims = std::move(dims);
    blob.float32s = std::move(values);
    return makeOp(OpType_Const, {}, {output}, std::move(blob), std::move(name));
}

OpPtr makeIntConst(int output, std::vector<int> dims, std::vector<int32_t> values, std::string name) {
    BlobT blob;
    blob.dims = std::move(dims);
    blob.dataType = DataType_INT32;
    blob.dataFormat = KVX_DATA_FORMAT_NCHW;
    blob.int32s = std::move(values);
    return makeOp(OpType_Const, {}, {output}, std::move(blob), std::move(name));
}

std::vector<uint8_t> packNet(const NetT& net) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Net::Pack(builder, &net));
    return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Returns the first match, so a repeated name gives the same index, and indexes follow the order
// of first use, starting at 0.
int NetBuilder::tensor(const std::string& name) {
    for (size_t i = 0; i < mNet.tensorName.size(); ++i) {
        if (mNet.tensorName[i] == name) {
            return (int)i;
        }
    }
    mNet.tensorName.push_back(name);
    return (int)mNet.tensorName.size() - 1;
}

NetBuilder& NetBuilder::add(OpPtr op) {
    mNet.oplist.emplace_back(std::move(op));
    return *this;
}

NetBuilder& NetBuilder::output(const std::string& name) {
    mNet.outputName.push_back(name);
    return *this;
}

std::vector<uint8_t> makeSmallNet() {
    NetBuilder b;
    // The tensor indexes come out as data 0, scale 1, scaled 2 and flat 3.
    b.add(makeInput(b.tensor("data"), {1, 3, 4, 4}, "data"));
    b.add(makeConst(b.tensor("scale"), {1}, {0.5f}, "scale"));
    BinaryOpParamT mul;
    mul.opType = BinaryOpOperation_MUL;
    b.add(makeOp(OpType_BinaryOp, {b.tensor("data"), b.tensor("scale")}, {b.tensor("scaled")}, mul, "mul"));
    ReshapeParamT reshape;
    reshape.dims = {1, -1};
    b.add(makeOp(OpType_Reshape, {b.tensor("scaled")}, {b.tensor("flat")}, reshape, "flat"));
    b.output("flat");
    b.net().bizCode = "biz";
    b.net().uuid = "uuid-1";
    return b.finish();
}

// The table must lie inside buffer, since the result is its distance from the buffer start plus
// the field's offset: a table at byte 40 with the field at offset 8 gives 48.
size_t fieldPosition(const std::vector<uint8_t>& buffer, const flatbuffers::Table* table, flatbuffers::voffset_t field) {
    auto offset = table->GetOptionalFieldOffset(field);
    if (offset == 0) {
        return 0;
    }
    return (size_t)((const uint8_t*)table - buffer.data()) + offset;
}

} // namespace kvxtest
