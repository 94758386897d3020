// The asset scheme's answers over the table the build embedded, and over small tables of the
// test's own; the bridge's messages.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/texts.hpp"
#include "shell_test_support.hpp"

namespace kestrom::desktop::shell {
namespace {

// Held as a std::string so that the tests can append paths to it with + and compare it with header
// values.
const std::string kOrigin(config::kAppOrigin);

// Builds a hash source as a policy spells it: the digest in padded base64 after sha256-, with the
// single quotes as part of the text.
std::string sha256_source_of(std::string_view bytes) {
  // The buffer has room for the largest digest; EVP_Digest sets size to the 32 bytes SHA-256
  // writes, and only those are encoded.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return "'sha256-" +
         testing::base64_of(std::string_view(reinterpret_cast<const char*>(digest), size)) + "'";
}

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string, not an
// error, so it shows up as a body that differs.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The key of the one script the page loads, read from the page itself.
std::string page_script_key() {
  const std::string page = *asset_lookup(embedded_asset_table(), "/index.html");
  // The search for src starts at the first script tag, so a src of an earlier element is not
  // taken. The 5 steps over src=" itself: from src="/assets/a.js" the key is /assets/a.js.
  const auto at = page.find("src=\"", page.find("<script")) + 5;
  return page.substr(at, page.find('"', at) - at);
}

// An unknown path is answered with the page and status 200, not with 404, so the body and the
// policy have to be compared as well as the status.
TEST(Assets, ThePageIsServedWithItsPolicyForEveryPathWithoutAnAsset) {
  const auto& table = embedded_asset_table();
  const std::string script = *asset_lookup(table, page_script_key());
  const std::string hash = sha256_source_of(script);
  // 32 digest bytes make 44 base64 characters; with the 8 of 'sha256- and the closing quote that
  // is 53. An empty or cut digest stops the test here.
  ASSERT_EQ(hash.size(), 53u);
  // The list covers the bare origin, the root, the page by name, a missing asset, an unknown
  // folder, a query with a fragment, and escapes that decode to bytes that are not UTF-8.
  for (const std::string& uri :
       std::vector<std::string>{kOrigin, kOrigin + "/", kOrigin + "/index.html",
                                kOrigin + "/assets/missing.js", kOrigin + "/nothing/here/",
                                kOrigin + "/index.html?preview=1#top", kOrigin + "/%ff%fe"}) {
    const AssetResponse response =
        asset_response(table, uri, kOrigin, config::kContentSecurityPolicy);
    EXPECT_EQ(response.status, 200) << uri;
    EXPECT_EQ(response.header("Content-Type"), "text/html") << uri;
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(response.body, read_file(std::filesystem::path(KESTROM_WEB_DIST) / "index.html"));
    const std::string policy = response.header("Content-Security-Policy");
    // Each directive is searched for by itself, so their order in the policy is left open. The
    // hash must follow 'self' directly in script-src.
    for (const std::string& directive : std::vector<std::string>{
             "default-src 'self'", "img-src 'self' data:", "style-src 'self' 'unsafe-inline'",
             "font-src 'self' data:", "script-src 'self' " + hash}) {
      EXPECT_NE(policy.find(directive), std::string::npos) << uri << ": " << policy;
    }
  }
  // The hash is over the bytes the page receives, never over the stored stream.
  const auto stored =
      std::find_if(table.assets.begin(), table.assets.end(),
                   [&](const EmbeddedAsset& a) { return a.key == page_script_key(); });
  // Has to stop the test on failure, as the next check reads through the iterator.
  ASSERT_NE(stored, table.assets.end());
  EXPECT_NE(sha256_source_of(std::string_view(reinterpret_cast<const char*>(stored->stored),
                                              stored->stored_size)),
            hash);
  // One hash for the page's one script: a second would mean the policy allows something the page
  // does not load.
  EXPECT_EQ(page_hashes(table, "/index.html").size(), 1u);
}

TEST(Assets, ScriptsStylesFontsAndMarksKeepTheirTypesAndCarryNoPolicy) {
  const auto& table = embedded_asset_table();
  const std::pair<std::string_view, std::string_view> types[] = {
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".woff2", "application/font-woff"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"}};
  // The keys view string literals, so they outlive the loop. Reading an extension that was not met
  // creates a count of 0, which then fails the check below with its name.
  std::map<std::string_view, int> seen;
  std::string mark_key;
  for (const EmbeddedAsset& asset : table.assets) {
    for (const auto& [extension, type] : types) {
      if (!asset.key.ends_with(extension)) continue;
      ++seen[extension];
      // The first SVG key is kept for the escaped lookup at the end of the test.
      if (extension == ".svg" && mark_key.empty()) mark_key = std::string(asset.key);
      // With a trailing slash too: one is removed before the lookup.
      for (const std::string& uri :
           {kOrigin + std::string(asset.key), kOrigin + std::string(asset.key) + "/"}) {
        const AssetResponse response =
            asset_response(table, uri, kOrigin, config::kContentSecurityPolicy);
        EXPECT_EQ(response.status, 200) << uri;
        EXPECT_EQ(response.header("Content-Type"), type) << uri;
        // The policy is handed to the call all the same; an empty header shows that it is given
        // out with the page and not with assets.
        EXPECT_EQ(response.header("Content-Security-Policy"), "") << uri;
      }
    }
  }
  // The page's script and style sheet, its fonts and its marks (SVG; PNG marks are optional)
  // are all in the table.
  for (const auto* extension : {".js", ".css", ".woff2", ".svg"}) {
    EXPECT_GT(seen[extension], 0) << extension;
  }
  // The slash after "assets" spelled %2F decodes to the mark's key.
  ASSERT_TRUE(mark_key.starts_with("/assets/"));
  // substr(8) drops "/assets/", so /assets/mark.svg is asked for as /assets%2Fmark.svg.
  const AssetResponse escaped = asset_response(table, kOrigin + "/assets%2F" + mark_key.substr(8),
                                               kOrigin, config::kContentSecurityPolicy);
  EXPECT_EQ(escaped.status, 200);
  EXPECT_EQ(escaped.header("Content-Type"), "image/svg+xml");
  // The status alone would prove little, since the page answers unknown paths with 200 too. The
  // type and the body show that the mark itself was found.
  EXPECT_EQ(escaped.body, *asset_lookup(table, mark_key));
}

// Compresses bytes into the form in which the table stores its assets, so that a test can build
// entries of its own.
std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written, to which the
  // buffer is then cut.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Shows when the bytes decide the type and when the key's extension does, with a table that has no
// /index.html to fall back on.
TEST(Assets, ContentTypeSniffingAndAMissingPage) {
  const std::string png = brotli("\x89PNG\r\n\x1a\nrest");
  const std::string font = brotli("wOF2\x00\x01rest");
  // Leading spaces do not hide the doctype, and the HTML is recognised although its key ends in
  // .txt.
  const std::string page = brotli("  <!DOCTYPE html><p>");
  const std::string css = brotli("body{}");
  // The opposite case: these bytes look like HTML, yet the .svg extension wins and the type stays
  // image/svg+xml.
  const std::string svg = brotli("<!DOCTYPE html> pretends");
  const std::string garbage = "not brotli at all";
  // The entry only points into the string it is given, so the compressed strings above must live
  // as long as the table.
  auto entry = [](std::string_view key, const std::string& stored) {
    return EmbeddedAsset{key, reinterpret_cast<const unsigned char*>(stored.data()), stored.size()};
  };
  const EmbeddedAsset assets[] = {entry("/a/mark.png", png),  entry("/a/font.woff2", font),
                                  entry("/a/page.txt", page), entry("/a/style.css", css),
                                  entry("/a/mark.svg", svg),  entry("/a/broken.js", garbage)};
  const EmbeddedAssetTable table{assets, {}, {}};
  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  // The broken entry is found, but its bytes do not decompress: 500 with plain text. The doubled
  // slash in the last path still reaches the mark.
  const Case cases[] = {
      {"/a/mark.png", 200, "image/png"},     {"/a/font.woff2", 200, "application/font-woff"},
      {"/a/page.txt", 200, "text/html"},     {"/a/style.css", 200, "text/css"},
      {"/a/mark.svg", 200, "image/svg+xml"}, {"/a/broken.js", 500, "text/plain"},
      {"/a//mark.png", 200, "image/png"},
  };
  for (const Case& c : cases) {
    const AssetResponse response = asset_response(table, kOrigin + c.path, kOrigin, std::nullopt);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), kOrigin);
  }
  // Without the page even the fallback misses: 500 and the text.
  const AssetResponse missing =
      asset_response(table, kOrigin + "/assets/x.js", kOrigin, std::nullopt);
  EXPECT_EQ(missing.status, 500);
  // The message names the path without its leading slash.
  EXPECT_EQ(missing.body, "asset not found: assets/x.js");
  // Neither the bytes nor the extension is known here, which leaves the general binary type.
  EXPECT_EQ(asset_content_type("abc", "/x.bin"), "application/octet-stream");
}

TEST(Assets, ThePolicyGainsTheHashesInTheirDirectives) {
  const CspHash script{CspHashKind::Script, "'sha256-A'"};
  const CspHash style{CspHashKind::Style, "'sha256-B'"};
  // Only a script hash is passed, so it lands in script-src and style-src gets none.
  EXPECT_EQ(content_security_policy_build(config::kContentSecurityPolicy, {script}),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; script-src 'self' 'sha256-A'");
  // A directive without 'self' gains it ahead of the hash. What it already holds stays in place,
  // even 'none'.
  EXPECT_EQ(
      content_security_policy_build("script-src https://x; style-src 'none'", {script, style}),
      "script-src https://x 'self' 'sha256-A'; style-src 'none' 'self' 'sha256-B'");
  // With no hashes the policy comes back character for character.
  EXPECT_EQ(content_security_policy_build(config::kContentSecurityPolicy, {}),
            config::kContentSecurityPolicy);
}

TEST(Bridge, MessagesAndReplies) {
  auto call = bridge_call_read(R"({"cmd":"resize_popover","args":{"height":400}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "resize_popover");
  EXPECT_EQ(json_write(call->arguments), R"({"height":400})");
  // A message without args reads as a call with an empty object, so a command need not tell the
  // two apart.
  auto bare = bridge_call_read(R"({"cmd":"quit_app"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->arguments.is_object());
  // Refused in turn: empty text, JSON that is not an object, a cmd that is not a string, and args
  // that are not an object.
  for (const char* bad : {"", "[]", R"({"cmd":3})", R"({"cmd":"x","args":[1]})"}) {
    EXPECT_FALSE(bridge_call_read(bad)) << bad;
  }
  // The value is JSON text already and goes in as it is, whereas the error below is plain text and
  // gets its quotes from the function.
  EXPECT_EQ(bridge_reply_value("null"), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge_reply_error("Kestrom couldn't resize the window."),
            R"({"ok":false,"error":"Kestrom couldn't resize the window."})");
  // The payload travels as JSON: a quote in it cannot end the call.
  EXPECT_EQ(
      event_dispatch_script("kestrom://updated", R"({"reason":"a\");x(\""})"),
      R"(window.__KESTROM_SHELL__&&window.__KESTROM_SHELL__.dispatch("kestrom://updated",{"reason":"a\");x(\""});)");
}

}  // namespace
}  // namespace kestrom::desktop::shell
