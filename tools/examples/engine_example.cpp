// The engine from an application's side, with its public headers only: load a
// model, create a session, fill its input from a camera frame, run, read the
// outputs, resize and run again, and what each failure returns.
//
//   kvx_engine_example MODEL.kvx FRAME.nv21 WIDTH HEIGHT
//
// With the shipped card network and a 640 x 480 frame it prints the outputs'
// shapes and their largest score at two input sizes. Exits 0 when every step
// behaved as shown (the test command runs it).

#include <stdio.h>
#include <algorithm>
#include <memory>
#include <vector>
#include <VostraKVX/ImageProcess.hpp>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>

using namespace VostraKVX;

namespace {

std::vector<uint8_t> readFile(const char* path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return bytes;
    uint8_t block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), f)) > 0) bytes.insert(bytes.end(), block, block + n);
    fclose(f);
    return bytes;
}

// The frame into the session's input: NV21 to BGR planes, (pixel - mean) * scale,
// sampled so that the whole frame fills the input.
bool fillInput(Tensor* input, const std::vector<uint8_t>& nv21, int width, int height) {
    CV::ImageProcess::Config config;
    config.filter = CV::ImageProcess::BILINEAR;
    config.srcFormat = CV::NV21;
    config.dstFormat = CV::BGR;
    const float mean[3] = {104.04f, 113.985f, 119.85f};
    const float scale[3] = {0.013569f, 0.0143123f, 0.0141064f};
    std::copy(mean, mean + 3, config.mean);
    std::copy(scale, scale + 3, config.scale);
    std::unique_ptr<CV::ImageProcess> process(CV::ImageProcess::create(config));
    // The matrix maps an input pixel to the frame pixel it samples.
    CV::Matrix matrix;
    matrix.setScale((float)width / (float)input->width(), (float)height / (float)input->height());
    process->setMatrix(matrix);
    const ErrorCode code = process->convert(nv21.data(), width, height, 0, input);
    if (code != ERROR_NONE) {
        fprintf(stderr, "convert failed: error %d\n", (int)code);
        return false;
    }
    return true;
}

// Each output copied to a host tensor of the plain NCHW layout.
bool printOutputs(Interpreter* net, Session* session) {
    for (const char* name : {"hm", "cls", "wh"}) {
        Tensor* output = net->getSessionOutput(session, name);
        if (output == nullptr) {
            fprintf(stderr, "no output %s\n", name);
            return false;
        }
        Tensor host(output, Tensor::DIMENSION_NCHW);
        if (!output->copyToHostTensor(&host)) {
            fprintf(stderr, "can't copy output %s\n", name);
            return false;
        }
        const float* values = host.host<float>();
        const float largest = *std::max_element(values, values + host.size() / sizeof(float));
        printf("  %-3s [%d, %d, %d, %d] largest %.3f\n", name, host.batch(), host.channel(), host.height(),
               host.width(), largest);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s MODEL.kvx FRAME.nv21 WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    const int width = atoi(argv[3]), height = atoi(argv[4]);
    const std::vector<uint8_t> nv21 = readFile(argv[2]);
    if (width <= 0 || height <= 0 || nv21.size() != (size_t)width * height * 3 / 2) {
        fprintf(stderr, "%s is no %d x %d NV21 frame\n", argv[2], width, height);
        return 2;
    }

    // A file that is no model gives null (the engine logs why).
    if (Interpreter::createFromFile(argv[2]) != nullptr) {
        fprintf(stderr, "a camera frame was taken for a model\n");
        return 1;
    }
    std::unique_ptr<Interpreter, void (*)(Interpreter*)> net(Interpreter::createFromFile(argv[1]),
                                                             Interpreter::destroy);
    if (!net) {
        fprintf(stderr, "can't load %s\n", argv[1]);
        return 1;
    }

    BackendConfig backend;
    backend.precision = BackendConfig::Precision_Normal;
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    config.numThread = 2;
    config.backendConfig = &backend;
    // The session belongs to the interpreter: it goes with it or with releaseSession.
    Session* session = net->createSession(config);
    Tensor* input = session == nullptr ? nullptr : net->getSessionInput(session, nullptr);
    if (input == nullptr) {
        fprintf(stderr, "can't create a session\n");
        return 1;
    }

    for (int side : {320, 256}) {
        net->resizeTensor(input, {1, 3, side, side});
        if (net->resizeSession(session) != ERROR_NONE) {
            fprintf(stderr, "can't resize to %d x %d\n", side, side);
            return 1;
        }
        if (!fillInput(input, nv21, width, height)) return 1;
        const ErrorCode ran = net->runSession(session);
        if (ran != ERROR_NONE) {
            fprintf(stderr, "run failed: error %d\n", (int)ran);
            return 1;
        }
        printf("input %d x %d:\n", side, side);
        if (!printOutputs(net.get(), session)) return 1;
    }

    // An input the network cannot take is refused at resize, and so is a run
    // until a resize succeeds.
    net->resizeTensor(input, {1, 5, 320, 320});
    const ErrorCode wrong = net->resizeSession(session);
    const ErrorCode after = net->runSession(session);
    printf("5 channels: resize error %d, run error %d\n", (int)wrong, (int)after);
    // So is a shape past what the engine addresses (memory that cannot be had
    // gives ERROR_OUT_OF_MEMORY the same way, never a crash).
    net->resizeTensor(input, {1, 3, 60000, 60000});
    const ErrorCode huge = net->resizeSession(session);
    printf("60000 x 60000: resize error %d\n", (int)huge);
    net->resizeTensor(input, {1, 3, 320, 320});
    const ErrorCode back = net->resizeSession(session);
    printf("back to 320 x 320: resize error %d\n", (int)back);
    return wrong != ERROR_NONE && after != ERROR_NONE && huge != ERROR_NONE && back == ERROR_NONE ? 0 : 1;
}
