// bundle_from_files on a full-size bundle (256 files, 16 MiB) beside plain OpenSSL SHA-256 of the
// same bytes. Building a bundle should cost little more than hashing its files.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kestrom/contracts/bundle.hpp"

namespace {

using kestrom::contracts::BundleFile;

// Times bundle_from_files and a one-shot digest per file over identical bytes from make_files, so
// the two throughputs compare directly. The bundle side gives its input away in each round and
// rebuilds it, with the timer paused, from the bundle it got; the digest side only reads its
// files.
constexpr std::size_t kFiles = 256;
constexpr std::size_t kFileBytes = 16 * 1024 * 1024 / kFiles;

std::vector<BundleFile> make_files() {
  std::mt19937_64 random(42);
  std::vector<BundleFile> files;
  for (std::size_t i = 0; i < kFiles; ++i) {
    char name[32];
    // 151 is odd and so shares no factor with 256: i * 151 % 256 hits each number once (0, 151,
    // 46, ...) and no two names collide. Number 000 falls to i = 0, which becomes SKILL.md
    // instead.
    std::snprintf(name, sizeof name, "docs/part-%03zu.md", (i * 151) % kFiles);  // unsorted
    std::string bytes(kFileBytes, '\0');
    for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
    files.push_back(
        {i == 0 ? std::string("SKILL.md") : std::string(name), std::move(bytes), false});
  }
  return files;
}

void BM_BundleFromFiles(benchmark::State& state) {
  std::vector<BundleFile> files = make_files();
  for (auto _ : state) {
    auto bundle = kestrom::contracts::bundle_from_files(std::move(files));
    if (!bundle) {
      state.SkipWithError("bundle refused");
      return;
    }
    benchmark::DoNotOptimize(bundle->manifest().files().data());
    state.PauseTiming();
    // Hand the same bytes back for the next round without copying them.
    auto [manifest, bytes] = std::move(*bundle).release();
    // The vector was moved from, so its content is unspecified until this clear.
    files.clear();
    // Path and bytes are paired by index, so from the second round on the input comes in the
    // manifest's order.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      files.push_back({manifest.files()[i].path, std::move(bytes[i]), false});
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
}

void BM_OpenSslSha256(benchmark::State& state) {
  const std::vector<BundleFile> files = make_files();
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    for (const BundleFile& file : files) {
      unsigned int length = 0;
      EVP_Digest(file.bytes.data(), file.bytes.size(), digest, &length, EVP_sha256(), nullptr);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileBytes));
}

BENCHMARK(BM_OpenSslSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BundleFromFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
