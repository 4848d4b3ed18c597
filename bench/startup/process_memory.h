// Peak resident memory of this process and of its WebKit web process, read from /proc, for the
// start-up benchmark's two programs.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace kavro::bench {

// VmHWM of a process in KiB; 0 when it cannot be read.
inline long peak_rss_kib(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The summed peak of the children of this process whose name starts with "WebKitWebProces".
inline long web_process_peak_rss_kib() {
  long total = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = readdir(proc)) {
    const long pid = std::atol(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = text.substr(open + 1, close - open - 1);
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 2, "%*c %ld", &parent) != 1) continue;
    if (parent == ::getpid() && name.rfind("WebKitWebProces", 0) == 0) total += peak_rss_kib(pid);
  }
  closedir(proc);
  return total;
}

// Prints "ready <own KiB> <web process KiB>" and ends the process at once.
[[noreturn]] inline void report_ready() {
  std::printf("ready %ld %ld\n", peak_rss_kib(::getpid()), web_process_peak_rss_kib());
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace kavro::bench
