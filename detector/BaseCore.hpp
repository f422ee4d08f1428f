#ifndef QUIL_BASECORE_HPP
#define QUIL_BASECORE_HPP

#include <stdint.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <VostraKVX/ImageProcess.hpp>

// One RGB frame handed to the core (passed by value, pixels borrowed).
struct KelmarshImageStruct {
    uint8_t* data = nullptr; // 3 bytes per pixel, rows of width x 3 bytes
    int32_t height = 0;
    int32_t width = 0;
    int32_t rotation = 0; // already applied to the pixels
    int32_t channels = 3;
    int64_t reserved = 0;
};

// The card network on the engine: loads the model once, runs one frame at a time.
class BaseCore {
public:
    class BaseCoreImpl;
    BaseCore();
    ~BaseCore();
    BaseCore(const BaseCore&) = delete;
    BaseCore& operator=(const BaseCore&) = delete;

    // False when the model could not be loaded or prepared; the core then holds no model.
    bool Build(const char* modelDir, VostraKVX::CV::ImageFormat srcFormat);
    // False without a model, for an unusable frame, or when the network or its
    // outputs fail; the result is then left untouched.
    bool InferSingleImageFromBuffer(KelmarshImageStruct image, nlohmann::json& result);

    BaseCoreImpl* impl() {
        return mImpl.get();
    }

private:
    std::unique_ptr<BaseCoreImpl> mImpl;
};

#endif
