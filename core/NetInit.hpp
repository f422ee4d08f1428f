#ifndef VOSTRAKVX_NETINIT_HPP
#define VOSTRAKVX_NETINIT_HPP

#include <stddef.h>
#include <memory>
#include <vector>
#include <VostraKVX/ErrorCode.hpp>
#include <VostraKVX/Tensor.hpp>
#include "KVX_generated.h"
#include "core/Schedule.hpp"

namespace VostraKVX {

class Backend;
class FileLoader;

// False for the operators that only provide tensors (Input, Const, TrainableParam).
KVX_PUBLIC bool needComputeOp(const Op* op);

// Shape, element type and layout of a constant from its Blob; true when some
// extent is 0 or negative (such a constant gets no content).
KVX_PUBLIC bool computeShapeForBlob(const Blob* blob, Tensor* result);

// Sizes the tensor list by Net::tensorName and creates and fills the outputs of
// Const and TrainableParam operators on `constBackend`. False with `code` set
// when memory or data is missing.
KVX_PUBLIC bool initConstTensors(std::vector<std::shared_ptr<Tensor>>& tensors, const Net* net, Backend* constBackend,
                      ErrorCode& code, FileLoader* external);

// Creates the other tensors (all of them, or those of the listed operators),
// applies quantization, input shapes and, for static-shape nets, the stored
// shapes and regions. True when every input shape is known.
KVX_PUBLIC bool initTensors(std::vector<std::shared_ptr<Tensor>>& tensors, const Net* net, const int* opIndexes = nullptr,
                 size_t count = 0);

// One record per operator that needs computing.
KVX_PUBLIC void initPipelineInfosFromOps(std::vector<Schedule::OpCacheInfo>& infos, std::vector<const Op*>& ops,
                              const std::vector<std::shared_ptr<Tensor>>& tensors);

// Marks tensors read but never written as inputs and written but never read as outputs.
void collectOpTensors(std::vector<std::shared_ptr<Tensor>>& tensors, const std::vector<const Op*>& ops,
                      bool staticShape);

} // namespace VostraKVX

#endif
