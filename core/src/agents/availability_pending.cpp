// The availability operations of Claude, Codex, Pi and Antigravity until their readers and
// editors are in: every skill reads as "unknown" and a switch is refused, so nothing is changed
// on a guess.
#include "agents/descriptors.hpp"
#include "agents/texts.hpp"

namespace kestrom::core::detail {

namespace texts = agents_texts;

namespace {

// The arguments are ignored and the result is a success, so a caller receives an ordinary
// "unknown" answer instead of an error it would have to handle.
class PendingProbe final : public AvailabilityProbe {
 public:
  Result<AgentAvailability, LibraryError> probe(const std::filesystem::path&, const ManagedSkill&,
                                                const SameNameIndex&) override {
    return AgentAvailability{std::string(texts::kStateUnknown), {}, false};
  }
};

// Shared by each availability_set below. The error is returned before any argument is looked at,
// so neither the engine state nor a settings file is touched.
Result<void, LibraryError> pending_switch() {
  return unexpected(LibraryError::unsupported(std::string(texts::kAvailabilityPending)));
}

}  // namespace

// Expands to two out-of-class member definitions, so both signatures must match the declarations
// in the agent's class exactly.
#define KESTROM_PENDING_AVAILABILITY(Agent)                                              \
  std::unique_ptr<AvailabilityProbe> Agent::availability_probe(                          \
      const std::filesystem::path&, std::span<const ManagedSkill>) const {               \
    return std::make_unique<PendingProbe>();                                             \
  }                                                                                      \
  Result<void, LibraryError> Agent::availability_set(                                    \
      EngineState&, const std::filesystem::path&, const ManagedSkill&, std::string_view, \
      AgentSwitch, const contracts::SkillMeta&) const {                                  \
    return pending_switch();                                                             \
  }

// An agent that gets its own availability_probe and availability_set has to lose its line here,
// because a second definition of the same member does not build.
KESTROM_PENDING_AVAILABILITY(ClaudeAgent)
KESTROM_PENDING_AVAILABILITY(CodexAgent)
KESTROM_PENDING_AVAILABILITY(PiAgent)
KESTROM_PENDING_AVAILABILITY(AntigravityAgent)

#undef KESTROM_PENDING_AVAILABILITY

Result<std::unique_ptr<AvailabilityBatch>, LibraryError> AntigravityAgent::availability_batch(
    const std::filesystem::path&) const {
  // A null pointer inside a successful Result: the call did not fail, there is just no batch
  // object, so callers must test the pointer before using it.
  return std::unique_ptr<AvailabilityBatch>{};
}

}  // namespace kestrom::core::detail
