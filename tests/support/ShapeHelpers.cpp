/*
 * Lets a test run shape computation on one operator without a session. An operator object is
 * packed into an OpBuffer, tensors are made with or without content, and computeShape passes both
 * to SizeComputer. The results are then read from the output tensors, with formatOf giving the
 * layout.
 */
#include "support/ShapeHelpers.hpp"

#include <string.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"

using namespace VostraKVX;

namespace kvxtest {

// The bytes are copied out because the builder owns its buffer and is destroyed when the
// constructor ends; op() later reads from mBytes.
OpBuffer::OpBuffer(const OpT& op) {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, &op));
    mBytes.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

static void applyShape(Tensor* t, const std::vector<int>& shape, KVX_DATA_FORMAT format, halide_type_t type) {
    t->buffer().type = type;
    TensorUtils::setShape(t, shape);
    TensorUtils::getDescribe(t)->format = format;
}

std::shared_ptr<Tensor> makeShapeTensor(const std::vector<int>& shape, KVX_DATA_FORMAT format, halide_type_t type) {
    std::shared_ptr<Tensor> t(new Tensor((int)shape.size()));
    applyShape(t.get(), shape, format, type);
    return t;
}

template <typename T>
static std::shared_ptr<Tensor> makeHost(const std::vector<int>& shape, const std::vector<T>& values,
                                        KVX_DATA_FORMAT format) {
    std::shared_ptr<Tensor> t(Tensor::create(shape, halide_type_of<T>(), nullptr,
                                             format == KVX_DATA_FORMAT_NHWC ? Tensor::DIMENSION_NHWC
                                                                           : Tensor::DIMENSION_NCHW));
    TensorUtils::getDescribe(t.get())->format = format;
    // The copy length comes from values, not from shape, so values must not hold more elements
    // than the tensor. An empty list copies nothing and leaves the content unset.
    if (!values.empty()) {
        memcpy(t->host<T>(), values.data(), values.size() * sizeof(T));
    }
    return t;
}

std::shared_ptr<Tensor> makeIntTensor(const std::vector<int>& shape, const std::vector<int>& values,
                                      KVX_DATA_FORMAT format) {
    return makeHost<int>(shape, values, format);
}

std::shared_ptr<Tensor> makeFloatTensor(const std::vector<int>& shape, const std::vector<float>& values,
                                        KVX_DATA_FORMAT format) {
    return makeHost<float>(shape, values, format);
}

void ensureShapeComputers() {
    SizeComputerSuite::init();
}

// Registers the computers before using them, so callers need no setup. The raw lists keep the
// order of the arguments and only borrow the tensors, which the caller's shared pointers keep
// alive during the call.
bool computeShape(const Op* op, const std::vector<std::shared_ptr<Tensor>>& inputs,
                  const std::vector<std::shared_ptr<Tensor>>& outputs) {
    ensureShapeComputers();
    std::vector<Tensor*> in, out;
    for (auto& t : inputs) {
        in.push_back(t.get());
    }
    for (auto& t : outputs) {
        out.push_back(t.get());
    }
    return SizeComputer::computeOutputSize(op, in, out);
}

KVX_DATA_FORMAT formatOf(const Tensor* tensor) {
    return TensorUtils::getDescribe(tensor)->format;
}

} // namespace kvxtest
