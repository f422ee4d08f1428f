// Executions whose scratch follows tensor sizes plan it through the backend at
// resize: the runtime's memory report sees it (a failing allocation is then the
// backend's refusal, an error code, where a std::vector aborted), and the runs
// over that scratch still compute their results.
#include <gtest/gtest.h>

#include <string.h>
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
    // Fills the operator's parameter (none when empty).
    std::function<void(OpT&)> param;
    // Builds the inputs and outputs on the rig and fills the inputs.
    std::function<void(Rig&, std::vector<Tensor*>&, std::vector<Tensor*>&)> make;
    double scratchBytes; // at least
    // Checks the outputs after the run.
    std::function<void(const std::vector<Tensor*>&)> check;
};

const float kSx = 0.125f, kSw = 1.0f / 64, kSo = 0.25f;
const int kZx = 3, kZo = -4;

int32_t floatBits(float f) {
    int32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// A convolution of int8 levels (all 1) at the scales above, no bias; `tune`
// adds what selects an execution.
std::function<void(OpT&)> int8Conv(int ic, int oc, int kernel, int stride, int pad,
                                   std::function<void(Convolution2DParamT&)> tune = nullptr, bool keep = false) {
    return [=](OpT& op) {
        Convolution2DParamT conv;
        conv.common.reset(new Convolution2DCommonT);
        conv.common->outputCount = oc;
        conv.common->inputCount = ic;
        conv.common->kernelX = conv.common->kernelY = kernel;
        conv.common->strideX = conv.common->strideY = stride;
        conv.common->padX = conv.common->padY = pad;
        conv.quantizedWeights.reset(new WeightQuantParamT);
        auto& q = *conv.quantizedWeights;
        q.encoding = WeightEncoding_INT8;
        q.encodedWeights.assign((size_t)oc * ic * kernel * kernel, 1);
        q.scaleMultiplier = keep ? 40.0f : 1.0f;
        q.keepInt8 = keep;
        q.minLevel = keep ? -127 : 0;
        q.reserved7 = keep ? 127 : 0;
        q.inputScale = kSx;
        q.outputScale = kSo;
        q.scales.assign(oc, kSw);
        conv.bias.assign(oc, 0.0f);
        if (tune) {
            tune(conv);
        }
        op.param.Set(std::move(conv));
    };
}

// Int8 NC4HW4 tensors at the input's (or output's) scale and zero point; the
// inputs at their zero point, so every output is the zero bias.
Tensor* int8Tensor(Rig& rig, const std::vector<int>& shape, bool output) {
    auto t = rig.tensor(shape, KVX_DATA_FORMAT_NC4HW4, halide_type_of<float>(), true);
    Rig::quantize(t, output ? kSo : kSx, output ? (float)kZo : (float)kZx, -128, 127);
    if (!output) {
        memset(t->host<int8_t>(), kZx, (size_t)rig.backend->getTensorSize(t, true));
    }
    return t;
}

// Where (i * 7919) mod n, for a power of two n, takes its largest value n - 1.
int largestAt(int64_t n) {
    int i = 0;
    while (((int64_t)i * 7919) % n != n - 1) {
        ++i;
    }
    return i;
}

void expectLevels(const Tensor* t, int level) {
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(level, t->host<int8_t>()[i]) << "at " << i;
    }
}

