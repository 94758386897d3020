// Every product constant of kestrom lives here and nowhere else.
#pragma once

#include <string_view>

namespace kestrom::product {

inline constexpr std::string_view kName = "kestrom";
// The hosted service as people read its name.
inline constexpr std::string_view kServiceDisplayName = "Kestrom";
inline constexpr std::string_view kVersion = "0.2.36";
// The target text of this build, reported by --version and doctor.
inline constexpr std::string_view kTarget = "x86_64-unknown-linux-gnu";
// The operating system this build runs on: "macos", "linux" or "windows". The lifecycle code
// chooses its folder rules, service names and service backend from it.
inline constexpr std::string_view kOperatingSystem = "linux";
// The commit this build was made from, as git named it when the build was configured; "unknown"
// for a build from outside a git checkout. Defined in a generated source of its own, so a new
// commit recompiles only that file.
std::string_view build_commit();
// Every build of this line is a preview.
inline constexpr bool kPreview = true;

// The format tag of the command line's JSON envelope.
inline constexpr std::string_view kCliSchema = "kestrom.cli.preview.v0";

// Every pull token begins with this prefix; the command line hides any argument holding it.
inline constexpr std::string_view kPullTokenPrefix = "kestrom_pull_";
static_assert(kPullTokenPrefix.size() == 13);

// The hosted service's web site, and the online guide to the command line.
inline constexpr std::string_view kServiceWebAddress = "kestrom.dev";
// The account page as written for people (no scheme), where pull tokens are made.
inline constexpr std::string_view kAccountPageDisplay = "kestrom.dev/account";
inline constexpr std::string_view kCliGuideUrl = "https://kestrom.dev/docs/cli";
// The groups page as written for people, where a person finds a group to join.
inline constexpr std::string_view kGroupsPageDisplay = "kestrom.dev/groups";
// Where the command line is downloaded, named in the hint for another computer.
inline constexpr std::string_view kDownloadPageUrl = "https://kestrom.dev/download";
// The public skills page that guided setup names for an empty library, and the page of the
// account's connected devices.
inline constexpr std::string_view kPublicSkillsPageUrl = "https://kestrom.dev/skills";
inline constexpr std::string_view kDevicesPageUrl = "https://kestrom.dev/account/devices";
// The author and committer address of every commit an export with git history writes.
inline constexpr std::string_view kExportEmail = "export@noreply.kestrom.dev";

// The hosted service origins a new profile gets without --issuer: "default" and "staging".
inline constexpr std::string_view kProductionServiceOrigin = "https://api.kestrom.dev";
inline constexpr std::string_view kStagingServiceOrigin = "https://staging.api.kestrom.dev";
// Their host names, which `doctor` checks a direct connection to.
inline constexpr std::string_view kProductionServiceHost = "api.kestrom.dev";
inline constexpr std::string_view kStagingServiceHost = "staging.api.kestrom.dev";
static_assert(kProductionServiceOrigin.ends_with(kProductionServiceHost));
static_assert(kStagingServiceOrigin.ends_with(kStagingServiceHost));

// The public OAuth client id this program signs in and refreshes its tokens with.
inline constexpr std::string_view kPublicClientId = "oodctuy-rjeq-gpytvap-w8";

// GitHub's web site: the one host whose addresses a skill's source link keeps.
inline constexpr std::string_view kGitHubWebHost = "github.com";
// GitHub's REST API and its raw-file downloads, the two bases of the GitHub client (https, no
// trailing slash). Only the test hooks of the client replace them.
inline constexpr std::string_view kGitHubApiBase = "https://api.github.com";
inline constexpr std::string_view kGitHubRawBase = "https://raw.githubusercontent.com";

// Host names the agents' parsers need: Claude's web app (named in the Claude plugin texts), and
// the public hosts whose repository addresses Pi reads as owner and repository.
inline constexpr std::string_view kClaudeWebHost = "claude.ai";
inline constexpr std::string_view kBitbucketWebHost = "bitbucket.org";

// The desktop's update manifest (HTTPS only; this build's operating system in the path) and the
// minisign public key its packages are signed with: the Base64 text of the public-key file, a
// comment line and the key line. A release build carries the maker's own key here.
inline constexpr std::string_view kDesktopUpdateManifestUrl =
    "https://releases.kestrom.dev/linux/updater.json";
inline constexpr std::string_view kDesktopUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjA4QTAyMUVDMTkzOUMyNApSV1FrbkpQQkhnS0s4"
    "T2lkREMrQ3lnOTBvbE1Ub2JjNHIxQXRzRDFURVVkMlJaYWJ3L2psb1VqNQo=";
static_assert(kDesktopUpdatePublicKey.size() == 152);

// The desktop's menu entry as installed (share/applications) and as its XDG autostart copy,
// which launch at sign-in writes and `kestrom self uninstall` removes.
inline constexpr std::string_view kDesktopEntryName = "kestrom-desktop.desktop";

}  // namespace kestrom::product
