#include <gtest/gtest.h>
#include <memory>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryConvolution.hpp"

using namespace VostraKVX;

TEST(ConvolutionLowering, Im2ColRegionsClipTheBorderArithmetically) {
    // 3x3, stride 1, pad 1 on a 4x4 input of 2 channels.
    std::unique_ptr<Tensor> input(Tensor::createDevice<float>({1, 2, 4, 4}));
    std::unique_ptr<Tensor> col(new Tensor(4, Tensor::DIMENSION_NCHW));
    auto staging = makeIm2ColRegions(col.get(), input.get(), 2, 3, 3, 1, 4, 4, 4, 4, 1, 1, 1, 1, {1, 1}, nullptr);
    EXPECT_EQ(staging, nullptr);
    EXPECT_EQ(col->length(0), 18);
    EXPECT_EQ(col->length(1), 16);
    auto& regions = TensorUtils::getDescribe(col.get())->regions;
    ASSERT_EQ(regions.size(), 9u);
    // Kernel position (0, 0): output rows and columns 1..3, reading from offset 0.
    EXPECT_EQ(regions[0].source.offset, 0);
    EXPECT_EQ(regions[0].destination.offset, 5);
    EXPECT_EQ(regions[0].size[0], 2);
    EXPECT_EQ(regions[0].size[1], 3);
    EXPECT_EQ(regions[0].size[2], 3);
    EXPECT_EQ(regions[0].destination.stride[0], 9 * 16);

    // A kernel position that meets no input row yields nothing; batch 3 stages.
    std::unique_ptr<Tensor> input3(Tensor::createDevice<float>({3, 1, 2, 2}));
    std::unique_ptr<Tensor> col3(new Tensor(4, Tensor::DIMENSION_NCHW));
    auto staged = makeIm2ColRegions(col3.get(), input3.get(), 1, 5, 1, 3, 2, 2, 2, 2, 1, 1, 1, 1, {0, 2}, nullptr);
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(staged->length(0), 3 * 5);
    EXPECT_EQ(staged->length(1), 4);
    EXPECT_EQ(TensorUtils::getDescribe(staged.get())->regions.size(), 3u);  // ky 1..3 meet the 2 rows
    ASSERT_EQ(TensorUtils::getDescribe(col3.get())->regions.size(), 1u);
    EXPECT_EQ(TensorUtils::getDescribe(col3.get())->regions[0].origin, staged.get());
}
