/*
 * Checks raster copying at two levels: copyRegion on plain buffers, and CPURaster executions
 * created and run on a backend. Regions describe strided three-axis moves, and simple element
 * loops (naiveCopy, referenceSum) supply the expected values. For executions, runRaster attaches
 * the regions to the output tensor, resizes, then executes, while logicalBytes and setLogicalBytes
 * hide whether a tensor is stored linear or packed. Later tests cover fills, sums, splitting over
 * threads, refused regions, and the linear copy of a packed origin that two rasters share through
 * the resize cache.
 */
#include <math.h>
#include <string.h>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "backend/cpu/CPURaster.hpp"
#include "backend/cpu/CPUResizeCache.hpp"
#include "backend/cpu/ThreadPool.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "support/KernelVariantTesting.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

typedef Tensor::InsideDescribe::Region Region;

// Sizes run from the outermost axis to the innermost, and strides and offsets count elements, not
// bytes. With size {1, 5, 7}, source strides {35, 1, 5} and destination strides {35, 7, 1}, the
// element y 1, x 3 goes from 1 + 15 = 16 to 7 + 3 = 10, which is a transpose.
Region region(std::vector<int> size, std::vector<int> src, std::vector<int> dst, int srcOffset = 0, int dstOffset = 0) {
    Region r;
    for (int i = 0; i < 3; ++i) {
        r.size[i] = size[i];
        r.source.stride[i] = src[i];
        r.destination.stride[i] = dst[i];
    }
    r.source.offset = srcOffset;
    r.destination.offset = dstOffset;
    return r;
}

// One past the largest element offset a view reaches.
int64_t reach(const RegionView& view, const int32_t* size) {
    int64_t top = view.offset;
    for (int i = 0; i < 3; ++i) {
        // An axis of size 1 adds nothing, whatever its stride. Size {2, 3, 5} with strides {30,
        // 10, 1} gives 30 + 20 + 4 + 1 = 55. The sum is the top only while strides are not
        // negative, which holds for the regions measured with it.
        top += (int64_t)(size[i] - 1) * view.stride[i];
    }
    return top + 1;
}

// Adds the region's offsets itself, so it takes pointers to the start of each tensor, whereas
// copyRegion is handed pointers already moved by the offsets. Where regions overlap in one
// destination, the last one written wins.
void naiveCopy(const Region& r, int bytes, const uint8_t* src, uint8_t* dst) {
    for (int z = 0; z < r.size[0]; ++z)
        for (int y = 0; y < r.size[1]; ++y)
            for (int x = 0; x < r.size[2]; ++x) {
                int64_t s = r.source.offset + (int64_t)z * r.source.stride[0] + y * r.source.stride[1] +
                            x * r.source.stride[2];
                int64_t d = r.destination.offset + (int64_t)z * r.destination.stride[0] +
                            y * r.destination.stride[1] + x * r.destination.stride[2];
                ::memcpy(dst + d * bytes, src + s * bytes, bytes);
            }
}

// A summing region, element by element in double precision: every destination
// element it reaches gets the sum of its sources (and the sum of their
// magnitudes, for the float-sum tolerance); others keep their value.
void referenceSum(const Region& r, const float* src, std::vector<double>& dst, std::vector<double>& magnitude) {
    // Marks which elements have been hit, because the first hit must drop the old value before
    // adding. With -1 in the destination and sources 2 and 3 the result is 5, not 4.
    std::vector<bool> reached(dst.size(), false);
    for (int z = 0; z < r.size[0]; ++z)
        for (int y = 0; y < r.size[1]; ++y)
            for (int x = 0; x < r.size[2]; ++x) {
                // The region's offsets are left out on both sides, so this reference fits only
                // regions whose offsets are 0, as in the sum test.
                const int64_t d = (int64_t)z * r.destination.stride[0] + (int64_t)y * r.destination.stride[1] +
                                  (int64_t)x * r.destination.stride[2];
                const float v = src[z * r.source.stride[0] + y * r.source.stride[1] + x * r.source.stride[2]];
                if (!reached[d]) {
                    reached[d] = true;
                    dst[d] = 0.0;
                }
                dst[d] += v;
                magnitude[d] += fabs(v);
            }
}

} // namespace

