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

#include <memory>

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

}  // namespace kestrom::platform
