/*
 * Computes output shapes and work estimates through one static table that holds a shape computer
 * per operator type. init() publishes the table and then fills it; afterwards the static entry
 * points of SizeComputer look up the operator's type and delegate to the object found. Operators
 * without a computer take a fallback: shapes are copied from the inputs, and estimates come from
 * output sizes or from a loop's commands. needInputContent names the inputs whose values, not only
 * extents, the shape computation reads. computeBroadCastDims does not consult the table.
 */
#include "shape/SizeComputer.hpp"

#include <stdio.h>
#include <string.h>
#include "core/NetInit.hpp"
#include "core/TensorUtils.hpp"
#include "shape/ShapeUtils.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

void registerAllSizeComputers();

SizeComputerSuite* SizeComputerSuite::gInstance = nullptr;

SizeComputer::~SizeComputer() {
}

// Bits are rounded up to whole bytes, so a 1-bit type counts as one byte per element. A type of
// zero bits gives 0 rather than a division by zero.
float shapeElementCount(const Tensor* tensor) {
    int bytes = (tensor->getType().bits + 7) / 8;
    if (bytes == 0) {
        return 0.0f;
    }
    return (float)(tensor->size() / bytes);
}

float SizeComputer::onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs) const {
    return outputs.empty() ? 0.0f : shapeElementCount(outputs[0]) * KVX_FLOPS_UNIT;
}

SizeComputerSuite::~SizeComputerSuite() {
    for (auto computer : mComputers) {
        delete computer;
    }
}

// Repeated calls keep the first table. The slots are sized and gInstance is set before the
// registrations run, because each of them calls get()->insert(), which needs the instance and
// writes into a slot.
void SizeComputerSuite::init() {
    if (gInstance != nullptr) {
        return;
    }
    auto suite = new SizeComputerSuite;
    suite->mComputers.assign(kSlotCount, nullptr);
    gInstance = suite;
    registerAllSizeComputers();
}

SizeComputerSuite* SizeComputerSuite::get() {
    return gInstance;
}

// Takes ownership of the computer: for a type outside the table it is deleted at once, otherwise
// the slot keeps it for the suite's destructor.
void SizeComputerSuite::insert(SizeComputer* computer, OpType type) {
    if ((int)type < 0 || (int)type >= kSlotCount) {
        delete computer;
        return;
    }
    mComputers[type] = computer;
}

SizeComputer* SizeComputerSuite::search(OpType type) const {
    // Types come from the model: bound them even though the loader refuses
    // types outside the table.
    if ((int)type < 0 || (int)type >= kSlotCount) {
        return nullptr;
    }
    return mComputers[type];
}

static SizeComputer* computerOf(const Op* op) {
    auto suite = SizeComputerSuite::get();
    return suite != nullptr ? suite->search(op->type()) : nullptr;
}

bool SizeComputer::computeOutputSize(const Op* op, const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs) {
    if (op != nullptr) {
        if (op->param_type() == OpParameter_Blob) {
            // The blob's shape is a constant's own: any other operator computes its
            // outputs from its inputs and would write them past a blob-sized output.
            if (op->type() != OpType_Const && op->type() != OpType_TrainableParam) {
                return shapeRefuse(op, "a Blob parameter gives the shape of a constant, not of this operator");
            }
            if (!outputs.empty()) {
                computeShapeForBlob(op->param_as_Blob(), outputs[0]);
            }
            return true;
        }
        if (op->type() == OpType_While && op->param_type() == OpParameter_LoopParam) {
            auto loop  = op->param_as_LoopParam();
            auto infos = loop != nullptr ? loop->extraTensorInfos() : nullptr;
            // One description per output is needed; fewer cannot give every
            // output a shape.
            if (infos == nullptr || infos->size() < outputs.size()) {
                return false;
            }
            for (size_t i = 0; i < outputs.size(); ++i) {
                auto blob   = infos->Get((flatbuffers::uoffset_t)i)->blob();
                auto output = outputs[i];
                auto dims   = blob != nullptr ? blob->dims() : nullptr;
                int count   = dims != nullptr ? (int)dims->size() : 0;
                // The limit is checked before this output is written, but outputs earlier in the
                // list have already been filled when a later description is refused.
                if (count > KVX_MAX_TENSOR_DIM) {
                    return false;
                }
                TensorUtils::getDescribe(output)->format =
                    blob != nullptr ? blob->dataFormat() : KVX_DATA_FORMAT_NCHW;
                output->setType(blob != nullptr ? (int)blob->dataType() : (int)DataType_FLOAT);
                output->buffer().dimensions = count;
                for (int d = 0; d < count; ++d) {
                    output->setLength(d, dims->Get(d));
                }
            }
            return true;
        }
        // Without this stop, a control flow operator with one output and no computer would be
        // given its first input's shape by the fallback below.
        if (op->type() == OpType_While || op->type() == OpType_If) {
            return false;
        }
        // A negative extent ends the computation before a computer runs, so a computer called from
        // here sees input extents of zero or more.
        for (auto input : inputs) {
            for (int d = 0; d < input->dimensions(); ++d) {
                if (input->length(d) < 0) {
                    return false;
                }
            }
        }
        auto computer = computerOf(op);
        if (computer != nullptr) {
            return computer->onComputeOutputSize(op, inputs, outputs);
        }
    }
    // A single output takes the first input's shape, and equal counts pair up by index; three
    // inputs with two outputs fail. Requiring an input also guarantees that outputs[0] exists.
    if (!inputs.empty() && (outputs.size() == 1 || outputs.size() == inputs.size())) {
        if (inputs[0] == outputs[0]) {
            return true;
        }
        for (size_t i = 0; i < outputs.size(); ++i) {
            auto& src = inputs[i]->buffer();
            auto& dst = outputs[i]->buffer();
            dst.dimensions = src.dimensions;
            // Tensors that share one dimension array need no copy, and memcpy must not be given
            // overlapping ranges.
            if (dst.dim != src.dim) {
                ::memcpy(dst.dim, src.dim, src.dimensions * sizeof(TensorDimension));
            }
            dst.type = src.type;
            TensorUtils::getDescribe(outputs[i])->format = TensorUtils::getDescribe(inputs[i])->format;
        }
        return true;
    }
    if (op != nullptr) {
        KVX_ERROR("Can't compute size for %d, name=%s\n",
                  (int)op->type(), op->name() != nullptr ? op->name()->c_str() : "");
    }
    return false;
}

