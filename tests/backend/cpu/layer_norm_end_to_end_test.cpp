/*
 * Runs layer normalisation through whole models and directly on the CPU backend, and compares it
 * with a grouping reference computed in double. The numeric tests build gamma and beta, ask
 * reference for the expected values and let the harness run the operator. The others look at
 * refusals: mismatched parameter sizes, and failed allocations injected through a global gate. One
 * more test measures through the session's memory report that gamma and beta are counted.
 */
#include <math.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <VostraKVX/Interpreter.hpp>
#include "CPUTestHelpers.hpp"
#include "core/AllocationGate.hpp"
#include "support/ModelBuilder.hpp"
#include "support/OpHarness.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

kvxtest::OpHarness layerNormHarness(const std::vector<int>& shape, const std::vector<float>& x,
                                    const LayerNormParamT& param) {
    kvxtest::OpHarness h(OpType_LayerNorm, "y");
    h.input("x", shape, x).param(param).output("y");
    return h;
}

std::vector<float> toFloat(const std::vector<double>& v) {
    return std::vector<float>(v.begin(), v.end());
}

// Normalises over the axes set in `normed` (consecutive), per position of the rest.
std::vector<double> reference(const std::vector<float>& x, const std::vector<int>& shape, std::vector<bool> normed,
                              const std::vector<float>& gamma, const std::vector<float>& beta, bool rms, float eps) {
    // Works for any set of axes, without strides: each element is put in the group of its fixed
    // coordinates, then each group is normalised by itself.
    const int r = (int)shape.size();
    std::vector<int> c(r);
    std::vector<double> y(x.size());
    // Group elements by their coordinates on the non-normalised axes.
    std::vector<std::vector<size_t>> groups;
    std::vector<std::vector<int>> keys;
    for (size_t i = 0; i < x.size(); ++i) {
        size_t rest = i;
        for (int d = r - 1; d >= 0; --d) {
            // Unfolds the row-major index from the last axis up. In shape {2, 3, 4} element 17
            // gives 17 % 4 = 1, then 4 % 3 = 1, then 1, so its coordinates are (1, 1, 1).
            c[d] = rest % shape[d];
            rest /= shape[d];
        }
        std::vector<int> key;
        // The -1 cannot be a coordinate, so elements that differ only on normalised axes share a
        // key. Normalising axis 1 gives element 17 the key {1, -1, 1}, shared with 13 and 21.
        for (int d = 0; d < r; ++d) key.push_back(normed[d] ? -1 : c[d]);
        size_t g = 0;
        while (g < keys.size() && keys[g] != key) ++g;
        if (g == keys.size()) {
            keys.push_back(key);
            groups.emplace_back();
        }
        // Elements arrive in ascending order, so the position in a group is the row-major index
        // over the normalised axes, which is also the index into gamma and beta.
        groups[g].push_back(i);
    }
    for (auto& g : groups) {
        // For RMS the mean stays 0, so nothing is subtracted and var is the plain sum of squares.
        double mean = 0, var = 0;
        if (!rms) {
            for (auto i : g) mean += x[i];
            mean /= g.size();
        }
        for (auto i : g) var += (x[i] - mean) * (x[i] - mean);
        // Divides by the group size, not by size minus one, and adds eps inside the root, so a
        // constant group with a positive eps gives 0 rather than a division by zero.
        const double s = 1.0 / sqrt(var / g.size() + eps);
        for (size_t k = 0; k < g.size(); ++k) {
            double v = (x[g[k]] - mean) * s;
            // An empty gamma turns off beta too, so callers pass both or neither, each with one
            // value per group element.
            if (!gamma.empty()) v = v * gamma[k] + beta[k];
            y[g[k]] = v;
        }
    }
    return y;
}

TEST(LayerNormEndToEnd, DirectAndTransposedFormsAgainstADoubleReference) {
    const std::vector<int> shape = {2, 3, 4};
    std::vector<float> v(24);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (float)((i * 13) % 7) - 3.0f + 0.1f * (float)i;
    struct Case {
        std::vector<int> axis;
        std::vector<bool> normed;
        bool affine, rms;
    };
    const std::vector<Case> cases = {
        {{2}, {false, false, true}, false, false}, {{-1}, {false, false, true}, true, false},
        {{1, 2}, {false, true, true}, true, true}, {{1}, {false, true, false}, true, false},
        {{0}, {true, false, false}, false, true},  {{0, 1}, {true, true, false}, false, false},
    };
    for (auto& c : cases) {
        int count = 1;
        // The length gamma and beta need: 3 * 4 = 12 for axes {1, 2}, and 2 for axis 0.
        for (int d = 0; d < 3; ++d) count *= c.normed[d] ? shape[d] : 1;
        LayerNormParamT param;
        param.axis = c.axis;
        param.epsilon = 1e-5f;
        param.useRMSNorm = c.rms;
        std::vector<float> gamma, beta;
        if (c.affine) {
            for (int k = 0; k < count; ++k) {
                // Each position has its own scale and offset, so applying them in the wrong order
                // changes the result.
                gamma.push_back(0.5f + 0.25f * k);
                beta.push_back(0.125f * k - 0.5f);
            }
            param.gamma = gamma;
            param.beta = beta;
        }
        SCOPED_TRACE(testing::PrintToString(c.axis));
        auto e = reference(v, shape, c.normed, gamma, beta, c.rms, 1e-5f);
        // One sweep for the operator, over the first case.
        layerNormHarness(shape, v, param)
            .sweep(&c == &cases[0])
            .check({kvxtest::HostTensor::of("y", shape, toFloat(e))}, 2e-5);
    }
}

