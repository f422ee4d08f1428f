/*
 * Computes output shapes, types and formats for the tensor array operators and maintains the
 * record that describes an array: its element count, its flags and its list of element shapes.
 * TensorArray creates the record; write, scatter, split, insert and erase copy it from the array
 * input to the output, edit the copy and finish with setTensorArrayHandleShape, which turns it
 * into a one-dimensional extent. Read, gather and concat derive an ordinary output shape from it.
 * The record travels with the array input, so the handle input is not consulted. With
 * sameElementShape set, one listed shape can stand for every element.
 */
#include <limits.h>
#include <stdio.h>
#include <memory>
#include <vector>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

// A record that would list more element shapes than this is refused: indexes
// and lengths come from tensor contents and must not grow the list unbounded.
constexpr int kMaxArrayShapes = 1 << 20;

// Extents in dimension order. An empty Shape is a zero-dimensional element, for which shapeSize
// returns 1, the product of no factors.
typedef std::vector<int> Shape;

// The array operators' parameter, with the schema defaults when it is absent.
struct ArrayParam {
    bool dynamicSize                              = false;
    bool identicalElementShapes                   = false;
    // Points into the op's own parameter data, so an ArrayParam must not outlive the op it was
    // built from.
    const flatbuffers::Vector<int32_t>* elementShape = nullptr;
    int dataType                                  = DataType_FLOAT;
    int axis                                      = 0;
    bool keepDims                                 = true;
    bool newAxis                                  = false;

    // When the parameter is absent the early return leaves the member initialisers in force, so
    // callers need no test of their own.
    explicit ArrayParam(const Op* op) {
        auto param = op->param_as_TensorArrayParam();
        if (param == nullptr) {
            return;
        }
        dynamicSize            = param->dynamicSize();
        identicalElementShapes = param->identicalElementShapes();
        elementShape           = param->elementShape();
        dataType               = (int)param->dataType();
        axis                   = param->axis();
        keepDims               = param->keepDims();
        newAxis                = param->newAxis();
    }
    // An empty list counts as no shape given, the same as a null pointer.
    bool hasElementShape() const {
        return elementShape != nullptr && elementShape->size() > 0;
    }
};

// Element `index` of a host tensor read as int32; false when the memory does not hold it.
bool readInt(const Tensor* tensor, int64_t index, int* value) {
    auto host = tensor->host<int32_t>();
    int bytes = tensor->size();
    // size() is in bytes: 12 bytes hold indexes 0 to 2, and index 3 is refused. The cast keeps the
    // division signed.
    if (host == nullptr || index < 0 || bytes < 0 || index >= bytes / (int)sizeof(int32_t)) {
        return false;
    }
    *value = host[index];
    return true;
}

// Elements of one stored shape, or -1 when they do not fit in an int.
int64_t shapeSize(const Shape& shape) {
    int64_t size = 1;
    // Zeros are looked for first so that {70000, 70000, 0} counts as 0 elements; multiplying in
    // order would pass INT_MAX at the second extent and return -1.
    for (int e : shape) {
        if (e == 0) {
            return 0;
        }
    }
    for (int e : shape) {
        size *= e;
        if (size > INT_MAX) {
            return -1;
        }
    }
    return size;
}

Shape shapeOf(const Tensor* tensor) {
    return tensor->shape();
}

// Writes the extents without testing the rank, so callers must keep the shape within the
// dimensions a tensor can hold.
void setOutputShape(Tensor* output, const Shape& shape) {
    auto& buffer      = output->buffer();
    buffer.dimensions = (int)shape.size();
    for (size_t i = 0; i < shape.size(); ++i) {
        buffer.dim[i].extent = shape[i];
    }
}

// The tensor's description keeps ownership of the record, and null means the tensor carries no
// array. copyTensorArrayAttribute replaces the record, so a pointer taken before it must be
// fetched again.
TensorArrayAttribute* arrayOf(const Tensor* tensor) {
    return TensorUtils::getDescribe(tensor)->tensorArray.get();
}

