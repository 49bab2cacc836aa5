// The console's five files through the service's route table over real sockets: the same page
// on "/" and "/ui", queries ignored, content types and no-store on every answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/console_assets.hpp"
#include "api/health.hpp"
#include "api/router.hpp"
#include "api/router_service.hpp"
#include "pipeline/app_state.hpp"
#include "support/raw_http.hpp"

namespace tolvane {
namespace {

using testing::make_request;

// Checks the console pages in three steps that build on each other. Embedded bytes are compared
// with the files in the source tree, the version replacement is pinned on short literals, and the
// routes must then answer with the embedded bytes after that same replacement. A wrong page can
// thus be traced to the embedding, the replacement or the routing by seeing which test fails.
struct AssetCase {
  std::string target;
  std::string file;  // under assets/
  std::string content_type;
};

TEST(ConsoleAssets, FiveRoutesServeTheEmbeddedFilesWithTheirTypes) {
  testing::RouterService service(build_router(make_app_state(default_config(), nullptr)));
  const std::vector<AssetCase> cases = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/ui", "index.html", "text/html; charset=utf-8"},
      {"/?setup=1", "index.html", "text/html; charset=utf-8"},
      {"/style.css?v=12", "style.css", "text/css; charset=utf-8"},
      {"/app.js", "app.js", "application/javascript; charset=utf-8"},
      {"/app.js?v=99", "app.js", "application/javascript; charset=utf-8"},
      {"/i18n.js?v=14", "i18n.js", "application/javascript; charset=utf-8"},
      {"/icon.png", "icon.png", "image/png"},
  };
  for (const AssetCase& c : cases) {
    SCOPED_TRACE(c.target);
    const auto stored = console_asset_bytes(c.file);
    // The stored bytes are dereferenced below, so an unknown name must end the test here.
    ASSERT_TRUE(stored);
    const auto response = testing::raw_request(service.port(), make_request("GET", c.target));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("content-type"), c.content_type);
    EXPECT_EQ(response->header("cache-control"), "no-store");
    // The replacement is applied to the expected bytes of each file, the icon included. Content
    // without the placeholder comes through unchanged.
    EXPECT_EQ(response->body, console_page_text(*stored, kAppVersion));
  }
}

TEST(ConsoleAssets, EmbeddedFilesAreTheFilesUnderAssets) {
  for (const char* name : {"index.html", "style.css", "app.js", "i18n.js", "icon.png"}) {
    SCOPED_TRACE(name);
    const auto stored = console_asset_bytes(name);
    ASSERT_TRUE(stored);
    std::string path = TOLVANE_SOURCE_DIR;
    path.append("/assets/").append(name);
    // Binary mode keeps the icon's bytes and the line endings untranslated on platforms that would
    // convert them.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::string bytes;
    char buffer[8192];
    // Appends just the n bytes read, as the last block is usually short: 10000 bytes arrive as
    // 8192 and then 1808.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
    EXPECT_EQ(*stored, bytes);
  }
  // Lookup needs the full name: index.htm is a prefix of index.html and must find nothing.
  EXPECT_FALSE(console_asset_bytes("favicon.ico"));
  EXPECT_FALSE(console_asset_bytes("index.htm"));
}

TEST(ConsoleAssets, EveryVersionPlaceholderIsReplaced) {
  struct Case {
    std::string page;
    std::string expected;
  };
  // Two adjacent placeholders give the version twice with nothing between, and a cut-off
  // placeholder stays as it is.
  const std::vector<Case> cases = {
      {"<b>__VQ_VERSION__</b><i>__VQ_VERSION__</i>", "<b>0.1.11</b><i>0.1.11</i>"},
      {"__VQ_VERSION____VQ_VERSION__", "0.1.110.1.11"},
      {"no placeholder", "no placeholder"},
      {"__VQ_VERSION_", "__VQ_VERSION_"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(console_page_text(c.page, "0.1.11"), c.expected) << c.page;
}

}  // namespace
}  // namespace tolvane
