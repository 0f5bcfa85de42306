// The process entry: hands control to the platform at once.
#include "platform/extension_main.hpp"

int main(int argc, char** argv) { return quelm::platform::NSExtensionMain(argc, argv); }
