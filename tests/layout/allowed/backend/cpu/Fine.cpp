#include "cv/ImageProcessEngine.hpp"
#include "shape/SizeComputer.hpp"
