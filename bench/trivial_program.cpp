// The floor of the extension process: a C++ program that starts, makes one string and
// exits, built with the same compiler, flags and standard library as the extension.
#include <string>

int main(int argc, char** argv) {
  const std::string name(argv[0] != nullptr ? argv[0] : "");
  return argc > 1 && name.empty() ? 1 : 0;
}
