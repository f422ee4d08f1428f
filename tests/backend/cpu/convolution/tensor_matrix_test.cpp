/*
 * Checks the matrix helpers that work on two-dimensional float tensors: element-wise operations,
 * products, inversion, determinants, polynomials and printing. The tests build inputs from literal
 * values with filled, call one helper and read the result back with contents, so expectations are
 * plain row-by-row lists. Error messages and printed matrices are checked by capturing the log.
 * One test uses the image matrix class next to this one.
 */
#include <math.h>
#include <memory>
#include <gtest/gtest.h>
#include <VostraKVX/Matrix.hpp>
#include "backend/cpu/convolution/TensorMatrix.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using Math::Matrix;

namespace {

// The width comes first, as in Matrix::create, and the values fill the tensor row by row. There
// may be at most w * h of them, since the loop does not check.
std::unique_ptr<Tensor> filled(int w, int h, std::initializer_list<float> values) {
    std::unique_ptr<Tensor> m(Matrix::create(w, h));
    int i = 0;
    for (float v : values) {
        m->host<float>()[i++] = v;
    }
    return m;
}

// Reads rows times columns floats in one run, which works because the rows have no padding between
// them.
std::vector<float> contents(const Tensor* m) {
    return std::vector<float>(m->host<float>(), m->host<float>() + m->length(0) * m->length(1));
}

} // namespace

// Both matrix classes in one source: their headers once shared a guard, and
// whichever came second vanished.
TEST(MathMatrix, LivesBesideTheImageMatrix) {
    CV::Matrix image;
    image.setScale(2.0f, 3.0f);
    std::unique_ptr<Tensor> m(Matrix::create(2, 2));
    EXPECT_EQ(image.getScaleY(), 3.0f);
    EXPECT_EQ(m->length(0), 2);
}

