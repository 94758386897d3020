// The CPU time another process has used, for the benchmarks that measure a program they started.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace kestrom::tests {

// User and system time of the process so far, in seconds; 0 when its stat cannot be read.
inline double process_cpu_seconds(pid_t pid) {
  if (pid <= 0) return 0;
  FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return 0;
  char text[1024] = {};
  const std::size_t read = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  // The fields after the name in parentheses (which may hold spaces): utime and stime are the
  // 12th and 13th of them.
  const std::string_view fields(text, read);
  const std::size_t close = fields.rfind(')');
  if (close == std::string_view::npos) return 0;
  unsigned long long user = 0, system = 0;
  if (std::sscanf(text + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2) {
    return 0;
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace kestrom::tests
