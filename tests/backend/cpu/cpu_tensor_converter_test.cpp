/*
 * Checks CPUTensorConverter against a slow element-by-element conversion that serves as the
 * reference. Random bytes in one layout go through both, and the results must match byte for byte
 * over the tested layout pairs, element widths and shapes. The same reference is then used for
 * conversions split into work items, which together have to fill one output. The remaining tests
 * cover the dimension split, refused inputs, quantized storage and the bool result of
 * KVXCPUCopyBuffer.
 */
#include <string.h>
#include <memory>
#include <random>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "backend/cpu/CPUTensorConverter.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/Backend.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// The layouts tried as both source and target, nine pairs in all, including each one to itself.
const KVX_DATA_FORMAT kFormats[] = {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NHWC, KVX_DATA_FORMAT_NC4HW4};

// Counts elements, not bytes. NC4HW4 rounds the channels up to a multiple of four, so N 2, C 5, A
// 3 takes 2 * 3 * 8 = 48 elements there and 30 in the other layouts.
size_t storedSize(KVX_DATA_FORMAT format, int N, int C, int A) {
    return (size_t)N * A * (format == KVX_DATA_FORMAT_NC4HW4 ? (C + 3) / 4 * 4 : C);
}

// The naive conversion, element by element from the layouts' definitions;
// packing lanes past the last channel hold zeros.
std::vector<uint8_t> naive(const std::vector<uint8_t>& src, KVX_DATA_FORMAT from, KVX_DATA_FORMAT to, int N, int C,
                           int A, int bytes) {
    // Only real channels are read and written, so whatever the source holds in its padding lanes
    // is dropped and those of the target keep this zero fill.
    std::vector<uint8_t> dst(storedSize(to, N, C, A) * bytes, 0);
    for (int n = 0; n < N; ++n)
        for (int c = 0; c < C; ++c)
            for (int p = 0; p < A; ++p)
                ::memcpy(&dst[storedIndex(to, N, C, A, n, c, p) * bytes],
                         &src[storedIndex(from, N, C, A, n, c, p) * bytes], bytes);
    return dst;
}

struct Shape {
    int n, c, area;
};

// Batch, odd channels, area 1 and tails of the vector steps of every kernel.
const Shape kShapes[] = {{1, 1, 1},  {1, 3, 5},  {1, 4, 16}, {1, 5, 17}, {2, 5, 3},
                         {3, 7, 1},  {2, 9, 33}, {1, 13, 2}, {4, 2, 7},  {1, 16, 1}};

// Only the width matters, since conversion moves bytes without looking at values. Widths other
// than 1, 2 and 4 give the 8-byte type.
halide_type_t typeOfBytes(int bytes) {
    switch (bytes) {
        case 1:
            return halide_type_of<int8_t>();
        case 2:
            return halide_type_of<int16_t>();
        case 4:
            return halide_type_of<float>();
        default:
            return halide_type_of<double>();
    }
}

// The order of the extents follows the layout: shape {2, 5, 3} becomes {2, 1, 3, 5} for NHWC and
// {2, 5, 1, 3} otherwise. The packed layout is also described in channel-first order, and its
// padding never appears in the shape.
std::unique_ptr<Tensor> hostTensor(const Shape& s, KVX_DATA_FORMAT format, int bytes) {
    // Two spatial extents so that the split covers a real plane.
    std::vector<int> shape = format == KVX_DATA_FORMAT_NHWC ? std::vector<int>{s.n, 1, s.area, s.c}
                                                            : std::vector<int>{s.n, s.c, 1, s.area};
    auto dimType = format == KVX_DATA_FORMAT_NHWC     ? Tensor::DIMENSION_NHWC
                   : format == KVX_DATA_FORMAT_NC4HW4 ? Tensor::DIMENSION_NC4HW4
                                                      : Tensor::DIMENSION_NCHW;
    std::unique_ptr<Tensor> t(Tensor::create(shape, typeOfBytes(bytes), nullptr, dimType));
    // Converter and tests go by this field, and some tests overwrite it later to present a layout
    // the buffer was not made for.
    TensorUtils::getDescribe(t.get())->format = format;
    return t;
}

} // namespace

