/*
 * Pins down how Tensor handles layout, memory ownership, sharing, size arithmetic, printing and
 * its calls into a backend. Shapes and strides are read through the public interface, while
 * format, storage kind and backend come from the description behind TensorUtils, which handles on
 * the same tensor share. A recording backend stands in where a tensor must pass copies, waits or
 * queries on, and captured log text serves as the result for printing and error messages.
 */
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/KVXDefine.h>
#include <VostraKVX/Tensor.hpp>
#include "core/Backend.hpp"
#include "core/TensorUtils.hpp"
#include "support/TestUtils.hpp"
#include "support/StubBackend.hpp"

using namespace VostraKVX;
using kvxtest::captureLog;

namespace {

// Collects the strides into one vector, so a mismatch prints the whole list instead of a single
// position.
std::vector<int> strides(const Tensor* t) {
    std::vector<int> result;
    for (int i = 0; i < t->dimensions(); ++i) {
        result.push_back(t->stride(i));
    }
    return result;
}

// Reads the format straight from the description. getDimensionType would not do, since it reports
// a packed tensor as NCHW.
KVX_DATA_FORMAT formatOf(const Tensor* t) {
    return TensorUtils::getDescribe(t)->format;
}

// Address text depends on the platform, so expected dumps are built with the same %p conversion
// instead of a fixed spelling.
std::string pointerText(const void* p) {
    char text[64];
    snprintf(text, sizeof(text), "%p", p);
    return text;
}

// Records every copy; fills the destination's whole byte size so a short
// staging buffer shows up under the address sanitizer.
class CopyRecordingBackend : public kvxtest::StubBackend {
public:
    using kvxtest::StubBackend::StubBackend;
    // The override is const, which is why copies has to be mutable. The destination's format is
    // noted during the call, because a staging tensor may be gone by the time the test looks.
    void onCopyBuffer(const Tensor* src, const Tensor* dst) const override {
        copies.push_back({src, dst, formatOf(dst)});
        // A device tensor has no host memory to fill, so a copy towards it is just recorded.
        if (dst->host<void>() != nullptr) {
            ::memset(dst->host<void>(), fill, dst->usize());
        }
    }
    // Writes a marker value that the test can recognise, which shows that the tensor hands the
    // backend's answer through unchanged.
    bool onQueryTensorInfo(const Tensor*, void* dst) override {
        *(int*)dst = 77;
        return true;
    }
    // Returns a value other than the 0 that a tensor without a backend gives, so the two cases can
    // be told apart.
    int onWaitTensor(Tensor::MapType, bool, const Tensor*) override {
        return 9;
    }

    // One recorded call. The pointers are there to compare identity with; for a staging tensor
    // they must not be followed later.
    struct Copy {
        const Tensor* src;
        const Tensor* dst;
        KVX_DATA_FORMAT dstFormat;
    };
    mutable std::vector<Copy> copies;
    // The byte written into host destinations; finding it at the end of a mapped buffer proves
    // that the whole buffer was reached.
    uint8_t fill = 0x5a;
};

} // namespace

