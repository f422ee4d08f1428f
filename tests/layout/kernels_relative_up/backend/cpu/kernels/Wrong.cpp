// A relative include names the folder it resolves to: this one reaches the
// CPU backend above the kernels.
#include "../CPUBackend.hpp"