TEST(ScratchPlanning, ScratchFollowingTensorSizesIsSeenByTheMemoryReport) {
    const int M = 300, L = 1 << 18, U = 1 << 18;
    const std::vector<ScratchCase> cases = {
        {"Det", OpType_Det, 2, nullptr,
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
        {"Svd", OpType_Svd, 1, nullptr,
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
        {"TopKV2", OpType_TopKV2, 1, nullptr,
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
        {"Unique", OpType_Unique, 1, nullptr,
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
        // Per thread an im2col tile of at least 4 columns over 9 x 16 channels.
        {"DenseTiledConvInt8", OpType_Convolution, 2, int8Conv(16, 16, 3, 1, 1),
         [](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             in = {int8Tensor(rig, {1, 16, 32, 32}, false)};
             out = {int8Tensor(rig, {1, 16, 32, 32}, true)};
         },
         2.0 * 4 * 9 * 16, [](const std::vector<Tensor*>& out) { expectLevels(out[0], kZo); }},
        // Per thread a tile of at least 4 columns over 16 channels.
        {"SparseTiledConvInt8", OpType_Convolution, 2,
         int8Conv(16, 16, 1, 1, 0,
                  [](Convolution2DParamT& conv) {
                      auto& w = conv.quantizedWeights->encodedWeights;
                      for (size_t i = 0; i < w.size(); ++i) {
                          w[i] = i % 4 == 0 ? 1 : 0;
                      }
                      conv.sparse.reset(new SparseParamT);
                      const std::pair<const char*, int> args[] = {
                          {"NNZElement", 64}, {"blockNumber", 64}, {"sparseBlockOC", 4}};
                      for (auto& a : args) {
                          conv.sparse->args.emplace_back(new AttributeT);
                          conv.sparse->args.back()->key = a.first;
                          conv.sparse->args.back()->intValue = a.second;
                      }
                  }),
         [](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             in = {int8Tensor(rig, {1, 16, 32, 32}, false)};
             out = {int8Tensor(rig, {1, 16, 32, 32}, true)};
         },
         2.0 * 4 * 16, [](const std::vector<Tensor*>& out) { expectLevels(out[0], kZo); }},
        // The float copy of the input and the float sums: 4 x 64 x 64 floats each.
        {"WinogradConvInt8", OpType_Convolution, 2,
         int8Conv(4, 4, 3, 1, 1,
                  [](Convolution2DParamT& conv) {
                      std::vector<int32_t> record = {0, 0, 3, 3, 2, 2};
                      for (int p = 0; p < 16; ++p) {
                          record.push_back(floatBits(kSx));
                      }
                      for (int p = 0; p < 16; ++p) {
                          record.push_back(kZx);
                      }
                      for (int p = 0; p < 16 * 4; ++p) {
                          record.push_back(floatBits(kSw));
                      }
                      conv.int8Weights.reset(new Int8QuantParamT);
                      conv.int8Weights->winogradAttr = {0, 1, (int32_t)record.size()};
                      conv.int8Weights->winogradAttr.insert(conv.int8Weights->winogradAttr.end(), record.begin(),
                                                            record.end());
                      conv.int8Weights->zeroPoint = (int8_t)kZx;
                      conv.int8Weights->outputZeroPoint = (int8_t)kZo;
                  }),
         [](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             in = {int8Tensor(rig, {1, 4, 64, 64}, false)};
             out = {int8Tensor(rig, {1, 4, 64, 64}, true)};
         },
         2.0 * 4 * 64 * 64 * 4, [](const std::vector<Tensor*>& out) { expectLevels(out[0], kZo); }},
        // The int8 input (32 x 32 x 8 bytes) and per thread a tile of at least
        // 4 columns over its 5 depth units of 16.
        {"Int8WeightConvolution", OpType_Convolution, 2, int8Conv(8, 8, 3, 1, 1, nullptr, true),
         [](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             in = {rig.tensor({1, 8, 32, 32}, KVX_DATA_FORMAT_NC4HW4)};
             out = {rig.tensor({1, 8, 32, 32}, KVX_DATA_FORMAT_NC4HW4)};
         },
         32.0 * 32 * 8 + 2.0 * 4 * 5 * 16,
         [](const std::vector<Tensor*>& out) {
             for (int i = 0; i < 64; ++i) {
                 ASSERT_EQ(0.0f, out[0]->host<float>()[i]) << "at " << i;
             }
         }},
        // The column buffer (128 rows over 16 x 16 positions as floats) and,
        // alongside it, the GEMM's tiles: per thread at least 4 columns over
        // 128 channels (a float output needs no sums before requantizing).
        {"Int8GemmExecution", OpType_Deconvolution, 4, int8Conv(128, 8, 4, 2, 1),
         [](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             in = {int8Tensor(rig, {1, 128, 16, 16}, false)};
             out = {rig.tensor({1, 8, 32, 32}, KVX_DATA_FORMAT_NC4HW4)};
         },
         128.0 * 16 * 16 * 4 + 4.0 * 4 * 128,
         [](const std::vector<Tensor*>& out) {
             for (int i = 0; i < 64; ++i) {
                 ASSERT_EQ(0.0f, out[0]->host<float>()[i]) << "at " << i;
             }
         }},
        // The source column of each of 2^18 output columns (and a row and a slice).
        {"Interp3D", OpType_Interp3D, 1,
         [](OpT& op) {
             InterpParamT interp;
             interp.resizeType = 1;
             interp.widthScale = 0.5f;
             interp.heightScale = interp.depthScale = 1.0f;
             op.param.Set(std::move(interp));
         },
         [&](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             auto x = rig.tensor({1, 4, 1, 1, L / 2}, KVX_DATA_FORMAT_NC4HW4);
             for (int i = 0; i < L / 2; ++i) {
                 x->host<float>()[4 * i] = (float)i;
             }
             in = {x};
             out = {rig.tensor({1, 4, 1, 1, L}, KVX_DATA_FORMAT_NC4HW4)};
         },
         (double)L * 4,
         [](const std::vector<Tensor*>& out) {
             EXPECT_EQ((float)(L / 2 - 1), out[0]->host<float>()[4 * (L - 1)]);
             EXPECT_EQ(3.0f, out[0]->host<float>()[4 * 7]);
         }},
        // The packed input read back as one plain line of 2^18 floats, and the
        // candidates of that line: {index, value} for each entry.
        {"ArgMax", OpType_ArgMax, 1,
         [](OpT& op) {
             ArgMaxParamT argMax;
             argMax.topK = 3;
             op.param.Set(std::move(argMax));
         },
         [&](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             auto x = rig.tensor({1, 1, 1, L}, KVX_DATA_FORMAT_NC4HW4);
             for (int i = 0; i < L; ++i) {
                 x->host<float>()[4 * i] = (float)(((int64_t)i * 7919) % L);
             }
             in = {x};
             out = {rig.tensor({1, 1, 1, 3}, KVX_DATA_FORMAT_NC4HW4)};
         },
         (double)L * 4 + (double)L * 8,
         [](const std::vector<Tensor*>& out) {
             EXPECT_EQ((float)largestAt(L), out[0]->host<float>()[0]);
         }},
        // Plain copies of the inputs (56 bytes a prior), then the decoded boxes
        // and one class's candidates (16 and 24 bytes a prior).
        {"DetectionOutput", OpType_DetectionOutput, 1,
         [](OpT& op) {
             DetectionOutputParamT param;
             param.classCount = 2;
             param.keepTopK = 4;
             param.nmsThreshold = 0.5f;
             param.confidenceThreshold = 0.1f;
             op.param.Set(std::move(param));
         },
         [&](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             const int P = 1 << 15;
             auto conf = rig.tensor({1, 2 * P, 1, 1}, KVX_DATA_FORMAT_NC4HW4);
             conf->host<float>()[2 * 5 + 1] = 0.9f; // prior 5, class 1
             in = {rig.tensor({1, 4 * P, 1, 1}, KVX_DATA_FORMAT_NC4HW4), conf,
                   rig.tensor({1, 2, 4 * P, 1}, KVX_DATA_FORMAT_NC4HW4)};
             out = {rig.tensor({1, 1, 4, 6}, KVX_DATA_FORMAT_NC4HW4)};
         },
         (56.0 + 40.0) * (1 << 15),
         [](const std::vector<Tensor*>& out) {
             ASSERT_EQ(1, out[0]->length(2));
             EXPECT_EQ(1.0f, out[0]->host<float>()[0]);
             EXPECT_EQ(0.9f, out[0]->host<float>()[4]);
         }},
        // A heap entry and a selected index for each of 2^16 boxes.
        {"NonMaxSuppressionV2", OpType_NonMaxSuppressionV2, 1, nullptr,
         [&](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             const int N = 1 << 16;
             auto boxes = rig.tensor({N, 4}, KVX_DATA_FORMAT_NCHW);
             auto scores = rig.tensor({N}, KVX_DATA_FORMAT_NCHW);
             for (int i = 0; i < N; ++i) {
                 const float box[4] = {(float)(2 * i), 0.0f, (float)(2 * i + 1), 1.0f}; // disjoint
                 memcpy(boxes->host<float>() + 4 * i, box, sizeof(box));
                 scores->host<float>()[i] = (float)(((int64_t)i * 7919) % N);
             }
             auto count = rig.tensor({1}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>());
             count->host<int32_t>()[0] = 2;
             in = {boxes, scores, count};
             out = {rig.tensor({2}, KVX_DATA_FORMAT_NCHW, halide_type_of<int32_t>())};
         },
         (double)(1 << 16) * (8 + 4),
         [](const std::vector<Tensor*>& out) {
             EXPECT_EQ(largestAt(1 << 16), out[0]->host<int32_t>()[0]);
         }},
        // Beside the decoded boxes (16 bytes a box): per box its two ranked
        // classes, its best score, a heap entry and a selected index.
        {"DetectionPostProcess", OpType_DetectionPostProcess, 1,
         [](OpT& op) {
             DetectionPostProcessParamT param;
             param.maxDetections = 2;
             param.maxClassesPerDetection = 1;
             param.numClasses = 2;
             param.iouThreshold = 0.5f;
             param.centerSizeEncoding = {10.0f, 10.0f, 5.0f, 5.0f};
             op.param.Set(std::move(param));
         },
         [&](Rig& rig, std::vector<Tensor*>& in, std::vector<Tensor*>& out) {
             const int N = 1 << 16;
             auto classes = rig.tensor({1, N, 3}, KVX_DATA_FORMAT_NCHW);
             classes->host<float>()[7 * 3 + 2] = 0.9f; // box 7, class 1 after the background
             in = {rig.tensor({1, N, 4}, KVX_DATA_FORMAT_NCHW), classes, rig.tensor({N, 4}, KVX_DATA_FORMAT_NCHW)};
             out = {rig.tensor({1, 2, 4}, KVX_DATA_FORMAT_NCHW), rig.tensor({1, 2}, KVX_DATA_FORMAT_NCHW),
                    rig.tensor({1, 2}, KVX_DATA_FORMAT_NCHW), rig.tensor({1}, KVX_DATA_FORMAT_NCHW)};
         },
         (double)(1 << 16) * (16 + 8 + 4 + 8 + 4),
         [](const std::vector<Tensor*>& out) {
             EXPECT_EQ(1.0f, out[3]->host<float>()[0]);
             EXPECT_EQ(1.0f, out[1]->host<float>()[0]);
             EXPECT_EQ(0.9f, out[2]->host<float>()[0]);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.threads);
        std::vector<Tensor*> in, out;
        c.make(rig, in, out);
        flatbuffers::FlatBufferBuilder fb;
        OpT record;
        record.type = c.type;
        if (c.param) {
            c.param(record);
        }
        fb.Finish(Op::Pack(fb, &record));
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
