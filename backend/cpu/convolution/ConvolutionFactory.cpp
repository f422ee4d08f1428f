/*
 * Builds the convolution execution that suits an op's parameters, weights and tensor shapes, and
 * runs grouped convolutions by splitting them into one execution per group. The registered creator
 * calls `ConvolutionFactory::create`, which works out the group count, decodes the weights, checks
 * all sizes against each other and only then constructs anything. Float weights go through
 * `createGroupExecution`, int8 weights that were kept go through `createInt8Weight`, and both
 * produce a `GroupedConvolution` when there is more than one group. Executions holding model
 * weights are then wrapped so that a resize to other channel counts is refused. `onResize` has to
 * succeed before `onExecute`, because it shapes and places the buffers that the latter uses.
 */
#include "backend/cpu/convolution/ConvolutionFactory.hpp"

#include <stdio.h>
#include <string.h>
#include <memory>
#include "backend/cpu/CPUBackend.hpp"
#include "backend/cpu/CPURuntime.hpp"
#include "backend/cpu/convolution/DenseTiledConvolution.hpp"
#include "backend/cpu/convolution/Int8WeightConvolution.hpp"
#include "backend/cpu/convolution/SparseTiledConvolution.hpp"
#include "backend/cpu/convolution/Strassen1x1Convolution.hpp"
#include "backend/cpu/convolution/WinogradConvolution.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "core/CheckedMath.hpp"
#include "core/ConstantData.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

namespace {

// Takes ownership of a freshly built execution. A constructor has no return value, so it reports
// failure through `constructedOk`; such an object is deleted here and becomes null, the one
// failure signal callers test for.
Execution* checked(Execution* execution) {
    if (execution != nullptr && !execution->constructedOk) {
        delete execution;
        return nullptr;
    }
    return execution;
}

// The weights of an ungrouped convolution are packed for the input channels of its
// creation: a resize to other channels is refused before the execution sees it.
class ChannelFixedConvolution : public Execution {
public:
    // Takes ownership of `inner`, which must not be null because the calls are forwarded without a
    // test.
    ChannelFixedConvolution(Backend* backend, Execution* inner, int channels, int outputCount)
        : Execution(backend), mInner(inner), mChannels(channels), mOutputCount(outputCount) {
    }
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        if (inputs[0]->channel() != mChannels || outputs[0]->channel() != mOutputCount) {
            KVX_ERROR("Convolution: its weights are packed for %d -> %d channels, the tensors have %d -> %d\n",
                      mChannels, mOutputCount, inputs[0]->channel(), outputs[0]->channel());
            return ERROR_INVALID_VALUE;
        }
        return mInner->onResize(inputs, outputs);
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        return mInner->onExecute(inputs, outputs);
    }
    // A null `dst` only asks whether cloning is possible, so null is passed on and nothing is
    // allocated. Otherwise the inner clone is wrapped again with the same channel counts, since
    // without the wrapper the clone would lose the check in `onResize`.
    bool onClone(Backend* bn, const Op* op, Execution** dst) override {
        Execution* inner = nullptr;
        if (!mInner->onClone(bn, op, dst == nullptr ? nullptr : &inner)) {
            return false;
        }
        if (dst != nullptr) {
            *dst = new ChannelFixedConvolution(bn, inner, mChannels, mOutputCount);
        }
        return true;
    }

private:
    std::unique_ptr<Execution> mInner;
    int mChannels;
    int mOutputCount;
};

// Null passes through unwrapped, so a failed creation still looks like one to the caller.
Execution* channelFixed(Execution* execution, Backend* backend, int channels, int outputCount) {
    return execution == nullptr ? nullptr : new ChannelFixedConvolution(backend, execution, channels, outputCount);
}

} // namespace

