/*
 * The Quelm host kit: the app's side of the shared container that the Quelm app and its
 * Finder extension share. The extension leaves one request file in Handoff/ for each item
 * the user chooses in the Finder's menu; the app takes them up through this kit, which also
 * keeps the heartbeat (the menu offers its items only while it is fresh) and writes
 * destinations.json (the "Move to" items).
 *
 * A host opens the container (taking its lock: one host serves a container at a time),
 * writes destinations.json and the heartbeat, and then, every second and on each hand-off
 * notification, takes up the waiting requests one at a time: quelm_host_next_request gives
 * the oldest, the app acts on it and reports it handled (its file is removed) or sets it
 * aside. quelm_host_close removes the heartbeat that the host wrote.
 *
 * Acting once: before the kit gives the app a request it records the request's id in a
 * durable journal in the container, and records it done when the app reports it handled.
 * A request that was given to an app that ended before reporting it (a crash, a kill) is
 * given again after the next open, marked redelivered: it may already have been acted on.
 * A request recorded done is never given again. Make actions harmless to repeat all the
 * same: a crash of the machine can lose the last record.
 *
 * Nothing outside the container is read, written, moved or removed, whatever the
 * container holds: Handoff/ and Handoff/Rejected/ are opened without following links, and
 * a Handoff/ or Rejected/ that is a link is said and not used.
 *
 * Threads: a quelm_host may be used from any thread, but from one thread at a time; the kit
 * takes no lock of its own. The report function is called on the thread of the call that
 * reports, during that call. Distinct handles are independent. A quelm_request may be read
 * from any thread while no call that takes it runs.
 *
 * Results: every call that can fail returns a quelm_status; on failure
 * quelm_host_error(host) gives its message, one line of UTF-8, until the next call on the
 * same handle. Texts handed in are UTF-8 and NUL-terminated; texts handed out stay valid
 * as long as the object that hands them out. Ownership is said at each call.
 */
#ifndef QUELM_HOST_KIT_H
#define QUELM_HOST_KIT_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QUELM_HOST_KIT_API __attribute__((visibility("default")))
#else
#define QUELM_HOST_KIT_API
#endif

typedef enum quelm_status {
  QUELM_OK = 0,
  /* quelm_host_next_request: no request waits now. */
  QUELM_NO_REQUEST = 1,
  /* A NULL handle or an argument that is not as the call says (a text that is not UTF-8). */
  QUELM_ERROR_ARGUMENT = 2,
  /* quelm_host_open: another host holds the container's lock; the message names it. */
  QUELM_ERROR_BUSY = 3,
  /* The container's lock file was removed or replaced since the open: another host may
   * serve the container now. Stop serving and close. */
  QUELM_ERROR_LOCK_LOST = 4,
  /* Handoff/ (or Handoff/Rejected/) is a symbolic link or no directory: it is not used. */
  QUELM_ERROR_UNSAFE = 5,
  /* A file operation failed (a full disk, a read-only container, no permission); the
   * message names the file and the error. */
  QUELM_ERROR_IO = 6,
  /* The journal could not be flushed: the request was not given, and stays in Handoff/. */
  QUELM_ERROR_JOURNAL = 7,
  QUELM_ERROR_NO_MEMORY = 8
} quelm_status;

/* One open shared container. */
typedef struct quelm_host quelm_host;
/* One request taken up from Handoff/. */
typedef struct quelm_request quelm_request;

/* Called with one line for each thing a person should know of (a file set aside, a
 * temporary removed, a failure that stays), each said once until it changes. The line is
 * valid during the call only; names in it are quoted so that a terminal shows them safely. */
typedef void (*quelm_report_function)(void* context, const char* line);

/* A destination the app offers: "Move to <name>" in the menu; `id` comes back as the
 * request's destination id. */
typedef struct quelm_destination {
  const char* id;
  const char* name;
} quelm_destination;

/* Opens the shared container at the directory `container` (it must exist) and takes its
 * lock (the file quelm-host.lock in it, holding this process's id), held until
 * quelm_host_close or the end of the process. `report` may be NULL. Sets `*host` to a
 * new handle, also on failure (then read quelm_host_error and close it), except when
 * memory runs out (then NULL). QUELM_ERROR_BUSY: another host serves the container. */
QUELM_HOST_KIT_API quelm_status quelm_host_open(const char* container, quelm_report_function report,
                                                void* context, quelm_host** host);

/* Removes the heartbeat this handle wrote, unless another host has written one since, lets
 * go of the lock and frees the handle. NULL is allowed. */
QUELM_HOST_KIT_API void quelm_host_close(quelm_host* host);

/* The message of the last failed call on `host`; "" when it succeeded. Owned by `host`. */
QUELM_HOST_KIT_API const char* quelm_host_error(const quelm_host* host);

