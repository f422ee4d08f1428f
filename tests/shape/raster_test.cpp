/*
 * Checks the shape stages of Raster, of the Shape, Size and Rank queries, and of PriorBox. Raster
 * starts from input 0 and lets a list of keyed attributes override shape, type and layout, or
 * copies input 0 when it has no parameter. The queries depend on the input's rank and the
 * operator's default layout, PriorBox on the input's plane. Outputs start with unrelated shapes,
 * so stale values show up.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::computeShape;
using kvxtest::formatOf;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

std::unique_ptr<AttributeT> intAttr(const std::string& key, int value) {
    std::unique_ptr<AttributeT> attr(new AttributeT);
    attr->key      = key;
    attr->intValue = value;
    return attr;
}

// A null `ints` leaves the attribute without a list, which is different from an empty list; under
// the key "shape" it yields an output of rank 0.
std::unique_ptr<AttributeT> shapeAttr(const std::string& key, const std::vector<int>* ints) {
    std::unique_ptr<AttributeT> attr(new AttributeT);
    attr->key = key;
    if (ints != nullptr) {
        attr->list.reset(new AttributeListT);
        attr->list->ints = *ints;
    }
    return attr;
}

// The attributes are taken by value and moved on because their unique_ptr elements cannot be
// copied.
OpBuffer rasterOp(std::vector<std::unique_ptr<AttributeT>> attrs) {
    ExtraParamT extra;
    extra.attr = std::move(attrs);
    OpT op;
    op.type = OpType_Raster;
    op.param.Set(extra);
    return OpBuffer(op);
}

// Moves each argument into the vector, since an initializer list would have to copy the
// unique_ptrs. The comma fold runs left to right, so the attributes keep the order written, which
// matters because they are applied in order.
template <typename... A>
std::vector<std::unique_ptr<AttributeT>> attrList(A... attrs) {
    std::vector<std::unique_ptr<AttributeT>> list;
    (list.emplace_back(std::move(attrs)), ...);
    return list;
}

// A negative `defaultFormat` leaves the field at its own default, which the Shape test expects to
// act as NHWC.
OpBuffer queryOp(OpType type, int defaultFormat = -1) {
    OpT op;
    op.type = type;
    if (defaultFormat >= 0) {
        op.defaultFormat = (KVX_DATA_FORMAT)defaultFormat;
    }
    return OpBuffer(op);
}

} // namespace

TEST(RasterShape, AttributesDescribeTheOutput) {
    const std::vector<int> shape{2, 3};
    // Input 0 is float, so code 0 (signed integer) and 8 bits both have to be applied to get int8.
    auto op     = rasterOp(attrList(shapeAttr("shape", &shape), intAttr("code", 0), intAttr("bits", 8)));
    auto input  = makeShapeTensor({7}, KVX_DATA_FORMAT_NHWC);
    auto output = makeShapeTensor({1, 1, 1, 1});
    ASSERT_TRUE(computeShape(op.op(), {input}, {output}));
    EXPECT_EQ(shape, output->shape());
    EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
    // Layout and the rest of the type come from input 0.
    EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));

    // Keys apply in order; a key that only begins like a known one is ignored.
    auto later = rasterOp(attrList(intAttr("format", KVX_DATA_FORMAT_NC4HW4), shapeAttr("shapes", &shape),
                                   shapeAttr("shape", nullptr), intAttr("bits", 16)));
    ASSERT_TRUE(computeShape(later.op(), {input}, {output}));
    EXPECT_EQ(0, output->dimensions());
    // Only the bits were overridden, so the float code of input 0 remains and the type becomes a
    // 16-bit float.
    EXPECT_EQ(halide_type_t(halide_type_float, 16), output->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, formatOf(output.get()));

    // Without inputs the attributes alone decide; an empty list succeeds.
    auto empty = rasterOp({});
    EXPECT_TRUE(computeShape(empty.op(), {}, {output}));
}

TEST(RasterShape, RefusesAttributesOutsideTheTensorLimits) {
    // Ten extents are one too many for a tensor; the type code 7 and the layout 9 below are
    // likewise out of range. Each log has to name Raster.
    const std::vector<int> tooLong(10, 1);
    auto longShape = rasterOp(attrList(shapeAttr("shape", &tooLong)));
    auto badCode   = rasterOp(attrList(intAttr("code", 7)));
    auto badFormat = rasterOp(attrList(intAttr("format", 9)));
    auto output    = makeShapeTensor({1});
    for (const OpBuffer* op : {&longShape, &badCode, &badFormat}) {
        bool ok  = true;
        auto out = kvxtest::captureLog([&] { ok = computeShape(op->op(), {makeShapeTensor({2})}, {output}); });
        EXPECT_FALSE(ok);
        EXPECT_NE(std::string::npos, out.find("Raster"));
    }
}

// Here the parameter is missing altogether, unlike the empty attribute list above. The output is a
// plain copy of input 0, further inputs have no influence, and without any input the call fails
// where the empty list succeeded.
TEST(RasterShape, WithoutAttributesCopiesInputZero) {
    OpT record;
    record.type = OpType_Raster;
    OpBuffer op(record);
    auto input  = makeShapeTensor({3, 4, 5}, KVX_DATA_FORMAT_NHWC, halide_type_of<int32_t>());
    auto output = makeShapeTensor({1});
    ASSERT_TRUE(computeShape(op.op(), {input, makeShapeTensor({9})}, {output}));
    EXPECT_EQ(std::vector<int>({3, 4, 5}), output->shape());
    EXPECT_EQ(halide_type_of<int32_t>(), output->getType());
    EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
    EXPECT_FALSE(computeShape(op.op(), {}, {output}));
}

TEST(ShapeQueryShape, ShapeReportsTheRank) {
    struct Case {
        std::vector<int> input;
        KVX_DATA_FORMAT inputFormat;
        int defaultFormat; // -1: field absent
        int expected;
    };
    // An NC4HW4 input reports 4 although it has five extents, unless the operator's default format
    // is NCHW, which gives the true rank of 5. The result is the length of a one-dimensional
    // output.
    const Case cases[] = {
            {{1, 2, 3, 4, 5}, KVX_DATA_FORMAT_NC4HW4, -1, 4},
            {{1, 2, 3, 4, 5}, KVX_DATA_FORMAT_NC4HW4, KVX_DATA_FORMAT_NHWC, 4},
            {{1, 2, 3, 4, 5}, KVX_DATA_FORMAT_NC4HW4, KVX_DATA_FORMAT_NCHW, 5},
            {{1, 2, 3}, KVX_DATA_FORMAT_NCHW, -1, 3},
            {{}, KVX_DATA_FORMAT_NHWC, -1, 0},
    };
    for (const auto& c : cases) {
        auto op     = queryOp(OpType_Shape, c.defaultFormat);
        auto output = makeShapeTensor({5, 5}, KVX_DATA_FORMAT_NC4HW4);
        ASSERT_TRUE(computeShape(op.op(), {makeShapeTensor(c.input, c.inputFormat)}, {output}));
        EXPECT_EQ(std::vector<int>({c.expected}), output->shape());
        EXPECT_EQ(halide_type_of<int32_t>(), output->getType());
        EXPECT_EQ(c.defaultFormat < 0 ? KVX_DATA_FORMAT_NHWC : c.defaultFormat, formatOf(output.get()));
    }
}

TEST(ShapeQueryShape, SizeAndRankAreInt32Scalars) {
    for (OpType type : {OpType_Size, OpType_Rank}) {
        // The default format differs from the input's layout, so the test shows which of the two
        // the output follows.
        auto op     = queryOp(type, KVX_DATA_FORMAT_NCHW);
        auto output = makeShapeTensor({3, 3});
        ASSERT_TRUE(computeShape(op.op(), {makeShapeTensor({2, 3, 4}, KVX_DATA_FORMAT_NHWC)}, {output}));
        EXPECT_EQ(0, output->dimensions());
        EXPECT_EQ(halide_type_of<int32_t>(), output->getType());
        EXPECT_EQ(KVX_DATA_FORMAT_NCHW, formatOf(output.get()));
    }
    // A layout code outside the enumeration is refused.
    auto bad    = queryOp(OpType_Size, 44);
    auto output = makeShapeTensor({1});
    bool ok     = true;
    kvxtest::captureLog([&] { ok = computeShape(bad.op(), {makeShapeTensor({2})}, {output}); });
    EXPECT_FALSE(ok);
}

TEST(PriorBoxShape, PriorsPerPosition) {
    struct Case {
        std::vector<int> input;
        KVX_DATA_FORMAT format;
        std::vector<float> minSizes, maxSizes, ratios;
        bool flip;
        int expected; // extent 2 of the output
    };
    // Priors per position are min sizes times distinct ratios, plus the number of max sizes. Ratio
    // 1 is implied, flip adds reciprocals, and repeats count once. The fourth row has ratios {1,
    // 3, 1/3}, so 2 * 3 + 0 = 6 priors. The last factor of 4 is the number of coordinates per box.
    const Case cases[] = {
            // ratios {1, 2, 0.5}: 1 x 3 + 1 = 4 priors on 7 x 5 positions
            {{1, 3, 5, 7}, KVX_DATA_FORMAT_NCHW, {30}, {60}, {2.0f, 2.0000001f, 1.0f}, true, 7 * 5 * 4 * 4},
            {{1, 5, 7, 3}, KVX_DATA_FORMAT_NHWC, {30}, {60}, {2.0f, 2.0000001f, 1.0f}, true, 7 * 5 * 4 * 4},
            {{1, 3, 5, 7}, KVX_DATA_FORMAT_NC4HW4, {30}, {60}, {2.0f}, false, 7 * 5 * 3 * 4},
            {{1, 3, 5, 7}, KVX_DATA_FORMAT_NCHW, {10, 20}, {}, {3.0f}, true, 7 * 5 * 6 * 4},
            {{1, 3, 2, 2}, KVX_DATA_FORMAT_NCHW, {}, {}, {}, false, 0},
    };
    for (const auto& c : cases) {
        PriorBoxParamT param;
        param.minSizes     = c.minSizes;
        param.maxSizes     = c.maxSizes;
        param.aspectRatios = c.ratios;
        param.flip         = c.flip;
        OpT record;
        record.type = OpType_PriorBox;
        record.param.Set(param);
        OpBuffer op(record);
        auto output = makeShapeTensor({9, 9, 9, 9}, KVX_DATA_FORMAT_NHWC, halide_type_of<int8_t>());
        // The 300 x 300 second input does not enter the expected extent, which follows from the
        // plane of input 0 alone. Input layout only decides where height and width are found; the
        // output is NC4HW4 in each case.
        ASSERT_TRUE(computeShape(op.op(), {makeShapeTensor(c.input, c.format), makeShapeTensor({1, 3, 300, 300})},
                                 {output}));
        EXPECT_EQ(std::vector<int>({1, 2, c.expected, 1}), output->shape());
        EXPECT_EQ(halide_type_of<float>(), output->getType());
        EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, formatOf(output.get()));
    }
}

TEST(PriorBoxShape, RefusesOtherParametersAndOversizedOutputs) {
    OpT record;
    record.type = OpType_PriorBox;
    // A table of another type must be refused, not read as prior box fields.
    record.param.Set(AxisParamT());
    OpBuffer wrong(record);
    auto output = makeShapeTensor({1, 1, 1, 1});
    EXPECT_FALSE(computeShape(wrong.op(), {makeShapeTensor({1, 3, 5, 7})}, {output}));

    PriorBoxParamT param;
    param.minSizes = {1.0f};
    record.param.Set(param);
    OpBuffer huge(record);
    bool ok = true;
    // One prior at each of 50000 * 50000 positions, with 4 coordinates, makes 10^10, more than a
    // 32-bit extent can hold, so the call must fail and not wrap around.
    kvxtest::captureLog([&] { ok = computeShape(huge.op(), {makeShapeTensor({1, 3, 50000, 50000})}, {output}); });
    EXPECT_FALSE(ok);
}
