/*
 * Checks how stored convolution weights are decoded, and then the padding, bias and sparsity
 * helpers around them. The helpers at the top write encoded blocks byte by byte, wrap them in a
 * quantization record and serialize them into an op; ConvolutionCommon::load then turns the op
 * into float weights, int8 levels or packed 4-bit indexes, depending on its flags and the
 * encoding. Malformed blocks must give a null record. The writers and the loader have to agree on
 * the block layout, so a change to one needs the other.
 */
#include <float.h>
#include <math.h>
#include <gtest/gtest.h>
#include <flatbuffers/flatbuffers.h>
#include "../CPUTestHelpers.hpp"
#include "backend/cpu/convolution/CPUConvolutionBase.hpp"
#include "backend/cpu/convolution/ConvolutionCommon.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using namespace kvxcputest;

namespace {

// Bit writer, most significant bit first, as the encoded blocks store values.
struct BitWriter {
    // The bit counter is the write position from the start of the block. Bytes are added as zeros,
    // so the unused low bits of the last one stay 0.
    std::vector<uint8_t> bytes;
    uint64_t bit = 0;
    void put(uint32_t value, int b) {
        // The highest of the b bits goes first and values may cross a byte border. Writing 1, 1
        // and 4 with 3 bits each gives 001 001 100, stored as 0x26 0x00.
        for (int i = b - 1; i >= 0; --i, ++bit) {
            if ((bit >> 3) >= bytes.size()) {
                bytes.push_back(0);
            }
            if ((value >> i) & 1u) {
                bytes[bit >> 3] |= (uint8_t)(0x80 >> (bit & 7));
            }
        }
    }
};

// The smallest width whose indexes cover the table, but at least one bit: 2 entries need 1, 3 need
// 2, 16 need 4 and 256 need 8.
int bitsFor(int tableSize) {
    int b = 0;
    while ((1 << b) < tableSize) {
        ++b;
    }
    return b < 1 ? 1 : b;
}

// A byte with the number of dimensions, then each dimension as 16 bits with the low byte first:
// 1000 becomes 0xE8 0x03.
void putShape(std::vector<uint8_t>& out, const std::vector<int>& dims) {
    out.push_back((uint8_t)dims.size());
    for (int d : dims) {
        out.push_back((uint8_t)(d & 0xff));
        out.push_back((uint8_t)(d >> 8));
    }
}

// A PACKED_TABLE block of `levels` (each must appear in `table`).
std::vector<int8_t> packedTable(const std::vector<int>& dims, const std::vector<int8_t>& table,
                                const std::vector<int8_t>& levels) {
    std::vector<uint8_t> out;
    putShape(out, dims);
    // A full table of 256 does not fit into the count byte and is written as 0.
    out.push_back((uint8_t)(table.size() == 256 ? 0 : table.size()));
    for (auto v : table) {
        out.push_back((uint8_t)v);
    }
    // The table goes out in its given order, but the indexes refer to its sorted form. For the
    // table 9, -1, 4 the level 4 has index 1, so a reader that did not sort would return -1.
    std::vector<int8_t> sorted = table;
    std::sort(sorted.begin(), sorted.end());
    BitWriter w;
    int b = bitsFor((int)table.size());
    for (auto v : levels) {
        w.put((uint32_t)(std::find(sorted.begin(), sorted.end(), v) - sorted.begin()), b);
    }
    out.insert(out.end(), w.bytes.begin(), w.bytes.end());
    return std::vector<int8_t>(out.begin(), out.end());
}

// Owns the serialized op. The pointer from op() is valid as long as this object is, so tests keep
// it until load has returned.
struct ConvOp {
    flatbuffers::FlatBufferBuilder builder;
    const Op* op() const {
        return flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
    }
};

std::unique_ptr<ConvOp> makeConvOp(std::unique_ptr<WeightQuantParamT> quan, int outputCount) {
    OpT op;
    op.type = OpType_Convolution;
    op.name = "conv";
    auto conv = new Convolution2DParamT;
    conv->common.reset(new Convolution2DCommonT);
    conv->common->outputCount = outputCount;
    conv->quantizedWeights = std::move(quan);
    conv->bias.assign(outputCount, 0.5f);
    // Set copies the object, so the original still has to be deleted afterwards.
    op.param.Set(*conv);
    delete conv;
    std::unique_ptr<ConvOp> result(new ConvOp);
    result->builder.Finish(Op::Pack(result->builder, &op));
    return result;
}

std::unique_ptr<WeightQuantParamT> quant(int encoding, std::vector<int8_t> block, std::vector<float> scales) {
    std::unique_ptr<WeightQuantParamT> q(new WeightQuantParamT);
    q->encoding = encoding;
    q->encodedWeights = std::move(block);
    q->scales = std::move(scales);
    // A multiplier of 1 leaves the scales as given. Tests about the multiplier overwrite it, and 0
    // has a meaning of its own.
    q->scaleMultiplier = 1.0f;
    return q;
}

} // namespace