bool sameFormat(const Tensor* a, const Tensor* b) {
    return TensorUtils::getDescribe(a)->format == TensorUtils::getDescribe(b)->format;
}

// The value (input 2) and the array (input 3) of the members that write into an
// array (inputs handle, index or indices, value, array): false unless input 3
// is an array laid out like the value and there is an output.
bool writtenValueAndArray(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, Tensor*& value,
                          Tensor*& array) {
    if (inputs.size() < 4 || outputs.empty()) {
        return false;
    }
    value = inputs[2];
    array = inputs[3];
    // Callers depend on the record test, because copyTensorArrayAttribute dereferences the array's
    // record without checking it.
    return arrayOf(array) != nullptr && sameFormat(value, array);
}

// A negative index counts from the end of an array of `size` elements.
int fromEnd(int index, int size) {
    // With size 4, -1 gives 3 and -5 gives -1. An index too far back stays negative and one past
    // the end comes back unchanged, so callers still have to test the range.
    return index < 0 ? (int)((int64_t)index + size) : index;
}

} // namespace

// One dimension covering every element, from the array's record; false when
// the record is missing or its elements do not fit in one tensor.
static bool setTensorArrayHandleShape(Tensor* array) {
    auto attr = arrayOf(array);
    if (attr == nullptr) {
        return false;
    }
    auto& shapes   = attr->elementShapes;
    int64_t extent = 0;
    // A lone shape stands for all the elements: 3 elements of {2, 4} give 8 * 3 = 24. Both factors
    // fit in an int, so the 64-bit product cannot overflow before it is compared with INT_MAX
    // below.
    if (attr->arraySize > 1 && shapes.size() == 1) {
        int64_t size = shapeSize(shapes[0]);
        if (size < 0) {
            return false;
        }
        extent = size * attr->arraySize;
    } else {
        // Otherwise the listed shapes are added up: {2, 4} and {3, 4} give 8 + 12 = 20.
        for (auto& shape : shapes) {
            int64_t size = shapeSize(shape);
            if (size < 0) {
                return false;
            }
            extent += size;
            if (extent > INT_MAX) {
                return false;
            }
        }
        // With no shape listed, or only shapes without elements, the sum is 0 and the array is
        // given an extent of 1 instead.
        if (extent == 0) {
            extent = 1;
        }
    }
    if (extent > INT_MAX) {
        return false;
    }
    auto& buffer      = array->buffer();
    buffer.dimensions = 1;
    buffer.dim[0].extent = (int)extent;
    for (int i = 1; i < 4; ++i) {
        buffer.dim[i].extent = 1;
    }
    return true;
}

// Every producer gives its output a fresh record: two tensors never share one.
static void copyTensorArrayAttribute(const Tensor* src, Tensor* dst) {
    // The source must have a record, since it is dereferenced below. The format travels with it
    // but the data type does not, so each caller sets the type itself.
    auto srcDes    = TensorUtils::getDescribe(src);
    auto dstDes    = TensorUtils::getDescribe(dst);
    dstDes->format = srcDes->format;
    // The record is copied by value, list of shapes included, so edits made through arrayOf(dst)
    // leave the source array unchanged.
    dstDes->tensorArray = std::make_shared<TensorArrayAttribute>(*srcDes->tensorArray);
}

