/*
 * Does the arithmetic of 3x3 row-major float transforms: building, composing, inverting, fitting
 * rects or point sets, and mapping rects and points. Beside its nine values a matrix carries
 * mTypeMask, a summary of what they contain, and composing, inverting and mapping branch on it to
 * take a cheaper path; a change to mValues therefore has to be matched by one to mTypeMask. Points
 * are column vectors, so in a product the right-hand matrix acts first: the pre methods put the
 * new transform on the right, the post methods on the left.
 */
#include <VostraKVX/Matrix.hpp>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {
namespace CV {

namespace {
// Keeps the translate, scale, affine and perspective bits, the part of the mask that has an entry
// in the 16-slot mapper tables.
const uint32_t kLowBits = 0xF;

// Exact test without tolerance: 1e-20 counts as nonzero, and so does NaN, which pushes
// computeTypeMask towards the more general type.
inline bool isZero(float v) {
    return v == 0.0f; // -0.0 counts as 0
}
} // namespace

// Compares the values and ignores mTypeMask, so a matrix whose type is still unknown can equal one
// whose type is settled. A NaN entry makes a matrix unequal even to itself.
bool operator==(const Matrix& a, const Matrix& b) {
    for (int i = 0; i < 9; ++i) {
        if (!(a.mValues[i] == b.mValues[i])) {
            return false;
        }
    }
    return true;
}

void Matrix::get9(float buffer[9]) const {
    memcpy(buffer, mValues, sizeof(mValues));
}

void Matrix::reset() {
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    memcpy(mValues, identity, sizeof(mValues));
    mTypeMask = TYPE_RECT_STAYS_RECT;
}

void Matrix::set9(const float values[9]) {
    memcpy(mValues, values, sizeof(mValues));
    // The nine values may describe anything from identity to perspective, so no type is claimed
    // here.
    mTypeMask = TYPE_UNKNOWN;
}

// Takes the values column by column, not row by row: {2, 0, 4, 3, 5, 7} gives x' = 2x + 4y + 5 and
// y' = 3y + 7.
void Matrix::setAffine(const float a[6]) {
    mValues[SCALE_X] = a[0];
    mValues[SKEW_Y]  = a[1];
    mValues[SKEW_X]  = a[2];
    mValues[SCALE_Y] = a[3];
    mValues[TRANS_X] = a[4];
    mValues[TRANS_Y] = a[5];
    mValues[PERSP_0] = 0;
    mValues[PERSP_1] = 0;
    mValues[PERSP_2] = 1;
    mTypeMask        = TYPE_UNKNOWN;
}

// Writes the order setAffine reads, so the two upper rows survive a round trip through both. A
// null buffer skips the copy.
bool Matrix::asAffine(float a[6]) const {
    if (a != nullptr) {
        a[0] = mValues[SCALE_X];
        a[1] = mValues[SKEW_Y];
        a[2] = mValues[SKEW_X];
        a[3] = mValues[SCALE_Y];
        a[4] = mValues[TRANS_X];
        a[5] = mValues[TRANS_Y];
    }
    return true;
}

void Matrix::SetAffineIdentity(float a[6]) {
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    memcpy(a, identity, sizeof(identity));
}

// Derives the type from the values alone. A third row other than 0, 0, 1 reports the four type
// bits together, so callers can test for perspective first and need no finer detail.
uint32_t Matrix::computeTypeMask() const {
    const float* m = mValues;
    if (!isZero(m[PERSP_0]) || !isZero(m[PERSP_1]) || m[PERSP_2] != 1.0f) {
        return TYPE_TRANSLATE | TYPE_SCALE | TYPE_AFFINE | TYPE_PERSPECTIVE;
    }
    uint32_t mask = 0;
    if (!isZero(m[TRANS_X]) || !isZero(m[TRANS_Y])) {
        mask |= TYPE_TRANSLATE;
    }
    const bool scalesZero = isZero(m[SCALE_X]) && isZero(m[SCALE_Y]);
    if (!isZero(m[SKEW_X]) || !isZero(m[SKEW_Y])) {
        // Skew implies the scale bit too, whatever the diagonal holds; preScale relies on the same
        // convention when it updates the mask.
        mask |= TYPE_SCALE | TYPE_AFFINE;
        // With a zero diagonal and both skews set, x and y trade places, as in the quarter turn
        // {0, -1, 0, 1, 0, 0} of the upper rows, so axis-aligned rects stay axis-aligned.
        if (scalesZero && !isZero(m[SKEW_X]) && !isZero(m[SKEW_Y])) {
            mask |= TYPE_RECT_STAYS_RECT;
        }
        return mask;
    }
    if (m[SCALE_X] != 1.0f || m[SCALE_Y] != 1.0f) {
        mask |= TYPE_SCALE;
    }
    // A zero scale would flatten a rect to a line or a point, so the flag needs both factors
    // nonzero.
    if (!isZero(m[SCALE_X]) && !isZero(m[SCALE_Y])) {
        mask |= TYPE_RECT_STAYS_RECT;
    }
    return mask;
}

// Settles the perspective question by reading just the third row. Without perspective TYPE_UNKNOWN
// stays set beside the partial answer, since translation, scale and skew have not been looked at.
uint32_t Matrix::computePerspectiveTypeMask() const {
    if (!isZero(mValues[PERSP_0]) || !isZero(mValues[PERSP_1]) || mValues[PERSP_2] != 1.0f) {
        return TYPE_TRANSLATE | TYPE_SCALE | TYPE_AFFINE | TYPE_PERSPECTIVE;
    }
    return TYPE_ONLY_PERSPECTIVE_VALID | TYPE_UNKNOWN;
}

// Writes the values and leaves mTypeMask as it was; the caller must set the mask right afterwards.
void Matrix::setScaleTranslate(float sx, float sy, float tx, float ty) {
    const float values[9] = {sx, 0, tx, 0, sy, ty, 0, 0, 1};
    memcpy(mValues, values, sizeof(mValues));
}

void Matrix::setTranslate(float dx, float dy) {
    if (isZero(dx) && isZero(dy)) {
        reset();
        return;
    }
    setScaleTranslate(1, 1, dx, dy);
    mTypeMask = TYPE_RECT_STAYS_RECT | TYPE_TRANSLATE;
}

void Matrix::setScale(float sx, float sy, float px, float py) {
    if (sx == 1.0f && sy == 1.0f) {
        reset();
        return;
    }
    // Keeps the pivot in place: tx = px - sx * px. With sx = 2 and px = 10, tx is -10, and x = 10
    // maps to 20 - 10 = 10.
    const float tx = fmaf(-sx, px, px);
    const float ty = fmaf(-sy, py, py);
    setScaleTranslate(sx, sy, tx, ty);
    uint32_t mask = TYPE_RECT_STAYS_RECT | TYPE_SCALE;
    if (!isZero(tx) || !isZero(ty)) {
        mask |= TYPE_TRANSLATE;
    }
    mTypeMask = mask;
}

void Matrix::setScale(float sx, float sy) {
    if (sx == 1.0f && sy == 1.0f) {
        reset();
        return;
    }
    setScaleTranslate(sx, sy, 0, 0);
    mTypeMask = TYPE_RECT_STAYS_RECT | TYPE_SCALE;
}

// Rotates about (px, py) by an angle given as sine and cosine. The translation cancels the pivot's
// own movement: for s = 1, c = 0 and pivot (10, 0) it is (10, -10), and (10, 0) first turns to (0,
// 10), then moves back to (10, 0).
void Matrix::setSinCos(float s, float c, float px, float py) {
    const float oneMinusC = 1.0f - c;
    const float values[9] = {c, -s, fmaf(s, py, oneMinusC * px), s, c, fmaf(-s, px, oneMinusC * py), 0, 0, 1};
    memcpy(mValues, values, sizeof(mValues));
    // The third row is known to be 0, 0, 1, but an angle of zero would still make this an
    // identity, so the remaining bits stay open.
    mTypeMask = TYPE_UNKNOWN | TYPE_ONLY_PERSPECTIVE_VALID;
}

void Matrix::setSinCos(float s, float c) {
    const float values[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
    memcpy(mValues, values, sizeof(mValues));
    mTypeMask = TYPE_UNKNOWN | TYPE_ONLY_PERSPECTIVE_VALID;
}

void Matrix::setRotate(float degrees, float px, float py) {
    const float radians = degrees * 0.017453292f;
    setSinCos(sinf(radians), cosf(radians), px, py);
}

void Matrix::setRotate(float degrees) {
    const float radians = degrees * 0.017453292f;
    setSinCos(sinf(radians), cosf(radians));
}

// The offsets -kx * py and -ky * px undo the shift the skew gives the pivot, so (px, py) maps to
// itself.
void Matrix::setSkew(float kx, float ky, float px, float py) {
    const float values[9] = {1, kx, -kx * py, ky, 1, -ky * px, 0, 0, 1};
    memcpy(mValues, values, sizeof(mValues));
    mTypeMask = TYPE_UNKNOWN | TYPE_ONLY_PERSPECTIVE_VALID;
}

void Matrix::setSkew(float kx, float ky) {
    const float values[9] = {1, kx, 0, ky, 1, 0, 0, 0, 1};
    memcpy(mValues, values, sizeof(mValues));
    mTypeMask = TYPE_UNKNOWN | TYPE_ONLY_PERSPECTIVE_VALID;
}

// Stores a * b, which applies b first and a second. Either argument may be this matrix, as
// preConcat and postConcat pass it: the product is gathered in r and copied into mValues at the
// end.
void Matrix::setConcat(const Matrix& a, const Matrix& b) {
    const uint32_t aType = a.getType();
    const uint32_t bType = b.getType();
    if (aType == 0) {
        *this = b;
        return;
    }
    if (bType == 0) {
        *this = a;
        return;
    }
    const float* x = a.mValues;
    const float* y = b.mValues;
    float r[9];
    uint32_t mask;
    // A perspective bit on either side needs the full 3x3 product. The result's type is left
    // unknown because two such matrices can cancel each other.
    if ((aType | bType) & TYPE_PERSPECTIVE) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                float v = x[3 * i] * y[j];
                v = fmaf(x[3 * i + 1], y[3 + j], v);
                r[3 * i + j] = fmaf(x[3 * i + 2], y[6 + j], v);
            }
        }
        mask = TYPE_UNKNOWN;
    } else if ((aType | bType) & TYPE_AFFINE) {
        for (int row = 0; row < 2; ++row) {
            // Sums the products in double before narrowing, which limits the rounding error when
            // the two terms nearly cancel. The third row is not multiplied, as both inputs have 0,
            // 0, 1 there.
            const double p = x[3 * row];
            const double q = x[3 * row + 1];
            r[3 * row]     = (float)(p * y[0] + q * y[3]);
            r[3 * row + 1] = (float)(p * y[1] + q * y[4]);
            r[3 * row + 2] = (float)(p * y[2] + q * y[5]) + x[3 * row + 2];
        }
        r[6] = 0, r[7] = 0, r[8] = 1;
        mask = TYPE_UNKNOWN | TYPE_ONLY_PERSPECTIVE_VALID;
    } else {
        // Without skew the axes are independent. For a: 2x + 3 and b: 4x + 5 the result is 2(4x +
        // 5) + 3 = 8x + 13, so sx = 8 and tx = 5 * 2 + 3 = 13.
        const float sx = x[SCALE_X] * y[SCALE_X];
        const float sy = x[SCALE_Y] * y[SCALE_Y];
        const float tx = fmaf(y[TRANS_X], x[SCALE_X], x[TRANS_X]);
        const float ty = fmaf(y[TRANS_Y], x[SCALE_Y], x[TRANS_Y]);
        const float values[9] = {sx, 0, tx, 0, sy, ty, 0, 0, 1};
        memcpy(r, values, sizeof(r));
        mask = TYPE_RECT_STAYS_RECT;
        if (!isZero(tx) || !isZero(ty)) {
            mask |= TYPE_TRANSLATE;
        }
        if (sx != 1.0f || sy != 1.0f) {
            mask |= TYPE_SCALE;
        }
    }
    memcpy(mValues, r, sizeof(r));
    mTypeMask = mask;
}

