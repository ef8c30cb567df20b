// Waits until a signal ends it; its arguments are only there to be read.

#include <unistd.h>

int main() {
  for (;;) ::pause();
}
