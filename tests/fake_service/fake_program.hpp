// The kestrom-fake-service program as the over-HTTP tests use it: started on a free port (its
// first output line is its address) and killed at the end, and one plain request to it, for its
// test controls and for calls made outside the product's own request builder.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// The program, started with `extra` arguments (such as "--seed" and "--clock-seconds").
class FakeServiceProgram {
 public:
  explicit FakeServiceProgram(std::vector<std::string> extra = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that crashes must not leave the program holding its output pipes open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string program =
          std::string(KESTROM_BINARY_DIR) + "/tests/fake_service/kestrom-fake-service";
      std::vector<std::string> words = {program, "--port", "0"};
      words.insert(words.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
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

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace kestrom::fake_service