// Makes other act before the current transform. An identity is skipped, which also leaves the mask
// untouched.
void Matrix::preConcat(const Matrix& other) {
    if (other.getType() != 0) {
        setConcat(*this, other);
    }
}

// Makes other act after the current transform, so it also changes the existing translation.
void Matrix::postConcat(const Matrix& other) {
    if (other.getType() != 0) {
        setConcat(other, *this);
    }
}

// Moves the input by (dx, dy) before the current transform acts. Perspective needs the full
// product, because the shift then alters the third row's last value as well.
void Matrix::preTranslate(float dx, float dy) {
    const uint32_t mask = getType();
    if (mask & TYPE_PERSPECTIVE) {
        if (isZero(dx) && isZero(dy)) {
            return;
        }
        Matrix m;
        m.setTranslate(dx, dy);
        preConcat(m);
        return;
    }
    float* v = mValues;
    if (mask & (TYPE_SCALE | TYPE_AFFINE)) {
        // The shift passes through the linear part first: with a scale of 2, a dx of 5 adds 10 to
        // the translation. The linear part itself stays the same.
        v[TRANS_X] += fmaf(v[SKEW_X], dy, v[SCALE_X] * dx);
        v[TRANS_Y] += fmaf(v[SKEW_Y], dx, v[SCALE_Y] * dy);
    } else {
        v[TRANS_X] += dx;
        v[TRANS_Y] += dy;
    }
    // Tests the sums, not dx and dy, since a shift can cancel the translation already there: 5
    // plus -5 clears the bit.
    if (isZero(v[TRANS_X]) && isZero(v[TRANS_Y])) {
        mTypeMask &= ~(uint32_t)TYPE_TRANSLATE;
    } else {
        mTypeMask |= TYPE_TRANSLATE;
    }
}

