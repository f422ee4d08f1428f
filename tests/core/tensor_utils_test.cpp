/*
 * Exercises the tensor metadata helpers on small tensors and compares strides, extents,
 * description fields and log text with literal values worked out by hand. The helper shaped()
 * gives a tensor a format, extents, an element type and strides, which is enough for the layout,
 * copy and accessor tests. The comparison tests need real content, so they fill host memory,
 * mostly through floats(). Each test builds its own tensors; what can outlive a test is the CPU
 * runtime registration made for the packed comparison at the end.
 */
#include <math.h>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/Tensor.hpp>
#include "core/Command.hpp"
#include "core/TensorUtils.hpp"
#include "support/TestBackend.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::captureLog;

namespace {

// Covers just the first dimensions() records, so anything left behind in the higher ones has to be
// checked separately through length(i).
std::vector<int> strides(const Tensor* t) {
    std::vector<int> result;
    for (int i = 0; i < t->dimensions(); ++i) {
        result.push_back(t->stride(i));
    }
    return result;
}

// The format must be set before setLinearLayout runs, because the layout depends on it: NC4HW4
// rounds the channel extent up to a multiple of four, the other formats used here do not. Setting
// it afterwards would leave strides that disagree with the format.
std::unique_ptr<Tensor> shaped(const std::vector<int>& shape, KVX_DATA_FORMAT format,
                               halide_type_t type = halide_type_of<float>()) {
    std::unique_ptr<Tensor> t(new Tensor((int)shape.size(), Tensor::DIMENSION_NCHW));
    TensorUtils::getDescribe(t.get())->format = format;
    for (size_t i = 0; i < shape.size(); ++i) {
        t->setLength((int)i, shape[i]);
    }
    t->buffer().type = type;
    TensorUtils::setLinearLayout(t.get());
    return t;
}

// Builds a one-dimensional tensor with host memory, so an element's position in the list is also
// the index that compareTensors prints.
std::unique_ptr<Tensor> floats(const std::vector<float>& values) {
    std::unique_ptr<Tensor> t(Tensor::create<float>({(int)values.size()}));
    for (size_t i = 0; i < values.size(); ++i) {
        t->host<float>()[i] = values[i];
    }
    return t;
}

} // namespace

TEST(TensorDescribe, DefaultsOfANewTensor) {
    // The dimension type is a raw integer cast to the enum, and the description is still expected
    // to come out as NC4HW4.
    Tensor t(4, (Tensor::DimensionType)5);
    auto des = TensorUtils::getDescribe(&t);
    EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, des->format);
    EXPECT_EQ(0, des->backendWord);
    EXPECT_EQ(TensorDescribe::MEMORY_FROM_BACKEND, des->storageKind);
    EXPECT_TRUE(des->rasterCommand.expired());
    EXPECT_EQ(0, des->pendingUses);
    EXPECT_EQ(TensorDescribe::USAGE_NORMAL, des->usage);
    EXPECT_TRUE(des->regions.empty());
    // This compares addresses: the buffer's dimension records live inside the description. Tensors
    // that share a description therefore share their shape too.
    EXPECT_EQ(des->dimStorage, t.buffer().dim);
    EXPECT_EQ(nullptr, des->tensorArray);
    EXPECT_EQ(nullptr, des->quantization);
    EXPECT_EQ(DataType_FLOAT, des->dataType);
    EXPECT_TRUE(des->mutableContent);
    EXPECT_EQ(-1, des->tensorIndex);
    EXPECT_EQ(0, des->allocGroup);
    EXPECT_EQ(4, des->channelPack);
    EXPECT_TRUE(des->supportPack16);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(0, des->pads[i]);
    }
    EXPECT_EQ(0u, des->passFlags);
    // Backend and memory are kept in a separate record from the description checked above, and a
    // new tensor has neither.
    auto origin = TensorUtils::getDescribeOrigin(&t);
    EXPECT_EQ(nullptr, origin->backend);
    EXPECT_EQ(nullptr, origin->memory.get());

    // The default range is symmetric, -127 to 127. getQuantInfo is expected to report the same
    // numbers for a tensor without quantization.
    QuantAttributes quant;
    EXPECT_EQ(0.0f, quant.zero);
    EXPECT_EQ(-127.0f, quant.min);
    EXPECT_EQ(127.0f, quant.max);
    // A default region describes a single element: sizes and strides of 1, offset 0 and no origin
    // tensor. A region has to be given an origin before it refers to any source.
    Tensor::InsideDescribe::Region region;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1, region.size[i]);
        EXPECT_EQ(1, region.source.stride[i]);
        EXPECT_EQ(1, region.destination.stride[i]);
    }
    EXPECT_EQ(0, region.source.offset);
    EXPECT_EQ(nullptr, region.origin);
}