// Inputs: size. Outputs: handle and flow, both array tensors with equal records.
class TensorArraySizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        ArrayParam param(op);
        int size = 0;
        // The element count is read from the contents of input 0. A missing or negative count is
        // refused, while 0 is accepted and describes an array without elements.
        if (!readInt(inputs[0], 0, &size) || size < 0) {
            return false;
        }
        Shape shape;
        if (param.hasElementShape()) {
            if (param.elementShape->size() > KVX_MAX_TENSOR_DIM) {
                return false;
            }
            for (auto e : *param.elementShape) {
                // An unknown extent, given as a negative number, is stored as 0: {-1, 4} becomes
                // {0, 4}, which counts as 0 elements until another operator stores a real shape.
                shape.push_back(e < 0 ? 0 : e);
            }
        }
        for (size_t i = 0; i < outputs.size() && i < 2; ++i) {
            auto attr              = std::make_shared<TensorArrayAttribute>();
            attr->growable         = param.dynamicSize;
            attr->sameElementShape = param.identicalElementShapes;
            attr->arraySize        = size;
            // Without a shape the list stays empty, and setTensorArrayHandleShape then falls back
            // to an extent of 1.
            if (!shape.empty()) {
                attr->elementShapes.push_back(shape);
            }
            auto des         = TensorUtils::getDescribe(outputs[i]);
            des->tensorArray = attr;
            outputs[i]->setType(param.dataType);
            des->format = op->defaultFormat();
            if (!setTensorArrayHandleShape(outputs[i])) {
                return false;
            }
        }
        return true;
    }
};
// Input 0 is the one read through readInt above. The operators below that call readInt list the
// input concerned in the same way.
KVX_SHAPE_REGISTER(TensorArraySizeComputer, OpType_TensorArray, 0);

// Inputs: handle, array. Output: the element count.
class TensorArraySizeSizeComputer : public SizeComputer {
public:
    // The result is one int32 whatever the array holds. The count itself is not needed for the
    // shape, so no record is looked up.
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto output = outputs[0];
        output->setType(DataType_INT32);
        setOutputShape(output, {1});
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(inputs[1])->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(TensorArraySizeSizeComputer, OpType_TensorArraySize);

// Inputs: handle, index, array. Output: one element.
class TensorArrayReadSizeComputer : public SizeComputer {
public:
    // Takes the shape from the record: the first one listed, or the one at the index when elements
    // may differ. With no shape listed the output is zero-dimensional.
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 3 || outputs.empty()) {
            return false;
        }
        auto attr = arrayOf(inputs[2]);
        if (attr == nullptr) {
            return false;
        }
        ArrayParam param(op);
        auto& shapes = attr->elementShapes;
        Shape shape;
        if (!shapes.empty()) {
            shape = shapes[0];
            if (!attr->sameElementShape) {
                int index = 0;
                if (!readInt(inputs[1], 0, &index)) {
                    return false;
                }
                // In an array of 4, index -1 selects shape 3. An index without a listed shape
                // keeps the first shape, chosen above.
                index = fromEnd(index, attr->arraySize);
                if (index >= 0 && index < (int)shapes.size()) {
                    shape = shapes[index];
                }
            }
        }
        // Stored shapes may come from written values and not only from the parameter checked at
        // creation, so the rank is tested before setOutputShape relies on it.
        if (shape.size() > KVX_MAX_TENSOR_DIM) {
            return false;
        }
        auto output = outputs[0];
        setOutputShape(output, shape);
        output->setType(param.dataType);
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(inputs[2])->format;
        return true;
    }
};
KVX_SHAPE_REGISTER(TensorArrayReadSizeComputer, OpType_TensorArrayRead, 1);