void Matrix::postTranslate(float dx, float dy) {
    if (isZero(dx) && isZero(dy)) {
        return;
    }
    Matrix m;
    m.setTranslate(dx, dy);
    postConcat(m);
}

// Multiplies the first two columns in place and leaves the translation column alone: x + 10 with
// sx = 2 becomes 2x + 10, whereas postScale would give 2x + 20.
void Matrix::preScale(float sx, float sy) {
    if (sx == 1.0f && sy == 1.0f) {
        return;
    }
    const uint32_t mask = getType();
    mValues[0] *= sx, mValues[3] *= sx, mValues[6] *= sx;
    mValues[1] *= sy, mValues[4] *= sy, mValues[7] *= sy;
    // Factors can multiply back to 1, as 2 and 0.5 do, and then the scale bit is dropped. With
    // skew or perspective it stays set, matching what computeTypeMask reports for them.
    if ((mask & (TYPE_AFFINE | TYPE_PERSPECTIVE)) || mValues[SCALE_X] != 1.0f || mValues[SCALE_Y] != 1.0f) {
        mTypeMask |= TYPE_SCALE;
    } else {
        mTypeMask &= ~(uint32_t)TYPE_SCALE;
    }
}

void Matrix::preScale(float sx, float sy, float px, float py) {
    if (sx == 1.0f && sy == 1.0f) {
        return;
    }
    Matrix m;
    m.setScale(sx, sy, px, py);
    preConcat(m);
}