// Picks the algorithm for one group, or for the whole convolution when there is a single group.
// The order matters: sparse first, then the 1x1 case, then Winograd if it is usable and
// worthwhile, with the dense tile as the fallback. `weight` and `bias` point at this group's
// slice, while `common` still describes the whole convolution.
Execution* ConvolutionFactory::createGroupExecution(const Tensor* input, const Tensor* output, Backend* backend,
                                                    const Op* op, const float* weight, size_t weightSize,
                                                    const float* bias, size_t biasSize,
                                                    std::shared_ptr<ConvolutionCommon::Int8Common> quanCommon,
                                                    bool fp32) {
    auto conv = op->param_as_Convolution2DParam();
    auto common = conv->common();
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    auto quanTable = conv->quantizedWeights();
    // The sparse execution reads the whole index list, so it serves an ungrouped convolution only.
    if (conv->sparse() != nullptr && quanCommon != nullptr && fp32 && quanTable != nullptr &&
        quanTable->denseIndexes() != nullptr && biasSize == (size_t)common->outputCount()) {
        // The bias size tells a whole convolution from a group: with 8 outputs in 2 groups each
        // call passes 4 biases, which differs from `outputCount` 8, and falls through. The weights
        // are handed over as `quanTable` and the sparse description, not as the `weight` pointer.
        return checked(new SparseTiledConvolution(common, backend, quanTable, conv->sparse(), bias, biasSize));
    }
    // With a 1x1 kernel and stride 1 each output pixel depends on a single input pixel, so the
    // work is a plain matrix product. Comparing input and output sizes rules out padding: a width
    // of 5 padded by 1 on both sides would give 7.
    if (common->kernelX() == 1 && common->kernelY() == 1 && output->width() == input->width() &&
        output->height() == input->height() && common->strideX() == 1 && common->strideY() == 1 &&
        core->matMulBytes == 0) {
        return checked(new Strassen1x1Convolution(common, backend, weight, weightSize, bias, biasSize));
    }
    if (!WinogradConvolutionBase::canUse(common)) {
        return checked(new DenseTiledConvolution(common, backend, weight, weightSize, bias, biasSize));
    }
    const int threads = static_cast<CPUBackend*>(backend)->runtime()->threadNumber();
    auto tile = chooseTileSplit(common, input, output, threads, backend);
    auto choice = WinogradConvolutionBase::bestUnit(common, input, output, threads, backend, tile);
    // A unit of 1 or less means no Winograd size was chosen, and the dense tile below takes over.
    if (choice.unit > 1) {
        return checked(WinogradConvolutionBase::create(common, input, output, backend, weight, weightSize, bias,
                                                       biasSize, choice));
    }
    return checked(new DenseTiledConvolution(common, backend, weight, weightSize, bias, biasSize));
}

