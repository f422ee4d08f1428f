/*
 * Checks the parameter tables of elementwise operators: their defaults, the numeric codes of their
 * enumerations, and the way values pass through a buffer. A typed suite applies one shared check
 * to ten tables, and the other tests go through RootBuffer or a bare FlatBufferBuilder. Values
 * enter from a record or a Create call, are read back in place, and in some tests are unpacked
 * again. One test follows an entire operator through unpacking, editing and repacking, where the
 * order of building child and parent matters. Several checks rest on the rule that a field equal
 * to its default is not stored.
 */
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "KVX_generated.h"
#include "param_table_helpers.hpp"

using namespace VostraKVX;
using SchemaTest::RootBuffer;

namespace {

// The empty fixture only carries the type parameter. Each table in the list below becomes a test
// of its own, so a failure report identifies the table type concerned.
template <typename T>
class ElementwiseTableDefaults : public ::testing::Test {};
using ElementwiseTables = ::testing::Types<BinaryOpParam, EltwiseParam, UnaryOpParam, ReLUParam, ReLU6Param,
                                           SeluParam, ELUParam, PReluParam, CastParam, ScaleParam>;
TYPED_TEST_SUITE(ElementwiseTableDefaults, ElementwiseTables);

TYPED_TEST(ElementwiseTableDefaults, DefaultRecordPacksToEmptyTable) {
    SchemaTest::expectDefaultRecordPacksEmpty<TypeParam>();
}

TEST(ElementwiseTables, AbsentFieldsReadTheirDefaults) {
    auto binary = RootBuffer<BinaryOpParam>::empty();
    EXPECT_EQ(binary.table()->opType(), BinaryOpOperation_ADD);
    // This default is 1, so a reader that treats a missing field as 0 would get a different value.
    // The record has to start at 1 as well, which is checked two lines down.
    EXPECT_EQ(binary.table()->reserved1(), 1);
    EXPECT_EQ(binary.table()->activationType(), 0);
    EXPECT_EQ(BinaryOpParamT().reserved1, 1);

    auto relu6 = RootBuffer<ReLU6Param>::empty();
    EXPECT_FLOAT_EQ(relu6.table()->minValue(), 0.f);
    EXPECT_FLOAT_EQ(relu6.table()->maxValue(), 6.f);
    EXPECT_FLOAT_EQ(ReLU6ParamT().maxValue, 6.f);

    auto eltwise = RootBuffer<EltwiseParam>::empty();
    // PROD has code 0, so a table without a stored type means a product and not a sum.
    EXPECT_EQ(eltwise.table()->type(), EltwiseType_PROD);
    EXPECT_EQ(eltwise.table()->coeff(), nullptr);

    auto cast = RootBuffer<CastParam>::empty();
    EXPECT_EQ(static_cast<int>(cast.table()->dstType()), 0);
}

TEST(ElementwiseTables, EnumerationCodes) {
    // These codes are written into model files, so existing entries must keep their numbers. The
    // list has gaps at 3, 4, 5 and 18; code 18 serves below as an example of a code without an
    // operation.
    const std::vector<std::pair<BinaryOpOperation, int>> binary{
        {BinaryOpOperation_ADD, 0},           {BinaryOpOperation_SUB, 1},
        {BinaryOpOperation_MUL, 2},           {BinaryOpOperation_POW, 6},
        {BinaryOpOperation_DIV, 7},           {BinaryOpOperation_MINIMUM, 8},
        {BinaryOpOperation_MAXIMUM, 9},       {BinaryOpOperation_GREATER, 10},
        {BinaryOpOperation_GREATER_EQUAL, 11}, {BinaryOpOperation_LESS, 12},
        {BinaryOpOperation_FLOORDIV, 13},     {BinaryOpOperation_SQUARED_DIFFERENCE, 14},
        {BinaryOpOperation_EQUAL, 15},        {BinaryOpOperation_LESS_EQUAL, 16},
        {BinaryOpOperation_FLOORMOD, 17},     {BinaryOpOperation_MOD, 19},
        {BinaryOpOperation_ATAN2, 20},        {BinaryOpOperation_LOGICAL_OR, 21},
        {BinaryOpOperation_NOT_EQUAL, 22},    {BinaryOpOperation_BITWISE_AND, 23},
        {BinaryOpOperation_BITWISE_OR, 24},   {BinaryOpOperation_BITWISE_XOR, 25},
        {BinaryOpOperation_LOGICAL_XOR, 26},  {BinaryOpOperation_LEFT_SHIFT, 27},
        {BinaryOpOperation_RIGHT_SHIFT, 28}};
    for (auto& c : binary) {
        // The name is streamed so that a failure inside the loop shows which entry was wrong.
        EXPECT_EQ(static_cast<int>(c.first), c.second) << EnumNameBinaryOpOperation(c.first);
    }

    const std::vector<std::pair<EltwiseType, int>> eltwise{
        {EltwiseType_PROD, 0}, {EltwiseType_SUM, 1}, {EltwiseType_MAXIMUM, 2}, {EltwiseType_SUB, 3}};
    for (auto& c : eltwise) {
        EXPECT_EQ(static_cast<int>(c.first), c.second);
    }

    // The unary codes run from 0 to 33 without a gap, which makes 34 the first unused one in the
    // next test.
    const std::vector<std::pair<UnaryOpOperation, int>> unary{
        {UnaryOpOperation_ABS, 0},       {UnaryOpOperation_NEG, 1},        {UnaryOpOperation_FLOOR, 2},
        {UnaryOpOperation_CEIL, 3},      {UnaryOpOperation_SQUARE, 4},     {UnaryOpOperation_SQRT, 5},
        {UnaryOpOperation_RSQRT, 6},     {UnaryOpOperation_EXP, 7},        {UnaryOpOperation_LOG, 8},
        {UnaryOpOperation_SIN, 9},       {UnaryOpOperation_COS, 10},       {UnaryOpOperation_TAN, 11},
        {UnaryOpOperation_ASIN, 12},     {UnaryOpOperation_ACOS, 13},      {UnaryOpOperation_ATAN, 14},
        {UnaryOpOperation_RECIPROCAL, 15}, {UnaryOpOperation_LOG1P, 16},   {UnaryOpOperation_SOFTPLUS, 17},
        {UnaryOpOperation_ACOSH, 18},    {UnaryOpOperation_SINH, 19},      {UnaryOpOperation_ASINH, 20},
        {UnaryOpOperation_ATANH, 21},    {UnaryOpOperation_SIGN, 22},      {UnaryOpOperation_ROUND, 23},
        {UnaryOpOperation_COSH, 24},     {UnaryOpOperation_ERF, 25},       {UnaryOpOperation_ERFC, 26},
        {UnaryOpOperation_ERFINV, 27},   {UnaryOpOperation_EXPM1, 28},     {UnaryOpOperation_SIGMOID, 29},
        {UnaryOpOperation_TANH, 30},     {UnaryOpOperation_HARDSWISH, 31}, {UnaryOpOperation_GELU_TANH, 32},
        {UnaryOpOperation_GELU_ERF, 33}};
    for (auto& c : unary) {
        EXPECT_EQ(static_cast<int>(c.first), c.second) << EnumNameUnaryOpOperation(c.first);
    }
}

// Codes without an operation are still valid in the file; only executions refuse them.
TEST(ElementwiseTables, UnknownCodesAreStoredAndVerified) {
    // 4 is the first value after the listed Eltwise codes 0 to 3. The verifier checks that a
    // scalar lies within the buffer and is aligned, but not that an enum value is known, so code
    // that reads a type must handle unknown values itself.
    RootBuffer<EltwiseParam> eltwise(
        [](flatbuffers::FlatBufferBuilder& b) { return CreateEltwiseParam(b, static_cast<EltwiseType>(4)); });
    ASSERT_TRUE(eltwise.verifies());
    EXPECT_EQ(static_cast<int>(eltwise.table()->type()), 4);

    RootBuffer<UnaryOpParam> unary(
        [](flatbuffers::FlatBufferBuilder& b) { return CreateUnaryOpParam(b, static_cast<UnaryOpOperation>(34)); });
    ASSERT_TRUE(unary.verifies());
    EXPECT_EQ(static_cast<int>(unary.table()->opType()), 34);

    BinaryOpParamT record;
    record.opType = static_cast<BinaryOpOperation>(18);
    record.reserved1 = 0;
    RootBuffer<BinaryOpParam> binary(record);
    ASSERT_TRUE(binary.verifies());
    EXPECT_EQ(static_cast<int>(binary.table()->opType()), 18);
    // 0 differs from this field's default of 1.
    EXPECT_TRUE(binary.has(BinaryOpParam::VT_RESERVED1));
    EXPECT_EQ(binary.table()->reserved1(), 0);
}

TEST(ElementwiseTables, UnaryLookupTableKeepsSignedBytes) {
    UnaryOpParamT record;
    record.opType = UnaryOpOperation_SIGMOID;
    // There is one entry for each of the 256 values an int8 can take.
    record.tableInt8.resize(256);
    for (int i = 0; i < 256; ++i) {
        // The index is the value plus 128: index 0 holds -128, index 128 holds 0 and index 255
        // holds 127. If the elements were read as unsigned, the first one would come back as 128
        // and the check below would fail.
        record.tableInt8[i] = static_cast<int8_t>(i - 128);
    }
    RootBuffer<UnaryOpParam> buffer(record);
    ASSERT_TRUE(buffer.verifies());
    auto table = buffer.table()->tableInt8();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->size(), 256u);
    EXPECT_EQ(table->Get(0), -128);
    EXPECT_EQ(table->Get(255), 127);
    EXPECT_EQ(buffer.table()->opType(), UnaryOpOperation_SIGMOID);
}