// Inputs: handle, index, value, array. Output: the array with the value at index.
class TensorArrayWriteSizeComputer : public SizeComputer {
public:
    // Edits a copy of the incoming record and derives the output extent from that copy. Unlike
    // read, insert and erase, a negative index is refused here and not counted from the end.
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        Tensor* value = nullptr;
        Tensor* array = nullptr;
        if (!writtenValueAndArray(inputs, outputs, value, array)) {
            return false;
        }
        int index = 0;
        if (!readInt(inputs[1], 0, &index) || index < 0) {
            return false;
        }
        auto output = outputs[0];
        ArrayParam param(op);
        // Must come before arrayOf(output), because it installs the record that attr points to.
        copyTensorArrayAttribute(array, output);
        output->setType(param.dataType);
        auto attr = arrayOf(output);
        if (index >= attr->arraySize) {
            // Only a growable array may be written past its end.
            if (!attr->growable || index == INT_MAX) {
                return false;
            }
            // Writing index 5 into a growable array of 3 makes its size 6. INT_MAX was refused
            // above because adding 1 to it would overflow.
            attr->arraySize = index + 1;
        }
        auto shape   = shapeOf(value);
        auto& shapes = attr->elementShapes;
        // Elements of one shape need a single entry, which takes the shape of the latest value.
        // That path cannot lengthen the list beyond one, so the kMaxArrayShapes limit is tested
        // only on the other.
        if (attr->sameElementShape) {
            if (shapes.empty()) {
                shapes.push_back(shape);
            } else {
                shapes[0] = shape;
            }
        } else {
            if (index >= kMaxArrayShapes) {
                return false;
            }
            // Positions skipped by the write get the value's shape too: with 1 shape listed and
            // index 3, entries 1 to 3 are added. The list then reaches the index, which keeps the
            // assignment after the loop in range.
            while ((int)shapes.size() < index + 1) {
                shapes.push_back(shape);
            }
            shapes[index] = shape;
        }
        return setTensorArrayHandleShape(output);
    }
};
KVX_SHAPE_REGISTER(TensorArrayWriteSizeComputer, OpType_TensorArrayWrite, 1);

// Inputs: handle, indices, array. Output: the chosen elements stacked.
class TensorArrayGatherSizeComputer : public SizeComputer {
public:
    // The leading extent is the number of indices, whose values are not read, and the remaining
    // extents describe one element. A shape in the parameter takes precedence over the stored one.
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 3 || outputs.empty()) {
            return false;
        }
        auto indices = inputs[1];
        auto array   = inputs[2];
        auto attr    = arrayOf(array);
        if (attr == nullptr || indices->dimensions() < 1) {
            return false;
        }
        ArrayParam param(op);
        auto& shapes = attr->elementShapes;
        Shape shape{indices->length(0)};
        if (param.hasElementShape()) {
            // At most 8 element dimensions, because the index count in front adds one more.
            if (param.elementShape->size() > 8) {
                return false;
            }
            for (int i = 0; i < (int)param.elementShape->size(); ++i) {
                int e = param.elementShape->Get(i);
                if (e < 0) {
                    // An unknown extent is taken from the stored shape, which must have it.
                    if (shapes.empty() || (int)shapes[0].size() <= i) {
                        return false;
                    }
                    // With 3 indices, parameter shape {-1, 4} and stored shape {2, 4}, the output
                    // becomes {3, 2, 4}.
                    e = shapes[0][i];
                }
                shape.push_back(e);
            }
        } else if (shapes.size() == 1) {
            // The parameter gives no shape, so the single stored one is used, under the same limit
            // of 8.
            if (shapes[0].size() > 8) {
                return false;
            }
            shape.insert(shape.end(), shapes[0].begin(), shapes[0].end());
        }
        auto output = outputs[0];
        output->setType(param.dataType);
        TensorUtils::getDescribe(output)->format = TensorUtils::getDescribe(array)->format;
        setOutputShape(output, shape);
        return true;
    }
};
KVX_SHAPE_REGISTER(TensorArrayGatherSizeComputer, OpType_TensorArrayGather, 1);

