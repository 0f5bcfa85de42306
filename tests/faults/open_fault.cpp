// Preloaded into a process (LD_PRELOAD), makes every openat() of a file named
// $QUELM_OPEN_FAULT_NAME (its last path component) fail with the error number
// $QUELM_OPEN_FAULT_ERRNO, as when the process runs out of descriptors or memory or the disk
// fails; every other open goes through.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool faulted(const char* path) {
  const char* name = getenv("QUELM_OPEN_FAULT_NAME");
  const char* error = getenv("QUELM_OPEN_FAULT_ERRNO");
  if (name == nullptr || error == nullptr || path == nullptr) return false;
  const char* slash = strrchr(path, '/');
  if (strcmp(slash != nullptr ? slash + 1 : path, name) != 0) return false;
  errno = atoi(error);
  return true;
}

using OpenAt = int (*)(int, const char*, int, ...);

int realOpenAt(const char* symbol, int directory, const char* path, int flags, mode_t mode) {
  const auto real = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, symbol));
  return real(directory, path, flags, mode);
}

}  // namespace

extern "C" int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  if (faulted(path)) return -1;
  return realOpenAt("openat", directory, path, flags, mode);
}

extern "C" int openat64(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  if (faulted(path)) return -1;
  return realOpenAt("openat64", directory, path, flags, mode);
}

// What a fortified openat() without a mode calls.
extern "C" int __openat_2(int directory, const char* path, int flags) {
  if (faulted(path)) return -1;
  return realOpenAt("openat", directory, path, flags, 0);
}
