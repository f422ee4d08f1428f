/*
 * Checks the helpers that read operator parameters by slot number instead of by field name.
 * slotKindsFromSchema parses the schema text into a string of three kinds per union tag, and the
 * first test compares it with what paramSlotIsScalar4 and paramSlotIsVector4 answer for operators
 * built by opWithTag. The other tests cover the readers themselves, which must give a fallback, a
 * null pointer or false instead of reading a value of the wrong width.
 */
#include <gtest/gtest.h>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include "shape/ShapeParamSlot.hpp"
#include "support/ShapeHelpers.hpp"

using namespace VostraKVX;
using kvxtest::makeIntTensor;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

// Field kinds of the first slots of every union member, read from the schema
// itself: '4' 4-byte scalar, 'v' vector of 4-byte scalars, '-' anything else.
std::vector<std::string> slotKindsFromSchema() {
    std::ifstream file(std::string(KVX_SOURCE_DIR) + "/schema/KVX.fbs");
    std::stringstream text;
    text << file.rdbuf();
    // Line comments go first, so that fields or braces inside them cannot match the patterns
    // below.
    std::string source = std::regex_replace(text.str(), std::regex("//[^\n]*"), "");

    std::map<std::string, std::string> enumBase;
    std::set<std::string> unions;
    std::smatch m;
    const std::regex enumRe("enum\\s+(\\w+)\\s*:\\s*(\\w+)");
    const std::regex unionRe("union\\s+(\\w+)");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), enumRe); it != std::sregex_iterator(); ++it) {
        enumBase[(*it)[1].str()] = (*it)[2].str();
    }
    for (auto it = std::sregex_iterator(source.begin(), source.end(), unionRe); it != std::sregex_iterator(); ++it) {
        unions.insert((*it)[1].str());
    }
    const std::map<std::string, int> widths{{"bool", 1},  {"byte", 1},   {"ubyte", 1},  {"int8", 1},   {"uint8", 1},
                                            {"short", 2}, {"ushort", 2}, {"int16", 2},  {"uint16", 2}, {"int", 4},
                                            {"uint", 4},  {"int32", 4},  {"uint32", 4}, {"float", 4},  {"float32", 4},
                                            {"long", 8},  {"ulong", 8},  {"int64", 8},  {"uint64", 8}, {"double", 8}};
    // An enum field is stored as its base type, so the name is resolved first: an enum declared
    // over byte has width 1. Strings, tables and other names not in the list give 0 and end up as
    // '-'.
    auto width = [&](std::string type) {
        auto base = enumBase.find(type);
        if (base != enumBase.end()) {
            type = base->second;
        }
        auto w = widths.find(type);
        return w == widths.end() ? 0 : w->second;
    };
    std::map<std::string, std::string> kinds;
    // The body runs up to the first closing brace, and fields are then split at semicolons. Kinds
    // are added in the order of declaration, which is taken as the slot order.
    std::regex tableRe("table\\s+(\\w+)\\s*\\{([^}]*)\\}");
    std::regex fieldRe("(\\w+)\\s*:\\s*(\\[?)\\s*([\\w\\.]+)");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), tableRe); it != std::sregex_iterator(); ++it) {
        std::string body = (*it)[2];
        std::string code;
        std::stringstream fields(body);
        std::string field;
        while (std::getline(fields, field, ';')) {
            std::smatch f;
            if (!std::regex_search(field, f, fieldRe)) {
                continue;
            }
            std::string type = f[3];
            if (unions.count(type)) {
                code += "--"; // a union takes a tag slot and a value slot
            } else if (f[2] == "[") {
                code += width(type) == 4 ? 'v' : '-';
            } else {
                code += width(type) == 4 ? '4' : '-';
            }
        }
        // The added dashes make each string at least three long, so slots beyond the last field
        // read as '-'. A table with one int field gives "4---", cut to "4--" below.
        kinds[(*it)[1].str()] = code + "---";
    }
    std::regex_search(source, m, std::regex("union\\s+OpParameter\\s*\\{([^}]*)\\}"));
    // Tag 0 stands for no parameter and is not listed in the union, so it gets its entry here.
    // That makes the index in the result equal to the tag of each member.
    std::vector<std::string> result{"---"};
    std::stringstream members(m[1].str());
    std::string member;
    while (std::getline(members, member, ',')) {
        member = std::regex_replace(member, std::regex("\\s+"), "");
        if (!member.empty()) {
            // A member whose table was not found gives an empty string, which cannot equal the
            // three kinds built in the test.
            result.push_back(kinds[member].substr(0, 3));
        }
    }
    return result;
}

// An operator whose parameter is an empty table under `tag`.
std::vector<uint8_t> opWithTag(int tag) {
    flatbuffers::FlatBufferBuilder builder;
    // The table is finished before the operator is started, because FlatBuffers does not allow one
    // table to be built inside another. It has no fields, so the kinds can come only from the tag.
    auto start = builder.StartTable();
    auto param = builder.EndTable(start);
    OpBuilder op(builder);
    op.add_param_type((OpParameter)tag);
    op.add_param(flatbuffers::Offset<void>(param));
    builder.Finish(op.Finish());
    // Copies the bytes, since the builder frees its memory on return.
    return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

} // namespace

