// A relative include that climbs out of the source tree.
#include "../../outside/Header.hpp"