// The engine rebuilds a Scale operator after loading its lists from the
// external weight file: unpack the operator, fill the record, pack again.
TEST(ElementwiseTables, ScaleRebuiltThroughOperator) {
    flatbuffers::FlatBufferBuilder model;
    {
        std::vector<int64_t> external{128, 12, 12};
        // The vector and the parameter table have to be finished before OpBuilder opens the
        // operator table, since tables cannot be nested while under construction. The two null
        // pointers leave scaleData and biasData absent.
        auto param = CreateScaleParamDirect(model, 0, nullptr, nullptr, &external);
        OpBuilder op(model);
        // Union() below drops the static type of the offset, so this tag is all that tells a
        // reader which table is stored. The two have to match.
        op.add_param_type(OpParameter_ScaleParam);
        op.add_param(param.Union());
        op.add_type(OpType_Scale);
        model.Finish(op.Finish());
    }
    // The record is a full copy of the operator, so the edits below do not reach the model buffer.
    std::unique_ptr<OpT> record(flatbuffers::GetRoot<Op>(model.GetBufferPointer())->UnPack());
    // scale points at the record held by the union, not at a copy. Changes made through it are
    // therefore what Op::Pack writes later, and it must not be used once the operator record is
    // gone.
    auto scale = record->param.AsScaleParam();
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(scale->external, (std::vector<int64_t>{128, 12, 12}));
    // The null list in the buffer unpacks to an empty vector, ready to be filled.
    EXPECT_TRUE(scale->scaleData.empty());

    scale->scaleData = {1.f, 2.f, 3.f};
    scale->biasData = {0.f, 0.5f, 1.f};
    scale->external.clear();
    flatbuffers::FlatBufferBuilder rebuilt;
    rebuilt.Finish(Op::Pack(rebuilt, record.get()));
    // Verification comes before the new buffer is read, because the accessors follow offsets
    // without bounds checks. The nullptr argument means that no file identifier is expected.
    flatbuffers::Verifier verifier(rebuilt.GetBufferPointer(), rebuilt.GetSize());
    ASSERT_TRUE(verifier.VerifyBuffer<Op>(nullptr));
    auto param = flatbuffers::GetRoot<Op>(rebuilt.GetBufferPointer())->param_as_ScaleParam();
    ASSERT_NE(param, nullptr);
    ASSERT_NE(param->scaleData(), nullptr);
    EXPECT_EQ(param->scaleData()->size(), 3u);
    EXPECT_FLOAT_EQ(param->biasData()->Get(1), 0.5f);
    // An emptied list is left out rather than stored empty.
    EXPECT_EQ(param->external(), nullptr);
}

