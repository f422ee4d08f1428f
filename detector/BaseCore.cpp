/*
 * Loads a card detection network and runs it on single camera frames, writing what it finds to
 * JSON. Build creates the interpreter, the session and the image processor, and has to succeed
 * before a frame is accepted. A frame then passes through prepareInput, which scales it into the
 * input tensor, runNetwork, and decodeOutputs, which copies three outputs to host memory and hands
 * them to generateBBox. These steps share the input tensor, the scale and the host copies as
 * members, so calls on one object must not overlap.
 */
#include "detector/BaseCore.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <VostraKVX/ImageProcess.hpp>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "detector/BaseCoreImpl.hpp"

using namespace VostraKVX;
using nlohmann::json;

BaseCore::BaseCore() : mImpl(new BaseCoreImpl) {
}

BaseCore::~BaseCore() {
    mImpl->release();
}

bool BaseCore::Build(const char* modelDir, CV::ImageFormat srcFormat) {
    return mImpl->Build(modelDir, srcFormat);
}

bool BaseCore::InferSingleImageFromBuffer(KelmarshImageStruct image, json& result) {
    return mImpl->InferCardDetection(image, result);
}

// The image processor first, then the interpreter with its session.
void BaseCore::BaseCoreImpl::release() {
    // Host copies were shaped for the old model's outputs; dropping them makes the next
    // decodeOutputs allocate afresh.
    for (auto& host : mHostOutputs) {
        host.reset();
    }
    mImageProcess.reset();
    // Plain pointers obtained from the interpreter, so they are cleared before it goes.
    mInputTensor = nullptr;
    mSession = nullptr;
    mInterpreter.reset();
}

bool BaseCore::BaseCoreImpl::Build(const char* modelDir, CV::ImageFormat srcFormat) {
    mScoreThreshold = 0.65f;
    mIouThreshold = 0.3f;
    mInputWidth = 320;
    mInputHeight = 320;
    // A failed build leaves no model: frames are refused until a build succeeds.
    release();
    if (modelDir == nullptr) {
        return false;
    }
    const std::string path = std::string(modelDir) + "/CardDetection.kvx";
    std::shared_ptr<Interpreter> net(Interpreter::createFromFile(path.c_str()));
    if (!net) {
        std::cerr << "Can't load the card model " << path << std::endl;
        return false;
    }
    BackendConfig backend;
    backend.memory = BackendConfig::Memory_Normal;
    backend.power = BackendConfig::Power_Low;
    backend.precision = BackendConfig::Precision_Normal;
    backend.sharedContext = nullptr;
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    config.numThread = 1;
    config.path.mode = ScheduleConfig::PATH_BY_OP;
    config.backupType = FORWARD_CPU;
    // The config holds just the address of backend, which therefore has to outlive the
    // createSession call.
    config.backendConfig = &backend;
    Session* session = net->createSession(config);
    Tensor* input = session ? net->getSessionInput(session, nullptr) : nullptr;
    if (input == nullptr) {
        std::cerr << "Can't create a session for the card model " << path << std::endl;
        return false;
    }
    // Sets the input to one image of three planes, height before width, and the session is resized
    // afterwards to follow the new shape.
    net->resizeTensor(input, {1, 3, mInputHeight, mInputWidth});
    const ErrorCode resized = net->resizeSession(session);
    if (resized != ERROR_NONE) {
        std::cerr << "Can't prepare the card model " << path << ", error " << (int)resized << std::endl;
        return false;
    }
    CV::ImageProcess::Config process;
    process.filter = CV::ImageProcess::BILINEAR;
    process.srcFormat = srcFormat;
    process.dstFormat = CV::BGR;
    const float mean[4] = {104.04f, 113.985f, 119.85f, 0.0f};
    const float scale[4] = {0.013569f, 0.0143123f, 0.0141064f, 1.0f};
    std::copy(mean, mean + 4, process.mean);
    std::copy(scale, scale + 4, process.scale);
    process.edge = CV::ImageProcess::FILL;
    std::shared_ptr<CV::ImageProcess> imageProcess(CV::ImageProcess::create(process, nullptr));
    if (!imageProcess) {
        std::cerr << "Can't create the image processor of the card model" << std::endl;
        return false;
    }
    // Members are assigned once everything has succeeded. Until then the locals own the new
    // objects, so an early return frees them and leaves the released state behind.
    mInterpreter = net;
    mSession = session;
    mInputTensor = input;
    mImageProcess = imageProcess;
    return true;
}

