// kavro-embed OUTPUT.cpp FOLDER FUNCTION: writes a C++ source that compiles every file under
// FOLDER into the program (through the assembler's .incbin, so large fonts cost no compile
// time) and defines `std::span<const kavro::host::Asset> kavro::host::FUNCTION()` over them.
// Each file's digest is written beside it, so a changed file changes the source and the build
// recompiles it; the output is rewritten only when it differs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/host/assets.h"

namespace {

namespace fs = std::filesystem;

std::string c_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", static_cast<unsigned char>(c));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct File {
  fs::path absolute;
  std::string relative;
  std::uintmax_t size = 0;
  std::uint64_t digest = 0;
};

bool read_digest(File& file) {
  std::ifstream in(file.absolute, std::ios::binary);
  if (!in) return false;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: change detection, not security
  std::uintmax_t size = 0;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
    }
    size += static_cast<std::uintmax_t>(in.gcount());
  }
  if (in.bad()) return false;
  file.size = size;
  file.digest = hash;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kavro-embed OUTPUT.cpp FOLDER FUNCTION\n");
    return 2;
  }
  const fs::path output = argv[1];
  std::error_code error;
  const fs::path root = fs::canonical(argv[2], error);
  if (error) {
    std::fprintf(stderr, "kavro-embed: %s: %s\n", argv[2], error.message().c_str());
    return 1;
  }
  const std::string function = argv[3];

  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file()) continue;
    File file{it->path(), it->path().lexically_relative(root).generic_string()};
    if (!read_digest(file)) {
      std::fprintf(stderr, "kavro-embed: cannot read %s\n", file.absolute.c_str());
      return 1;
    }
    files.push_back(std::move(file));
  }
  if (error) {
    std::fprintf(stderr, "kavro-embed: %s: %s\n", root.c_str(), error.message().c_str());
    return 1;
  }
  std::ranges::sort(files, {}, &File::relative);

  std::ostringstream out;
  out << "// Written by kavro-embed from " << root.generic_string() << "; do not edit.\n"
      << "#include \"launcher/host/assets.h\"\n\n"
      << "#include <array>\n\n";
  out << "asm(\".section .rodata\\n\"\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string symbol = "kavro_" + function + "_" + std::to_string(i);
    out << "    // " << files[i].relative << " fnv1a64 " << std::hex << files[i].digest << std::dec
        << " size " << files[i].size << "\n"
        << "    \".balign 16\\n\"\n"
        << "    \".globl " << symbol << "\\n\"\n"
        << "    \".hidden " << symbol << "\\n\"\n"
        << "    \"" << symbol << ":\\n\"\n"
        << "    \".incbin \" " << c_string(c_string(files[i].absolute.string())) << " \"\\n\"\n"
        << "    \".byte 0\\n\"\n";
  }
  out << "    \".previous\\n\");\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "extern \"C\" const unsigned char kavro_" << function << "_" << i << "[];\n";
  }
  out << "\nnamespace kavro::host {\n\n"
      << "std::span<const Asset> " << function << "() {\n"
      << "  static const std::array<Asset, " << files.size() << "> kAssets{{\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "      {" << c_string(files[i].relative) << ", "
        << c_string(kavro::host::content_type_for(files[i].relative)) << ", {kavro_" << function
        << "_" << i << ", " << files[i].size << "u}},\n";
  }
  out << "  }};\n"
      << "  return kAssets;\n"
      << "}\n\n"
      << "}  // namespace kavro::host\n";

  const std::string text = out.str();
  {
    std::ifstream existing(output, std::ios::binary);
    const std::string old{std::istreambuf_iterator<char>(existing), {}};
    if (existing && old == text) return 0;
  }
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
      std::fprintf(stderr, "kavro-embed: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  fs::rename(temporary, output, error);
  if (error) {
    std::fprintf(stderr, "kavro-embed: %s: %s\n", output.c_str(), error.message().c_str());
    return 1;
  }
  return 0;
}
