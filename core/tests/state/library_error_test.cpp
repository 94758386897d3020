/*
 * Checks which kind each library error carries and the text it yields in its three forms: message,
 * display and debug. The first test builds errors through their factories. The second goes through
 * the helpers that wrap SQL, JSON, I/O and stale-skill texts, and the last converts platform
 * errors. The expected strings are spelled out in full or as a fixed prefix, so a change of
 * wording fails here.
 */
#include "kestrom/core/library_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

#include "kestrom/contracts/bundle_error.hpp"

namespace kestrom::core {
namespace {

TEST(LibraryErrorTest, EveryKindDisplaysItsTextThenTheMessage) {
  struct Case {
    LibraryError error;
    LibraryErrorKind kind;
    const char* display;
    const char* debug;
  };
  // Refused displays the same "invalid input: " prefix as Input; only the kind, the debug text and
  // the reason tell the two apart.
  const Case cases[] = {
      {LibraryError::input("bad name"), LibraryErrorKind::Input, "invalid input: bad name",
       "Input(\"bad name\")"},
      {LibraryError::refused(refusal::kGitCheckout, "x"), LibraryErrorKind::Refused,
       "invalid input: x", "Refused(git_checkout, \"x\")"},
      {LibraryError::conflict("moved"), LibraryErrorKind::Conflict, "review is stale: moved",
       "Conflict(\"moved\")"},
      {LibraryError::name_taken("a"), LibraryErrorKind::NameTaken, "name taken: a",
       "NameTaken(\"a\")"},
      {LibraryError::recovery_required("r"), LibraryErrorKind::RecoveryRequired,
       "recovery required: r", "RecoveryRequired(\"r\")"},
      {LibraryError::busy("b"), LibraryErrorKind::Busy, "busy: b", "Busy(\"b\")"},
      {LibraryError::unsupported("u"), LibraryErrorKind::Unsupported, "unsupported: u",
       "Unsupported(\"u\")"},
      {LibraryError::incompatible_state("i"), LibraryErrorKind::IncompatibleState,
       "incompatible state: i", "IncompatibleState(\"i\")"},
      {LibraryError::sign_in("s"), LibraryErrorKind::SignIn, "sign-in required: s",
       "SignIn(\"s\")"},
      {LibraryError::internal("n"), LibraryErrorKind::Internal, "internal error: n",
       "Internal(\"n\")"},
      // An empty message still shows the kind's text and the separator.
      {LibraryError::busy(""), LibraryErrorKind::Busy, "busy: ", "Busy(\"\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    std::ostringstream printed;
    // Streaming gives the debug form, not the display form, so a failed assertion that prints an
    // error shows its kind by name and its message in quotes.
    printed << c.error;
    EXPECT_EQ(printed.str(), c.debug);
  }
  // A refusal's code is read back through reason(); an Input error has none and gives an empty
  // string rather than failing.
  EXPECT_EQ(LibraryError::refused(refusal::kGitCheckout, "x").reason(), "git_checkout");
  EXPECT_EQ(LibraryError::input("x").reason(), "");
}

TEST(LibraryErrorTest, ConversionsKeepTheLowerText) {
  EXPECT_EQ(internal_error_from_sql("no such table: x").display(),
            "internal error: state database: no such table: x");
  EXPECT_EQ(internal_error_from_json("unexpected token at line 1 column 2").display(),
            "internal error: unexpected token at line 1 column 2");
  // The expected words are the C library's own text for ENOENT, passed through with only the
  // kind's prefix in front.
  EXPECT_EQ(
      input_error_from_io(std::make_error_code(std::errc::no_such_file_or_directory).message())
          .display(),
      "invalid input: No such file or directory");
  EXPECT_EQ(stale_error_skill_moved("gone").display(),
            "review is stale: the skill moved or was removed: gone");
  EXPECT_EQ(stale_error_skill_moved("gone").kind(), LibraryErrorKind::Conflict);
}

}  // namespace
}  // namespace kestrom::core

namespace kestrom::core {
namespace {

// The kind depends on the platform error's variant, not on the errno inside it.
TEST(LibraryErrorTest, PlatformErrorsMapByVariantAndKeepTheirText) {
  using platform::Cause;
  using platform::PlatformError;
  struct Case {
    PlatformError error;
    LibraryErrorKind kind;
  };
  const Case cases[] = {
      {PlatformError::io("open", "a/b", Cause::os(ENOENT)), LibraryErrorKind::Internal},
      {PlatformError::in_use("rename", "a", Cause::os(EBUSY)), LibraryErrorKind::Busy},
      {PlatformError::unsafe("a link on the way"), LibraryErrorKind::Input},
      {PlatformError::unsupported("nfs"), LibraryErrorKind::Unsupported},
      {PlatformError::cross_volume("a and b"), LibraryErrorKind::Internal},
      {PlatformError::bundle(contracts::BundleError::wrong_format()), LibraryErrorKind::Input},
  };
  for (const Case& c : cases) {
    const LibraryError converted = library_error_from_platform(c.error);
    EXPECT_EQ(converted.kind(), c.kind) << c.error.message();
    // The message is carried over unchanged. The kind's prefix is added by display(), so it must
    // not already be in the message.
    EXPECT_EQ(converted.message(), c.error.message());
  }
  // rfind with position 0 matches only at the start, which leaves the system's own text after the
  // last colon unchecked.
  EXPECT_EQ(library_error_from_platform(PlatformError::in_use("rename", "a", Cause::os(EBUSY)))
                .display()
                .rfind("busy: rename a is in use: ", 0),
            0u);
}

}  // namespace
}  // namespace kestrom::core
