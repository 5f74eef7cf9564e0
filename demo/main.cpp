// The demo host: creates the components, uses them end to end and prints what it did.
#include <cstdio>

int main() {
  std::printf("qvtel demo host\n");
  return 0;
}
