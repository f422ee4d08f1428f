// Includes each folder may make, relative ones and outside headers too.
#include <sys/mman.h>
#include <VostraKVX/Tensor.hpp>
#include "../core/TensorUtils.hpp"
#include "backend/cpu/kernels/CPUKernelTable.hpp"
#include "cv/ImageKernels.hpp"
