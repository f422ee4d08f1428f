#include "support/TestBackend.hpp"

// The core's tests run on the test backend. Registering it as kind 0 before
// main, so before the engine's own registration can add the CPU runtime, makes
// every look-up of kind 0 in this binary resolve to it, whatever order the
// tests run in.
static const bool gTestBackendIsKindZero = kvxtest::registerTestBackend(FORWARD_CPU);
