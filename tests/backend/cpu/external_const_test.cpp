/*
 * Checks constants whose bytes lie in a separate file, given as an offset and a length.
 * PackedConst serialises such an operator, the backend or OpCommonUtils turns it into an
 * execution, and the tests compare the 64 bytes of the output tensor with the byte pattern written
 * to a temporary file. They cover rereading after the file changes, ranges that must fail without
 * touching the output, and a file name resolved beside the model.
 */
#include <stdio.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "CPUTestHelpers.hpp"
#include "core/FileLoader.hpp"
#include "core/OpCommonUtils.hpp"
#include "support/ModelBuilder.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// op() points into the buffer that fbb owns, so the pointer is good only while this object lives;
// the tests keep it in a local variable next to the execution.
struct PackedConst {
    PackedConst(OpType type, const std::string& path, std::vector<int64_t> external) {
        BlobT blob;
        blob.dims = {16};
        blob.external = std::move(external);
        auto op = kvxtest::makeOp(type, {}, {0}, std::move(blob), "weights");
        // With an empty path externalPath stays as makeOp left it, which is how the test below
        // builds a constant held in the model.
        if (!path.empty()) {
            op->externalPath = path;
        }
        fbb.Finish(Op::Pack(fbb, op.get()));
    }
    const Op* op() const {
        return flatbuffers::GetRoot<Op>(fbb.GetBufferPointer());
    }
    flatbuffers::FlatBufferBuilder fbb;
};

std::vector<uint8_t> pattern(size_t n, int salt) {
    std::vector<uint8_t> v(n);
    // The step 7 is odd, so bytes repeat only after 256 positions and a read from a wrong offset
    // shows up. With salt 1, byte 128 is 897 modulo 256 = 129; with salt 9 it is 137.
    for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(i * 7 + salt);
    return v;
}

TEST(ExternalConst, ReadsItsBytesAtEveryRun) {
    kvxtest::TempDir dir;
    auto file = dir.write("weights.bin", pattern(256, 1));
    Rig rig(1);
    auto out = rig.tensor({16}, KVX_DATA_FORMAT_NCHW);
    // Without a path the constant comes from the model: no execution.
    PackedConst inModel(OpType_Const, "", {128, 64});
    EXPECT_EQ(nullptr, rig.backend->onCreate({}, {out}, inModel.op()));
    for (auto type : {OpType_Const, OpType_TrainableParam}) {
        PackedConst op(type, file, {128, 64});
        std::unique_ptr<Execution> e(rig.backend->onCreate({}, {out}, op.op()));
        ASSERT_NE(nullptr, e);
        // The previous pass of the loop leaves the salt 9 bytes in the file, so the first content
        // has to be written back before the second operator type runs.
        dir.write("weights.bin", pattern(256, 1));
        ASSERT_EQ(ERROR_NONE, e->onExecute({}, {out}));
        auto expect = pattern(256, 1);
        // The range {128, 64} is an offset and a length: bytes 128 to 191 of the file fill the 16
        // four-byte values.
        EXPECT_EQ(std::vector<uint8_t>(expect.begin() + 128, expect.begin() + 192),
                  std::vector<uint8_t>(out->host<uint8_t>(), out->host<uint8_t>() + 64));
        // The file changes between runs: the next run reads the new bytes.
        dir.write("weights.bin", pattern(256, 9));
        ASSERT_EQ(ERROR_NONE, e->onExecute({}, {out}));
        expect = pattern(256, 9);
        EXPECT_EQ(std::vector<uint8_t>(expect.begin() + 128, expect.begin() + 192),
                  std::vector<uint8_t>(out->host<uint8_t>(), out->host<uint8_t>() + 64));
    }
}

TEST(ExternalConst, MissingShortAndOversizedAreRefused) {
    kvxtest::TempDir dir;
    auto file = dir.write("weights.bin", pattern(100, 3));
    Rig rig(1);
    auto out = rig.tensor({16}, KVX_DATA_FORMAT_NCHW);
    struct Case {
        std::string path;
        std::vector<int64_t> external;
        const char* message;
    };
    // Each range breaks one rule. {64, 64} ends at byte 128 of a 100-byte file; {0, 65} fits in
    // the file but is one byte more than the tensor holds.
    const std::vector<Case> cases = {
        {dir.file("absent.bin"), {0, 16}, "is missing"},
        {file, {64, 64}, "lies beyond the end"},       // the file is short
        {file, {0, 65}, "larger than its destination"}, // 64 bytes of output
        {file, {-4, 8}, "Invalid external data range"},
    };
    for (auto& c : cases) {
        ::memset(out->host<void>(), 0x5a, 64);
        PackedConst op(OpType_Const, c.path, c.external);
        std::unique_ptr<Execution> e(rig.backend->onCreate({}, {out}, op.op()));
        // Creation succeeds even for a bad path or range; the error is expected from onExecute.
        ASSERT_NE(nullptr, e);
        ErrorCode code = ERROR_NONE;
        auto text = kvxtest::captureLog([&] { code = e->onExecute({}, {out}); });
        EXPECT_NE(ERROR_NONE, code) << c.message;
        EXPECT_NE(std::string::npos, text.find(c.message)) << text;
        // The 0x5a fill must survive whole. In the short-file case 36 bytes could still be read
        // from offset 64, and even those must not reach the tensor.
        EXPECT_EQ(std::vector<uint8_t>(64, 0x5a), std::vector<uint8_t>(out->host<uint8_t>(), out->host<uint8_t>() + 64));
    }
}

TEST(ExternalConst, PathIsAFileNameBesideTheModel) {
    kvxtest::TempDir dir;
    dir.write("weights.bin", pattern(64, 5));
    Rig rig(1);
    auto out = rig.tensor({16}, KVX_DATA_FORMAT_NCHW);
    // No net.kvx is written here: what matters is that the loader's path names the directory in
    // which weights.bin lies.
    FileLoader model(dir.file("net.kvx").c_str());
    std::shared_ptr<BufferStorage> kept;
    PackedConst plain(OpType_Const, "weights.bin", {0, 64});
    std::unique_ptr<Execution> e(
        OpCommonUtils::createExecutionWithExternal(rig.backend.get(), {}, {out}, plain.op(), &model, kept));
    ASSERT_NE(nullptr, e);
    ASSERT_EQ(ERROR_NONE, e->onExecute({}, {out}));
    EXPECT_EQ(pattern(64, 5), std::vector<uint8_t>(out->host<uint8_t>(), out->host<uint8_t>() + 64));
    // A path that leaves the model's directory gets no execution.
    PackedConst escape(OpType_Const, "../weights.bin", {0, 64});
    // Unlike the bad ranges above, which fail when run, this path is refused at creation, so the
    // log is captured around the create call.
    std::string text = kvxtest::captureLog([&] {
        EXPECT_EQ(nullptr, OpCommonUtils::createExecutionWithExternal(rig.backend.get(), {}, {out}, escape.op(),
                                                                      &model, kept));
    });
    EXPECT_NE(std::string::npos, text.find("only a file name beside the model")) << text;
}

} // namespace
