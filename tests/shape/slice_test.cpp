/*
 * Checks how OpType_Slice divides one axis among several outputs and how OpType_SliceTf cuts a box
 * out of its input by begin and size. Both tests run a table of cases against a single input
 * shape, {10, 6} for the first and {5, 6} for the second. Successful cases compare shape, element
 * type and layout with the input's, while refused cases only need a false result.
 */
#include <gtest/gtest.h>
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include "support/ShapeHelpers.hpp"
#include "support/TestUtils.hpp"

using namespace VostraKVX;
using kvxtest::computeShape;
using kvxtest::formatOf;
using kvxtest::makeIntTensor;
using kvxtest::makeShapeTensor;
using kvxtest::OpBuffer;

namespace {

using TensorList = std::vector<std::shared_ptr<Tensor>>;

// Nothing is checked here, so invalid axes and parts reach the shape computation as they are. The
// mode is narrowed to int8_t because that is how the parameter stores it.
OpBuffer sliceOp(int axis, int mode, std::vector<int> points) {
    SliceParamT param;
    param.axis        = axis;
    param.sliceMode   = (int8_t)mode;
    param.slicePoints = std::move(points);
    OpT op;
    op.type = OpType_Slice;
    op.param.Set(param);
    return OpBuffer(op);
}

TensorList outputsOf(int count) {
    TensorList list;
    for (int i = 0; i < count; ++i) {
        // The shape {7, 7} and the layout NCHW differ from what a successful case expects, so a
        // match shows that the output was written.
        list.push_back(makeShapeTensor({7, 7}, KVX_DATA_FORMAT_NCHW));
    }
    return list;
}

// Runs computeShape with its log captured and dropped, so the refused cases leave no messages in
// the test output.
bool quietly(const OpBuffer& op, const TensorList& inputs, const TensorList& outputs) {
    bool ok = false;
    kvxtest::captureLog([&] { ok = computeShape(op.op(), inputs, outputs); });
    return ok;
}

} // namespace

TEST(SliceShape, PartsOnTheAxis) {
    struct Case {
        const char* what;
        int axis, mode;
        std::vector<int> points;
        std::vector<int> partsInput; // non-empty: a second input
        int outputs;
        bool ok;
        std::vector<int> parts; // axis extent per written output
    };
    // Axis 0 has extent 10. Mode 0 takes cut positions: {2, 7} gives 2 - 0, 7 - 2 and 10 - 7, and
    // needs one output more than cuts. Mode 1 divides by the point, or by the output count without
    // one: 10 / 3 gives 3 each and the remainder is dropped. A point of 0 gives empty parts. Mode
    // 3 divides by the output count even if a point is set. Mode 4 uses the point as the size of
    // each part.
    const Case cases[] = {
            {"cut positions", 0, 0, {2, 7}, {}, 3, true, {2, 5, 3}},
            {"no cut position", 0, 0, {}, {}, 1, true, {10}},
            {"cuts on a negative axis", -1, 0, {1}, {}, 2, true, {1, 5}},
            {"too few outputs for the cuts", 0, 0, {2, 7}, {}, 2, false, {}},
            {"too many outputs for the cuts", 0, 0, {2, 7}, {}, 4, false, {}},
            {"cuts going back", 0, 0, {7, 2}, {}, 3, false, {}},
            {"a cut past the extent", 0, 0, {12}, {}, 2, false, {}},
            {"even split", 0, 1, {}, {}, 3, true, {3, 3, 3}},
            {"mode 1 by the point", 0, 1, {5}, {}, 2, true, {2, 2}},
            {"mode 1 point equal to outputs", 0, 1, {2}, {}, 2, true, {5, 5}},
            {"mode 1 point 0", 0, 1, {0}, {}, 2, true, {0, 0}},
            {"mode 4 fixed part", 0, 4, {3}, {}, 3, true, {3, 3, 3}},
            {"mode 3 splits by outputs", 0, 3, {4}, {}, 2, true, {5, 5}},
            {"mode 4 negative part", 0, 4, {-3}, {}, 2, false, {}},
            {"part list with -1", 0, 2, {3, -1, 2}, {}, 3, true, {3, 5, 2}},
            {"part list from input 1", 0, 2, {}, {4, -1}, 2, true, {4, 6}},
            {"part list longer than outputs", 0, 2, {3, 4, 2}, {}, 2, true, {3, 4}},
            {"part list over the extent", 0, 2, {6, 5}, {}, 2, false, {}},
            {"two -1 parts", 0, 2, {-1, -1}, {}, 2, false, {}},
            {"a part below -1", 0, 2, {5, -2}, {}, 2, false, {}},
            {"axis outside the rank", 2, 0, {}, {}, 1, false, {}},
    };
    for (const auto& c : cases) {
        auto op = sliceOp(c.axis, c.mode, c.points);
        TensorList inputs{makeShapeTensor({10, 6}, KVX_DATA_FORMAT_NHWC, halide_type_of<int8_t>())};
        // In mode 2 the parts can come from this input instead of the parameter. A single -1 takes
        // what the others leave: {3, -1, 2} gives 10 - 3 - 2 = 5, and {4, -1} gives 6.
        if (!c.partsInput.empty()) {
            inputs.push_back(makeIntTensor({(int)c.partsInput.size()}, c.partsInput));
        }
        auto outputs = outputsOf(c.outputs);
        bool ok      = quietly(op, inputs, outputs);
        EXPECT_EQ(c.ok, ok) << c.what;
        // Shapes are compared only when success was both expected and reported; a mismatch has
        // already been recorded above.
        if (!ok || !c.ok) {
            continue;
        }
        // The 2 is the input's rank, so axis -1 becomes 1, the axis of extent 6.
        int axis = c.axis < 0 ? c.axis + 2 : c.axis;
        for (int i = 0; i < c.outputs; ++i) {
            auto& output = outputs[i];
            EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get())) << c.what;
            if (i >= (int)c.parts.size()) {
                // Not written: keeps its shape, takes the layout.
                EXPECT_EQ(std::vector<int>({7, 7}), output->shape()) << c.what;
                continue;
            }
            std::vector<int> expected{10, 6};
            expected[axis] = c.parts[i];
            EXPECT_EQ(expected, output->shape()) << c.what << " output " << i;
            EXPECT_EQ(halide_type_of<int8_t>(), output->getType());
        }
    }
    OpT bare;
    bare.type = OpType_Slice;
    // Without a SliceParamT there is no axis or mode to work with, so the call is refused. The
    // temporary OpBuffer lives until the end of the full expression, long enough for the pointer
    // from op().
    EXPECT_FALSE(computeShape(OpBuffer(bare).op(), {makeShapeTensor({10})}, outputsOf(1)));
}

