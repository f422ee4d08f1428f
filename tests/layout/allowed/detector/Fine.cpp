#include <nlohmann/json.hpp>
#include <VostraKVX/Interpreter.hpp>
#include "detector/kernels/FrameKernels.hpp"