// The fixed cases come first and take precedence over the list given at registration, because here
// the answer can depend on the parameter and the input count, which that list cannot express.
std::vector<int> SizeComputer::needInputContent(const Op* op, int inputCount) {
    if (op == nullptr) {
        return {};
    }
    auto type = op->type();
    if (type == OpType_Deconvolution && op->param_type() == OpParameter_Convolution2DParam) {
        auto conv = op->param_as_Convolution2DParam();
        // The output shape is the last input, so three inputs give index 2.
        if (conv != nullptr && conv->common() != nullptr && conv->common()->hasOutputShape() && inputCount > 0) {
            return {inputCount - 1};
        }
    }
    if (inputCount >= 2 &&
        (type == OpType_Squeeze || type == OpType_Unsqueeze || type == OpType_ReverseSequence || type == OpType_Reverse)) {
        return {1};
    }
    if (type == OpType_CumSum) {
        return {1};
    }
    auto computer = computerOf(op);
    if (computer != nullptr) {
        return computer->neededContentInputs;
    }
    return {};
}

float SizeComputer::computeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                                 const std::vector<Tensor*>& outputs) {
    auto computer = op != nullptr ? computerOf(op) : nullptr;
    if (computer != nullptr) {
        return computer->onComputeFlops(op, inputs, outputs);
    }
    if (op != nullptr && op->type() == OpType_While && op->param_type() == OpParameter_LoopParam) {
        auto loop = op->param_as_LoopParam();
        float sum = 0.0f;
        if (loop != nullptr && loop->commands() != nullptr) {
            for (auto command : *loop->commands()) {
                auto size = command->size();
                if (size == nullptr || size->size() < 3) {
                    continue;
                }
                // A command of size [4, 8, 16] adds 512, and with a loop number of 10 the total is
                // 5120 before scaling. Converting each factor first keeps large products out of
                // integer overflow.
                sum += (float)size->Get(0) * (float)size->Get(1) * (float)size->Get(2);
            }
        }
        float loops = loop != nullptr ? (float)loop->loopNumber() : 0.0f;
        return sum * loops * KVX_FLOPS_UNIT;
    }
    float flops = 0.0f;
    for (auto output : outputs) {
        flops += shapeElementCount(output) * KVX_FLOPS_UNIT;
    }
    return flops;
}

// The first input of the highest rank is the reference, and the others are aligned with its last
// dimensions: [4, 1, 3] with [5, 1] gives [4, 5, 3]. Only the dimension count and extents of
// outputs[0] are written; its type and layout are left to the caller.
bool SizeComputer::computeBroadCastDims(const Op* op, const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs) {
    if (outputs.empty()) {
        return false;
    }
    int reference = 0;
    for (size_t i = 1; i < inputs.size(); ++i) {
        if (inputs[i]->dimensions() > inputs[reference]->dimensions()) {
            reference = (int)i;
        }
    }
    int rank = inputs.empty() ? 0 : inputs[reference]->dimensions();
    int extents[KVX_MAX_TENSOR_DIM] = {0};
    for (int j = 0; j < rank; ++j) {
        extents[j] = inputs[reference]->length(j);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        if ((int)i == reference) {
            continue;
        }
        int n = inputs[i]->dimensions();
        for (int j = rank - n; j < rank; ++j) {
            int e = inputs[i]->length(j - (rank - n));
            if (extents[j] != 1 && e != 1 && e != extents[j]) {
                KVX_ERROR("Broad cast error, dim1 = %d, dim2 = %d\n", e, extents[j]);
                return false;
            }
            // After the check above, one of two differing extents is 1, so the product is the
            // other one. This also lets 0 against 1 give 0.
            if (e != extents[j]) {
                extents[j] = e * extents[j];
            }
        }
    }
    auto& out = outputs[0]->buffer();
    out.dimensions = rank;
    for (int j = 0; j < rank; ++j) {
        out.dim[j].extent = extents[j];
    }
    return true;
}

} // namespace VostraKVX
