// backend/cpu may include cv/, but its kernels (a deeper folder) may not.
#include "cv/ImageKernels.hpp"