TEST(CopyRegion, EveryPathMatchesTheNaiveCopy) {
    KVXInitCPUKernelTable();
    auto core = KVXGetCPUKernelTable();
    // The shapes cover straight runs, two-axis transposes, zero source strides that repeat an
    // element, and destinations with holes. Size {2, 3, 6} with source strides {3, 1, 0} writes
    // each of six source elements six times in a row. Destination strides {24, 8, 2} skip every
    // other element, and those must keep their old bytes.
    std::vector<Region> cases{
        region({1, 1, 37}, {37, 37, 1}, {37, 37, 1}),
        region({3, 4, 5}, {20, 5, 1}, {20, 5, 1}, 3, 1),
        region({2, 3, 5}, {40, 8, 1}, {30, 10, 1}),
        region({1, 5, 7}, {35, 1, 5}, {35, 7, 1}),
        region({1, 3, 5}, {0, 5, 1}, {0, 1, 3}),
        region({3, 9, 6}, {54, 1, 9}, {60, 6, 1}),
        region({1, 17, 13}, {0, 1, 17}, {0, 13, 1}),
        region({1, 1, 13}, {0, 0, 0}, {13, 13, 1}),
        region({2, 3, 6}, {3, 1, 0}, {18, 6, 1}),
        region({2, 3, 4}, {12, 4, 1}, {24, 8, 2}),
        region({1, 4, 6}, {0, 18, 3}, {0, 6, 1}),
        region({2, 2, 9}, {1, 2, 4}, {18, 9, 1}),
    };
    std::mt19937 rng(5);
    for (int bytes : {1, 2, 4, 8}) {
        for (size_t i = 0; i < cases.size(); ++i) {
            auto& r = cases[i];
            std::vector<uint8_t> src(reach(r.source, r.size) * bytes);
            for (auto& b : src) {
                b = (uint8_t)rng();
            }
            // Both buffers start as 0xEE and have 16 extra bytes at the end, so a write into a
            // hole or past the last element breaks the comparison.
            std::vector<uint8_t> got(reach(r.destination, r.size) * bytes + 16, 0xEE);
            auto expected = got;
            naiveCopy(r, bytes, src.data(), expected.data());
            copyRegion(r, bytes, src.data() + r.source.offset * bytes, got.data() + r.destination.offset * bytes,
                       false);
            ASSERT_EQ(got, expected) << "case " << i << " bytes " << bytes;
            // Without a reduce axis the summing form copies too.
            std::fill(got.begin(), got.end(), 0xEE);
            // A zero destination stride on an axis of size 1, as in the {1, 3, 5} case, folds
            // nothing and so does not count as a reduce axis. The float mode is also passed with
            // 1, 2 and 8 byte elements, which works because nothing gets added.
            copyRegion(r, bytes, src.data() + r.source.offset * bytes, got.data() + r.destination.offset * bytes,
                       RegionSum::FLOAT32, core);
            ASSERT_EQ(got, expected) << "summing case " << i << " bytes " << bytes;
        }
    }
}

// Summation order is the kernel's to choose: random floats stay within the
// float-sum tolerance of the double sum, integer-valued floats are exact.
TEST(CopyRegion, SumsMatchTheDoubleSum) {
    // A destination stride of 0 on an axis longer than 1 folds that axis. In the first case
    // strides {1, 0, 0} put 3 * 4 = 12 sources into each of two elements, and with {0, 0, 0} all
    // 138 values end in one. The inner lengths 20, 11, 23, 5 and 8 vary what a vector loop leaves
    // over.
    std::vector<Region> cases{
        region({2, 3, 4}, {12, 4, 1}, {1, 0, 0}),
        region({2, 3, 20}, {60, 20, 1}, {3, 1, 0}),
        region({9, 2, 3}, {1, 9, 18}, {0, 3, 1}),
        region({4, 5, 11}, {55, 11, 1}, {1, 0, 0}),
        region({2, 3, 23}, {69, 23, 1}, {0, 0, 0}),
        region({2, 3, 5}, {15, 5, 1}, {3, 1, 0}),
        region({2, 16, 3}, {48, 3, 1}, {3, 0, 1}),
        region({3, 1, 8}, {8, 8, 1}, {1, 1, 0}),
    };
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> value(-10.0f, 10.0f);
    for (bool integral : {false, true}) {
        for (size_t i = 0; i < cases.size(); ++i) {
            auto& r = cases[i];
            std::vector<float> src(reach(r.source, r.size));
            for (auto& v : src) {
                // Rounded values lie between -10 and 10, so even 138 of them stay within 1380.
                // Floats hold such whole numbers exactly, and the sum is then the same in any
                // order.
                v = integral ? std::round(value(rng)) : value(rng);
            }
            // The old value -1 is there to show that a sum replaces what the destination held;
            // adding onto it would leave each result one too low.
            std::vector<float> got(reach(r.destination, r.size), -1.0f);
            std::vector<double> expected(got.size(), -1.0), magnitude(got.size(), 0.0);
            referenceSum(r, src.data(), expected, magnitude);
            copyRegion(r, 4, (const uint8_t*)src.data(), (uint8_t*)got.data(), true);
            for (size_t k = 0; k < got.size(); ++k) {
                if (integral) {
                    ASSERT_EQ((double)got[k], expected[k]) << "case " << i << " element " << k;
                } else {
                    ASSERT_TRUE(kvxtest::withinSumTolerance(got[k], expected[k], magnitude[k]))
                        << "case " << i << " element " << k;
                }
            }
        }
    }
    // A summing raster over integers adds them as integers.
    auto r = region({2, 3, 4}, {12, 4, 1}, {1, 0, 0});
    std::vector<int32_t> ints(24);
    for (int i = 0; i < 24; ++i) {
        ints[i] = 1000003 * (i + 1);
    }
    int32_t sums[2] = {0, 0};
    copyRegion(r, 4, (const uint8_t*)ints.data(), (uint8_t*)sums, RegionSum::INT32, KVXGetCPUKernelTable());
    // The numbers 1 to 12 add up to 78, and 13 to 24 to 222. The totals 78000234 and 222000666 lie
    // beyond 2^24 and fall between neighbouring floats, so a float sum could not produce them.
    EXPECT_EQ(sums[0], 1000003 * 78);
    EXPECT_EQ(sums[1], 1000003 * 222);
}

