// The kestrom-fake-service program as the over-HTTP tests use it: started on a free port (its
// first output line is its address) and killed at the end, and one plain request to it, for its
// test controls and for calls made outside the product's own request builder.
#pragma once

#include <curl/curl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "../support/process_cpu.hpp"

namespace kestrom::fake_service {

struct ProgramAnswer {
  long status = 0;  // 0 when no answer arrived
  std::string body;
};

inline std::size_t program_answer_collect(char* data, std::size_t size, std::size_t count,
                                          void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request with a JSON body (a form's content type would cap it at 8 KiB in cpp-httplib).
inline ProgramAnswer program_request(const std::string& method, const std::string& url,
                                     const std::string& body = "",
                                     const std::vector<std::string>& headers = {}) {
  ProgramAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, program_answer_collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  return answer;
}

// The CPUs of a list such as "8", "8,9" or "8-11,13"; empty when the text is not such a list.
inline std::vector<int> program_cpus_parse(std::string_view text) {
  std::vector<int> cpus;
  const auto number = [](std::string_view digits, int& value) {
    const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return failed == std::errc() && end == digits.data() + digits.size() && value >= 0 &&
           value < CPU_SETSIZE;
  };
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // A comma with nothing after it is no list.
    if (comma == text.size() - 1) return {};
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t dash = item.find('-');
    int first = 0;
    int last = 0;
    if (!number(item.substr(0, dash), first)) return {};
    if (dash == std::string_view::npos) {
      last = first;
    } else if (!number(item.substr(dash + 1), last) || last < first) {
      return {};
    }
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

// The CPUs a process may run on (0 for this one); empty when they cannot be read.
inline std::vector<int> program_cpus_allowed(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(pid, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// The program, started with `extra` arguments (such as "--seed" and "--clock-seconds"), on the
// CPUs `cpus` when given (a benchmark keeps the service off the cores it measures, as a hosted
// service runs on another machine), else on the caller's.
class FakeServiceProgram {
 public:
  explicit FakeServiceProgram(std::vector<std::string> extra = {}, std::vector<int> cpus = {}) {
    // The arguments are made before the fork: the child of a process with threads only calls
    // what is safe before its exec (an allocation can wait forever on a lock of a lost thread).
    const std::string program =
        std::string(KESTROM_BINARY_DIR) + "/tests/fake_service/kestrom-fake-service";
    std::vector<std::string> words = {program, "--port", "0"};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that crashes must not leave the program holding its output pipes open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      if (!cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        // A service that would share the measured cores after all is no service to measure.
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
      }
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~FakeServiceProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeServiceProgram(const FakeServiceProgram&) = delete;
  FakeServiceProgram& operator=(const FakeServiceProgram&) = delete;

  // "http://127.0.0.1:<port>", or empty when the program did not start.
  const std::string& address() const { return address_; }
  // The CPUs the program may run on; empty when it did not start.
  std::vector<int> cpus_allowed() const {
    return pid_ > 0 ? program_cpus_allowed(pid_) : std::vector<int>{};
  }
  // The CPU time the program has used so far, in seconds (user and system); 0 when unreadable.
  double cpu_seconds() const { return tests::process_cpu_seconds(pid_); }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace kestrom::fake_service
