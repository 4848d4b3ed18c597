// kavro-bindings [FILE]: writes the page's generated command bindings to FILE (in place) or to
// standard output.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "launcher/commands/bindings_js.h"

int main(int argc, char** argv) {
  const std::string module = kavro::commands::bindings_module(kavro::commands::command_bindings());
  if (argc < 2) {
    std::cout << module;
    return std::cout ? 0 : 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << module;
  out.close();
  if (!out) {
    std::fprintf(stderr, "kavro-bindings: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
