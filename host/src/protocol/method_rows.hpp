// One row per host method, holding every fact of it. The welcome's method names, the router's
// claim before library work, the library preamble, the status.changed domains, the rescan after
// library work, the handling of secrets and the replies in parts are all read from these rows.
//
// Adding a method:
//  1. Add its row to kMethodRows, in the order the welcome announces them. Its columns:
//     - Handler: Host when the intake or the router answers it, Engine when an arm of the
//       dispatcher does;
//     - Library: None, Claim (library work: the claim is refreshed first) or ClaimAndPreamble
//       (also the "library." checks of project and scope);
//     - Announce: the domain the dispatcher's status.changed names after a successful arm;
//     - Domains: the status.changed domains the intake names after any successful answer;
//     - Rescan: whether the library watcher rescans after it, succeeded or not;
//     - Secret: whether its parameters or answer hold a passphrase or token;
//     - Parts: the lists of its answer that may go out in parts.
//  2. For an Engine row, write the arm in service/, declare it in service/engine_handlers.hpp
//     and pair it with its name in dispatch.cpp's kArms (the dispatcher lives in a library of its
//     own, so the arm cannot stand in this row); a compile-time check there refuses an arm
//     without an Engine row and an Engine row without an arm.
//     For a Host row, pair its router arm with its name in server/router.cpp's kRouterArms,
//     checked the same way.
//  3. Test it in host/tests/.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace kestrom::host::methods {

// The name's prefix does not settle this column: service.availability is Host but service.stop is
// Engine, and review.importGitHub is Host but review.importFolder is Engine. Read the row, not the
// name. Moving a method from one side to the other means moving its arm as well, since each side's
// table is checked against these rows.
enum class Handler {
  Host,    // the intake or the router
  Engine,  // an arm of the dispatcher
};
// The "library." prefix alone does not bring the preamble: library.scan and library.adopt take
// Claim only, while library.list and library.read take ClaimAndPreamble. Every row that asks for a
// rescan also claims the library, so a new row with Rescan::Yes and Library::None would be the
// first of its kind.
enum class Library { None, Claim, ClaimAndPreamble };
// Holds one domain at most, and has no value for groups or hosted. Rows that touch those name them
// in the domains column instead. The two columns are independent: sync.include announces Sync here
// and lists library there, so a success concerns both. Every Host row says Nothing, because it is
// the dispatcher that reads this column.
enum class Announce { Nothing, Sync, Library };
// The rescan follows a failure too, since a method may have changed files before it failed. As a
// guide, library.save and sync.resolve say Yes, while library.read and sync.history say No. Not
// every read says No, though: groups.memberships and hosted.mine ask for the rescan as well.
enum class Rescan { No, Yes };
enum class Secret { No, Yes };

using Names = std::span<const std::string_view>;

// Rows are filled by position, so the order of these fields is the order of the columns in
// kMethodRows. A column left off the end would compile and quietly take its zero value, such as
// Secret::No or an empty list, so write all of them out. The row owns nothing: its name and its
// lists are views, and what they point at must last as long as the program, as literals and the
// constants below do.
struct MethodRow {
  // Compared byte for byte, so case counts: library.readFile and library.readfile would be two
  // methods. It must be unique, which method_names_unique checks.
  std::string_view name;
  Handler handler;
  Library library;
  // For an Engine arm that succeeded. Where more than one domain has to be named, the others go in
  // domains.
  Announce announce;
  // May hold several domains, or none. Unlike announce it also works for Host rows, because the
  // intake reads it after any successful answer, whoever gave it.
  Names domains;
  Rescan rescan;
  Secret secret;
  // Names the lists by their place in the answer. A list renamed or moved in the answer must be
  // renamed here too, as nothing in this header ties the two together. Empty means that no list of
  // the answer may be split.
  Names parts;
};

