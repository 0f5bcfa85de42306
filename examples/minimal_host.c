/* A complete host in plain C over the Quelm host kit: given a shared container directory, it
 * takes up the requests waiting in its Handoff/ once, prints one line per request beginning
 * with its id, and removes them.
 *
 *   minimal_host ~/Library/Group\ Containers/<team>.com.mirnovask.quelm
 *
 * A real app does the same every second and on each hand-off notification, keeps the
 * heartbeat fresh (quelm_host_write_heartbeat) and acts on each request before it reports it
 * handled. */
#include <quelm/host_kit.h>
#include <stdio.h>

static void report(void *context, const char *line) {
  (void)context;
  fprintf(stderr, "minimal_host: %s\n", line);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: minimal_host CONTAINER\n");
    return 2;
  }
  quelm_host *host = NULL;
  quelm_status status = quelm_host_open(argv[1], report, NULL, &host);
  if (status != QUELM_OK) {
    fprintf(stderr, "minimal_host: %s\n", quelm_host_error(host));
    quelm_host_close(host);
    return 1;
  }
  quelm_request *request = NULL;
  while ((status = quelm_host_next_request(host, &request)) == QUELM_OK) {
    /* The kit's line for it: the id first, then what to do, every path quoted so that a
     * terminal shows it safely. */
    printf("%s\n", quelm_request_description(request));
    /* Acting on the request would go here. */
    status = quelm_host_request_handled(host, request);
    quelm_request_free(request);
    if (status != QUELM_OK) break;
  }
  if (status != QUELM_NO_REQUEST) fprintf(stderr, "minimal_host: %s\n", quelm_host_error(host));
  quelm_host_close(host);
  return status == QUELM_NO_REQUEST ? 0 : 1;
}
