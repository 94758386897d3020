#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/source_link.hpp"

namespace kestrom::contracts {
namespace {

using json::Value;

Value link(std::optional<Value> kind, std::optional<Value> url) {
  Value object = Value::object();
  if (kind) object.set("kind", *kind);
  if (url) object.set("url", *url);
  return object;
}

Value text(std::string s) { return Value::string(std::move(s)); }

TEST(ProvenanceSourceValue, Table) {
  const std::string repo = "https://github.com/owner/repo";
  struct Case {
    const char* name;
    Value value;
    std::string kind;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"github with a GitHub url", link(text("github"), text(repo)), "github", repo},
      {"GitHub in capitals", link(text("GitHub"), text(repo)), "unknown", std::nullopt},
      {"space after the prefix", link(text("github"), text(repo + " x")), "github", std::nullopt},
      {"non-ASCII after the prefix", link(text("github"), text(repo + "\xc3\xa9")), "github",
       std::nullopt},
      {"control byte", link(text("github"), text(repo + "\x7f")), "github", std::nullopt},
      {"exactly the prefix", link(text("github"), text("https://github.com/")), "github",
       std::nullopt},
      {"one byte after the prefix", link(text("github"), text("https://github.com/x")), "github",
       "https://github.com/x"},
      {"1,024 bytes", link(text("github"), text("https://github.com/" + std::string(1005, 'a'))),
       "github", "https://github.com/" + std::string(1005, 'a')},
      {"1,025 bytes", link(text("github"), text("https://github.com/" + std::string(1006, 'a'))),
       "github", std::nullopt},
      {"another host", link(text("github"), text("https://gitlab.com/owner/repo")), "github",
       std::nullopt},
      {"a look-alike host", link(text("github"), text("https://github.com.evil.example/x")),
       "github", std::nullopt},
      {"plain http", link(text("github"), text("http://github.com/owner/repo")), "github",
       std::nullopt},
      {"url not a string", link(text("github"), Value::integer(1)), "github", std::nullopt},
      {"gitlab keeps its kind, no url", link(text("gitlab"), text(repo)), "gitlab", std::nullopt},
      {"32-byte kind", link(text(std::string(32, 'k')), std::nullopt), std::string(32, 'k'),
       std::nullopt},
      {"33-byte kind", link(text(std::string(33, 'k')), std::nullopt), "unknown", std::nullopt},
      {"digits, '_' and '-'", link(text("my_src-2"), std::nullopt), "my_src-2", std::nullopt},
      {"empty kind", link(text(""), std::nullopt), "unknown", std::nullopt},
      {"kind with a space", link(text("git hub"), std::nullopt), "unknown", std::nullopt},
      {"kind not a string", link(Value::boolean(true), std::nullopt), "unknown", std::nullopt},
      {"no kind, GitHub url", link(std::nullopt, text(repo)), "unknown", std::nullopt},
      {"a string", text("github"), "unknown", std::nullopt},
      {"a number", Value::integer(7), "unknown", std::nullopt},
      {"an array", Value::array({text("github"), text(repo)}), "unknown", std::nullopt},
      {"a boolean", Value::boolean(false), "unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    const SourceLink got = provenance_source_value(c.value);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.url, c.url) << c.name;
  }
}

}  // namespace
}  // namespace kestrom::contracts