// Returns null when the parameters, weights or sizes are refused. The caller owns the result.
Execution* ConvolutionFactory::create(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                      const Op* op, Backend* backend) {
    auto conv = op->param_as_Convolution2DParam();
    const char* name = opNameForMessage(op);
    if (conv == nullptr || conv->common() == nullptr) {
        KVX_ERROR("Convolution %s has no parameters\n", name);
        return nullptr;
    }
    auto common = conv->common();
    // With two or more inputs the weights are not taken from the model, so none of the decoding
    // and size checks below apply.
    if (inputs.size() >= 2) {
        return checked(new MultiInputTiledConvolution(common, backend));
    }
    auto core = static_cast<CPUBackend*>(backend)->coreFunctions();
    const int bytes = core->bytes;
    const int channels = inputs[0]->channel();
    int group = common->group();
    // An `inputCount` that differs from the tensor's channels is read as the channels of one group
    // and overrides `group()`. For example, 32 channels with an `inputCount` of 8 give 4 groups,
    // while 30 channels are refused because 30 % 8 is 6.
    if (common->inputCount() > 0 && common->inputCount() != channels) {
        if (common->inputCount() > channels || channels % common->inputCount() != 0) {
            KVX_ERROR("Convolution %s: %d input channels are no whole number of groups of %d\n", name, channels,
                      common->inputCount());
            return nullptr;
        }
        group = channels / common->inputCount();
    }
    // One source of truth for the channel counts: the output count; weights and
    // bias must agree with it.
    const int outputCount = common->outputCount();
    const size_t kernelSize = (size_t)common->kernelX() * common->kernelY();
    // The expected number of weights: 64 outputs, 32 channels in 4 groups and a 3x3 kernel give 64
    // * 8 * 3 * 3 = 4608. A group count below 1 yields a zero factor here instead of a division by
    // zero, and is refused further down.
    const int64_t factors[4] = {outputCount, group < 1 ? 0 : channels / group, common->kernelX(),
                                common->kernelY()};
    int64_t weightCount = 0;
    if (!checkedProduct(factors, 4, weightCount)) {
        // Without a valid product the count becomes one that no real index list can match. It must
        // stay non-negative, since a negative value would switch off the count check in `load`.
        weightCount = INT64_MAX;
    }
    // Owns the decoded floats that `weight` may point into, so it has to stay in scope until the
    // executions are built.
    std::shared_ptr<ConvolutionCommon::Int8Common> quanCommon;
    const float* weight = nullptr;
    size_t weightSize = 0;
    // Weights kept int8 with one scale per output channel run on the int8 tile.
    std::shared_ptr<ConvolutionCommon::Int8Common> kept;
    if (conv->quantizedWeights() != nullptr) {
        auto quan = conv->quantizedWeights();
        if (quan->keepInt8() && quan->denseIndexes() == nullptr && bytes >= 4) {
            kept = ConvolutionCommon::load(op, backend, false, false, weightCount);
            // Refused levels (no memory for them) are no licence to widen them:
            // the widened execution skips the input's quantization and clamp.
            if (kept == nullptr) {
                KVX_ERROR("Memory not Enough, can't extract WEXA Convolution: %s \n", name);
                return nullptr;
            }
            // Asymmetric or 4-bit levels have no int8 form here: widened below.
            if (kept->asymmetricScales || kept->packedInt4 || kept->alpha.size() < outputCount) {
                // Dropping `kept` leads into the branch below, which loads the weights a second
                // time; `keepInt8` then sets `forceFloat`, so they arrive as floats.
                kept.reset();
            }
        }
        if (kept != nullptr) {
            weightSize = (size_t)kept->weight.size();
        } else {
            // Index-listed weights without a sparse execution are widened once.
            const bool forceFloat = quan->denseIndexes() != nullptr || quan->keepInt8();
            quanCommon = ConvolutionCommon::load(op, backend, forceFloat, false, weightCount);
            if (quanCommon == nullptr) {
                KVX_ERROR("Memory not Enough, can't extract WEXA Convolution: %s \n", name);
                return nullptr;
            }
            weight = quanCommon->weightFloat.get();
            weightSize = (size_t)quanCommon->weightFloat.size();
        }
        // Tested here because the bias is dereferenced below for both kinds of weights.
        if (conv->bias() == nullptr) {
            KVX_ERROR("Convolution %s has quantized weights but no bias\n", name);
            return nullptr;
        }
    } else if (conv->weight() == nullptr || conv->bias() == nullptr) {
        KVX_ERROR("%s has no weight or bias. The model may be benchmark model, please revert the weight/bias firstly\n",
                  name);
        return nullptr;
    }
    // Plain float weights are used when the model has no quantized ones, or when decoding produced
    // no floats. With `kept` set, `weight` stays null and only `weightSize` takes part in the
    // check below.
    if (weightSize == 0 && kept == nullptr && conv->weight() != nullptr) {
        weight = conv->weight()->data();
        weightSize = conv->weight()->size();
    }
    const float* bias = conv->bias()->data();
    const size_t biasSize = conv->bias()->size();

    // `group < 1` comes first so that the remainders and the division never see a zero. Passing
    // this check is what lets the code below, and `createInt8Weight`, split channels, weights and
    // biases by group without a remainder and index the slices without further tests.
    if (group < 1 || outputCount < 1 || outputCount % group != 0 || channels % group != 0 ||
        outputCount != outputs[0]->channel() || biasSize != (size_t)outputCount ||
        weightSize != (size_t)outputCount * (size_t)(channels / group) * kernelSize) {
        KVX_ERROR("Convolution %s: %zu weights and %zu biases do not fit %d -> %d channels in %d groups of a %dx%d "
                  "kernel\n",
                  name, weightSize, biasSize, channels, outputs[0]->channel(), group, common->kernelX(),
                  common->kernelY());
        return nullptr;
    }
    if (kept != nullptr) {
        return createInt8Weight(inputs[0], outputs[0], op, backend, kept.get());
    }
    if (group == 1) {
        return createGroupExecution(inputs[0], outputs[0], backend, op, weight, weightSize, bias, biasSize, quanCommon,
                                    bytes == 4);
    }
    // Weights are ordered by output channel, so each group owns one contiguous run. With 4608
    // weights and 64 outputs in 4 groups, a group has 1152 weights and 16 biases, and group 2
    // starts at weight 2304 and bias 32.
    const size_t groupOutput = (size_t)outputCount / group, groupWeight = weightSize / group;
    // These tensors only carry the shape of one group for choosing an algorithm: the full shape is
    // copied, then the channel length is cut to the group's share.
    std::unique_ptr<Tensor> emptyInput(Tensor::createDevice<float>(inputs[0]->shape(), Tensor::DIMENSION_NC4HW4));
    std::unique_ptr<Tensor> emptyOutput(Tensor::createDevice<float>(outputs[0]->shape(), Tensor::DIMENSION_NC4HW4));
    emptyInput->setLength(1, channels / group);
    emptyOutput->setLength(1, outputCount / group);
    std::vector<std::shared_ptr<Execution>> subExecutions;
    for (int g = 0; g < group; ++g) {
        auto sub = createGroupExecution(emptyInput.get(), emptyOutput.get(), backend, op, weight + g * groupWeight,
                                        groupWeight, bias + g * groupOutput, groupOutput, quanCommon, bytes == 4);
        // Returning here also frees the groups built so far, as `subExecutions` owns them.
        if (sub == nullptr) {
            return nullptr;
        }
        subExecutions.emplace_back(sub);
    }
    return new GroupedConvolution(backend, std::move(subExecutions), channels, outputCount);
}