TEST(Tensor, ShapeCopyReordersAcrossLayouts) {
    std::unique_ptr<Tensor> source(Tensor::createDevice({1, 3, 5, 7}, halide_type_of<float>(), Tensor::DIMENSION_NC4HW4));
    struct Case {
        Tensor::DimensionType type;
        KVX_DATA_FORMAT format;
        std::vector<int> shape;
        std::vector<int> strides;
        int bytes;
    };
    // Strides count elements. In the packed case 3 channels take the room of 4, so the batch
    // stride is 4 * 35 = 140 and the size 140 * 4 = 560 bytes; unpadded it is 105 * 4 = 420.
    const Case cases[] = {
        {Tensor::DIMENSION_NHWC, KVX_DATA_FORMAT_NHWC, {1, 5, 7, 3}, {105, 21, 3, 1}, 420},
        {Tensor::DIMENSION_NCHW, KVX_DATA_FORMAT_NCHW, {1, 3, 5, 7}, {105, 35, 7, 1}, 420},
        {Tensor::DIMENSION_NC4HW4, KVX_DATA_FORMAT_NC4HW4, {1, 3, 5, 7}, {140, 35, 7, 1}, 560},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Tensor copy(source.get(), c.type, true);
        EXPECT_EQ(c.format, formatOf(&copy));
        EXPECT_EQ(c.shape, copy.shape());
        EXPECT_EQ(c.strides, strides(&copy));
        EXPECT_EQ(c.bytes, copy.size());
        ASSERT_NE(nullptr, copy.host<void>());
        // Allocated host memory must start on a 64-byte boundary.
        EXPECT_EQ(0u, (uintptr_t)copy.host<void>() % 64);
        EXPECT_EQ(TensorDescribe::MEMORY_OWNED_HOST, TensorUtils::getDescribe(&copy)->storageKind);
    }
    // Back from channel-last, with more than four dimensions.
    std::unique_ptr<Tensor> nhwc(Tensor::createDevice({2, 4, 5, 6, 3}, halide_type_of<int8_t>(), Tensor::DIMENSION_NHWC));
    // The channel moves from last to second place and the spatial extents keep their order: {2, 4,
    // 5, 6, 3} becomes {2, 3, 4, 5, 6}. With false as the last argument nothing is allocated, so
    // the host pointer stays null and the tensor does not count as owner of memory.
    Tensor nchw(nhwc.get(), Tensor::DIMENSION_NCHW, false);
    EXPECT_EQ((std::vector<int>{2, 3, 4, 5, 6}), nchw.shape());
    EXPECT_EQ(halide_type_of<int8_t>(), nchw.getType());
    EXPECT_EQ(nullptr, nchw.host<void>());
    EXPECT_EQ(TensorDescribe::MEMORY_FROM_BACKEND, TensorUtils::getDescribe(&nchw)->storageKind);
}

TEST(Tensor, ShapeCopyNeverReordersFewerThanFourDimensions) {
    std::unique_ptr<Tensor> source(Tensor::createDevice({3, 5}, halide_type_of<float>(), Tensor::DIMENSION_NCHW));
    // With two dimensions there is no channel to move, so asking for NHWC must leave {3, 5} as it
    // is.
    Tensor copy(source.get(), Tensor::DIMENSION_NHWC, true);
    EXPECT_EQ(2, copy.dimensions());
    EXPECT_EQ((std::vector<int>{3, 5}), copy.shape());
    EXPECT_EQ((std::vector<int>{5, 1}), strides(&copy));
    // The extents beyond the dimension count are 1, not left unset, so code that reads four
    // extents gets neutral factors.
    EXPECT_EQ(1, copy.buffer().dim[2].extent);
    EXPECT_EQ(1, copy.buffer().dim[3].extent);
    EXPECT_EQ(60, copy.size());
}

TEST(Tensor, ConstructorsAndFactoriesStartEmpty) {
    // This constructor fixes the dimension count and layout but no extents: lengths and strides
    // are zero until they are set, and the type defaults to float.
    Tensor plain(3, Tensor::DIMENSION_NHWC);
    EXPECT_EQ(3, plain.dimensions());
    EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(&plain));
    EXPECT_EQ(halide_type_of<float>(), plain.getType());
    EXPECT_EQ(nullptr, plain.host<void>());
    EXPECT_EQ(0u, plain.deviceId());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, plain.length(i));
        EXPECT_EQ(0, plain.stride(i));
    }
    // A dimension type outside 0..2 keeps the description's default.
    Tensor odd(4, (Tensor::DimensionType)7);
    EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, formatOf(&odd));

    std::unique_ptr<Tensor> device(Tensor::createDevice({2, 5, 3, 3}, halide_type_of<uint8_t>(), Tensor::DIMENSION_NC4HW4));
    // Five channels round up to 8, so the batch stride is 8 * 9 = 72, and two batches of one-byte
    // elements make 144 bytes.
    EXPECT_EQ((std::vector<int>{72, 9, 3, 1}), strides(device.get()));
    EXPECT_EQ(nullptr, device->host<void>());
    EXPECT_EQ(144, device->size());

    std::string out = captureLog([] {
        // Ten dimensions are one more than a tensor can hold. Both factories must return null and
        // log the limit instead of writing past the dimension array.
        EXPECT_EQ(nullptr, Tensor::createDevice(std::vector<int>(10, 1), halide_type_of<float>()));
        EXPECT_EQ(nullptr, Tensor::create(std::vector<int>(10, 1), halide_type_of<float>()));
    });
    EXPECT_NE(std::string::npos, out.find("at most 9"));
}

