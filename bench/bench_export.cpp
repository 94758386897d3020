// The writing half of an export with git history, 500 skills of 5 revisions each (the fetching
// half is the sync engine's), beside `git fast-import` of the same commits, blobs and trees in
// the same run. Ours: every version folder, the current files and the index written to disk,
// every blob, tree and commit, the index file, and one flush of the file system. The reference:
// `git init` and `git fast-import` of a stream that names the same blobs under the same paths,
// each revision's commit replacing its skill's folder and the last commit holding every file.
// ratio_median is ours over the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "export/texts.hpp"
#include "export/writer.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "paired_rounds.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = kestrom::core;
namespace contracts = kestrom::contracts;
namespace texts = kestrom::core::export_texts;

// Builds 2,500 revisions once, writes them out as one fast-import stream, then in each round times
// the export writer against git reading that stream. Both sides start from the same vector, which
// is grouped by skill with the oldest revision first; ours_export relies on that grouping, while
// stream_make sorts by time. Whatever ours_export writes or commits has its counterpart in
// stream_make, so a change to one needs the same change in the other or the ratio compares
// different work.
constexpr int kSkills = 500;
constexpr int kRevisions = 5;
constexpr std::int64_t kFirstTime = 1'700'000'000;

struct Revision {
  std::string folder;
  std::string skill_id;
  std::string revision_id;
  std::int64_t time = 0;
  contracts::Bundle bundle;
};

// The text is 36 characters plus the terminator, which fits the 40 bytes. hex_id(3, 2) gives
// 00000003-0000-4000-8000-000000000002. Revision number 0 is kept for the skill's own id, which is
// why revisions pass r + 1.
std::string hex_id(int skill, int revision) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", skill, revision);
  return text;
}

// A SKILL.md that changes with every revision, a script that stays, notes on odd revisions.
std::vector<Revision> revisions_make() {
  std::vector<Revision> out;
  for (int s = 0; s < kSkills; ++s) {
    for (int r = 0; r < kRevisions; ++r) {
      std::vector<contracts::BundleFile> files;
      std::string body = "---\nname: skill-" + std::to_string(s) + "\ndescription: bench\n---\n";
      for (int line = 0; line < 12; ++line) {
        body += "Step " + std::to_string(line) + " of revision " + std::to_string(r) + ".\n";
      }
      files.push_back({"SKILL.md", body, false});
      files.push_back(
          {"scripts/run.sh", "#!/bin/sh\necho skill " + std::to_string(s) + "\n", true});
      // Revisions r = 1 and r = 3 get 1,500 times 'b' and 'd'; r = 2 and r = 4 lack the file, so
      // the history contains deletions as well as changes.
      if (r % 2 == 1) files.push_back({"references/notes.md", std::string(1500, 'a' + r), false});
      auto bundle = contracts::bundle_from_files(std::move(files));
      if (!bundle) std::abort();
      // Commits are a minute apart and no two share a time: skill 2 at r = 1 lands at (500 + 2) *
      // 60 = 30,120 s after the first. By time, every skill's first revision comes before any
      // skill's second.
      out.push_back({"skill-" + std::to_string(s), hex_id(s, 0), hex_id(s, r + 1),
                     kFirstTime + (r * kSkills + s) * 60, std::move(*bundle)});
    }
  }
  return out;
}

