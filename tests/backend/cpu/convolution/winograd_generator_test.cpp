/*
 * Checks the Winograd matrices and the packing of transformed weights against independent
 * references: known scaling numbers, the transforms of the kernel table, and a direct correlation
 * of one tile. Each test builds a generator from an output tile size (unit) and a kernel size; the
 * transform size alpha is unit + kernel - 1. kernelMatrix turns a kernel function into a matrix by
 * feeding it unit vectors, which makes it comparable entry by entry with the stored matrices read
 * through at().
 */
#include <math.h>
#include <random>
#include <gtest/gtest.h>
#include "backend/cpu/convolution/TensorMatrix.hpp"
#include "backend/cpu/convolution/WinogradGenerater.hpp"
#include "backend/cpu/kernels/WinogradKernels.hpp"

using namespace VostraKVX;
using Math::Matrix;
using Math::WinogradGenerater;

namespace {

float at(const std::shared_ptr<Tensor>& m, int r, int c) {
    return m->host<float>()[r * m->stride(0) + c];
}

// The kernel's one-dimensional transform as a matrix: column i is the image of
// the unit vector of point i (lane 0 of one column).
template <typename Apply>
std::vector<std::vector<float>> kernelMatrix(int points, int outs, Apply apply) {
    std::vector<std::vector<float>> m(outs, std::vector<float>(points));
    for (int i = 0; i < points; ++i) {
        std::vector<float> src(4 * points, 0.0f), dst(4 * outs, 0.0f);
        // The buffers hold four floats per point. With lane 0 of point i as the single nonzero
        // input, dst[4 * r] is the weight of input i in output r.
        src[4 * i] = 1.0f;
        apply(src.data(), dst.data());
        for (int r = 0; r < outs; ++r) {
            m[r][i] = dst[4 * r];
        }
    }
    return m;
}

} // namespace

TEST(WinogradGenerator, ScalingVectorsOfTheThreeSizes) {
    // Row alpha / 2 - 2 belongs to alpha: 4 gives row 0, 6 gives row 1, 8 gives row 2. Each row
    // has alpha - 1 entries because the last row of G is checked separately.
    const std::vector<std::vector<float>> f = {
        {1, 2, 2}, {4, -6, -6, 24, 24}, {36, 48, 48, -120, -120, 720, 720}};
    for (int alpha : {4, 6, 8}) {
        WinogradGenerater gen(alpha - 2, 3, 1.0f, true);
        auto g = gen.matrixG();
        // Column 0 of the undivided G is all ones, so its rows carry 1 / f.
        for (int x = 0; x < alpha - 1; ++x) {
            EXPECT_NEAR(1.0f / at(g, x, 0), f[alpha / 2 - 2][x], 1e-3) << alpha << " point " << x;
        }
        // The last row picks the highest kernel coefficient; for alpha 4 it is {0, 0, 1}. Its
        // column 0 has no reciprocal, which is why the loop stops one row earlier.
        EXPECT_EQ(at(g, alpha - 1, 2), 1.0f);
    }
}