TEST(WeightLoading, PackedTablesOfEveryIndexWidthDecodeToTheirLevels) {
    struct Case {
        std::vector<int8_t> table;
        std::vector<int8_t> levels;
    };
    std::vector<int8_t> all(256), lin16(16);
    for (int i = 0; i < 256; ++i) {
        // The table runs from 127 down to -128, so a decoder that skipped the sorting would return
        // wrong levels.
        all[i] = (int8_t)(127 - i);  // any order
    }
    for (int i = 0; i < 16; ++i) {
        lin16[i] = (int8_t)(i - 8);
    }
    // The tables of 2, 3, 16 and 256 entries lead to indexes of 1, 2, 4 and 8 bits.
    std::vector<Case> cases = {
        {{-3, 5}, {5, -3, -3, 5, 5, 5}},
        {{9, -1, 4}, {4, 9, -1, -1, 4, 9}},
        {lin16, {-8, 7, 0, 3, -1, 2}},
        {all, {-128, 127, 0, 1, -1, 64}},
    };
    for (auto& c : cases) {
        auto op = makeConvOp(quant(WeightEncoding_PACKED_TABLE, packedTable({2, 3}, c.table, c.levels), {2.0f, 0.5f}), 2);
        // The last two arguments ask for float weights and for int8 weights. With neither set,
        // this encoding is expanded to float.
        auto record = ConvolutionCommon::load(op->op(), nullptr, false, false);
        ASSERT_NE(record, nullptr) << c.table.size();
        ASSERT_EQ(record->weightFloat.size(), 6);
        for (int i = 0; i < 6; ++i) {
            // There is one scale for each output channel, and each of the two channels has 3
            // weights. The first case starts with 2 * 5 = 10 and ends with 0.5 * 5 = 2.5.
            float scale = i < 3 ? 2.0f : 0.5f;
            EXPECT_EQ(record->weightFloat.get()[i], scale * c.levels[i]) << c.table.size() << " at " << i;
        }
        // The levels are not kept beside the float weights.
        EXPECT_EQ(record->weight.get(), nullptr);
    }
}

TEST(WeightLoading, SixteenLevelsStayPackedUnderForceInt8) {
    std::vector<int8_t> lin16(16);
    for (int i = 0; i < 16; ++i) {
        lin16[i] = (int8_t)(i - 8);
    }
    std::vector<int8_t> levels = {-8, 7, 0, 3, -1};
    auto op = makeConvOp(quant(WeightEncoding_PACKED_TABLE, packedTable({5}, lin16, levels), {1.0f}), 1);
    auto packed = ConvolutionCommon::load(op->op(), nullptr, false, true);
    ASSERT_NE(packed, nullptr);
    EXPECT_TRUE(packed->packedInt4);
    // Two 4-bit indexes share a byte, so 5 weights take 3 bytes.
    ASSERT_EQ(packed->weight.size(), 3);
    // The first index fills the high half of the byte. These are indexes into the sorted table and
    // not levels: -8 is index 0 and 7 is index 15.
    EXPECT_EQ((uint8_t)packed->weight.get()[0], 0x0f);  // indexes 0 and 15
    // A table of 3 entries has 2-bit indexes, which are not kept packed: the result is one level
    // per byte.
    auto op2 = makeConvOp(quant(WeightEncoding_PACKED_TABLE, packedTable({5}, {-8, 9, 1}, {9, 9, 1, -8, 1}), {1.0f}), 1);
    auto levelsOnly = ConvolutionCommon::load(op2->op(), nullptr, false, true);
    ASSERT_NE(levelsOnly, nullptr);
    EXPECT_FALSE(levelsOnly->packedInt4);
    EXPECT_EQ(levelsOnly->weight.size(), 5);
    EXPECT_EQ(levelsOnly->weight.get()[0], 9);
}

