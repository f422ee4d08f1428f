/*
 * Keeps a 3 x 3 transform together with a cached mask of its kind, and uses the mask to pick the
 * routine that maps points. Writing a value through set marks the mask unknown; getType recomputes
 * it on the next request, and mapPoints and mapXY use the result as a table index. Values and mask
 * must therefore change together, or points go through a routine meant for another kind of matrix.
 */
#ifndef VOSTRAKVX_MATRIX_HPP
#define VOSTRAKVX_MATRIX_HPP

#include <stdint.h>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {
namespace CV {

struct Point {
    float mX;
    float mY;
    void set(float x, float y) {
        mX = x;
        mY = y;
    }
};

struct Rect {
    float mLeft;
    float mTop;
    float mRight;
    float mBottom;
    // Written as a negation so that a NaN edge also counts as empty, as do zero and negative
    // sizes: left 2 and right 2 is empty.
    bool isEmpty() const {
        return !(mLeft < mRight && mTop < mBottom);
    }
    // Negative when the edges are reversed: left 5 and right 2 give -3.
    float width() const {
        return mRight - mLeft;
    }
    float height() const {
        return mBottom - mTop;
    }
    // Stores the edges as given, without sorting them.
    static Rect MakeLTRB(float l, float t, float r, float b) {
        return Rect{l, t, r, b};
    }
};

// A 3 x 3 matrix of 2-D affine and perspective transforms, row-major, with a
// mask recording what kind of transform the values make up.
class KVX_PUBLIC Matrix {
public:
    // The low four bits combine to describe the transform, so scale plus translate is 0x03. The
    // higher bits are flags about the matrix or the mask itself, and getType strips them.
    enum TypeMask : uint32_t {
        TYPE_IDENTITY               = 0x00,
        TYPE_TRANSLATE              = 0x01,
        TYPE_SCALE                  = 0x02,
        TYPE_AFFINE                 = 0x04,
        TYPE_PERSPECTIVE            = 0x08,
        TYPE_RECT_STAYS_RECT        = 0x10,
        TYPE_ONLY_PERSPECTIVE_VALID = 0x40,
        TYPE_UNKNOWN                = 0x80,
    };
    enum ScaleToFit : int {
        FILL   = 0,
        START  = 1,
        CENTER = 2,
        END    = 3,
    };
    // Each index is row x 3 + column: TRANS_Y is row 1, column 2, hence 5.
    enum Index : int {
        SCALE_X = 0,
        SKEW_X  = 1,
        TRANS_X = 2,
        SKEW_Y  = 3,
        SCALE_Y = 4,
        TRANS_Y = 5,
        PERSP_0 = 6,
        PERSP_1 = 7,
        PERSP_2 = 8,
    };

    typedef void (*MapXYProc)(const Matrix& mat, float x, float y, Point* result);
    typedef void (*MapPtsProc)(const Matrix& mat, Point dst[], const Point src[], int count);

    Matrix() {
        // Neither the values nor the mask has an initialiser, so reset has to set both before
        // anything reads them.
        reset();
    }

    // The mask, recomputed first when it is unknown.
    uint32_t getType() const {
        // Later calls reuse the stored result until a write marks it unknown again.
        if (mTypeMask & TYPE_UNKNOWN) {
            mTypeMask = computeTypeMask();
        }
        // Keeps the result within 0 to 15, the range of the procedure tables: a stored 0x13 is
        // returned as 0x03.
        return mTypeMask & 0xF;
    }
    bool isIdentity() const {
        return getType() == 0;
    }
    // The index is not checked; it must lie within 0 to 8.
    float get(int index) const {
        return mValues[index];
    }
    float operator[](int index) const {
        return mValues[index];
    }
    // Any single value written makes the mask unknown.
    void set(int index, float value) {
        mValues[index] = value;
        // Replaces the whole mask instead of adding a bit, since none of the old kind bits can be
        // relied on after the write: 0x13 becomes 0x80.
        mTypeMask      = TYPE_UNKNOWN;
    }
    float getScaleX() const {
        return mValues[SCALE_X];
    }
    float getScaleY() const {
        return mValues[SCALE_Y];
    }
    float getSkewX() const {
        return mValues[SKEW_X];
    }
    float getSkewY() const {
        return mValues[SKEW_Y];
    }
    float getTranslateX() const {
        return mValues[TRANS_X];
    }
    float getTranslateY() const {
        return mValues[TRANS_Y];
    }
    void get9(float buffer[9]) const;
    // The stored mask bits as they stand (tests and the engine's mask handling).
    uint32_t rawTypeMask() const {
        // Unlike getType, this recomputes nothing, so TYPE_UNKNOWN and the other high bits can
        // appear in the result.
        return mTypeMask;
    }

    void reset();
    void set9(const float values[9]);
    void setAffine(const float affine[6]);
    bool asAffine(float affine[6]) const;
    static void SetAffineIdentity(float affine[6]);