// The generated B^T and A^T are the kernel table's transforms.
TEST(WinogradGenerator, MatricesEqualTheKernelTransforms) {
    for (int unit : {2, 4, 6}) {
        WinogradGenerater gen(unit, 3, 1.0f, true);
        const int alpha = unit + 2;
        auto b = gen.matrixB();
        ASSERT_EQ(b->length(0), alpha);
        auto source = chooseWinoSourceTransform(alpha, alpha);
        auto bt = kernelMatrix(alpha, alpha, [&](const float* s, float* d) { source(s, d, 0, 0, 4, 4); });
        for (int r = 0; r < alpha; ++r) {
            for (int i = 0; i < alpha; ++i) {
                // B is stored untransposed, so its entry (i, r) meets entry (r, i) of the kernel's
                // B^T. The absolute 1e-5 leaves some tolerance where the expected entry is zero.
                EXPECT_NEAR(at(b, i, r), bt[r][i], 1e-4 * fabs(bt[r][i]) + 1e-5) << alpha << ": " << r << ", " << i;
            }
        }
        // A row negated in both G and B would cancel in the tile product, so the sign is pinned
        // here.
        EXPECT_GT(at(b, 0, 0), 0.0f);
        WinoDestTransformFn funcs[9];
        chooseWinoDestUnrollTransform(funcs, 9, alpha, unit);
        auto atK = kernelMatrix(alpha, unit, [&](const float* s, float* d) { funcs[1](s, d, 0, 0, 0, 0, 4, 4); });
        auto a = gen.matrixA();
        auto aT = gen.matrixAT();
        ASSERT_EQ(a->length(0), alpha);
        ASSERT_EQ(a->length(1), unit);
        for (int r = 0; r < unit; ++r) {
            for (int i = 0; i < alpha; ++i) {
                EXPECT_EQ(at(a, i, r), atK[r][i]);
                EXPECT_EQ(at(aT, r, i), atK[r][i]);
            }
        }
    }
    WinogradGenerater gen(2, 3, 1.0f, true);
    // Rows 1 and 2 are (1, x, x * x) / 2 for x = 1 and x = -1; the 2 is the scaling entry of the
    // first test.
    const float g[4][3] = {{1, 0, 0}, {0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0, 0, 1}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(at(gen.matrixG(), r, c), g[r][c]);
            EXPECT_EQ(at(gen.matrixGT(), c, r), g[r][c]);
        }
    }
}

// Y = A^T ((G g G^T) . (B^T d B)) A is the direct correlation of the tile.
TEST(WinogradGenerator, OneTileReproducesTheDirectConvolution) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Each pair is {unit, kernel}. The alphas are 4, 5, 6, 8, 6, 8 and 8, so the generator is also
    // tried at sizes the kernel comparison above does not reach.
    const int pairs[][2] = {{2, 3}, {3, 3}, {4, 3}, {6, 3}, {2, 5}, {4, 5}, {2, 7}};
    for (auto& p : pairs) {
        const int unit = p[0], k = p[1], alpha = unit + k - 1;
        WinogradGenerater gen(unit, k, 1.0f, true);
        std::shared_ptr<Tensor> d(Matrix::create(alpha, alpha)), g(Matrix::create(k, k));
        for (int i = 0; i < alpha * alpha; ++i) {
            d->host<float>()[i] = dist(rng);
        }
        for (int i = 0; i < k * k; ++i) {
            g->host<float>()[i] = dist(rng);
        }
        auto product = [](const std::shared_ptr<Tensor>& x, const std::shared_ptr<Tensor>& y) {
            // Matrix::create takes the column count first: the product has the columns of y and
            // the rows of x.
            std::shared_ptr<Tensor> r(Matrix::create(y->length(1), x->length(0)));
            Matrix::multi(r.get(), x.get(), y.get());
            return r;
        };
        auto trans = [](const std::shared_ptr<Tensor>& x) {
            std::shared_ptr<Tensor> r(Matrix::create(x->length(0), x->length(1)));
            Matrix::transpose(r.get(), x.get());
            return r;
        };
        auto u = product(product(gen.matrixG(), g), gen.matrixGT());
        auto v = product(product(trans(gen.matrixB()), d), gen.matrixB());
        Matrix::dot(u.get(), u.get(), v.get());
        // matrixA transposed stands on the left and matrixAT transposed on the right, so both
        // stored forms take part. The result is unit x unit.
        auto y = product(product(trans(gen.matrixA()), u), trans(gen.matrixAT()));
        for (int oy = 0; oy < unit; ++oy) {
            for (int ox = 0; ox < unit; ++ox) {
                double expected = 0.0, scale = 0.0;
                for (int ky = 0; ky < k; ++ky) {
                    for (int kx = 0; kx < k; ++kx) {
                        double t = (double)g->host<float>()[ky * k + kx] * d->host<float>()[(oy + ky) * alpha + ox + kx];
                        expected += t;
                        // The tolerance grows with the sum of magnitudes, not with the result,
                        // since terms that cancel still leave their rounding errors.
                        scale += fabs(t);
                    }
                }
                EXPECT_NEAR(at(y, oy, ox), expected, 2e-4 * (scale + 1)) << unit << "x" << k;
            }
        }
    }
}