TEST(CPUTensorConverter, EveryLayoutPairMatchesTheNaiveCopy) {
    // A fixed seed keeps the bytes the same on each run, so a failing combination can be repeated.
    std::mt19937 rng(7);
    for (int bytes : {1, 2, 4, 8}) {
        for (auto& s : kShapes) {
            for (auto from : kFormats) {
                for (auto to : kFormats) {
                    auto src = hostTensor(s, from, bytes);
                    auto dst = hostTensor(s, to, bytes);
                    const size_t srcBytes = storedSize(from, s.n, s.c, s.area) * bytes;
                    std::vector<uint8_t> in(srcBytes);
                    for (auto& b : in) {
                        b = (uint8_t)rng();
                    }
                    // The random fill also reaches the lanes past the last channel. Going to NCHW
                    // and back clears them, which the packed-to-packed case needs because the
                    // expected bytes have zeros there.
                    if (from == KVX_DATA_FORMAT_NC4HW4) {
                        // Padding lanes are zero in a packed tensor.
                        in = naive(naive(in, from, KVX_DATA_FORMAT_NCHW, s.n, s.c, s.area, bytes),
                                   KVX_DATA_FORMAT_NCHW, from, s.n, s.c, s.area, bytes);
                    }
                    ::memcpy(src->host<void>(), in.data(), srcBytes);
                    ::memset(dst->host<void>(), 0x5A, storedSize(to, s.n, s.c, s.area) * bytes);
                    // The target was filled with 0x5A beforehand, so any byte left unwritten
                    // breaks the comparison. That includes the padding lanes, which convert has to
                    // zero itself.
                    ASSERT_EQ(CPUTensorConverter::convert(src.get(), dst.get()), ERROR_NONE);
                    auto expected = naive(in, from, to, s.n, s.c, s.area, bytes);
                    ASSERT_EQ(::memcmp(dst->host<void>(), expected.data(), expected.size()), 0)
                        << from << " -> " << to << " bytes " << bytes << " n" << s.n << " c" << s.c << " a"
                        << s.area;
                }
            }
        }
    }
}

TEST(CPUTensorConverter, WorkItemsShareTheBufferConversion) {
    // convertBuffer is handed the kernel table by its caller, so the table is set up and fetched
    // here before the first use.
    KVXInitCPUKernelTable();
    auto core = KVXGetCPUKernelTable();
    ASSERT_NE(core, nullptr);
    std::mt19937 rng(3);
    for (int bytes : {1, 2, 4, 8}) {
        for (auto& s : kShapes) {
            for (auto from : kFormats) {
                for (auto to : kFormats) {
                    std::vector<uint8_t> in(storedSize(from, s.n, s.c, s.area) * bytes);
                    for (auto& b : in) {
                        b = (uint8_t)rng();
                    }
                    if (from == KVX_DATA_FORMAT_NC4HW4) {
                        in = naive(naive(in, from, KVX_DATA_FORMAT_NCHW, s.n, s.c, s.area, bytes),
                                   KVX_DATA_FORMAT_NCHW, from, s.n, s.c, s.area, bytes);
                    }
                    auto expected = naive(in, from, to, s.n, s.c, s.area, bytes);
                    // The output is filled once per thread count and not between items, so
                    // together the items must cover every byte. For small shapes such as 1x1x1
                    // there are more items than positions, and an item with nothing to do must
                    // still return ERROR_NONE.
                    for (int threads : {2, 3, 5}) {
                        std::vector<uint8_t> out(expected.size(), 0x77);
                        // Items in reverse order: each one's share stands alone.
                        for (int t = threads - 1; t >= 0; --t) {
                            ASSERT_EQ(CPUTensorConverter::convertBuffer(in.data(), out.data(), from, to, s.n, s.area,
                                                                        s.c, bytes, core, t, threads),
                                      ERROR_NONE);
                        }
                        ASSERT_EQ(out, expected) << from << " -> " << to << " bytes " << bytes << " threads "
                                                 << threads;
                    }
                }
            }
        }
    }
    // 3 items over one batch of 10 positions: 0-3, 4-7 and 8-9.
    std::vector<float> in(10 * 2), out(10 * 4, -1.0f);
    for (int i = 0; i < 20; ++i) {
        in[i] = (float)i;
    }
    // Only the last item runs. A share is 10 / 3 rounded up to 4 positions, so item 2 starts at 8
    // and stops at the end of the plane.
    CPUTensorConverter::convertBuffer((const uint8_t*)in.data(), (uint8_t*)out.data(), KVX_DATA_FORMAT_NCHW,
                                      KVX_DATA_FORMAT_NC4HW4, 1, 10, 2, 4, core, 2, 3);
    for (int p = 0; p < 10; ++p) {
        // Lane 0 of position p holds channel 0, whose input value is p itself. Positions 0-7
        // belong to the other items and must still hold -1.
        EXPECT_EQ(out[p * 4], p >= 8 ? (float)p : -1.0f) << p;
    }
}

