/*
 * Repeats a tensor along its dimensions by describing the result as copy regions over the input.
 * The dimensions are first reduced to a short list of loop levels, in which neighbouring
 * dimensions of the same kind are merged. The three innermost levels become the sizes and strides
 * of a region, and the outer ones are counted through to give one region per combination. Strides
 * are computed before the levels because these take their steps from them.
 */
#include <stdio.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "core/CheckedMath.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/ShapeParamSlot.hpp"
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

namespace {
// A loop of `size` steps that advances the input by `src` and the output by `dst` values. A `src`
// of 0 reads the same input again, which is how repetition is expressed.
struct TileLevel {
    int64_t size;
    int64_t src;
    int64_t dst;
};
} // namespace

// Tile as loop levels over runs of copied and of repeated dimensions; the last
// three levels form each region, the ones before are unrolled.
class TileGeometryComputer : public GeometryComputer {
public:
    bool onComputeGeometry(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& result) const override {
        if (inputs.size() < 2 || outputs.empty()) {
            return false;
        }
        auto input  = inputs[0];
        auto output = outputs[0];
        int rank    = input->dimensions();
        const int32_t* w = nullptr;
        if (!readPerDimensionContent(input, output, inputs[1], w)) {
            KVX_ERROR("Tile [%s]: multiples for %d dimensions are not readable\n", shapeOpName(op), rank);
            return false;
        }
        auto des         = TensorUtils::getDescribe(output);
        des->storageKind = TensorDescribe::MEMORY_VIRTUAL_REGIONS;
        des->regions.clear();
        int64_t inStride[KVX_MAX_TENSOR_DIM], outStride[KVX_MAX_TENSOR_DIM];
        int64_t a = 1, b = 1;
        for (int i = rank - 1; i >= 0; --i) {
            inStride[i]  = a;
            outStride[i] = b;
            // Running products from the last dimension outwards give the strides. Zero extents
            // count as 1 so that they do not wipe out the strides; the level loop deals with them.
            // The totals are limited as well because offsets and strides are later cast to int32.
            if (!checkedScale(a, std::max(input->length(i), 1)) || !checkedScale(b, std::max(output->length(i), 1)) ||
                a > INT32_MAX || b > INT32_MAX) {
                KVX_ERROR("Tile [%s]: the tensors are too large to address\n", shapeOpName(op));
                return false;
            }
        }
        // Every dimension adds at most two levels, so no fixed limit is needed.
        std::vector<TileLevel> levels;
        enum { NONE, COPY, REPEAT } pending = NONE;
        int64_t m = 1, u = 1;
        int o = 0;
        // Emits the run gathered so far, using the strides of its innermost dimension `o`. Merging
        // works because neighbouring dimensions of the same kind are contiguous in the output, and
        // for copied ones in the input too.
        auto close = [&]() {
            if (pending == COPY) {
                levels.push_back({m, inStride[o], outStride[o]});
            } else if (pending == REPEAT) {
                levels.push_back({u, 0, outStride[o]});
            }
            pending = NONE;
        };
        for (int i = 0; i < rank; ++i) {
            int64_t v  = input->length(i);
            int64_t wi = w[i];
            if (v <= 0 || wi <= 0) {
                // Nothing is to be copied, and the region list is already empty, so this counts as
                // success.
                return true;
            }
            if (v == 1 && wi == 1) {
                continue;
            }
            if (v == 1) {
                if (pending == REPEAT) {
                    u *= wi;
                } else {
                    close();
                    pending = REPEAT;
                    u       = wi;
                }
                o = i;
            } else if (wi == 1) {
                if (pending == COPY) {
                    m *= v;
                } else {
                    close();
                    pending = COPY;
                    m       = v;
                }
                o = i;
            } else {
                if (pending == REPEAT) {
                    // A repeat directly outside joins this one, as both step by whole blocks of v.
                    // Shape {1, 3} with multiples {2, 4} gives 8 repeats of 3 values at output
                    // step 3.
                    wi *= u;
                    pending = NONE;
                } else {
                    close();
                }
                levels.push_back({wi, 0, v * outStride[i]});
                levels.push_back({v, inStride[i], outStride[i]});
            }
        }
        close();
        // Single-step levels fill up the three that a region needs. A scalar ends up with three of
        // them and copies one value.
        while (levels.size() < 3) {
            levels.push_back({1, 0, 0});
        }
        const size_t outer = levels.size() - 3;
        int64_t regions    = 1;
        for (size_t l = 0; l < outer; ++l) {
            // Each level size is a product of output extents: bounded by the output.
            if (!checkedScale(regions, levels[l].size)) {
                KVX_ERROR("Tile [%s]: the region count overflows\n", shapeOpName(op));
                return false;
            }
        }
        if (regions <= 0) {
            return true;
        }
        if (regions > kMaxRegionsPerTensor) {
            KVX_ERROR("Tile [%s]: %lld regions are too many\n", shapeOpName(op), (long long)regions);
            return false;
        }
        des->regions.reserve((size_t)regions);
        for (int64_t r = 0; r < regions; ++r) {
            Tensor::InsideDescribe::Region region;
            int64_t rest = r, src = 0, dst = 0;
            // Splits the region number into one counter per outer level, the innermost changing
            // fastest. With outer sizes 2 and 3, region 4 becomes counters 1 and 1.
            for (size_t l = outer; l-- > 0;) {
                int64_t c = rest % levels[l].size;
                rest /= levels[l].size;
                src += c * levels[l].src;
                dst += c * levels[l].dst;
            }
            region.source.offset      = (int32_t)src;
            region.destination.offset = (int32_t)dst;
            for (int l = 0; l < 3; ++l) {
                const auto& level            = levels[outer + l];
                region.size[l]               = (int32_t)level.size;
                region.source.stride[l]      = (int32_t)level.src;
                region.destination.stride[l] = (int32_t)level.dst;
            }
            region.origin = input;
            des->regions.push_back(region);
        }
        return true;
    }
};

void registerTileGeometry() {
    GeometryComputerRegistry::insert(std::make_shared<TileGeometryComputer>(), {OpType_Tile}, 0);
}

} // namespace VostraKVX
