/*
 * Exercises the quantized operator tables and the matrix tables next to them: which slots their
 * fields occupy, what absent fields read as, and whether values survive packing and unpacking.
 * Records are packed as the root of a separate builder and then read in place or unpacked again,
 * so the builder must outlive the table pointers taken from it. Operator parameters are also
 * checked through the union in Op, where the tag decides which accessor answers. Compile-time
 * checks guard the offsets and byte-sized enums before a test runs.
 */
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "KVX_generated.h"

using namespace VostraKVX;

namespace {

// Needed wherever a default is in play, since the accessor returns the same number whether the
// field was stored or left out.
template <typename T>
bool hasField(const T* table, flatbuffers::voffset_t field) {
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// Pack walks the record and copies it, so the record may change or go away afterwards, but the
// returned pointer lasts only as long as fbb does.
template <typename RecordT>
const typename RecordT::TableType* packRoot(flatbuffers::FlatBufferBuilder& fbb, const RecordT& record) {
    fbb.Finish(RecordT::TableType::Pack(fbb, &record));
    return flatbuffers::GetRoot<typename RecordT::TableType>(fbb.GetBufferPointer());
}

template <typename TableT>
const TableT* finishRoot(flatbuffers::FlatBufferBuilder& fbb, flatbuffers::Offset<TableT> root) {
    fbb.Finish(root);
    return flatbuffers::GetRoot<TableT>(fbb.GetBufferPointer());
}

// Both members are set on each call, so a caller that wants an absent nested table has to leave
// the pointer null and not pass zeros.
std::unique_ptr<QuantizedParamT> quantized(int zeroPoint, float scale) {
    std::unique_ptr<QuantizedParamT> q(new QuantizedParamT);
    q->zeroPoint = zeroPoint;
    q->scale = scale;
    return q;
}

} // namespace

// Readers that skip the tag test take these fields by slot.
static_assert(TfQuantizedConv2DParam::VT_COMMON == 8, "common at slot 2");
// Offset 32 is slot 14, from (32 - 4) / 2. A field inserted anywhere before it would move it and
// stop the build.
static_assert(TfQuantizedConv2DParam::VT_OUTPUTQUANTIZEDPARAM == 32, "TfQuantizedConv2DParam");
static_assert(QuantizedConcatParam::VT_AXIS == 6, "axis at slot 1");
// Fields of the same name sit in different slots: transposeA is slot 1 here and slot 0 in
// BatchMatMulParam. A table of one kind therefore cannot be read as the other.
static_assert(MatMulParam::VT_TRANSPOSEA == 6 && MatMulParam::VT_TRANSPOSEB == 8 && MatMulParam::VT_BIAS == 12, "MatMul");
static_assert(BatchMatMulParam::VT_TRANSPOSEA == 4 && BatchMatMulParam::VT_TRANSPOSEB == 6, "BatchMatMul");
// The average and max pooling tables agree on these offsets, slot 5 for padType and slot 10 for
// the last one. The two asserts have to change together.
static_assert(QuantizedAvgPoolParam::VT_PADTYPE == 14 && QuantizedAvgPoolParam::VT_RESERVED10 == 24, "AvgPool");
static_assert(QuantizedMaxPoolParam::VT_PADTYPE == 14 && QuantizedMaxPoolParam::VT_RESERVED10 == 24, "MaxPool");
static_assert(DequantizeParam::VT_TYPE == 10, "Dequantize");
static_assert(Int8QuantParam::VT_CLAMPMAX == 22 && Int8QuantParam::VT_OUTPUTDATATYPE == 26, "Int8QuantParam");
static_assert(InnerProductParam::VT_QUANTIZEDWEIGHTS == 18, "InnerProduct");
static_assert(EltwiseInt8Param::VT_OUTPUTQUANT == 10, "EltwiseInt8");
// These enums are stored as single bytes, so a wider underlying type would change how existing
// tables are read.
static_assert(sizeof(FusedActivation) == 1 && sizeof(QuantizeMode) == 1 && sizeof(QuantizedModelFormat) == 1,
              "byte enums");

// Four builders are used because all four tables are read side by side after the last one is
// finished.
TEST(QuantizedTables, AbsentFieldsReadDefaults) {
    flatbuffers::FlatBufferBuilder f1, f2, f3, f4;
    auto q = finishRoot(f1, CreateQuantizedParam(f1));
    auto d = finishRoot(f2, CreateDequantizeParam(f2));
    auto p = finishRoot(f3, CreateQuantizedMaxPoolParam(f3));
    auto i = finishRoot(f4, CreateInt8QuantParam(f4));
    EXPECT_EQ(q->zeroPoint(), 0);
    EXPECT_EQ(q->scale(), 0.0f);
    // The default type differs by table: INVALID here, but INT8 for outputDataType below. An
    // absent type has to be read through its own table's accessor.
    EXPECT_EQ(d->type(), DataType_INVALID);
    EXPECT_EQ(d->mode(), QuantizeMode_MIN_COMBINED);
    EXPECT_EQ(d->modelFormat(), QuantizedModelFormat_MIN_MAX);
    EXPECT_EQ(d->inputQuantizedParam(), nullptr);
    // Absent strides read as 0 and not 1, so a writer has to set them explicitly to get a usable
    // step.
    EXPECT_EQ(p->strideX(), 0);
    EXPECT_EQ(p->strideY(), 0);
    EXPECT_EQ(p->padType(), PadMode_EXPLICIT);
    // The three defaults belong together: 8 bits signed gives the range -128 to 127.
    EXPECT_EQ(i->nbits(), 8);
    EXPECT_EQ(i->clampMin(), -128);
    EXPECT_EQ(i->clampMax(), 127);
    EXPECT_EQ(i->zeroPoint(), 0);
    EXPECT_EQ(i->outputZeroPoint(), 0);
    EXPECT_EQ(i->outputDataType(), DataType_INT8);
}

// First packs a record that is at its defaults apart from one vector, then changes some fields,
// including one to zero, to see that only real differences are stored.
TEST(QuantizedTables, Int8QuantParamDefaultsArePackedAway) {
    Int8QuantParamT record;
    EXPECT_EQ(record.nbits, 8);
    EXPECT_EQ(record.clampMin, -128);
    EXPECT_EQ(record.clampMax, 127);
    EXPECT_EQ(record.outputDataType, DataType_INT8);
    record.tensorScale = {0.5f};
    flatbuffers::FlatBufferBuilder fbb;
    auto packed = packRoot(fbb, record);
    for (auto vt : {Int8QuantParam::VT_NBITS, Int8QuantParam::VT_CLAMPMIN, Int8QuantParam::VT_CLAMPMAX,
                    Int8QuantParam::VT_OUTPUTDATATYPE, Int8QuantParam::VT_ZEROPOINT}) {
        // The offset is streamed into the message so that a failure inside the loop shows which
        // field was written.
        EXPECT_FALSE(hasField(packed, vt)) << vt;
    }
    EXPECT_EQ(packed->tensorScale()->size(), 1u);

    record.clampMin = 0;   // zero differs from the -128 default
    record.zeroPoint = -5; // signed byte
    record.outputDataType = DataType_FLOAT;
    record.weight = {-1, 2};
    // -70000 does not fit in 16 bits, so it would come back altered if bias were narrower than 32
    // bits.
    record.bias = {-70000};
    record.winogradAttr = {0, 1, 4};
    flatbuffers::FlatBufferBuilder fbb2;
    std::unique_ptr<Int8QuantParamT> back(packRoot(fbb2, record)->UnPack());
    EXPECT_EQ(back->clampMin, 0);
    // clampMax was not touched, so 127 comes back from the default although clampMin next to it is
    // stored.
    EXPECT_EQ(back->clampMax, 127);
    EXPECT_EQ(back->zeroPoint, -5);
    EXPECT_EQ(back->outputDataType, DataType_FLOAT);
    EXPECT_EQ(back->weight, (std::vector<int8_t>{-1, 2}));
    EXPECT_EQ(back->bias[0], -70000);
    EXPECT_EQ(back->winogradAttr.size(), 3u);
}

// The average and max pooling tables match in the slots asserted above, so the union tag is what
// keeps one from being read as the other.
TEST(QuantizedTables, PoolingMembersShareLayoutButNotTag) {
    QuantizedMaxPoolParamT pool;
    pool.kernelX = 2;
    pool.kernelY = 3;
    pool.strideX = 2;
    pool.strideY = 1;
    pool.padType = PadMode_VALID;
    pool.outputActivationMin = -1;
    OpT op;
    op.type = OpType_QuantizedMaxPool;
    op.param.Set(std::move(pool));

    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(Op::Pack(fbb, &op));
    auto read = flatbuffers::GetRoot<Op>(fbb.GetBufferPointer());
    EXPECT_EQ(read->param_type(), OpParameter_QuantizedMaxPoolParam);
    // The tag names the max pooling table, so this accessor returns null instead of reinterpreting
    // the data.
    EXPECT_EQ(read->param_as_QuantizedAvgPoolParam(), nullptr);
    auto p = read->param_as_QuantizedMaxPoolParam();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kernelY(), 3);
    EXPECT_EQ(p->padType(), PadMode_VALID);
    EXPECT_EQ(p->outputActivationMin(), -1);

