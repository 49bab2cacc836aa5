// The web view's allow-list, its page kinds, the status pages' data URLs, the start page and
// which scripts each page receives: decisions without a display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/page_script_texts.hpp"
#include "shell/page_scripts.hpp"
#include "shell/start_page.hpp"
#include "shell/web_navigation.hpp"
#include "support/case_name.hpp"

namespace tolvane {
namespace {

// The service's origin comes first and the cloud console's second, both without a trailing slash,
// so that a URL can continue them with a path, a query, a fragment or nothing.
const WebAddresses kAddresses{"http://127.0.0.1:8787", "https://console.tolvane.app"};

struct NavigationCase {
  // Also becomes the test's name through case_name. Labels must stay distinct after that
  // conversion, since GoogleTest refuses duplicate names within a suite.
  std::string label;
  WebAddresses addresses;
  std::string url;
  NavigationVerdict verdict;
};

// Adds nothing but the row type. With it TEST_P runs once per row, and each URL is reported as a
// test of its own.
class NavigationTest : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(NavigationTest, DecidesWhetherTheUrlLoadsInsideIsOpenedOutsideOrDropped) {
  const NavigationCase& c = GetParam();
  EXPECT_EQ(decide_navigation(c.addresses, c.url), c.verdict);
  // The yes-or-no function has to agree with the verdict: deny_and_open and deny both count as not
  // internal.
  EXPECT_EQ(is_internal_navigation(c.addresses, c.url), c.verdict == NavigationVerdict::allow);
}

// A service origin without a port. Plain localhost passes here because it equals the service's
// origin; with the usual addresses the same URL is opened outside.
const WebAddresses kLocalhostService{"http://localhost", "https://console.tolvane.app"};
// The state before the service is known. Loopback URLs with a port still load inside, but no page
// counts as local yet.
const WebAddresses kNoService{"", "https://console.tolvane.app"};

INSTANTIATE_TEST_SUITE_P(
    AllowList, NavigationTest,
    ::testing::Values(
        NavigationCase{"service setup page", kAddresses, "http://127.0.0.1:8787/?setup=1",
                       NavigationVerdict::allow},
        NavigationCase{"loopback other port", kAddresses, "http://127.0.0.1:5173/app",
                       NavigationVerdict::allow},
        NavigationCase{"localhost any port", kAddresses, "http://localhost:9/", NavigationVerdict::allow},
        NavigationCase{"loopback before the service is known", kNoService, "http://127.0.0.1:8787/",
                       NavigationVerdict::allow},
        NavigationCase{"localhost without port outside", kAddresses, "http://localhost/x",
                       NavigationVerdict::deny_and_open},
        NavigationCase{"localhost without port when it is the service", kLocalhostService,
                       "http://localhost/x", NavigationVerdict::allow},
        NavigationCase{"cloud origin alone", kAddresses, "https://console.tolvane.app",
                       NavigationVerdict::allow},
        NavigationCase{"cloud path", kAddresses, "https://console.tolvane.app/stats",
                       NavigationVerdict::allow},
        NavigationCase{"cloud query", kAddresses, "https://console.tolvane.app?x=1",
                       NavigationVerdict::allow},
        NavigationCase{"cloud fragment", kAddresses, "https://console.tolvane.app#top",
                       NavigationVerdict::allow},
        NavigationCase{"host that only begins like the cloud", kAddresses,
                       "https://console.tolvane.app.evil.example/", NavigationVerdict::deny_and_open},
        NavigationCase{"longer host name", kAddresses, "https://console.tolvane.appx/",
                       NavigationVerdict::deny_and_open},
        NavigationCase{"cloud origin with user part", kAddresses,
                       "https://console.tolvane.app@evil.example/", NavigationVerdict::deny_and_open},
        NavigationCase{"outside https", kAddresses, "https://example.com/docs",
                       NavigationVerdict::deny_and_open},
        NavigationCase{"outside http", kAddresses, "http://example.com/", NavigationVerdict::deny_and_open},
        NavigationCase{"upper-case scheme is neither", kAddresses, "HTTPS://console.tolvane.app/",
                       NavigationVerdict::deny},
        NavigationCase{"file", kAddresses, "file:///etc/passwd", NavigationVerdict::deny},
        NavigationCase{"javascript", kAddresses, "javascript:alert(1)", NavigationVerdict::deny},
        NavigationCase{"mail", kAddresses, "mailto:a@example.com", NavigationVerdict::deny},
        NavigationCase{"data page", kAddresses, "data:text/html,hi", NavigationVerdict::allow},
        NavigationCase{"about page", kAddresses, "about:blank", NavigationVerdict::allow},
        NavigationCase{"empty", kAddresses, "", NavigationVerdict::allow}),
    [](const auto& info) { return testing::case_name(info.param.label); });

struct PageKindCase {
  std::string label;
  std::string url;
  PageKind kind;
};

TEST(PageKindTest, OnlyTheServiceAndTheCloudOriginsAreTheirOwnPages) {
  const std::vector<PageKindCase> cases = {
      {"service root", "http://127.0.0.1:8787/", PageKind::local},
      {"service origin alone", "http://127.0.0.1:8787", PageKind::local},
      {"service setup", "http://127.0.0.1:8787/?setup=1", PageKind::local},
      {"port that begins like the service's", "http://127.0.0.1:87870/", PageKind::other},
      {"another loopback port", "http://127.0.0.1:5173/", PageKind::other},
      {"cloud", "https://console.tolvane.app/", PageKind::cloud},
      {"cloud look-alike", "https://console.tolvane.app.evil.example/", PageKind::other},
      {"data page", "data:text/html,x", PageKind::other},
  };
  for (const auto& c : cases) EXPECT_EQ(page_kind(kAddresses, c.url), c.kind) << c.label;
  // The same URL is local in the table above; without a service address there is nothing to match
  // it with.
  EXPECT_EQ(page_kind(kNoService, "http://127.0.0.1:8787/"), PageKind::other);
}

struct DataUrlCase {
  std::string label;
  std::string document;
  std::string encoded;  // after "data:text/html;charset=utf-8,"
};

// The encoding works on bytes: one that is not kept becomes a percent sign and two upper-case hex
// digits, so é, two bytes in UTF-8, gives %C3%A9. The hash and the percent sign must be among the
// encoded ones, since a raw hash would start the URL's fragment and cut the page off, and a raw
// percent sign would be read as the start of an escape.
TEST(StatusPageTest, DataUrlKeepsUnreservedBytesAndTheSpaceAndEncodesEveryOtherByte) {
  const std::vector<DataUrlCase> cases = {
      {"unreserved and space", "Ab9 -._~", "Ab9 -._~"},
      {"markup", "<b>&amp;</b>", "%3Cb%3E%26amp%3B%3C%2Fb%3E"},
      {"percent plus hash", "%+#?", "%25%2B%23%3F"},
      {"line feed and quote", "\n\"'", "%0A%22%27"},
      {"two-byte", "é", "%C3%A9"},
      {"chinese", "正在", "%E6%AD%A3%E5%9C%A8"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_url_of_document(c.document), "data:text/html;charset=utf-8," + c.encoded) << c.label;
  }
}

TEST(StatusPageTest, TheMessageIsEscapedSoMarkupShowsLiterallyAndQuotesStay) {
  // The result is a whole page with the escaped message inside it; the "color-scheme" looked for
  // below belongs to the page around it. The ampersand of an entity such as &lt; must not be
  // escaped a second time.
  const std::string document = escape_html(service_failed_message("<b>&\"x'"));
  EXPECT_NE(document.find("服务未就绪：&lt;b&gt;&amp;\"x'"), std::string::npos);
  // Holds only as long as the page's own markup has no <b> either, as the search covers the whole
  // document.
  EXPECT_EQ(document.find("<b>"), std::string::npos);
  EXPECT_NE(document.find("color-scheme"), std::string::npos);
  const std::string url = status_page_url("a b");
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(url.rfind("data:text/html;charset=utf-8,", 0), 0u);
  EXPECT_NE(url.find("a b"), std::string::npos);
  // Without a reason the message gives a hint instead, so the page does not end at the colon.
  EXPECT_EQ(service_failed_message(""), "服务未就绪：请按 F10 查看 vesk 输出，或从托盘菜单重启服务");
}

// The first argument says that no usable model was found. The answer is the URL to load together
// with the texts to log, so the choice can be tested without loading a page.
TEST(StartPageTest, NoUsableModelLeadsToTheSetupPageOtherwiseTheCloudConsole) {
  const auto setup = decide_start_page(true, "http://127.0.0.1:8787", "https://console.tolvane.app/");
  ASSERT_TRUE(setup.url);
  EXPECT_EQ(*setup.url, "http://127.0.0.1:8787/?setup=1");
  EXPECT_EQ(setup.log_line, "[Nav] 没有可用模型 → 加载供应商设置页: http://127.0.0.1:8787/?setup=1");
  EXPECT_EQ(setup.failure_prefix, "[Nav] 加载供应商设置页失败: ");

  // No model and no service address: there is no setup page to go to, and the result is an absent
  // URL with a log line, not the cloud console.
  const auto skipped = decide_start_page(true, "", "https://console.tolvane.app/");
  EXPECT_FALSE(skipped.url);
  EXPECT_EQ(skipped.log_line, "[Setup] vesk 地址未就绪，跳过供应商引导");

  // The service address is empty here as well, which does no harm because the cloud console does
  // not depend on it.
  const auto cloud = decide_start_page(false, "", "https://console.tolvane.app/");
  ASSERT_TRUE(cloud.url);
  EXPECT_EQ(*cloud.url, "https://console.tolvane.app/");
  EXPECT_EQ(cloud.log_line, "[Nav] 加载 WebUI: https://console.tolvane.app/");
}

struct InjectionCase {
  std::string label;
  WebAddresses addresses;
  std::string url;
  std::vector<PageScript> scripts;
  // Log lines about scripts that were left out, as when the update widget has no service address
  // to work with.
  std::vector<std::string> notes;
};

// The vectors are compared by position, so the order counts as well as the choice. Service and
// cloud pages both get the theme script. The update widget also needs the service's address, the
// guide needs a service page with setup=1, and the badge belongs to cloud pages.
TEST(PageScriptsTest, EachPageKindReceivesItsScriptsInOrder) {
  using enum PageScript;
  const std::vector<InjectionCase> cases = {
      {"setup page", kAddresses, "http://127.0.0.1:8787/?setup=1", {theme_sync, update_widget, setup_guide}, {}},
      {"local console", kAddresses, "http://127.0.0.1:8787/", {theme_sync, update_widget}, {}},
      {"cloud console", kAddresses, "https://console.tolvane.app/", {theme_sync, update_widget, version_badge}, {}},
      {"cloud page with setup=1 gets no guide", kAddresses, "https://console.tolvane.app/?setup=1",
       {theme_sync, update_widget, version_badge}, {}},
      {"another loopback port", kAddresses, "http://127.0.0.1:5173/?setup=1", {}, {}},
      {"status page", kAddresses, "data:text/html,x", {}, {}},
      {"cloud before the service is known", kNoService, "https://console.tolvane.app/",
       {theme_sync, version_badge}, {"[Update] 跳过注入：vesk 地址尚未就绪"}},
  };
  for (const auto& c : cases) {
    // The plan is plain data, listing what to run and what to log, so it can be checked with no
    // web view at hand.
    const InjectionPlan plan = plan_page_scripts({c.addresses, "https://console.tolvane.app/", "0.1.11"}, c.url);
    std::vector<PageScript> scripts;
    for (const auto& run : plan.runs) scripts.push_back(run.script);
    EXPECT_EQ(scripts, c.scripts) << c.label;
    EXPECT_EQ(plan.notes, c.notes) << c.label;
  }
}

// The value is put in as a JSON string with its own quotes, at each place where the placeholder
// stands, so a script writes the placeholder without quotes around it. Inserted raw, the quote in
// this address would end the script's string early.
TEST(PageScriptsTest, PlaceholdersBecomeJsonStringsSoQuotesAndBackslashesArriveIntact) {
  const std::string odd = "http://127.0.0.1:8787/a\"b\\c";
  EXPECT_EQ(fill_placeholder("var B = __BASE__; f(__BASE__);", "__BASE__", odd),
            "var B = \"http://127.0.0.1:8787/a\\\"b\\\\c\"; f(\"http://127.0.0.1:8787/a\\\"b\\\\c\");");
  const InjectionPlan plan =
      plan_page_scripts({{"http://127.0.0.1:8787", "https://console.tolvane.app"}, "https://console.tolvane.app/", "0.1.11"},
                        "http://127.0.0.1:8787/?setup=1");
  // The fixed indices below rest on this count and on the order for a setup page: theme, update
  // widget, guide.
  ASSERT_EQ(plan.runs.size(), 3u);
  for (const auto& run : plan.runs) {
    // A placeholder left in the source would be an undefined name for the page and would fail only
    // when the script runs there.
    EXPECT_EQ(run.source.find("__BASE__"), std::string::npos) << page_script_name(run.script);
    EXPECT_EQ(run.source.find("__CLOUD__"), std::string::npos) << page_script_name(run.script);
  }
  EXPECT_NE(plan.runs[1].source.find("var BASE = \"http://127.0.0.1:8787\";"), std::string::npos);
  // The guide receives the start address with its trailing slash, which is passed separately from
  // the cloud origin without one.
  EXPECT_NE(plan.runs[2].source.find("var CLOUD = \"https://console.tolvane.app/\";"), std::string::npos);
  EXPECT_EQ(plan.runs[1].success_log, "[Update] 右下角更新控件已注入");
  EXPECT_EQ(plan.runs[2].success_log, "[Setup] 引导脚本已注入");
  EXPECT_EQ(plan.runs[0].failure_log_prefix, "[Theme] 注入主题同步脚本失败: ");
}

// The version goes in through the same quoting as the addresses and so arrives as a string. The
// badge is the last script of a cloud page, hence the use of back().
TEST(PageScriptsTest, TheBadgeCarriesTheVersion) {
  const InjectionPlan plan = plan_page_scripts({kAddresses, "https://console.tolvane.app/", "0.1.11"},
                                               "https://console.tolvane.app/");
  ASSERT_EQ(plan.runs.back().script, PageScript::version_badge);
  EXPECT_NE(plan.runs.back().source.find("var VER = \"0.1.11\";"), std::string::npos);
  EXPECT_EQ(plan.runs.back().failure_log_prefix, "[Version] 注入版本角标失败: ");
}

}  // namespace
}  // namespace tolvane