TEST(CPUTensorConverter, PlainCopiesSplitsAndRefusals) {
    // A packed 1x3x2x2 tensor copied whole: 16 elements.
    Shape s{1, 3, 4};
    auto a = hostTensor(s, KVX_DATA_FORMAT_NC4HW4, 4);
    auto b = hostTensor(s, KVX_DATA_FORMAT_NC4HW4, 4);
    // The fourth lane of each position is padding for 3 channels, yet it gets a value too. The
    // comparison therefore shows that a copy within one layout carries the padding over as it is.
    for (int i = 0; i < 16; ++i) {
        a->host<float>()[i] = (float)i;
    }
    ASSERT_EQ(CPUTensorConverter::convert(a.get(), b.get()), ERROR_NONE);
    EXPECT_EQ(::memcmp(a->host<void>(), b->host<void>(), 16 * sizeof(float)), 0);

    std::unique_ptr<Tensor> nhwc(Tensor::create<float>({2, 3, 4, 5}, nullptr, Tensor::DIMENSION_NHWC));
    TensorUtils::getDescribe(nhwc.get())->format = KVX_DATA_FORMAT_NHWC;
    // The tuple is batch, area, channels. Extents 2, 3, 4, 5 read as NHWC give area 3 * 4 = 12 and
    // 5 channels; read as NCHW they give area 4 * 5 = 20 and 3 channels. The layout passed in
    // decides, not the one stored in the tensor.
    EXPECT_EQ(CPUTensorConverter::splitDimensions(nhwc.get(), KVX_DATA_FORMAT_NHWC), std::make_tuple(2, 12, 5));
    EXPECT_EQ(CPUTensorConverter::splitDimensions(nhwc.get(), KVX_DATA_FORMAT_NCHW), std::make_tuple(2, 20, 3));
    std::unique_ptr<Tensor> vector(Tensor::create<float>({7}));
    // Missing extents count as 1, so a plain vector is a batch of 7.
    EXPECT_EQ(CPUTensorConverter::splitDimensions(vector.get(), KVX_DATA_FORMAT_NCHW), std::make_tuple(7, 1, 1));

    auto nchw = hostTensor(s, KVX_DATA_FORMAT_NCHW, 4);
    auto unknown = hostTensor(s, KVX_DATA_FORMAT_NCHW, 4);
    TensorUtils::getDescribe(unknown.get())->format = KVX_DATA_FORMAT_UNKNOWN;
    ErrorCode code = ERROR_NONE;
    EXPECT_EQ(kvxtest::captureLog([&] { code = CPUTensorConverter::convert(nchw.get(), unknown.get()); }),
              "unknown data format!\nsrc: NCHW, dst: UNKNOWN\n");
    EXPECT_EQ(code, ERROR_INVALID_VALUE);
    TensorUtils::getDescribe(unknown.get())->format = KVX_DATA_FORMAT_NHWC4;
    EXPECT_EQ(kvxtest::captureLog([&] { code = CPUTensorConverter::convert(nchw.get(), unknown.get()); }),
              "unknown data format!\nsrc: NCHW, dst: NHWC4\n");
    EXPECT_EQ(code, ERROR_INVALID_VALUE);
    // At this level a layout it can't handle gives ERROR_NOT_SUPPORTED, where convert reports
    // ERROR_INVALID_VALUE. The kernel table is null, so the refusal has to come before any kernel
    // is needed.
    EXPECT_EQ(CPUTensorConverter::convertBuffer(a->host<uint8_t>(), b->host<uint8_t>(), KVX_DATA_FORMAT_NCHW,
                                                KVX_DATA_FORMAT_NHWC4, 1, 4, 3, 4, nullptr, 0, 1),
              ERROR_NOT_SUPPORTED);

    // Tensors that do not hold the same elements are not converted.
    auto other = hostTensor({1, 2, 4}, KVX_DATA_FORMAT_NHWC, 4);
    kvxtest::captureLog([&] { code = CPUTensorConverter::convert(nchw.get(), other.get()); });
    EXPECT_EQ(code, ERROR_INVALID_VALUE);
    // The shape agrees this time and only the element width differs, 2 bytes against 4; nothing is
    // converted between types.
    auto narrow = hostTensor(s, KVX_DATA_FORMAT_NHWC, 2);
    kvxtest::captureLog([&] { code = CPUTensorConverter::convert(nchw.get(), narrow.get()); });
    EXPECT_EQ(code, ERROR_INVALID_VALUE);
}

