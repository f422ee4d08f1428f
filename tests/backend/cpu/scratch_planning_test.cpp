// Executions whose scratch follows tensor sizes plan it through the backend at
// resize: the runtime's memory report sees it (a failing allocation is then the
// backend's refusal, an error code, where a std::vector aborted), and the runs
// over that scratch still compute their results.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "CPUTestHelpers.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

struct ScratchCase {
    const char* name;
    OpType type;
    int threads;
    // Builds the inputs and outputs on the rig and fills the inputs.
    std::function<void(Rig&, std::vector<Tensor*>&, std::vector<Tensor*>&)> make;
    double scratchBytes; // at least
    // Checks the outputs after the run.
    std::function<void(const std::vector<Tensor*>&)> check;
};

TEST(ScratchPlanning, ScratchFollowingTensorSizesIsSeenByTheMemoryReport) {
    const int M = 300, L = 1 << 18, U = 1 << 18;
    const std::vector<ScratchCase> cases = {
        {"Det", OpType_Det, 2,
         [&](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             auto x = rig.tensor({1, M, M}, KVX_DATA_FORMAT_NCHW);
             for (int i = 0; i < M; ++i) {
                 x->host<float>()[(size_t)i * M + i] = i == 0 ? 2.0f : 1.0f;
             }
             in = {x};
             out = {rig.tensor({1}, KVX_DATA_FORMAT_NCHW)};
         },
         // two threads' padded copies and row orders
         2.0 * M * M * 4 + 2.0 * M * 8,
         [](const std::vector<Tensor*>& out) { EXPECT_EQ(2.0f, out[0]->host<float>()[0]); }},
        {"Svd", OpType_Svd, 1,
         [&](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             auto a = rig.tensor({M, M}, KVX_DATA_FORMAT_NCHW);
             for (int i = 0; i < M; ++i) {
                 a->host<float>()[(size_t)i * M + i] = 3.0f;
             }
             in = {a};
             out = {rig.tensor({M}, KVX_DATA_FORMAT_NCHW), rig.tensor({M, M}, KVX_DATA_FORMAT_NCHW),
                    rig.tensor({M, M}, KVX_DATA_FORMAT_NCHW)};
         },
         (double)M * M * 4,
         [](const std::vector<Tensor*>& out) {
             EXPECT_EQ(3.0f, out[0]->host<float>()[0]);
             EXPECT_EQ(3.0f, out[0]->host<float>()[M - 1]);
         }},
        {"TopKV2", OpType_TopKV2, 1,
         [&](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             auto x = rig.tensor({2, L}, KVX_DATA_FORMAT_NCHW);
             for (int i = 0; i < 2 * L; ++i) {
                 x->host<float>()[i] = (float)(((int64_t)i * 7919) % L);
             }
             auto k = rig.tensor({1}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>());
             k->host<int32_t>()[0] = 3;
             in = {x, k};
             out = {rig.tensor({2, 3}, KVX_DATA_FORMAT_NCHW),
                    rig.tensor({2, 3}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>())};
         },
         (double)L * 8,
         [](const std::vector<Tensor*>& out) {
             EXPECT_EQ((float)(L - 1), out[0]->host<float>()[0]);
             EXPECT_EQ((float)(L - 3), out[0]->host<float>()[5]);
         }},
        {"Unique", OpType_Unique, 1,
         [&](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             auto x = rig.tensor({U}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>());
             for (int i = 0; i < U; ++i) {
                 x->host<int32_t>()[i] = i % 1000;
             }
             in = {x};
             out = {rig.tensor({1000}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>()),
                    rig.tensor({U}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>())};
         },
         // two tables of 2^19 slots and the index of every element
         2.0 * (2 * U) * 4 + (double)U * 4,
         [](const std::vector<Tensor*>& out) {
             EXPECT_EQ(999, out[0]->host<int32_t>()[999]);
             EXPECT_EQ((U - 1) % 1000, out[1]->host<int32_t>()[U - 1]);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.threads);
        std::vector<Tensor*> in, out;
        c.make(rig, in, out);
        flatbuffers::FlatBufferBuilder fb;
        OpBuilder op(fb);
        op.add_type(c.type);
        fb.Finish(op.Finish());
        std::unique_ptr<Execution> exe(rig.backend->onCreate(in, out, flatbuffers::GetRoot<Op>(fb.GetBufferPointer())));
        ASSERT_NE(nullptr, exe);
        const double before = rig.runtime->onQueryMemoryMB();
        rig.backend->onResizeBegin();
        ASSERT_EQ(ERROR_NONE, exe->onResize(in, out));
        ASSERT_EQ(ERROR_NONE, rig.backend->onResizeEnd());
        rig.backend->onExecuteBegin();
        EXPECT_GE(rig.runtime->onQueryMemoryMB() - before, c.scratchBytes / 1048576.0);
        ASSERT_EQ(ERROR_NONE, exe->onExecute(in, out));
        rig.backend->onExecuteEnd();
        c.check(out);
    }
}

} // namespace