bool ours_export(const std::vector<Revision>& revisions, const fs::path& folder) {
  fs::create_directories(folder);
  auto writer = core::export_writer_open(folder.string(), folder.string(), core::ExportGit::With);
  if (!writer) return false;
  std::vector<core::ExportCommitEntry> commits;
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    const Revision& revision = revisions[i];
    const std::string prefix = texts::version_folder_path(revision.folder, revision.revision_id);
    auto blobs = core::export_write_version(*writer, prefix, revision.bundle);
    if (!blobs) return false;
    // The last field counts down within a skill, from 5 for its first revision (i % 5 = 0) to 1
    // for its last.
    commits.push_back({revision.time, revision.folder, revision.skill_id, revision.folder,
                       revision.revision_id, contracts::manifest_digest(revision.bundle.manifest()),
                       std::move(*blobs), kRevisions - i % kRevisions});
    // True at i = 4, 9, 14, ..., the newest revision of each skill, so the current files are
    // written once per skill. This holds only while the revisions are grouped by skill, oldest
    // first.
    if (i % kRevisions == kRevisions - 1 &&
        !core::export_write_tree(*writer, texts::skill_folder_path(revision.folder),
                                 revision.bundle)) {
      return false;
    }
  }
  // Same path and same 400,000 spaces as at the end of stream_make.
  if (!core::export_write_file(*writer, "kestrom-export.json", std::string(400'000, ' '), false)) {
    return false;
  }
  if (!core::export_writes_finish(*writer)) return false;
  auto history =
      core::export_git_history(*writer->repository, std::move(commits), writer->written_files,
                               kFirstTime + 1'000'000, *writer->workers);
  // The flush runs only when the history succeeded, and it lies inside the timed call, so its cost
  // counts as ours.
  return history && kestrom::platform::file_system_flush(writer->root);
}

// The byte count tells fast-import where the content ends, so it may hold newlines or lines that
// look like commands. "abc" becomes "data 3", then "abc" and a closing newline that is not part of
// the content.
void stream_data(std::string& out, std::string_view bytes) {
  out += "data " + std::to_string(bytes.size()) + "\n";
  out += bytes;
  out += "\n";
}

void stream_commit_head(std::string& out, std::int64_t time, std::string_view message, bool first) {
  const std::string who = std::string(kestrom::product::kName) + " <" +
                          std::string(kestrom::product::kExportEmail) + "> " +
                          std::to_string(time) + " +0000\n";
  out += "commit refs/heads/main\nauthor " + who + "committer " + who;
  stream_data(out, message);
  // Later commits leave out the from line, and fast-import then takes the branch's current tip as
  // their parent.
  if (first) out += "from 0000000000000000000000000000000000000000\n";
}

// With inline, the content must follow directly as a data block. The path is written unquoted, so
// one that starts with a double quote or holds a newline would break the stream.
void stream_file(std::string& out, std::string_view path, std::string_view bytes, bool executable) {
  out += executable ? "M 100755 inline " : "M 100644 inline ";
  out += path;
  out += "\n";
  stream_data(out, bytes);
}

// The same commits, blobs and trees as a fast-import stream.
std::string stream_make(const std::vector<Revision>& revisions) {
  std::vector<const Revision*> by_time;
  for (const Revision& revision : revisions) by_time.push_back(&revision);
  // Each commit builds on the one before it in the stream, so the order here is the history's
  // order. Sorting pointers leaves the caller's grouping alone and copies no bundles; the times
  // are unique, so there are no ties.
  std::sort(by_time.begin(), by_time.end(),
            [](const Revision* a, const Revision* b) { return a->time < b->time; });
  std::string out;
  bool first = true;
  for (const Revision* revision : by_time) {
    stream_commit_head(
        out, revision->time,
        texts::commit_message(revision->folder, revision->skill_id, revision->revision_id,
                              contracts::manifest_digest(revision->bundle.manifest())),
        first);
    first = false;
    // Without this delete, a file that the new revision lacks would stay in the tree:
    // references/notes.md from r = 1 would still be there at r = 2.
    out += "D skills/" + revision->folder + "\n";
    const auto& entries = revision->bundle.manifest().files();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      stream_file(out, "skills/" + revision->folder + "/" + entries[i].path,
                  revision->bundle.file_bytes()[i], entries[i].executable);
    }
  }
  // The time equals the one ours_export passes to export_git_history. It is later than every
  // revision, the last of which lies 2,499 * 60 = 149,940 s after the first.
  stream_commit_head(out, kFirstTime + 1'000'000, "Current state of the synced library\n", false);
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    const Revision& revision = revisions[i];
    const std::string prefix = texts::version_folder_path(revision.folder, revision.revision_id);
    stream_file(out, texts::manifest_file_path(prefix),
                contracts::manifest_write_canonical(revision.bundle.manifest()), false);
    for (std::size_t f = 0; f < revision.bundle.file_bytes().size(); ++f) {
      stream_file(out, texts::numbered_file_path(prefix, f), revision.bundle.file_bytes()[f],
                  false);
    }
  }
  stream_file(out, "kestrom-export.json", std::string(400'000, ' '), false);
  // Under --done, fast-import fails on a stream that ends without this line, so a stream cut short
  // cannot pass as a fast round.
  out += "done\n";
  return out;
}

void BM_ExportBesideFastImport(benchmark::State& state) {
  char pattern[] = "/tmp/kestrom-bench-export-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::exit(1);
  const fs::path base = pattern;
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  const std::vector<Revision> revisions = revisions_make();
  const fs::path stream = base / "stream";
  // The temporary stream closes at the end of this statement, so the file is complete before git
  // reads it.
  std::ofstream(stream, std::ios::binary) << stream_make(revisions);
  std::vector<double> ratios;
  std::vector<double> references;
  int round = 0;
  for (auto _ : state) {
    const fs::path ours = base / ("ours-" + std::to_string(round));
    const fs::path theirs = base / ("git-" + std::to_string(round));
    // The && makes a failed init fail the whole command. The reference's time includes starting
    // the shell and both git processes.
    const std::string command = "git init -q -b main '" + theirs.string() + "' && git -C '" +
                                theirs.string() + "' fast-import --quiet --done < '" +
                                stream.string() + "'";
    const auto timed = kestrom::bench::paired_round_time(
        round, [&] { return std::system(command.c_str()) == 0; },
        [&] { return ours_export(revisions, ours); });
    if (!timed.ok()) {
      state.SkipWithError("an export failed");
      break;
    }
    ratios.push_back(timed.ratio());
    references.push_back(timed.reference_seconds);
    std::error_code ignored;
    fs::remove_all(ours, ignored);
    fs::remove_all(theirs, ignored);
    ++round;
  }
  kestrom::bench::paired_round_counters(state, ratios, references);
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

// The time reported per iteration covers both sides and the removal of their folders; the
// comparison itself is in the counters.
BENCHMARK(BM_ExportBesideFastImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
