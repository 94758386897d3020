// A scope that remembers how paths resolve on this thread while it lives, so one pass over many
// paths that share folders (a listing of every skill seen through every agent's folder) examines
// each folder and link once, not once per question about it.
//
// Inside the scope, path_resolve, canonical_path_of, path_resolved_or_given and the "following"
// checks answer from what the scope has already learnt; what it has not seen yet is examined with
// lstat and readlink, one component at a time, exactly as the system resolves a path. The answers
// are those the file system gave when first asked: open a scope only around work that changes no
// folder or link it resolves (it may write files and the state database). Scopes nest; an inner
// one shares the outer one's memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace kestrom::platform {

class ResolutionMemo {
 public:
  ResolutionMemo();
  ~ResolutionMemo();
  ResolutionMemo(const ResolutionMemo&) = delete;
  ResolutionMemo& operator=(const ResolutionMemo&) = delete;

  struct Memory;

 private:
  std::unique_ptr<Memory> owned_;  // empty in a nested scope
};

// An id of the resolution scope open on this thread, new for each outermost scope; 0 when none is
// open. What is derived only from resolutions may be remembered under it, since they do not change
// while the scope lives.
std::uint64_t resolution_memo_scope_id();

// A scope that remembers, on this thread while it lives, the files path_read_file_limited read
// whole and what path_entry_details found, by the path as asked: a listing reads and examines
// each SKILL.md once although the walk and the agents' probes each ask for it. A file is read
// again when the limit asked for is below its remembered size, and a failure is never
// remembered. Open a scope only around work that writes, makes or removes none of the files and
// folders it reads or examines. Scopes nest; an inner one shares the outer one's memory.
class FileReadMemo {
 public:
  FileReadMemo();
  ~FileReadMemo();
  FileReadMemo(const FileReadMemo&) = delete;
  FileReadMemo& operator=(const FileReadMemo&) = delete;

  struct Memory;

 private:
  std::unique_ptr<Memory> owned_;  // empty in a nested scope
};

// Whether a read memo open on this thread holds a read of exactly `path` within `limit`, so that
// path_read_file_limited of it with that limit answers from memory and cannot fail.
bool file_read_remembered(std::string_view path, std::uint64_t limit);

}  // namespace kestrom::platform
