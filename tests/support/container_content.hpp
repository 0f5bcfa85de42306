// What the host application keeps in the shared container, as tests lay it out.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "container/heartbeat.hpp"
#include "platform/date.hpp"
#include "support/extension_process.hpp"
#include "support/temp_dir.hpp"

namespace quelm::testing {

// The heartbeat as the host application writes it, `age` seconds old by the wall clock
// (negative: ahead of now).
inline std::string heartbeatAged(double age) {
  return container::heartbeatText(platform::Date::now().timeIntervalSince1970() - age);
}

// destinations.json holding one destination per name, with the ids "id-0", "id-1", ...
inline std::string destinationsJSON(const std::vector<std::string>& names) {
  std::string json = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) json += ",";
    json += R"({"id":)" + tools::jsonString("id-" + std::to_string(i)) + R"(,"name":)" +
            tools::jsonString(names[i]) + "}";
  }
  return json + "]";
}

// What a test lays out at one entry of the container (or anywhere else).
enum class Entry {
  absent,
  text,         // the given text
  freshTime,    // a heartbeat of the current time
  staleTime,    // a heartbeat of a time an hour old
  futureTime,   // a heartbeat of a time an hour ahead
  archiveList,  // a destination list holding one destination, "Archive"
  plainFile,
  directory,
  fifo,
  socket,           // a socket file that nobody listens on
  devZero,          // a symbolic link to /dev/zero
  devNull,          // a symbolic link to /dev/null
  danglingSymlink,  // a symbolic link to a missing entry beside it
  hugeSparse,       // a sparse file of 100 GiB: too large to hold, with nothing in it
};

struct EntryLayout {
  EntryLayout(Entry entryKind = Entry::absent, std::string_view entryText = {})  // NOLINT
      : kind(entryKind), text(entryText) {}
  Entry kind;
  std::string_view text;  // for Entry::text
};

// A socket file at `path` that nobody listens on.
inline void makeSocket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path) << path;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << strerror(errno);
  ::close(fd);  // the socket file stays, with nobody listening
}

// Lays out `entry` at `path`. The directory that holds `path` must exist.
inline void layOutEntry(const std::filesystem::path& path, const EntryLayout& entry) {
  switch (entry.kind) {
    case Entry::absent:
      break;
    case Entry::text:
      writeFile(path, entry.text);
      break;
    case Entry::freshTime:
      writeFile(path, heartbeatAged(0));
      break;
    case Entry::staleTime:
      writeFile(path, heartbeatAged(3600));
      break;
    case Entry::futureTime:
      writeFile(path, heartbeatAged(-3600));
      break;
    case Entry::archiveList:
      writeFile(path, destinationsJSON({"Archive"}));
      break;
    case Entry::plainFile:
      writeFile(path, "a plain file\n");
      break;
    case Entry::directory:
      std::filesystem::create_directories(path);
      break;
    case Entry::fifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case Entry::socket:
      makeSocket(path);
      break;
    case Entry::devZero:
      std::filesystem::create_symlink("/dev/zero", path);
      break;
    case Entry::devNull:
      std::filesystem::create_symlink("/dev/null", path);
      break;
    case Entry::danglingSymlink:
      std::filesystem::create_symlink(path.parent_path() / "nowhere", path);
      break;
    case Entry::hugeSparse:
      writeFile(path, "");
      std::filesystem::resize_file(path, std::uintmax_t{100} << 30);
      break;
  }
}

}  // namespace quelm::testing
