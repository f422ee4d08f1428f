#ifndef VOSTRAKVX_TENSOR_HPP
#define VOSTRAKVX_TENSOR_HPP

#include <stddef.h>
#include <stdint.h>
#include <vector>
#include <VostraKVX/HalideRuntime.h>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

// The engine's tensor: a fixed buffer header followed by its private description.
class KVX_PUBLIC Tensor {
public:
    struct InsideDescribe;

    // Fixed underlying types: any int a caller passes stays a valid value.
    enum DimensionType : int {
        DIMENSION_NHWC   = 0,
        DIMENSION_NCHW   = 1,
        DIMENSION_NC4HW4 = 2,
    };

    enum MapType : int {
        MAP_FOR_WRITE = 0,
        MAP_FOR_READ  = 1,
    };

    // Empty float32 tensor of `dimSize` dimensions, without memory.
    Tensor(int dimSize = 4, DimensionType type = DIMENSION_NCHW);
    // Type and extents of `tensor` in the order of `type`; owned host memory when `allocMemory`.
    Tensor(const Tensor* tensor, DimensionType type = DIMENSION_NCHW, bool allocMemory = true);
    // A second handle on `tensor`: shares its description, memory and backend.
    Tensor(bool deepCopy, const Tensor* tensor);
    ~Tensor();

    Tensor(const Tensor&) = delete;
    Tensor(Tensor&&) = delete;
    Tensor& operator=(const Tensor&) = delete;
    Tensor& operator=(Tensor&&) = delete;

    static Tensor* createDevice(const std::vector<int>& shape, halide_type_t type,
                                DimensionType dimType = DIMENSION_NCHW);
    template <typename T>
    static Tensor* createDevice(const std::vector<int>& shape, DimensionType dimType = DIMENSION_NCHW) {
        return createDevice(shape, halide_type_of<T>(), dimType);
    }
    // Host tensor: owns zeroed memory when `data` is null, else points at `data`.
    static Tensor* create(const std::vector<int>& shape, halide_type_t type, void* data = nullptr,
                          DimensionType dimType = DIMENSION_NCHW);
    template <typename T>
    static Tensor* create(const std::vector<int>& shape, void* data = nullptr,
                          DimensionType dimType = DIMENSION_NCHW) {
        return create(shape, halide_type_of<T>(), data, dimType);
    }
    // Always a sharing handle; the flag has no effect.
    static Tensor* clone(const Tensor* src, bool deepCopy = false);
    static Tensor* createHostTensorFromDevice(const Tensor* deviceTensor, bool copyData = true);
    static void destroy(Tensor* tensor);

    bool copyFromHostTensor(const Tensor* hostTensor);
    bool copyToHostTensor(Tensor* hostTensor) const;

    const TensorBuffer& buffer() const {
        return mBuffer;
    }
    TensorBuffer& buffer() {
        return mBuffer;
    }

    DimensionType getDimensionType() const;
    bool getHandleDataType() const;
    // Element type from a model data type code.
    void setType(int type);
    inline halide_type_t getType() const {
        return mBuffer.type;
    }
    template <typename T>
    T* host() const {
        return (T*)mBuffer.host;
    }
    uint64_t deviceId() const {
        return mBuffer.device;
    }

    int dimensions() const {
        return mBuffer.dimensions;
    }
    std::vector<int> shape() const;
    // Bytes of the content; -1 when they do not fit in an int.
    int size() const;
    size_t usize() const;

    inline int width() const {
        return getDimensionType() == DIMENSION_NHWC ? mBuffer.dim[2].extent : mBuffer.dim[3].extent;
    }
    inline int height() const {
        return getDimensionType() == DIMENSION_NHWC ? mBuffer.dim[1].extent : mBuffer.dim[2].extent;
    }
    inline int channel() const {
        return getDimensionType() == DIMENSION_NHWC ? mBuffer.dim[3].extent : mBuffer.dim[1].extent;
    }
    inline int batch() const {
        return mBuffer.dim[0].extent;
    }
    inline int stride(int index) const {
        return mBuffer.dim[index].stride;
    }
    inline int length(int index) const {
        return mBuffer.dim[index].extent;
    }
    inline void setStride(int index, int stride) {
        mBuffer.dim[index].stride = stride;
    }
    inline void setLength(int index, int length) {
        mBuffer.dim[index].extent = length;
    }

    bool setDevicePtr(const void* devicePtr, int memoryType);
    bool getDeviceInfo(void* dst, int forwardType) const;

    void print() const;
    void printShape() const;

    void* map(MapType mtype, DimensionType dtype);
    void unmap(MapType mtype, DimensionType dtype, void* mapPtr);
    int wait(MapType mtype, bool finish);

private:
    friend class TensorUtils;

    TensorBuffer mBuffer;
    InsideDescribe* mDescribe;
};

} // namespace VostraKVX

#endif
