// A folder without its own line in the rules.
#include "core/Backend.hpp"
