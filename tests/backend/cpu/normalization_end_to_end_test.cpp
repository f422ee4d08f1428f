#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "OneOpNet.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

template <typename P>
RunResult runOp(OpType type, P param, const Feed& x, int threads) {
    kvxtest::NetBuilder b;
    auto op = kvxtest::makeOp(type, {b.tensor(x.name)}, {b.tensor("y")}, std::move(param), "y");
    return runNet(oneOpNet(b, {x}, std::move(op), "y"), {x}, "y", threads);
}

std::vector<float> values(int n) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = (float)((i * 7) % 9) * 0.4f - 1.5f;
    return v;
}

class NormalizationEndToEnd : public testing::TestWithParam<int> {};

TEST_P(NormalizationEndToEnd, NormalizeAcrossChannelsOrEverything) {
    const int N = 2, C = 3, H = 2, W = 3, A = H * W;
    auto v = values(N * C * A);
    const std::vector<float> scale = {1.0f, 2.0f, -0.5f};
    for (int across : {0, 1}) {
        for (auto format : {KVX_DATA_FORMAT_NCHW, KVX_DATA_FORMAT_NC4HW4}) {
            NormalizeParamT param;
            param.acrossSpatial = across;
            param.eps = 1e-6f;
            param.scale = scale;
            auto r = runOp(OpType_Normalize, param, floatFeed("x", {N, C, H, W}, v, format), GetParam());
            ASSERT_EQ(ERROR_NONE, r.code);
            for (int n = 0; n < N; ++n) {
                for (int c = 0; c < C; ++c) {
                    for (int p = 0; p < A; ++p) {
                        double s = 0;
                        for (int k = 0; k < C; ++k) {
                            for (int q = 0; q < A; ++q) {
                                if (across || q == p) s += pow(v[(n * C + k) * A + q], 2);
                            }
                        }
                        const double e = v[(n * C + c) * A + p] / sqrt(s + 1e-6) * scale[c];
                        ASSERT_NEAR(e, r.floats[(n * C + c) * A + p], 1e-5 * (1 + fabs(e)));
                    }
                }
            }
        }
    }
    NormalizeParamT few;
    few.scale = {1.0f};
    kvxtest::startLogCapture();
    auto refused = runOp(OpType_Normalize, few, floatFeed("x", {N, C, H, W}, v), GetParam());
    kvxtest::takeLogCapture();
    EXPECT_NE(ERROR_NONE, refused.code);
}

TEST_P(NormalizationEndToEnd, LrnAcrossAndWithinChannels) {
    const int N = 1, C = 5, H = 3, W = 4, A = H * W;
    auto v = values(N * C * A);
    for (int region : {0, 1}) {
        for (int L : {1, 3, 4}) {
            LRNParamT param;
            param.regionType = region;
            param.localSize = L;
            param.alpha = 0.5f;
            param.beta = 0.75f;
            param.bias = 1.5f;
            auto r = runOp(OpType_LRN, param, floatFeed("x", {N, C, H, W}, v), GetParam());
            ASSERT_EQ(ERROR_NONE, r.code) << region << " " << L;
            const int E = L / 2;
            for (int c = 0; c < C; ++c) {
                for (int y = 0; y < H; ++y) {
                    for (int x = 0; x < W; ++x) {
                        double s = 0;
                        if (region == 0) {
                            for (int k = c - E; k < c - E + L; ++k) {
                                if (k >= 0 && k < C) s += pow(v[(k * H + y) * W + x], 2);
                            }
                            s /= L;
                        } else {
                            for (int dy = y - E; dy < y - E + L; ++dy) {
                                for (int dx = x - E; dx < x - E + L; ++dx) {
                                    if (dy >= 0 && dy < H && dx >= 0 && dx < W) s += pow(v[(c * H + dy) * W + dx], 2);
                                }
                            }
                            s /= L * L;
                        }
                        const double e = v[(c * H + y) * W + x] * pow(1.5 + 0.5 * s, -0.75);
                        ASSERT_NEAR(e, r.floats[(c * H + y) * W + x], 1e-5 * (1 + fabs(e)))
                            << region << " L " << L << " c " << c << " " << y << " " << x;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, NormalizationEndToEnd, testing::Values(1, 4));

} // namespace
