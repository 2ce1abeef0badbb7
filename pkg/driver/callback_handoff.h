// Marks for ThreadSanitizer of the order that gRPC's callback API keeps out of its sight.
//
// A quick call reaches its handler on a thread of gRPC's callback queue, handed there through
// the library's completion queue. Debian's gRPC is not built for the sanitizer, so it sees no
// order between the thread that built the services and a thread that runs a handler, nor
// between a handler and the services' destruction after the server stopped, and reports the
// reads of either as races. These marks put that order in: Release once the services are
// registered and when each quick handler is done, Acquire when a call arrives (its interceptors
// are made before its handler runs) and before the services go. Handlers that overlap stay
// unordered, so a race between two of them is still found. Without the sanitizer they are
// nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace vellomir::driver::callback_handoff {

inline char token;  // only its address is used

inline void Release() {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(&token);
#endif
}

inline void Acquire() {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(&token);
#endif
}

}  // namespace vellomir::driver::callback_handoff
