/*
 * Checks CPUTensorConverter::convert by comparing its result element by element with offsets
 * worked out independently of it. Source and destination tensors come from make, which fills them
 * with a marker byte, and at says where an element belongs in each layout. Further tests split one
 * conversion over several thread numbers and compare it with a single call, and pin down plain
 * copies and refused inputs.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <memory>
#include <vector>
#include "backend/cpu/CPUTensorConverter.hpp"
#include "core/TensorUtils.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

// A host tensor with extents (n, c, h, w) laid out in `format`.
std::shared_ptr<Tensor> make(int n, int c, int h, int w, KVX_DATA_FORMAT format, halide_type_t type) {
    // The arguments keep the order n, c, h, w for any layout; for NHWC alone the channel moves to
    // the end of the shape. A format other than the three known ones is created like NCHW and
    // differs just in its label.
    std::vector<int> shape = format == KVX_DATA_FORMAT_NHWC ? std::vector<int>{n, h, w, c} : std::vector<int>{n, c, h, w};
    auto dimType = format == KVX_DATA_FORMAT_NHWC   ? Tensor::DIMENSION_NHWC
                   : format == KVX_DATA_FORMAT_NC4HW4 ? Tensor::DIMENSION_NC4HW4
                                                     : Tensor::DIMENSION_NCHW;
    std::shared_ptr<Tensor> t(Tensor::create(shape, type, nullptr, dimType));
    // The format is set by hand so that it also holds for labels that no dimension type stands
    // for. The 0xAB fill that follows makes bytes the converter leaves untouched visible, which
    // the padding check depends on.
    TensorUtils::getDescribe(t.get())->format = format;
    ::memset(t->host<void>(), 0xAB, t->usize());
    return t;
}

// Byte offset of element (b, c, y, x), written from the layouts' definitions.
size_t at(KVX_DATA_FORMAT f, int N, int C, int H, int W, int b, int c, int y, int x, int bytes) {
    // Counts in elements and turns the result into bytes at the end. Example for NC4HW4 with N=2,
    // C=5, H=3, W=2 and element b=1, c=4, y=2, x=1: the plane is 1 * 2 + 1 = 3, the row 3 * 3 + 2
    // = 11, the pixel 11 * 2 + 1 = 23, and the element 23 * 4 + 0 = 92, so byte 368 for floats.
    size_t e;
    if (f == KVX_DATA_FORMAT_NHWC) {
        e = (((size_t)b * H + y) * W + x) * C + c;
    } else if (f == KVX_DATA_FORMAT_NC4HW4) {
        // Plane of channel block q and batch item b is q * N + b.
        e = ((((size_t)(c / 4) * N + b) * H + y) * W + x) * 4 + c % 4;
    } else {
        e = (((size_t)b * C + c) * H + y) * W + x;
    }
    return e * bytes;
}

// Extents and element type of one conversion; the layouts are varied separately.
struct Case {
    int n, c, h, w;
    halide_type_t type;
};

} // namespace

TEST(CPUTensorConverter, ConvertsEveryLayoutPairForAnyElementSize) {
    // The channel counts include a multiple of four, one below four and some that leave a partly
    // filled last block. Element sizes are 1, 2, 4 and 8 bytes.
    std::vector<Case> cases{
        {2, 5, 3, 2, halide_type_of<float>()},  {1, 4, 1, 1, halide_type_of<uint8_t>()},
        {3, 1, 2, 3, halide_type_of<int16_t>()}, {2, 7, 1, 5, halide_type_of<double>()},
        {1, 9, 2, 2, halide_type_of<int8_t>()},
    };
    KVX_DATA_FORMAT formats[] = {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NHWC, KVX_DATA_FORMAT_NC4HW4};
    for (auto& k : cases) {
        int bytes = k.type.bytes();
        for (auto from : formats) {
            // The pairs include equal layouts, nine in total for each case.
            for (auto to : formats) {
                auto src = make(k.n, k.c, k.h, k.w, from, k.type);
                auto dst = make(k.n, k.c, k.h, k.w, to, k.type);
                auto s = src->host<uint8_t>();
                // Every byte of every element distinct enough to catch a misplaced one.
                for (int b = 0; b < k.n; ++b)
                    for (int c = 0; c < k.c; ++c)
                        for (int y = 0; y < k.h; ++y)
                            for (int x = 0; x < k.w; ++x)
                                for (int i = 0; i < bytes; ++i) {
                                    // The value wraps at 256: b=1, c=2, y=0, x=1, i=0 gives (33 *
                                    // 7 + 1) * 3 = 696, stored as 184.
                                    s[at(from, k.n, k.c, k.h, k.w, b, c, y, x, bytes) + i] =
                                        (uint8_t)(((b * 31 + c) * 7 + y * 5 + x) * 3 + i);
                                }
                ASSERT_EQ(CPUTensorConverter::convert(src.get(), dst.get()), ERROR_NONE);
                auto d = dst->host<uint8_t>();
                for (int b = 0; b < k.n; ++b)
                    for (int c = 0; c < k.c; ++c)
                        for (int y = 0; y < k.h; ++y)
                            for (int x = 0; x < k.w; ++x)
                                ASSERT_EQ(::memcmp(d + at(to, k.n, k.c, k.h, k.w, b, c, y, x, bytes),
                                                   s + at(from, k.n, k.c, k.h, k.w, b, c, y, x, bytes), bytes),
                                          0)
                                    << from << "->" << to << " c" << k.c << " bytes " << bytes;
                // With 5 channels the lanes 5, 6 and 7 are checked, since (5 + 3) / 4 * 4 = 8;
                // with 4 channels there are none. Equal layouts are left out because the source's
                // own padding holds 0xAB, and a straight copy may carry that over.
                if (to == KVX_DATA_FORMAT_NC4HW4 && from != to) {
                    // Lanes past the last channel are zero.
                    for (int b = 0; b < k.n; ++b)
                        for (int c = k.c; c < (k.c + 3) / 4 * 4; ++c)
                            for (int y = 0; y < k.h; ++y)
                                for (int x = 0; x < k.w; ++x)
                                    for (int i = 0; i < bytes; ++i)
                                        ASSERT_EQ(d[at(to, k.n, k.c, k.h, k.w, b, c, y, x, bytes) + i], 0);
                }
            }
        }
    }
}

TEST(CPUTensorConverter, ThreadsShareTheWork) {
    auto src = make(2, 6, 3, 3, KVX_DATA_FORMAT_NCHW, halide_type_of<float>());
    for (int i = 0; i < 2 * 6 * 9; ++i) {
        src->host<float>()[i] = (float)i;
    }
    // One target needs a real conversion and the other has the source's layout, so both ways of
    // dividing the work are tried.
    for (auto to : {KVX_DATA_FORMAT_NC4HW4, KVX_DATA_FORMAT_NCHW}) {
        auto whole = make(2, 6, 3, 3, to, halide_type_of<float>());
        auto parts = make(2, 6, 3, 3, to, halide_type_of<float>());
        ASSERT_EQ(CPUTensorConverter::convert(src.get(), whole.get()), ERROR_NONE);
        // The three parts run one after another into the same tensor. Together they must cover
        // everything a single call writes, so a gap between parts stays visible as 0xAB.
        for (int t = 0; t < 3; ++t) {
            ASSERT_EQ(CPUTensorConverter::convert(src.get(), parts.get(), nullptr, t, 3), ERROR_NONE);
        }
        // The comparison spans the full byte size, including the padding lanes that 6 channels
        // leave in the packed layout.
        EXPECT_EQ(::memcmp(whole->host<void>(), parts->host<void>(), whole->usize()), 0);
    }
}

TEST(CPUTensorConverter, PlainCopiesAndRefusals) {
    // One dimension: a plain copy whatever the layouts say.
    std::shared_ptr<Tensor> a(Tensor::create<float>({5}));
    std::shared_ptr<Tensor> b(Tensor::create<float>({5}));
    // Just the label changes; the memory still holds five floats in a row, so a conversion by
    // layout would have the wrong size.
    TensorUtils::getDescribe(b.get())->format = KVX_DATA_FORMAT_NC4HW4;
    for (int i = 0; i < 5; ++i) {
        a->host<float>()[i] = i + 0.5f;
    }
    ASSERT_EQ(CPUTensorConverter::convert(a.get(), b.get()), ERROR_NONE);
    EXPECT_EQ(b->host<float>()[4], 4.5f);

    // make gives this tensor the same extents as the NCHW one, so the refusal can come from the
    // format alone.
    auto nhwc4 = make(1, 4, 2, 2, KVX_DATA_FORMAT_NHWC4, halide_type_of<float>());
    auto nchw = make(1, 4, 2, 2, KVX_DATA_FORMAT_NCHW, halide_type_of<float>());
    ErrorCode code = ERROR_NONE;
    // The code is set inside the lambda and checked afterwards, because captureLog hands back the
    // log text.
    EXPECT_EQ(kvxtest::captureLog([&] { code = CPUTensorConverter::convert(nchw.get(), nhwc4.get()); }),
              "unknown data format!\nsrc: NCHW, dst: NHWC4\n");
    EXPECT_EQ(code, ERROR_INVALID_VALUE);

    // Shapes that do not describe the same elements are not converted.
    auto other = make(1, 3, 2, 2, KVX_DATA_FORMAT_NHWC, halide_type_of<float>());
    // Three channels against four. The log is captured to keep it out of the test output, and its
    // text is not checked.
    kvxtest::captureLog([&] { code = CPUTensorConverter::convert(nchw.get(), other.get()); });
    EXPECT_EQ(code, ERROR_INVALID_VALUE);
}
