// A folder without its own line in the rules, below one that has a line:
// it does not take over the allow-list of detector/.
#include "detector/kernels/FrameKernels.hpp"