// Scales the output about (px, py), a pivot given in the coordinates the current transform
// produces; the preScale overload takes its pivot in input coordinates.
void Matrix::postScale(float sx, float sy, float px, float py) {
    if (sx == 1.0f && sy == 1.0f) {
        return;
    }
    Matrix m;
    m.setScale(sx, sy, px, py);
    postConcat(m);
}

void Matrix::postScale(float sx, float sy) {
    if (sx == 1.0f && sy == 1.0f) {
        return;
    }
    Matrix m;
    m.setScale(sx, sy);
    postConcat(m);
}

// Divides the output by whole numbers through scaling the two upper rows, translation included. A
// zero divisor returns false before a value changes.
bool Matrix::postIDiv(int divx, int divy) {
    if (divx == 0 || divy == 0) {
        return false;
    }
    const float invX = 1.0f / (float)divx;
    const float invY = 1.0f / (float)divy;
    mValues[0] *= invX, mValues[1] *= invX, mValues[2] *= invX;
    mValues[3] *= invY, mValues[4] *= invY, mValues[5] *= invY;
    // Dividing can turn a scale of 2 into 1 or shrink a small entry to zero, so the type has to be
    // derived again.
    mTypeMask = TYPE_UNKNOWN;
    return true;
}

void Matrix::preRotate(float degrees, float px, float py) {
    Matrix m;
    m.setRotate(degrees, px, py);
    preConcat(m);
}

void Matrix::preRotate(float degrees) {
    Matrix m;
    m.setRotate(degrees);
    preConcat(m);
}

void Matrix::postRotate(float degrees, float px, float py) {
    Matrix m;
    m.setRotate(degrees, px, py);
    postConcat(m);
}

void Matrix::postRotate(float degrees) {
    Matrix m;
    m.setRotate(degrees);
    postConcat(m);
}

void Matrix::preSkew(float kx, float ky, float px, float py) {
    Matrix m;
    m.setSkew(kx, ky, px, py);
    preConcat(m);
}

void Matrix::preSkew(float kx, float ky) {
    // Zero factors make an identity, so the product is skipped.
    if (isZero(kx) && isZero(ky)) {
        return;
    }
    Matrix m;
    m.setSkew(kx, ky);
    preConcat(m);
}

void Matrix::postSkew(float kx, float ky, float px, float py) {
    Matrix m;
    m.setSkew(kx, ky, px, py);
    postConcat(m);
}

void Matrix::postSkew(float kx, float ky) {
    if (isZero(kx) && isZero(ky)) {
        return;
    }
    Matrix m;
    m.setSkew(kx, ky);
    postConcat(m);
}

