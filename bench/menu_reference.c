// menu_reference: the least a program can do that starts and ends like a
// game of rcbc-challenge whose player exits at once. It prints the same menu,
// reads one choice and says goodbye. bench/startup.py links it statically,
// like the service, and times the two as whole processes.
#include <unistd.h>

static const char kMenu[] =
    "====================\n1. Help\n2. Generate MAC\n3. Verify\n4. Exit\n"
    "====================\nEnter your choice: ";
static const char kBye[] = "Bye!\n";

int main(void) {
  char choice[64];
  if (write(STDOUT_FILENO, kMenu, sizeof kMenu - 1) < 0) return 1;
  if (read(STDIN_FILENO, choice, sizeof choice) <= 0) return 0;
  return write(STDOUT_FILENO, kBye, sizeof kBye - 1) < 0;
}