TEST(WeightLoading, RefusesBadIndexesShapesAndShortBlocks) {
    // 3 levels use 2-bit indexes: index 3 does not exist.
    std::vector<uint8_t> block = {1, 2, 0, 3, 1, 2, 3};
    // The bytes before this one announce a single dimension of 2 and the table 1, 2, 3. Read in
    // pairs of bits, 0xC0 starts with 11 and then 00, so the very first index is past the table.
    block.push_back(0xC0);  // indexes 3, 0
    auto q = quant(WeightEncoding_PACKED_TABLE, std::vector<int8_t>(block.begin(), block.end()), {1.0f});
    auto op = makeConvOp(std::move(q), 1);
    std::string out = kvxtest::captureLog([&] { EXPECT_EQ(ConvolutionCommon::load(op->op()), nullptr); });
    EXPECT_NE(out.find("iNeedBits is 2\nRead quan weights error with idx:3\n"), std::string::npos) << out;

    // The first byte announces five dimensions, each of size 1, and a shape of that many is
    // rejected before the table is read.
    std::vector<int8_t> fiveDims = {5, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
    auto op2 = makeConvOp(quant(WeightEncoding_PACKED_TABLE, fiveDims, {1.0f}), 1);
    out = kvxtest::captureLog([&] { EXPECT_EQ(ConvolutionCommon::load(op2->op()), nullptr); });
    EXPECT_NE(out.find("Read shape error!"), std::string::npos);

    // Dims promise 1000 weights, the block holds a few index bytes.
    auto shortBlock = packedTable({1000}, {1, 2}, {1, 2, 1});
    shortBlock.resize(shortBlock.size() - 1 > 6 ? 6 : shortBlock.size());
    shortBlock[1] = (int8_t)(1000 & 0xff);
    shortBlock[2] = (int8_t)(1000 >> 8);
    auto op3 = makeConvOp(quant(WeightEncoding_PACKED_TABLE, shortBlock, {1.0f}), 1);
    // A thousand 1-bit indexes would take 125 bytes, but a single index byte follows the table, so
    // the load has to stop with a null record.
    kvxtest::captureLog([&] { EXPECT_EQ(ConvolutionCommon::load(op3->op()), nullptr); });
}

TEST(WeightLoading, SparseBlocksFillUnstoredWeightsWithTheZeroLevel) {
    // 2 channels x 4 weights; stored at positions 1, 2 and 6 (steps 1, 1, 4).
    auto sparseBlock = [](std::vector<int8_t> table) {
        std::vector<uint8_t> out;
        putShape(out, {2, 4});
        // The count of stored weights is a 32-bit number with the low byte first, followed by one
        // byte for the width of a step.
        out.insert(out.end(), {3, 0, 0, 0});  // nnz
        out.push_back(3);                      // step bits
        BitWriter s;
        // Each step is the distance from the previous stored position, starting at 0: 1, then 1 +
        // 1 = 2, then 2 + 4 = 6.
        for (int step : {1, 1, 4}) {
            s.put(step, 3);
        }
        out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        out.push_back((uint8_t)table.size());
        for (auto v : table) {
            out.push_back((uint8_t)v);
        }
        BitWriter idx;
        // Three table entries need 2-bit indexes, and these again count in the sorted table -2, 3,
        // 3, so index 0 means -2 although the table is stored with 3 first.
        for (int i : {0, 1, 1}) {  // levels -2, 3, 3
            idx.put(i, 2);
        }
        out.insert(out.end(), idx.bytes.begin(), idx.bytes.end());
        return std::vector<int8_t>(out.begin(), out.end());
    };
    auto q = quant(WeightEncoding_PACKED_TABLE_SPARSE, sparseBlock({3, -2, 3}), {1.0f, 1.0f});
    auto op = makeConvOp(std::move(q), 2);
    auto record = ConvolutionCommon::load(op->op(), nullptr, false, true);
    ASSERT_NE(record, nullptr);
    std::vector<int8_t> got(record->weight.get(), record->weight.get() + 8);
    // Symmetric weights have 0 as their zero level, so the five positions without a stored weight
    // read 0.
    EXPECT_EQ(got, (std::vector<int8_t>{0, -2, 3, 0, 0, 0, 3, 0}));
    // The record keeps the table as it was stored, neither sorted nor stripped of the repeated 3.
    EXPECT_EQ(std::vector<int8_t>(record->valueTable.begin(), record->valueTable.end()),
              (std::vector<int8_t>{3, -2, 3}));

    // Asymmetric pairs (min, scale): channel 0 min -4 scale 2 -> level 2 - 2 = 0; channel 1 min 6 scale 3 -> -2 - 2.
    auto q2 = quant(WeightEncoding_PACKED_TABLE_SPARSE, sparseBlock({3, -2, 3}), {-4.0f, 2.0f, 6.0f, 3.0f});
    // The flag changes how the scales are read: four numbers now describe two channels, as a
    // minimum and a scale for each.
    q2->asymmetric = 1;
    auto op2 = makeConvOp(std::move(q2), 2);
    auto asym = ConvolutionCommon::load(op2->op(), nullptr, false, true);
    ASSERT_NE(asym, nullptr);
    std::vector<int8_t> got2(asym->weight.get(), asym->weight.get() + 8);
    // Stored levels stay as they are; the gaps take the zero level of their own channel, 0 in the
    // first four places and -4 in the last four.
    EXPECT_EQ(got2, (std::vector<int8_t>{0, -2, 3, 0, -4, -4, 3, -4}));
}

TEST(WeightLoading, HalfInt8LegacyAndMultiplier) {
    std::vector<uint16_t> halves = {0x3c00, 0xc000, 0x3800, 0x0001};
    // The block is the raw memory of four half floats, two bytes each. They stand for 1, -2, 0.5
    // and the smallest subnormal.
    std::vector<int8_t> hb((int8_t*)halves.data(), (int8_t*)halves.data() + 8);
    auto op = makeConvOp(quant(WeightEncoding_HALF, hb, {}), 1);
    auto half = ConvolutionCommon::load(op->op());
    ASSERT_NE(half, nullptr);
    ASSERT_EQ(half->weightFloat.size(), 4);
    EXPECT_EQ(half->weightFloat.get()[1], -2.0f);
    // The smallest half value is 2^-24. It is a normal number in float, so it must not be flushed
    // to zero on the way.
    EXPECT_EQ(half->weightFloat.get()[3], ldexpf(1.0f, -24));

    // minLevel 0 and no multiplier: legacy asymmetric int8, minimum at -128.
    auto q = quant(WeightEncoding_INT8, {-128, 0, 10, 127}, {0.5f, 0.25f});
    q->scaleMultiplier = 0.0f;
    auto op2 = makeConvOp(std::move(q), 1);
    auto legacy = ConvolutionCommon::load(op2->op());
    ASSERT_NE(legacy, nullptr);
    // The first scale is the weight at level -128 and the second the step, so level 0 maps to 0.5
    // + 0.25 * 128 = 32.5. Level -128 then gives 0.5 again and level 127 gives 64.25.
    const float minimum = 0.5f + 0.25f * 128.0f;
    EXPECT_EQ(legacy->weightFloat.get()[0], fmaf(0.25f, -128.0f, minimum));
    EXPECT_EQ(legacy->weightFloat.get()[3], fmaf(0.25f, 127.0f, minimum));

    // A packed table without a multiplier keeps its scales (0 would zero every weight).
    auto q3 = quant(WeightEncoding_PACKED_TABLE, packedTable({2}, {1, 2}, {2, 1}), {3.0f});
    // Unlike the int8 case above, a zero multiplier here counts as absent: level 2 times scale 3
    // gives 6.
    q3->scaleMultiplier = 0.0f;
    auto op3 = makeConvOp(std::move(q3), 1);
    auto noMultiplier = ConvolutionCommon::load(op3->op());
    ASSERT_NE(noMultiplier, nullptr);
    EXPECT_EQ(noMultiplier->weightFloat.get()[0], 6.0f);
    auto q4 = quant(WeightEncoding_PACKED_TABLE, packedTable({2}, {1, 2}, {2, 1}), {3.0f});
    // A multiplier that is set does scale the result: 2 * 3 * 0.5 = 3.
    q4->scaleMultiplier = 0.5f;
    auto op4 = makeConvOp(std::move(q4), 1);
    EXPECT_EQ(ConvolutionCommon::load(op4->op())->weightFloat.get()[0], 3.0f);

    // keepInt8: levels and unmultiplied scales stay.
    auto q5 = quant(WeightEncoding_INT8, {1, 2}, {3.0f});
    q5->keepInt8 = true;
    // A minimum level other than 0 keeps this record apart from the legacy form, which is
    // recognised by a minimum level and a multiplier of 0.
    q5->minLevel = -127;
    q5->scaleMultiplier = 2.0f;
    auto op5 = makeConvOp(std::move(q5), 1);
    auto kept = ConvolutionCommon::load(op5->op());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->weight.size(), 2);
    // The scale stays 3 and is not turned into 6 by the multiplier of 2.
    EXPECT_EQ(kept->alpha.get()[0], 3.0f);
    EXPECT_EQ(kept->weightFloat.get(), nullptr);
}