TEST(CPUTensorConverter, QuantizedTensorsConvertTheirStoredBytes) {
    // Float type, 8-bit storage.
    Shape s{2, 5, 3};
    auto src = hostTensor(s, KVX_DATA_FORMAT_NCHW, 4);
    auto dst = hostTensor(s, KVX_DATA_FORMAT_NC4HW4, 4);
    // Both tensors are allocated as floats first, so their buffers are more than large enough for
    // the one byte per element used from here on.
    Rig::quantize(src.get(), 1.0f, 0.0f);
    Rig::quantize(dst.get(), 1.0f, 0.0f);
    // 2 * 5 * 3 elements of one byte each. Values start at 1, so a zero in the result can only be
    // padding. Treating the elements as 4 bytes wide would scatter them differently from the
    // expected 48 bytes.
    std::vector<uint8_t> in(30);
    for (int i = 0; i < 30; ++i) {
        in[i] = (uint8_t)(i + 1);
    }
    ::memcpy(src->host<void>(), in.data(), 30);
    ASSERT_EQ(CPUTensorConverter::convert(src.get(), dst.get()), ERROR_NONE);
    auto expected = naive(in, KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4, 2, 5, 3, 1);
    EXPECT_EQ(::memcmp(dst->host<void>(), expected.data(), expected.size()), 0);
}

TEST(KVXCPUCopyBuffer, ReportsFailure) {
    Shape s{1, 4, 4};
    auto a = hostTensor(s, KVX_DATA_FORMAT_NCHW, 4);
    auto b = hostTensor(s, KVX_DATA_FORMAT_NC4HW4, 4);
    a->host<float>()[5] = 3.0f;
    EXPECT_TRUE(KVXCPUCopyBuffer(a.get(), b.get()));
    // Element 5 with an area of 4 is channel 1 at position 1. Packed, that is lane 1 of the second
    // group of four.
    EXPECT_EQ(b->host<float>()[4 * 1 + 1], 3.0f);
    TensorUtils::getDescribe(b.get())->format = KVX_DATA_FORMAT_UNKNOWN;
    // Starts as true so that the false checked below has to come from the call.
    bool copied = true;
    kvxtest::captureLog([&] { copied = KVXCPUCopyBuffer(a.get(), b.get()); });
    EXPECT_FALSE(copied);
    // A device tensor that has had no buffer acquired for it, so there is nowhere to copy to and
    // the call reports false.
    std::unique_ptr<Tensor> bare(Tensor::createDevice<float>({1, 4, 2, 2}));
    EXPECT_FALSE(KVXCPUCopyBuffer(a.get(), bare.get()));
}