TEST(Tensor, CreateOwnsOnlyMemoryItAllocates) {
    std::vector<float> data(6, 2.5f);
    // Given a data pointer, create borrows it: the host pointer is the caller's, and the storage
    // kind says that the tensor does not own it.
    Tensor* borrowed = Tensor::create({2, 3}, halide_type_of<float>(), data.data(), Tensor::DIMENSION_NCHW);
    EXPECT_EQ(data.data(), borrowed->host<float>());
    EXPECT_EQ(TensorDescribe::MEMORY_FROM_BACKEND, TensorUtils::getDescribe(borrowed)->storageKind);
    EXPECT_EQ(1, borrowed->length(2));
    EXPECT_EQ(1, borrowed->length(3));
    // The clone is destroyed after the tensor it came from. Neither may free the vector's memory,
    // whichever goes last.
    Tensor* share = Tensor::clone(borrowed);
    Tensor::destroy(borrowed);
    Tensor::destroy(share);
    data[5] = 1.0f;  // still the caller's (the sanitizer would flag a free)

    Tensor* owned = Tensor::create<int32_t>({4, 4});
    ASSERT_NE(nullptr, owned->host<int32_t>());
    EXPECT_EQ(0u, (uintptr_t)owned->host<void>() % 64);
    EXPECT_EQ(TensorDescribe::MEMORY_OWNED_HOST, TensorUtils::getDescribe(owned)->storageKind);
    // Memory that create allocates comes zeroed; the printing tests below rely on that for
    // elements they do not set.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(0, owned->host<int32_t>()[i]);
    }
    Tensor::destroy(owned);
    // Destroying null has to be harmless.
    Tensor::destroy(nullptr);

    // One zero extent makes the size zero. Nothing is allocated then, and the storage kind must
    // not claim ownership of a null pointer.
    Tensor* empty = Tensor::create<float>({3, 0, 2});
    EXPECT_EQ(nullptr, empty->host<void>());
    EXPECT_EQ(TensorDescribe::MEMORY_FROM_BACKEND, TensorUtils::getDescribe(empty)->storageKind);
    delete empty;
}

TEST(Tensor, SharingHandlesFreeOwnedMemoryOnce) {
    // Covers both orders of deletion and both ways to make a second handle. The second argument of
    // clone takes both values as well, and the handle shares the memory with either.
    for (bool originalFirst : {true, false}) {
        for (bool viaClone : {true, false}) {
            SCOPED_TRACE(std::to_string(originalFirst) + "/" + std::to_string(viaClone));
            Tensor* original = Tensor::create<float>({2, 8});
            Tensor* handle   = viaClone ? Tensor::clone(original, originalFirst) : new Tensor(true, original);
            EXPECT_EQ(original->host<void>(), handle->host<void>());
            // Both handles point at one description, and that is what ties the lifetime of the
            // memory to the last of them.
            EXPECT_EQ(TensorUtils::getDescribe(original), TensorUtils::getDescribe(handle));
            Tensor* first  = originalFirst ? original : handle;
            Tensor* second = originalFirst ? handle : original;
            delete first;
            second->host<float>()[15] = 3.0f;  // the memory outlives the first handle
            delete second;
        }
    }
}

TEST(Tensor, SharingHandleSeesLaterShapeChanges) {
    std::unique_ptr<Tensor> original(Tensor::create<float>({1, 2, 3, 4}));
    std::unique_ptr<Tensor> handle(Tensor::clone(original.get()));
    // The address is kept because the original's pointer is cleared below, and it has to be
    // compared and put back.
    uint8_t* host = original->host<uint8_t>();
    TensorUtils::getDescribe(original.get())->format = KVX_DATA_FORMAT_NHWC;
    // Format, extents and regions belong to the shared description, so changes made through the
    // original after cloning must show in the handle.
    original->setLength(3, 9);
    TensorUtils::getDescribe(original.get())->regions.resize(2);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 9}), handle->shape());
    EXPECT_EQ(Tensor::DIMENSION_NHWC, handle->getDimensionType());
    EXPECT_EQ(2u, TensorUtils::getDescribe(handle.get())->regions.size());
    // Host pointer, type and dimension count are the handle's own.
    original->buffer().host = nullptr;
    original->buffer().type = halide_type_of<int8_t>();
    EXPECT_EQ(host, handle->host<uint8_t>());
    EXPECT_EQ(halide_type_of<float>(), handle->getType());
    // Puts back the pointer that was cleared above, so the original is whole again when both
    // handles are destroyed.
    original->buffer().host = host;
}

