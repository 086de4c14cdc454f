// Corvane's main job. It grows toward the chat; for now it says what it is.
#include <cstdio>
int main() {
  std::puts("corvane 0.1");
  return 0;
}
