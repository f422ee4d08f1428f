/*
 * Tests region fusion, where a consumer region that reads a producer's output is rewritten to read
 * the producer's source directly, and the helpers that classify or reshape regions. Fusion runs in
 * two steps: match decides whether a pair can be joined, then apply rewrites the consumer in
 * place. Hand-worked pairs pin exact offsets and strides, while a randomised test walks both
 * regions element by element and uses that as the reference. The later tests set up regions
 * directly and check what the predicates conclude from sizes, strides and origins.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/Tensor.hpp>
#include "core/RegionFusion.hpp"
#include "core/TensorUtils.hpp"

using namespace VostraKVX;
typedef Tensor::InsideDescribe::Region Region;

namespace {

// Each vector needs at least three entries, ordered from the outer to the inner loop level, since
// they are indexed without a length check. The origin pointer is stored as given and the region
// does not own it.
Region makeRegion(int srcOffset, std::vector<int> srcStride, int dstOffset, std::vector<int> dstStride,
                  std::vector<int> size, Tensor* origin = nullptr) {
    Region r;
    r.source.offset      = srcOffset;
    r.destination.offset = dstOffset;
    for (int i = 0; i < 3; ++i) {
        r.source.stride[i]      = srcStride[i];
        r.destination.stride[i] = dstStride[i];
        r.size[i]               = size[i];
    }
    r.origin = origin;
    return r;
}

// Uses EXPECT throughout so that one wrong field does not hide the others. Origins are compared by
// address, so an equal-looking tensor does not pass.
void expectRegion(const Region& expected, const Region& actual) {
    EXPECT_EQ(expected.source.offset, actual.source.offset);
    EXPECT_EQ(expected.destination.offset, actual.destination.offset);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(expected.source.stride[i], actual.source.stride[i]) << "source stride " << i;
        EXPECT_EQ(expected.destination.stride[i], actual.destination.stride[i]) << "destination stride " << i;
        EXPECT_EQ(expected.size[i], actual.size[i]) << "size " << i;
    }
    EXPECT_EQ(expected.origin, actual.origin);
}

// Calls fn(source element, destination element) for every copy of a region in
// loop order; stops early when fn returns false.
bool forEachCopy(const Region& r, const std::function<bool(int64_t, int64_t)>& fn) {
    for (int i = 0; i < r.size[0]; ++i) {
        for (int j = 0; j < r.size[1]; ++j) {
            for (int k = 0; k < r.size[2]; ++k) {
                // The cast comes before the multiplication, so the products are computed in 64
                // bits. For source offset 5, strides {8,4,1} and size {1,2,2} this visits 5, 6, 9,
                // 10.
                int64_t s = r.source.offset + (int64_t)i * r.source.stride[0] + (int64_t)j * r.source.stride[1] +
                            (int64_t)k * r.source.stride[2];
                int64_t d = r.destination.offset + (int64_t)i * r.destination.stride[0] +
                            (int64_t)j * r.destination.stride[1] + (int64_t)k * r.destination.stride[2];
                if (!fn(s, d)) {
                    return false;
                }
            }
        }
    }
    // Also reached when a size is zero, since the callback then never runs.
    return true;
}

std::string describe(const Region& r) {
    // Eleven 32-bit ints of at most 11 characters and 30 fixed characters need 151 at most, so the
    // text is not cut off.
    char text[200];
    snprintf(text, sizeof(text), "src{%d,{%d,%d,%d}} dst{%d,{%d,%d,%d}} size{%d,%d,%d}", r.source.offset,
             r.source.stride[0], r.source.stride[1], r.source.stride[2], r.destination.offset, r.destination.stride[0],
             r.destination.stride[1], r.destination.stride[2], r.size[0], r.size[1], r.size[2]);
    return text;
}

std::unique_ptr<Tensor> shaped(const std::vector<int>& shape, Tensor::DimensionType type = Tensor::DIMENSION_NCHW) {
    // The unique_ptr takes ownership, so a tensor must stay in scope as long as regions that name
    // it as origin are in use.
    return std::unique_ptr<Tensor>(Tensor::createDevice(shape, halide_type_of<float>(), type));
}

} // namespace

TEST(RegionFusion, WorkedExamples) {
    Tensor origin(1, Tensor::DIMENSION_NCHW);
    Tensor other(1, Tensor::DIMENSION_NCHW);
    TensorUtils::FuseWrap fuse;
    {
        SCOPED_TRACE("offset only");
        // The producer copies origin elements 5 to 16 onto 0 to 11. The consumer starts at
        // intermediate element 3, so the fused source starts at 5 + 3 = 8 and keeps the consumer's
        // strides.
        auto P = makeRegion(5, {12, 12, 1}, 0, {12, 12, 1}, {1, 1, 12}, &origin);
        auto C = makeRegion(3, {4, 4, 1}, 0, {4, 4, 1}, {1, 1, 4}, &other);
        ASSERT_TRUE(fuse.match(P, C));
        fuse.apply(P, C);
        expectRegion(makeRegion(8, {4, 4, 1}, 0, {4, 4, 1}, {1, 1, 4}, &origin), C);
    }
    {
        SCOPED_TRACE("transpose then one row");
        // Writes a 2 by 3 block whose second row, intermediate elements 3 to 5, comes from origin
        // elements 1, 3 and 5. Reading just that row therefore becomes offset 1 with inner stride
        // 2, and the unused outer strides end up 0.
        auto P = makeRegion(0, {6, 1, 2}, 0, {6, 3, 1}, {1, 2, 3}, &origin);
        auto C = makeRegion(3, {3, 3, 1}, 0, {3, 3, 1}, {1, 1, 3}, &other);
        ASSERT_TRUE(fuse.match(P, C));
        fuse.apply(P, C);
        expectRegion(makeRegion(1, {0, 1, 2}, 0, {0, 3, 1}, {1, 1, 3}, &origin), C);
    }
    {
        SCOPED_TRACE("crop of a crop");
        // Takes a 4 by 4 block out of rows 8 wide. The consumer reads intermediate elements 5, 6,
        // 9 and 10, that is columns 1 and 2 of rows 1 and 2, which are origin elements 9, 10, 17
        // and 18: offset 9, row stride 8.
        auto P = makeRegion(0, {32, 8, 1}, 0, {16, 4, 1}, {1, 4, 4}, &origin);
        auto C = makeRegion(5, {8, 4, 1}, 0, {4, 2, 1}, {1, 2, 2}, &other);
        ASSERT_TRUE(fuse.match(P, C));
        fuse.apply(P, C);
        expectRegion(makeRegion(9, {0, 8, 1}, 0, {0, 2, 1}, {1, 2, 2}, &origin), C);
    }
    {
        SCOPED_TRACE("consumer before the producer's output");
        auto P = makeRegion(0, {8, 8, 1}, 16, {8, 8, 1}, {1, 2, 8}, &origin);  // rows 2-3 of a 4x8 tensor
        auto C = makeRegion(0, {8, 8, 1}, 0, {8, 8, 1}, {1, 2, 8}, &other);    // rows 0-1
        // A pair without overlap still matches. The producer writes 16 to 31 and the consumer
        // reads 0 to 15, so apply has to leave a region that copies nothing and has no origin.
        ASSERT_TRUE(fuse.match(P, C));
        fuse.apply(P, C);
        EXPECT_EQ(0, C.size[0]);
        EXPECT_EQ(nullptr, C.origin);
    }
}

TEST(RegionFusion, NonPositiveStrideOnARealLevelNeverFuses) {
    // Level 0 has size 1 here, so the cases put their bad stride on levels 1 and 2, both of size
    // 4.
    const auto good = makeRegion(0, {16, 4, 1}, 0, {16, 4, 1}, {1, 4, 4});
    struct Case {
        int level;
        bool onSource;
        int stride;
    };
    const Case cases[] = {{2, true, 0}, {2, false, -1}, {1, true, -4}, {1, false, 0}};
    TensorUtils::FuseWrap fuse;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.onSource) + " " + std::to_string(c.stride));
        // A fresh copy per case keeps exactly one stride wrong.
        auto bad = good;
        (c.onSource ? bad.source : bad.destination).stride[c.level] = c.stride;
        // The bad region is tried in both roles, since a check on the producer alone would miss a
        // bad consumer.
        EXPECT_FALSE(fuse.match(bad, good));
        EXPECT_FALSE(fuse.match(good, bad));
    }
    // A level of size 1 may carry any stride.
    auto single = good;
    single.size[0]          = 1;
    single.source.stride[0] = -7;
    EXPECT_TRUE(fuse.match(good, single));
    // A region that copies nothing is left as it is.
    auto empty = good;
    empty.size[1] = 0;
    EXPECT_FALSE(fuse.match(empty, good));
    EXPECT_FALSE(fuse.match(good, empty));
}

TEST(RegionFusion, OffsetFusionNeedsAGapFreeProducer) {
    // The producer writes every other element: the consumer reads a gap.
    auto P = makeRegion(2, {2, 1, 1}, 0, {2, 1, 1}, {8, 1, 1});
    // Reads elements 4, 6, 5 and 7, while the producer writes only even ones up to 14. Simply
    // shifting the source offset would invent a source for 5 and 7.
    auto C = makeRegion(4, {1, 2, 1}, 1, {2, 1, 1}, {2, 2, 1});
    TensorUtils::FuseWrap fuse;
    EXPECT_FALSE(fuse.match(P, C));
}

// Random producer/consumer pairs, materialised element by element: whenever a
// pair fuses, the fused region must copy exactly what the two regions composed
// deliver from the producer (and nothing where the producer wrote nothing).
TEST(RegionFusion, RandomChainsMatchTheComposedCopies) {
    // The fixed seed repeats the same engine sequence on every run. The distributions are left to
    // the standard library, so the generated pairs can differ between platforms.
    std::mt19937 rng(20240611);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // A sub-box of a row-major 3-D view of `total` elements, levels possibly permuted.
    auto boxView = [&](int total, RegionView& view, int* size) {
        int dims[3];
        // Draws until a times b divides the total. This ends because a = 1, b = 1 is accepted for
        // every total; for 12, a = 2 and b = 3 give dims {2,3,2} and strides {6,2,1}.
        for (;;) {
            int a = rnd(1, total), b = rnd(1, total);
            if (total % a == 0 && (total / a) % b == 0) {
                dims[0] = a;
                dims[1] = b;
                dims[2] = total / a / b;
                break;
            }
        }
        const int strides[3] = {dims[1] * dims[2], dims[2], 1};
        int sub[3], off[3];
        for (int k = 0; k < 3; ++k) {
            sub[k] = rnd(1, dims[k]);
            // The offset is bounded by what the sub-box leaves over, so the box never passes the
            // end of its level.
            off[k] = rnd(0, dims[k] - sub[k]);
            // About a third of the levels are widened to full extent, which makes gap-free boxes
            // common enough to be tested.
            if (rnd(0, 2) == 0) {
                sub[k] = dims[k];
                off[k] = 0;
            }
        }
        int perm[3] = {0, 1, 2};
        if (rnd(0, 2) != 0) {
            std::shuffle(perm, perm + 3, rng);
        }
        view.offset = off[0] * strides[0] + off[1] * strides[1] + off[2] * strides[2];
        // Strides and sizes move together, so a permutation changes the loop order but not the set
        // of elements. With strides {6,2,1} and order {1,0,2} the view gets strides {2,6,1}.
        for (int k = 0; k < 3; ++k) {
            view.stride[k] = strides[perm[k]];
            size[k]        = sub[perm[k]];
        }
    };
    Tensor origin(1, Tensor::DIMENSION_NCHW);
    TensorUtils::FuseWrap fuse;
    int compared = 0, fused = 0, emptied = 0;
    for (int iteration = 0; iteration < 60000; ++iteration) {
        Region P, C;
        P.origin = &origin;
        // Even rounds build two views over the same number of elements, which gives plausible
        // chains. Odd rounds use small arbitrary numbers to reach shapes that the views never
        // produce.
        if (iteration % 2 == 0) {
            const int total = rnd(1, 48);
            boxView(total, P.destination, P.size);
            for (int k = 0; k < 3; ++k) {
                P.source.stride[k] = rnd(1, 3) == 1 ? P.destination.stride[k] : rnd(1, 30);
            }
            P.source.offset = rnd(0, 10);
            // In a quarter of these rounds the producer becomes a pure shift, the case where only
            // an offset has to be fused.
            if (rnd(0, 3) == 0) {
                P.source = P.destination;
                P.source.offset += rnd(0, 5);
            }
            boxView(total, C.source, C.size);
            C.destination.offset    = rnd(0, 3);
            // The consumer's output is packed row by row, so in these rounds it cannot write one
            // element twice.
            C.destination.stride[2] = 1;
            C.destination.stride[1] = C.size[2];
            C.destination.stride[0] = C.size[1] * C.size[2];
        } else {
            for (int k = 0; k < 3; ++k) {
                P.size[k]               = rnd(1, 4);
                C.size[k]               = rnd(1, 4);
                P.source.stride[k]      = rnd(1, 12);
                P.destination.stride[k] = rnd(1, 12);
                C.source.stride[k]      = rnd(1, 12);
                C.destination.stride[k] = rnd(1, 12);
            }
            P.source.offset      = rnd(0, 10);
            P.destination.offset = rnd(0, 10);
            C.source.offset      = rnd(0, 10);
            C.destination.offset = rnd(0, 10);
        }
        // Intermediate element -> origin element; a raster never writes one element twice.
        std::map<int64_t, int64_t> intermediate;
        // emplace refuses a destination that is already present, which stops the walk and drops
        // the pair.
        if (!forEachCopy(P, [&](int64_t s, int64_t d) { return intermediate.emplace(d, s).second; })) {
            continue;
        }
        // Output element -> origin element through the intermediate, -1 where the producer wrote nothing.
        std::map<int64_t, int64_t> composed;
        if (!forEachCopy(C, [&](int64_t s, int64_t d) {
                auto found = intermediate.find(s);
                // Real sources are never negative, because the generated offsets are at least 0
                // and strides at least 1, so -1 cannot be mistaken for one. A repeated output
                // element again drops the pair.
                return composed.emplace(d, found == intermediate.end() ? -1 : found->second).second;
            })) {
            continue;
        }
        ++compared;
        // A refusal is no failure: the test demands that fused pairs are right, not that every
        // possible pair fuses. The floor on the fused count below keeps match from refusing nearly
        // everything.
        if (!fuse.match(P, C)) {
            continue;
        }
        ++fused;
        // Works on a copy because apply overwrites its second argument, and the failure messages
        // still print the original consumer.
        Region F = C;
        fuse.apply(P, F);
        std::map<int64_t, int64_t> direct;
        // An emptied region leaves the direct map empty, so the comparison below then requires
        // that every composed element is -1.
        if (F.size[0] > 0 && F.origin != nullptr) {
            ASSERT_EQ(&origin, F.origin);
            forEachCopy(F, [&](int64_t s, int64_t d) {
                direct[d] = s;
                return true;
            });
        } else {
            ++emptied;
        }
        // An element missing from the fused result counts as -1, so fusion may skip what the
        // producer never wrote but may not give it a source.
        for (auto& entry : composed) {
            auto found         = direct.find(entry.first);
            const int64_t read = found == direct.end() ? -1 : found->second;
            ASSERT_EQ(entry.second, read) << "P " << describe(P) << "\nC " << describe(C) << "\nF " << describe(F)
                                          << "\nat output element " << entry.first;
        }
        // The reverse direction catches a fused region that writes outside the consumer's output.
        for (auto& entry : direct) {
            ASSERT_EQ(1u, composed.count(entry.first)) << "P " << describe(P) << "\nC " << describe(C);
        }
    }
    // The generator must reach every outcome often enough to mean something.
    EXPECT_GT(compared, 30000);
    EXPECT_GT(fused, 8000);
    EXPECT_GT(emptied, 300);
}

TEST(RegionKinds, FullSliceAndReshape) {
    auto t = shaped({2, 3, 4});
    // All 2 * 3 * 4 = 24 elements go on the innermost level, and the two outer levels have size 1.
    auto full = TensorUtils::makeFullSlice(t.get());
    expectRegion(makeRegion(0, {24, 24, 1}, 0, {24, 24, 1}, {1, 1, 24}, t.get()), full);
    Tensor scalar(0, Tensor::DIMENSION_NCHW);
    // With no dimensions the element count is 1, not 0.
    EXPECT_EQ(1, TensorUtils::makeFullSlice(&scalar).size[2]);

    auto reshaped = full;
    // The second number becomes the innermost size and the third the middle one, so 2, 3, 4 gives
    // size {2,4,3} with strides {4 * 3, 3, 1}.
    EXPECT_TRUE(TensorUtils::reshapeSlice(reshaped, 2, 3, 4));
    expectRegion(makeRegion(0, {12, 3, 1}, 0, {12, 3, 1}, {2, 4, 3}, t.get()), reshaped);
    // Already in that form: true, nothing changes.
    EXPECT_TRUE(TensorUtils::reshapeSlice(reshaped, 2, 3, 4));
    expectRegion(makeRegion(0, {12, 3, 1}, 0, {12, 3, 1}, {2, 4, 3}, t.get()), reshaped);
    auto untouched = full;
    // 5 * 1 * 1 does not equal 24, so the call fails and must leave the region as it was.
    EXPECT_FALSE(TensorUtils::reshapeSlice(untouched, 5, 1, 1));
    expectRegion(full, untouched);
    // The source stride scales the new source strides.
    auto strided = makeRegion(1, {0, 0, 2}, 0, {9, 9, 1}, {1, 1, 6});
    EXPECT_TRUE(TensorUtils::reshapeSlice(strided, 3, 2, 1));
    expectRegion(makeRegion(1, {4, 4, 2}, 0, {2, 2, 1}, {3, 1, 2}), strided);
}

TEST(RegionKinds, RegionIsFull) {
    auto t = shaped({2, 3});
    // Without regions nothing covers the 6 elements.
    EXPECT_FALSE(TensorUtils::regionIsFull(t.get()));
    auto& regions = TensorUtils::getDescribe(t.get())->regions;
    regions.resize(2);
    // The two regions copy 4 and 2 elements, together the tensor's 6. Doubling the second one's
    // middle size below makes the sum 8, which no longer fits.
    regions[0].size[2] = 4;
    regions[1].size[2] = 2;
    EXPECT_TRUE(TensorUtils::regionIsFull(t.get()));
    regions[1].size[1] = 2;
    EXPECT_FALSE(TensorUtils::regionIsFull(t.get()));
    // Zero elements need no region, so an empty tensor counts as full.
    auto empty = shaped({2, 0});
    EXPECT_TRUE(TensorUtils::regionIsFull(empty.get()));
}

TEST(RegionKinds, Predicates) {
    struct Case {
        Region region;
        bool copy, transpose, tile;
    };
    // The flags are independent: rows with equal strides on both sides are copy and tile at once.
    // The repeating row is tile only, since its 4 source elements fill 24 destinations, and the
    // crop from rows 5 wide is none of the three.
    const Case cases[] = {
        {makeRegion(0, {6, 1, 2}, 0, {6, 3, 1}, {1, 2, 3}), false, true, false},
        {makeRegion(0, {6, 3, 1}, 0, {6, 3, 1}, {1, 2, 3}), true, false, true},
        {makeRegion(3, {9, 5, 1}, 0, {6, 3, 1}, {1, 2, 3}), false, false, false},
        // Strides of levels of size 1 do not count.
        {makeRegion(0, {7, 1, 2}, 0, {8, 3, 1}, {1, 1, 3}), false, false, false},
        {makeRegion(0, {5, 9, 1}, 0, {8, 3, 1}, {1, 1, 3}), true, false, true},
        // A zero source stride repeats the source.
        {makeRegion(0, {0, 0, 1}, 0, {12, 4, 1}, {2, 3, 4}), false, false, true},
        // Two unit strides on one side: not a transpose.
        {makeRegion(0, {1, 1, 4}, 0, {1, 4, 1}, {2, 4, 4}), false, false, false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(describe(cases[i].region));
        EXPECT_EQ(cases[i].copy, TensorUtils::isCopyRegion(cases[i].region));
        EXPECT_EQ(cases[i].transpose, TensorUtils::isTransposeRegion(cases[i].region));
        EXPECT_EQ(cases[i].tile, TensorUtils::isTileRegion(cases[i].region));
    }
}

TEST(RegionKinds, DepthToSpace) {
    struct Case {
        std::vector<int> origin, output;
        Tensor::DimensionType type;
        int regions;
        bool expected;
    };
    // The ratio of output to origin plane gives the block factor, and its square the number of
    // regions: 4x4 over 2x2 is factor 2 and 4 regions. An 8x2 output has ratios 4 and 1, which is
    // no single factor, and an unchanged shape is factor 1 with one region.
    const Case cases[] = {
        {{1, 4, 2, 2}, {1, 1, 4, 4}, Tensor::DIMENSION_NCHW, 4, true},
        {{1, 2, 2, 4}, {1, 4, 4, 1}, Tensor::DIMENSION_NHWC, 4, true},
        {{1, 4, 2, 2}, {1, 1, 4, 4}, Tensor::DIMENSION_NCHW, 3, false},
        {{1, 8, 2, 2}, {1, 2, 4, 4}, Tensor::DIMENSION_NCHW, 4, true},
        {{1, 4, 2, 2}, {1, 4, 2, 2}, Tensor::DIMENSION_NCHW, 1, true},
        {{1, 4, 2, 2}, {1, 1, 8, 2}, Tensor::DIMENSION_NCHW, 4, false},
        // An origin with an empty plane has no block factor.
        {{1, 4, 0, 2}, {1, 0, 4, 4}, Tensor::DIMENSION_NCHW, 1, false},
        {{1, 4, 2, 0}, {1, 1, 4, 0}, Tensor::DIMENSION_NCHW, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.regions);
        auto origin = shaped(c.origin, c.type);
        auto output = shaped(c.output, c.type);
        // The output has no regions yet, so it must be refused whatever its shape.
        EXPECT_FALSE(TensorUtils::isDepthToSpaceRegions(output.get()));
        auto& regions = TensorUtils::getDescribe(output.get())->regions;
        regions.resize(c.regions);
        // Only the origins are filled in, so the expected answer rests on the shapes, the region
        // count and the shared origin.
        for (auto& r : regions) {
            r.origin = origin.get();
        }
        EXPECT_EQ(c.expected, TensorUtils::isDepthToSpaceRegions(output.get()));
        // The other tensor has the same shape, so only its identity differs. With a single region
        // the swap would merely name another consistent origin, hence the limit to more than one.
        if (c.regions > 1) {
            auto other = shaped(c.origin, c.type);
            regions.back().origin = other.get();
            EXPECT_FALSE(TensorUtils::isDepthToSpaceRegions(output.get()));
        }
    }
}
