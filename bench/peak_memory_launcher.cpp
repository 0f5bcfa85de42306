// Runs a program as the child of a small process and writes the child's peak resident
// memory, in KiB, to descriptor 3. A program started straight from a large process, such
// as the benchmark itself, inherits that process's peak in the figure that the kernel keeps
// for it; started from this small one, the figure is the program's own.
//
//   quelm_bench_peak_memory PROGRAM [ARGUMENT...]
//
// Standard input and output pass through to the program. Exits with the program's status.

#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const pid_t child = fork();
  if (child < 0) return 71;
  if (child == 0) {
    close(3);
    execv(argv[1], &argv[1]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) return 71;
  dprintf(3, "%ld\n", usage.ru_maxrss);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