    std::unique_ptr<OpT> back(read->UnPack());
    // The unpacked union keeps the tag and applies the same test, so asking for the wrong kind
    // gives null on the record side too.
    EXPECT_EQ(back->param.AsQuantizedAvgPoolParam(), nullptr);
    ASSERT_NE(back->param.AsQuantizedMaxPoolParam(), nullptr);
    EXPECT_EQ(back->param.AsQuantizedMaxPoolParam()->strideX, 2);
}

// Goes through two packs. Between them one nested value is changed and one absent nested table is
// added, and everything else has to stay the same.
TEST(QuantizedTables, TfQuantizedConvRoundTrip) {
    TfQuantizedConv2DParamT record;
    record.bias = {-1, 2};
    record.common.reset(new Convolution2DCommonT);
    record.common->outputCount = 2;
    record.common->kernelX = 3;
    // 255 and 128 lie beyond a signed byte. Reading 255 back shows that these weights are
    // unsigned, unlike the signed weight of Int8QuantParam.
    record.weight = {0, 255, 128};
    record.activationType = FusedActivation_RELU6;
    record.depthMultiplier = 1;
    record.filterQuantizedParam = quantized(128, 0.02f);
    record.inputQuantizedParam = quantized(0, 0.5f);
    record.outputQuantizedParam = quantized(10, 0.25f);
    record.reserved13 = -2;

    flatbuffers::FlatBufferBuilder fbb;
    auto p = packRoot(fbb, record);
    EXPECT_EQ(p->common()->outputCount(), 2);
    EXPECT_EQ(p->weight()->Get(1), 255);
    EXPECT_EQ(p->activationType(), FusedActivation_RELU6);
    // This pointer was never set on the record, so no table was written for it and readers get
    // null.
    EXPECT_EQ(p->reserved9(), nullptr);
    EXPECT_EQ(p->outputQuantizedParam()->zeroPoint(), 10);

    std::unique_ptr<TfQuantizedConv2DParamT> back(p->UnPack());
    // The edit goes to the unpacked copy. The first buffer, which p still points into, keeps 0.5.
    back->inputQuantizedParam->scale = 0.75f;
    // Filling a null pointer is enough to add the nested table on the next pack; there is no
    // separate presence flag to set.
    back->reserved9 = quantized(1, 1.0f);
    flatbuffers::FlatBufferBuilder fbb2;
    auto p2 = packRoot(fbb2, *back);
    EXPECT_EQ(p2->inputQuantizedParam()->scale(), 0.75f);
    EXPECT_EQ(p2->filterQuantizedParam()->zeroPoint(), 128);
    EXPECT_EQ(p2->reserved9()->zeroPoint(), 1);
    EXPECT_EQ(p2->reserved13(), -2);
    EXPECT_EQ(p2->bias()->Get(0), -1);
    EXPECT_EQ(p2->common()->kernelX(), 3);
}