// The table behind the untagged readers must say what the schema says, or a
// read could leave the verified table.
TEST(ParamSlot, KindsFollowTheSchema) {
    auto expected = slotKindsFromSchema();
    // Guards the indexing below and fails if the parser missed a union member.
    ASSERT_EQ((size_t)OpParameter_MAX + 1, expected.size());
    // Goes two tags past the last one to cover values that the schema does not know.
    for (int tag = 0; tag <= OpParameter_MAX + 2; ++tag) {
        auto bytes = opWithTag(tag);
        auto op    = flatbuffers::GetRoot<Op>(bytes.data());
        std::string kinds;
        for (int slot = 0; slot < 3; ++slot) {
            kinds += paramSlotIsScalar4(op, slot) ? '4' : paramSlotIsVector4(op, slot) ? 'v' : '-';
        }
        // Tag 0 and tags past the union have no verified table.
        std::string want = tag <= OpParameter_MAX ? expected[tag] : "---";
        if (tag == 0) {
            want = "---";
        }
        EXPECT_EQ(want, kinds) << "tag " << tag << " "
                               << (tag <= OpParameter_MAX ? EnumNameOpParameter((OpParameter)tag) : "");
        // Only slots 0 to 2 are covered, so an index on either side must be refused and not looked
        // up.
        EXPECT_FALSE(paramSlotIsScalar4(op, 3));
        EXPECT_FALSE(paramSlotIsScalar4(op, -1));
    }
    // A few members the shape computers rely on.
    EXPECT_EQ("4--", expected[OpParameter_AxisParam]);
    EXPECT_EQ("v--", expected[OpParameter_ReshapeParam]);
    EXPECT_EQ("-4v", expected[OpParameter_QuantizedConcatParam]);
    EXPECT_EQ("444", expected[OpParameter_SpareParam15]);
}

TEST(ParamSlot, ReadersTakeFieldsOfTheRightWidthOnly) {
    SpareParam15T spare;
    // This is the third field, slot 2. The first one keeps its default and is not written to the
    // buffer, so reading slot 0 returns the caller's -1.
    spare.reserved2 = 5;
    OpT record;
    // The type stays the same while the parameter changes below: the readers go by the parameter's
    // tag, not by the operator type.
    record.type = OpType_ExpandDims;
    record.param.Set(spare);
    OpBuffer withInt(record);
    EXPECT_EQ(5, readParamSlotInt(withInt.op(), 2, -1));
    EXPECT_EQ(-1, readParamSlotInt(withInt.op(), 0, -1)) << "absent field";
    EXPECT_EQ(nullptr, readParamSlotInts(withInt.op(), 0));

    PaddingParamT padding;
    padding.mode = PadValueMode_REFLECT;
    record.param.Set(padding);
    OpBuffer narrow(record);
    EXPECT_EQ(-1, readParamSlotInt(narrow.op(), 0, -1)) << "a byte field is not read as int32";

    ReshapeParamT reshape;
    reshape.dims = {3, -1};
    record.param.Set(reshape);
    OpBuffer withVector(record);
    // The result points into the serialized operator, so withVector must outlive it.
    auto dims = readParamSlotInts(withVector.op(), 0);
    ASSERT_NE(nullptr, dims);
    EXPECT_EQ(std::vector<int>({3, -1}), std::vector<int>(dims->begin(), dims->end()));
    // The same slot read as a scalar gives the fallback, since it holds a vector.
    EXPECT_EQ(-1, readParamSlotInt(withVector.op(), 0, -1));

    OpT bare;
    OpBuffer none(bare);
    EXPECT_EQ(7, readParamSlotInt(none.op(), 0, 7));
    EXPECT_EQ(nullptr, readParamSlotInts(none.op(), 0));
}

TEST(ParamSlot, IntContentNeedsHostBytesForEveryValue) {
    const int32_t* values = nullptr;
    // Starts at -1 so that a count of 4 or 0 must have been written by the reader.
    int count             = -1;
    auto ints             = makeIntTensor({2, 2}, {1, 2, 3, 4});
    ASSERT_TRUE(readIntContent(ints.get(), values, count));
    EXPECT_EQ(4, count);
    EXPECT_EQ(3, values[2]);

    // Four int8 elements are four bytes, not four int32 values.
    auto narrow = makeShapeTensor({4}, KVX_DATA_FORMAT_NCHW, halide_type_of<int8_t>());
    std::vector<int8_t> bytes(4, 1);
    narrow->buffer().host = (uint8_t*)bytes.data();
    EXPECT_FALSE(readIntContent(narrow.get(), values, count));
    // The tensor only borrows this memory. The vector was declared later and is destroyed first,
    // so the pointer is cleared before it can dangle.
    narrow->buffer().host = nullptr;

    EXPECT_FALSE(
            readIntContent(makeShapeTensor({3}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>()).get(), values, count));
    // Nothing to read needs no memory.
    EXPECT_TRUE(readIntContent(makeShapeTensor({0}, KVX_DATA_FORMAT_NCHW, halide_type_of<int>()).get(), values, count));
    EXPECT_EQ(0, count);
}
