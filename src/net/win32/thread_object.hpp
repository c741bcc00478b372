#pragma once
// One object per thread, made at its first use and destroyed when the thread ends, for the
// Windows implementations (a thread's WinHTTP session, its UDP socket).
//
// Not a thread_local object with a destructor: with this toolchain's runtime (mingw-w64, POSIX
// threads, emulated TLS) the storage of such an object may be freed before its destructor runs,
// which then reads freed memory as the thread ends. The object lives on the heap instead, its
// address in a fiber-local slot whose callback Windows runs as the thread ends.
#include <windows.h>

namespace velarix::net::win32 {

template <class T>
T& thread_object() {
  static const DWORD slot = ::FlsAlloc([](void* object) { delete static_cast<T*>(object); });
  auto* object = static_cast<T*>(::FlsGetValue(slot));
  if (!object) {
    object = new T();
    ::FlsSetValue(slot, object);
  }
  return *object;
}

}  // namespace velarix::net::win32
