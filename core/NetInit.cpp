/*
 * Turns a verified Net into runtime tensors and operator records. initConstTensors sizes the
 * tensor list and fills in constants, initTensors creates the remaining tensors and gives them
 * quantization, input shapes and static shapes, initPipelineInfosFromOps links operators to
 * tensors, and collectOpTensors marks what enters and leaves the graph. They share the tensor
 * vector, where a position is the model's tensor index and a null entry is a tensor not created
 * yet. Sizing must come first, because the later steps never grow the vector.
 */
#include "core/NetInit.hpp"

#include <stdio.h>
#include <map>
#include <set>
#include "core/Backend.hpp"
#include "core/ConstantData.hpp"
#include "core/ModelCheck.hpp"
#include "core/TensorUtils.hpp"

namespace VostraKVX {

// These three types only provide a tensor's value, so they get no entry in the pipeline.
bool needComputeOp(const Op* op) {
    auto type = op->type();
    return type != OpType_Input && type != OpType_Const && type != OpType_TrainableParam;
}

// Returns true when some extent is zero or negative, meaning there is no content to store: {2, 0,
// 3} gives true. A blob without dims is a scalar and gives false, because it still holds one
// element. A null blob is described as a float scalar in NCHW format.
bool computeShapeForBlob(const Blob* blob, Tensor* result) {
    bool zeroShape = false;
    auto dims = blob != nullptr ? blob->dims() : nullptr;
    // The loader refuses constants of more than 9 extents; stay inside the
    // dimension storage whatever reaches here.
    int count = dims != nullptr ? (int)dims->size() : 0;
    if (count > KVX_MAX_TENSOR_DIM) {
        count = KVX_MAX_TENSOR_DIM;
    }
    result->buffer().dimensions = count;
    for (int i = 0; i < count; ++i) {
        int extent = dims->Get(i);
        result->setLength(i, extent);
        if (extent <= 0) {
            zeroShape = true;
        }
    }
    int dataType = blob != nullptr ? (int)blob->dataType() : (int)DataType_FLOAT;
    // Half-precision constants are declared as float, so the tensor's type can differ from the
    // type stored in the blob.
    if (dataType == DataType_HALF) {
        dataType = DataType_FLOAT;
    }
    result->setType(dataType);
    TensorUtils::getDescribe(result)->format =
        blob != nullptr ? blob->dataFormat() : KVX_DATA_FORMAT_NCHW;
    // Comes after the dimension count, extents and type have been filled in, so that the layout is
    // set for the final shape.
    TensorUtils::setLinearLayout(result);
    return zeroShape;
}

// The four NCHW dimensions are only a starting shape, which later steps overwrite; the index
// stored in the description ties the tensor to its place in the model.
static std::shared_ptr<Tensor> _newTensor(int index) {
    std::shared_ptr<Tensor> tensor(new Tensor(4, Tensor::DIMENSION_NCHW));
    TensorUtils::getDescribe(tensor.get())->tensorIndex = index;
    return tensor;
}

// Index vectors were checked against the tensor list at load; this guards the
// entry points that tests or later code may reach with other lists.
static Tensor* _tensorAt(const std::vector<std::shared_ptr<Tensor>>& tensors, int index) {
    if (index < 0 || index >= (int)tensors.size()) {
        return nullptr;
    }
    return tensors[index].get();
}

// Walks the operators in list order and creates a tensor for each constant. It returns false at
// the first failed allocation or load, with the reason in `code` and the tensors made so far still
// in the vector. On success `code` is not written, so the caller must initialize it.
bool initConstTensors(std::vector<std::shared_ptr<Tensor>>& tensors, const Net* net, Backend* constBackend,
                      ErrorCode& code, FileLoader* external) {
    auto names = net->tensorName();
    tensors.resize(names != nullptr ? names->size() : 0);
    auto ops = net->oplist();
    if (ops == nullptr) {
        return true;
    }
    for (auto op : *ops) {
        auto type = op->type();
        if (type == OpType_Const || type == OpType_TrainableParam) {
            auto outputs = op->outputIndexes();
            if (outputs == nullptr || outputs->size() == 0) {
                continue;
            }
            // Only the first output receives the constant.
            int index = outputs->Get(0);
            if (index < 0 || index >= (int)tensors.size()) {
                continue;
            }
            auto tensor = _newTensor(index);
            // Stored before its content is loaded, so a failure further down leaves an unfinished
            // tensor in this slot.
            tensors[index] = tensor;
            // With a parameter of another type the blob is null, and computeShapeForBlob then
            // falls back to its float scalar.
            auto blob = op->param_type() == OpParameter_Blob ? op->param_as_Blob() : nullptr;
            bool zeroShape = computeShapeForBlob(blob, tensor.get());
            auto des = TensorUtils::getDescribe(tensor.get());
            des->usage = TensorDescribe::USAGE_CONSTANT;
            des->mutableContent = false;
            TensorUtils::getDescribeOrigin(tensor.get())->backend = constBackend;
            // An empty constant keeps its shape and usage but gets no memory, and nothing is
            // loaded for it.
            if (zeroShape) {
                continue;
            }
            if (!constBackend->onAcquireBuffer(tensor.get(), Backend::STORAGE_STATIC)) {
                KVX_ERROR("Can't acquire memory for the constant of op %s\n", opNameForMessage(op));
                code = ERROR_OUT_OF_MEMORY;
                return false;
            }
            // Loading follows the allocation because the content needs the tensor's memory to
            // exist.
            auto result = loadConstantContent(external, op, tensor.get());
            if (result != ERROR_NONE) {
                code = result;
                return false;
            }
            continue;
        }
        auto outputs = op->outputIndexes();
        if (outputs == nullptr) {
            continue;
        }
        // A constant that a later operator writes is trainable.
        for (auto index : *outputs) {
            // The tensor is null when no constant has been created at this index so far, which is
            // the usual case for computed outputs.
            auto tensor = _tensorAt(tensors, index);
            if (tensor != nullptr) {
                auto des = TensorUtils::getDescribe(tensor);
                if (des->usage == TensorDescribe::USAGE_CONSTANT) {
                    des->usage = TensorDescribe::USAGE_TRAINABLE;
                }
            }
        }
    }
    return true;
}

// Fills only empty slots, so constants made by initConstTensors and tensors shared between
// operators are kept.
static void _createMissing(std::vector<std::shared_ptr<Tensor>>& tensors, const flatbuffers::Vector<int32_t>* list) {
    if (list == nullptr) {
        return;
    }
    for (auto index : *list) {
        if (index >= 0 && index < (int)tensors.size() && tensors[index] == nullptr) {
            tensors[index] = _newTensor(index);
        }
    }
}

// With a null `opIndexes` every tensor is created; otherwise only those that the `count` listed
// operators touch, and the rest stay null. A bad shape clears the result but does not stop the
// walk, so the remaining tensors are still set up when false is returned.
bool initTensors(std::vector<std::shared_ptr<Tensor>>& tensors, const Net* net, const int* opIndexes, size_t count) {
    bool valid = true;
    auto ops = net->oplist();
    if (opIndexes == nullptr) {
        for (size_t i = 0; i < tensors.size(); ++i) {
            if (tensors[i] == nullptr) {
                tensors[i] = _newTensor((int)i);
            }
        }
    } else if (ops != nullptr) {
        for (size_t i = 0; i < count; ++i) {
            int index = opIndexes[i];
            if (index < 0 || index >= (int)ops->size()) {
                // A position outside the operator list is skipped without making the result false.
                continue;
            }
            auto op = ops->Get(index);
            _createMissing(tensors, op->inputIndexes());
            _createMissing(tensors, op->outputIndexes());
        }
    }
    auto infos = net->tensorInfos();
    if (infos != nullptr) {
        // Covers constants as well, since it runs over every tensor that exists by now. Each
        // tensor gets its own attribute object.
        for (auto info : *infos) {
            auto quant = info->quantInfo();
            auto tensor = _tensorAt(tensors, info->index());
            if (quant == nullptr || tensor == nullptr) {
                continue;
            }
            std::shared_ptr<QuantAttributes> attr(new QuantAttributes);
            attr->scale = quant->scale();
            attr->zero = quant->zero();
            attr->min = quant->min();
            attr->max = quant->max();
            TensorUtils::getDescribe(tensor)->quantization = attr;
        }
    }
    if (ops != nullptr) {
        for (auto op : *ops) {
            if (op->type() != OpType_Input || op->outputIndexes() == nullptr || op->outputIndexes()->size() == 0) {
                continue;
            }
            auto tensor = _tensorAt(tensors, op->outputIndexes()->Get(0));
            if (tensor == nullptr) {
                continue;
            }
            auto param = op->param_as_InputParam();
            if (param == nullptr) {
                // The loader refuses such inputs; a shape we cannot know.
                valid = false;
                continue;
            }
            auto dims = param->dims();
            int dimCount = dims != nullptr ? (int)dims->size() : 0;
            // Leaves the tensor with its starting shape, because writing more extents would
            // overrun the dimension storage.
            if (dimCount > KVX_MAX_TENSOR_DIM) {
                valid = false;
                continue;
            }
            tensor->buffer().dimensions = dimCount;
            for (int i = 0; i < dimCount; ++i) {
                int extent = dims->Get(i);
                if (extent < 0) {
                    // An unknown batch size becomes 1: {-1, 3, 224, 224} is set up as {1, 3, 224,
                    // 224}. A negative extent at any other position, or one other than -1 in
                    // front, makes the result false. Zero is accepted.
                    if (i == 0 && extent == -1) {
                        extent = 1;
                    } else {
                        valid = false;
                    }
                }
                tensor->setLength(i, extent);
            }
            tensor->setType(param->dataType());
            TensorUtils::getDescribe(tensor)->format = param->dataFormat();
            TensorUtils::setLinearLayout(tensor);
        }
    }
    if (net->usage() == NetUsage_STATIC_SHAPE && infos != nullptr) {
        for (auto info : *infos) {
            auto tensor = _tensorAt(tensors, info->index());
            // Tensors outside the selected operators were never created, so a missing shape for
            // them is no error.
            if (tensor == nullptr) {
                continue;
            }
            auto des = TensorUtils::getDescribe(tensor);
            // Constants already have the shape of their own blob, which must not be replaced.
            if (des->usage != TensorDescribe::USAGE_NORMAL) {
                continue;
            }
            auto blob = info->blob();
            if (blob == nullptr) {
                // A static-shape net must state every shape it runs with.
                KVX_ERROR("Static-shape net has no shape for tensor %d\n", info->index());
                valid = false;
                continue;
            }
            auto dims = blob->dims();
            int dimCount = dims != nullptr ? (int)dims->size() : 0;
            if (dimCount > KVX_MAX_TENSOR_DIM) {
                valid = false;
                continue;
            }
            tensor->buffer().dimensions = dimCount;
            for (int i = 0; i < dimCount; ++i) {
                // Extents are copied as they are; the batch replacement for inputs does not apply
                // here.
                tensor->setLength(i, dims->Get(i));
            }
            tensor->setType(blob->dataType());
            des->format = blob->dataFormat();
            auto regions = info->regions();
            if (regions == nullptr) {
                continue;
            }
            // A tensor with regions takes its content from pieces of other tensors. Old regions
            // are cleared first, so that running this again does not add them twice.
            des->storageKind = TensorDescribe::MEMORY_FROM_BACKEND;
            des->regions.clear();
            for (auto region : *regions) {
                auto origin = _tensorAt(tensors, region->origin());
                auto src = region->src();
                auto dst = region->dst();
                auto size = region->size();
                // The loader checked three sizes and strides; skip whatever else reaches here.
                if (origin == nullptr || src == nullptr || dst == nullptr || size == nullptr || size->size() < 3 ||
                    src->stride() == nullptr || src->stride()->size() < 3 || dst->stride() == nullptr ||
                    dst->stride()->size() < 3) {
                    continue;
                }
                Tensor::InsideDescribe::Region r;
                r.source.offset = src->offset();
                r.destination.offset = dst->offset();
                for (int k = 0; k < 3; ++k) {
                    r.source.stride[k] = src->stride()->Get(k);
                    r.destination.stride[k] = dst->stride()->Get(k);
                    r.size[k] = size->Get(k);
                }
                // A plain pointer that does not keep the origin alive, so the tensor vector must
                // outlive the regions.
                r.origin = origin;
                des->regions.push_back(r);
            }
        }
    }
    return valid;
}

// An index that cannot be resolved becomes a null entry instead of being dropped, so positions
// still match the operator's argument order: {2, 99} with 10 tensors gives tensor 2 and then null.
static void _resolve(std::vector<Tensor*>& list, const flatbuffers::Vector<int32_t>* indexes,
                     const std::vector<std::shared_ptr<Tensor>>& tensors) {
    list.clear();
    if (indexes == nullptr) {
        return;
    }
    list.reserve(indexes->size());
    for (auto index : *indexes) {
        list.push_back(_tensorAt(tensors, index));
    }
}

// Appends to `infos` in the order of `ops` without clearing it. The records hold plain pointers to
// operators and tensors, so the model buffer and the tensor vector must outlive them.
void initPipelineInfosFromOps(std::vector<Schedule::OpCacheInfo>& infos, std::vector<const Op*>& ops,
                              const std::vector<std::shared_ptr<Tensor>>& tensors) {
    for (auto op : ops) {
        if (!needComputeOp(op)) {
            continue;
        }
        Schedule::OpCacheInfo info;
        info.op = op;
        _resolve(info.outputs, op->outputIndexes(), tensors);
        _resolve(info.inputs, op->inputIndexes(), tensors);
        infos.emplace_back(std::move(info));
    }
}

// Finds the edges of the graph from two index sets. If one operator reads 0 and writes 1 and the
// next reads 1 and writes 2, `consumed` is {0, 1} and `produced` is {1, 2}: 0 becomes an input, 2
// an output, and 1 keeps its usage.
void collectOpTensors(std::vector<std::shared_ptr<Tensor>>& tensors, const std::vector<const Op*>& ops,
                      bool staticShape) {
    std::set<int> produced;
    std::set<int> consumed;
    // Null slots are left out too, so the loops at the end can use every collected index without
    // another test.
    auto inRange = [&](int index) { return index >= 0 && index < (int)tensors.size() && tensors[index] != nullptr; };
    for (auto op : ops) {
        if (op->outputIndexes() != nullptr) {
            for (auto index : *op->outputIndexes()) {
                if (inRange(index)) {
                    produced.insert(index);
                }
            }
        }
        if (op->inputIndexes() != nullptr) {
            for (auto index : *op->inputIndexes()) {
                if (inRange(index)) {
                    consumed.insert(index);
                }
            }
        }
    }
    if (staticShape) {
        // Regions name their origin by pointer, so this map leads back to the tensor index that
        // the sets use.
        std::map<const Tensor*, int> indexOf;
        for (size_t i = 0; i < tensors.size(); ++i) {
            if (tensors[i] != nullptr) {
                indexOf[tensors[i].get()] = (int)i;
            }
        }
        for (size_t i = 0; i < tensors.size(); ++i) {
            if (tensors[i] == nullptr) {
                continue;
            }
            auto& regions = TensorUtils::getDescribe(tensors[i].get())->regions;
            if (regions.empty()) {
                continue;
            }
            // Regions act like an operator that reads the origins and writes this tensor. Without
            // this step, a tensor filled by regions would look like an input, and an origin read
            // only through regions would look like an output.
            produced.insert((int)i);
            for (auto& region : regions) {
                auto iter = indexOf.find(region.origin);
                if (iter != indexOf.end()) {
                    consumed.insert(iter->second);
                }
            }
        }
    }
    for (auto index : consumed) {
        if (produced.count(index) > 0) {
            continue;
        }
        auto des = TensorUtils::getDescribe(tensors[index].get());
        // Constants also have no producer among computing operators, but they hold their own data
        // and must not be treated as something the user fills in.
        if (des->usage != TensorDescribe::USAGE_CONSTANT && des->usage != TensorDescribe::USAGE_TRAINABLE) {
            des->usage = TensorDescribe::USAGE_INPUT;
        }
    }
    for (auto index : produced) {
        if (consumed.count(index) > 0) {
            continue;
        }
        auto des = TensorUtils::getDescribe(tensors[index].get());
        // Only a normal tensor becomes an output, so a constant that nothing reads keeps its
        // usage.
        if (des->usage == TensorDescribe::USAGE_NORMAL) {
            des->usage = TensorDescribe::USAGE_OUTPUT;
        }
    }
}

} // namespace VostraKVX