TEST(Tensor, SizeIsComputedInSixtyFourBits) {
    // Without dimensions the product of the extents is 1, so a scalar takes the 4 bytes of one
    // float.
    Tensor scalar(0, Tensor::DIMENSION_NCHW);
    EXPECT_EQ(4, scalar.size());
    EXPECT_TRUE(scalar.shape().empty());

    std::unique_ptr<Tensor> packed(Tensor::createDevice({2, 5, 3, 3}, halide_type_t(halide_type_int, 16), Tensor::DIMENSION_NC4HW4));
    // Two batches of 8 padded channels with 9 pixels at 2 bytes: 2 * 8 * 9 * 2 = 288.
    EXPECT_EQ(2 * 8 * 9 * 2, packed->size());
    EXPECT_EQ(288u, packed->usize());

    // The product is 2^16 * 2^16 * 2 * 4 = 2^35 bytes, which no int can hold. usize gives the
    // exact number, while size returns -1 and logs it, so callers with large tensors have to use
    // usize.
    std::unique_ptr<Tensor> big(Tensor::createDevice({65536, 65536, 2}, halide_type_of<float>(), Tensor::DIMENSION_NCHW));
    EXPECT_EQ((size_t)1 << 35, big->usize());
    std::string out = captureLog([&] { EXPECT_EQ(-1, big->size()); });
    EXPECT_NE(std::string::npos, out.find("more bytes than an int"));

    std::unique_ptr<Tensor> huge(Tensor::createDevice(std::vector<int>(9, INT_MAX), halide_type_of<float>()));
    // Nine extents of INT_MAX overflow even 64 bits. The result must stop at SIZE_MAX, since a
    // wrapped product could look like a small, valid size.
    EXPECT_EQ(SIZE_MAX, huge->usize());
    std::unique_ptr<Tensor> negative(Tensor::createDevice({4, -2}, halide_type_of<float>()));
    // A negative extent counts as empty, so it cannot turn into a huge unsigned size.
    EXPECT_EQ(0u, negative->usize());
    EXPECT_EQ(0, negative->size());
}

TEST(Tensor, ShapeCopyOfUnallocatableSizeLeavesHostNull) {
    std::unique_ptr<Tensor> huge(Tensor::createDevice(std::vector<int>(9, INT_MAX), halide_type_of<float>()));
    // The copy is made and destroyed inside the lambda, so the log covers its construction, and
    // destroying a tensor whose allocation failed is exercised too.
    std::string out = captureLog([&] {
        Tensor copy(huge.get(), Tensor::DIMENSION_NCHW, true);
        EXPECT_EQ(nullptr, copy.host<void>());
    });
    EXPECT_NE(std::string::npos, out.find("Can't allocate"));
}

TEST(Tensor, SetTypeFollowsModelCodes) {
    struct Case {
        int code;
        halide_type_t type;
    };
    // Several model codes share one type; 3, 9, 10 and 13 all become a 32-bit integer, for
    // instance. The table holds the codes that setType accepts here.
    const Case cases[] = {
        {1, {halide_type_float, 32}}, {2, {halide_type_float, 32}},  {3, {halide_type_int, 32}},
        {9, {halide_type_int, 32}},   {10, {halide_type_int, 32}},   {13, {halide_type_int, 32}},
        {4, {halide_type_uint, 8}},   {12, {halide_type_uint, 8}},   {5, {halide_type_int, 16}},
        {15, {halide_type_int, 16}},  {6, {halide_type_int, 8}},     {11, {halide_type_int, 8}},
        {14, {halide_type_bfloat, 16}}, {16, {halide_type_uint, 16}}, {17, {halide_type_uint, 16}},
    };
    for (const auto& c : cases) {
        Tensor t(1, Tensor::DIMENSION_NCHW);
        t.setType(c.code);
        EXPECT_EQ(c.type.code, t.getType().code) << c.code;
        EXPECT_EQ(c.type.bits, t.getType().bits) << c.code;
    }
    // The type is first set to int8, which differs from the float default. After a refused code it
    // must still be int8, so a reset to the default would be noticed.
    for (int code : {19, 7, 8, 0, 18}) {
        Tensor t(1, Tensor::DIMENSION_NCHW);
        t.setType(DataType_INT8);
        std::string out = captureLog([&] { t.setType(code); });
        EXPECT_EQ("Unsupported data type! " + std::to_string(code) + "\n", out);
        EXPECT_EQ(halide_type_of<int8_t>(), t.getType());
    }
    Tensor handle(1, Tensor::DIMENSION_NCHW);
    EXPECT_FALSE(handle.getHandleDataType());
    // A new tensor is float and does not count as a handle; the element type alone decides the
    // answer.
    handle.buffer().type = halide_type_t(halide_type_handle, 64);
    EXPECT_TRUE(handle.getHandleDataType());
}

