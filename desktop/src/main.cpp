#include <cstdio>
#include <string>
#include <vector>

#include "core/startup.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  namespace desktop = kestrom::desktop;
  // Answered before any display or engine is looked at, so they work anywhere.
  if (auto answer = desktop::desktop_command_line_answer(
          std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))) {
    const bool to_output = answer->stream == desktop::CommandLineAnswer::Stream::Output;
    std::fputs(answer->text.c_str(), to_output ? stdout : stderr);
    return answer->status;
  }
  return desktop::shell::desktop_run({});
}