TEST(ElementwiseTables, SmallTablesRoundTrip) {
    PReluParamT prelu;
    prelu.slopeCount = 3;
    prelu.slope = {0.1f, 0.2f, 0.3f};
    RootBuffer<PReluParam> preluBuffer(prelu);
    std::unique_ptr<PReluParamT> preluBack(preluBuffer.table()->UnPack());
    EXPECT_EQ(preluBack->slopeCount, 3);
    // Exact equality is appropriate here, since floats are copied bit for bit in both directions
    // and no arithmetic is done on them.
    EXPECT_EQ(preluBack->slope, prelu.slope);

    CastParamT cast;
    cast.dstType = DataType_INT32;
    RootBuffer<CastParam> castBuffer(cast);
    // This also fixes the code of DataType_INT32 at 3, the number that is stored in the file.
    EXPECT_EQ(static_cast<int>(castBuffer.table()->dstType()), 3);
    EXPECT_FALSE(castBuffer.has(CastParam::VT_RESERVED0));

    SeluParamT selu;
    selu.scale = 1.0507f;
    selu.alpha = 1.6733f;
    RootBuffer<SeluParam> seluBuffer(selu);
    EXPECT_FLOAT_EQ(seluBuffer.table()->scale(), 1.0507f);
    EXPECT_FLOAT_EQ(seluBuffer.table()->alpha(), 1.6733f);

    ReLU6ParamT clamp;
    // Only the lower bound departs from its default: -1 differs from 0 and is stored, while 6
    // equals the default and is left out. The accessor still returns 6 for the upper bound.
    clamp.minValue = -1.f;
    clamp.maxValue = 6.f;
    RootBuffer<ReLU6Param> clampBuffer(clamp);
    EXPECT_TRUE(clampBuffer.has(ReLU6Param::VT_MINVALUE));
    EXPECT_FALSE(clampBuffer.has(ReLU6Param::VT_MAXVALUE));
    EXPECT_FLOAT_EQ(clampBuffer.table()->maxValue(), 6.f);
}

} // namespace