TEST(TensorUtils, LinearLayoutAndSetShape) {
    struct Case {
        KVX_DATA_FORMAT format;
        std::vector<int> linear;
    };
    // Strides build up from the last axis: 1, then 3, then 3 * 3 = 9. The batch stride is the
    // channel extent times 9, so 5 * 9 = 45 for the plain formats, while NC4HW4 rounds 5 up to 8
    // and gets 8 * 9 = 72.
    const Case cases[] = {
        {KVX_DATA_FORMAT_NC4HW4, {72, 9, 3, 1}},
        {KVX_DATA_FORMAT_NCHW, {45, 9, 3, 1}},
        {KVX_DATA_FORMAT_NHWC, {45, 9, 3, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        auto t = shaped({2, 5, 3, 3}, c.format);
        EXPECT_EQ(c.linear, strides(t.get()));
        // setShape never rounds and leaves the format alone.
        TensorUtils::setShape(t.get(), {2, 5, 3, 3});
        // For NC4HW4 this replaces the rounded 72 with 45, so a caller that needs the packed
        // layout has to run setLinearLayout after setShape.
        EXPECT_EQ((std::vector<int>{45, 9, 3, 1}), strides(t.get()));
        EXPECT_EQ(c.format, TensorUtils::getDescribe(t.get())->format);
    }
    // The rank may grow as well: one dimension becomes three, with strides 1, 4 and 3 * 4 = 12.
    auto t = shaped({7}, KVX_DATA_FORMAT_NCHW);
    TensorUtils::setShape(t.get(), {2, 3, 4});
    EXPECT_EQ((std::vector<int>{2, 3, 4}), t->shape());
    EXPECT_EQ((std::vector<int>{12, 4, 1}), strides(t.get()));
    // No dimensions: nothing to lay out.
    Tensor scalar(0, Tensor::DIMENSION_NCHW);
    TensorUtils::setLinearLayout(&scalar);
    // Record 0 can be read even at rank 0, because the records are fixed storage in the
    // description. Its stride must stay untouched.
    EXPECT_EQ(0, scalar.buffer().dim[0].stride);
}

TEST(TensorUtils, CopyShapeWithFormatAndDescription) {
    auto source = shaped({3, 5}, KVX_DATA_FORMAT_NHWC, halide_type_of<int8_t>());
    auto srcDes = TensorUtils::getDescribe(source.get());
    // These values all differ from a new description's defaults, so the copies below show which of
    // them travelled.
    srcDes->regions.resize(2);
    srcDes->quantization = std::make_shared<QuantAttributes>();
    srcDes->dataType     = DataType_INT8;

    // Starting with four extents of 9 makes leftovers visible: after the copy to rank 2, records 2
    // and 3 must read 1 and not 9.
    auto plain = shaped({9, 9, 9, 9}, KVX_DATA_FORMAT_NCHW);
    TensorUtils::copyShape(source.get(), plain.get());
    EXPECT_EQ(2, plain->dimensions());
    EXPECT_EQ((std::vector<int>{3, 5}), plain->shape());
    EXPECT_EQ((std::vector<int>{5, 1}), strides(plain.get()));
    EXPECT_EQ(1, plain->length(2));
    EXPECT_EQ(1, plain->length(3));
    EXPECT_EQ(KVX_DATA_FORMAT_NCHW, TensorUtils::getDescribe(plain.get())->format);
    EXPECT_TRUE(TensorUtils::getDescribe(plain.get())->regions.empty());
    // Without the two flags just the shape moves. The element type stays float although the source
    // is int8, and the format stays NCHW.
    EXPECT_EQ(halide_type_of<float>(), plain->getType());

    auto full = shaped({1}, KVX_DATA_FORMAT_NCHW);
    // With both flags set, the format, regions, quantization, data type and element type all
    // follow the source. Quantization is compared as a pointer, so the two tensors share one
    // object, and a later change to it shows in both.
    TensorUtils::copyShape(source.get(), full.get(), true, true);
    auto des = TensorUtils::getDescribe(full.get());
    EXPECT_EQ(KVX_DATA_FORMAT_NHWC, des->format);
    EXPECT_EQ(2u, des->regions.size());
    EXPECT_EQ(srcDes->quantization, des->quantization);
    EXPECT_EQ(DataType_INT8, des->dataType);
    EXPECT_EQ(halide_type_of<int8_t>(), full->getType());

    // A handle sharing the description copies onto itself safely.
    std::unique_ptr<Tensor> handle(Tensor::clone(source.get()));
    TensorUtils::copyShape(source.get(), handle.get(), true, true);
    // Source and destination descriptions are one object here. An implementation that cleared the
    // destination's regions before copying would leave 0 instead of 2.
    EXPECT_EQ(2u, srcDes->regions.size());
}

TEST(TensorUtils, SetupTensorInfoAcrossFamilies) {
    // Channel-last extents: height 4, width 5 and 3 channels. All three differ, so a wrongly moved
    // axis shows up in the shape.
    auto nhwc = shaped({1, 4, 5, 3}, KVX_DATA_FORMAT_NHWC, halide_type_of<uint8_t>());
    struct Case {
        KVX_DATA_FORMAT format;
        std::vector<int> shape;
        std::vector<int> strides;
    };
    // The channel moves from the last axis to the second, giving {1, 3, 4, 5}. One channel plane
    // is 4 * 5 = 20, so the batch stride is 3 * 20 = 60 in NCHW, and 4 * 20 = 80 in NC4HW4, where
    // 3 rounds up to 4.
    const Case toFirst[] = {
        {KVX_DATA_FORMAT_NCHW, {1, 3, 4, 5}, {60, 20, 5, 1}},
        {KVX_DATA_FORMAT_NC4HW4, {1, 3, 4, 5}, {80, 20, 5, 1}},
    };
    for (const auto& c : toFirst) {
        SCOPED_TRACE(c.format);
        Tensor dst(4, Tensor::DIMENSION_NCHW);
        TensorUtils::setupTensorInfo(nhwc.get(), &dst, c.format);
        EXPECT_EQ(c.format, TensorUtils::getDescribe(&dst)->format);
        EXPECT_EQ(c.shape, dst.shape());
        EXPECT_EQ(c.strides, strides(&dst));
        EXPECT_EQ(halide_type_of<uint8_t>(), dst.getType());
    }
    auto nchw = shaped({1, 3, 4, 5}, KVX_DATA_FORMAT_NCHW);
    Tensor back(4, Tensor::DIMENSION_NCHW);
    // The opposite direction puts the channel last again, with strides 1, 3, 5 * 3 = 15 and 4 * 15
    // = 60.
    TensorUtils::setupTensorInfo(nchw.get(), &back, KVX_DATA_FORMAT_NHWC);
    EXPECT_EQ((std::vector<int>{1, 4, 5, 3}), back.shape());
    EXPECT_EQ((std::vector<int>{60, 15, 3, 1}), strides(&back));

    // Same family: the source's records; fewer than four dimensions padded with 1.
    auto flat = shaped({6, 7}, KVX_DATA_FORMAT_NCHW);
    Tensor same(4, Tensor::DIMENSION_NCHW);
    TensorUtils::setupTensorInfo(flat.get(), &same, KVX_DATA_FORMAT_NC4HW4);
    EXPECT_EQ((std::vector<int>{6, 7}), same.shape());
    // Axis 1 is still the channel at rank 2, so its extent 7 rounds up to 8 in the outer stride
    // while the reported shape keeps 7.
    EXPECT_EQ((std::vector<int>{8, 1}), strides(&same));
    EXPECT_EQ(1, same.length(2));

    // UNKNOWN belongs to neither family: extents stay.
    Tensor unknown(2, Tensor::DIMENSION_NCHW);
    unknown.setLength(0, 2);
    unknown.setLength(1, 9);
    TensorUtils::setupTensorInfo(nchw.get(), &unknown, KVX_DATA_FORMAT_UNKNOWN);
    EXPECT_EQ((std::vector<int>{2, 9}), unknown.shape());

    // A channel-last source without dimensions has no channel to move.
    auto scalar = shaped({}, KVX_DATA_FORMAT_NHWC);
    Tensor fromScalar(4, Tensor::DIMENSION_NCHW);
    // The extents are preset to 3 so that a channel move wrongly made from a rank 0 source would
    // overwrite a value the check can see.
    for (int i = 0; i < 4; ++i) {
        fromScalar.setLength(i, 3);
    }
    TensorUtils::setupTensorInfo(scalar.get(), &fromScalar, KVX_DATA_FORMAT_NCHW);
    EXPECT_EQ(3, fromScalar.length(1));
}

TEST(TensorUtils, RefTensorContentReportsChanges) {
    std::unique_ptr<Tensor> src(Tensor::create<float>({4}));
    Tensor dst(1, Tensor::DIMENSION_NCHW);
    // The device address and the flag value are markers that can be recognised in dst after the
    // call.
    src->setDevicePtr((const void*)0x40, 3);
    TensorUtils::getDescribe(src.get())->backendWord = 5;
    // The return value tells whether anything in dst changed: true for the first reference, false
    // for an identical repeat, and true again once backendWord alone goes from 5 to 6.
    EXPECT_TRUE(TensorUtils::refTensorContent(&dst, src.get()));
    EXPECT_EQ(src->host<void>(), dst.host<void>());
    EXPECT_EQ(0x40u, dst.deviceId());
    EXPECT_EQ(3u, dst.buffer().flags);
    // A referencing tensor is marked with -1, where a new tensor has 0.
    EXPECT_EQ(-1, TensorUtils::getDescribe(&dst)->allocGroup);
    EXPECT_EQ(5, TensorUtils::getDescribe(&dst)->backendWord);
    // The addresses are taken over without the memory object, so dst keeps nothing alive. src has
    // to outlive every use of dst's content.
    EXPECT_EQ(nullptr, TensorUtils::getDescribeOrigin(&dst)->memory.get());
    EXPECT_FALSE(TensorUtils::refTensorContent(&dst, src.get()));
    TensorUtils::getDescribe(src.get())->backendWord = 6;
    EXPECT_TRUE(TensorUtils::refTensorContent(&dst, src.get()));
    dst.buffer().host = nullptr;  // dst never owned it
}

TEST(TensorUtils, SmallAccessors) {
    auto t = shaped({1, 3, 2, 2}, KVX_DATA_FORMAT_NC4HW4);
    // The order is scale, zero, min, max. Without quantization the scale is reported as 0, so a
    // caller can't divide by it unchecked.
    EXPECT_EQ((std::vector<float>{0.0f, 0.0f, -127.0f, 127.0f}), TensorUtils::getQuantInfo(t.get()));
    auto quant   = std::make_shared<QuantAttributes>();
    quant->scale = 0.5f;
    quant->zero  = 3.0f;
    quant->min   = -128.0f;
    TensorUtils::getDescribe(t.get())->quantization = quant;
    EXPECT_EQ((std::vector<float>{0.5f, 3.0f, -128.0f, 127.0f}), TensorUtils::getQuantInfo(t.get()));

    // The raw size is the plain product 1 * 3 * 2 * 2 = 12. It ignores the packed format, which
    // would round the channel to 4 and need 16 elements.
    EXPECT_EQ(12, TensorUtils::getRawSize(t.get()));
    Tensor scalar(0, Tensor::DIMENSION_NCHW);
    // An empty shape has the empty product, 1, as its size.
    EXPECT_EQ(1, TensorUtils::getRawSize(&scalar));

    TensorUtils::setTensorPad(t.get(), 1, 0, 3, 0);
    // Pads accumulate as a maximum for each side: {1, 0, 3, 0} followed by {0, 2, 1, 0} leaves {1,
    // 2, 3, 0}. A later, smaller request does not shrink an earlier one.
    TensorUtils::setTensorPad(t.get(), 0, 2, 1, 0);
    auto pads = TensorUtils::getDescribe(t.get())->pads;
    EXPECT_EQ((std::vector<int>{1, 2, 3, 0}), std::vector<int>(pads, pads + 4));

    TensorUtils::setTensorChannelPack(t.get(), 16);
    EXPECT_EQ(16, TensorUtils::getTensorChannelPack(t.get()));
    // Withdrawing support puts the pack back from 16 to 4, and later requests for 16 are ignored.
    // The order matters: support has to be in place before a wider pack is requested.
    TensorUtils::setTensorSupportPack(t.get(), false);
    EXPECT_EQ(4, TensorUtils::getTensorChannelPack(t.get()));
    TensorUtils::setTensorChannelPack(t.get(), 16);
    EXPECT_EQ(4, TensorUtils::getDescribe(t.get())->channelPack);

    auto small = shaped({5}, KVX_DATA_FORMAT_NCHW);
    // The rank stays 1, but the records up to index 3 become 1, so code that reads four extents
    // sees {5, 1, 1, 1}.
    TensorUtils::adjustTensorForCompability(small.get());
    EXPECT_EQ(1, small->dimensions());
    EXPECT_EQ(1, small->length(1));
    EXPECT_EQ(1, small->length(3));
}

TEST(TensorUtils, SetRasterInputsFollowsRegions) {
    auto a = shaped({2}, KVX_DATA_FORMAT_NCHW);
    auto b = shaped({2}, KVX_DATA_FORMAT_NCHW);
    auto out = shaped({4}, KVX_DATA_FORMAT_NCHW);
    auto& regions = TensorUtils::getDescribe(out.get())->regions;
    regions.resize(3);
    regions[0].origin = b.get();
    regions[1].origin = a.get();
    regions[2].origin = b.get();
    Command cmd;
    // The inputs begin with a tensor that is no region's origin, which shows that the list is
    // replaced and not appended to.
    cmd.inputs  = {out.get()};
    cmd.outputs = {out.get()};
    TensorUtils::setRasterInputs(&cmd);
    // There is one input per region, in region order, and b appears twice because duplicates are
    // kept. Input i therefore belongs to region i.
    EXPECT_EQ((std::vector<Tensor*>{b.get(), a.get(), b.get()}), cmd.inputs);
}

TEST(TensorUtils, CompareTensorsValues) {
    auto ref = floats({1.0f, 2.1f});
    auto got = floats({1.0f, 2.0f});
    // The tolerance is relative to the reference: 0.1 / 2.1 is about 0.048, which fails at 0.01
    // and passes at 0.05. An absolute difference of 0.1 would fail both. The log gives the index,
    // the tested value, then the reference.
    std::string out = captureLog([&] { EXPECT_FALSE(TensorUtils::compareTensors(got.get(), ref.get(), 0.01f)); });
    EXPECT_EQ("1: 2.000000 != 2.100000\n", out);
    EXPECT_TRUE(TensorUtils::compareTensors(got.get(), ref.get(), 0.05f));
    // The last argument turns logging off; the result is the same.
    out = captureLog([&] { EXPECT_FALSE(TensorUtils::compareTensors(got.get(), ref.get(), 0.01f, false, false)); });
    EXPECT_EQ("", out);
    // Overall: differences are scaled by the largest reference magnitude.
    auto wide = floats({100.0f, 1.0f});
    auto near = floats({100.0f, 1.5f});
    // Measured against its own reference the second element is off by 0.5 / 1 = 0.5. In overall
    // mode the divisor is 100, so the error is 0.005 and passes at 0.01.
    EXPECT_FALSE(TensorUtils::compareTensors(near.get(), wide.get(), 0.01f, false, false));
    EXPECT_TRUE(TensorUtils::compareTensors(near.get(), wide.get(), 0.01f, true, false));
    // Infinite pairs and pairs below 2^-23 are skipped; a zero reference with a real difference fails.
    auto specialRef = floats({INFINITY, 1e-8f, 0.0f});
    auto special    = floats({-INFINITY, -1e-9f, 0.0f});
    // Both skipped pairs have opposite signs, so they pass through being skipped and not through
    // being equal.
    EXPECT_TRUE(TensorUtils::compareTensors(special.get(), specialRef.get(), 0.001f));
    special->host<float>()[2] = 0.5f;
    EXPECT_FALSE(TensorUtils::compareTensors(special.get(), specialRef.get(), 0.001f, false, false));

    std::unique_ptr<Tensor> ints(Tensor::create<int16_t>({3}));
    std::unique_ptr<Tensor> intsRef(Tensor::create<int16_t>({3}));
    ints->host<int16_t>()[1]    = -300;
    intsRef->host<int16_t>()[1] = -300;
    EXPECT_TRUE(TensorUtils::compareTensors(ints.get(), intsRef.get()));
    ints->host<int16_t>()[2] = 7;
    EXPECT_FALSE(TensorUtils::compareTensors(ints.get(), intsRef.get(), 0.001f, false, false));
}

TEST(TensorUtils, CompareTensorsRefusals) {
    auto f = floats({1.0f, 2.0f});
    std::unique_ptr<Tensor> i(Tensor::create<int32_t>({2}));
    // Each type prints as code/bits, the tested tensor first: 2/32 is a 32-bit float and 0/32 a
    // 32-bit signed integer. The extents match here, leaving the type as the sole reason.
    EXPECT_EQ("NOT equal in type: 2/32 - 0/32.\n",
              captureLog([&] { EXPECT_FALSE(TensorUtils::compareTensors(f.get(), i.get())); }));
    // {2, 1} holds as many elements as {2}, yet a different rank is refused without looking at
    // values.
    std::unique_ptr<Tensor> two(Tensor::create<float>({2, 1}));
    EXPECT_EQ("NOT equal in dimensions: 1 - 2.\n",
              captureLog([&] { EXPECT_FALSE(TensorUtils::compareTensors(f.get(), two.get())); }));
    auto three = floats({1.0f, 2.0f, 3.0f});
    EXPECT_EQ("NOT equal in dimensions[0]: 2 - 3.\n",
              captureLog([&] { EXPECT_FALSE(TensorUtils::compareTensors(f.get(), three.get())); }));
    EXPECT_EQ("", captureLog([&] { EXPECT_FALSE(TensorUtils::compareTensors(f.get(), three.get(), 0.1f, false, false)); }));

    // Equal shapes with an empty extent have nothing to compare: refused, silently.
    std::unique_ptr<Tensor> emptyA(Tensor::create<float>({2, 0}));
    std::unique_ptr<Tensor> emptyB(Tensor::create<float>({2, 0}));
    EXPECT_EQ("", captureLog([&] { EXPECT_FALSE(TensorUtils::compareTensors(emptyA.get(), emptyB.get())); }));
    // The same refusal with the zero on the first axis and an integer type, this time with overall
    // mode on, where there is no reference maximum to scale by.
    std::unique_ptr<Tensor> emptyFirst(Tensor::create<int32_t>({0, 3}));
    std::unique_ptr<Tensor> emptyFirstRef(Tensor::create<int32_t>({0, 3}));
    EXPECT_EQ("", captureLog([&] {
        EXPECT_FALSE(TensorUtils::compareTensors(emptyFirst.get(), emptyFirstRef.get(), 0.01f, true, true));
    }));

    // Both sides have the same type and shape, so the earlier checks pass and the refusal comes
    // from having no way to read handles as numbers.
    std::unique_ptr<Tensor> handles(Tensor::create({2}, halide_type_t(halide_type_handle, 64)));
    std::unique_ptr<Tensor> handlesRef(Tensor::create({2}, halide_type_t(halide_type_handle, 64)));
    EXPECT_EQ("unsupported data type.\n",
              captureLog([&] { EXPECT_FALSE(TensorUtils::compareTensors(handles.get(), handlesRef.get())); }));
    // 16-bit floats are refused too, but without a message, so a caller can't rely on the log to
    // explain every false.
    std::unique_ptr<Tensor> halves(Tensor::create({2}, halide_type_t(halide_type_float, 16)));
    std::unique_ptr<Tensor> halvesRef(Tensor::create({2}, halide_type_t(halide_type_float, 16)));
    EXPECT_EQ("", captureLog([&] { EXPECT_FALSE(TensorUtils::compareTensors(halves.get(), halvesRef.get())); }));

    // No backend has given this tensor memory, so there is no content to read and the answer is
    // false although type and shape match.
    std::unique_ptr<Tensor> bare(Tensor::createDevice({2}, halide_type_of<float>()));
    EXPECT_FALSE(TensorUtils::compareTensors(bare.get(), f.get(), 0.1f, false, false));
}

TEST(TensorUtils, CompareTensorsConvertsPackedContent) {
    // The comparison converts through the runtime registered for the CPU kind;
    // this registers the test one only when no other is there yet.
    kvxtest::registerTestBackend(FORWARD_CPU);
    ASSERT_NE(nullptr, KVXGetExtraRuntimeCreator(FORWARD_CPU));
    // Five channels need two groups of four, and a batch of 2 makes the position of the batch axis
    // in the packed order matter.
    const int N = 2, C = 5, A = 3;
    std::unique_ptr<Tensor> packed(Tensor::create<float>({N, C, 1, A}, nullptr, Tensor::DIMENSION_NC4HW4));
    std::unique_ptr<Tensor> plain(Tensor::create<float>({N, C, 1, A}, nullptr, Tensor::DIMENSION_NCHW));
    for (int n = 0; n < N; ++n) {
        for (int c = 0; c < C; ++c) {
            for (int p = 0; p < A; ++p) {
                // The value encodes its own position, so a misplaced element is recognisable: n =
                // 1, c = 4, p = 2 gives 1 + 100 + 40 + 2 = 143.
                const float v = 1.0f + n * 100 + c * 10 + p;
                // In the packed layout the channel group is outermost, then batch, then position,
                // with four channels side by side innermost.
                packed->host<float>()[((c / 4) * N * A + n * A + p) * 4 + c % 4] = v;
                plain->host<float>()[(n * C + c) * A + p] = v;
            }
        }
    }
    // A tolerance of 0 demands that conversion moves values without altering them, whichever of
    // the two arguments is the packed one.
    EXPECT_TRUE(TensorUtils::compareTensors(packed.get(), plain.get(), 0.0f));
    EXPECT_TRUE(TensorUtils::compareTensors(plain.get(), packed.get(), 0.0f));
    // Changes n = 1, c = 4, p = 2, stored at (6 + 3 + 2) * 4 = 44 in packed order. The log names
    // it by its plain index, (1 * 5 + 4) * 3 + 2 = 29, so reported indices refer to the converted
    // content.
    packed->host<float>()[((4 / 4) * N * A + 1 * A + 2) * 4 + 0] = 0.5f;
    std::string out = captureLog([&] { EXPECT_FALSE(TensorUtils::compareTensors(packed.get(), plain.get(), 0.01f)); });
    EXPECT_EQ("29: 0.500000 != 143.000000\n", out);
}
