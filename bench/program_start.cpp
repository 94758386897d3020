// Every benchmark program starts as the `kestrom` program does: the descriptor table is grown
// before any thread starts, so that the engine's paths measured in process (installs, receiving,
// the listing) do not wait for table resizes that the real program never meets.
#include "kestrom/platform/process.hpp"

namespace {

// Static initialisation runs before main, and so before the benchmark library starts a thread.
const bool kDescriptorTableReserved = [] {
  kestrom::platform::descriptor_table_reserve();
  return true;
}();

}  // namespace
