// The sandbox's part in the directories that the process makes.
#pragma once

#include <string_view>

namespace quelm::platform {

// Narrows the sandbox to each granted shared container that did not exist when the process
// was last confined and exists now, so that a container made just now is confined to before
// anything is written into it. Does nothing (and costs nothing) when no container waits. On
// macOS the App Sandbox grants the container itself, and this does nothing.
void narrowSandboxToContainers();

// Whether the shared container of `groupIdentifier` that the sandbox grants has been removed
// (or replaced by another directory) since it was confined to: the sandbox holds the
// directory that stood there, not its path, so a container made again in its place is out
// of reach until the process starts again. Always false on macOS, where the App Sandbox
// grants the container by its place.
bool containerRemovedSinceConfinement(std::string_view groupIdentifier);

}  // namespace quelm::platform