// Each record gets a builder of its own, f1 to f5, and fills only some members, so both set and
// unset nested parameters are covered.
TEST(QuantizedTables, SmallQuantizedMembersRoundTrip) {
    QuantizedAddParamT add;
    add.activationType = FusedActivation_RELU1;
    add.input1QuantizedParam = quantized(3, 0.1f);
    add.input2QuantizedParam = quantized(4, 0.2f);
    add.outputQuantizedParam = quantized(5, 0.3f);
    flatbuffers::FlatBufferBuilder f1;
    std::unique_ptr<QuantizedAddParamT> addBack(packRoot(f1, add)->UnPack());
    EXPECT_EQ(addBack->activationType, FusedActivation_RELU1);
    EXPECT_EQ(addBack->input2QuantizedParam->zeroPoint, 4);
    // 0.3 has no exact binary form, but both sides hold the same float, copied without arithmetic,
    // so equality holds.
    EXPECT_EQ(addBack->outputQuantizedParam->scale, 0.3f);

    DequantizeParamT deq;
    deq.type = DataType_QUINT8;
    deq.modelFormat = QuantizedModelFormat_ZERO_POINT_SCALE;
    deq.mode = QuantizeMode_SCALED;
    deq.inputQuantizedParam = quantized(-7, 2.0f);
    flatbuffers::FlatBufferBuilder f2;
    auto d = packRoot(f2, deq);
    EXPECT_EQ(d->type(), DataType_QUINT8);
    EXPECT_EQ(d->mode(), QuantizeMode_SCALED);
    EXPECT_EQ(d->inputQuantizedParam()->zeroPoint(), -7);

    QuantizedConcatParamT concat;
    concat.axis = -1;
    concat.inputScale = {0.5f, 0.25f};
    concat.inputZeroPoint = {1, 2};
    flatbuffers::FlatBufferBuilder f3;
    std::unique_ptr<QuantizedConcatParamT> concatBack(packRoot(f3, concat)->UnPack());
    EXPECT_EQ(concatBack->axis, -1);
    EXPECT_EQ(concatBack->inputZeroPoint, (std::vector<int32_t>{1, 2}));
    // An absent nested table unpacks to a null pointer and not to a default record, so users have
    // to test it before reading a scale.
    EXPECT_EQ(concatBack->outputQuantizedParam, nullptr);

    QuantizedSoftmaxParamT softmax;
    softmax.beta = 1.5f;
    softmax.inputScale = 0.125f;
    flatbuffers::FlatBufferBuilder f4;
    auto s = packRoot(f4, softmax);
    EXPECT_EQ(s->beta(), 1.5f);
    EXPECT_EQ(s->inputScale(), 0.125f);

    QuantizedLogisticParamT logistic;
    logistic.inputQuantizedParam = quantized(128, 0.0625f);
    flatbuffers::FlatBufferBuilder f5;
    auto l = packRoot(f5, logistic);
    EXPECT_EQ(l->inputQuantizedParam()->zeroPoint(), 128);
    EXPECT_EQ(l->outputQuantizedParam(), nullptr);
}