TEST(LayerNormEndToEnd, GroupsAndRefusals) {
    std::vector<float> v(48);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (float)((i * 5) % 11);
    LayerNormParamT grouped;
    // Two groups split the 6 channels into 3 each, so a group has 3 * 4 = 12 values, and two batch
    // entries give the 4 rows of the reference.
    grouped.group = 2;
    grouped.epsilon = 1e-5f;
    // Rows of 12: the first half of each batch entry, then the second.
    auto e = reference(v, {4, 12}, {false, true}, {}, {}, false, 1e-5f);
    layerNormHarness({2, 6, 4}, v, grouped).sweep(false).check({kvxtest::HostTensor::of("y", {2, 6, 4}, toFloat(e))},
                                                              2e-5);

    LayerNormParamT mismatch;
    mismatch.axis = {-1};
    // Four values fit the last axis, but beta has two, so the two lengths disagree.
    mismatch.gamma = {1, 1, 1, 1};
    mismatch.beta = {0, 0};
    kvxtest::startLogCapture();
    layerNormHarness({2, 6, 4}, v, mismatch).expectError(ERROR_NOT_SUPPORTED);
    auto text = kvxtest::takeLogCapture();
    EXPECT_NE(std::string::npos, text.find("Size of gamma and beta are not match in CPULayerNorm.")) << text;
}

// x [2, count] -> LayerNorm over the last axis, with gamma and beta of `count` values when `affine`.
std::vector<uint8_t> layerNormNet(int count, bool affine) {
    kvxtest::NetBuilder b;
    b.add(kvxtest::makeInput(b.tensor("x"), {2, count}, "x", KVX_DATA_FORMAT_NCHW));
    LayerNormParamT param;
    param.axis = {-1};
    param.epsilon = 1e-5f;
    if (affine) {
        param.gamma.assign(count, 2.0f);
        param.beta.assign(count, 0.5f);
    }
    b.add(kvxtest::makeOp(OpType_LayerNorm, {b.tensor("x")}, {b.tensor("y")}, param, "y"));
    b.output("y");
    return b.finish();
}

float sessionMemory(const std::vector<uint8_t>& bytes) {
    std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ScheduleConfig config;
    auto session = net->createSession(config);
    // EXPECT_TRUE does not leave the function, so a query that fails without writing shows up as
    // -1.
    float megabytes = -1.0f;
    EXPECT_TRUE(net->getSessionInfo(session, Interpreter::INFO_MEMORY, &megabytes));
    return megabytes;
}

// Gamma and beta live in static backend memory, which the memory report counts.
TEST(LayerNormEndToEnd, GammaAndBetaAreStaticBackendTensors) {
    const int count = 1 << 18; // 1 MB each
    const float plain = sessionMemory(layerNormNet(count, false));
    const float affine = sessionMemory(layerNormNet(count, true));
    // Both nets have the same input and output, so their share cancels out and the difference is
    // left for the two arrays.
    EXPECT_GE(affine - plain, 2.0f) << plain << " MB without them, " << affine << " MB with them";
}

// Refuses the allocations of `size` bytes from the `skip`-th on.
size_t gRefusedSize = 0;
int gSkip = 0;
bool refuseSize(size_t size) {
    // The size is tested first, so other allocations do not use up a skip. With gSkip = 1 the
    // first match passes and lowers it to 0, and the second is refused.
    return size != gRefusedSize || gSkip-- > 0;
}

// Without memory for gamma, or for beta, the creator says which and makes nothing.
TEST(LayerNormEndToEnd, GammaOrBetaWithoutMemoryIsRefusedByName) {
    const int count = 3000;
    LayerNormParamT param;
    param.axis = {-1};
    param.gamma.assign(count, 1.0f);
    param.beta.assign(count, 0.0f);
    OpT record;
    record.type = OpType_LayerNorm;
    record.param.Set(param);
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(Op::Pack(builder, &record));
    // Points into the builder's buffer, so the builder has to outlive each use of op.
    auto op = flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    kvxcputest::Rig rig(1);
    auto x = rig.tensor({2, count}, KVX_DATA_FORMAT_NCHW);
    auto y = rig.tensor({2, count}, KVX_DATA_FORMAT_NCHW);
    const char* names[2] = {"gamma", "beta"};
    for (int which = 0; which < 2; ++which) {
        // 3000 floats take 12000 bytes, which fits gamma and beta but not x and y with 24000 each.
        // A skip of 0 refuses gamma, and a skip of 1 lets gamma through and refuses beta.
        gRefusedSize = (size_t)count * 4;
        gSkip = which;
        std::unique_ptr<Execution> execution;
        KVXSetAllocationGate(refuseSize);
        const std::string log = kvxtest::captureLog([&] { execution.reset(rig.backend->onCreate({x}, {y}, op)); });
        // Lifted before the checks, which allocate themselves and must not run into the gate.
        KVXSetAllocationGate(nullptr);
        EXPECT_EQ(execution, nullptr) << names[which];
        EXPECT_NE(log.find(std::string("Out of memory when ") + names[which] + " is acquired in CPULayerNorm."),
                  std::string::npos)
            << log;
    }
    // The same operator is created once memory is available, so the refusals above came from the
    // gate alone.
    std::unique_ptr<Execution> execution(rig.backend->onCreate({x}, {y}, op));
    EXPECT_NE(execution, nullptr);
}

} // namespace
