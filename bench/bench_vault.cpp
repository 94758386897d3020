// bench_vault times the passphrase vault's unlock (key derivation with the new vault's defaults,
// 64 MiB, 3 passes, 1 lane, then the trial decryption) beside the argon2 command with the same
// parameters (`argon2 <salt> -id -t 3 -k 65536 -p 1 -l 32 -r`, the passphrase on its standard
// input), one pair per round; the ratio counters are ours / argon2. Target: at most 1.1.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrom/host/account/passphrase_vault.hpp"
#include "paired_rounds.hpp"

namespace {

namespace fs = std::filesystem;
using kestrom::host::PassphraseUse;
using kestrom::host::PassphraseVault;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr int kRounds = 10;

bool argon2_command_run() {
  // The salt is text for the command; its bytes do not change the derivation's cost.
  FILE* pipe = ::popen("argon2 saltsaltsaltsalt -id -t 3 -k 65536 -p 1 -l 32 -r > /dev/null", "w");
  if (pipe == nullptr) return false;
  std::fwrite(kPassphrase.data(), 1, kPassphrase.size(), pipe);
  const int status = ::pclose(pipe);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_VaultUnlockBesideArgon2(benchmark::State& state) {
  const fs::path folder =
      fs::temp_directory_path() / ("kestrom-bench-vault-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string path = (folder / "credentials.vault").string();
  {
    PassphraseVault created(path, "default");
    if (!created.set_passphrase(kPassphrase, PassphraseUse::Create) ||
        !created.save("{\"a credential record\":true}")) {
      state.SkipWithError("the vault could not be created");
      return;
    }
  }
  if (!argon2_command_run()) {
    state.SkipWithError("argon2 failed (is the argon2 package installed?)");
    return;
  }
  std::vector<double> ratios;
  std::vector<double> reference;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto timed = kestrom::bench::paired_round_time(round, argon2_command_run, [&] {
        PassphraseVault vault(path, "default");
        return static_cast<bool>(vault.set_passphrase(kPassphrase, PassphraseUse::Unlock));
      });
      if (!timed.ok()) {
        state.SkipWithError("a round failed");
        return;
      }
      ratios.push_back(timed.ratio());
      reference.push_back(timed.reference_seconds);
    }
  }
  kestrom::bench::paired_round_counters(state, ratios, reference);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

BENCHMARK(BM_VaultUnlockBesideArgon2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