TEST(SliceTfShape, BeginAndSize) {
    OpT record;
    record.type = OpType_SliceTf;
    OpBuffer op(record);
    struct Case {
        std::vector<int> begin, size;
        bool ok;
        std::vector<int> expected;
    };
    // A negative begin counts from the end and a size of -1 means the rest: on extent 5, begin -2
    // is 3 and leaves 2. Begin may equal the extent, which gives 0, but 6 is past it and -6 lies
    // before the start. Begin plus size may not exceed the extent, so 4 + 2 = 6 is refused. So are
    // sizes below -1 and lists shorter than the rank.
    const Case cases[] = {
            {{-2, 1}, {-1, 3}, true, {2, 3}}, {{0, 0}, {5, 6}, true, {5, 6}},
            {{1, 2}, {3, 2}, true, {3, 2}},   {{5, 6}, {-1, -1}, true, {0, 0}},
            {{-5, 0}, {2, -1}, true, {2, 6}}, {{4, 0}, {2, 1}, false, {}},
            {{-6, 0}, {1, 1}, false, {}},     {{0, 0}, {-2, 1}, false, {}},
            {{6, 0}, {-1, 1}, false, {}},     {{0}, {1}, false, {}},
    };
    for (const auto& c : cases) {
        auto input  = makeShapeTensor({5, 6}, KVX_DATA_FORMAT_NHWC, halide_type_of<int32_t>());
        auto output = makeShapeTensor({1});
        bool ok     = quietly(
                    op, {input, makeIntTensor({(int)c.begin.size()}, c.begin), makeIntTensor({(int)c.size.size()}, c.size)},
                    {output});
        EXPECT_EQ(c.ok, ok) << c.begin[0] << ", " << c.size[0];
        if (c.ok && ok) {
            EXPECT_EQ(c.expected, output->shape());
            EXPECT_EQ(halide_type_of<int32_t>(), output->getType());
            EXPECT_EQ(KVX_DATA_FORMAT_NHWC, formatOf(output.get()));
        }
    }
    // The size input is required; begin alone is refused even though it is valid for this shape.
    EXPECT_FALSE(quietly(op, {makeShapeTensor({5, 6}), makeIntTensor({2}, {0, 0})}, {makeShapeTensor({1})}));
}
