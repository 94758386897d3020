// The library listing's compact form, which its reply parts carry: members equal to their
// defaults are left out and repeated detail texts are numbers into one `texts` table.
#pragma once

#include <optional>
#include <vector>

#include "kestrom/contracts/json/value.hpp"

namespace kestrom::host {

// Makes the compact entries of one listing whole, one at a time: a caller that reads each entry
// once need not hold every whole entry at the same time.
class ListingEntryCompleter {
 public:
  // Takes the listing's `texts` table out of it.
  explicit ListingEntryCompleter(contracts::json::Value& listing);
  // The entry's defaults put back and its texts in place; a whole entry is left as it is.
  void complete(contracts::json::Value& entry);

 private:
  std::optional<contracts::json::Value> texts_;
  // The room of the missing members, kept from one entry to the next.
  std::vector<contracts::json::Member> missing_;
};

// The compact listing made whole again: the defaults put back, the texts in place, `texts`
// removed. A listing that is already whole is left as it is.
void library_list_parts_merge(contracts::json::Value& listing);

}  // namespace kestrom::host