TEST(WinogradGenerator, TransformedWeightLayout) {
    WinogradGenerater gen(2, 3, 1.0f, true);
    const int oc = 10, ic = 3;
    std::vector<float> w(oc * ic * 9);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = (float)(i % 7) - 3.0f;
    }
    std::unique_ptr<Tensor> source(Tensor::create({oc, ic, 3, 3}, halide_type_of<float>(), w.data()));
    auto dest = gen.allocTransformWeight(source.get(), 4, 8, true);
    // 16 transform positions, 10 outputs in 2 blocks of 8, 3 inputs in 1 block of 4, then the 4 x
    // 8 cells of a block.
    ASSERT_EQ(dest->shape(), (std::vector<int>{16, 2, 1, 4, 8}));
    for (size_t i = 0; i < dest->usize() / 4; ++i) {
        // The fill makes sure that the zeros expected in padding cells were written by
        // transformWeight and not left by the allocation.
        dest->host<float>()[i] = 99.0f;
    }
    gen.transformWeight(dest.get(), source.get(), false);
    const float* out = dest->host<float>();
    for (int p = 0; p < 16; ++p) {
        for (int ob = 0; ob < 2; ++ob) {
            for (int ci = 0; ci < 4; ++ci) {
                for (int co = 0; co < 8; ++co) {
                    const int oz = ob * 8 + co;
                    const float v = out[p * 64 + ob * 32 + ci * 8 + co];
                    if (oz >= oc || ci >= ic) {
                        ASSERT_EQ(v, 0.0f) << "padding cell";
                    } else {
                        // Position 0 of G g G^T is g[0][0].
                        if (p == 0) {
                            // Example: output 9, input 2 reads w[(27 + 2) * 9] = w[261]; 261 % 7
                            // is 2, so the value is -1. It lies at out[32 + 16 + 1].
                            ASSERT_EQ(v, w[(oz * ic + ci) * 9]);
                        }
                    }
                }
            }
        }
    }
    auto shapeOnly = gen.allocTransformWeight(source.get(), 4, 8, false);
    EXPECT_EQ(shapeOnly->host<float>(), nullptr);
    // ciFirst with unitCi 1 is the same layout.
    auto a = gen.allocTransformWeight(source.get(), 1, 4, true);
    auto b = gen.allocTransformWeight(source.get(), 1, 4, true);
    gen.transformWeight(a.get(), source.get(), true);
    gen.transformWeight(b.get(), source.get(), false);
    // 10 outputs in blocks of 4 leave 2 padding lanes, and these bytes are compared too.
    EXPECT_EQ(memcmp(a->host<float>(), b->host<float>(), a->usize()), 0);
}

TEST(WinogradGenerator, OneDirectionalTransforms) {
    WinogradGenerater gen({2, 1}, {3, 1}, 1.0f, true);
    // The second number of each pair drives the right-hand matrices GT and AT, where size 1 gives
    // the 1 x 1 identity. A and B keep alpha 4 from the first number.
    EXPECT_EQ(gen.matrixGT()->length(0), 1);
    EXPECT_EQ(gen.matrixGT()->length(1), 1);
    EXPECT_EQ(at(gen.matrixGT(), 0, 0), 1.0f);
    EXPECT_EQ(at(gen.matrixAT(), 0, 0), 1.0f);
    EXPECT_EQ(gen.matrixA()->length(0), 4);
    EXPECT_EQ(gen.matrixB()->length(0), 4);
}
