// The App Sandbox's confinement, as the Linux stand-in gives it to itself with Landlock.
#pragma once

#include <string>

namespace quelm::platform::linux_host {

// Confines the process for the rest of its life, as the App Sandbox would: it may read its
// bundle and the system libraries, and read and write inside the container of every granted
// group (made first when missing); nothing else. Says once in the log when it cannot.
// REQUIRES: called once, on the serving thread, before the first request and any thread.
void enterSandbox();

// Says once in the log when the granted container at `path` (no trailing "/") is no longer
// the directory that the sandbox grants. Looks at each container once a request.
void sayIfContainerRemoved(const std::string& path);

// Called as each request begins: the next lookup of a container looks at it again.
void checkContainersAgain();

}  // namespace quelm::platform::linux_host
