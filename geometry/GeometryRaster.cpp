/*
 * Resolves ops whose results can be settled while geometry is computed, without emitting commands:
 * none of the computers here adds to result. Shape, Rank, Size and PriorBox make sure the output
 * has memory and write its values straight away. Raster writes no data; it turns ints stored in
 * the model into regions that make the output a virtual view of its inputs. A computer returns
 * false when memory can't be had or the parameters don't fit the tensors.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "core/Backend.hpp"
#include "core/CheckedMath.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/ShapeParamSlot.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {
bool _hasMemory(const Tensor* tensor) {
    return TensorUtils::getDescribeOrigin(tensor)->memory.get() != nullptr;
}

// Extent `index`, 1 past the rank.
int _extentOr1(const Tensor* tensor, int index) {
    return index < tensor->dimensions() ? tensor->length(index) : 1;
}

// Lowest and highest element offset one side of a region reaches.
bool _reach(const RegionView& view, const int32_t* size, int64_t& low, int64_t& high) {
    // The offset is widened to 64 bits before the strides are added. low and high may be used only
    // when this returns true.
    return checkedReach((int64_t)view.offset, view.stride, size, 3, low, high);
}
} // namespace

// The shape of input 0 as int32 values, written at geometry time.
class ShapeGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        if (!_hasMemory(output)) {
            // Room for the largest rank, so a later resize keeps the memory.
            int extent = output->length(0);
            // The length is raised only for the allocation and put back before the result is
            // tested, so a failed allocation also leaves the output with its real shape.
            output->setLength(0, 9);
            bool given = context.allocTensor(output);
            output->setLength(0, extent);
            if (!given) {
                return false;
            }
        }
        auto values = output->host<int32_t>();
        if (values == nullptr) {
            return false;
        }
        // A packed input keeps its extents in N, C, H, W order, while a channel-last output
        // expects N, H, W, C: extents 1, 3, 224, 200 are written as 1, 224, 200, 3. Four values
        // are written whatever the rank, with 1 for a missing axis.
        if (TensorUtils::getDescribe(input)->format == KVX_DATA_FORMAT_NC4HW4 &&
            TensorUtils::getDescribe(output)->format == KVX_DATA_FORMAT_NHWC) {
            values[0] = _extentOr1(input, 0);
            values[1] = _extentOr1(input, 2);
            values[2] = _extentOr1(input, 3);
            values[3] = _extentOr1(input, 1);
        } else {
            for (int i = 0; i < input->dimensions(); ++i) {
                values[i] = input->length(i);
            }
        }
        return true;
    }
};

// Shared by Rank and Size. Memory from an earlier run is reused, which suits an output that holds
// a single value.
static bool _scalarOutput(Tensor* output, GeometryComputer::Context& context, int32_t value) {
    if (!_hasMemory(output) && !context.allocTensor(output)) {
        return false;
    }
    auto values = output->host<int32_t>();
    if (values == nullptr) {
        return false;
    }
    values[0] = value;
    return true;
}

class RankGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        return _scalarOutput(outputs[0], context, inputs[0]->dimensions());
    }
};

class SizeGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.empty() || outputs.empty()) {
            return false;
        }
        // The element count is stored as int32, the type in which _scalarOutput writes.
        return _scalarOutput(outputs[0], context, (int32_t)TensorUtils::getRawSize(inputs[0]));
    }
};

// A Raster whose regions are stored in its "region" attribute, 11 ints per input.
class RasterGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        auto extra = op->param_as_ExtraParam();
        // Without parameters or an output there is nothing to describe, and this counts as
        // success.
        if (extra == nullptr || outputs.empty()) {
            return true;
        }
        auto output = outputs[0];
        auto des    = TensorUtils::getDescribe(output);
        // One region per input. With no inputs this also drops the regions of an earlier run, and
        // the function returns true with an empty view.
        des->regions.resize(inputs.size());
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        auto attrs       = extra->attr();
        const flatbuffers::Vector<int32_t>* ints = nullptr;
        if (attrs != nullptr) {
            // The first attribute with this key decides. If it has no list, ints stays null and is
            // reported below when there are inputs.
            for (auto attr : *attrs) {
                if (attr->key() != nullptr && ::strcmp(attr->key()->c_str(), "region") == 0) {
                    ints = attr->list() != nullptr ? attr->list()->ints() : nullptr;
                    break;
                }
            }
        }
        if (inputs.empty()) {
            return true;
        }
        // Every input region needs its record: a region without one has no origin.
        if (ints == nullptr) {
            KVX_ERROR("Raster [%s]: no region ints for %d inputs, 11 each are needed\n", shapeOpName(op),
                   (int)inputs.size());
            des->regions.clear();
            return false;
        }
        // The model gives the ints: each input needs all 11 of its own.
        if ((int64_t)ints->size() < 11 * (int64_t)inputs.size()) {
            KVX_ERROR("Raster [%s]: %d region ints for %d inputs, 11 each are needed\n", shapeOpName(op),
                   (int)ints->size(), (int)inputs.size());
            des->regions.clear();
            return false;
        }
        const int64_t outCount = TensorUtils::getRawSize(output);
        for (size_t k = 0; k < inputs.size(); ++k) {
            auto& region = des->regions[k];
            // A record holds the source offset, three source strides, the destination offset,
            // three destination strides and three sizes. Input 1 starts at int 11, so its
            // destination offset is int 15 and its sizes are ints 19 to 21.
            int base     = 11 * (int)k;
            region.source.offset = ints->Get(base + 0);
            for (int i = 0; i < 3; ++i) {
                region.source.stride[i] = ints->Get(base + 1 + i);
            }
            region.destination.offset = ints->Get(base + 4);
            for (int i = 0; i < 3; ++i) {
                region.destination.stride[i] = ints->Get(base + 5 + i);
            }
            for (int i = 0; i < 3; ++i) {
                region.size[i] = ints->Get(base + 8 + i);
            }
            region.origin = inputs[k];
            // Model regions must stay inside both tensors.
            bool empty = false;
            bool valid = true;
            // A negative size is invalid. A size of 0 copies nothing, so the reach is not checked
            // and the offsets may be arbitrary.
            for (int i = 0; i < 3; ++i) {
                valid = valid && region.size[i] >= 0;
                empty = empty || region.size[i] == 0;
            }
            if (valid && !empty) {
                int64_t low, high;
                // Both ends count, because a negative stride reaches below the offset. Offset 2
                // with strides 4, 1, 1 and sizes 2, 3, 1 reaches from 2 to 2 + 4 + 2 = 8, so the
                // tensor needs at least 9 elements.
                valid = _reach(region.source, region.size, low, high) && low >= 0 &&
                        high < TensorUtils::getRawSize(inputs[k]);
                valid = valid && _reach(region.destination, region.size, low, high) && low >= 0 && high < outCount;
            }
            if (!valid) {
                KVX_ERROR("Raster [%s]: region %d reaches outside its tensors\n", shapeOpName(op), (int)k);
                // All regions go, including those already accepted, so that no partly filled view
                // is left behind.
                des->regions.clear();
                return false;
            }
        }
        return true;
    }
};

// Prior boxes of PriorBox, computed at geometry time.
class PriorBoxGeometryComputer : public GeometryComputer {
public:
    // Writes two planes of n floats: the corners of each box, then four variances per box. The
    // boxes run row by row over the feature map and, within a cell, by min size.
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        auto param = op->param_as_PriorBoxParam();
        if (param == nullptr || inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto minSizes  = param->minSizes();
        auto maxSizes  = param->maxSizes();
        auto variances = param->variances();
        int minCount   = minSizes != nullptr ? (int)minSizes->size() : 0;
        // The loops below read four variances and index maxSizes with the index of the min size,
        // so both lengths have to be checked first.
        if (variances == nullptr || variances->size() < 4 || (maxSizes != nullptr && (int)maxSizes->size() < minCount)) {
            KVX_ERROR("PriorBox [%s]: needs four variances and a max size for every min size\n", shapeOpName(op));
            return false;
        }
        auto output = outputs[0];
        // A later resize may ask for more boxes than the memory of an earlier one holds.
        auto origin = TensorUtils::getDescribeOrigin(output);
        bool held   = _hasMemory(output) && origin->backend != nullptr && origin->backend->onHoldsShape(output);
        if (!held && !context.allocTensor(output)) {
            return false;
        }
        auto feature = inputs[0];
        auto image   = inputs[1];
        bool nhwc    = TensorUtils::getDescribe(feature)->format == KVX_DATA_FORMAT_NHWC;
        int W        = _extentOr1(feature, nhwc ? 2 : 3);
        int H        = _extentOr1(feature, nhwc ? 1 : 2);
        bool imgNhwc = TensorUtils::getDescribe(image)->format == KVX_DATA_FORMAT_NHWC;
        // A size of at least 1 in the parameters wins over the image tensor. The steps work alike,
        // falling back to image pixels per feature cell: 300 pixels over 10 cells give a step of
        // 30.
        int imageW   = param->imageWidth() >= 1 ? param->imageWidth() : _extentOr1(image, imgNhwc ? 2 : 3);
        int imageH   = param->imageHeight() >= 1 ? param->imageHeight() : _extentOr1(image, imgNhwc ? 1 : 2);
        float stepW  = param->stepWidth() >= 1 ? (float)param->stepWidth() : (float)imageW / (float)W;
        float stepH  = param->stepHeight() >= 1 ? (float)param->stepHeight() : (float)imageH / (float)H;
        float offset = param->offset();

        // Ratio 1 is always in the list and stands for the plain min-size square.
        std::vector<float> ratios{1.0f};
        if (param->aspectRatios() != nullptr) {
            for (auto ratio : *param->aspectRatios()) {
                bool known = false;
                for (auto r : ratios) {
                    // Near-equal ratios are kept once. With flip, a ratio of 2 adds both 2 and
                    // 0.5, so a later 0.5 is skipped.
                    known = known || fabs((double)ratio - (double)r) < 1e-6;
                }
                if (known) {
                    continue;
                }
                ratios.push_back(ratio);
                if (param->flip()) {
                    ratios.push_back(1.0f / ratio);
                }
            }
        }
        int maxCount   = maxSizes != nullptr ? (int)maxSizes->size() : 0;
        // One box per min size and ratio, plus one per max size. One min size, one max size and
        // ratios 1, 2 and 0.5 give 4 boxes per cell, so a 19 x 19 map needs n = 19 * 19 * 4 * 4 =
        // 5776 values.
        int64_t priors = (int64_t)minCount * (int64_t)ratios.size() + maxCount;
        int64_t n      = (int64_t)W * H * priors * 4;
        // Must come before the writes, whose positions are computed from n and priors and not from
        // the output's own extents.
        if (output->dimensions() < 3 || output->length(2) != n) {
            KVX_ERROR("PriorBox [%s]: output does not hold %lld values\n", shapeOpName(op), (long long)n);
            return false;
        }
        // The values are built in a separate host tensor with plain channel-first layout, so the
        // loops don't depend on where or how the output is stored.
        std::unique_ptr<Tensor> host(new Tensor(output, Tensor::DIMENSION_NCHW, true));
        auto data = host->host<float>();
        if (data == nullptr) {
            return false;
        }
        ::memset(data, 0, (size_t)n * 2 * sizeof(float));
        const float invW = 1.0f / (float)imageW;
        const float invH = 1.0f / (float)imageH;
        for (int i = 0; i < H; ++i) {
            // box restarts at each row and then moves on with every box added, so the order of the
            // addBox calls fixes the order of the output.
            float* box = data + (int64_t)W * priors * 4 * i;
            float cx   = offset * stepW;
            float cy   = (offset + (float)i) * stepH;
            for (int j = 0; j < W; ++j, cx += stepW) {
                for (int k = 0; k < minCount; ++k) {
                    float s     = minSizes->Get(k);
                    // Captures by reference: each call uses the current cx and cy and moves box on
                    // by four floats. Corners are scaled to fractions of the image, so a centre at
                    // 15 with half width 15 in a 300 pixel image spans 0 to 0.1.
                    auto addBox = [&](float halfW, float halfH) {
                        box[0] = (cx - halfW) * invW;
                        box[1] = (cy - halfH) * invH;
                        box[2] = (cx + halfW) * invW;
                        box[3] = (cy + halfH) * invH;
                        box += 4;
                    };
                    addBox(s / 2.0f, s / 2.0f);
                    if (maxSizes != nullptr) {
                        // The side is the geometric mean of the two sizes: min 30 and max 120 give
                        // sqrt(3600) = 60, so half is 30.
                        float half = sqrtf(maxSizes->Get(k) * s) / 2.0f;
                        addBox(half, half);
                    }
                    for (auto r : ratios) {
                        float q = sqrtf(r);
                        // Ratio 1 would repeat the min-size square added first. Other ratios keep
                        // its area: size 30 with ratio 4 has q = 2 and gives a box of 60 by 15.
                        if (fabsf(q - 1.0f) < 1e-6f) {
                            continue;
                        }
                        addBox(s * q / 2.0f, (s / q) / 2.0f);
                    }
                }
            }
        }
        // Clips the box plane only, leaving the variances as given. The comparison is false for
        // NaN, so NaN becomes 0.
        if (param->clip()) {
            for (int64_t i = 0; i < n; ++i) {
                float v = data[i];
                data[i] = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
            }
        }
        // The second plane starts right after the n box values, and each of the n / 4 boxes gets
        // the same four variances.
        float* var = data + n;
        for (int64_t i = 0; i < n / 4; ++i) {
            for (int v = 0; v < 4; ++v) {
                var[4 * i + v] = variances->Get(v);
            }
        }
        // Moves the finished values into the output's own memory and layout; the copy's result is
        // the result of the op. It has to happen before host is released at the end of the
        // function.
        return KVXCPUCopyBuffer(host.get(), output);
    }
};

void registerShapeGeometry() {
    // The computers have no fields, so a single shared instance per op type is enough.
    GeometryComputerRegistry::insert(std::make_shared<ShapeGeometryComputer>(), {OpType_Shape}, 0);
    GeometryComputerRegistry::insert(std::make_shared<RankGeometryComputer>(), {OpType_Rank}, 0);
    GeometryComputerRegistry::insert(std::make_shared<PriorBoxGeometryComputer>(), {OpType_PriorBox}, 0);
    GeometryComputerRegistry::insert(std::make_shared<SizeGeometryComputer>(), {OpType_Size}, 0);
    GeometryComputerRegistry::insert(std::make_shared<RasterGeometryComputer>(), {OpType_Raster}, 0);
}

} // namespace VostraKVX