/* Writes the heartbeat: the time now, in seconds since 1970, replacing the file atomically.
 * Call it at least every 5 seconds: a heartbeat 15 seconds old means the app is not
 * running, and the menu shows only its hint. */
QUELM_HOST_KIT_API quelm_status quelm_host_write_heartbeat(quelm_host* host);

/* Whether a heartbeat that this handle did not write stands in the container and is
 * younger than 15 seconds: another app serves the container, or did until a moment ago. */
QUELM_HOST_KIT_API bool quelm_host_heartbeat_is_fresh(quelm_host* host);

/* Writes destinations.json: `count` destinations in menu order, atomically and flushed.
 * Every id and name must be UTF-8. */
QUELM_HOST_KIT_API quelm_status quelm_host_write_destinations(quelm_host* host,
                                                              const quelm_destination* destinations,
                                                              size_t count);

/* The id that quelm-host and the trial app give a destination named `name`: the
 * name-based UUID (RFC 4122 version 5) of `name` (and, for the second and later
 * destinations of one name, of the name, a NUL and `occurrence`), in upper case, written
 * into `id` with its NUL. The same on every run. */
QUELM_HOST_KIT_API quelm_status quelm_destination_id(const char* name, size_t occurrence,
                                                     char id[37]);

/* Whether destinations.json is a list that quelm_destination_id made (every id derived
 * from its name), or is missing: then a trial host may write its own list without taking
 * the real app's. */
QUELM_HOST_KIT_API bool quelm_host_destinations_are_derived(quelm_host* host);

/* The number of requests waiting in Handoff/, read as quelm_host_next_request reads them,
 * with nothing moved, removed or reported. */
QUELM_HOST_KIT_API quelm_status quelm_host_count_waiting(quelm_host* host, size_t* count);

/* Takes up the next request: the oldest (by date, then by file name) waiting in Handoff/
 * that this handle has not given yet, or, when none is left from the last look, looks
 * into Handoff/ again. Files that are no request are set aside into Handoff/Rejected/
 * and reported; the writer's temporaries an hour old are removed. Sets `*request` to a new
 * request, to be freed with quelm_request_free, and returns QUELM_OK; QUELM_NO_REQUEST
 * when none waits. Memory holds one request at a time. */
QUELM_HOST_KIT_API quelm_status quelm_host_next_request(quelm_host* host, quelm_request** request);

/* The app has acted on `request`: its file is removed, and then its id recorded done. A
 * file that cannot be removed fails with QUELM_ERROR_IO: the request stays, is not given
 * again by this handle, and is given again, redelivered, after the next open. */
QUELM_HOST_KIT_API quelm_status quelm_host_request_handled(quelm_host* host,
                                                           const quelm_request* request);

/* The app will not act on `request`: its file is moved into Handoff/Rejected/ and
 * `reason` (may be NULL) reported, and its id recorded done. */
QUELM_HOST_KIT_API quelm_status quelm_host_set_aside(quelm_host* host, const quelm_request* request,
                                                     const char* reason);

/* Frees a request that quelm_host_next_request gave. NULL is allowed. */
QUELM_HOST_KIT_API void quelm_request_free(quelm_request* request);

/* The request file's name in Handoff/: the id followed by ".json". */
QUELM_HOST_KIT_API const char* quelm_request_file(const quelm_request* request);
/* The request's id: a UUID in upper-case text form. */
QUELM_HOST_KIT_API const char* quelm_request_id(const quelm_request* request);
/* The number of paths (one or more) and each path: absolute, UTF-8, without NUL. */
QUELM_HOST_KIT_API size_t quelm_request_path_count(const quelm_request* request);
QUELM_HOST_KIT_API const char* quelm_request_path(const quelm_request* request, size_t index);
/* The id of the chosen destination, or NULL for "Sort with Rules". */
QUELM_HOST_KIT_API const char* quelm_request_destination_id(const quelm_request* request);
/* That destination's name as destinations.json held it when the request was taken up, or
 * NULL when the list does not name it. */
QUELM_HOST_KIT_API const char* quelm_request_destination_name(const quelm_request* request);
/* When the user chose, in seconds since 2001-01-01 00:00:00 UTC (add 978307200 for Unix
 * time); always finite. */
QUELM_HOST_KIT_API double quelm_request_date(const quelm_request* request);
/* Whether the request was given before, to a host that ended without reporting it handled:
 * it may already have been acted on. */
QUELM_HOST_KIT_API bool quelm_request_redelivered(const quelm_request* request);
/* One readable line for a log: the id, what to do, the destination, every path quoted for
 * a terminal, and the request's age when it was taken up. */
QUELM_HOST_KIT_API const char* quelm_request_description(const quelm_request* request);

#ifdef __cplusplus
}
#endif

#endif /* QUELM_HOST_KIT_H */