    void setTranslate(float dx, float dy);
    void setScale(float sx, float sy, float px, float py);
    void setScale(float sx, float sy);
    void setRotate(float degrees, float px, float py);
    void setRotate(float degrees);
    void setSinCos(float sinValue, float cosValue, float px, float py);
    void setSinCos(float sinValue, float cosValue);
    void setSkew(float kx, float ky, float px, float py);
    void setSkew(float kx, float ky);
    void setConcat(const Matrix& a, const Matrix& b);

    void preTranslate(float dx, float dy);
    void preScale(float sx, float sy, float px, float py);
    void preScale(float sx, float sy);
    void preRotate(float degrees, float px, float py);
    void preRotate(float degrees);
    void preSkew(float kx, float ky, float px, float py);
    void preSkew(float kx, float ky);
    void preConcat(const Matrix& other);

    void postTranslate(float dx, float dy);
    void postScale(float sx, float sy, float px, float py);
    void postScale(float sx, float sy);
    bool postIDiv(int divx, int divy);
    void postRotate(float degrees, float px, float py);
    void postRotate(float degrees);
    void postSkew(float kx, float ky, float px, float py);
    void postSkew(float kx, float ky);
    void postConcat(const Matrix& other);

    bool setRectToRect(const Rect& src, const Rect& dst, ScaleToFit fit);
    bool setPolyToPoly(const Point src[], const Point dst[], int count);
    // False for a singular matrix; `inverse` is then left as it was.
    bool invertNonIdentity(Matrix* inverse) const;

    bool mapRect(Rect* dst, const Rect& src) const;
    void mapRectScaleTranslate(Rect* dst, const Rect& src) const;
    // The kind is looked up once for the whole array, while mapXY looks it up for each point. The
    // count is passed on unchecked.
    void mapPoints(Point dst[], const Point src[], int count) const {
        gMapPtsProcs[getType()](*this, dst, src, count);
    }
    void mapXY(float x, float y, Point* result) const {
        gMapXYProcs[getType()](*this, x, y, result);
    }

    uint32_t computeTypeMask() const;
    uint32_t computePerspectiveTypeMask() const;

    static void ComputeInv(float dst[9], const float src[9], double invDet, bool isPersp);
    static bool Poly2Proc(const Point pts[], Matrix* out);
    static bool Poly3Proc(const Point pts[], Matrix* out);
    static bool Poly4Proc(const Point pts[], Matrix* out);

    // These share the MapXYProc signature and take the matrix as an argument because they are
    // static, which lets plain function pointers to them sit in a table.
    static void Identity_xy(const Matrix& m, float x, float y, Point* pt);
    static void Trans_xy(const Matrix& m, float x, float y, Point* pt);
    static void Scale_xy(const Matrix& m, float x, float y, Point* pt);
    static void ScaleTrans_xy(const Matrix& m, float x, float y, Point* pt);
    static void Rot_xy(const Matrix& m, float x, float y, Point* pt);
    static void RotTrans_xy(const Matrix& m, float x, float y, Point* pt);
    static void Persp_xy(const Matrix& m, float x, float y, Point* pt);

    // The array counterparts, matching MapPtsProc: destination first, then source and count.
    static void Identity_pts(const Matrix& m, Point dst[], const Point src[], int count);
    static void Trans_pts(const Matrix& m, Point dst[], const Point src[], int count);
    static void Scale_pts(const Matrix& m, Point dst[], const Point src[], int count);
    static void Affine_vpts(const Matrix& m, Point dst[], const Point src[], int count);
    static void Persp_pts(const Matrix& m, Point dst[], const Point src[], int count);

    // Indexed by the low four bits of the mask.
    static const MapXYProc gMapXYProcs[16];
    // getType can return any value from 0 to 15 and the entry is called without a null test, so
    // each of the 16 slots needs a routine.
    static const MapPtsProc gMapPtsProcs[16];

private:
    // Stores the mask without comparing it with the values. Unless it includes TYPE_UNKNOWN,
    // getType will go on returning its low bits, so the caller must already know the kind.
    void setTypeMask(uint32_t mask) {
        mTypeMask = mask;
    }
    void setScaleTranslate(float sx, float sy, float tx, float ty);

    // Code that writes here directly must also update mTypeMask, as set does.
    float mValues[9];
    // Mutable because getType is const yet stores the recomputed mask; even a const call such as
    // mapXY can therefore write to the object.
    mutable uint32_t mTypeMask;

    friend KVX_PUBLIC bool operator==(const Matrix& a, const Matrix& b);
};

// The nine values compare equal as floats; the masks are ignored.
KVX_PUBLIC bool operator==(const Matrix& a, const Matrix& b);
// With float comparison, a matrix holding a NaN differs even from itself, while 0.0 and -0.0 count
// as equal.
inline bool operator!=(const Matrix& a, const Matrix& b) {
    return !(a == b);
}

} // namespace CV
} // namespace VostraKVX

#endif
