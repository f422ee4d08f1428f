#ifndef KVX_TESTS_SUPPORT_MATERIALISER_HPP
#define KVX_TESTS_SUPPORT_MATERIALISER_HPP

#include <stdint.h>
#include <string.h>
#include <memory>
#include <vector>
#include <VostraKVX/Tensor.hpp>

namespace kvxtest {

// Content of a tensor in logical element order, computed the way the raster
// execution would: a virtual tensor is zero-filled, then each region copies
// from its origin, which is itself materialised first. Real tensors are read
// from host memory (unpacked layouts only). An out-of-range region access or
// a real tensor without host memory fails the current test and reads zero.
std::vector<uint8_t> materialiseBytes(const VostraKVX::Tensor* tensor);

template <typename T>
std::vector<T> materialiseAs(const VostraKVX::Tensor* tensor) {
    auto bytes = materialiseBytes(tensor);
    std::vector<T> result(bytes.size() / sizeof(T));
    if (!result.empty()) {
        ::memcpy(result.data(), bytes.data(), result.size() * sizeof(T));
    }
    return result;
}
inline std::vector<float> materialise(const VostraKVX::Tensor* tensor) {
    return materialiseAs<float>(tensor);
}
inline std::vector<int32_t> materialiseInt(const VostraKVX::Tensor* tensor) {
    return materialiseAs<int32_t>(tensor);
}

// A tensor owning host memory with these values (short lists are zero-padded).
std::shared_ptr<VostraKVX::Tensor> makeHostTensor(const std::vector<int>& shape, const std::vector<float>& values,
                                                  VostraKVX::Tensor::DimensionType dimType =
                                                      VostraKVX::Tensor::DIMENSION_NCHW);
std::shared_ptr<VostraKVX::Tensor> makeHostTensorInt(const std::vector<int>& shape,
                                                     const std::vector<int32_t>& values,
                                                     VostraKVX::Tensor::DimensionType dimType =
                                                         VostraKVX::Tensor::DIMENSION_NCHW);
// A shaped tensor without memory, marked virtual with no regions yet.
std::shared_ptr<VostraKVX::Tensor> makeVirtualTensor(const std::vector<int>& shape,
                                                     halide_type_t type = halide_type_of<float>(),
                                                     VostraKVX::Tensor::DimensionType dimType =
                                                         VostraKVX::Tensor::DIMENSION_NCHW);
// 0, 1, 2, ... as floats: handy distinct values for movement tests.
std::vector<float> iota(size_t count, float start = 0.0f);

} // namespace kvxtest

#endif
