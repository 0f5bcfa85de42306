// Confinement with Landlock: one layer, made once, that grants all that the process will
// ever need. A granted container that does not exist yet is made first, so that the layer
// grants the container itself and nothing above it.

#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.hpp"
#include "platform/file_manager.hpp"
#include "platform/linux/group_container.hpp"
#include "platform/linux/main_bundle.hpp"
#include "platform/linux/sandbox.hpp"
#include "platform/log.hpp"
#include "platform/posix.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QUELM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUELM_ADDRESS_SANITIZER 1
#endif
#endif

namespace quelm::platform::linux_host {
namespace {

// Landlock's file-system rights, with the values that the kernel gives them. Older system
// headers name only those of the first ABI versions.
constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDirectory = 1ULL << 3;
constexpr std::uint64_t kRemoveDirectory = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeDirectory = 1ULL << 7;
constexpr std::uint64_t kMakeRegular = 1ULL << 8;
constexpr std::uint64_t kRightsOfAbi1 = (1ULL << 13) - 1;  // execute to make symbolic link
constexpr std::uint64_t kRefer = 1ULL << 13;               // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;            // ABI 3
constexpr std::uint64_t kIoctlDevice = 1ULL << 15;         // ABI 5
// The rights that a rule on a file, rather than a directory, may hold.
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDevice;

constexpr std::uint64_t kReadRights = kReadFile | kReadDirectory;
// Read, write, make, remove and truncate; not rename or link across directories (kRefer).
constexpr std::uint64_t kContainerRights = kReadRights | kWriteFile | kMakeRegular |
                                           kMakeDirectory | kRemoveFile | kRemoveDirectory |
                                           kTruncate;

// Every file-system right that the kernel of Landlock ABI `abi` knows and this code names.
std::uint64_t rightsOfAbi(long abi) {
  std::uint64_t rights = kRightsOfAbi1;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDevice;
  return rights;
}

// What sd-bus needs to be loaded on the first hand-off: the loader's cache and the system
// library directories ("/lib" is often a link to "/usr/lib"; a rule then lands on the same
// directory twice, which does no harm).
constexpr const char* kLibraryPaths[] = {"/etc/ld.so.cache", "/lib", "/lib64", "/usr/lib",
                                         "/usr/lib64"};

struct Rule {
  std::string path;
  std::uint64_t rights;
};

// A granted container as the layer holds it: the directory that stood at `path` when the
// process was confined. Landlock holds that directory, not the path.
struct HeldContainer {
  std::string path;
  dev_t device;
  ino_t inode;
  bool removalSaid = false;  // its removal has been logged
  bool checked = false;      // looked at since the request began (once: 1 us of an 11 us menu)
};

// The containers that the process's layer grants; empty while it is unconfined.
std::vector<HeldContainer>& heldContainers() {
  static std::vector<HeldContainer> containers;
  return containers;
}

// Grants `rights` beneath `fd`, less those that the ruleset does not handle and, for a
// file, those that only a directory can take.
bool addRule(int ruleset, int fd, std::uint64_t rights, std::uint64_t handled) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return false;
  if (!S_ISDIR(status.st_mode)) rights &= kFileRights;
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = rights & handled;
  beneath.parent_fd = fd;
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
}

// What the rules of a layer granted: how many, and why the last path left out was.
struct Granted {
  int rules = 0;
  int openError = 0;
};

// Grants `rights` beneath `path`, following links. A path that cannot be opened is left
// out: nothing is reached through it either way.
bool addRule(int ruleset, const std::string& path, std::uint64_t rights, std::uint64_t handled,
             Granted* granted) {
  const FileDescriptor fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) {
    granted->openError = errno;
    return true;
  }
  if (!addRule(ruleset, fd.get(), rights, handled)) return false;
  ++granted->rules;
  return true;
}

#ifdef QUELM_ADDRESS_SANITIZER
// The sanitizer's leak check reads /proc/self at exit. The descriptor stays open so that the
// directory that the rule names cannot be dropped from the kernel's cache and come back as
// another one.
int processDirectory() {
  static const int fd = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}
#endif

// Adds the Landlock layer that handles `handled` and grants `fixed` and `containers`.
// Answers false, with errno set, when the kernel refuses it; the process is then unconfined.
bool restrictTo(const std::vector<Rule>& fixed, const std::vector<HeldContainer>& containers,
                std::uint64_t handled, Granted* granted) {
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = handled;
  const FileDescriptor ruleset(
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (!ruleset.valid()) return false;
  bool added = true;
  for (const Rule& rule : fixed) {
    added = added && addRule(ruleset.get(), rule.path, rule.rights, handled, granted);
  }
  for (const HeldContainer& container : containers) {
    added = added && addRule(ruleset.get(), container.path, kContainerRights, handled, granted);
  }
#ifdef QUELM_ADDRESS_SANITIZER
  if (processDirectory() >= 0) {
    added = added && addRule(ruleset.get(), processDirectory(), kReadRights, handled);
  }
#endif
  return added && ::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) == 0;
}

void sayUnconfined(const char* what) {
  const int error = errno;
  logError(std::string("running without the sandbox: ") + what + " (" + strerror(error) + ")");
}

// Each granted container, made first when it does not exist yet (0700, parents included),
// as the directory that stands there. A container that cannot be made is left out and
// said once: the process then reaches no container of that group.
std::vector<HeldContainer> makeGrantedContainers() {
  std::vector<HeldContainer> containers;
  for (const URL& container : grantedGroupContainerDirectories()) {
    std::string path = posix::withoutTrailingSlashes(container.path(false));
    struct stat status;
    if (!createDirectoryAtURL(container, /*withIntermediateDirectories=*/true) ||
        ::stat(path.c_str(), &status) != 0) {
      const int error = errno;
      logError("the shared container " + path + " cannot be made: " + strerror(error));
      continue;
    }
    containers.push_back({std::move(path), status.st_dev, status.st_ino});
  }
  return containers;
}

}  // namespace

void enterSandbox() {
  std::vector<HeldContainer> containers = makeGrantedContainers();
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) {
    sayUnconfined("the kernel offers no Landlock");
    return;
  }
  std::vector<Rule> fixed;
  if (!mainBundle().directory.empty()) fixed.push_back({mainBundle().directory, kReadRights});
  for (const char* path : kLibraryPaths) fixed.push_back({path, kReadFile});
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    sayUnconfined("no_new_privs refused");
    return;
  }
  Granted granted;
  if (!restrictTo(fixed, containers, rightsOfAbi(abi), &granted)) {
    sayUnconfined("Landlock refused the ruleset");
    return;
  }
  // Under a descriptor limit, say, no path may have opened to be granted: then nothing is.
  if (granted.rules == 0) {
    logError(std::string("serving confined to nothing: no path that it needs could be opened "
                         "to be granted (") +
             strerror(granted.openError) + ")");
  }
  heldContainers() = std::move(containers);
}

void sayIfContainerRemoved(const std::string& path) {
  for (HeldContainer& held : heldContainers()) {
    if (held.path != path || held.removalSaid || held.checked) continue;
    held.checked = true;
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && status.st_dev == held.device &&
        status.st_ino == held.inode) {
      return;
    }
    held.removalSaid = true;
    logError("the shared container " + path +
             " was removed after the extension started, and the sandbox grants only the one "
             "that stood there: start the extension again to reach the new one");
  }
}

void checkContainersAgain() {
  for (HeldContainer& held : heldContainers()) held.checked = false;
}

}  // namespace quelm::platform::linux_host