TEST(Tensor, DimensionTypeIsNotSymmetric) {
    std::unique_ptr<Tensor> packed(Tensor::createDevice({1, 4, 2, 2}, halide_type_of<float>(), Tensor::DIMENSION_NC4HW4));
    // The packed layout comes back as NCHW from getDimensionType, but as itself from
    // TensorUtils::getDimType. Code that needs to know about the padding must ask the latter.
    EXPECT_EQ(Tensor::DIMENSION_NCHW, packed->getDimensionType());
    EXPECT_EQ(Tensor::DIMENSION_NC4HW4, TensorUtils::getDimType(packed.get()));
    std::unique_ptr<Tensor> nhwc(Tensor::createDevice({1, 2, 3, 4}, halide_type_of<float>(), Tensor::DIMENSION_NHWC));
    EXPECT_EQ(Tensor::DIMENSION_NHWC, nhwc->getDimensionType());
    // For NHWC the extents {1, 2, 3, 4} read as batch, height, width, channel; the packed tensor
    // takes its channel from the second place instead.
    EXPECT_EQ(2, nhwc->height());
    EXPECT_EQ(3, nhwc->width());
    EXPECT_EQ(4, nhwc->channel());
    EXPECT_EQ(4, packed->channel());
}

TEST(Tensor, PrintShape) {
    Tensor scalar(0, Tensor::DIMENSION_NCHW);
    // A tensor without dimensions prints a word in place of an empty list. With dimensions, each
    // extent is followed by a comma and a space, including the last.
    EXPECT_EQ("\t**Tensor shape**: \t*Scalar*\n", captureLog([&] { scalar.printShape(); }));
    std::unique_ptr<Tensor> t(Tensor::createDevice({1, 3, 224}, halide_type_of<float>()));
    EXPECT_EQ("\t**Tensor shape**: 1, 3, 224, \n", captureLog([&] { t->printShape(); }));
}

