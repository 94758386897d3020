/*
 * Pins down the wording and kind of platform errors. One test splits relative paths into
 * components or has them refused with the path quoted; the other builds an error of each variant
 * and compares its whole text. The errors come from errno values and named causes given directly,
 * so no file is created.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "kestrom/platform/error.hpp"
#include "kestrom/platform/relative_path.hpp"
#include "posix/internal.hpp"

namespace kestrom::platform {
namespace {

TEST(RelativePath, RefusesEveryBadComponentWithTheQuotedPath) {
  // The length 3 on the last entry matters: built from the bare literal, the string would end at
  // the NUL and become "a", which is a valid path.
  const std::string refused[] = {"/a", "a/",     "a//b", ".",   "a/./b",
                                 "..", "a/../b", "a\\b", "a:b", std::string("a\0b", 3)};
  for (const std::string& path : refused) {
    auto parsed = relative_path_components(path);
    ASSERT_FALSE(parsed) << path;
    EXPECT_EQ(parsed.error().kind(), PlatformErrorKind::Unsafe);
    EXPECT_EQ(parsed.error().message(),
              "unsafe filesystem state: invalid relative path " + quoted_text(path));
  }
  // The quoting doubles the backslash, and text() lacks the "unsafe filesystem state: " prefix
  // that message() puts in front.
  EXPECT_EQ(relative_path_components("a\\b").error().text(), "invalid relative path \"a\\\\b\"");
  EXPECT_EQ(quoted_text("q\"\t\n\r\x01"), "\"q\\\"\\t\\n\\r\\u{1}\"");
  // U+0000 is shown as the Unicode escape, like every other control character.
  EXPECT_EQ(quoted_text(std::string("a\0b", 3)), "\"a\\u{0}b\"");

  // Only components that are exactly "." or ".." are refused, so "..." and "a.b" pass as ordinary
  // names.
  auto ok = relative_path_components("x/.../a.b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"x", "...", "a.b"}));
  // An empty path is no error here: it gives zero components.
  EXPECT_TRUE(relative_path_components("")->empty());
}

TEST(PlatformError, MessagesOfEveryVariant) {
  EXPECT_EQ(PlatformError::io("remove", "a/b", Cause::os(ENOENT)).message(),
            "remove a/b: No such file or directory (os error 2)");
  // from_cause picks the kind from the errno: EBUSY and ETXTBSY become InUse, while EACCES stays
  // Io.
  EXPECT_EQ(PlatformError::from_cause("remove", "a", Cause::os(EBUSY)).message(),
            "remove a is in use: Device or resource busy (os error 16)");
  EXPECT_EQ(PlatformError::from_cause("remove", "a", Cause::os(EACCES)).kind(),
            PlatformErrorKind::Io);
  EXPECT_EQ(PlatformError::from_cause("rename", "a", Cause::os(ETXTBSY)).kind(),
            PlatformErrorKind::InUse);
  EXPECT_EQ(PlatformError::io("create", "x", Cause::already_exists()).message(),
            "create x: entity already exists");
  EXPECT_EQ(PlatformError::io("open", "x", Cause::name_too_long()).message(),
            "open x: name too long");
  EXPECT_EQ(PlatformError::unsafe("a is a symbolic link").message(),
            "unsafe filesystem state: a is a symbolic link");
  EXPECT_EQ(PlatformError::unsupported("a exceeds its size limit").message(),
            "unsupported: a exceeds its size limit");
  EXPECT_EQ(PlatformError::cross_volume("a -> b").message(), "a -> b are on different volumes");
  // A whole error can serve as the cause of another. Its full message, prefix included, follows
  // the outer operation and path; the outer path is empty here, hence "remove : ".
  auto nested = detail::platform_error_into_cause(PlatformError::unsafe("empty relative path"));
  EXPECT_EQ(PlatformError::io("remove", "", nested).message(),
            "remove : unsafe filesystem state: empty relative path");
  EXPECT_TRUE(PlatformError::io("stat", "a", Cause::os(ENOENT)).is_not_found());
}

}  // namespace
}  // namespace kestrom::platform