TEST(MathMatrix, ShapesAndElementWise) {
    std::unique_ptr<Tensor> m(Matrix::create(3, 2));
    // A width of 3 and a height of 2 give rows as dimension 0 and columns as dimension 1, with 3
    // floats from one row to the next.
    EXPECT_EQ(m->dimensions(), 2);
    EXPECT_EQ(m->length(0), 2);
    EXPECT_EQ(m->length(1), 3);
    EXPECT_EQ(m->stride(0), 3);

    auto a = filled(3, 2, {1, 2, 3, 4, 5, 6});
    auto b = filled(3, 2, {10, 20, 30, 40, 50, 60});
    std::unique_ptr<Tensor> row(Tensor::create({3}, halide_type_of<float>()));
    row->host<float>()[0] = 100, row->host<float>()[1] = 200, row->host<float>()[2] = 300;
    std::unique_ptr<Tensor> c(Matrix::create(3, 2));
    Matrix::add(c.get(), a.get(), b.get());
    EXPECT_EQ(contents(c.get()), (std::vector<float>{11, 22, 33, 44, 55, 66}));
    // A one-dimensional operand is added to each row: 1 + 100 = 101 in the first and 4 + 100 = 104
    // in the second.
    Matrix::add(c.get(), a.get(), row.get());
    EXPECT_EQ(contents(c.get()), (std::vector<float>{101, 202, 303, 104, 205, 306}));
    // The destination is also the first operand, so the helper has to work in place.
    Matrix::sub(c.get(), c.get(), row.get());
    EXPECT_EQ(contents(c.get()), contents(a.get()));
    // Despite its name this multiplies element by element: 2 * 20 = 40.
    Matrix::dot(c.get(), a.get(), b.get());
    EXPECT_EQ(contents(c.get()), (std::vector<float>{10, 40, 90, 160, 250, 360}));

    auto line = filled(2, 1, {2, 4});
    // The line tensor holds one factor per row of a: the first row is doubled and the second
    // multiplied by 4, so its first element becomes 16.
    Matrix::mulPerLine(c.get(), a.get(), line.get());
    EXPECT_EQ(contents(c.get()), (std::vector<float>{2, 4, 6, 16, 20, 24}));
    Matrix::divPerLine(c.get(), c.get(), line.get());
    EXPECT_EQ(contents(c.get()), contents(a.get()));
    // The destination must already have the swapped shape, 2 wide and 3 high.
    std::unique_ptr<Tensor> t(Matrix::create(2, 3));
    Matrix::transpose(t.get(), a.get());
    EXPECT_EQ(contents(t.get()), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    std::unique_ptr<Tensor> p(Matrix::create(2, 2));
    // The product of a with its own transpose is symmetric: 1 + 4 + 9 = 14, 4 + 10 + 18 = 32 and
    // 16 + 25 + 36 = 77.
    Matrix::multi(p.get(), a.get(), t.get());
    EXPECT_EQ(contents(p.get()), (std::vector<float>{14, 32, 32, 77}));
}

TEST(MathMatrix, ArrayProductAndProjection) {
    float A[6] = {1, 2, 3, 4, 5, 6}, B[6] = {1, 0, 0, 1, 1, 1}, C[4];
    // A has 2 rows of 3 and B has 3 rows of 2, so the first entry of C is 1 * 1 + 2 * 0 + 3 * 1 =
    // 4.
    Matrix::multi(C, A, B, 2, 3, 2);
    EXPECT_EQ(std::vector<float>(C, C + 4), (std::vector<float>{4, 5, 10, 11}));
    float a[1] = {7}, c[1] = {7}, row[2] = {1, 0};
    // With a last count of 0 the call also writes its second argument: a and c both start at 7 and
    // must both come back as 0.
    Matrix::multi(c, a, row, 1, 2, 0);
    EXPECT_EQ(a[0], 0.0f);
    EXPECT_EQ(c[0], 0.0f);
}

TEST(MathMatrix, InvertLeavesASingularDestinationAlone) {
    // The leading element is 0, so the elimination cannot divide by it without exchanging rows
    // first. This matrix is its own inverse.
    auto swap = filled(2, 2, {0, 1, 1, 0});
    std::unique_ptr<Tensor> inv(Matrix::create(2, 2));
    EXPECT_TRUE(Matrix::invert(inv.get(), swap.get()));
    EXPECT_EQ(contents(inv.get()), contents(swap.get()));
    auto m = filled(3, 3, {2, 0, 1, 1, 3, 2, 1, 1, 2});
    std::unique_ptr<Tensor> mi(Matrix::create(3, 3)), id(Matrix::create(3, 3));
    ASSERT_TRUE(Matrix::invert(mi.get(), m.get()));
    Matrix::multi(id.get(), m.get(), mi.get());
    for (int i = 0; i < 9; ++i) {
        // In a 3 x 3 matrix the diagonal sits at positions 0, 4 and 8, the multiples of 4.
        EXPECT_NEAR(id->host<float>()[i], i % 4 == 0 ? 1.0f : 0.0f, 1e-5f);
    }
    // The second row is twice the first, so no inverse exists, and the nines show whether the
    // destination was touched.
    auto singular = filled(2, 2, {1, 2, 2, 4});
    auto dst = filled(2, 2, {9, 9, 9, 9});
    std::string out = kvxtest::captureLog([&]() { EXPECT_FALSE(Matrix::invert(dst.get(), singular.get())); });
    EXPECT_EQ(out, "This matrix have no inverse!\n");
    EXPECT_EQ(contents(dst.get()), (std::vector<float>{9, 9, 9, 9}));
}

TEST(MathMatrix, PolynomialsDeterminantsAndPrint) {
    // Coefficients run from the constant term upwards: (1 + x)(-1 + x) = -1 + x^2. The shared
    // pointers take over the tensors that filled created.
    std::shared_ptr<Tensor> a(filled(2, 1, {1, 1}).release()), b(filled(2, 1, {-1, 1}).release());
    EXPECT_EQ(contents(Matrix::polyMulti(a, b).get()), (std::vector<float>{-1, 0, 1}));

    EXPECT_EQ(Matrix::matDet(filled(1, 1, {5}).get()), 5.0f);
    EXPECT_EQ(Matrix::matDet(filled(2, 2, {1, 2, 3, 4}).get()), -2.0f);
    // Expanded along the first row: 2 * (6 - 2) + 1 * (1 - 3) = 6.
    EXPECT_EQ(Matrix::matDet(filled(3, 3, {2, 0, 1, 1, 3, 2, 1, 1, 2}).get()), 6.0f);
    // Above 3 x 3 the wrapped diagonals are not the determinant.
    EXPECT_NEAR(Matrix::matDet(filled(4, 4, {1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 2, 1, 0, 0, 1, 3}).get()), -10.0f, 1e-5);
    // The second row is twice the first, so the determinant is 0.
    EXPECT_EQ(Matrix::matDet(filled(4, 4, {1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 1, 0, 1, 0}).get()), 0.0f);

    // Each value is followed by a tab, the last one of a row included, before the line ends.
    std::string out = kvxtest::captureLog([&]() { Matrix::print(filled(2, 2, {1, 2, 3, 4.5f}).get(), "M"); });
    EXPECT_EQ(out, "M\n1.0000000\t2.0000000\t\n3.0000000\t4.5000000\t\n");
}

// A platform log shows each message as its own entry: the head and every row
// come as one info message each, not one per value.
TEST(MathMatrix, PrintSendsOneInfoMessagePerRow) {
    const auto entries =
        kvxtest::captureLogEntries([&]() { Matrix::print(filled(3, 2, {1, 2, 3, -4, 5, 6.25f}).get(), "M"); });
    std::vector<std::string> texts;
    for (const auto& e : entries) {
        EXPECT_EQ(KVX_LOG_INFO, e.level) << e.text;
        texts.push_back(e.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"M\n", "1.0000000\t2.0000000\t3.0000000\t\n",
                                               "-4.0000000\t5.0000000\t6.2500000\t\n"}));
}
