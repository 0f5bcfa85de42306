// The C interface over the kit's C++ inside (host.hpp). No exception leaves it: memory that
// runs out comes back as QUELM_ERROR_NO_MEMORY.
#include "quelm/host_kit.h"

#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host_kit/host.hpp"
#include "platform/text.hpp"

struct quelm_host {
  explicit quelm_host(quelm::host_kit::Host::Report report) : host(std::move(report)) {}
  quelm::host_kit::Host host;
  std::string error;
};

struct quelm_request {
  quelm::host_kit::GivenRequest given;
};

namespace {

using quelm::host_kit::Host;

quelm_status finish(quelm_host* host, Host::Result result) {
  host->error = result.status == QUELM_OK || result.status == QUELM_NO_REQUEST
                    ? std::string()
                    : std::move(result.message);
  return result.status;
}

// Runs `call` on `host`, turning a NULL handle and running out of memory into results.
template <typename Call>
quelm_status guarded(quelm_host* host, Call call) {
  if (host == nullptr) return QUELM_ERROR_ARGUMENT;
  try {
    return finish(host, call());
  } catch (const std::bad_alloc&) {
    host->error = "out of memory";
    return QUELM_ERROR_NO_MEMORY;
  }
}

Host::Result argumentError(const char* message) { return {QUELM_ERROR_ARGUMENT, message}; }

bool isText(const char* text) { return text != nullptr && quelm::platform::isValidUTF8(text); }

}  // namespace

extern "C" {

quelm_status quelm_host_open(const char* container, quelm_report_function report, void* context,
                             quelm_host** host) {
  if (host == nullptr) return QUELM_ERROR_ARGUMENT;
  *host = nullptr;
  try {
    *host = new quelm_host([report, context](const std::string& line) {
      if (report != nullptr) report(context, line.c_str());
    });
  } catch (const std::bad_alloc&) {
    return QUELM_ERROR_NO_MEMORY;
  }
  return guarded(*host, [&] {
    if (container == nullptr || *container == '\0') {
      return argumentError("no container directory given");
    }
    return (*host)->host.open(container);
  });
}

void quelm_host_close(quelm_host* host) {
  if (host == nullptr) return;
  host->host.close();
  delete host;
}

const char* quelm_host_error(const quelm_host* host) {
  return host == nullptr ? "no host" : host->error.c_str();
}

quelm_status quelm_host_write_heartbeat(quelm_host* host) {
  return guarded(host, [&] { return host->host.writeHeartbeat(); });
}

bool quelm_host_heartbeat_is_fresh(quelm_host* host) {
  return host != nullptr && host->host.heartbeatIsFresh();
}

quelm_status quelm_host_write_destinations(quelm_host* host, const quelm_destination* destinations,
                                           size_t count) {
  return guarded(host, [&] {
    if (destinations == nullptr && count > 0) return argumentError("no destinations given");
    std::vector<quelm::container::SharedDestination> list;
    list.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      if (!isText(destinations[i].id) || !isText(destinations[i].name)) {
        return argumentError("a destination's id or name is missing or not UTF-8");
      }
      list.push_back({destinations[i].id, destinations[i].name});
    }
    return host->host.writeDestinations(list);
  });
}

quelm_status quelm_destination_id(const char* name, size_t occurrence, char id[37]) {
  if (!isText(name) || id == nullptr) return QUELM_ERROR_ARGUMENT;
  try {
    const std::string text = quelm::host_kit::destinationIDFor(name, occurrence);
    memcpy(id, text.c_str(), text.size() + 1);
    return QUELM_OK;
  } catch (const std::bad_alloc&) {
    return QUELM_ERROR_NO_MEMORY;
  }
}

bool quelm_host_destinations_are_derived(quelm_host* host) {
  return host != nullptr && host->host.destinationsAreDerived();
}

quelm_status quelm_host_count_waiting(quelm_host* host, size_t* count) {
  return guarded(host, [&] {
    if (count == nullptr) return argumentError("no count given");
    return host->host.countWaiting(count);
  });
}

quelm_status quelm_host_next_request(quelm_host* host, quelm_request** request) {
  return guarded(host, [&] {
    if (request == nullptr) return argumentError("no request given");
    *request = nullptr;
    std::unique_ptr<quelm::host_kit::GivenRequest> given;
    Host::Result result = host->host.next(&given);
    if (result) *request = new quelm_request{std::move(*given)};
    return result;
  });
}

quelm_status quelm_host_request_handled(quelm_host* host, const quelm_request* request) {
  return guarded(host, [&] {
    if (request == nullptr) return argumentError("no request given");
    return host->host.handled(request->given.request);
  });
}

quelm_status quelm_host_set_aside(quelm_host* host, const quelm_request* request,
                                  const char* reason) {
  return guarded(host, [&] {
    if (request == nullptr) return argumentError("no request given");
    if (reason != nullptr && !isText(reason)) return argumentError("the reason is not UTF-8");
    return host->host.setAside(request->given.request,
                               reason != nullptr ? reason : "set aside by the app");
  });
}

void quelm_request_free(quelm_request* request) { delete request; }

const char* quelm_request_file(const quelm_request* request) {
  return request->given.request.file.c_str();
}

const char* quelm_request_id(const quelm_request* request) {
  return request->given.request.id.c_str();
}

size_t quelm_request_path_count(const quelm_request* request) {
  return request->given.request.pathCount();
}

const char* quelm_request_path(const quelm_request* request, size_t index) {
  return index < request->given.request.pathCount() ? request->given.request.path(index) : nullptr;
}

const char* quelm_request_destination_id(const quelm_request* request) {
  const auto& id = request->given.request.destinationID;
  return id ? id->c_str() : nullptr;
}

const char* quelm_request_destination_name(const quelm_request* request) {
  const auto& name = request->given.destinationName;
  return name ? name->c_str() : nullptr;
}

double quelm_request_date(const quelm_request* request) { return request->given.request.date; }

bool quelm_request_redelivered(const quelm_request* request) { return request->given.redelivered; }

const char* quelm_request_description(const quelm_request* request) {
  return request->given.description.c_str();
}

}  // extern "C"
