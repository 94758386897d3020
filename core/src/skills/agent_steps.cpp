// The journaled step bodies of per-agent switches.
//
// Order inside every body:
//   1. journal_begin with the body's title; a failure here is returned with nothing done;
//   2. each file change as a journal operation that stores its step before it acts, so an
//      interrupted switch is undone from the stored document;
//   3. the personal link record and the SkillMeta as database steps of the same journal, so the
//      recorded choice never disagrees with the files after an undo; in the one-skill switches
//      and the Codex switches of many skills, which change no file after them, they commit
//      without waiting for the disk: the commit of step 4 is the next the log writes, and its
//      flush carries them;
//   4. journal_complete; the first failure after step 1 goes to journal_abort instead.
// A link is removed only after every aliased link folder above it was split and it still leads
// to the skill: something another program put there is never removed.
#include "kestrom/core/skills/agent_steps.hpp"

#include <utility>

#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
using Path = std::filesystem::path;

namespace {

LinkWanted link_wanted(AgentSwitch to) {
  return to == AgentSwitch::On ? LinkWanted::Yes : LinkWanted::No;
}

// The strict canonical form of the link equals the target.
bool canonical_equals(const Path& link, const Path& target) {
  auto canonical = platform::canonical_path_of(link.native());
  return canonical && path_components_equal(Path(*canonical), target);
}

// A link folder that is itself a link would make the removal reach into the folder it aliases;
// splitting it first leaves every other skill seen through it in place.
Result<void, LibraryError> aliased_folders_split(EngineState& engine, Journal& journal,
                                                 const std::vector<Path>& folders) {
  for (const Path& folder : folders) {
    if (platform::path_is_link(folder.native()))
      KESTROM_TRY(journal_split_alias(engine, journal, folder));
  }
  return {};
}

// The Claude link of one skill made or removed; a link that changed since the checks is refused.
Result<void, LibraryError> claude_link_switch(EngineState& engine, Journal& journal,
                                              const ClaudeAvailability& in) {
  const bool present = platform::path_exists(in.link.native());
  if (in.wanted == AgentSwitch::On && !present) {
    KESTROM_TRY(journal_make_link(engine, journal, in.target, in.link));
  } else if (in.wanted == AgentSwitch::Off && present) {
    KESTROM_TRY(aliased_folders_split(engine, journal, in.link_folders));
    if (!platform::path_exists(in.link.native()) || !platform::path_is_link(in.link.native()) ||
        !path_components_equal(canonicalize_lenient(in.link), in.target)) {
      return unexpected(LibraryError::conflict(std::string(texts::kClaudeLinkChanged)));
    }
    KESTROM_TRY(journal_remove_link(engine, journal, in.link));
  }
  return {};
}

template <typename Body>
Result<void, LibraryError> journaled(EngineState& engine, std::string_view title, Body&& body) {
  KESTROM_TRY_ASSIGN(Journal journal, journal_begin(engine, title));
  if (auto done = body(journal); !done) {
    return unexpected(journal_abort(engine, std::move(journal), done.error()));
  }
  return journal_complete(engine, std::move(journal));
}

// (3) A database step that only other database steps and journal_complete follow. The
// completion's flushed commit carries it to the disk, so its own wait bought nothing; a power cut
// before that flush loses it with the completion, and the stored document undoes the files as
// if it had never run.
template <typename Step>
Result<void, LibraryError> flushed_with_completion(EngineState& engine, Step&& step) {
  const CommitLosableInPowerCut unflushed(engine.store());
  return step();
}

}  // namespace

Result<void, LibraryError> scoped_agent_availability_step(EngineState& engine,
                                                          const ScopedAgentAvailability& in) {
  return journaled(
      engine, texts::kScopedAvailabilityTitle, [&](Journal& journal) -> Result<void, LibraryError> {
        // The settings edits come first here: the link steps below may refuse, and
        // the undo then takes the settings back too.
        for (const AgentSettingsFile& edit : in.claude_edits) {
          KESTROM_TRY(agent_settings_write(edit, engine, journal));
        }
        const bool present = platform::path_exists(in.claude_link.native());
        if (!present && in.claude == AgentSwitch::On) {
          KESTROM_TRY(journal_make_link(engine, journal, in.target, in.claude_link));
        } else if (present && in.claude == AgentSwitch::Off) {
          KESTROM_TRY(aliased_folders_split(engine, journal, in.link_folders));
          if (!platform::path_exists(in.claude_link.native()) ||
              !platform::path_is_link(in.claude_link.native()) ||
              !canonical_equals(in.claude_link, in.target)) {
            return unexpected(LibraryError::conflict(std::string(texts::kClaudeEntryChanged)));
          }
          KESTROM_TRY(journal_remove_link(engine, journal, in.claude_link));
        }
        if (in.codex_text) {
          KESTROM_TRY(codex_config_write_with_backup(
              engine, journal, in.home, in.shared_skill_md,
              in.codex == AgentSwitch::On ? CodexEntryState::On : CodexEntryState::Off));
        }
        KESTROM_TRY(personal_link_set(engine, journal, in.home, in.local_id, in.target,
                                      in.claude_link, link_wanted(in.claude)));
        return skill_meta_write(engine, journal, in.local_id, in.meta);
      });
}

