// The build as installed: `cmake --install` into a fresh prefix places both programs, the menu
// entry (clean under desktop-file-validate, naming the installed program) and its icon, and
// launch at sign-in, finding that entry through XDG_DATA_DIRS, turns on and off through the
// desktop's own command.
#include <gtest/gtest.h>

#include <future>

#include "core/commands.hpp"
#include "desktop_test_support.hpp"

namespace kestrom::desktop {
namespace {

using namespace testing;

const std::vector<std::string> kToolEnvironment = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                                   "LC_ALL=C.UTF-8"};

// The width and height a PNG's header gives.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& path) {
  const std::string bytes = read_text(path);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

CommandResult command_run(AppContext& context, std::string name, std::string arguments) {
  std::promise<CommandResult> answer;
  auto parsed = json_parse(arguments);
  if (!parsed) return unexpected(parsed.error());
  if (!desktop_invoke_handler(
          context, Invocation{std::move(name), std::move(*parsed),
                              [&](CommandResult r) { answer.set_value(std::move(r)); }})) {
    return unexpected(std::string("not handled"));
  }
  return answer.get_future().get();
}

TEST(Install, ThePrefixHoldsTheProgramsEntryAndIconAndLaunchAtSignInFindsIt) {
#ifndef KESTROM_INSTALL_FROM
  GTEST_SKIP() << "the sanitizer builds install nothing: their programs are not the product";
#else
  TestFolder folder;
  const fs::path prefix = folder / "prefix";
  const ProgramRun install =
      program_run({KESTROM_CMAKE, "--install", KESTROM_INSTALL_FROM, "--prefix", prefix.string()},
                  kToolEnvironment, 120s);
  ASSERT_EQ(install.status, 0) << install.output;

  for (const char* program : {"bin/kestrom", "bin/kestrom-desktop"}) {
    EXPECT_EQ(fs::status(prefix / program).permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec)
        << program;
  }
  // The installed programs run from where they were put.
  for (const char* program : {"bin/kestrom", "bin/kestrom-desktop"}) {
    const ProgramRun version = program_run({(prefix / program).string(), "--version"}, {});
    EXPECT_EQ(version.status, 0) << program << " " << version.output;
  }
  const fs::path entry = prefix / "share/applications/kestrom-desktop.desktop";
  const std::string entry_text = read_text(entry);
  EXPECT_NE(entry_text.find("\nExec=" + (prefix / "bin/kestrom-desktop").string() + "\n"),
            std::string::npos)
      << entry_text;
  EXPECT_NE(entry_text.find("\nIcon=kestrom-desktop\n"), std::string::npos) << entry_text;
  const ProgramRun validate =
      program_run({"desktop-file-validate", entry.string()}, kToolEnvironment);
  EXPECT_EQ(validate.status, 0) << validate.output;
  EXPECT_EQ(validate.output, "");
  const fs::path icons = prefix / "share/icons/hicolor";
  EXPECT_NE(read_text(icons / "scalable/apps/kestrom-desktop.svg").find("<svg"), std::string::npos);
  EXPECT_EQ(png_size(icons / "48x48/apps/kestrom-desktop.png"), std::pair(48u, 48u));
  EXPECT_EQ(png_size(icons / "256x256/apps/kestrom-desktop.png"), std::pair(256u, 256u));

  // The entry found in the second system data folder, past one that is relative (ignored) and
  // one that has none; the person's own data folder has none either.
  folder.variables()["XDG_DATA_DIRS"] =
      "share:" + (folder / "empty-share").string() + ":" + (prefix / "share").string();
  AppState state;
  state_init(state, folder);
  RecordingApp app;
  AppContext context{state, app};
  const fs::path autostart = folder / "home/.config/autostart/kestrom-desktop.desktop";
  const auto on = command_run(context, "set_launch_at_signin", R"({"enabled":true})");
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, R"({"available":true,"installed":true,"ownedByThisApp":true,"running":true,)"
                 R"("otherOwner":null})");
  EXPECT_EQ(read_text(autostart), entry_text);
  const auto off = command_run(context, "set_launch_at_signin", R"({"enabled":false})");
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(*off, R"({"available":true,"installed":false,"ownedByThisApp":false,"running":false,)"
                  R"("otherOwner":null})");
  EXPECT_FALSE(fs::exists(autostart));
#endif
}

}  // namespace
}  // namespace kestrom::desktop
