/*
 * Holds what the geometry pass shares between operators: the backend, the constants allocated on
 * it, and one serialized Raster operator that the raster commands reuse. It also turns virtual
 * tensors into raster commands. The recursive entry first merges a tensor's regions through
 * virtual origins where the feature mask and the fuser permit, then emits commands for the origins
 * that remain, and last the tensor's own. Commands therefore land in the buffer after the ones
 * they read from.
 */
#include <set>
#include "KVX_generated.h"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"

namespace VostraKVX {

GeometryComputer::Context::Context(int mask, std::shared_ptr<Backend> bn, KVXForwardType type,
                                   BackendConfig::PrecisionMode prec)
    : backend(bn), forwardType(type), precision(prec), featureMask(mask) {
    // The Raster operator carries only its type, since what to copy is found in the regions of the
    // command's output tensor. ReleaseRaw hands its bytes to rasterOp, with offset marking where
    // the finished data starts in the allocation.
    fuser.reset(new TensorUtils::FuseWrap);
    flatbuffers::FlatBufferBuilder builder(32);
    OpBuilder op(builder);
    op.add_type(OpType_Raster);
    builder.Finish(op.Finish());
    rasterOp.reset(new BufferStorage);
    size_t size   = 0;
    size_t offset = 0;
    rasterOp->storage       = builder.ReleaseRaw(size, offset);
    rasterOp->allocatedSize = size;
    rasterOp->offset        = offset;
    releaseAfterFolding     = true;
}

GeometryComputer::Context::~Context() {
    fuser.reset();
    // Constants first: their memory belongs to the backend released after them.
    tempConstants.clear();
    constCache.clear();
    backend.reset();
    rasterOp.reset();
}

void GeometryComputer::Context::clear() {
    // Constants held in constCache stay; only those allocated for operators that were not searched
    // first are dropped.
    tempConstants.clear();
}

const std::vector<std::shared_ptr<Tensor>>& GeometryComputer::Context::searchConst(const Op* op) {
    auto iter = constCache.find(op);
    if (iter != constCache.end()) {
        return iter->second;
    }
    // The empty entry marks op as cacheable, so a later allocConst for it stores its tensor here
    // and the next search returns it. The caller gets emptyConstants this time, a list that those
    // allocations do not change.
    constCache.insert(std::make_pair(op, std::vector<std::shared_ptr<Tensor>>()));
    return emptyConstants;
}

std::shared_ptr<Tensor> GeometryComputer::Context::allocConst(const Op* op, const std::vector<int>& shape,
                                                              halide_type_t type, Tensor::DimensionType dimType) {
    std::shared_ptr<Tensor> tensor(Tensor::createDevice(shape, type, dimType));
    if (tensor == nullptr || backend == nullptr) {
        return nullptr;
    }
    TensorUtils::getDescribe(tensor.get())->usage = TensorDescribe::USAGE_CONSTANT;
    if (!backend->onAcquireBuffer(tensor.get(), Backend::STORAGE_STATIC)) {
        return nullptr;
    }
    // The backend is recorded only once the memory has been acquired.
    TensorUtils::getDescribeOrigin(tensor.get())->backend = backend.get();
    // The tensor is kept for op only if searchConst has seen op before; otherwise it lasts until
    // clear().
    auto iter = constCache.find(op);
    if (iter != constCache.end()) {
        iter->second.emplace_back(tensor);
    } else {
        tempConstants.emplace_back(tensor);
    }
    return tensor;
}

bool GeometryComputer::Context::allocTensor(Tensor* tensor) {
    if (backend == nullptr || !backend->onAcquireBuffer(tensor, Backend::STORAGE_STATIC)) {
        return false;
    }
    TensorUtils::getDescribe(tensor)->usage         = TensorDescribe::USAGE_CONSTANT;
    TensorUtils::getDescribeOrigin(tensor)->backend = backend.get();
    return true;
}

void GeometryComputer::Context::getRasterCacheCreate(Tensor* tensor, CommandBuffer& buffer) {
    auto des = TensorUtils::getDescribe(tensor);
    if (des->storageKind != TensorDescribe::MEMORY_VIRTUAL_REGIONS) {
        return;
    }
    // The tensor holds its command weakly and the buffer owns it. Several readers thus share one
    // command, and a new one is made once the old one has been released.
    if (des->rasterCommand.lock() != nullptr) {
        return;
    }
    std::shared_ptr<Command> cmd(new Command);
    cmd->op      = flatbuffers::GetRoot<Op>(rasterOp->buffer());
    cmd->buffer  = rasterOp;
    cmd->outputs = {tensor};
    TensorUtils::setRasterInputs(cmd.get());
    des->rasterCommand = std::weak_ptr<Command>(cmd);
    buffer.command.emplace_back(std::move(cmd));
}

// A tensor without dimensions is a scalar and counts as non-empty.
static bool _hasEmptyExtent(const Tensor* tensor) {
    for (int i = 0; i < tensor->dimensions(); ++i) {
        if (tensor->length(i) < 1) {
            return true;
        }
    }
    return false;
}

static bool _isVirtual(const Tensor* tensor) {
    return TensorUtils::getDescribe(tensor)->storageKind == TensorDescribe::MEMORY_VIRTUAL_REGIONS;
}

static bool _hasLivingRaster(const Tensor* tensor) {
    return TensorUtils::getDescribe(tensor)->rasterCommand.lock() != nullptr;
}

// Merging through one origin at most this often per region: the walk ends on any graph.
static constexpr int kMaxMergeSteps = 1024;

// `path` holds the tensors whose walk is under way: a region reading one of them
// (a cycle in a malformed graph) is neither merged through nor walked again.
static void _rasterCacheCreate(GeometryComputer::Context& context, Tensor* tensor, CommandBuffer& buffer,
                               std::set<const Tensor*>& path) {
    auto& fuser      = context.fuser;
    auto featureMask = context.featureMask;
    auto des = TensorUtils::getDescribe(tensor);
    // The insertion comes last in the condition, so a tensor enters path only when its walk really
    // starts, which is what the erase at the end undoes.
    if (des->storageKind != TensorDescribe::MEMORY_VIRTUAL_REGIONS || _hasLivingRaster(tensor) ||
        _hasEmptyExtent(tensor) || !path.insert(tensor).second) {
        return;
    }
    bool changed = false;
    // By index: merging through a multi-region origin appends regions.
    for (size_t index = 0; index < des->regions.size(); ++index) {
        for (int step = 0; step < kMaxMergeSteps; ++step) {
            auto origin = des->regions[index].origin;
            // Because the tensor itself is on path, origin is a different tensor here, and
            // appending to des->regions cannot disturb originRegions.
            if (origin == nullptr || !_isVirtual(origin) || path.count(origin) != 0) {
                break;
            }
            // An origin that already has a raster command gets written anyway, so it is read as it
            // is.
            if (0 == (featureMask & GeometryComputer::MERGE_SINGLE_ORIGIN) || _hasLivingRaster(origin)) {
                break;
            }
            auto& originRegions = TensorUtils::getDescribe(origin)->regions;
            // An origin without regions supplies nothing; the zero size marks this region for
            // removal below.
            if (originRegions.empty()) {
                des->regions[index].size[0] = 0;
                changed                     = true;
                break;
            }
            if (originRegions.size() == 1) {
                auto& region = des->regions[index];
                if (!fuser->match(originRegions[0], region)) {
                    break;
                }
                // The region now reads from the origin's own origin, so the next step tries to
                // merge one level deeper.
                fuser->apply(originRegions[0], region);
                if (region.size[0] == 0) {
                    changed = true;
                    break;
                }
                continue;
            }
            if (0 == (featureMask & GeometryComputer::MERGE_MULTI_ORIGIN)) {
                break;
            }
            // All of the origin's regions must match before anything changes, since a partial
            // merge would lose part of the data.
            bool allMatch = true;
            for (auto& q : originRegions) {
                if (!fuser->match(q, des->regions[index])) {
                    allMatch = false;
                    break;
                }
            }
            if (!allMatch) {
                break;
            }
            // The first origin region is merged in place and the others into fresh copies of the
            // unmerged region. An origin with 3 regions thus turns one region into up to 3, and
            // the outer loop reaches the appended ones later.
            const Tensor::InsideDescribe::Region copy = des->regions[index];
            fuser->match(originRegions[0], des->regions[index]);
            fuser->apply(originRegions[0], des->regions[index]);
            for (size_t q = 1; q < originRegions.size(); ++q) {
                auto fresh = copy;
                fuser->match(originRegions[q], fresh);
                fuser->apply(originRegions[q], fresh);
                if (fresh.size[0] != 0) {
                    des->regions.emplace_back(fresh);
                }
            }
            if (des->regions[index].size[0] == 0) {
                changed = true;
                break;
            }
        }
        auto& region = des->regions[index];
        if (region.size[0] > 0 && region.origin != nullptr) {
            // The origin's raster command must precede this tensor's.
            _rasterCacheCreate(context, region.origin, buffer, path);
        }
    }
    // Compaction waits until the index loop is over, because erasing earlier would shift the
    // regions still to be visited.
    if (changed) {
        std::vector<Tensor::InsideDescribe::Region> kept;
        kept.reserve(des->regions.size());
        for (auto& region : des->regions) {
            if (region.size[0] != 0 && region.size[1] != 0 && region.size[2] != 0) {
                kept.emplace_back(region);
            }
        }
        des->regions = std::move(kept);
    }
    context.getRasterCacheCreate(tensor, buffer);
    // Leaving path lets another tensor reach this one again; its living raster command then ends
    // that walk at once.
    path.erase(tensor);
}

void GeometryComputer::Context::getRasterCacheCreateRecursive(Tensor* tensor, CommandBuffer& buffer) {
    std::set<const Tensor*> path;
    _rasterCacheCreate(*this, tensor, buffer, path);
}

} // namespace VostraKVX