TEST(WeightLoading, IndexListedWeightsExpandUnderForceFloat) {
    std::unique_ptr<WeightQuantParamT> q(new WeightQuantParamT);
    q->scales = {1.5f, -2.0f};
    // The indexes need no order here: the first value goes to position 3 and the second to
    // position 0. The other positions up to denseCount are filled with zeros.
    q->denseIndexes = {3, 0};
    q->denseCount = 5;
    auto op = makeConvOp(std::move(q), 1);
    auto record = ConvolutionCommon::load(op->op(), nullptr, true, false);
    ASSERT_NE(record, nullptr);
    std::vector<float> got(record->weightFloat.get(), record->weightFloat.get() + 5);
    EXPECT_EQ(got, (std::vector<float>{-2.0f, 0, 0, 1.5f, 0}));
    std::unique_ptr<WeightQuantParamT> bad(new WeightQuantParamT);
    bad->scales = {1.0f};
    // With 5 dense weights the last valid position is 4, so index 9 must give a null record.
    bad->denseIndexes = {9};
    bad->denseCount = 5;
    auto op2 = makeConvOp(std::move(bad), 1);
    kvxtest::captureLog([&] { EXPECT_EQ(ConvolutionCommon::load(op2->op(), nullptr, true, false), nullptr); });
}