// Inverts by cofactors: the transposed cofactor matrix times the reciprocal of the determinant.
// The caller supplies invDet and must have ruled out a singular src.
void Matrix::ComputeInv(float dst[9], const float src[9], double invDet, bool isPersp) {
    if (isPersp) {
        const float cof[9] = {
            fmaf(src[4], src[8], -src[5] * src[7]), fmaf(src[2], src[7], -src[1] * src[8]),
            fmaf(src[1], src[5], -src[2] * src[4]), fmaf(src[5], src[6], -src[3] * src[8]),
            fmaf(src[0], src[8], -src[2] * src[6]), fmaf(src[2], src[3], -src[0] * src[5]),
            fmaf(src[3], src[7], -src[4] * src[6]), fmaf(src[1], src[6], -src[0] * src[7]),
            fmaf(src[0], src[4], -src[1] * src[3]),
        };
        for (int i = 0; i < 9; ++i) {
            dst[i] = (float)(cof[i] * invDet);
        }
        return;
    }
    // Without perspective the last row is fixed and six values remain. This branch writes dst
    // while still reading src, so the two must be different arrays: dst[4] needs src[0] after
    // dst[0] is stored.
    const double d2 = (double)src[1] * src[5] - (double)src[2] * src[4];
    const double d5 = (double)src[2] * src[3] - (double)src[0] * src[5];
    dst[0] = (float)(src[4] * invDet);
    dst[1] = (float)(-src[1] * invDet);
    dst[2] = (float)(d2 * invDet);
    dst[3] = (float)(-src[3] * invDet);
    dst[4] = (float)(src[0] * invDet);
    dst[5] = (float)(d5 * invDet);
    dst[6] = 0;
    dst[7] = 0;
    dst[8] = 1;
}

// Returns whether an inverse exists and, when inverse is not null, stores it there. A null pointer
// turns the call into a pure test. The target may be this matrix, since the new values are
// computed before they are written.
bool Matrix::invertNonIdentity(Matrix* inverse) const {
    const uint32_t mask = getType();
    const float* m = mValues;
    if (mask > (TYPE_TRANSLATE | TYPE_SCALE)) {
        const bool isPersp = (mask & TYPE_PERSPECTIVE) != 0;
        double det;
        if (isPersp) {
            det = (double)m[SCALE_X] * ((double)m[SCALE_Y] * m[PERSP_2] - (double)m[TRANS_Y] * m[PERSP_1]) +
                  (double)m[SKEW_X] * ((double)m[TRANS_Y] * m[PERSP_0] - (double)m[SKEW_Y] * m[PERSP_2]) +
                  (double)m[TRANS_X] * ((double)m[SKEW_Y] * m[PERSP_1] - (double)m[SCALE_Y] * m[PERSP_0]);
        } else {
            // With a third row of 0, 0, 1 the 3x3 determinant reduces to that of the upper-left
            // 2x2 block.
            det = (double)m[SCALE_X] * m[SCALE_Y] - (double)m[SKEW_X] * m[SKEW_Y];
        }
        // A NaN determinant is as singular as a zero one.
        if (!(det != 0.0) || isnan(det)) {
            return false;
        }
        const double invDet = 1.0 / det;
        // An infinite determinant has a reciprocal of 0, which would produce a useless inverse, so
        // it is refused as well.
        if (invDet == 0.0) {
            return false;
        }
        if (inverse == nullptr) {
            return true;
        }
        float result[9];
        ComputeInv(result, m, invDet, isPersp);
        const uint32_t ownMask = mTypeMask;
        memcpy(inverse->mValues, result, sizeof(result));
        inverse->mTypeMask = ownMask;
        return true;
    }
    if (mask & TYPE_SCALE) {
        if (isZero(m[SCALE_X]) || isZero(m[SCALE_Y])) {
            return false;
        }
        if (inverse == nullptr) {
            return true;
        }
        const float invX = 1.0f / m[SCALE_X];
        const float invY = 1.0f / m[SCALE_Y];
        // Solving x' = sx * x + tx for x gives x'/sx - tx/sx: with sx = 2 and tx = 6 the inverse
        // has scale 0.5 and translation -3.
        const float tx = -(invX * m[TRANS_X]);
        const float ty = -(invY * m[TRANS_Y]);
        inverse->setScaleTranslate(invX, invY, tx, ty);
        inverse->mTypeMask = (mask & kLowBits) | TYPE_RECT_STAYS_RECT;
        return true;
    }
    if (inverse == nullptr) {
        return true;
    }
    if (mask & TYPE_TRANSLATE) {
        const float tx = -m[TRANS_X];
        const float ty = -m[TRANS_Y];
        inverse->setScaleTranslate(1, 1, tx, ty);
        inverse->mTypeMask = TYPE_RECT_STAYS_RECT | TYPE_TRANSLATE;
    } else {
        inverse->reset();
    }
    return true;
}