// Relies on the size checks in `create` and must derive the group count by the same rule,
// otherwise the slices would not match what was checked.
Execution* ConvolutionFactory::createInt8Weight(const Tensor* input, const Tensor* output, const Op* op,
                                                Backend* backend, const ConvolutionCommon::Int8Common* quanCommon) {
    auto conv = op->param_as_Convolution2DParam();
    auto common = conv->common();
    const int channels = input->channel();
    int group = common->group();
    if (common->inputCount() > 0 && common->inputCount() != channels) {
        group = channels / common->inputCount();
    }
    const float* bias = conv->bias()->data();
    if (group == 1) {
        return checked(new Int8WeightConvolution(common, backend, quanCommon, bias, conv->bias()->size()));
    }
    const int outputCount = common->outputCount();
    const int groupOutput = outputCount / group;
    const int groupWeight = quanCommon->weight.size() / group;
    std::vector<std::shared_ptr<Execution>> subExecutions;
    for (int g = 0; g < group; ++g) {
        // `part` lives for a single pass of the loop, so nothing may hold a pointer to it
        // afterwards. It carries copies of this group's scales and levels, while `quanTable` is
        // shared by all groups.
        ConvolutionCommon::Int8Common part;
        if (!part.alpha.reset(groupOutput) || !part.weight.reset(groupWeight)) {
            KVX_ERROR("Convolution %s: no memory for the int8 weights of group %d\n", opNameForMessage(op), g);
            return nullptr;
        }
        ::memcpy(part.alpha.get(), quanCommon->alpha.get() + (size_t)g * groupOutput, sizeof(float) * groupOutput);
        ::memcpy(part.weight.get(), quanCommon->weight.get() + (size_t)g * groupWeight, (size_t)groupWeight);
        part.quanTable = quanCommon->quanTable;
        auto sub = checked(new Int8WeightConvolution(common, backend, &part, bias + (size_t)g * groupOutput,
                                                     (size_t)groupOutput));
        if (sub == nullptr) {
            return nullptr;
        }
        subExecutions.emplace_back(sub);
    }
    return new GroupedConvolution(backend, std::move(subExecutions), channels, outputCount);
}

// The raw pair holds all channels in planar order and the unit pair holds one group in packed
// order. The two lists store plain pointers to the unit tensors, so replacing those tensors means
// refilling the lists.
GroupedConvolution::GroupedConvolution(Backend* backend, std::vector<std::shared_ptr<Execution>> subExecutions,
                                       int channels, int outputCount)
    : Execution(backend), mSubExecutions(std::move(subExecutions)), mChannels(channels), mOutputCount(outputCount) {
    mInputRaw.reset(new Tensor(4, Tensor::DIMENSION_NCHW));
    mOutputRaw.reset(new Tensor(4, Tensor::DIMENSION_NCHW));
    mInputUnit.reset(new Tensor(4, Tensor::DIMENSION_NC4HW4));
    mOutputUnit.reset(new Tensor(4, Tensor::DIMENSION_NC4HW4));
    mInputUnitList = {mInputUnit.get()};
    mOutputUnitList = {mOutputUnit.get()};
}

namespace {

// Gives `raw` the full shape of `source` and `unit` the same shape with one group's channels. The
// layouts are set last, once lengths and formats are in place.
void shapeLike(Tensor* raw, Tensor* unit, const Tensor* source, int groups) {
    for (Tensor* t : {raw, unit}) {
        t->buffer().dimensions = source->dimensions();
        for (int i = 0; i < source->dimensions(); ++i) {
            t->setLength(i, source->length(i));
        }
    }
    unit->setLength(1, source->length(1) / groups);
    TensorUtils::getDescribe(raw)->format = KVX_DATA_FORMAT_NCHW;
    TensorUtils::getDescribe(unit)->format = KVX_DATA_FORMAT_NC4HW4;
    TensorUtils::setLinearLayout(raw);
    TensorUtils::setLinearLayout(unit);
}

// The batch counts as extra area: 2 images of 10x10 make a plane of 200, so packing needs no loop
// over the batch.
inline int planeOf(const Tensor* t) {
    return t->batch() * t->width() * t->height();
}

} // namespace