namespace {

// Runs one raster on the rig's backend the way a pipeline does.
struct RasterRun {
    std::unique_ptr<Execution> execution;
    ErrorCode resize = ERROR_NONE;
    ErrorCode execute = ERROR_NONE;
    // The cast is unchecked and relies on the execution having been created from an OpType_Raster
    // op. Ownership stays with execution, so the pointer is good only as long as this struct holds
    // it.
    CPURaster* raster() const {
        return static_cast<CPURaster*>(execution.get());
    }
};

RasterRun runRaster(Rig& rig, const std::vector<Tensor*>& inputs, Tensor* output, const std::vector<Region>& regions) {
    RasterRun run;
    OpBuffer op(OpType_Raster);
    run.execution.reset(rig.backend->onCreate(inputs, {output}, op.op()));
    if (run.execution == nullptr) {
        ADD_FAILURE() << "no raster execution";
        run.resize = ERROR_NOT_SUPPORTED;
        return run;
    }
    // The regions reach the raster through the output's describe, not as an argument, so they must
    // be in place before onResize. A second run on the same output replaces the whole list.
    TensorUtils::getDescribe(output)->regions = regions;
    rig.backend->onResizeBegin();
    run.resize = run.execution->onResize(inputs, {output});
    // The pass is closed even when onResize failed, so the backend can be used for another raster
    // afterwards.
    EXPECT_EQ(rig.backend->onResizeEnd(), ERROR_NONE);
    // On this way out execute still holds ERROR_NONE although nothing ran, so a caller has to look
    // at resize to notice a refusal.
    if (run.resize != ERROR_NONE) {
        return run;
    }
    rig.backend->onExecuteBegin();
    run.execute = run.execution->onExecute(inputs, {output});
    rig.backend->onExecuteEnd();
    return run;
}

// Returns the elements in batch, channel, area order whatever the storage, so results compare
// directly with naiveCopy. With N 2, C 5 and A 3, the element n 1, c 2, p 1 comes out at (5 + 2) *
// 3 + 1 = 22. A packed tensor of one dimension is read as linear.
std::vector<uint8_t> logicalBytes(const Tensor* t, int bytes) {
    int N, C, A;
    splitShape(t, N, C, A);
    std::vector<uint8_t> out((size_t)N * C * A * bytes);
    const bool packed = TensorUtils::getDescribe(t)->format == KVX_DATA_FORMAT_NC4HW4 && t->dimensions() >= 2;
    auto host = t->host<uint8_t>();
    for (int n = 0; n < N; ++n)
        for (int c = 0; c < C; ++c)
            for (int p = 0; p < A; ++p) {
                size_t at = ((size_t)n * C + c) * A + p;
                size_t from = packed ? storedIndex(KVX_DATA_FORMAT_NC4HW4, N, C, A, n, c, p) : at;
                ::memcpy(&out[at * bytes], host + from * bytes, bytes);
            }
    return out;
}

// The inverse of logicalBytes, with the same rule for what counts as packed; the two must change
// together. Only logical elements are written, so any padding in packed storage keeps its bytes.
void setLogicalBytes(Tensor* t, const std::vector<uint8_t>& values, int bytes) {
    int N, C, A;
    splitShape(t, N, C, A);
    const bool packed = TensorUtils::getDescribe(t)->format == KVX_DATA_FORMAT_NC4HW4 && t->dimensions() >= 2;
    auto host = t->host<uint8_t>();
    for (int n = 0; n < N; ++n)
        for (int c = 0; c < C; ++c)
            for (int p = 0; p < A; ++p) {
                size_t at = ((size_t)n * C + c) * A + p;
                size_t to = packed ? storedIndex(KVX_DATA_FORMAT_NC4HW4, N, C, A, n, c, p) : at;
                ::memcpy(host + to * bytes, &values[at * bytes], bytes);
            }
}

struct Element {
    halide_type_t type;
    // With int8 set the tensor is still declared as float while each element takes one byte. That
    // is why bytes is kept apart from the type.
    bool int8;
    int bytes;
};
// One entry for each element width of 4, 2, 1 and 8 bytes. The values are random bytes, and since
// they are only copied and compared as bytes, their meaning as numbers does not matter.
const Element kElements[] = {{halide_type_of<float>(), false, 4},
                             {halide_type_of<int16_t>(), false, 2},
                             {halide_type_of<float>(), true, 1},
                             {halide_type_of<double>(), false, 8}};

struct Layout {
    std::vector<int> shape;
    KVX_DATA_FORMAT format;
};

struct RasterCase {
    const char* name;
    std::vector<Layout> inputs;
    Layout output;
    // Region i reads from input i, so a case needs at least as many inputs as regions.
    std::vector<Region> regions;
    bool fastBlit;
    // Expected result of singleConvertType(). In the cases below it is 1 when one region moves a
    // whole tensor between linear and packed, 2 from channel-last to packed, and 0 otherwise.
    int convertType;
    // Linear copies of packed origins this raster makes.
    size_t linearCopies = 0;
};

// Fills the inputs with distinct bytes, runs the raster and compares the
// output's elements with the naive copy of every region.
void checkCase(const RasterCase& k, const Element& e, int threads) {
    Rig rig(threads);
    std::mt19937 rng(21);
    std::vector<Tensor*> inputs;
    std::vector<std::vector<uint8_t>> values;
    for (auto& in : k.inputs) {
        inputs.push_back(rig.tensor(in.shape, in.format, e.type, e.int8));
        std::vector<uint8_t> v(TensorUtils::getRawSize(inputs.back()) * e.bytes);
        for (auto& b : v) {
            b = (uint8_t)rng();
        }
        setLogicalBytes(inputs.back(), v, e.bytes);
        values.push_back(v);
    }
    auto output = rig.tensor(k.output.shape, k.output.format, e.type, e.int8);
    ::memset(output->host<void>(), 0x33, rig.backend->getTensorSize(output, true));
    auto regions = k.regions;
    // The expectation starts at 0 while the output memory was preset to 0x33, so elements outside
    // the regions pass only if the raster clears them.
    std::vector<uint8_t> expected(TensorUtils::getRawSize(output) * e.bytes, 0);
    for (size_t i = 0; i < regions.size(); ++i) {
        naiveCopy(regions[i], e.bytes, values[i].data(), expected.data());
    }
    auto run = runRaster(rig, inputs, output, regions);
    ASSERT_EQ(run.resize, ERROR_NONE) << k.name;
    ASSERT_EQ(run.execute, ERROR_NONE) << k.name;
    // The path taken is checked as well as the bytes, since a slower path could give the same
    // output and hide that the intended one was not used.
    EXPECT_EQ(run.raster()->usesFastBlit(), k.fastBlit) << k.name;
    EXPECT_EQ(run.raster()->singleConvertType(), k.convertType) << k.name;
    EXPECT_EQ(run.raster()->tempInputs().size(), k.linearCopies) << k.name;
    EXPECT_EQ(logicalBytes(output, e.bytes), expected) << k.name << " bytes " << e.bytes << " threads " << threads;
}

} // namespace