Result<void, LibraryError> claude_connect_step(EngineState& engine, const ClaudeConnect& in) {
  return journaled(engine, texts::kConnectToClaudeTitle,
                   [&](Journal& journal) -> Result<void, LibraryError> {
                     for (const AgentLinkState& link : in.links) {
                       if (link.linked) continue;
                       KESTROM_TRY(journal_make_owned_link(engine, journal, in.target, link.entry));
                       if (in.recording == LinkRecording::Record) {
                         KESTROM_TRY(personal_link_set(engine, journal, in.home, in.local_id,
                                                       in.target, link.entry, LinkWanted::Yes));
                       }
                     }
                     return skill_meta_write(engine, journal, in.local_id, in.meta);
                   });
}

Result<void, LibraryError> agent_link_add_step(EngineState& engine, std::string_view title,
                                               const AgentLinkAdd& in) {
  return journaled(engine, title, [&](Journal& journal) -> Result<void, LibraryError> {
    // A link that already reaches the skill, or anything else standing there, is left as it is.
    if (in.existing_links.empty() && !platform::path_exists(in.link.native())) {
      KESTROM_TRY(journal_make_link(engine, journal, in.target, in.link));
    }
    KESTROM_TRY(personal_link_set(engine, journal, in.home, in.local_id, in.target, in.link,
                                  LinkWanted::Yes));
    return skill_meta_write(engine, journal, in.local_id, in.meta);
  });
}

Result<void, LibraryError> agent_link_remove_step(EngineState& engine, std::string_view title,
                                                  const AgentLinkRemove& in) {
  return journaled(engine, title, [&](Journal& journal) -> Result<void, LibraryError> {
    if (!in.links.empty()) {
      KESTROM_TRY(aliased_folders_split(engine, journal, in.link_folders));
      for (const Path& link : in.links) {
        if (platform::path_exists(link.native())) {
          if (!platform::path_is_link(link.native()) ||
              !path_components_equal(canonicalize_lenient(link), in.target)) {
            return unexpected(LibraryError::conflict(texts::agent_link_changed(in.agent_name)));
          }
          KESTROM_TRY(journal_remove_link(engine, journal, link));
        }
        KESTROM_TRY(personal_link_set(engine, journal, in.home, in.local_id, in.target, link,
                                      LinkWanted::No));
      }
    }
    return skill_meta_write(engine, journal, in.local_id, in.meta);
  });
}

Result<void, LibraryError> agent_settings_switch_step(EngineState& engine, std::string_view title,
                                                      const AgentSettingsSwitch& in) {
  return journaled(engine, title, [&](Journal& journal) -> Result<void, LibraryError> {
    KESTROM_TRY(agent_settings_write(in.edit, engine, journal));
    return flushed_with_completion(
        engine, [&] { return skill_meta_write(engine, journal, in.local_id, in.meta); });
  });
}

Result<void, LibraryError> codex_config_switch_step(EngineState& engine, std::string_view title,
                                                    const CodexConfigSwitch& in) {
  return journaled(engine, title, [&](Journal& journal) -> Result<void, LibraryError> {
    KESTROM_TRY(codex_config_write_with_backup(engine, journal, in.home, in.skill_md, in.wanted));
    return flushed_with_completion(
        engine, [&] { return skill_meta_write(engine, journal, in.local_id, in.meta); });
  });
}

Result<void, LibraryError> codex_config_switches_step(EngineState& engine, std::string_view title,
                                                      const Path& home,
                                                      std::span<const CodexConfigSwitch> inputs) {
  std::vector<CodexSkillSwitch> switches;
  std::vector<SkillMetaWrite> metas;
  for (const CodexConfigSwitch& in : inputs) {
    switches.push_back(CodexSkillSwitch{in.skill_md, in.wanted});
    metas.push_back(SkillMetaWrite{in.local_id, in.meta});
  }
  return journaled(engine, title, [&](Journal& journal) -> Result<void, LibraryError> {
    KESTROM_TRY(codex_config_write_many_with_backup(engine, journal, home, switches));
    return flushed_with_completion(engine,
                                   [&] { return skill_metas_write(engine, journal, metas); });
  });
}

Result<void, LibraryError> claude_availability_step(EngineState& engine, std::string_view title,
                                                    const ClaudeAvailability& in) {
  return journaled(engine, title, [&](Journal& journal) -> Result<void, LibraryError> {
    KESTROM_TRY(claude_link_switch(engine, journal, in));
    if (in.edit) KESTROM_TRY(agent_settings_write(*in.edit, engine, journal));
    KESTROM_TRY(flushed_with_completion(engine, [&] {
      return personal_link_set(engine, journal, in.home, in.local_id, in.target, in.link,
                               link_wanted(in.wanted));
    }));
    return flushed_with_completion(
        engine, [&] { return skill_meta_write(engine, journal, in.local_id, in.meta); });
  });
}

Result<void, LibraryError> claude_availability_many_step(
    EngineState& engine, std::string_view title, const std::optional<AgentSettingsFile>& edit,
    std::span<const ClaudeAvailability> inputs) {
  std::vector<SkillMetaWrite> metas;
  for (const ClaudeAvailability& in : inputs) metas.push_back(SkillMetaWrite{in.local_id, in.meta});
  return journaled(engine, title, [&](Journal& journal) -> Result<void, LibraryError> {
    for (const ClaudeAvailability& in : inputs)
      KESTROM_TRY(claude_link_switch(engine, journal, in));
    if (edit) KESTROM_TRY(agent_settings_write(*edit, engine, journal));
    for (const ClaudeAvailability& in : inputs) {
      KESTROM_TRY(personal_link_set(engine, journal, in.home, in.local_id, in.target, in.link,
                                    link_wanted(in.wanted)));
    }
    return skill_metas_write(engine, journal, metas);
  });
}

}  // namespace kestrom::core