// Builds the scale and translation that carry src onto dst. An empty src offers no size to divide
// by, so the matrix becomes identity and the call returns false.
bool Matrix::setRectToRect(const Rect& src, const Rect& dst, ScaleToFit fit) {
    if (src.isEmpty()) {
        reset();
        return false;
    }
    // An empty target is accepted: the zero scales send points to the origin, and the call still
    // returns true.
    if (dst.isEmpty()) {
        const float values[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
        memcpy(mValues, values, sizeof(mValues));
        mTypeMask = TYPE_SCALE | TYPE_RECT_STAYS_RECT;
        return true;
    }
    float sx = dst.width() / src.width();
    float sy = dst.height() / src.height();
    bool xLarger = false;
    if (fit != FILL) {
        // To keep the aspect ratio both axes take the smaller scale. xLarger records that the
        // width had the larger one and so ends up with unused room.
        if (sx > sy) {
            xLarger = true;
            sx      = sy;
        } else {
            sy = sx;
        }
    }
    float tx = fmaf(-src.mLeft, sx, dst.mLeft);
    float ty = fmaf(-src.mTop, sy, dst.mTop);
    if (fit == CENTER || fit == END) {
        // The room left on the axis that does not fill dst; CENTER shifts by half of it, END by
        // the whole. Fitting 100 x 50 into 200 x 200 gives scales 2 and 4, so both become 2, the
        // height leaves 200 - 100 = 100, and CENTER adds 50 to ty.
        float slack = xLarger ? dst.width() - sx * src.width() : dst.height() - sy * src.height();
        if (fit == CENTER) {
            slack = slack * 0.5f;
        }
        if (xLarger) {
            tx += slack;
        } else {
            ty += slack;
        }
    }
    setScaleTranslate(sx, sy, tx, ty);
    uint32_t mask = TYPE_RECT_STAYS_RECT;
    if (!isZero(tx) || !isZero(ty)) {
        mask |= TYPE_TRANSLATE;
    }
    if (sx != 1.0f || sy != 1.0f) {
        mask |= TYPE_SCALE;
    }
    mTypeMask = mask;
    return true;
}

// Maps (0, 0) to p[0] and (0, 1) to p[1]. The first column is the second turned by a right angle
// with the same length, so two points fix a rotation with uniform scale and no skew.
bool Matrix::Poly2Proc(const Point p[], Matrix* out) {
    const float dx = p[1].mX - p[0].mX;
    const float dy = p[1].mY - p[0].mY;
    const float values[9] = {dy, dx, p[0].mX, -dx, dy, p[0].mY, 0, 0, 1};
    out->set9(values);
    return true;
}

// Maps (0, 0) to p[0], (0, 1) to p[1] and (1, 0) to p[2]; the columns are the edges leaving p[0].
bool Matrix::Poly3Proc(const Point p[], Matrix* out) {
    const float values[9] = {p[2].mX - p[0].mX, p[1].mX - p[0].mX, p[0].mX,
                             p[2].mY - p[0].mY, p[1].mY - p[0].mY, p[0].mY, 0, 0, 1};
    out->set9(values);
    return true;
}

// Maps the unit square's corners (0, 0), (0, 1), (1, 1), (1, 0) to p[0] through p[3]. The
// perspective terms r and o come from two linear equations that place (1, 1) on p[2]; for a
// parallelogram both are 0 and the result is affine.
bool Matrix::Poly4Proc(const Point p[], Matrix* out) {
    const float x0 = p[2].mX - p[3].mX;
    const float y0 = p[2].mY - p[3].mY;
    const float x1 = p[2].mX - p[1].mX;
    const float y1 = p[2].mY - p[1].mY;
    float m, o;
    // Eliminates one unknown by dividing by the larger component of the edge from p[3] to p[2], so
    // a horizontal or vertical edge causes no division by zero. The edge from p[1] is handled the
    // same way below.
    if (fabsf(x0) <= fabsf(y0)) {
        m = x1 - x0 * y1 / y0;
        o = (p[1].mX - p[0].mX) + x0 * (p[0].mY - p[1].mY) / y0;
    } else {
        m = y0 * x1 / x0 - y1;
        o = (p[0].mY - p[1].mY) + y0 * (p[1].mX - p[0].mX) / x0;
    }
    // Coincident points divide 0 by 0: as degenerate as collinear ones.
    if (m * m == 0.0f || !isfinite(m * m)) {
        return false;
    }
    float n, r;
    if (fabsf(x1) <= fabsf(y1)) {
        n = y0 * x1 / y1 - x0;
        r = (p[0].mX - p[3].mX + (p[3].mY - p[0].mY) * x1 / y1) / n;
    } else {
        n = y0 - x0 * y1 / x1;
        r = (p[3].mY - p[0].mY - (p[3].mX - p[0].mX) * y1 / x1) / n;
    }
    if (n * n == 0.0f || !isfinite(n * n)) {
        return false;
    }
    // Divided only now, after m has passed the degeneracy test.
    o = o / m;
    const float values[9] = {fmaf(p[3].mX, r + 1.0f, -p[0].mX), fmaf(p[1].mX, o + 1.0f, -p[0].mX), p[0].mX,
                             fmaf(p[3].mY, r + 1.0f, -p[0].mY), fmaf(p[1].mY, o + 1.0f, -p[0].mY), p[0].mY,
                             r,                                 o,                                 1};
    out->set9(values);
    return true;
}

// Finds the transform taking count source points to their targets. One point gives a translation,
// two add rotation and uniform scale, three give an affine map and four a perspective one. A false
// return leaves this matrix unchanged.
bool Matrix::setPolyToPoly(const Point src[], const Point dst[], int count) {
    if (count < 0 || count > 4) {
        KVX_ERROR("---::setPolyToPoly count out of range %d\n", count);
        return false;
    }
    if (count == 0) {
        reset();
        return true;
    }
    if (count == 1) {
        setTranslate(dst[0].mX - src[0].mX, dst[0].mY - src[0].mY);
        return true;
    }
    typedef bool (*PolyProc)(const Point[], Matrix*);
    const PolyProc procs[] = {Poly2Proc, Poly3Proc, Poly4Proc};
    // The table starts at two points, hence the offset; counts 0 and 1 have returned by now.
    const PolyProc proc = procs[count - 2];
    Matrix srcMatrix, dstMatrix;
    if (!proc(src, &srcMatrix)) {
        return false;
    }
    Matrix inverse;
    // Source points that already sit on the reference positions yield an identity, which needs no
    // inversion and is copied as it is.
    if (srcMatrix.getType() == 0) {
        inverse = srcMatrix;
    } else if (!srcMatrix.invertNonIdentity(&inverse)) {
        return false;
    }
    if (!proc(dst, &dstMatrix)) {
        return false;
    }
    // The inverse takes the source points back to the shared reference positions, and dstMatrix
    // carries those on to the targets. Both must come from the same proc, or the reference
    // positions would differ.
    setConcat(dstMatrix, inverse);
    return true;
}

void Matrix::mapRectScaleTranslate(Rect* dst, const Rect& src) const {
    const float* m = mValues;
    const float l = fmaf(src.mLeft, m[SCALE_X], m[TRANS_X]);
    const float r = fmaf(src.mRight, m[SCALE_X], m[TRANS_X]);
    const float t = fmaf(src.mTop, m[SCALE_Y], m[TRANS_Y]);
    const float b = fmaf(src.mBottom, m[SCALE_Y], m[TRANS_Y]);
    // A negative scale swaps the sides, so they are sorted: left 2 and right 5 under a scale of -1
    // become -2 and -5, stored as -5 and -2. Since the edges are computed first, dst may be the
    // same rect as src.
    dst->mLeft   = l < r ? l : r;
    dst->mRight  = l < r ? r : l;
    dst->mTop    = t < b ? t : b;
    dst->mBottom = t < b ? b : t;
}

// Handles translation and scale. With skew or perspective it returns false and leaves dst
// unwritten, even for a quarter turn that would keep the rect axis-aligned.
bool Matrix::mapRect(Rect* dst, const Rect& src) const {
    const uint32_t mask = getType();
    if (mask & (TYPE_AFFINE | TYPE_PERSPECTIVE)) {
        return false;
    }
    if (mask & TYPE_SCALE) {
        mapRectScaleTranslate(dst, src);
        return true;
    }
    const float l = src.mLeft + mValues[TRANS_X];
    const float r = src.mRight + mValues[TRANS_X];
    const float t = src.mTop + mValues[TRANS_Y];
    const float b = src.mBottom + mValues[TRANS_Y];
    dst->mLeft   = l < r ? l : r;
    dst->mRight  = l < r ? r : l;
    dst->mTop    = t < b ? t : b;
    dst->mBottom = t < b ? b : t;
    return true;
}

// Point mappers, chosen by the low four bits of the mask.

void Matrix::Identity_xy(const Matrix&, float x, float y, Point* pt) {
    pt->set(x, y);
}

void Matrix::Trans_xy(const Matrix& m, float x, float y, Point* pt) {
    pt->set(x + m.mValues[TRANS_X], y + m.mValues[TRANS_Y]);
}

void Matrix::Scale_xy(const Matrix& m, float x, float y, Point* pt) {
    pt->set(x * m.mValues[SCALE_X], y * m.mValues[SCALE_Y]);
}

// Each axis uses one fused multiply-add, with a single rounding.
void Matrix::ScaleTrans_xy(const Matrix& m, float x, float y, Point* pt) {
    pt->set(fmaf(x, m.mValues[SCALE_X], m.mValues[TRANS_X]), fmaf(y, m.mValues[SCALE_Y], m.mValues[TRANS_Y]));
}

// The innermost fused step adds the translation to the x term, then the y term follows; regrouping
// the sum could change the last bits of a result.
static inline void affinePoint(const float* v, float x, float y, Point* pt) {
    const float rx = fmaf(v[Matrix::SKEW_X], y, fmaf(v[Matrix::SCALE_X], x, v[Matrix::TRANS_X]));
    const float ry = fmaf(v[Matrix::SCALE_Y], y, fmaf(v[Matrix::SKEW_Y], x, v[Matrix::TRANS_Y]));
    pt->set(rx, ry);
}

void Matrix::Rot_xy(const Matrix& m, float x, float y, Point* pt) {
    affinePoint(m.mValues, x, y, pt);
}

void Matrix::RotTrans_xy(const Matrix& m, float x, float y, Point* pt) {
    affinePoint(m.mValues, x, y, pt);
}

// Shared by the single-point and array mappers, which pass in w, the third row applied to the
// point. For w = 0 the division is skipped and finite coordinates come out as 0.
static inline void perspectivePoint(const float* v, float w, float x, float y, Point* pt) {
    if (w != 0.0f) {
        w = 1.0f / w;
    }
    const float nx = fmaf(v[Matrix::SKEW_X], y, fmaf(v[Matrix::SCALE_X], x, v[Matrix::TRANS_X]));
    const float ny = fmaf(v[Matrix::SCALE_Y], y, fmaf(v[Matrix::SKEW_Y], x, v[Matrix::TRANS_Y]));
    pt->set(w * nx, w * ny);
}

void Matrix::Persp_xy(const Matrix& m, float x, float y, Point* pt) {
    const float* v = m.mValues;
    // Persp_pts nests fused steps for the same sum, so the last bits of the two mappers can
    // differ.
    const float w = (v[PERSP_1] * y + v[PERSP_0] * x) + v[PERSP_2];
    perspectivePoint(v, w, x, y, pt);
}

void Matrix::Identity_pts(const Matrix&, Point dst[], const Point src[], int count) {
    // The arrays may overlap, hence memmove. The count test matters because a negative count would
    // become a huge size in the multiplication.
    if (dst != src && count > 0) {
        memmove(dst, src, count * sizeof(Point));
    }
}

void Matrix::Trans_pts(const Matrix& m, Point dst[], const Point src[], int count) {
    const float tx = m.mValues[TRANS_X];
    const float ty = m.mValues[TRANS_Y];
    for (int i = 0; i < count; ++i) {
        dst[i].set(src[i].mX + tx, src[i].mY + ty);
    }
}

// Serves scales with and without translation: where the translate bit is clear, the added values
// are zero.
void Matrix::Scale_pts(const Matrix& m, Point dst[], const Point src[], int count) {
    const float* v = m.mValues;
    for (int i = 0; i < count; ++i) {
        dst[i].set(fmaf(src[i].mX, v[SCALE_X], v[TRANS_X]), fmaf(src[i].mY, v[SCALE_Y], v[TRANS_Y]));
    }
}

// Reads a point before writing its result, so dst may equal src. With partly overlapping arrays, a
// dst that starts later would overwrite points still to be read.
void Matrix::Affine_vpts(const Matrix& m, Point dst[], const Point src[], int count) {
    for (int i = 0; i < count; ++i) {
        const Point p = src[i];
        affinePoint(m.mValues, p.mX, p.mY, &dst[i]);
    }
}

void Matrix::Persp_pts(const Matrix& m, Point dst[], const Point src[], int count) {
    const float* v = m.mValues;
    for (int i = 0; i < count; ++i) {
        const Point p = src[i];
        const float w = fmaf(v[PERSP_1], p.mY, fmaf(v[PERSP_0], p.mX, v[PERSP_2]));
        perspectivePoint(v, w, p.mX, p.mY, &dst[i]);
    }
}

// The index adds 1 for translate, 2 for scale, 4 for affine and 8 for perspective, so 3 picks
// ScaleTrans_xy. The scale bit makes no difference once affine is set, and from 8 upwards the
// lower bits make none.
const Matrix::MapXYProc Matrix::gMapXYProcs[16] = {
    Identity_xy, Trans_xy, Scale_xy, ScaleTrans_xy, Rot_xy,   RotTrans_xy, Rot_xy,   RotTrans_xy,
    Persp_xy,    Persp_xy, Persp_xy, Persp_xy,      Persp_xy, Persp_xy,    Persp_xy, Persp_xy,
};

// Same index as gMapXYProcs, so an entry moved in one table has to move in the other.
const Matrix::MapPtsProc Matrix::gMapPtsProcs[16] = {
    Identity_pts, Trans_pts, Scale_pts, Scale_pts, Affine_vpts, Affine_vpts, Affine_vpts, Affine_vpts,
    Persp_pts,    Persp_pts, Persp_pts, Persp_pts, Persp_pts,   Persp_pts,   Persp_pts,   Persp_pts,
};

} // namespace CV
} // namespace VostraKVX
