// A sync context over a real state folder, talking to the in-process fake hosted service through
// the engine's transport and credential seams, with an account signed in and sync resumed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "fake_transport.hpp"
#include "journal/journal_test_support.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"
#include "sync/sync_internal.hpp"

namespace kestrom::core::sync_test {

inline constexpr std::string_view kIssuer = "https://kestrom.example";

// A scripted answer of the fake for requests to `path`.
inline fake_service::ScriptedFault fault_at(
    std::string path, int status, std::string code = {},
    fake_service::ScriptedFault::Kind kind = fake_service::ScriptedFault::Kind::Answer) {
  fake_service::ScriptedFault fault;
  fault.kind = kind;
  fault.path = std::move(path);
  fault.status = status;
  fault.code = std::move(code);
  return fault;
}

struct FixedSyncClock final : SyncClock {
  std::int64_t millis = 1'700'000'000'000;
  double fraction = 0.5;
  std::int64_t now_millis() const override { return millis; }
  double random_fraction() const override { return fraction; }
};

// Identifiers that are the same in every process, so a child and its parent share an account.
class CountingRandom final : public contracts::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = static_cast<std::uint8_t>(next_++ * 131 + 7);
  }

 private:
  std::uint64_t next_ = 0;
};

struct SyncHome {
  // A workspace of its own, or one shared with other processes of the test.
  explicit SyncHome(const journal_test::Workspace* shared = nullptr)
      : owned(shared != nullptr ? nullptr : std::make_unique<journal_test::Workspace>()),
        ws(shared != nullptr ? *shared : *owned) {
    sign_in();
    // Every commit of noted entries is checked against a comparison of every entry.
    context.partition_entries_noted_checked = true;
  }

  std::unique_ptr<journal_test::Workspace> owned;
  const journal_test::Workspace& ws;
  EngineState engine = ws.open();
  CountingRandom ids;
  fake_service::FakeService service{fake_service::FakeServiceOptions{.random = &ids}};
  fake_service::FakeAccount account = service.account_add("Ada", "laptop");
  std::shared_ptr<fake_service::FakeServiceTransport> transport =
      std::make_shared<fake_service::FakeServiceTransport>(service);
  std::shared_ptr<fake_service::FakeServiceCredentials> credentials =
      std::make_shared<fake_service::FakeServiceCredentials>(service, account);
  FixedSyncClock clock;
  SyncContext context{
      SyncContextParts{engine, std::string(kIssuer), transport, credentials, clock}};

  void sign_in() {
    context.identity = contracts::Account{account.account_id, account.device_id};
    context.paused = false;
  }
  AccountIdentity identity() const { return {account.account_id, account.device_id}; }

  // The account's stored document, read afresh.
  contracts::Partition stored() {
    auto loaded =
        partition_load_or_new(engine, kIssuer, *context.identity, PartitionStoreDocuments{});
    if (!loaded) std::abort();
    return std::move(*loaded);
  }
};

// Which permission bits a folder tree keeps: all of them, or only the executable ones (two homes
// made with different modes agree on those).
enum class TreeModes : unsigned { All = 07777, Executable = 0111 };

// Every entry below the folder: its permission bits as asked, and a file's bytes.
inline std::map<std::string, std::pair<unsigned, std::string>> folder_tree_of(
    const std::filesystem::path& folder, TreeModes modes) {
  std::map<std::string, std::pair<unsigned, std::string>> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    tree[std::filesystem::relative(entry.path(), folder).string()] = {
        static_cast<unsigned>(st.st_mode) & static_cast<unsigned>(modes),
        entry.is_regular_file() ? journal_test::read_text(entry.path()) : ""};
  }
  return tree;
}

}  // namespace kestrom::core::sync_test
