#pragma once
// A per-thread object for caches (buffers, digest contexts) that a thread
// reuses call after call.
//
// Windows: mingw-w64's GCC 12 frees a thread's emulated thread-local
// storage before it runs the destructors of the thread's thread_local
// objects, which then read freed memory (seen as crashes at thread exit in
// EVP_MD_CTX_free and in std::string's destructor). There the object lives
// on the heap behind a thread_local pointer, which needs no destructor, and
// is left behind when its thread ends: a few hundred bytes per thread, and
// at most what the cache keeps (frozen_json keeps up to 64 KiB).

namespace brisvane {

// One object per thread and per Tag, made on first use with T's default
// constructor.
template <typename T, typename Tag = T>
T& thread_cache() {
#ifdef _WIN32
  thread_local T* object = nullptr;
  if (object == nullptr) {
    object = new T();  // NOLINT(cppcoreguidelines-owning-memory): kept for the thread's life
  }
  return *object;
#else
  thread_local T object;
  return object;
#endif
}

}  // namespace brisvane
