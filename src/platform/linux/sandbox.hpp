// The App Sandbox's confinement, as the Linux stand-in gives it to itself with Landlock.
#pragma once

#include <string>

namespace quelm::platform::linux_host {

// Confines the process for the rest of its life: it may read its bundle, read and write
// inside the container of every group that the signature grants (wherever the container's
// path leads, when the container is itself a link), and read the system libraries that it
// loads later; nothing else of the file system, also not through a link. A granted
// container that does not exist yet is made first (0700, parents included), so that exactly
// the container is granted from the first moment. Without Landlock, or when the kernel
// refuses it, the process goes on unconfined and says so once in the system log (standard
// error).
//
// Call once, on the thread that serves requests, after the main bundle has been read and
// before the first request is served. Landlock confines the calling thread and what it
// starts from then on; a thread started earlier would stay free, and the process starts
// none.
void enterSandbox();

// Says once in the system log when the granted container at `path` (no trailing "/") is no
// longer the directory that the sandbox grants: it was removed, or replaced, since the
// process was confined, and a container made again in its place is out of reach until the
// process starts again. Does nothing for any other path, or when the process is unconfined.
// Each container is looked at once a request (a menu looks its container up twice), the
// next time after checkContainersAgain.
void sayIfContainerRemoved(const std::string& path);

// Called by the serve loop as each request begins: the next lookup of a container looks at
// it again.
void checkContainersAgain();

}  // namespace quelm::platform::linux_host