TEST(ConvolutionPads, SameExplicitAndFull) {
    struct Case {
        int padMode, in, out, stride, kernel, padX, padY;
        std::vector<int> pads;
        int wantX, wantY;
    };
    // For SAME, the padding needed in total is (out - 1) * stride + kernel - in, and half of it
    // goes in front. An input of 7 needs 3 * 2 + 3 - 7 = 2, so 1; an input of 8 needs 1, and half
    // of that rounds down to 0.
    std::vector<Case> cases = {
        {PadMode_SAME, 7, 4, 2, 3, 0, 0, {}, 1, 1},
        {PadMode_SAME, 8, 4, 2, 3, 0, 0, {}, 0, 0},
        {PadMode_EXPLICIT, 5, 5, 1, 3, 2, 3, {}, 2, 3},
        {PadMode_EXPLICIT, 5, 5, 1, 3, 2, 3, {1, 4, 1, 4}, 4, 1},
    };
    for (auto& c : cases) {
        flatbuffers::FlatBufferBuilder b;
        Convolution2DCommonT t;
        t.padMode = (PadMode)c.padMode;
        t.strideX = t.strideY = c.stride;
        t.kernelX = t.kernelY = c.kernel;
        t.padX = c.padX;
        t.padY = c.padY;
        // A non-empty list overrides padX and padY and starts with the vertical value, so 1, 4, 1,
        // 4 yields 4 for x and 1 for y.
        t.pads = c.pads;
        b.Finish(Convolution2DCommon::Pack(b, &t));
        auto common = flatbuffers::GetRoot<Convolution2DCommon>(b.GetBufferPointer());
        std::unique_ptr<Tensor> in(Tensor::createDevice<float>({1, 1, c.in, c.in}));
        std::unique_ptr<Tensor> out(Tensor::createDevice<float>({1, 1, c.out, c.out}));
        // Both tensors are needed because SAME padding follows from the sizes of input and output.
        auto pad = ConvolutionCommon::convolutionPad(in.get(), out.get(), common);
        EXPECT_EQ(pad.first, c.wantX);
        EXPECT_EQ(pad.second, c.wantY);
    }
    flatbuffers::FlatBufferBuilder b;
    Convolution2DCommonT t;
    t.kernelX = t.kernelY = 3;
    t.padX = t.padY = 1;
    b.Finish(Convolution2DCommon::Pack(b, &t));
    std::unique_ptr<Tensor> in(Tensor::createDevice<float>({1, 1, 5, 5}));
    std::unique_ptr<Tensor> out(Tensor::createDevice<float>({1, 1, 5, 5}));
    auto full = ConvolutionCommon::convolutionPadFull(in.get(), out.get(),
                                                      flatbuffers::GetRoot<Convolution2DCommon>(b.GetBufferPointer()));
    EXPECT_EQ(full, (std::array<int, 4>{1, 1, 1, 1}));
}

