/*
 * Checks how constant operators get their data, either from the vectors inside the model or from
 * byte ranges in a weight file, and how half floats are widened on the way. The fixture writes two
 * files with different contents, so a read from the wrong file or the wrong offset changes the
 * result. Each test serialises an operator through blobOp and loads it into a prefilled
 * destination. The refusal tests then require a failure result and an unchanged destination, and
 * look for the reason in the captured log.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <memory>
#include <string>
#include <vector>
#include "core/ConstantData.hpp"
#include "core/FileLoader.hpp"
#include "core/OpCommonUtils.hpp"
#include "support/ModelBuilder.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;

namespace {

// An empty externalPath makes an external range refer to the net's weight file; a name selects a
// file in the same directory.
kvxtest::OpPtr blobOp(BlobT blob, const std::string& externalPath = "") {
    auto op = kvxtest::makeOp(OpType_Const, {}, {0}, std::move(blob), "const0");
    op->externalPath = externalPath;
    return op;
}

// The multiplication wraps at 256, and as 7 is odd the sequence repeats only after 256 bytes, so a
// read that is slightly off shows up. At index 100 the seed 1 gives 701, stored as 189, and the
// seed 100 gives 800, stored as 32.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = (uint8_t)(seed + i * 7);
    }
    return bytes;
}

// A model directory: the net's weight file and a second file beside it.
struct ConstantFixture : public ::testing::Test {
    ConstantFixture() {
        weights = pattern(1000, 1);
        other = pattern(1000, 100);
        dir.write("model.kvx.weight", weights);
        dir.write("w.bin", other);
        // The loader needs the path of a file that has already been written. As netFile is
        // declared after dir, it is destroyed first, while the directory still exists.
        netFile.reset(new FileLoader(dir.file("model.kvx.weight").c_str()));
    }
    kvxtest::TempDir dir;
    std::vector<uint8_t> weights;
    std::vector<uint8_t> other;
    std::unique_ptr<FileLoader> netFile;
};

// Comparing bits instead of floats tells -0 from +0 and lets NaN values match, which == would not.
uint32_t bitsOf(float f) {
    uint32_t u;
    ::memcpy(&u, &f, 4);
    return u;
}

// IEEE 754 half to float from the definition.
uint32_t referenceHalf(uint16_t h) {
    uint32_t sign = h >> 15;
    int e = (h >> 10) & 31;
    uint32_t m = h & 1023;
    // Infinity and NaN keep their fraction bits, moved from a 10-bit to a 23-bit field: 0x7E00 has
    // m = 512 and becomes 0x7FC00000.
    if (e == 31) {
        return (sign << 31) | 0x7F800000u | (m << 13);
    }
    // With e = 0 there is no implicit leading bit and the value is m * 2^-24. Otherwise it is
    // (1024 + m) * 2^(e - 25): 0x3C00 has e = 15 and m = 0, giving 1024 * 2^-10 = 1, and 0x7BFF
    // gives 2047 * 32 = 65504.
    float v = e == 0 ? ldexpf((float)m, -24) : ldexpf((float)(1024 + m), e - 25);
    return bitsOf(sign ? -v : v);
}

} // namespace

TEST_F(ConstantFixture, BlobVectorsByDataType) {
    BlobT f;
    f.float32s = {1, 2, 3, 4, 5, 6};
    kvxtest::OpBuffer fop(blobOp(f));
    std::vector<float> whole(6, 0.0f);
    EXPECT_TRUE(OpCommonUtils::loadBlobData(netFile.get(), fop.op(), (char*)whole.data(), 24));
    EXPECT_EQ(whole, f.float32s);
    std::vector<float> part(6, -1.0f);
    // The size argument limits the copy: 16 bytes are four floats, so the last two keep their -1.
    EXPECT_TRUE(OpCommonUtils::loadBlobData(netFile.get(), fop.op(), (char*)part.data(), 16));
    EXPECT_EQ(part, (std::vector<float>{1, 2, 3, 4, -1, -1}));

    struct Row {
        DataType type;
        std::vector<uint8_t> expected;
    };
    // Every vector is filled with different bytes, so a type that reads the wrong one is noticed.
    // On a little-endian machine the two integers lie in memory as the bytes 1 to 8.
    BlobT b;
    b.int32s = {0x04030201, 0x08070605};
    b.uint8s = {11, 12, 13};
    b.int8s = {-1, -2};
    std::vector<Row> rows{
        {DataType_INT32, {1, 2, 3, 4, 5, 6, 7, 8}}, {DataType_UINT8, {11, 12, 13}}, {DataType_QUINT8, {11, 12, 13}},
        {DataType_BFLOAT16, {11, 12, 13}},         {DataType_INT8, {0xff, 0xfe}},   {DataType_INT64, {}},
        {DataType_DOUBLE, {}},
        // BOOL tensors hold 32-bit integers, and so do their blobs.
        {DataType_BOOL, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (auto& row : rows) {
        b.dataType = row.type;
        kvxtest::OpBuffer op(blobOp(b));
        std::vector<uint8_t> dst(8, 0xEE);
        EXPECT_TRUE(OpCommonUtils::loadBlobData(netFile.get(), op.op(), (char*)dst.data(), 8)) << row.type;
        auto expected = row.expected;
        // The padding makes the comparison cover the bytes after the source too: they must keep
        // 0xEE. For INT64 and DOUBLE that is the whole destination, although the load still
        // succeeds.
        expected.resize(8, 0xEE);
        EXPECT_EQ(dst, expected) << row.type;
    }
    // A BOOL blob without its vector copies nothing.
    {
        BlobT none;
        none.dataType = DataType_BOOL;
        // The floats are there to show that the loader does not fall back on them for another data
        // type.
        none.float32s = {1, 2};
        kvxtest::OpBuffer op(blobOp(none));
        std::vector<uint8_t> dst(8, 0xEE);
        EXPECT_TRUE(OpCommonUtils::loadBlobData(netFile.get(), op.op(), (char*)dst.data(), 8));
        EXPECT_EQ(dst, std::vector<uint8_t>(8, 0xEE));
    }
    // Not a blob: nothing happens.
    kvxtest::OpBuffer relu(kvxtest::makeOp(OpType_ReLU, {0}, {1}));
    std::vector<uint8_t> dst(4, 0xEE);
    EXPECT_TRUE(OpCommonUtils::loadBlobData(netFile.get(), relu.op(), (char*)dst.data(), 4));
    EXPECT_EQ(dst, std::vector<uint8_t>(4, 0xEE));
}

TEST_F(ConstantFixture, ExternalData) {
    BlobT b;
    b.float32s = {7, 8};
    // One entry: the vectors are used, not the file.
    b.external = {100};
    {
        kvxtest::OpBuffer op(blobOp(b));
        std::vector<float> dst(2, 0.0f);
        EXPECT_TRUE(OpCommonUtils::loadBlobData(netFile.get(), op.op(), (char*)dst.data(), 8));
        EXPECT_EQ(dst, b.float32s);
    }
    // Two entries are an offset and a length in bytes. The float vector is still set, so this also
    // shows that the file takes precedence.
    b.external = {100, 24};
    {
        kvxtest::OpBuffer op(blobOp(b));
        std::vector<uint8_t> dst(24);
        EXPECT_TRUE(OpCommonUtils::loadBlobData(netFile.get(), op.op(), (char*)dst.data(), 24));
        EXPECT_EQ(dst, std::vector<uint8_t>(weights.begin() + 100, weights.begin() + 124));
    }
    {
        // The op's own file, beside the model.
        kvxtest::OpBuffer op(blobOp(b, "w.bin"));
        std::vector<uint8_t> dst(24);
        EXPECT_TRUE(OpCommonUtils::loadBlobData(netFile.get(), op.op(), (char*)dst.data(), 24));
        EXPECT_EQ(dst, std::vector<uint8_t>(other.begin() + 100, other.begin() + 124));
    }
    {
        // A destination larger than the data keeps the rest.
        kvxtest::OpBuffer op(blobOp(b));
        std::vector<uint8_t> dst(32, 0xEE);
        EXPECT_TRUE(OpCommonUtils::loadBlobData(netFile.get(), op.op(), (char*)dst.data(), 32));
        // The range ends at file byte 123, which lands at index 23; index 24 is the first byte
        // that must not be written.
        EXPECT_EQ(dst[23], weights[123]);
        EXPECT_EQ(dst[24], 0xEE);
    }
}

TEST_F(ConstantFixture, RefusedExternalReads) {
    struct Row {
        std::vector<int64_t> external;
        std::string path;
        std::string message;
    };
    // The weight file has 1000 bytes and the destination is declared as 24. So 990 + 24 = 1014
    // passes the end of the file, and 25 is one byte too many for the destination. The length of
    // 2^40 exceeds both, and its message shows that the destination is compared first. A path must
    // be a plain file name: even an ordinary subdirectory is refused.
    std::vector<Row> rows{
        {{990, 24}, "", "lies beyond the end"},
        {{0, 25}, "", "larger than its destination"},
        {{0, 1ll << 40}, "", "larger than its destination"},
        {{-8, 8}, "", "Invalid external data range"},
        {{0, -1}, "", "Invalid external data range"},
        {{0, 8}, "../w.bin", "Refuse external path"},
        {{0, 8}, "/etc/passwd", "Refuse external path"},
        {{0, 8}, "sub/w.bin", "Refuse external path"},
        {{0, 8}, "..", "Refuse external path"},
        {{0, 8}, "missing.bin", "is missing"},
    };
    for (auto& row : rows) {
        BlobT b;
        b.external = row.external;
        kvxtest::OpBuffer op(blobOp(b, row.path));
        std::vector<uint8_t> dst(32, 0xEE);
        // Starting from true means that the failure has to come from the call itself.
        bool ok = true;
        auto out = kvxtest::captureLog(
            [&] { ok = OpCommonUtils::loadBlobData(netFile.get(), op.op(), (char*)dst.data(), 24); });
        EXPECT_FALSE(ok) << row.path << " " << row.external[1];
        EXPECT_NE(out.find(row.message), std::string::npos) << out;
        EXPECT_EQ(dst, std::vector<uint8_t>(32, 0xEE));
    }
}

TEST_F(ConstantFixture, ModelsWithoutADirectory) {
    BlobT b;
    b.external = {0, 8};
    std::vector<uint8_t> dst(8, 0xEE);
    // Loaded from memory: no net weight file at all, or one without a path.
    FileLoader noPath(nullptr);
    // Both loaders lack a path, so there is no directory in which to look up w.bin.
    for (FileLoader* net : {(FileLoader*)nullptr, &noPath}) {
        kvxtest::OpBuffer own(blobOp(b, "w.bin"));
        bool ok = true;
        auto out = kvxtest::captureLog([&] { ok = OpCommonUtils::loadBlobData(net, own.op(), (char*)dst.data(), 8); });
        EXPECT_FALSE(ok);
        EXPECT_NE(out.find("no directory"), std::string::npos) << out;
        // Without a file of its own the operator needs the net's weight file, which is not there
        // either. Only the failure is required here, not a certain message.
        kvxtest::OpBuffer plain(blobOp(b));
        kvxtest::captureLog([&] { ok = OpCommonUtils::loadBlobData(net, plain.op(), (char*)dst.data(), 8); });
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ(dst, std::vector<uint8_t>(8, 0xEE));
}

TEST_F(ConstantFixture, ShortAndMissingWeightFiles) {
    BlobT b;
    b.external = {0, 16};
    kvxtest::OpBuffer op(blobOp(b));
    std::vector<uint8_t> dst(16, 0xEE);
    // Constructing a loader for a file that does not exist reports nothing here; the error appears
    // when data is requested.
    FileLoader missing(dir.file("gone.kvx.weight").c_str());
    bool ok = true;
    auto out = kvxtest::captureLog([&] { ok = OpCommonUtils::loadBlobData(&missing, op.op(), (char*)dst.data(), 16); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("is missing"), std::string::npos);
    // Ten bytes are fewer than the 16 requested, and the load must fail instead of delivering a
    // partial result.
    dir.write("short.weight", std::vector<uint8_t>(10, 1));
    FileLoader shortFile(dir.file("short.weight").c_str());
    out = kvxtest::captureLog([&] { ok = OpCommonUtils::loadBlobData(&shortFile, op.op(), (char*)dst.data(), 16); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("beyond the end"), std::string::npos);
    EXPECT_EQ(dst, std::vector<uint8_t>(16, 0xEE));
}

TEST_F(ConstantFixture, LoadExternalDatasReadsConsecutively) {
    std::vector<uint8_t> a(10), c(6);
    // The first value is the start offset and the others are the lengths of the consecutive
    // pieces, so the second piece starts at 200 + 10 = 210. The last argument of the call gives
    // the room in each destination.
    int64_t values[] = {200, 10, 6};
    EXPECT_TRUE(OpCommonUtils::loadExternalDatas(netFile.get(), {(char*)a.data(), (char*)c.data()}, values, {10, 6}));
    EXPECT_EQ(a, std::vector<uint8_t>(weights.begin() + 200, weights.begin() + 210));
    EXPECT_EQ(c, std::vector<uint8_t>(weights.begin() + 210, weights.begin() + 216));
    // The second one does not fit: nothing is read.
    std::vector<uint8_t> d(10, 0xEE), e(4, 0xEE);
    bool ok = true;
    kvxtest::captureLog([&] {
        ok = OpCommonUtils::loadExternalDatas(netFile.get(), {(char*)d.data(), (char*)e.data()}, values, {10, 4});
    });
    EXPECT_FALSE(ok);
    // The first piece would have fitted. That it stays unwritten shows that all lengths are
    // checked before the first read.
    EXPECT_EQ(d, std::vector<uint8_t>(10, 0xEE));
}

TEST(HalfToFloat, EveryHalfWidensExactly) {
    std::vector<uint16_t> halves(65536);
    for (uint32_t i = 0; i < 65536; ++i) {
        halves[i] = (uint16_t)i;
    }
    std::vector<float> floats(65536);
    convertHalfToFloat(halves.data(), floats.data(), halves.size());
    for (uint32_t i = 0; i < 65536; ++i) {
        ASSERT_EQ(bitsOf(floats[i]), referenceHalf((uint16_t)i)) << std::hex << i;
    }
    // These fixed values do not depend on referenceHalf, so an error shared by it and the
    // conversion would still be seen here.
    EXPECT_EQ(floats[0x3C00], 1.0f);
    EXPECT_EQ(floats[0xC000], -2.0f);
    EXPECT_EQ(floats[0x7BFF], 65504.0f);
    EXPECT_EQ(floats[0x0001], ldexpf(1.0f, -24));
}

TEST_F(ConstantFixture, HalfConstantsFromTheModelAndTheFile) {
    std::vector<uint8_t> bytes(65536 * 2);
    for (uint32_t i = 0; i < 65536; ++i) {
        // Halves are stored with the low byte first, so entry i of the data is the half with the
        // bit pattern i.
        bytes[2 * i] = (uint8_t)(i & 0xff);
        bytes[2 * i + 1] = (uint8_t)(i >> 8);
    }
    // The 64 zero bytes in front make a loader that ignores the offset fail.
    std::vector<uint8_t> file(64 + bytes.size(), 0);
    ::memcpy(file.data() + 64, bytes.data(), bytes.size());
    dir.write("half.kvx.weight", file);
    FileLoader halfFile(dir.file("half.kvx.weight").c_str());

    BlobT inModel;
    inModel.dataType = DataType_HALF;
    inModel.uint8s = bytes;
    BlobT inFile;
    inFile.dataType = DataType_HALF;
    // The model must still carry the (unused) byte vector; an empty one is not written.
    inFile.uint8s = {0};
    inFile.external = {64, 65536 * 2};
    for (auto* blob : {&inModel, &inFile}) {
        kvxtest::OpBuffer op(blobOp(*blob));
        // The tensor holds 32-bit floats, so it takes twice as many bytes as the halves it is
        // filled from.
        std::unique_ptr<Tensor> t(Tensor::create<float>({65536}));
        ASSERT_EQ(loadConstantContent(&halfFile, op.op(), t.get()), ERROR_NONE);
        for (uint32_t i = 0; i < 65536; ++i) {
            ASSERT_EQ(bitsOf(t->host<float>()[i]), referenceHalf((uint16_t)i)) << std::hex << i;
        }
    }
}

TEST_F(ConstantFixture, HalfConstantsAreCheckedAgainstTheirTensor) {
    std::unique_ptr<Tensor> t(Tensor::create<float>({8}));
    ::memset(t->host<void>(), 0xEE, t->usize());
    // Each float was filled with four 0xEE bytes, so any write by a refused load changes at least
    // one of these words.
    auto untouched = [&] {
        for (int i = 0; i < 8; ++i) {
            if (bitsOf(t->host<float>()[i]) != 0xEEEEEEEEu) {
                return false;
            }
        }
        return true;
    };
    struct Row {
        std::vector<uint8_t> uint8s;
        bool hasUint8s;
        std::vector<int64_t> external;
        std::string message;
    };
    // Eight elements need 8 * 2 = 16 bytes of halves, although the tensor itself has 32. The rows
    // miss this by one byte either way, 15 in the model and 17 in the file, and the last one
    // passes the end of the file with 990 + 16 = 1006.
    std::vector<Row> rows{
        {{}, false, {}, "has no data"},
        {std::vector<uint8_t>(15, 0), true, {}, "holds 15 bytes, 16 needed"},
        {{0}, true, {0, 17}, "larger than its destination"},
        {{0}, true, {990, 16}, "beyond the end"},
    };
    for (auto& row : rows) {
        BlobT b;
        b.dataType = DataType_HALF;
        if (row.hasUint8s) {
            b.uint8s = row.uint8s;
        }
        b.external = row.external;
        kvxtest::OpBuffer op(blobOp(b));
        ErrorCode code = ERROR_NONE;
        auto out = kvxtest::captureLog([&] { code = loadConstantContent(netFile.get(), op.op(), t.get()); });
        EXPECT_EQ(code, ERROR_INVALID_VALUE) << row.message;
        EXPECT_NE(out.find(row.message), std::string::npos) << out;
        EXPECT_TRUE(untouched()) << row.message;
    }
    // A float constant goes through the blob loader.
    BlobT f;
    // The same tensor is used after the refusals and now receives all 32 bytes of the floats.
    f.float32s = {1, 2, 3, 4, 5, 6, 7, 8};
    kvxtest::OpBuffer op(blobOp(f));
    EXPECT_EQ(loadConstantContent(netFile.get(), op.op(), t.get()), ERROR_NONE);
    EXPECT_EQ(t->host<float>()[7], 8.0f);
}