ErrorCode GroupedConvolution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    const int G = (int)mSubExecutions.size();
    // A resize may change the channels; the packed weights of each group do not follow.
    if (inputs[0]->channel() != mChannels || outputs[0]->channel() != mOutputCount) {
        KVX_ERROR("Convolution: its weights are packed for %d -> %d channels in %d groups, the tensors have %d -> %d\n",
                  mChannels, mOutputCount, G, inputs[0]->channel(), outputs[0]->channel());
        return ERROR_INVALID_VALUE;
    }
    shapeLike(mInputRaw.get(), mInputUnit.get(), inputs[0], G);
    shapeLike(mOutputRaw.get(), mOutputUnit.get(), outputs[0], G);
    auto bn = backend();
    // All four buffers are held while the groups resize, so that the working memory a group
    // acquires does not overlap them.
    for (Tensor* t : {mOutputUnit.get(), mInputUnit.get(), mInputRaw.get(), mOutputRaw.get()}) {
        if (!bn->onAcquireBuffer(t, Backend::STORAGE_DYNAMIC)) {
            return ERROR_OUT_OF_MEMORY;
        }
    }
    // Every group is resized with the same unit tensors, which works because all groups have equal
    // shapes.
    for (auto& sub : mSubExecutions) {
        auto code = sub->onResize(mInputUnitList, mOutputUnitList);
        if (code != ERROR_NONE) {
            return code;
        }
    }
    // Released once the groups have planned their memory, so later executions can reuse the space.
    // The contents are therefore meaningful only within one `onExecute`.
    for (Tensor* t : {mOutputUnit.get(), mInputUnit.get(), mInputRaw.get(), mOutputRaw.get()}) {
        bn->onReleaseBuffer(t, Backend::STORAGE_DYNAMIC);
    }
    return ERROR_NONE;
}

// Unpacks the input to planar order, runs the groups one by one and packs the joined result. The
// detour is needed because a group may start in the middle of a packed block: with 6 channels in 2
// groups, the second group begins at channel 3, inside the first block of four.
ErrorCode GroupedConvolution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    auto core = static_cast<CPUBackend*>(backend())->coreFunctions();
    const int G = (int)mSubExecutions.size();
    auto input = inputs[0], output = outputs[0];
    const int inArea = planeOf(input), outArea = planeOf(output);
    const int inChannels = input->channel(), outChannels = output->channel();
    const int32_t inPlanes[2] = {inArea, inArea}, outPlanes[2] = {outArea, outArea};
    auto inputRaw = mInputRaw->host<float>();
    auto outputRaw = mOutputRaw->host<float>();
    core->unpackC4()(inputRaw, input->host<float>(), inArea, inChannels, inPlanes);
    for (int g = 0; g < G; ++g) {
        // In planar order a group's channels are contiguous. With 32 channels in 4 groups and an
        // area of 100, group 2 starts at 2 * 8 * 100 = 1600 floats.
        core->packC4()(mInputUnit->host<float>(), inputRaw + (size_t)g * (inChannels / G) * inArea, inArea,
                     inChannels / G, inPlanes);
        auto code = mSubExecutions[g]->onExecute(mInputUnitList, mOutputUnitList);
        if (code != ERROR_NONE) {
            return code;
        }
        // The groups share one output buffer, so each result has to be moved out before the next
        // group overwrites it. This also means the loop cannot simply be run in parallel.
        core->unpackC4()(outputRaw + (size_t)g * (outChannels / G) * outArea, mOutputUnit->host<float>(), outArea,
                       outChannels / G, outPlanes);
    }
    core->packC4()(output->host<float>(), outputRaw, outArea, outChannels, outPlanes);
    return ERROR_NONE;
}

namespace {

class CPUConvolutionCreator : public CPUBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend) const override {
        // A null result is passed on as it is, so the backend sees the failure.
        auto execution = ConvolutionFactory::create(inputs, outputs, op, backend);
        // Weights from the model are packed for these channels; weights as inputs follow them.
        if (execution == nullptr || inputs.size() >= 2) {
            return execution;
        }
        return channelFixed(execution, backend, inputs[0]->channel(), outputs[0]->channel());
    }
};

} // namespace

void registerCPUConvolution() {
    // Static because its address is handed to the registry and must remain valid after this
    // function returns.
    static CPUConvolutionCreator creator;
    // Outputs of 8-bit levels go to ConvInt8, which needs the weights as levels.
    CPUBackend::addCreator(OpType_Convolution, &creator, kCPUTakesFloat,
                           OpQuantUse{false, true, cpuCarriesNoFloatWeights, OpType_ConvInt8});
}

} // namespace VostraKVX
