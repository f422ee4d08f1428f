// cv may use the kernel tables but not the CPU backend above them.
#include "backend/cpu/CPUBackend.hpp"