TEST(Tensor, PrintFourDimensionalLayouts) {
    std::unique_ptr<Tensor> nchw(Tensor::create<float>({1, 2, 2, 2}));
    for (int i = 0; i < 8; ++i) {
        nchw->host<float>()[i] = (float)i;
    }
    // Each channel is printed as rows of the width and closed by a dashed line: two channels of 2
    // x 2 give two blocks.
    EXPECT_EQ("====== Tensor " + pointerText(nchw.get()) +
                  " ======\nDimension: 1, 2, 2, 2, \nData: batch 0:\n"
                  "0.000000, 1.000000, \n2.000000, 3.000000, \n--------------\n"
                  "4.000000, 5.000000, \n6.000000, 7.000000, \n--------------\n",
              captureLog([&] { nchw->print(); }));

    // Channel-last content prints one line per pixel with its channels side by side, and the
    // dashed line follows once per image. One row of two pixels with three channels therefore
    // gives two lines and one dashed line.
    std::unique_ptr<Tensor> nhwc(Tensor::create<int32_t>({1, 1, 2, 3}, nullptr, Tensor::DIMENSION_NHWC));
    for (int i = 0; i < 6; ++i) {
        nhwc->host<int32_t>()[i] = i;
    }
    EXPECT_EQ("====== Tensor " + pointerText(nhwc.get()) +
                  " ======\nDimension: 1, 1, 2, 3, \nData: batch 0:\n0, 1, 2, \n3, 4, 5, \n--------------\n",
              captureLog([&] { nhwc->print(); }));

    // Packed content: channel blocks hold every batch, element (n, c, p) at
    // ((c / 4) * N * A + n * A + p) * 4 + c % 4.
    const int N = 2, C = 5, A = 2;
    std::unique_ptr<Tensor> packed(Tensor::create<int8_t>({N, C, 1, A}, nullptr, Tensor::DIMENSION_NC4HW4));
    // Five channels occupy 8, so 2 batches * 8 * 2 pixels make 32 one-byte elements.
    ASSERT_EQ(2 * 8 * 2, packed->size());
    for (int n = 0; n < N; ++n) {
        for (int c = 0; c < C; ++c) {
            for (int p = 0; p < A; ++p) {
                // The values follow from the indexes, differ from each other and fit into int8:
                // the largest, for n=1, c=4, p=1, is 25 + 20 + 1 = 46. Its place is ((4 / 4) * 2 *
                // 2 + 1 * 2 + 1) * 4 + 0 = 28.
                packed->host<int8_t>()[((c / 4) * N * A + n * A + p) * 4 + c % 4] = (int8_t)(n * 100 / 4 + c * 5 + p);
            }
        }
    }
    // The expected text runs batch by batch and channel by channel, although memory holds the
    // first four channels of both batches before the fifth. Printing must therefore unpack, not
    // walk through memory in order.
    std::string expected = "====== Tensor " + pointerText(packed.get()) + " ======\nDimension: 2, 5, 1, 2, \nData: ";
    for (int n = 0; n < N; ++n) {
        expected += "batch " + std::to_string(n) + ":\n";
        for (int c = 0; c < C; ++c) {
            for (int p = 0; p < A; ++p) {
                expected += std::to_string(n * 100 / 4 + c * 5 + p) + ", ";
            }
            expected += "\n--------------\n";
        }
    }
    EXPECT_EQ(expected, captureLog([&] { packed->print(); }));
}

TEST(Tensor, PrintOtherShapesAndTypes) {
    std::unique_ptr<Tensor> row(Tensor::create<uint8_t>({3}));
    // 200 would be negative as a signed byte and a character if streamed as a char, so this
    // catches both mistakes.
    row->host<uint8_t>()[2] = 200;
    EXPECT_EQ("====== Tensor " + pointerText(row.get()) + " ======\nDimension: 3, \nData: 0, 0, 200, \n",
              captureLog([&] { row->print(); }));
    // Types without a printer still get the header and the shape. The expected texts of the two
    // such types differ in the newline at the end, and the comparison is exact.
    std::unique_ptr<Tensor> half(Tensor::create({2}, halide_type_t(halide_type_float, 16)));
    EXPECT_EQ("====== Tensor " + pointerText(half.get()) + " ======\nDimension: 2, \nData: \nunsupported data type\n",
              captureLog([&] { half->print(); }));
    std::unique_ptr<Tensor> wide(Tensor::create({2}, halide_type_of<int64_t>()));
    EXPECT_EQ("====== Tensor " + pointerText(wide.get()) + " ======\nDimension: 2, \nData: \nunsupported data type",
              captureLog([&] { wide->print(); }));
    // With neither host memory nor a backend there is nothing to read, so the data part stays
    // empty and print must not follow the null pointer.
    std::unique_ptr<Tensor> bare(Tensor::createDevice({2}, halide_type_of<float>()));
    EXPECT_EQ("====== Tensor " + pointerText(bare.get()) + " ======\nDimension: 2, \nData: \n",
              captureLog([&] { bare->print(); }));
}

