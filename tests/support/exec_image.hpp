// A program's argument and environment vectors, made before a fork so that the child only calls
// what is safe between fork and exec. A test process often has threads (a scripted host, a fake
// service, a client of the host under test): a child that allocates after the fork can find the
// allocator's lock held by a thread that does not exist in the child, and waits forever, which
// the sanitizer builds' allocator does.
#pragma once

#include <string>
#include <vector>

namespace kestrom::tests {

class ExecImage {
 public:
  // `arguments` without the program; `environment` as "NAME=value" texts.
  ExecImage(std::string program, const std::vector<std::string>& arguments,
            std::vector<std::string> environment)
      : words_{std::move(program)}, environment_(std::move(environment)) {
    words_.insert(words_.end(), arguments.begin(), arguments.end());
    for (std::string& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
    for (std::string& entry : environment_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
  }
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  const char* program() const { return words_.front().c_str(); }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<std::string> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace kestrom::tests
