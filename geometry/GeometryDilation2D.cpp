/*
 * Turns a Dilation2D into one addition and one reduction, with the steps around them expressed as
 * region views. Rows of the working matrix run over channel and kernel position, its columns over
 * batch item and output position, so the maximum within a channel's group of rows gives one output
 * value per column. Shape and size checks run before the constants are allocated. Regions hold
 * plain pointers to their origins, so constants and temporaries go into the result's extras to
 * outlive the call.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <memory>
#include <vector>
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "geometry/GeometryComputerUtils.hpp"
#include "geometry/GeometryConvolution.hpp"
#include "geometry/GeometryRegionMaker.hpp"
#include "shape/ConvolutionPad.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {

typedef Tensor::InsideDescribe::Region Region;

bool refuse(const Op* op, const char* reason) {
    KVX_ERROR("Can't lower Dilation2D \"%s\": %s\n", op->name() != nullptr ? op->name()->c_str() : "", reason);
    return false;
}

// Whether kernel position (ky, kx) reads any input position for some output,
// by the rows and columns rule of the column matrix.
bool seesInput(int k, int dilate, int pad, int stride, int outSize, int inSize) {
    // Output i reads input position o0 + i * stride. g is the first output whose position is not
    // negative: k 0, pad 3 and stride 2 give o0 = -3, g = 2 and e = 1.
    const int o0  = k * dilate - pad;
    const int g   = o0 >= 0 ? 0 : (stride - 1 - o0) / stride;
    const int e   = o0 + g * stride;
    // Works back from the last output to l, the last one that reads below inSize. With last 8,
    // inSize 5 and stride 2 the index drops by 2, from position 8 past 6 to 4. The product is
    // widened because stride times output size may not fit an int.
    const int64_t last = o0 + (int64_t)stride * (outSize - 1);
    int l         = outSize - 1;
    if (last >= inSize) {
        l -= (int)((last - inSize + stride) / stride);
    }
    // False when the first non-negative position is already past the end, or when no output index
    // is left between g and l.
    return !(e >= inSize || l < 0 || l < g);
}

} // namespace

// Grey-scale dilation: the maximum over each window of input plus filter, as an
// im2col view padded with minus infinity, an addition of the filter broadcast
// to every output position and a maximum over the kernel positions.
class Dilation2DGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        auto param = op->param_as_Convolution2DParam();
        if (param == nullptr || param->common() == nullptr || param->weight() == nullptr || inputs.empty() ||
            outputs.empty()) {
            return refuse(op, "needs a Convolution2DParam with its filter, an input and an output");
        }
        auto common = param->common();
        auto x      = inputs[0];
        auto y      = outputs[0];
        if (x->dimensions() != 4 || y->dimensions() != 4) {
            return refuse(op, "needs 4-dimension tensors");
        }
        const int N = x->length(0), C = x->length(1), H = x->length(2), W = x->length(3);
        const int OH = y->length(2), OW = y->length(3);
        const int kX = common->kernelX(), kY = common->kernelY(), sX = common->strideX(), sY = common->strideY();
        const int dX = common->dilateX(), dY = common->dilateY(), J = common->outputCount();
        // The filter has one plane per channel, so its rows pair up with those of the column
        // matrix under this condition.
        if (J != C) {
            return refuse(op, "the filter depth must equal the input channels");
        }
        if (kX < 1 || kY < 1 || sX < 1 || sY < 1 || dX < 1 || dY < 1) {
            return refuse(op, "kernel, strides and dilations must be positive");
        }
        // Comes before the int products below, such as rows and M, which are the sizes of the
        // column matrix.
        if (!im2ColAddressable(C, kY, kX, N, OH, OW)) {
            return refuse(op, "its column matrix is too large to address");
        }
        const int taps = kY * kX, rows = taps * J;
        // The copy of the weights reads exactly rows floats, so a shorter filter has to be refused
        // first.
        if ((int64_t)param->weight()->size() != (int64_t)rows) {
            return refuse(op, "the filter must hold outputCount x kernelY x kernelX values");
        }
        const int P = OH * OW, M = N * P;
        auto pads   = KVXConvolutionPad(x, y, common);
        // Temporary constants: the commands read them, so the result holds them
        // as long as it holds the commands.
        auto wc = context.allocConst(op, {rows}, halide_type_of<float>(), Tensor::DIMENSION_NHWC);
        auto pc = context.allocConst(op, {1}, halide_type_of<float>(), Tensor::DIMENSION_NHWC);
        if (wc == nullptr || pc == nullptr) {
            return refuse(op, "no memory for its constants");
        }
        ::memcpy(wc->host<float>(), param->weight()->data(), sizeof(float) * rows);
        // Minus infinity stays so when a finite filter value is added, and it loses to every
        // finite sum.
        pc->host<float>()[0] = -INFINITY;
        result.extras.push_back(wc);
        result.extras.push_back(pc);
        std::shared_ptr<Tensor> col(new Tensor(4, Tensor::DIMENSION_NCHW));
        auto staging = makeIm2ColRegions(col.get(), x, C, kY, kX, N, OH, OW, H, W, sY, sX, dY, dX, pads, pc.get());
        // Kernel positions that see no input at all get no regions there: fill
        // their rows with minus infinity too.
        Tensor* target = staging != nullptr ? staging.get() : col.get();
        // A row without regions would read as zero, which could beat negative sums in the maximum.
        // Each fill covers P output positions of one kernel position and repeats over C * N blocks
        // of taps * P values.
        for (int ky = 0; ky < kY; ++ky) {
            const bool row = seesInput(ky, dY, pads.second, sY, OH, H);
            for (int kx = 0; kx < kX; ++kx) {
                if (row && seesInput(kx, dX, pads.first, sX, OW, W)) {
                    continue;
                }
                TensorUtils::getDescribe(target)->regions.push_back(
                    makeStridedRegion(pc.get(), 0, {0, 0, 0}, (ky * kX + kx) * P, {taps * P, 0, 1}, {C * N, 1, P}));
            }
        }
        if (staging != nullptr) {
            result.extras.push_back(staging);
        }
        result.extras.push_back(col);
        // Column i of wb is the whole filter: one broadcasting region.
        std::shared_ptr<Tensor> wb(Tensor::createDevice<float>({rows, M}, Tensor::DIMENSION_NCHW));
        auto wbDes         = TensorUtils::getDescribe(wb.get());
        wbDes->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        // Source stride 1 over the rows and 0 over the columns repeats filter value r along the M
        // entries of row r.
        wbDes->regions     = {makeStridedRegion(wc.get(), 0, {0, 1, 0}, 0, {0, M, 1}, {1, rows, M})};
        result.extras.push_back(wb);
        std::shared_ptr<Tensor> sum(Tensor::createDevice<float>({rows, M}, Tensor::DIMENSION_NHWC));
        result.command.push_back(GeometryComputerUtils::buildBinaryCommand(BinaryOpOperation_ADD, col.get(),
                                                                           wb.get(), sum.get()));
        result.extras.push_back(sum);
        std::shared_ptr<Tensor> view(Tensor::createDevice<float>({J, taps, M}, Tensor::DIMENSION_NCHW));
        auto viewDes         = TensorUtils::getDescribe(view.get());
        viewDes->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        // The elements stay in order while the shape changes: row j * taps + k of the sum becomes
        // entry [j][k], which gives the reduction an axis of kernel positions.
        viewDes->regions     = {TensorUtils::makeFullSlice(sum.get())};
        result.extras.push_back(view);
        std::shared_ptr<Tensor> best(Tensor::createDevice<float>({J, 1, M}, Tensor::DIMENSION_NCHW));
        result.command.push_back(
            GeometryComputerUtils::buildReductionCommand(ReductionType_MAXIMUM, view.get(), best.get()));
        result.extras.push_back(best);
        // y[n][j][p] = best[j][n * P + p]
        auto des         = TensorUtils::getDescribe(y);
        // The destination strides below are those of NCHW order, so the format has to agree. With
        // N 2, J 3 and P 4, M is 8: y[1][0][0] at offset 12 comes from best at 4, and y[0][1][0]
        // at offset 4 comes from 8.
        des->format      = KVX_DATA_FORMAT_NCHW;
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        des->regions     = {makeStridedRegion(best.get(), 0, {P, M, 1}, 0, {P * J, P, 1}, {N, J, P})};
        return true;
    }
};

void registerDilation2DGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<Dilation2DGeometryComputer>(), {OpType_Dilation2D}, 0);
}

} // namespace VostraKVX
