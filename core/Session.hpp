#ifndef VOSTRAKVX_SESSION_HPP
#define VOSTRAKVX_SESSION_HPP

#include "core/ModeGroup.hpp"

namespace VostraKVX {

// One runnable instance of a net.
class Session {
public:
    using ModeGroup = SessionModeGroup;
};

} // namespace VostraKVX

#endif
