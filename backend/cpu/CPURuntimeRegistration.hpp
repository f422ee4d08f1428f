#ifndef VOSTRAKVX_CPURUNTIMEREGISTRATION_HPP
#define VOSTRAKVX_CPURUNTIMEREGISTRATION_HPP

namespace VostraKVX {

// Fills the CPU kernel tables and op creators and registers the CPU runtime
// creator for kind 0; the result is that of the registration (true: added).
// Called once, first, by registerEngineComponents.
bool registerCPURuntimeCreator();

} // namespace VostraKVX

#endif