// Inputs: handle, indices, value, array. Output: the array with value's rows at the indices.
class TensorArrayScatterSizeComputer : public SizeComputer {
public:
    // Works on a copy of the record like TensorArrayWrite, but lets each index in turn grow the
    // array and takes the element shape from value without its leading dimension.
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        Tensor* value = nullptr;
        Tensor* array = nullptr;
        if (!writtenValueAndArray(inputs, outputs, value, array)) {
            return false;
        }
        auto indices = inputs[1];
        auto output = outputs[0];
        copyTensorArrayAttribute(array, output);
        auto attr     = arrayOf(output);
        int64_t count = TensorUtils::getRawSize(indices);
        // Each index is tested against the size left by those before it: in a growable array of 2,
        // index 4 raises the size to 5 and a following 3 then fits. With no indices the copied
        // record stays as it is.
        for (int64_t i = 0; i < count; ++i) {
            int index = 0;
            if (!readInt(indices, i, &index) || index < 0) {
                return false;
            }
            if (index >= attr->arraySize) {
                if (!attr->growable || index == INT_MAX) {
                    return false;
                }
                attr->arraySize = index + 1;
            }
            if (value->dimensions() < 1) {
                return false;
            }
            auto shape = shapeOf(value);
            // A value of {3, 2, 4} gives the element shape {2, 4}. The rank test above guarantees
            // there is a dimension to erase.
            shape.erase(shape.begin());
            if (attr->elementShapes.empty()) {
                attr->elementShapes.push_back(shape);
            } else {
                attr->elementShapes[0] = shape;
            }
        }
        ArrayParam param(op);
        output->setType(param.dataType);
        return setTensorArrayHandleShape(output);
    }
};
KVX_SHAPE_REGISTER(TensorArrayScatterSizeComputer, OpType_TensorArrayScatter, 1);

// Inputs: handle, value, lengths, array. Output: the array holding value's pieces.
class TensorArraySplitSizeComputer : public SizeComputer {
public:
    // Keeps the flags of the incoming record but replaces its size and shapes with those of the
    // pieces. Depending on the record and on lengths, the pieces are single positions, equal
    // chunks or individually sized.
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 4 || outputs.empty()) {
            return false;
        }
        auto value   = inputs[1];
        auto lengths = inputs[2];
        auto array   = inputs[3];
        if (arrayOf(array) == nullptr) {
            return false;
        }
        int rank = value->dimensions();
        if (rank < 1) {
            return false;
        }
        ArrayParam param(op);
        // On rank 3, axis -1 becomes (-1 + 3) % 3 = 2. The remainder keeps the sign of the
        // dividend, so -4 gives -1 and is refused below.
        int axis = (int)(((int64_t)param.axis + rank) % rank);
        if (axis < 0) {
            return false;
        }
        auto output = outputs[0];
        copyTensorArrayAttribute(array, output);
        output->setType(param.dataType);
        auto attr       = arrayOf(output);
        const int total = value->length(axis);
        auto valueShape = shapeOf(value);
        // Builds the shape of one piece: the value's shape with the axis set to extent, or without
        // that axis when keep is false. Each call starts from a new copy, so pieces do not affect
        // one another.
        auto pieceShape = [&](int extent, bool keep) {
            Shape shape = valueShape;
            if (keep) {
                shape[axis] = extent;
            } else {
                shape.erase(shape.begin() + axis);
            }
            return shape;
        };
        std::vector<Shape> shapes;
        int count = 0;
        if (attr->sameElementShape) {
            // One piece per position along the axis, all alike, so one listed shape serves them
            // all: {6, 4} on axis 0 gives 6 pieces of {1, 4}, or of {4} without keepDims.
            count = total;
            shapes.push_back(pieceShape(1, param.keepDims));
        } else if (TensorUtils::getRawSize(lengths) == 1) {
            int length = 0;
            if (!readInt(lengths, 0, &length) || length <= 0) {
                return false;
            }
            // Rounds up so that a shorter last piece is counted: total 7 and length 3 give (7 + 3
            // - 1) / 3 = 3 pieces. Length 0 had to be refused first because it is the divisor, and
            // the 64-bit sum cannot overflow near INT_MAX.
            int64_t pieces = ((int64_t)total + length - 1) / length;
            if (pieces > kMaxArrayShapes) {
                return false;
            }
            count = (int)pieces;
            for (int i = 0; i < count; ++i) {
                // What remains from piece i onwards. For total 7 and length 3 it is 7, 4 and 1, so
                // the pieces are 3, 3 and 1 long.
                int64_t left = (int64_t)total - (int64_t)length * i;
                shapes.push_back(pieceShape((int)(left < length ? left : length), param.keepDims));
            }
        } else {
            // One length per piece. A length of 0 is accepted here, unlike in the single-length
            // case, and the axis is kept whatever keepDims says.
            count = lengths->length(0);
            if (count > kMaxArrayShapes) {
                return false;
            }
            // Running sum of the lengths: with a total of 7, lengths 3 and 4 pass, while 3 and 5
            // reach 8 and are refused.
            int64_t covered = 0;
            for (int i = 0; i < count; ++i) {
                int length = 0;
                if (!readInt(lengths, i, &length) || length < 0) {
                    return false;
                }
                // Pieces past the value's end would be read from outside it.
                covered += length;
                if (covered > total) {
                    return false;
                }
                shapes.push_back(pieceShape(length, true));
            }
        }
        // Size and list have to change together, because setTensorArrayHandleShape uses both to
        // choose how it counts.
        attr->arraySize     = count;
        attr->elementShapes = std::move(shapes);
        return setTensorArrayHandleShape(output);
    }
};
KVX_SHAPE_REGISTER(TensorArraySplitSizeComputer, OpType_TensorArraySplit, 2);

