// A test program that runs the next of its copies in its own place about every millisecond:
// the same process (pid and start time), another file each time. Its arguments are the
// other copies in turn; it runs the first of them with the list turned by one, itself last.
//
//   exec_hopper /tmp/b /tmp/c     (run as /tmp/a)   runs   /tmp/b /tmp/c /tmp/a
//
// The test that starts it sets a parent-death signal, which an exec keeps, so that it never
// outlives the test.
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  constexpr int kMaxCopies = 16;
  if (argc < 2 || argc > kMaxCopies) return 64;
  const timespec pause{0, 1'000'000};
  ::nanosleep(&pause, nullptr);
  char* next[kMaxCopies + 1] = {};
  for (int i = 1; i < argc; ++i) next[i - 1] = argv[i];
  next[argc - 1] = argv[0];
  ::execv(next[0], next);
  return 127;
}