// The first part nests three Int8QuantParam records in one table, each with its own scales, to
// show that they are not mixed up.
TEST(MatrixTables, MatrixMembersRoundTrip) {
    EltwiseInt8ParamT eltwise;
    eltwise.input0Quant.reset(new Int8QuantParamT);
    eltwise.input0Quant->tensorScale = {0.5f};
    eltwise.input1Quant.reset(new Int8QuantParamT);
    eltwise.input1Quant->tensorScale = {0.25f, 0.75f};
    eltwise.outputQuant.reset(new Int8QuantParamT);
    eltwise.outputQuant->tensorScale = {2.0f};
    flatbuffers::FlatBufferBuilder f1;
    std::unique_ptr<EltwiseInt8ParamT> eltBack(packRoot(f1, eltwise)->UnPack());
    ASSERT_NE(eltBack->input1Quant, nullptr);
    EXPECT_EQ(eltBack->input1Quant->tensorScale, (std::vector<float>{0.25f, 0.75f}));
    // nbits was never assigned or stored. The value 8 is supplied by the default when the nested
    // table is unpacked.
    EXPECT_EQ(eltBack->outputQuant->nbits, 8);

    InnerProductParamT inner;
    inner.outputCount = 2;
    inner.weight = {1, 2, 3, 4, 5, 6};
    inner.bias = {0.5f, 1.5f};
    inner.quantizedWeights.reset(new WeightQuantParamT);
    inner.quantizedWeights->encoding = WeightEncoding_HALF;
    flatbuffers::FlatBufferBuilder f2;
    auto ip = packRoot(f2, inner);
    EXPECT_EQ(ip->outputCount(), 2);
    EXPECT_EQ(ip->weight()->size(), 6u);
    // Compared with the bare number, so the stored code of WeightEncoding_HALF is fixed at 3.
    EXPECT_EQ(ip->quantizedWeights()->encoding(), 3);

    MatMulParamT matmul;
    matmul.transposeB = true;
    flatbuffers::FlatBufferBuilder f3;
    auto mm = packRoot(f3, matmul);
    EXPECT_FALSE(mm->transposeA());
    EXPECT_TRUE(mm->transposeB());
    // The false flag takes no space, and transposeB stays readable because each field is found
    // through its own vtable entry, not by counting the stored ones.
    EXPECT_FALSE(hasField(mm, MatMulParam::VT_TRANSPOSEA));
    EXPECT_EQ(mm->bias(), nullptr);

    // Sets the opposite flag from the MatMul case, so a swap of the two transposes would show up
    // in either direction.
    BatchMatMulParamT batch;
    batch.transposeA = true;
    flatbuffers::FlatBufferBuilder f4;
    std::unique_ptr<BatchMatMulParamT> batchBack(packRoot(f4, batch)->UnPack());
    EXPECT_TRUE(batchBack->transposeA);
    EXPECT_FALSE(batchBack->transposeB);
}