// Inputs: handle, array. Output: every element joined along the axis (or stacked on a new one).
class TensorArrayConcatSizeComputer : public SizeComputer {
public:
    // Starts from the shape of element 0, then either lengthens one axis by the other elements or
    // inserts a new axis as long as the element count. Without elements or shapes there is nothing
    // to start from, so such an array is refused.
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto array = inputs[1];
        auto src   = arrayOf(array);
        if (src == nullptr || src->arraySize <= 0 || src->elementShapes.empty()) {
            return false;
        }
        ArrayParam param(op);
        auto output = outputs[0];
        // Besides the record, this brings the array's format to the output.
        copyTensorArrayAttribute(array, output);
        output->setType(param.dataType);
        auto attr    = arrayOf(output);
        auto& shapes = attr->elementShapes;
        Shape running = shapes[0];
        const int axis = param.axis;
        const int size = attr->arraySize;
        const int rank = (int)running.size();
        // A lone element joined on an existing axis keeps its shape, so the axis is not even
        // checked in that case.
        if (!param.newAxis && size > 1) {
            if (axis < 0 || axis >= rank) {
                return false;
            }
            // Elements {2, 4} and {3, 4} on axis 0 join to 2 + 3 = 5, giving {5, 4}. With one
            // shared shape {2, 4} and 3 elements, the extent is 2 * 3 = 6.
            int64_t joined = running[axis];
            if (attr->sameElementShape) {
                // Every element has the running shape.
                joined *= size;
            } else {
                for (int i = 1; i < size; ++i) {
                    if (i >= (int)shapes.size()) {
                        return false;
                    }
                    auto& shape = shapes[i];
                    // Ranks are compared first and the loop stops at the first mismatch, so
                    // shape[d] is not read past the end of a shorter shape. Only the joined axis
                    // may differ.
                    bool match  = (int)shape.size() == rank;
                    for (int d = 0; match && d < rank; ++d) {
                        match = d == axis || shape[d] == running[d];
                    }
                    if (!match) {
                        _printMismatch();
                        return false;
                    }
                    joined += shape[axis];
                    if (joined > INT_MAX) {
                        return false;
                    }
                }
            }
            if (joined > INT_MAX) {
                return false;
            }
            running[axis] = (int)joined;
        }
        if (param.newAxis) {
            // Stacking needs equal extents on every axis, so whole shapes are compared. A record
            // with one shared shape needs no comparison.
            if (!attr->sameElementShape) {
                for (int i = 1; i < size; ++i) {
                    if (i >= (int)shapes.size()) {
                        return false;
                    }
                    if (shapes[i] != running) {
                        _printMismatch();
                        return false;
                    }
                }
            }
            // An axis equal to the rank is allowed and puts the new dimension last: 3 elements of
            // {2, 4} give {3, 2, 4} for axis 0 and {2, 4, 3} for axis 2.
            if (axis < 0 || axis > rank || rank + 1 > KVX_MAX_TENSOR_DIM) {
                return false;
            }
            running.insert(running.begin() + axis, size);
        }
        // Also covers joining on an existing axis, where the rank has not been tested yet and
        // setOutputShape would not test it.
        if (running.size() > KVX_MAX_TENSOR_DIM) {
            return false;
        }
        setOutputShape(output, running);
        return true;
    }