TEST(ConvolutionBase, PostParamsBiasAndSparseTest) {
    flatbuffers::FlatBufferBuilder b;
    Convolution2DCommonT t;
    t.relu = true;
    t.relu6 = true;
    b.Finish(Convolution2DCommon::Pack(b, &t));
    // A minimal concrete subclass. Its onExecute does nothing, as the test only constructs it and
    // asks for the post parameters.
    struct Probe : CPUConvolutionBase {
        using CPUConvolutionBase::CPUConvolutionBase;
        ErrorCode onExecute(const std::vector<Tensor*>&, const std::vector<Tensor*>&) override {
            return ERROR_NONE;
        }
    };
    Rig rig(1);
    Probe both(flatbuffers::GetRoot<Convolution2DCommon>(b.GetBufferPointer()), rig.backend.get());
    // With both flags set the tighter range of relu6 applies, so the bounds are 0 and 6.
    EXPECT_EQ(both.makePostParams(), (std::vector<float>{1, 1, 0, 6}));
    flatbuffers::FlatBufferBuilder b2;
    Convolution2DCommonT none;
    b2.Finish(Convolution2DCommon::Pack(b2, &none));
    Probe plain(flatbuffers::GetRoot<Convolution2DCommon>(b2.GetBufferPointer()), rig.backend.get());
    // Without an activation the bounds are the whole float range.
    EXPECT_EQ(plain.makePostParams(), (std::vector<float>{1, 1, -FLT_MAX, FLT_MAX}));

    ConvolutionResource resource;
    resource.backend = rig.backend.get();
    std::vector<float> bias = ramp<float>(10);
    ASSERT_TRUE(resource.copyBias(bias.data(), 10));
    // The length is in bytes: 10 values are rounded up to 12 floats, which take 48. The two extra
    // ones must be zero because they are part of the last group of four.
    ASSERT_EQ(resource.bias->length(0), 48);
    auto got = resource.bias->host<float>();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(got[i], i < 10 ? bias[i] : 0.0f);
    }

    // The layer has 4 * 25 = 100 weights with its kernel left at 1 x 1. Up to 80 non-zero ones it
    // counts as sparse enough, and 81 is just over the limit.
    for (int nnz : {80, 81}) {
        Convolution2DParamT p;
        p.common.reset(new Convolution2DCommonT);
        p.common->outputCount = 4;
        p.common->inputCount = 25;
        p.sparse.reset(new SparseParamT);
        // The keys are added in sorted order, with one on each side of NNZElement, so that the
        // lookup has to find it in the middle.
        for (auto key : {"Alpha", "NNZElement", "Zeta"}) {
            std::unique_ptr<AttributeT> a(new AttributeT);
            a->key = key;
            a->intValue = nnz;
            p.sparse->args.emplace_back(std::move(a));
        }
        flatbuffers::FlatBufferBuilder pb;
        pb.Finish(Convolution2DParam::Pack(pb, &p));
        EXPECT_EQ(isSparseEnough(flatbuffers::GetRoot<Convolution2DParam>(pb.GetBufferPointer())), nnz == 80);
    }
}