// A span needs something to view even when it is empty, and this array of no elements serves for
// that. The two names below have the same value and differ only so that a row says which column is
// being left empty.
inline constexpr std::array<std::string_view, 0> kNone{};
inline constexpr Names kNoDomains = kNone;
inline constexpr Names kNoLists = kNone;
// The arrays are named constants because a span does not keep its elements alive: one made from a
// temporary list inside a row would be left pointing at nothing. The explicit std::string_view
// matters too, since from bare literals the array would be deduced to hold const char pointers,
// and that does not convert to Names.
inline constexpr std::array kLibraryDomain = {std::string_view("library")};
inline constexpr std::array kSyncDomain = {std::string_view("sync")};
inline constexpr std::array kHostedDomain = {std::string_view("hosted")};
inline constexpr std::array kGroupsDomain = {std::string_view("groups")};
inline constexpr std::array kGroupsLibraryDomains = {std::string_view("groups"),
                                                     std::string_view("library")};
// The short names the rows use. Each is a view of the array above it, so adding a domain to an
// array changes every row that uses its view.
inline constexpr Names kLibrary = kLibraryDomain;
inline constexpr Names kSync = kSyncDomain;
inline constexpr Names kHosted = kHostedDomain;
inline constexpr Names kGroups = kGroupsDomain;
inline constexpr Names kGroupsLibrary = kGroupsLibraryDomains;

// The lists a reply may send in parts; "a.b" names member b of member a.
inline constexpr std::array kStatusSnapshotListNames = {
    std::string_view("sync.skills"), std::string_view("sync.cloud"),
    std::string_view("sync.pending"), std::string_view("sync.retained")};
// Three of these lists stand at the top of the answer, and "discovery.issues" is one level down,
// the member issues of the member discovery.
inline constexpr std::array kLibraryListListNames = {
    std::string_view("texts"), std::string_view("skills"), std::string_view("warnings"),
    std::string_view("discovery.issues")};
// Shared by status.snapshot and sync.once, so a list added here may be split in the replies of
// both.
inline constexpr Names kStatusSnapshotLists = kStatusSnapshotListNames;
// Used by library.list alone.
inline constexpr Names kLibraryListLists = kLibraryListListNames;

