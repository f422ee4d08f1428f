#ifndef QUIL_BASECOREIMPL_HPP
#define QUIL_BASECOREIMPL_HPP

#include <memory>
#include <vector>
#include <nlohmann/json.hpp>
#include <VostraKVX/Tensor.hpp>
#include "detector/BaseCore.hpp"

namespace VostraKVX {
class Interpreter;
class Session;
} // namespace VostraKVX

class BaseCore::BaseCoreImpl {
public:
    bool Build(const char* modelDir, VostraKVX::CV::ImageFormat srcFormat);
    bool InferCardDetection(KelmarshImageStruct image, nlohmann::json& result);
    // The three steps of one frame, for a model that is loaded and a frame that is not empty.
    bool prepareInput(const KelmarshImageStruct& image);
    bool runNetwork();
    bool decodeOutputs(nlohmann::json& result);
    // Decodes the host copies of "hm", "cls" and "wh" (hm's values become their
    // peaks' logistic values) into result; false, result untouched, when their
    // shapes do not fit.
    bool generateBBox(nlohmann::json& result, VostraKVX::Tensor* hm, VostraKVX::Tensor* cls, VostraKVX::Tensor* wh);
    void release();

    std::shared_ptr<VostraKVX::Interpreter> mInterpreter;
    VostraKVX::Session* mSession = nullptr;
    VostraKVX::Tensor* mInputTensor = nullptr;
    std::shared_ptr<VostraKVX::CV::ImageProcess> mImageProcess;
    // Host copies of "hm", "cls" and "wh", kept across frames while their shapes stay.
    std::unique_ptr<VostraKVX::Tensor> mHostOutputs[3];
    int mImageWidth = 0;
    int mImageHeight = 0;
    int mInputWidth = 0;
    int mInputHeight = 0;
    float mScale = 0.0f;
    int mTopK = 8;
    float mScoreThreshold = 0.5f;
    float mIouThreshold = 0.3f;
};

namespace quil {
// Keeps the cells that are the maximum of their kernel x kernel window, zeroes
// the others and every cell within (kernel - 1) / 2 of the border.
void Nms(float* data, int batch, int channels, int height, int width, int kernel);
// NCHW to NHWC.
std::vector<float> transpose(const float* src, int batch, int channels, int height, int width);
} // namespace quil

#endif
