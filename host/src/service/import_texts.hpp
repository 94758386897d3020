// The fixed texts of the import and update reviews and of their application: the folder import,
// the GitHub import's apply, the hosted import's apply, the update review and its apply.
#pragma once

#include <string_view>

namespace kestrom::host::import_texts {

// Codes (the handlers' shared ones are in service/texts.hpp).
inline constexpr std::string_view kNameTakenCode = "name_taken";
inline constexpr std::string_view kNotFoundCode = "not_found";
inline constexpr std::string_view kUntrackedCode = "untracked";
// Answered when this host lacks the part that a method needs, such as the public catalogue or the
// group personal copies.
inline constexpr std::string_view kUnsupportedCode = "unsupported";

// The folder import review and the imports' SKILL.md check.
inline constexpr std::string_view kGroupCollectionFolder =
    "this folder is part of a group collection; make a personal copy with "
    "review.groupPersonalCopy";
// The texts with named placeholders are formatted through fmt::runtime, so the compiler does not
// check them. A placeholder renamed here without its fmt::arg throws when the error is built.
inline constexpr std::string_view kInSharedLibrary =
    "{path} is already in the shared library; it needs no import";
// With the path "/work/a" and the error "denied" this reads "/work/a: denied".
inline constexpr std::string_view kFolderUnreadable = "{path}: {error}";
// Reached only when no usable "name" was given and the folder's path yields none either, as for
// "/".
inline constexpr std::string_view kNameRequired = "name is required";
// For a name that was given, or taken from the folder, but whose slug is empty.
inline constexpr std::string_view kNameNeedsLetters = "enter a name containing letters or numbers";
inline constexpr std::string_view kNoSkillMd = "the folder has no SKILL.md";
inline constexpr std::string_view kSkillMdNotUtf8 = "SKILL.md is not UTF-8 text";
// {name} is the slug for a folder import, but the name exactly as given for a hosted import.
inline constexpr std::string_view kNameTaken = "{name} already exists; choose another name";
// Spells out the parameter that kConfirmSensitiveKey holds; the two must change together, or the
// person is told to send a key that is not read.
inline constexpr std::string_view kSensitiveConfirm =
    "This folder holds what looks like a key, a password or personal data (see the review's "
    "findings); apply again with confirmSensitive true to import it anyway.";
inline constexpr std::string_view kConfirmSensitiveKey = "confirmSensitive";

// The hosted import.
inline constexpr std::string_view kPublicSkillSource = "kestrom public skill";
// Goes into "warnings" of a successful answer, so it has to say first that the skill is installed.
// kProvenanceLog takes the same {error} to the log.
inline constexpr std::string_view kProvenanceNotRecorded =
    "The skill was installed, but where it came from could not be recorded: {error}";
inline constexpr std::string_view kProvenanceLog = "hosted import provenance not recorded: {error}";

// Not an error of the inspection itself: it answers a confirmation that came back empty.
inline constexpr std::string_view kFinishInspection = "finish the inspection first";
// Covers ".", "..", either kind of slash, and whatever else validate_destination_name refuses.
inline constexpr std::string_view kPlainFolderName = "the folder name must be a single plain name";
inline constexpr std::string_view kCatalogueUnavailable =
    "the public catalogue is not available in this host";

// Group personal copies.
inline constexpr std::string_view kGroupCopiesUnavailable =
    "group personal copies are not available in this host yet";

// The update review and its application.
inline constexpr std::string_view kNoSkill = "no skill {id}";
inline constexpr std::string_view kUpdateManaged =
    "update managed skills through their owner, or make a personal copy";
inline constexpr std::string_view kReasonManaged = "managed";
inline constexpr std::string_view kReasonNoSource = "no_source";
inline constexpr std::string_view kNoIdentity = "no identity";
inline constexpr std::string_view kUntracked =
    "This skill has no tracked upstream. Enter its source in Review Upstream Changes.";
inline constexpr std::string_view kNotAFolder = "{path} is not a folder";
inline constexpr std::string_view kPluginNotInstalled =
    "The source plugin is not installed. Choose a source in Review Upstream Changes.";
inline constexpr std::string_view kPluginAmbiguous =
    "More than one installed version of the source plugin was found; choose a source.";
inline constexpr std::string_view kTrackedInvalid = "the tracked folder or ref is not valid";
inline constexpr std::string_view kGitHubUnavailable = "GitHub is not available in this host";
// Stored as "kind" in the provenance of an imported folder, so skills imported earlier keep the
// old spelling if this one changes.
inline constexpr std::string_view kSourceKindFolder = "folder";
inline constexpr std::string_view kSourceKindGitHub = "github";
inline constexpr std::string_view kSourceKindPlugin = "plugin";
// Taken literally: the braces are part of the text, not placeholders.
inline constexpr std::string_view kMergedForm = "merged files are {text} or {base64}";
// For base64 that does not decode with its padding; an entry of the wrong shape gets kMergedForm.
inline constexpr std::string_view kMergedBase64 = "merged base64 is not valid";
// Given only for a path without any slash. "other/a.md" has one, so it gets the answer that the
// review has no such file.
inline constexpr std::string_view kUpdateSides = "use local/<path>, upstream/<path> or base/<path>";

}  // namespace kestrom::host::import_texts
