// Preloaded into a process (LD_PRELOAD), makes every unlinkat() of a file named
// $QUELM_UNLINK_FAULT_NAME (its last path component) fail with EACCES, as when a file cannot
// be removed; every other removal goes through.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

extern "C" int unlinkat(int directory, const char* path, int flags) {
  const char* name = getenv("QUELM_UNLINK_FAULT_NAME");
  if (name != nullptr && path != nullptr) {
    const char* slash = strrchr(path, '/');
    if (strcmp(slash != nullptr ? slash + 1 : path, name) == 0) {
      errno = EACCES;
      return -1;
    }
  }
  using UnlinkAt = int (*)(int, const char*, int);
  const auto real = reinterpret_cast<UnlinkAt>(dlsym(RTLD_NEXT, "unlinkat"));
  return real(directory, path, flags);
}
