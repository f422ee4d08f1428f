// The detector sees only the public headers of the engine.
#include "backend/cpu/kernels/KernelVariants.hpp"
