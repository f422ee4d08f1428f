/*
 * Infers output shapes for recurrent operators and enters one computer per operator type in
 * SizeComputerSuite through the register functions. The multi-output LSTM, the RNN and the GRU
 * take time steps T and batch N from the first two axes of input 0 and join them with a direction
 * count D and a hidden size. LSTM and RNN read D from input 1 and the hidden size through
 * readHiddenSize, while the GRU takes both from its parameter table. A false result reports a
 * shape that could not be determined.
 */
#include "core/OpParam.hpp"
#include "core/TensorUtils.hpp"
#include "shape/ShapeParamSlot.hpp"
#include "shape/ShapeRecurrent.hpp"
#include "shape/SizeComputer.hpp"

namespace VostraKVX {

namespace {

// The hidden size: the first field of whatever table the operator carries (an
// LSTMParam's outputCount in practice), 0 without a table. False when that
// member's first field is not a 4-byte scalar, which could not be read safely.
bool readHiddenSize(const Op* op, int* hidden) {
    // A missing table is a success with hidden size 0, so the callers go on and give their outputs
    // a last extent of 0 instead of failing.
    if (getOpParam(op) == nullptr) {
        *hidden = 0;
        return true;
    }
    if (!paramSlotIsScalar4(op, 0)) {
        return false;
    }
    *hidden = readParamSlotInt(op, 0, 0);
    return true;
}

// Writes rank and extents straight into the buffer without a bound check, so the list must fit the
// dim array; the callers here pass three or four extents. Element type and format stay as they
// were.
void setShape(Tensor* tensor, std::initializer_list<int> extents) {
    auto& buffer      = tensor->buffer();
    buffer.dimensions = (int)extents.size();
    int i             = 0;
    for (int e : extents) {
        buffer.dim[i++].extent = e;
    }
}

void copyFormat(const Tensor* from, Tensor* to) {
    TensorUtils::getDescribe(to)->format = TensorUtils::getDescribe(from)->format;
}

} // namespace

// LSTM: one output with the weights in the parameter, or Y, h and c with weight inputs.
class LSTMSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty()) {
            return false;
        }
        auto input = inputs[0];
        if (outputs.size() == 1) {
            auto param  = op->param_as_LSTMParam();
            auto output = outputs[0];
            // The copy has to come first: extents 0 and 1 are kept from it, while the lines after
            // it overwrite the rank and the last two. Input [10, 2, 1, 64] with outputCount 128
            // gives [10, 2, 1, 128].
            TensorUtils::copyShape(input, output);
            auto& out         = output->buffer();
            out.dimensions    = 4;
            out.dim[2].extent = 1;
            out.dim[3].extent = param != nullptr ? param->outputCount() : 0;
            out.type          = halide_type_of<float>();
            copyFormat(input, output);
            return true;
        }
        // Time steps and batch are the first two axes of input 0, directions the first of input 1.
        if (outputs.size() < 3 || inputs.size() < 2 || input->dimensions() < 2 || inputs[1]->dimensions() < 1) {
            return false;
        }
        int hidden = 0;
        if (!readHiddenSize(op, &hidden)) {
            return false;
        }
        // With input 0 of [5, 2, 16], one direction and hidden size 32, output 0 becomes [5, 1, 2,
        // 32] and the two states [1, 2, 32].
        const int T = input->length(0), N = input->length(1), D = inputs[1]->length(0);
        setShape(outputs[0], {T, D, N, hidden});
        setShape(outputs[1], {D, N, hidden});
        setShape(outputs[2], {D, N, hidden});
        for (int i = 0; i < 3; ++i) {
            copyFormat(input, outputs[i]);
        }
        return true;
    }
};
void registerLSTMSize() {
    SizeComputerSuite::get()->insert(new LSTMSizeComputer, OpType_LSTM);
}

// LSTMBlockCell: every output is shaped like the previous cell state.
class LSTMBlockCellSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2) {
            return false;
        }
        // Input 1 supplies the shape, which is why two inputs are required; with no outputs the
        // loop does nothing and the call still succeeds.
        for (auto output : outputs) {
            TensorUtils::copyShape(inputs[1], output, false, false);
        }
        return true;
    }
};
void registerLSTMBlockCellSize() {
    SizeComputerSuite::get()->insert(new LSTMBlockCellSizeComputer, OpType_LSTMBlockCell);
}

// RNN: Y [T, D, N, H] and the last hidden state [D, N, H].
class RNNSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.size() < 2 || outputs.size() < 2 || inputs[0]->dimensions() < 2 ||
            inputs[1]->dimensions() < 1) {
            return false;
        }
        int hidden = 0;
        if (!readHiddenSize(op, &hidden)) {
            return false;
        }
        auto input  = inputs[0];
        const int T = input->length(0), N = input->length(1), D = inputs[1]->length(0);
        setShape(outputs[0], {T, D, N, hidden});
        setShape(outputs[1], {D, N, hidden});
        copyFormat(input, outputs[0]);
        copyFormat(input, outputs[1]);
        return true;
    }
};
void registerRNNSize() {
    SizeComputerSuite::get()->insert(new RNNSizeComputer, OpType_RNN);
}

// RNNSequenceGRU: every step's output or only the last state.
class RNNSequenceGRUSizeComputer : public SizeComputer {
public:
    bool onComputeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const override {
        if (inputs.empty() || outputs.empty() || inputs[0]->dimensions() < 2) {
            return false;
        }
        auto param          = op->param_as_RNNSequenceGRUParam();
        // Without a table the hidden size is 0, the direction count 1 and just the last state is
        // kept.
        const int hidden    = param != nullptr ? param->numUnits() : 0;
        const int D         = param != nullptr && param->bidirectional() ? 2 : 1;
        const bool keepAll  = param != nullptr && param->keepAllOutputs();
        auto input          = inputs[0];
        const int T = input->length(0), N = input->length(1);
        auto output         = outputs[0];
        output->buffer().type = halide_type_of<float>();
        copyFormat(input, output);
        // The last-state form drops the time axis and returns before output 1 is looked at. With T
        // 7, N 2, one direction and 64 units it gives [1, 2, 64], while the form below gives [7,
        // 1, 2, 64].
        if (!keepAll) {
            TensorUtils::setShape(output, {D, N, hidden});
            output->buffer().type = input->getType();
            return true;
        }
        TensorUtils::setShape(output, {T, D, N, hidden});
        output->buffer().type = input->getType();
        if (outputs.size() >= 2) {
            TensorUtils::setShape(outputs[1], {D, N, hidden});
            outputs[1]->buffer().type = input->getType();
            copyFormat(input, outputs[1]);
        }
        return true;
    }
};
void registerRNNSequenceGRUSize() {
    SizeComputerSuite::get()->insert(new RNNSequenceGRUSizeComputer, OpType_RNNSequenceGRU);
}

} // namespace VostraKVX