private:
    static void _printMismatch() {
        KVX_ERROR("%s\n",
                  "Invalid input, elements in seq have different shape [new_axis=true need same shape, new_axis=false "
             "need same shape except concat_axis dim]");
    }
};
KVX_SHAPE_REGISTER(TensorArrayConcatSizeComputer, OpType_TensorArrayConcat);

// Inputs: handle, index, value, array. Output: the array with value inserted before index.
class TensorArrayInsertSizeComputer : public SizeComputer {
public:
    // Makes room for one more element in a copy of the record. The output type is that of the
    // array, not one from a parameter.
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        Tensor* value = nullptr;
        Tensor* array = nullptr;
        if (!writtenValueAndArray(inputs, outputs, value, array)) {
            return false;
        }
        int index = 0;
        if (!readInt(inputs[1], 0, &index)) {
            return false;
        }
        auto output = outputs[0];
        copyTensorArrayAttribute(array, output);
        output->buffer().type = array->getType();
        auto attr    = arrayOf(output);
        auto& shapes = attr->elementShapes;
        // In an array of 3, -1 becomes 2 and places the value before the last element, while 3
        // appends it. This has to use the size before it is raised below.
        index        = fromEnd(index, attr->arraySize);
        // Positions 0 .. size: before an element or after the last one.
        if (index < 0 || index > attr->arraySize || attr->arraySize == INT_MAX) {
            return false;
        }
        attr->arraySize += 1;
        // A shared shape that is already listed covers the new element as well. Otherwise the
        // value's shape goes into the list at index, which must not lie beyond the list's end,
        // since a vector cannot insert there.
        if (!(attr->sameElementShape && !shapes.empty())) {
            if (index > (int)shapes.size() || (int)shapes.size() >= kMaxArrayShapes) {
                return false;
            }
            shapes.insert(shapes.begin() + index, shapeOf(value));
        }
        return setTensorArrayHandleShape(output);
    }
};
KVX_SHAPE_REGISTER(TensorArrayInsertSizeComputer, OpType_TensorArrayInsert, 1);

// Inputs: handle, index, array. Output: the array without the element at index.
class TensorArrayEraseSizeComputer : public SizeComputer {
public:
    // The reverse of insert: a copy of the record loses one element, and the output again takes
    // the array's type.
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 3 || outputs.empty()) {
            return false;
        }
        auto array = inputs[2];
        if (arrayOf(array) == nullptr) {
            return false;
        }
        int index = 0;
        if (!readInt(inputs[1], 0, &index)) {
            return false;
        }
        auto output = outputs[0];
        copyTensorArrayAttribute(array, output);
        output->buffer().type = array->getType();
        auto attr    = arrayOf(output);
        auto& shapes = attr->elementShapes;
        index        = fromEnd(index, attr->arraySize);
        // Unlike insert, an index equal to the size is refused, because no element is there; an
        // empty array therefore refuses every index.
        if (index < 0 || index >= attr->arraySize) {
            return false;
        }
        attr->arraySize -= 1;
        // A shared shape stays listed even when the last element goes. Otherwise the element's own
        // entry is removed: {2, 4} and {3, 4} with index -1 leave {2, 4}, and the extent falls
        // from 20 to 8.
        if (!attr->sameElementShape) {
            if (index >= (int)shapes.size()) {
                return false;
            }
            shapes.erase(shapes.begin() + index);
        }
        return setTensorArrayHandleShape(output);
    }
};
KVX_SHAPE_REGISTER(TensorArrayEraseSizeComputer, OpType_TensorArrayErase, 1);

} // namespace VostraKVX
