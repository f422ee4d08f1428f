/*
 * Loads a model, feeds it one stored frame as a planar float tensor and holds three named outputs
 * against stored floats within an absolute tolerance. Each step is asserted before the next uses
 * its result. A fatal failure returns from the helper only, so code placed after a call to it
 * would still run.
 */
#ifndef KVX_TESTS_BACKEND_CPU_CONVOLUTION_CARDFIXTURERUN_HPP
#define KVX_TESTS_BACKEND_CPU_CONVOLUTION_CARDFIXTURERUN_HPP

// Runs a card network on the fixture frame and checks "hm", "cls" and "wh"
// against the fixture's outputs; shared by the fp32 and 8-bit network tests.

#include <math.h>
#include <string.h>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/Interpreter.hpp>
#include <VostraKVX/Tensor.hpp>
#include "support/TestUtils.hpp"

namespace kvxcardtest {

inline std::vector<float> readFloats(const std::string& path) {
    auto bytes = kvxtest::readFile(path);
    // The division rounds down, so leftover bytes short of a whole float are dropped and the copy
    // stays within both buffers.
    std::vector<float> values(bytes.size() / sizeof(float));
    ::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// `fixture` is a folder holding input.f32 and the three expected outputs.
inline void expectFixtureOutputs(const std::string& model, const std::string& fixture, int threads,
                                 float tolerance = 1e-3f) {
    using namespace VostraKVX;
    std::unique_ptr<Interpreter> net(Interpreter::createFromFile(model.c_str()));
    ASSERT_NE(nullptr, net) << model;
    ScheduleConfig config;
    config.type = FORWARD_CPU;
    config.numThread = threads;
    auto session = net->createSession(config);
    ASSERT_NE(nullptr, session);
    auto input = net->getSessionInput(session, nullptr);
    ASSERT_NE(nullptr, input);
    // The folder and file name are joined as they are, so the folder must end in a slash.
    auto in = readFloats(fixture + "input.f32");
    // Checked before the tensor below is given this buffer as 1 x 3 x 320 x 320 floats.
    ASSERT_EQ(3u * 320 * 320, in.size());
    std::unique_ptr<Tensor> host(Tensor::create<float>({1, 3, 320, 320}, in.data(), Tensor::DIMENSION_NCHW));
    ASSERT_TRUE(input->copyFromHostTensor(host.get()));
    ASSERT_EQ(ERROR_NONE, net->runSession(session));
    for (const char* name : {"hm", "cls", "wh"}) {
        auto out = net->getSessionOutput(session, name);
        ASSERT_NE(nullptr, out) << name;
        // Asks for planar order, the order in which the expected values are indexed, whatever
        // layout the session's output has.
        std::unique_ptr<Tensor> result(new Tensor(out, Tensor::DIMENSION_NCHW, true));
        ASSERT_TRUE(out->copyToHostTensor(result.get()));
        auto expect = readFloats(fixture + name + ".f32");
        // Equal sizes keep the comparison loop inside the result's memory.
        ASSERT_EQ(expect.size() * sizeof(float), result->usize()) << name;
        float worst = 0.0f;
        size_t at = 0;
        for (size_t k = 0; k < expect.size(); ++k) {
            const float d = fabsf(expect[k] - result->host<float>()[k]);
            if (!(d <= worst)) {
                worst = d;
                at = k;
            }
        }
        // Not fatal, so the remaining outputs are still compared after a mismatch.
        EXPECT_LE(worst, tolerance) << name << " of " << model << " with " << threads << " threads, worst at "
                                    << at << ": " << result->host<float>()[at] << " for " << expect[at];
    }
}

} // namespace kvxcardtest

#endif