// A platform log shows one line per message: the dump comes one row per
// message, at info level, and no long row loses text to the log's line limit.
TEST(Tensor, PrintSendsOneInfoMessagePerRow) {
    std::unique_ptr<Tensor> nchw(Tensor::create<float>({1, 2, 2, 2}));
    for (int i = 0; i < 8; ++i) {
        nchw->host<float>()[i] = (float)i;
    }
    // Each number has seven digits plus a comma and a space, so the row is 2000 * 9 = 18000
    // characters long, far beyond one log message.
    std::unique_ptr<Tensor> row(Tensor::create<int32_t>({2000}));
    std::string rowText;
    for (int i = 0; i < 2000; ++i) {
        row->host<int32_t>()[i] = 1000000 + i;
        rowText += std::to_string(1000000 + i) + ", ";
    }
    Tensor scalar(0, Tensor::DIMENSION_NCHW);
    // A case gives either the exact messages or, when their split is left open, the joined text.
    struct Case {
        const char* name;
        std::function<void()> print;
        std::vector<std::string> rows; // empty: check only level, size and the whole text
        std::string whole;
    };
    const std::string nchwAt = pointerText(nchw.get()), rowAt = pointerText(row.get());
    // The lambdas hold references to the tensors above, so the list must not outlive them.
    const std::vector<Case> cases = {
        {"4-d float", [&] { nchw->print(); },
         {"====== Tensor " + nchwAt + " ======\n", "Dimension: 1, 2, 2, 2, \n", "Data: batch 0:\n",
          "0.000000, 1.000000, \n", "2.000000, 3.000000, \n", "--------------\n", "4.000000, 5.000000, \n",
          "6.000000, 7.000000, \n", "--------------\n"},
         ""},
        {"long row", [&] { row->print(); }, {},
         "====== Tensor " + rowAt + " ======\nDimension: 2000, \nData: " + rowText + "\n"},
        {"shape", [&] { nchw->printShape(); }, {"\t**Tensor shape**: 1, 2, 2, 2, \n"}, ""},
        {"scalar shape", [&] { scalar.printShape(); }, {"\t**Tensor shape**: \t*Scalar*\n"}, ""},
    };
    for (const auto& c : cases) {
        // Entries are captured one by one here, because a single joined string would hide the
        // message borders and levels this test is about.
        const auto entries = kvxtest::captureLogEntries(c.print);
        std::string joined;
        std::vector<std::string> texts;
        for (const auto& e : entries) {
            EXPECT_EQ(KVX_LOG_INFO, e.level) << c.name << ": " << e.text;
            // Well within what a platform log keeps of one message.
            EXPECT_LE(e.text.size(), 1100u) << c.name;
            joined += e.text;
            texts.push_back(e.text);
        }
        if (!c.rows.empty()) {
            EXPECT_EQ(c.rows, texts) << c.name;
        } else {
            EXPECT_EQ(c.whole, joined) << c.name;
            // 18000 characters at up to 1100 per message need at least 17 messages. The bound of
            // 40 leaves room for the header lines but rules out splitting into tiny pieces.
            EXPECT_LT(entries.size(), 40u) << c.name;
        }
    }
}

TEST(Tensor, BackendOperations) {
    std::unique_ptr<Tensor> device(Tensor::createDevice({1, 3, 2, 2}, halide_type_of<float>(), Tensor::DIMENSION_NCHW));
    std::unique_ptr<Tensor> host(Tensor::create<float>({1, 3, 2, 2}));
    // Without a backend the operations must report failure, or 0 for wait, instead of calling
    // through a null pointer.
    EXPECT_FALSE(device->copyFromHostTensor(host.get()));
    EXPECT_FALSE(device->copyToHostTensor(host.get()));
    EXPECT_EQ(0, device->wait(Tensor::MAP_FOR_READ, true));
    int info = 0;
    EXPECT_FALSE(device->getDeviceInfo(&info, FORWARD_CPU));

    CopyRecordingBackend backend;
    // From here on the same calls are forwarded. The backend is attached to the device tensor
    // alone, so it is the one that handles the copies in both directions.
    TensorUtils::getDescribeOrigin(device.get())->backend = &backend;
    EXPECT_TRUE(device->copyFromHostTensor(host.get()));
    EXPECT_TRUE(device->copyToHostTensor(host.get()));
    ASSERT_EQ(2u, backend.copies.size());
    // copyFromHostTensor has the host tensor as source and copyToHostTensor has it as destination;
    // a swap would overwrite the data to be kept.
    EXPECT_EQ(host.get(), backend.copies[0].src);
    EXPECT_EQ(device.get(), backend.copies[0].dst);
    EXPECT_EQ(device.get(), backend.copies[1].src);
    EXPECT_EQ(host.get(), backend.copies[1].dst);
    EXPECT_EQ(9, device->wait(Tensor::MAP_FOR_WRITE, false));
    EXPECT_TRUE(device->getDeviceInfo(&info, FORWARD_CPU));
    EXPECT_EQ(77, info);
    // The query carries a forward type, and one that does not match the attached backend is
    // refused before the backend can answer.
    EXPECT_FALSE(device->getDeviceInfo(&info, 3));

    EXPECT_TRUE(device->setDevicePtr((const void*)0x1234, -1));
    EXPECT_EQ(0x1234u, device->deviceId());
    // The memory type -1 is widened with its sign into the 64-bit flags, which sets every bit.
    EXPECT_EQ(UINT64_MAX, device->buffer().flags);
}

