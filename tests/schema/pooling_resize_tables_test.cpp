/*
 * Checks how pooling, resize, image and normalization tables store their fields, which values they
 * leave out and what an absent field reads as. A typed suite runs one default check over the
 * listed table types, and the other cases look at particular values, enum codes and edited round
 * trips. RootBuffer owns the builder behind each table, so the buffer object has to stay in scope
 * while its table pointer is used. Most cases verify the buffer before reading fields, since the
 * accessors do no bounds checks of their own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "KVX_generated.h"
#include "param_table_helpers.hpp"

using namespace VostraKVX;
using SchemaTest::RootBuffer;

namespace {

// The fixture has no state. It exists so that the test body can be instantiated once for each
// table type, and adding a type to the list below is enough to cover it.
template <typename T>
class PoolingResizeTableDefaults : public ::testing::Test {};
using PoolingResizeTables =
    ::testing::Types<PoolingParam, Pooling3DParam, InterpParam, ResizeParam, CropAndResizeParam, GridSampleParam,
                     ImageProcessParam, LRNParam, NormalizeParam, InstanceNormParam, LayerNormParam>;
TYPED_TEST_SUITE(PoolingResizeTableDefaults, PoolingResizeTables);

// TypeParam is the table type of the current instantiation. A record whose constructor default
// differs from the schema default would store a field and fail the zero count in the helper.
TYPED_TEST(PoolingResizeTableDefaults, DefaultRecordPacksToEmptyTable) {
    SchemaTest::expectDefaultRecordPacksEmpty<TypeParam>();
}

TEST(PoolingResizeTables, AbsentFieldsReadTheirDefaults) {
    // The buffer needs a name: the table pointer p aims into it and would dangle if empty() were
    // only a temporary.
    auto poolBuffer = RootBuffer<PoolingParam>::empty();
    auto p = poolBuffer.table();
    EXPECT_TRUE(p->ceilMode());
    EXPECT_EQ(p->type(), PoolType_MAXPOOL);
    // Comparing the integer code pins the stored number as well as the meaning, so renumbering the
    // enum fails here.
    EXPECT_EQ(static_cast<int>(p->padType()), 0);
    EXPECT_EQ(static_cast<int>(p->dataType()), 1);
    EXPECT_FALSE(p->isGlobal());
    EXPECT_EQ(p->countType(), 0);
    EXPECT_EQ(p->pads(), nullptr);
    // The record's constructor has to agree with the accessor. Otherwise a newly made record would
    // write ceilMode even though nobody had changed it.
    EXPECT_TRUE(PoolingParamT().ceilMode);

    auto interpBuffer = RootBuffer<InterpParam>::empty();
    EXPECT_EQ(interpBuffer.table()->resizeType(), 0);
    EXPECT_FLOAT_EQ(interpBuffer.table()->cubicCoefficient(), -0.75f);
    EXPECT_EQ(interpBuffer.table()->coordinateMode(), CoordinateTransformationMode_NotSet);
    EXPECT_FLOAT_EQ(InterpParamT().cubicCoefficient, -0.75f);

    auto instance = RootBuffer<InstanceNormParam>::empty();
    auto layer = RootBuffer<LayerNormParam>::empty();
    // The two normalization tables have different epsilon defaults, 0.001 and 0. An absent epsilon
    // therefore cannot be carried from one kind to the other without being written out.
    EXPECT_FLOAT_EQ(instance.table()->epsilon(), 0.001f);
    EXPECT_FLOAT_EQ(layer.table()->epsilon(), 0.f);
    EXPECT_EQ(layer.table()->group(), 1);
    EXPECT_FALSE(layer.table()->useRMSNorm());

    auto lrn = RootBuffer<LRNParam>::empty();
    EXPECT_FLOAT_EQ(lrn.table()->bias(), 1.f);
    EXPECT_FLOAT_EQ(LRNParamT().bias, 1.f);
}

// Buffers hold these enums as plain numbers, so a changed number would silently give existing data
// another meaning.
TEST(PoolingResizeTables, EnumerationCodes) {
    EXPECT_EQ(static_cast<int>(InterpResizeType_NEAREST), 1);
    EXPECT_EQ(static_cast<int>(InterpResizeType_BILINEAR), 2);
    EXPECT_EQ(static_cast<int>(InterpResizeType_CUBIC), 3);
    EXPECT_EQ(static_cast<int>(InterpResizeType_NEAREST_ROUND), 4);

    // The position in the array is the expected code, so the order must stay as it is and the loop
    // bound has to match the 7 entries.
    const CoordinateTransformationMode modes[] = {
        CoordinateTransformationMode_NotSet,           CoordinateTransformationMode_AlignCorners,
        CoordinateTransformationMode_HalfPixel,        CoordinateTransformationMode_PytorchHalfPixel,
        CoordinateTransformationMode_Asymmetric,       CoordinateTransformationMode_TensorflowHalfPixel,
        CoordinateTransformationMode_TensorflowCropAndResize};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(static_cast<int>(modes[i]), i);
    }
    EXPECT_EQ(static_cast<int>(CropAndResizeMethod_BILINEAR), 0);
    EXPECT_EQ(static_cast<int>(CropAndResizeMethod_NEAREST), 1);
    EXPECT_EQ(static_cast<int>(SampleMode_BILINEAR), 0);
    EXPECT_EQ(static_cast<int>(SampleMode_NEAREST), 1);
    EXPECT_EQ(static_cast<int>(BorderMode_ZEROS), 0);
    EXPECT_EQ(static_cast<int>(BorderMode_BORDER), 1);
}

// The lowering of 3-D pooling builds pooling tables field by field.
TEST(PoolingResizeTables, PoolingBuilderLeavesDefaultsOut) {
    // Of the eleven values added, the builder drops the five that equal their defaults: padType,
    // padX, padY, isGlobal and ceilMode. The type, both kernel sizes, both strides and countType
    // remain, which gives the 6 stored fields. Kernel and stride values of 1 are stored, so 1 is
    // not their default.
    RootBuffer<PoolingParam> built([](flatbuffers::FlatBufferBuilder& b) {
        PoolingParamBuilder pool(b);
        pool.add_type(PoolType_AVEPOOL);
        pool.add_padType(PadMode_EXPLICIT);
        pool.add_kernelX(3);
        pool.add_kernelY(1);
        pool.add_strideX(2);
        pool.add_strideY(1);
        pool.add_padX(0);
        pool.add_padY(0);
        pool.add_isGlobal(false);
        pool.add_countType(2);
        pool.add_ceilMode(true);
        return pool.Finish();
    });
    ASSERT_TRUE(built.verifies());
    EXPECT_EQ(built.storedFields(), 6);
    EXPECT_FALSE(built.has(PoolingParam::VT_PADTYPE));
    EXPECT_FALSE(built.has(PoolingParam::VT_CEILMODE));
    EXPECT_FALSE(built.has(PoolingParam::VT_PADX));
    EXPECT_TRUE(built.has(PoolingParam::VT_COUNTTYPE));
    EXPECT_EQ(built.table()->countType(), 2);
    EXPECT_TRUE(built.table()->ceilMode());
}

// Takes ceilMode through both directions: false has to be stored, and setting it back to true has
// to make the field disappear on repacking.
TEST(PoolingResizeTables, PoolingRoundTrip) {
    RootBuffer<PoolingParam> original([](flatbuffers::FlatBufferBuilder& b) {
        // The vector is local to the lambda. That works because the Direct variant copies its
        // contents into the builder before the lambda returns.
        std::vector<int32_t> pads{1, 2, 1, 2};
        return CreatePoolingParamDirect(b, 0, 0, false, 3, 3, 2, 2, PoolType_AVEPOOL, PadMode_EXPLICIT,
                                        DataType_FLOAT, false, &pads);
    });
    ASSERT_TRUE(original.verifies());
    EXPECT_TRUE(original.has(PoolingParam::VT_CEILMODE));
    EXPECT_FALSE(original.table()->ceilMode());

    std::unique_ptr<PoolingParamT> record(original.table()->UnPack());
    EXPECT_FALSE(record->ceilMode);
    EXPECT_EQ(record->pads, (std::vector<int32_t>{1, 2, 1, 2}));
    EXPECT_EQ(record->type, PoolType_AVEPOOL);

    record->ceilMode = true;
    // Assigning a shorter list replaces the old four entries altogether, so the repacked vector
    // has size 2.
    record->pads = {1, 1};
    record->padType = PadMode_SAME;
    record->isGlobal = true;
    RootBuffer<PoolingParam> repacked(*record);
    ASSERT_TRUE(repacked.verifies());
    auto t = repacked.table();
    EXPECT_FALSE(repacked.has(PoolingParam::VT_CEILMODE));
    EXPECT_TRUE(t->ceilMode());
    EXPECT_TRUE(t->isGlobal());
    EXPECT_EQ(static_cast<int>(t->padType()), 2);
    ASSERT_NE(t->pads(), nullptr);
    EXPECT_EQ(t->pads()->size(), 2u);
    EXPECT_EQ(t->kernelX(), 3);
    EXPECT_EQ(t->strideY(), 2);
    // DataType_FLOAT has code 1, which is the default read from an absent field earlier, so
    // passing it explicitly stores nothing.
    EXPECT_FALSE(repacked.has(PoolingParam::VT_DATATYPE));
}

TEST(PoolingResizeTables, InterpRoundTrip) {
    InterpParamT record;
    record.outputWidth = 64;
    // A scale of 2 is exact in binary, as are the other fractions in this record.
    record.widthScale = 2.f;
    record.heightScale = 2.f;
    record.resizeType = InterpResizeType_BILINEAR;
    record.coordinateMode = CoordinateTransformationMode_PytorchHalfPixel;
    record.cubicCoefficient = -0.5f;
    record.depthOffset = 0.25f;
    RootBuffer<InterpParam> buffer(record);
    ASSERT_TRUE(buffer.verifies());
    std::unique_ptr<InterpParamT> back(buffer.table()->UnPack());
    EXPECT_EQ(back->outputWidth, 64);
    EXPECT_EQ(back->outputHeight, 0);
    EXPECT_EQ(back->resizeType, InterpResizeType_BILINEAR);
    EXPECT_EQ(back->coordinateMode, CoordinateTransformationMode_PytorchHalfPixel);
    EXPECT_FLOAT_EQ(back->cubicCoefficient, -0.5f);
    EXPECT_FLOAT_EQ(back->depthOffset, 0.25f);

    // The builder leaves a float out only when it is exactly equal to the default. -0.75 has an
    // exact binary form, so the assigned value matches and the field vanishes, while depthOffset
    // stays.
    back->cubicCoefficient = -0.75f;
    RootBuffer<InterpParam> again(*back);
    EXPECT_FALSE(again.has(InterpParam::VT_CUBICCOEFFICIENT));
    EXPECT_TRUE(again.has(InterpParam::VT_DEPTHOFFSET));
    EXPECT_FALSE(again.has(InterpParam::VT_OUTPUTHEIGHT));
}

// Sets scalars, float lists and an integer shape together to show that they do not disturb one
// another: 4 means, 4 scales, 9 transform entries and 4 dimensions.
TEST(PoolingResizeTables, ImageProcessRoundTrip) {
    ImageProcessParamT record;
    record.filter = 1;
    record.srcFormat = 1;
    record.dstFormat = 3;
    record.edge = 1;
    record.mean = {103.94f, 116.78f, 123.68f, 0.f};
    record.scale = {0.017f, 0.017f, 0.017f, 1.f};
    record.transform = {0.5f, 0.f, 0.f, 0.f, 0.5f, 0.f, 0.f, 0.f, 1.f};
    record.fillValue = -1;
    record.shape = {1, 3, 224, 224};
    record.outputType = DataType_FLOAT;
    record.draw = true;
    RootBuffer<ImageProcessParam> buffer(record);
    ASSERT_TRUE(buffer.verifies());
    auto t = buffer.table();
    EXPECT_EQ(t->filter(), 1);
    EXPECT_EQ(t->dstFormat(), 3);
    EXPECT_EQ(t->edge(), 1);
    EXPECT_EQ(t->fillValue(), -1);
    EXPECT_TRUE(t->draw());
    ASSERT_NE(t->transform(), nullptr);
    EXPECT_EQ(t->transform()->size(), 9u);
    EXPECT_EQ(t->shape()->Get(3), 224);
    std::unique_ptr<ImageProcessParamT> back(t->UnPack());
    // Exact comparison is fine because floats are copied without any arithmetic.
    EXPECT_EQ(back->mean, record.mean);
    EXPECT_EQ(static_cast<int>(back->outputType), 1);
}

// LayerNorm is rebuilt from its operator once gamma and beta are read from
// the external weight file.
TEST(PoolingResizeTables, LayerNormRebuiltThroughOperator) {
    OpT op;
    op.type = OpType_LayerNorm;
    LayerNormParamT param;
    param.axis = {-1};
    param.epsilon = 1e-5f;
    // The two 16s equal the byte size of the four floats that gamma and beta each receive below.
    // The field holds 64-bit integers, so large values fit.
    param.external = {64, 16, 16};
    op.param.Set(param);
    flatbuffers::FlatBufferBuilder model;
    model.Finish(Op::Pack(model, &op));

    // The unpacked op owns copies of everything, so it can be edited without touching the model
    // buffer.
    std::unique_ptr<OpT> record(flatbuffers::GetRoot<Op>(model.GetBufferPointer())->UnPack());
    auto layer = record->param.AsLayerNormParam();
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->external, (std::vector<int64_t>{64, 16, 16}));
    EXPECT_EQ(layer->group, 1);
    layer->gamma = {1.f, 1.f, 1.f, 1.f};
    layer->beta = {0.f, 0.f, 0.f, 0.f};
    // An empty list is not written, so readers of the rebuilt op find external null and gamma and
    // beta present.
    layer->external.clear();
    layer->useRMSNorm = true;
    flatbuffers::FlatBufferBuilder rebuilt;
    rebuilt.Finish(Op::Pack(rebuilt, record.get()));
    flatbuffers::Verifier verifier(rebuilt.GetBufferPointer(), rebuilt.GetSize());
    // Verifying from the Op root also follows the union tag into the parameter table. The null
    // argument means that no file identifier is expected.
    ASSERT_TRUE(verifier.VerifyBuffer<Op>(nullptr));
    auto t = flatbuffers::GetRoot<Op>(rebuilt.GetBufferPointer())->param_as_LayerNormParam();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->gamma()->size(), 4u);
    EXPECT_EQ(t->beta()->size(), 4u);
    EXPECT_EQ(t->external(), nullptr);
    EXPECT_TRUE(t->useRMSNorm());
    // Fields the rebuild did not touch have to come through as well: epsilon from the buffer, and
    // group from its default of 1.
    EXPECT_FLOAT_EQ(t->epsilon(), 1e-5f);
    EXPECT_EQ(t->group(), 1);
}

} // namespace
