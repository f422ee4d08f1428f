// A core header that reaches above core: the include-direction check must refuse it.
#include "shape/SizeComputer.hpp"