// clang-format off
inline constexpr MethodRow kMethodRows[] = {
    {"events.subscribe", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"status.snapshot", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kStatusSnapshotLists},
    {"runtime.status", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"runtime.handover.begin", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"runtime.handover.cancel", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"runtime.handover.finish", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"service.availability", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"service.stop", Handler::Engine, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"scheduler.set", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"settings.get", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"settings.set", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"auth.status", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"devices.list", Handler::Engine, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"devices.revoke", Handler::Engine, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"devices.delete", Handler::Engine, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"auth.login.begin", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"auth.login.wait", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"auth.login.cancel", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"auth.upgrade.begin", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"auth.logout", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"installation.freshReview", Handler::Host, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"installation.freshStart", Handler::Host, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"installation.resetReview", Handler::Host, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"installation.reset", Handler::Host, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"vault.select", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::Yes, kNoLists},
    {"vault.reset", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::Yes, kNoLists},
    {"vault.unlock", Handler::Host, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::Yes, kNoLists},
    {"roots.add", Handler::Engine, Library::Claim, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"roots.list", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"review.rootRebind", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"library.scan", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"library.adopt", Handler::Engine, Library::Claim, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"library.list", Handler::Engine, Library::ClaimAndPreamble, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kLibraryListLists},
    {"library.read", Handler::Engine, Library::ClaimAndPreamble, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"library.readFile", Handler::Engine, Library::ClaimAndPreamble, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"library.save", Handler::Engine, Library::ClaimAndPreamble, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"library.saveFile", Handler::Engine, Library::ClaimAndPreamble, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"library.revisions", Handler::Engine, Library::ClaimAndPreamble, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"library.revision.read", Handler::Engine, Library::ClaimAndPreamble, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"library.create", Handler::Engine, Library::ClaimAndPreamble, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"library.duplicate", Handler::Engine, Library::ClaimAndPreamble, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"library.rename", Handler::Engine, Library::ClaimAndPreamble, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"library.remove", Handler::Engine, Library::ClaimAndPreamble, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"library.removed", Handler::Engine, Library::ClaimAndPreamble, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"library.restore", Handler::Engine, Library::ClaimAndPreamble, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"library.agents.set", Handler::Engine, Library::ClaimAndPreamble, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    // Its arm asks for the rescan itself, unless the snapshot took in the switch's own change.
    {"library.agent.set", Handler::Engine, Library::ClaimAndPreamble, Announce::Library, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"library.agent.setAll", Handler::Engine, Library::ClaimAndPreamble, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"library.active.set", Handler::Engine, Library::ClaimAndPreamble, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"library.materialize", Handler::Engine, Library::ClaimAndPreamble, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"library.move", Handler::Engine, Library::ClaimAndPreamble, Announce::Library, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"library.setupHealth", Handler::Engine, Library::ClaimAndPreamble, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"library.discovery", Handler::Engine, Library::ClaimAndPreamble, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"review.setupRepair", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"review.importFolder", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"review.importGitHub", Handler::Host, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"review.update", Handler::Host, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"review.sharedSkillLink", Handler::Host, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"github.token.status", Handler::Engine, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"github.token.set", Handler::Engine, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::Yes, kNoLists},
    {"github.token.clear", Handler::Engine, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"sync.removeLocal", Handler::Engine, Library::Claim, Announce::Sync, kLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"recovery.list", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"review.edit", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"groups.memberships", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"groups.directory", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"groups.group", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"groups.status", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"groups.stopLocally", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"review.groupPersonalCopy", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"groups.follows", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"groups.follow", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.unfollow", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.follow.agents.set", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.follow.active.set", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.agents.set", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.active.set", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.follow.stop", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.follow.include", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.operations.retain", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.follow.keep", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.follow.remove", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.move", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.copy", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.delete", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.share", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.history", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.revision.read", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.revision.remove", Handler::Engine, Library::Claim, Announce::Nothing, kGroups, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.compare", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.restore", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.conflicts", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.resolve", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"groups.skill.discard", Handler::Engine, Library::Claim, Announce::Nothing, kGroupsLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.source", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.draft.get", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.draft.save", Handler::Engine, Library::Claim, Announce::Nothing, kHosted, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.review", Handler::Engine, Library::Claim, Announce::Nothing, kHosted, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.publish", Handler::Engine, Library::Claim, Announce::Nothing, kHosted, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.withdraw", Handler::Engine, Library::Claim, Announce::Nothing, kHosted, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.operations", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.resolve", Handler::Engine, Library::Claim, Announce::Nothing, kHosted, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.retry", Handler::Engine, Library::Claim, Announce::Nothing, kHosted, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.settle", Handler::Engine, Library::Claim, Announce::Nothing, kHosted, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.mine", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.address", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.visibility", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"hosted.makePrivate", Handler::Engine, Library::Claim, Announce::Nothing, kHosted, Rescan::Yes, Secret::No, kNoLists},
    {"public.discover", Handler::Engine, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"public.current", Handler::Engine, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"public.inspect", Handler::Engine, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"public.inspect.read", Handler::Engine, Library::None, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"review.hostedImport", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"recovery.run", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"recovery.keepCurrent", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    // A run answers with the status snapshot, whose lists outgrow one frame past about 1,150
    // synced skills: its reply comes in parts as the snapshot's does.
    {"sync.once", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kStatusSnapshotLists},
    {"sync.pause", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"sync.resume", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"sync.history", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"sync.compare", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"sync.export", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"sync.conflicts", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"sync.resolve", Handler::Engine, Library::Claim, Announce::Sync, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"sync.restore", Handler::Engine, Library::Claim, Announce::Sync, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"sync.rename", Handler::Engine, Library::Claim, Announce::Sync, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"sync.delete", Handler::Engine, Library::Claim, Announce::Sync, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"sync.discard", Handler::Engine, Library::Claim, Announce::Sync, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"sync.useSyncedVersion", Handler::Engine, Library::Claim, Announce::Sync, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"sync.stop", Handler::Engine, Library::Claim, Announce::Sync, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"sync.include", Handler::Engine, Library::Claim, Announce::Sync, kLibrary, Rescan::Yes, Secret::No, kNoLists},
    {"sync.approveBinding", Handler::Engine, Library::Claim, Announce::Sync, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"sync.reconcile", Handler::Engine, Library::Claim, Announce::Sync, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"sync.retain", Handler::Engine, Library::Claim, Announce::Sync, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"sync.revision.read", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::No, Secret::No, kNoLists},
    {"sync.revision.remove", Handler::Engine, Library::Claim, Announce::Sync, kSync, Rescan::Yes, Secret::No, kNoLists},
    {"review.conflict", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"review.enroll", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"review.install", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"review.recoveryCopy", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"review.deviceRecovery", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"review.read", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},
    {"operation.apply", Handler::Engine, Library::Claim, Announce::Nothing, kNoDomains, Rescan::Yes, Secret::No, kNoLists},

};
// clang-format on

inline constexpr std::size_t kMethodCount = std::size(kMethodRows);

// The names as the welcome announces them.
inline constexpr auto kMethodNames = [] {
  // Built by the compiler from the rows, so there is no second list to keep in step. Name i
  // belongs to row i, and moving a row therefore moves its place in the welcome. Lookups do not
  // depend on that order, because method_row searches an index sorted by name.
  std::array<std::string_view, kMethodCount> names{};
  for (std::size_t i = 0; i < kMethodCount; ++i) names[i] = kMethodRows[i].name;
  return names;
}();

// A plain walk over the rows, usable in compile-time checks, which method_row is not because its
// body lives in the source file. While the program runs, prefer method_row, which needs only a
// binary search. The pointer refers to the table itself, so it stays valid for the whole run and
// must not be freed. An unknown or empty name gives null.
constexpr const MethodRow* method_row_find(std::string_view name) {
  for (const auto& row : kMethodRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Counts the rows of one side. As Handler has two values, the counts for Host and Engine add up to
// kMethodCount.
constexpr std::size_t method_rows_handled_by(Handler handler) {
  std::size_t count = 0;
  for (const auto& row : kMethodRows) count += row.handler == handler ? 1 : 0;
  return count;
}

// Compares each pair of names once: four rows would take 3 + 2 + 1 = 6 comparisons. The number
// grows with the square of the table, but the assertion below makes the compiler do this work, not
// the running host.
constexpr bool method_names_unique() {
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    // Starts one past i. Starting at i would compare a row with itself and report every table as
    // having a duplicate.
    for (std::size_t j = i + 1; j < kMethodCount; ++j) {
      if (kMethodRows[i].name == kMethodRows[j].name) return false;
    }
  }
  return true;
}
// Stops the build on a repeated name. Without it the second row would be dead: both lookups return
// the first row of a name, so the later row's columns would be ignored without a sign, while the
// welcome announced the name twice.
static_assert(method_names_unique(), "each method has one row");

// The methods that run while a handover or an engine switch holds library work back: the
// runtime's own ("runtime." rows), and these, each of which must name a row.
inline constexpr std::array kAdmissionExemptNames = {
    std::string_view("auth.status"), std::string_view("service.stop"),
    std::string_view("scheduler.set"), std::string_view("service.availability")};
// The dot is part of the prefix, so a name that merely begins with the word runtime does not
// match.
inline constexpr std::string_view kRuntimePrefix = "runtime.";

constexpr bool admission_exempt(const MethodRow& row) {
  // The prefix has 8 characters and the name must be longer, so "runtime." with nothing after it
  // does not count. Any row added under this prefix becomes exempt with no further step, so give a
  // method such a name only if it may run during a handover.
  if (row.name.size() > kRuntimePrefix.size() && row.name.starts_with(kRuntimePrefix)) return true;
  // These match on the whole name and do not cover a family: auth.status is exempt,
  // auth.login.begin is not.
  for (const auto name : kAdmissionExemptNames) {
    if (row.name == name) return true;
  }
  return false;
}

// Checks the list against the table with method_row_find, the lookup the compiler can run. The
// "runtime." rows need no such check, since they are recognised from their own names.
constexpr bool admission_exempt_names_are_rows() {
  for (const auto name : kAdmissionExemptNames) {
    if (method_row_find(name) == nullptr) return false;
  }
  return true;
}
// Guards against a rename. If a row's name changed and the list kept the old one, the entry would
// match nothing, and the method would lose its exemption and be refused during a handover. With
// this the build stops until both agree.
static_assert(admission_exempt_names_are_rows(), "each method exempt from admission has a row");

// The row of an announced method, or null (indexed: every request asks).
const MethodRow* method_row(std::string_view name);

}  // namespace kestrom::host::methods
