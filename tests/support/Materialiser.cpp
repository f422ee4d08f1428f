/*
 * Turns a tensor into plain bytes so tests can compare contents, and builds the real and virtual
 * tensors to feed in. A real tensor is copied from host memory; a virtual one is assembled by
 * replaying its regions over their origins, which are materialised recursively. Problems are
 * reported as non-fatal test failures, and a buffer of the full size is still returned.
 */
#include "support/Materialiser.hpp"

#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"

using namespace VostraKVX;

namespace kvxtest {

// Rounds up to whole bytes: 1 bit takes (1 + 7) / 8 = 1 byte, 32 bits take 4.
static int _elementBytes(const Tensor* t) {
    return (t->getType().bits + 7) / 8;
}

static std::vector<uint8_t> _materialise(const Tensor* tensor, int depth) {
    const int bytes  = _elementBytes(tensor);
    const int64_t n  = TensorUtils::getRawSize(tensor);
    // Zero filling means that elements no region writes read as zero.
    std::vector<uint8_t> out((size_t)(n > 0 ? n : 0) * bytes, 0);
    // Without this limit a region chain that leads back to itself would recurse until the stack
    // ran out.
    if (depth > 64) {
        ADD_FAILURE() << "region origins nest deeper than 64 (a cycle?)";
        return out;
    }
    auto des = TensorUtils::getDescribe(tensor);
    if (des->storageKind != TensorDescribe::MEMORY_VIRTUAL_REGIONS) {
        if (tensor->host<uint8_t>() == nullptr) {
            // An empty tensor may lack host memory; only a tensor with elements needs it.
            if (n > 0) {
                ADD_FAILURE() << "real tensor without host memory";
            }
            return out;
        }
        ::memcpy(out.data(), tensor->host<uint8_t>(), out.size());
        return out;
    }
    // Regions are applied in list order, so where two overlap the later one wins.
    for (size_t r = 0; r < des->regions.size(); ++r) {
        const auto& reg = des->regions[r];
        // An empty region copies nothing, so it is skipped before its origin is examined and may
        // leave it null.
        if (reg.size[0] <= 0 || reg.size[1] <= 0 || reg.size[2] <= 0) {
            continue;
        }
        if (reg.origin == nullptr) {
            ADD_FAILURE() << "region " << r << " has no origin";
            continue;
        }
        // One width serves both sides of the copy. Types may differ as long as the width agrees;
        // the bits are copied unconverted.
        if (_elementBytes(reg.origin) != bytes) {
            ADD_FAILURE() << "region " << r << " origin element width differs";
            continue;
        }
        auto src        = _materialise(reg.origin, depth + 1);
        const int64_t m = (int64_t)src.size() / bytes;
        for (int64_t a = 0; a < reg.size[0]; ++a) {
            for (int64_t b = 0; b < reg.size[1]; ++b) {
                for (int64_t c = 0; c < reg.size[2]; ++c) {
                    // Offsets and strides count elements, not bytes. To transpose 2x3 into 3x2,
                    // take size {1, 3, 2}, source strides {0, 1, 3} and destination strides {0, 2,
                    // 1}: b = 1, c = 0 copies element 1 to element 2.
                    int64_t s = reg.source.offset + a * reg.source.stride[0] + b * reg.source.stride[1] +
                                c * reg.source.stride[2];
                    int64_t d = reg.destination.offset + a * reg.destination.stride[0] +
                                b * reg.destination.stride[1] + c * reg.destination.stride[2];
                    if (s < 0 || s >= m || d < 0 || d >= n) {
                        ADD_FAILURE() << "region " << r << " reads " << s << " of " << m << " / writes " << d
                                      << " of " << n;
                        // Stops at the first bad index, so one wrong stride does not report a
                        // failure for each element.
                        return out;
                    }
                    ::memcpy(out.data() + d * bytes, src.data() + s * bytes, bytes);
                }
            }
        }
    }
    return out;
}

std::vector<uint8_t> materialiseBytes(const Tensor* tensor) {
    return _materialise(tensor, 0);
}

template <typename T>
static std::shared_ptr<Tensor> _host(const std::vector<int>& shape, const std::vector<T>& values,
                                     Tensor::DimensionType dimType) {
    std::shared_ptr<Tensor> t(Tensor::create(shape, halide_type_of<T>(), nullptr, dimType));
    auto n = TensorUtils::getRawSize(t.get());
    // Missing values become zero and surplus ones are ignored: four elements with values {1, 2}
    // hold 1, 2, 0, 0.
    for (int64_t i = 0; i < n; ++i) {
        t->host<T>()[i] = i < (int64_t)values.size() ? values[i] : T(0);
    }
    return t;
}

std::shared_ptr<Tensor> makeHostTensor(const std::vector<int>& shape, const std::vector<float>& values,
                                       Tensor::DimensionType dimType) {
    return _host<float>(shape, values, dimType);
}

std::shared_ptr<Tensor> makeHostTensorInt(const std::vector<int>& shape, const std::vector<int32_t>& values,
                                          Tensor::DimensionType dimType) {
    return _host<int32_t>(shape, values, dimType);
}

std::shared_ptr<Tensor> makeVirtualTensor(const std::vector<int>& shape, halide_type_t type,
                                          Tensor::DimensionType dimType) {
    std::shared_ptr<Tensor> t(Tensor::createDevice(shape, type, dimType));
    // The tensor starts without regions added here; the caller supplies them before materialising
    // it.
    TensorUtils::getDescribe(t.get())->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
    return t;
}

// Counts up in steps of one, so iota(3, 1) gives 1, 2, 3. Distinct values make a misplaced element
// visible.
std::vector<float> iota(size_t count, float start) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i) {
        v[i] = start + (float)i;
    }
    return v;
}

} // namespace kvxtest
