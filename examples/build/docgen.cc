// quarn_docgen: writes quarn's manual page and bash completion, made from its
// option table, at build time.
#include <cstdio>
#include <fstream>
#include <string>

#include "examples/build/manual.h"

namespace {

bool WriteWhole(const char* path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (out.fail()) {
    std::fprintf(stderr, "quarn_docgen: cannot write %s\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quarn_docgen MANPAGE COMPLETION DATE\n");
    return 2;
  }
  const bool ok =
      WriteWhole(argv[1], quarn::ManPage(argv[3])) && WriteWhole(argv[2], quarn::BashCompletion());
  return ok ? 0 : 1;
}
