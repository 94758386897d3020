// The library listing's compact form, which its reply parts carry: members equal to their
// defaults are left out and repeated detail texts are numbers into one `texts` table.
#pragma once

#include "kestrom/contracts/json/value.hpp"

namespace kestrom::host {

// The compact listing made whole again: the defaults put back, the texts in place, `texts`
// removed. A listing that is already whole is left as it is.
void library_list_parts_merge(contracts::json::Value& listing);

}  // namespace kestrom::host