// Refuses a frame when no model is loaded or when the frame has no data or no positive size, since
// prepareInput divides by the dimensions.
bool BaseCore::BaseCoreImpl::InferCardDetection(KelmarshImageStruct image, json& result) {
    if (!mInterpreter || mSession == nullptr || mInputTensor == nullptr || !mImageProcess) {
        std::cerr << "The card model is not loaded." << std::endl;
        return false;
    }
    if (image.data == nullptr || image.width <= 0 || image.height <= 0) {
        std::cerr << "Can't detect cards in a frame of " << image.width << " x " << image.height << std::endl;
        return false;
    }
    // The steps stop at the first failure, and result is passed to the last one alone, so a failed
    // conversion or run leaves it untouched.
    return prepareInput(image) && runNetwork() && decodeOutputs(result);
}

bool BaseCore::BaseCoreImpl::prepareInput(const KelmarshImageStruct& image) {
    const int width = image.width, height = image.height;
    // Input pixel (x, y) samples frame pixel (x * scale, y * scale): the frame
    // lies at the top left with its longer side filling the input.
    mScale = (float)std::max(width, height) / 320.0f;
    float sx, sy;
    // Both factors are the reciprocal of the frame's extent inside the input; 0.003125 is 1/320.
    // For 1920 x 1080, mScale is 6 and the frame covers 320 x 180, so sx = 1/320 and sy = 1/180.
    // These literals must follow the input size set in Build.
    if (height < width) {
        sx = 0.003125f;
        sy = 1.0f / ((float)height / mScale);
    } else {
        sx = 1.0f / ((float)width / mScale);
        sy = 0.003125f;
    }
    CV::Matrix m;
    m.reset();
    m.setScale(sx, sy);
    // Turns the fractions into frame pixels: 1920/320 and 1080/180 both give 6, equal to mScale up
    // to rounding. Input rows from 180 down fall outside the frame and are left to the FILL edge
    // mode.
    m.postScale((float)width, (float)height);
    mImageWidth = width;
    mImageHeight = height;
    mImageProcess->setMatrix(m);
    const ErrorCode converted = mImageProcess->convert(image.data, width, height, 0, mInputTensor);
    if (converted != ERROR_NONE) {
        std::cerr << "Can't convert the frame into the network's input, error " << (int)converted << std::endl;
        return false;
    }
    return true;
}

bool BaseCore::BaseCoreImpl::runNetwork() {
    const ErrorCode ran = mInterpreter->runSession(mSession);
    if (ran != ERROR_NONE) {
        std::cerr << "The card network failed, error " << (int)ran << std::endl;
        return false;
    }
    return true;
}

bool BaseCore::BaseCoreImpl::decodeOutputs(json& result) {
    // The order hm, cls, wh is the order of generateBBox's arguments.
    Tensor* outputs[3] = {mInterpreter->getSessionOutput(mSession, "hm"),
                          mInterpreter->getSessionOutput(mSession, "cls"),
                          mInterpreter->getSessionOutput(mSession, "wh")};
    if (outputs[0] == nullptr || outputs[1] == nullptr || outputs[2] == nullptr) {
        std::cerr << "Error: Output tensors not found or improperly sized." << std::endl;
        return false;
    }
    std::unique_ptr<Tensor>* host = mHostOutputs;
    for (int i = 0; i < 3; ++i) {
        // A host copy is kept from frame to frame and replaced when the output's shape or type
        // differs from it.
        if (!host[i] || host[i]->shape() != outputs[i]->shape() || host[i]->getType() != outputs[i]->getType()) {
            host[i].reset(new Tensor(outputs[i], outputs[i]->getDimensionType(), true));
        }
        if (host[i]->host<void>() == nullptr || !outputs[i]->copyToHostTensor(host[i].get())) {
            std::cerr << "Can't copy the network's outputs to the host." << std::endl;
            // Discards the copy so that the next frame starts with a new allocation.
            host[i].reset();
            return false;
        }
    }
    return generateBBox(result, host[0].get(), host[1].get(), host[2].get());
}
