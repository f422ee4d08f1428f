#ifndef QUIL_DETECTOREXPORT_HPP
#define QUIL_DETECTOREXPORT_HPP

// The library exports its JNI entry points and a few utilities; all else is hidden.
#define QUIL_PUBLIC __attribute__((visibility("default")))

#endif
