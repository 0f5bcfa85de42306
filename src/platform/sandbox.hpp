// The sandbox's part in the directories that the process makes.
#pragma once

namespace quelm::platform {

// Narrows the sandbox to each granted shared container that did not exist when the process
// was last confined and exists now, so that a container made just now is confined to before
// anything is written into it. Does nothing (and costs nothing) when no container waits. On
// macOS the App Sandbox grants the container itself, and this does nothing.
void narrowSandboxToContainers();

}  // namespace quelm::platform
