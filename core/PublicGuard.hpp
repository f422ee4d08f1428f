#ifndef KVX_CORE_PUBLIC_GUARD_HPP
#define KVX_CORE_PUBLIC_GUARD_HPP

// Every public entry point runs its body through guardedCall: no exception (an
// allocation failure in a container included) escapes to the caller, who gets
// the call's failure value and an error message instead.

#include <exception>
#include <new>
#include <stdio.h>
#include <VostraKVX/KVXDefine.h>

namespace VostraKVX {

template <typename R, typename F>
R guardedCall(const char* call, R failed, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        KVX_ERROR("%s: out of memory\n", call);
    } catch (const std::exception& e) {
        KVX_ERROR("%s failed: %s\n", call, e.what());
    } catch (...) {
        KVX_ERROR("%s failed\n", call);
    }
    return failed;
}

// The same for calls that return nothing.
template <typename F>
void guardedCall(const char* call, F&& body) noexcept {
    guardedCall(call, 0, [&]() {
        body();
        return 0;
    });
}

} // namespace VostraKVX

#endif