TEST(CPURaster, RegionsMatchTheNaiveCopy) {
    const KVX_DATA_FORMAT P = KVX_DATA_FORMAT_NC4HW4, L = KVX_DATA_FORMAT_NCHW, H = KVX_DATA_FORMAT_NHWC;
    // In the concat with a gap, the destination offset 13 is row 3, column 1 of rows of 4, so
    // column 0 of rows 3 and 4 and all of row 5 stay uncovered. The packed concat starts its
    // second input at 60 = 4 channels of 15, a whole group of four. Source offset 16 in the case
    // read in place is likewise channel 4 of area 4, whereas swapping batch and channel of a
    // packed origin expects one linear copy.
    std::vector<RasterCase> cases{
        {"transpose", {{{1, 1, 7, 5}, L}}, {{1, 1, 5, 7}, L}, {region({1, 5, 7}, {35, 1, 5}, {35, 7, 1})}, false, 0},
        {"slice and concat with a gap",
         {{{2, 3, 4}, L}, {{2, 2, 4}, L}},
         {{2, 6, 4}, L},
         {region({2, 3, 4}, {12, 4, 1}, {24, 4, 1}), region({2, 2, 3}, {8, 4, 1}, {24, 4, 1}, 1, 13)},
         false,
         0},
        {"broadcast", {{{1}, L}}, {{13}, L}, {region({1, 1, 13}, {0, 0, 0}, {13, 13, 1})}, false, 0},
        {"channel-last source", {{{1, 3, 4, 5}, H}}, {{1, 5, 3, 4}, L}, {region({1, 5, 12}, {0, 1, 5}, {60, 12, 1})},
         false, 0},
        {"packed concat on channels",
         {{{2, 4, 3, 5}, P}, {{2, 4, 3, 5}, P}},
         {{2, 8, 3, 5}, P},
         {region({2, 4, 15}, {60, 15, 1}, {120, 15, 1}), region({2, 4, 15}, {60, 15, 1}, {120, 15, 1}, 0, 60)},
         true,
         0},
        {"packed slice on height", {{{1, 4, 6, 5}, P}}, {{1, 4, 3, 5}, P},
         {region({4, 3, 5}, {30, 5, 1}, {15, 5, 1}, 10, 0)}, true, 0},
        {"linear to packed", {{{1, 5, 2, 3}, L}}, {{1, 5, 2, 3}, P}, {region({1, 1, 30}, {30, 30, 1}, {30, 30, 1})},
         false, 1},
        {"packed to linear, two batches", {{{2, 5, 2, 3}, P}}, {{2, 5, 2, 3}, L},
         {region({1, 1, 60}, {60, 60, 1}, {60, 60, 1})}, false, 1},
        {"channel-last to packed", {{{1, 2, 3, 6}, H}}, {{1, 6, 2, 3}, P}, {region({1, 6, 6}, {0, 1, 6}, {36, 6, 1})},
         false, 2},
        {"one dimension to packed", {{{8}, L}}, {{8}, P}, {region({1, 1, 8}, {8, 8, 1}, {8, 8, 1})}, false, 1},
        {"packed origin through a linear copy", {{{2, 5, 1, 3}, P}}, {{5, 2, 3}, L},
         {region({5, 2, 3}, {3, 15, 1}, {6, 3, 1})}, false, 0, 1},
        {"packed origin read in place", {{{1, 8, 2, 2}, P}}, {{1, 4, 4}, L},
         {region({1, 4, 4}, {32, 4, 1}, {16, 4, 1}, 16, 0)}, false, 0},
        {"packed output from a linear slice", {{{1, 6, 4}, L}}, {{1, 3, 2, 2}, P},
         {region({1, 3, 4}, {24, 4, 1}, {12, 4, 1}, 8, 0)}, false, 0},
        // Large enough to be handed to the pool, with every vector tail.
        {"large linear to packed", {{{1, 13, 37, 41}, L}}, {{1, 13, 37, 41}, P},
         {region({1, 1, 19721}, {19721, 19721, 1}, {19721, 19721, 1})}, false, 1},
        {"large packed to linear", {{{1, 13, 37, 41}, P}}, {{1, 13, 37, 41}, L},
         {region({1, 1, 19721}, {19721, 19721, 1}, {19721, 19721, 1})}, false, 1},
        {"large transpose", {{{1, 1, 131, 149}, L}}, {{1, 1, 149, 131}, L},
         {region({1, 149, 131}, {19519, 1, 149}, {19519, 131, 1})}, false, 0},
    };
    for (auto& k : cases) {
        for (auto& e : kElements) {
            for (int threads : {1, 4}) {
                checkCase(k, e, threads);
                // A failed ASSERT leaves only checkCase, so the loops have to stop themselves.
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

// Checks the value that uncovered elements of an 8-bit output receive, in linear and in packed
// storage.
TEST(CPURaster, FillsWhatNoRegionCovers) {
    struct Fill {
        float zero;
        uint8_t byte;
    };
    // The output's float zero becomes a stored byte: -128 is 0x80 in two's complement, and 2.9 is
    // cut to 2 instead of being rounded to 3.
    for (auto fill : {Fill{-128.0f, 0x80}, Fill{2.9f, 2}, Fill{0.0f, 0}}) {
        for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
            Rig rig(2);
            auto in = rig.tensor({1, 4, 2}, format, halide_type_of<float>(), true);
            auto out = rig.tensor({1, 4, 4}, format, halide_type_of<float>(), true, fill.zero);
            std::vector<uint8_t> v{1, 2, 3, 4, 5, 6, 7, 8};
            setLogicalBytes(in, v, 1);
            // Source rows of 2 go into rows of 4, so the right half of each row is left to the
            // fill. For c 1, positions 4 and 5 receive 3 and 4, and positions 6 and 7 the fill
            // byte.
            auto run = runRaster(rig, {in}, out, {region({1, 4, 2}, {8, 2, 1}, {16, 4, 1})});
            ASSERT_EQ(run.execute, ERROR_NONE);
            auto got = logicalBytes(out, 1);
            for (int c = 0; c < 4; ++c) {
                for (int p = 0; p < 4; ++p) {
                    EXPECT_EQ(got[c * 4 + p], p < 2 ? v[c * 2 + p] : fill.byte) << c << "," << p;
                }
            }
            // No regions at all: only the fill.
            run = runRaster(rig, {}, out, {});
            ASSERT_EQ(run.execute, ERROR_NONE);
            // The output still held 1 to 8 from the first run, so sixteen fill bytes show that the
            // second run wrote all of it.
            EXPECT_EQ(logicalBytes(out, 1), std::vector<uint8_t>(16, fill.byte));
        }
    }
}

TEST(CPURaster, SummingRegionsRunAsOneWorkItem) {
    for (int threads : {1, 4}) {
        Rig rig(threads);
        auto a = rig.tensor({2, 3}, KVX_DATA_FORMAT_NCHW);
        auto b = rig.tensor({2, 5}, KVX_DATA_FORMAT_NCHW);
        auto out = rig.tensor({2, 4}, KVX_DATA_FORMAT_NCHW);
        setLogical<float>(a, {1, 2, 3, 4, 5, 6});
        setLogical<float>(b, {1, 2, 3, 4, 5, 10, 20, 30, 40, 50});
        // The first region copies rows of 3 into columns 0 to 2. The second starts at column 3
        // with an inner destination stride of 0, so each row of five folds into one element: 1 + 2
        // + 3 + 4 + 5 = 15, and 150 for the other row.
        auto run = runRaster(rig, {a, b}, out,
                             {region({1, 2, 3}, {6, 3, 1}, {8, 4, 1}), region({1, 2, 5}, {10, 5, 1}, {8, 4, 0}, 0, 3)});
        ASSERT_EQ(run.execute, ERROR_NONE);
        EXPECT_TRUE(run.raster()->hasReduce());
        EXPECT_EQ(logical<float>(out), (std::vector<float>{1, 2, 3, 15, 4, 5, 6, 150}));
    }
    // Integers add as integers; 8-bit sums are refused.
    Rig rig(1);
    auto ints = rig.tensor({1, 6}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>());
    auto total = rig.tensor({1, 1}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>());
    // The total 1610612754 still fits in int32, but floats of that size are 128 apart, so the
    // trailing 18 would be lost in a float sum.
    setLogical<int32_t>(ints, {1 << 30, 1 << 29, 3, 4, 5, 6});
    auto run = runRaster(rig, {ints}, total, {region({1, 1, 6}, {6, 6, 1}, {1, 1, 0})});
    ASSERT_EQ(run.execute, ERROR_NONE);
    EXPECT_EQ(total->host<int32_t>()[0], (1 << 30) + (1 << 29) + 18);
    auto bytes = rig.tensor({1, 6}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>(), true);
    auto sum8 = rig.tensor({1, 1}, KVX_DATA_FORMAT_NCHW, halide_type_of<float>(), true);
    // The lambda assigns to the outer run, so the refused result can be examined after the log
    // capture ends.
    kvxtest::captureLog([&] { run = runRaster(rig, {bytes}, sum8, {region({1, 1, 6}, {6, 6, 1}, {1, 1, 0})}); });
    EXPECT_EQ(run.resize, ERROR_NOT_SUPPORTED);
}

TEST(CPURaster, OneLargeCopyIsSplitOverThreads) {
    struct Split {
        int threads;
        std::vector<int> size;
        size_t parts;
    };
    // The cases sit on both sides of 100 elements: on 4 threads, 100 expect four parts and 99
    // expect one, while a single thread expects one part in any case. {1, 1, 101} leaves only the
    // innermost axis to divide, and 7, 10 and 101 do not divide evenly by their thread counts.
    for (auto s : {Split{4, {1, 10, 10}, 4}, Split{4, {1, 9, 11}, 1}, Split{1, {1, 10, 10}, 1}, Split{3, {7, 4, 5}, 3},
                   Split{4, {1, 1, 101}, 4}}) {
        Rig rig(s.threads);
        const int n = s.size[0] * s.size[1] * s.size[2];
        auto in = rig.tensor({n}, KVX_DATA_FORMAT_NCHW);
        auto out = rig.tensor({n}, KVX_DATA_FORMAT_NCHW);
        auto values = ramp<float>(n);
        setLogical<float>(in, values);
        // Reversed rows, so that the parts' offsets matter.
        auto r = region(s.size, {s.size[1] * s.size[2], s.size[2], 1}, {s.size[1] * s.size[2], -s.size[2], 1}, 0,
                        (s.size[1] - 1) * s.size[2]);
        std::vector<float> expected(n);
        // For {1, 10, 10} the destination offset is 90 and the row stride -10, so row 0 lands at
        // 90 to 99 and row 9 at 0 to 9. A part that starts from the wrong row offset would write
        // the wrong rows.
        naiveCopy(r, 4, (const uint8_t*)values.data(), (uint8_t*)expected.data());
        auto run = runRaster(rig, {in}, out, {r});
        ASSERT_EQ(run.execute, ERROR_NONE);
        EXPECT_EQ(run.raster()->copyCount(), s.parts) << s.threads << " threads, " << n;
        EXPECT_EQ(logical<float>(out), expected);
    }
}

TEST(CPURaster, RefusesRegionsOutsideTheirTensors) {
    Rig rig(1);
    auto in = rig.tensor({1, 4, 4}, KVX_DATA_FORMAT_NCHW);
    auto out = rig.tensor({1, 4, 4}, KVX_DATA_FORMAT_NCHW);
    auto packedIn = rig.tensor({1, 4, 4}, KVX_DATA_FORMAT_NC4HW4);
    auto packedOut = rig.tensor({1, 4, 4}, KVX_DATA_FORMAT_NC4HW4);
    auto wide = rig.tensor({1, 4, 4}, KVX_DATA_FORMAT_NCHW, halide_type_of<int16_t>());
    struct Bad {
        Tensor* in;
        Tensor* out;
        Region r;
        ErrorCode code;
    };
    // The tensors hold 16 elements, so indices 0 to 15 are allowed. Source offset 1 reaches 1 + 12
    // + 3 = 16, and rows of 5 reach 12 + 4 = 16. The stride -16 sends the second slice below index
    // 0. The two packed cases run past the end on their linear side, by destination offset 2 and
    // source offset 4. In the last case the places fit, but a 2-byte source meets a 4-byte
    // destination.
    std::vector<Bad> cases{
        {in, out, region({1, 4, 4}, {16, 4, 1}, {16, 4, 1}, 1, 0), ERROR_INVALID_VALUE},
        {in, out, region({1, 4, 5}, {16, 4, 1}, {16, 5, 1}), ERROR_INVALID_VALUE},
        {in, out, region({2, 4, 4}, {0, 4, 1}, {-16, 4, 1}), ERROR_INVALID_VALUE},
        {packedIn, out, region({1, 4, 4}, {16, 4, 1}, {16, 4, 1}, 0, 2), ERROR_INVALID_VALUE},
        {in, packedOut, region({1, 4, 4}, {16, 4, 1}, {16, 4, 1}, 4, 0), ERROR_INVALID_VALUE},
        {wide, out, region({1, 4, 4}, {16, 4, 1}, {16, 4, 1}), ERROR_INVALID_VALUE},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        RasterRun run;
        auto text = kvxtest::captureLog([&] { run = runRaster(rig, {cases[i].in}, cases[i].out, {cases[i].r}); });
        EXPECT_EQ(run.resize, cases[i].code) << i;
        EXPECT_FALSE(text.empty()) << i;
        // Nothing runs over the refused lists.
        EXPECT_EQ(run.execution->onExecute({cases[i].in}, {cases[i].out}), ERROR_INVALID_VALUE) << i;
    }
}

namespace {

// Two rasters read one packed origin of batch 2 through a linear copy.
struct SharedOrigin {
    // Creates both executions and sets their regions but plans nothing; resize() has to follow
    // before runAndCheck(). The tensors come from the rig, which must outlive this object.
    explicit SharedOrigin(Rig& rig) {
        origin = rig.tensor({2, 5, 1, 3}, KVX_DATA_FORMAT_NC4HW4);
        first = rig.tensor({5, 2, 3}, KVX_DATA_FORMAT_NCHW);
        second = rig.tensor({2, 3}, KVX_DATA_FORMAT_NCHW);
        values = ramp<float>(30);
        setLogical<float>(origin, values);
        OpBuffer op(OpType_Raster);
        a.reset(rig.backend->onCreate({origin}, {first}, op.op()));
        b.reset(rig.backend->onCreate({origin}, {second}, op.op()));
        // Swaps batch and channel: channel 2 of batch 1 is read from 2 * 3 + 15 = 21 and written
        // to 2 * 6 + 3 = 15.
        TensorUtils::getDescribe(first)->regions = {region({5, 2, 3}, {3, 15, 1}, {6, 3, 1})};
        // Picks channel 2 from both batches: offset 6 skips two channels of 3, so elements 6 to 8
        // and 21 to 23 are read.
        TensorUtils::getDescribe(second)->regions = {region({1, 2, 3}, {0, 15, 1}, {0, 3, 1}, 6, 0)};
    }
    // A pipeline's allocation pass: both rasters resized, then the plan made.
    void resize(CPUBackend& backend) {
        // Both rasters read the origin, so two uses are announced before each pass. This lets the
        // copy keep its memory after the first raster and give it up after the second.
        TensorUtils::getDescribe(origin)->pendingUses = 2;
        backend.onResizeBegin();
        ASSERT_EQ(a->onResize({origin}, {first}), ERROR_NONE);
        auto& temps = static_cast<CPURaster*>(a.get())->tempInputs();
        ASSERT_EQ(temps.size(), 1u);
        temp = temps.begin()->second;
        EXPECT_NE(TensorUtils::getDescribeOrigin(temp)->memory.get(), nullptr);
        // The copy is found by origin and format, which is how the second raster can share it
        // instead of listing one of its own.
        EXPECT_EQ(backend.currentCache()->findCacheTensor(origin, KVX_DATA_FORMAT_NCHW), temp);
        ASSERT_EQ(b->onResize({origin}, {second}), ERROR_NONE);
        EXPECT_TRUE(static_cast<CPURaster*>(b.get())->tempInputs().empty());
        // The second raster was the last user: the copy's memory went back to the plan.
        EXPECT_EQ(TensorUtils::getDescribeOrigin(temp)->memory.get(), nullptr);
        ASSERT_EQ(backend.onResizeEnd(), ERROR_NONE);
    }
    // The shift gives each round different input, so a linear copy or an output left over from an
    // earlier round would not match.
    void runAndCheck(CPUBackend& backend, float shift) {
        auto v = values;
        for (auto& x : v) {
            x += shift;
        }
        setLogical<float>(origin, v);
        backend.onExecuteBegin();
        // Execution keeps the resize order. The first raster is the one that lists the linear
        // copy, so the second depends on it having run.
        ASSERT_EQ(a->onExecute({origin}, {first}), ERROR_NONE);
        ASSERT_EQ(b->onExecute({origin}, {second}), ERROR_NONE);
        backend.onExecuteEnd();
        std::vector<float> expected(30), part(6);
        naiveCopy(TensorUtils::getDescribe(first)->regions[0], 4, (const uint8_t*)v.data(), (uint8_t*)expected.data());
        naiveCopy(TensorUtils::getDescribe(second)->regions[0], 4, (const uint8_t*)v.data(), (uint8_t*)part.data());
        EXPECT_EQ(logical<float>(first), expected);
        EXPECT_EQ(logical<float>(second), part);
    }

    Tensor* origin;
    Tensor* first;
    Tensor* second;
    // The linear copy seen by the latest resize(); the next call replaces it. It is not owned
    // here.
    Tensor* temp = nullptr;
    std::vector<float> values;
    std::unique_ptr<Execution> a, b;
};

} // namespace

TEST(CPURaster, PackedOriginsAreConvertedOncePerResize) {
    for (int threads : {1, 4}) {
        Rig rig(threads);
        SharedOrigin shared(rig);
        shared.resize(*rig.backend);
        shared.runAndCheck(*rig.backend, 0.0f);
        // The entry outlives the resize without memory; releasing the dynamic
        // buffers empties the cache, so the next resize plans a fresh copy.
        EXPECT_EQ(rig.backend->currentCache()->findCacheTensor(shared.origin, KVX_DATA_FORMAT_NCHW), shared.temp);
        EXPECT_EQ(TensorUtils::getDescribeOrigin(shared.temp)->memory.get(), nullptr);
        EXPECT_TRUE(rig.backend->onReleaseDynamicBuffers());
        EXPECT_EQ(rig.backend->currentCache()->findCacheTensor(shared.origin, KVX_DATA_FORMAT_NCHW), nullptr);
        // After the cache was emptied, resize() checks again that the first raster gets a copy
        // with memory and that the second shares it.
        shared.resize(*rig.backend);
        shared.runAndCheck(*rig.backend, 100.0f);
    }
}

TEST(CPURaster, SecondResizeFixPassGetsFreshCopies) {
    Rig rig(2);
    auto& backend = *rig.backend;
    SharedOrigin shared(rig);
    shared.resize(backend);
    shared.runAndCheck(backend, 0.0f);
    // The pipeline's fix pass, twice: close group 0, plan group 1 in the second
    // allocator, switch back.
    for (int pass = 0; pass < 2; ++pass) {
        // An empty pass: nothing is resized between begin and end, so it only closes the current
        // group before the switch.
        backend.onResizeBegin();
        backend.onResizeEnd();
        ASSERT_TRUE(backend.onSwitchDynamicAllocator(1, 2));
        // The switch only selects the second cache: the first pass's copy is
        // still listed, without memory, until the resize's begin empties it
        // (resize() requires a fresh copy that holds memory).
        auto stale = backend.currentCache()->findCacheTensor(shared.origin, KVX_DATA_FORMAT_NCHW);
        // In pass 0 the second cache has not been used yet and finds nothing. In pass 1 it still
        // lists the copy that pass 0 made there.
        EXPECT_EQ(stale != nullptr, pass == 1);
        if (stale != nullptr) {
            EXPECT_EQ(TensorUtils::getDescribeOrigin(stale)->memory.get(), nullptr);
        }
        shared.resize(backend);
        // Group 0 is selected again before running, although the rasters were planned in group 1.
        // The shifts 10 and 20 differ from the first run's 0, so old results cannot pass.
        ASSERT_TRUE(backend.onSwitchDynamicAllocator(0, 2));
        shared.runAndCheck(backend, 10.0f * (pass + 1));
    }
}

TEST(CPURaster, EngineCreatedBackendRunsAHandBuiltRasterCommand) {
    auto creator = KVXGetExtraRuntimeCreator(FORWARD_CPU);
    ASSERT_NE(creator, nullptr);
    for (int threads : {1, 4}) {
        ensurePool(threads);
        Backend::Info info = cpuInfo(threads);
        // The declaration order matters at the end of the loop body: objects go in reverse, the
        // execution and tensors before their backend, and the backend before its runtime.
        std::unique_ptr<Runtime> runtime(creator->onCreate(info));
        std::unique_ptr<Backend> backend(runtime->onCreate());
        std::unique_ptr<Tensor> in(Tensor::createDevice<float>({1, 6, 3, 3}, Tensor::DIMENSION_NC4HW4));
        std::unique_ptr<Tensor> out(Tensor::createDevice<float>({1, 3, 3, 6}));
        // The region's destination strides assume linear storage, so the format is set explicitly.
        TensorUtils::getDescribe(out.get())->format = KVX_DATA_FORMAT_NCHW;
        // Inputs and outputs planned with the rest of the pass.
        OpBuffer op(OpType_Raster, "transpose");
        std::unique_ptr<Execution> execution(backend->onCreate({in.get()}, {out.get()}, op.op()));
        ASSERT_NE(execution, nullptr);
        // Moves channels to the end: area position 4 of channel 2 is read at 2 * 9 + 4 = 22 and
        // written to 4 * 6 + 2 = 26.
        TensorUtils::getDescribe(out.get())->regions = {region({1, 9, 6}, {54, 1, 9}, {54, 6, 1})};
        backend->onResizeBegin();
        ASSERT_TRUE(backend->onAcquireBuffer(in.get(), Backend::STORAGE_DYNAMIC));
        ASSERT_TRUE(backend->onAcquireBuffer(out.get(), Backend::STORAGE_DYNAMIC));
        ASSERT_EQ(execution->onResize({in.get()}, {out.get()}), ERROR_NONE);
        // Both buffers are held across onResize so that the plan cannot give them the same memory.
        // Releasing them inside the pass only ends their use in the plan; they are still read and
        // written below.
        backend->onReleaseBuffer(in.get(), Backend::STORAGE_DYNAMIC);
        backend->onReleaseBuffer(out.get(), Backend::STORAGE_DYNAMIC);
        ASSERT_EQ(backend->onResizeEnd(), ERROR_NONE);
        ASSERT_NE(in->host<void>(), nullptr);
        ASSERT_NE(in->host<void>(), out->host<void>());
        auto values = ramp<float>(54);
        std::unique_ptr<Tensor> host(Tensor::create<float>({1, 6, 3, 3}));
        ::memcpy(host->host<float>(), values.data(), 54 * sizeof(float));
        // The input is packed, so the linear values go through a host tensor and the backend's
        // copy, not straight into its memory.
        backend->onCopyBuffer(host.get(), in.get());
        backend->onExecuteBegin();
        ASSERT_EQ(execution->onExecute({in.get()}, {out.get()}), ERROR_NONE);
        backend->onExecuteEnd();
        for (int c = 0; c < 6; ++c) {
            for (int p = 0; p < 9; ++p) {
                ASSERT_EQ(out->host<float>()[p * 6 + c], values[c * 9 + p]) << threads;
            }
        }
    }
}
