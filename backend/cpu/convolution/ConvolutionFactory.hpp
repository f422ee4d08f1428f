#ifndef VOSTRAKVX_CONVOLUTIONFACTORY_HPP
#define VOSTRAKVX_CONVOLUTIONFACTORY_HPP

#include <memory>
#include <vector>
#include "backend/cpu/convolution/ConvolutionCommon.hpp"
#include "core/Backend.hpp"

namespace VostraKVX {

// Turns one float Convolution into the fastest fitting CPU execution.
class ConvolutionFactory {
public:
    // Null (after a message) when the operator cannot be built.
    static Execution* create(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                             Backend* backend);
    static Execution* createGroupExecution(const Tensor* input, const Tensor* output, Backend* backend, const Op* op,
                                           const float* weight, size_t weightSize, const float* bias,
                                           size_t biasSize, std::shared_ptr<ConvolutionCommon::Int8Common> quanCommon,
                                           bool fp32);
    // A convolution on int8 weights kept int8 (one scale per output channel),
    // one execution per channel group; the caller checked the counts.
    static Execution* createInt8Weight(const Tensor* input, const Tensor* output, const Op* op, Backend* backend,
                                       const ConvolutionCommon::Int8Common* quanCommon);
};

// One sub-execution per channel group over packed copies of the group's channels.
class GroupedConvolution : public Execution {
public:
    // The weights are packed for `channels` -> `outputCount` channels in groups.
    GroupedConvolution(Backend* backend, std::vector<std::shared_ptr<Execution>> subExecutions, int channels,
                       int outputCount);
    ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

private:
    std::unique_ptr<Tensor> mInputRaw;
    std::unique_ptr<Tensor> mOutputRaw;
    std::unique_ptr<Tensor> mInputUnit;
    std::unique_ptr<Tensor> mOutputUnit;
    std::vector<Tensor*> mInputUnitList;
    std::vector<Tensor*> mOutputUnitList;
    std::vector<std::shared_ptr<Execution>> mSubExecutions;
    int mChannels;
    int mOutputCount;
};

void registerCPUConvolution();

} // namespace VostraKVX

#endif
