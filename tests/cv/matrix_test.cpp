/*
 * Exercises Matrix through its nine values, its type mask, the points and rectangles it maps, and
 * the return value of operations that can refuse. Fixed cases compare with numbers worked out by
 * hand, while the random test multiplies each matrix by its computed inverse and expects the
 * identity. Values are indexed row by row, so x' = m[0] x + m[1] y + m[2] before any perspective
 * division. Tests reuse one Matrix across steps, so an expectation can depend on the state left by
 * the call before it.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <random>
#include <VostraKVX/Matrix.hpp>
#include "support/TestUtils.hpp"

using VostraKVX::CV::Matrix;
using VostraKVX::CV::Point;
using VostraKVX::CV::Rect;

namespace {

// EXPECT_FLOAT_EQ allows 4 ulps and takes -0 as equal to 0, so the sign of a zero needs its own
// check. The vector must hold nine values, row by row, because the indexing is unchecked.
void expectValues(const Matrix& m, std::vector<float> expected) {
    for (int i = 0; i < 9; ++i) {
        EXPECT_FLOAT_EQ(m[i], expected[i]) << "value " << i;
    }
}

// The 3 x 3 product a x b in double, for checking.
void multiply(const Matrix& a, const Matrix& b, double out[9]) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) {
                // Widening one factor makes each product exact, since two 24-bit significands fit
                // in a double's 53 bits.
                s += (double)a[3 * i + k] * b[3 * k + j];
            }
            out[3 * i + j] = s;
        }
    }
}

} // namespace

TEST(MatrixTest, ScaleTranslateAndMasks) {
    Matrix m;
    // The expected masks build on each other: 0x10 for the identity, 0x12 with a scale, 0x13 once
    // a translation joins it.
    EXPECT_EQ(m.rawTypeMask(), 0x10u);
    m.setScale(0.5f, 2.0f);
    expectValues(m, {0.5f, 0, 0, 0, 2, 0, 0, 0, 1});
    EXPECT_EQ(m.rawTypeMask(), 0x12u);
    m.postScale(640, 480);
    expectValues(m, {320, 0, 0, 0, 960, 0, 0, 0, 1});

    // A negative zero offset must leave the identity mask and be stored as +0, which only signbit
    // can tell from -0.
    m.setTranslate(0, -0.0f);
    EXPECT_EQ(m.rawTypeMask(), 0x10u);
    EXPECT_FALSE(signbit(m[Matrix::TRANS_X]));
    EXPECT_FALSE(signbit(m[Matrix::TRANS_Y]));

    // Scale about a point: the translation is p - s p.
    m.setScale(2, 3, 10, 20);
    // 10 - 2 * 10 = -10 and 20 - 3 * 20 = -40.
    expectValues(m, {2, 0, -10, 0, 3, -40, 0, 0, 1});
    EXPECT_EQ(m.rawTypeMask(), 0x13u);

    m.setRotate(30);
    EXPECT_EQ(m.rawTypeMask(), 0xC0u);
    EXPECT_EQ(m.getType(), (uint32_t)(Matrix::TYPE_SCALE | Matrix::TYPE_AFFINE));
    const float persp[9] = {1, 0, 0, 0, 1, 0, 0.001f, 0, 1};
    m.set9(persp);
    EXPECT_EQ(m.getType(), 0xFu);
}

TEST(MatrixTest, InversionCases) {
    Matrix m, inverse;
    m.setScale(2, 4);
    m.postTranslate(10, 20);
    ASSERT_TRUE(m.invertNonIdentity(&inverse));
    // x' = 2x + 10 inverts to 0.5x' - 5, and y' = 4y + 20 to 0.25y' - 5.
    expectValues(inverse, {0.5f, 0, -5, 0, 0.25f, -5, 0, 0, 1});

    // The second row is twice the first, so the determinant 1 * 4 - 2 * 2 is 0. The translation
    // (7, 8) loaded into inverse shows that a refused inversion leaves its output untouched.
    const float singular[9] = {1, 2, 0, 2, 4, 0, 0, 0, 1};
    m.set9(singular);
    inverse.setTranslate(7, 8);
    EXPECT_FALSE(m.invertNonIdentity(&inverse));
    expectValues(inverse, {1, 0, 7, 0, 1, 8, 0, 0, 1});
    m.setScale(0, 1);
    EXPECT_FALSE(m.invertNonIdentity(nullptr));
}

TEST(MatrixTest, RectAndPolygonFitting) {
    Matrix m;
    const Rect src = Rect::MakeLTRB(0, 0, 100, 50), dst = Rect::MakeLTRB(0, 0, 200, 200);
    ASSERT_TRUE(m.setRectToRect(src, dst, Matrix::CENTER));
    // CENTER keeps the aspect ratio with the smaller of 200 / 100 and 200 / 50. The scaled height
    // is 100, leaving 100 spare: half goes above the image here, all of it under END.
    expectValues(m, {2, 0, 0, 0, 2, 50, 0, 0, 1});
    ASSERT_TRUE(m.setRectToRect(src, dst, Matrix::FILL));
    expectValues(m, {2, 0, 0, 0, 4, 0, 0, 0, 1});
    ASSERT_TRUE(m.setRectToRect(src, dst, Matrix::END));
    EXPECT_FLOAT_EQ(m[Matrix::TRANS_Y], 100);
    // A source of zero width is refused, and the matrix is reset to the identity rather than
    // keeping the END fit.
    EXPECT_FALSE(m.setRectToRect(Rect::MakeLTRB(0, 0, 0, 10), dst, Matrix::FILL));
    EXPECT_EQ(m.rawTypeMask(), 0x10u);

    Point pts[5] = {};
    std::string printed = kvxtest::captureLog([&] { EXPECT_FALSE(m.setPolyToPoly(pts, pts, 5)); });
    EXPECT_EQ(printed, "---::setPolyToPoly count out of range 5\n");
    m.setScale(3, 3);
    // Zero point pairs succeed and give the identity, replacing the scale set just before.
    ASSERT_TRUE(m.setPolyToPoly(pts, pts, 0));
    EXPECT_TRUE(m.isIdentity());

    // Four corners of a square onto a quadrilateral: each maps onto its target.
    const Point from[4] = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
    const Point to[4] = {{10, 5}, {120, 15}, {110, 130}, {-5, 95}};
    ASSERT_TRUE(m.setPolyToPoly(from, to, 4));
    for (int i = 0; i < 4; ++i) {
        Point p;
        m.mapXY(from[i].mX, from[i].mY, &p);
        EXPECT_NEAR(p.mX, to[i].mX, 1e-3) << i;
        EXPECT_NEAR(p.mY, to[i].mY, 1e-3) << i;
    }
    // Coincident corners cannot be fitted.
    const Point collapsed[4] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    EXPECT_FALSE(m.setPolyToPoly(collapsed, to, 4));
}

TEST(MatrixTest, MapRectAndPerspectiveMappers) {
    Matrix m;
    m.setRotate(30);
    Rect out = Rect::MakeLTRB(1, 2, 3, 4);
    // A rotated rectangle is no longer axis-aligned, so mapRect refuses and out keeps its earlier
    // values.
    EXPECT_FALSE(m.mapRect(&out, Rect::MakeLTRB(0, 0, 10, 10)));
    EXPECT_FLOAT_EQ(out.mLeft, 1);
    m.setScale(-2, 3);
    m.postTranslate(5, 0);
    // The negative scale sends x = 1 to 3 and x = 2 to 1, so the edges must be swapped to keep
    // left below right.
    ASSERT_TRUE(m.mapRect(&out, Rect::MakeLTRB(1, 1, 2, 2)));
    EXPECT_FLOAT_EQ(out.mLeft, 1);
    EXPECT_FLOAT_EQ(out.mRight, 3);
    EXPECT_FLOAT_EQ(out.mTop, 3);
    EXPECT_FLOAT_EQ(out.mBottom, 6);

    // w = x - 5 is 0 at x = 5: finite numerators map to (0, 0).
    const float persp[9] = {1, 0, 0, 0, 1, 0, 1, 0, -5};
    m.set9(persp);
    Point p;
    Matrix::Persp_xy(m, 5, 3, &p);
    EXPECT_EQ(p.mX, 0.0f);
    EXPECT_EQ(p.mY, 0.0f);
    Point src[1] = {{5, 3}};
    // Source and destination are the same array, so this also covers mapping in place.
    m.mapPoints(src, src, 1);
    EXPECT_EQ(src[0].mX, 0.0f);
}

// Map then inverse gives the identity for random scale, affine and perspective matrices.
TEST(MatrixTest, RandomMatricesInvertToTheIdentity) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    for (int kind = 0; kind < 3; ++kind) {
        for (int trial = 0; trial < 200; ++trial) {
            Matrix m;
            if (kind == 0) {
                // The shifts keep the factors within 1..5 and -5..-1, so neither scale can be
                // zero.
                m.setScale(value(rng) + 3.0f, value(rng) - 3.0f);
                m.postTranslate(value(rng) * 10, value(rng) * 10);
            } else {
                float v[9];
                for (auto& x : v) {
                    x = value(rng);
                }
                v[0] += 3, v[4] += 3;
                if (kind == 1) {
                    v[6] = v[7] = 0, v[8] = 1;
                } else {
                    // Perspective terms stay within 0.02 of zero, a mild distortion beside the
                    // fixed last value of 1.
                    v[6] *= 0.01f, v[7] *= 0.01f, v[8] = 1;
                }
                m.set9(v);
            }
            Matrix inverse;
            ASSERT_TRUE(m.invertNonIdentity(&inverse)) << kind << " " << trial;
            double product[9];
            multiply(m, inverse, product);
            // A perspective product is defined up to scale.
            const double s = product[8];
            for (int i = 0; i < 9; ++i) {
                // Indices 0, 4 and 8 are the diagonal, hence the test on i % 4.
                EXPECT_NEAR(product[i] / s, (i % 4 == 0) ? 1.0 : 0.0, 1e-5) << kind << " " << trial << " " << i;
            }
            Matrix both;
            // The operands are swapped relative to the product above, and a mapped point is
            // compared instead of the entries.
            both.setConcat(inverse, m);
            Point p;
            both.mapXY(3.0f, -7.0f, &p);
            EXPECT_NEAR(p.mX, 3.0f, 1e-4);
            EXPECT_NEAR(p.mY, -7.0f, 1e-4);
        }
    }
}

TEST(MatrixTest, ConcatenationOrder) {
    // pre: this x M, M acts on points first.
    Matrix m;
    m.setScale(2, 2);
    // Pre-translation moves the point before scaling, (1 + 10) * 2 = 22; the post-translation
    // below gives 1 * 2 + 10 = 12.
    m.preTranslate(10, 0);
    Point p;
    m.mapXY(1, 1, &p);
    EXPECT_FLOAT_EQ(p.mX, 22);
    m.setScale(2, 2);
    m.postTranslate(10, 0);
    m.mapXY(1, 1, &p);
    EXPECT_FLOAT_EQ(p.mX, 12);
    float affine[6];
    EXPECT_TRUE(m.asAffine(affine));
    // The x translation sits at index 4 of the six values, not at index 2 as in the matrix. The
    // round trip through setAffine checks the remaining places.
    EXPECT_FLOAT_EQ(affine[4], 10);
    EXPECT_TRUE(m.asAffine(nullptr));
    Matrix a;
    a.setAffine(affine);
    EXPECT_TRUE(a == m);
    EXPECT_FALSE(m.postIDiv(0, 1));
    ASSERT_TRUE(m.postIDiv(2, 4));
    // Dividing after the transform scales the translation too: 10 / 2 = 5. These values also show
    // that the refused division by zero changed nothing.
    expectValues(m, {1, 0, 5, 0, 0.5f, 0, 0, 0, 1});
}
