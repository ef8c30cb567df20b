// e2e_subreaper program [argument...]
//
// Runs the program as its child and stays until it is killed, reaping every
// child it has: the program's, and whatever the program's children leave
// behind when they die (they are handed here, as to a service manager).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {
void Noted(int) {}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s program [argument...]\n", argv[0]);
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("prctl");
    return 1;
  }
  // A handler, not the default (ignored), so that an ending child wakes the
  // wait below; the program starts with the default again.
  struct sigaction sa {};
  sa.sa_handler = Noted;
  ::sigaction(SIGCHLD, &sa, nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    ::_exit(127);
  }
  // Blocked between the reaping and the wait, so an end in between is not
  // missed: it stays pending and ends the wait at once.
  sigset_t chld, before;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, &before);
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::sigsuspend(&before);
  }
}