TEST(Tensor, MapStagesThroughTheBackend) {
    // Without a backend map is the host pointer and unmap does nothing.
    std::unique_ptr<Tensor> host(Tensor::create<float>({2, 2}));
    EXPECT_EQ(host->host<void>(), host->map(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NCHW));
    host->unmap(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NCHW, host->host<void>());

    // A three-channel tensor mapped as NC4HW4 needs the padded staging size.
    std::unique_ptr<Tensor> device(Tensor::createDevice({1, 3, 2, 2}, halide_type_of<float>(), Tensor::DIMENSION_NCHW));
    CopyRecordingBackend backend;
    TensorUtils::getDescribeOrigin(device.get())->backend = &backend;
    // Mapping for reading copies at once into a staging buffer in the requested layout. Three
    // channels pad to four, so it needs 4 * 4 * 4 = 64 bytes where the plain layout has 48.
    void* read = device->map(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NC4HW4);
    ASSERT_NE(nullptr, read);
    ASSERT_EQ(1u, backend.copies.size());
    EXPECT_EQ(device.get(), backend.copies[0].src);
    EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, backend.copies[0].dstFormat);
    // Byte 63 is the last one of the padded size; a buffer sized from the unpadded tensor would
    // end at byte 47.
    EXPECT_EQ(0x5a, ((uint8_t*)read)[63]);
    // Unmapping after a read frees the staging buffer without copying back, so the count stays at
    // 1.
    device->unmap(Tensor::MAP_FOR_READ, Tensor::DIMENSION_NC4HW4, read);
    EXPECT_EQ(1u, backend.copies.size());

    // Mapping for writing copies nothing, so the buffer does not show the tensor's present
    // content. The transfer happens in unmap, which therefore needs the same map type and layout
    // as the map call.
    void* write = device->map(Tensor::MAP_FOR_WRITE, Tensor::DIMENSION_NHWC);
    ASSERT_NE(nullptr, write);
    EXPECT_EQ(1u, backend.copies.size());
    device->unmap(Tensor::MAP_FOR_WRITE, Tensor::DIMENSION_NHWC, write);
    ASSERT_EQ(2u, backend.copies.size());
    EXPECT_EQ(device.get(), backend.copies[1].dst);
}

TEST(Tensor, HostCopyOfDeviceTensorKeepsLayout) {
    std::unique_ptr<Tensor> device(Tensor::createDevice({1, 6, 2, 2}, halide_type_of<float>(), Tensor::DIMENSION_NC4HW4));
    CopyRecordingBackend backend;
    TensorUtils::getDescribeOrigin(device.get())->backend = &backend;
    // The host copy keeps the packed layout of its source: 6 channels pad to 8, and 8 * 4 pixels *
    // 4 bytes are 128. With true the content is fetched through the backend, with false just the
    // shape and layout are taken over.
    std::unique_ptr<Tensor> copy(Tensor::createHostTensorFromDevice(device.get(), true));
    EXPECT_EQ(KVX_DATA_FORMAT_NC4HW4, formatOf(copy.get()));
    EXPECT_EQ(device->shape(), copy->shape());
    EXPECT_EQ(128, copy->size());
    ASSERT_EQ(1u, backend.copies.size());
    std::unique_ptr<Tensor> noCopy(Tensor::createHostTensorFromDevice(device.get(), false));
    EXPECT_EQ(1u, backend.copies.size());

    // A tensor with only a device handle prints from such a host copy.
    device->setDevicePtr((const void*)0x10, 0);
    std::string out = captureLog([&] { device->print(); });
    // Printing made one further copy through the backend, because the device tensor has no host
    // pointer to print from.
    EXPECT_EQ(2u, backend.copies.size());
    EXPECT_NE(std::string::npos, out.find("batch 0:\n"));
}
