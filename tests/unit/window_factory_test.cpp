#include <gtest/gtest.h>

#include "lib_fixture.h"
#include "src/lib/window_factory.h"

namespace yelt {
namespace {

using testing::started_app;

size_t count(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(WindowFactory, FillsOnlyTheExactPlaces) {
    struct Case {
        const char* tmpl;
        const char* filled;
    };
    const Case cases[] = {
        {R"(p="{0}";f={1};i={2};v={3};w={3})",
         R"(p="linux";f=false;i=600000;v="1.0.10";w="1.0.10")"},
        {"function f(){return {a:1}}", "function f(){return {a:1}}"},
        {"/\\d{4}/.test(x) && {5} && {}", "/\\d{4}/.test(x) && {5} && {}"},
        {"{{0}}", "{linux}"},
        {"{0", "{0"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fill_template(c.tmpl, {"linux", "false", "600000", "\"1.0.10\""}), c.filled)
            << c.tmpl;
    }
}

TEST(WindowFactory, BridgeTemplateHasItsFourPlaces) {
    const auto tmpl = bridge_template();
    EXPECT_EQ(count(tmpl, "\"{0}\""), 1u);
    EXPECT_EQ(count(tmpl, "{1}"), 1u);
    EXPECT_EQ(count(tmpl, "{2}"), 1u);
    EXPECT_EQ(count(tmpl, "{3}"), 3u);
}

TEST(WindowFactory, FilledBridgeCarriesPlatformIdleAndVersion) {
    const auto script = filled_bridge("linux", "1.0.10");
    EXPECT_EQ(count(script, "\"linux\""), 1u);
    EXPECT_EQ(count(script, "600000"), 1u);
    EXPECT_EQ(count(script, "\"1.0.10\""), 3u);
    EXPECT_EQ(count(script, "{3}"), 0u);
    // A version that needs JSON escapes stays one string value.
    EXPECT_EQ(count(filled_bridge("linux", "1\"x"), "\"1\\\"x\""), 3u);
}

TEST(WindowFactory, TheBridgeReportsThePlatformTheWindowShellNames) {
    auto app = started_app();
    app->fake().names.platform = "otheros";
    auto address = url::parse("https://www.yeltos.kr/s/a/chat/b?solo=1");
    ASSERT_TRUE(open_app_window(app->handle(), "solo-7", *address, 420, 680, 340, 420));
    const std::string script = app->fake().window("solo-7")->settings().init_script;
    EXPECT_EQ(count(script, "\"otheros\""), 1u);
    EXPECT_EQ(count(script, "\"linux\""), 0u);
}

TEST(WindowFactory, EveryWindowGetsTheBridgeAndItsOwnHooks) {
    auto app = started_app();
    auto address = url::parse("https://www.yeltos.kr/s/a/chat/b?solo=1");
    auto solo = open_app_window(app->handle(), "solo-42", *address, 420, 680, 340, 420);
    ASSERT_TRUE(solo);
    auto main = app->fake().window("main");
    auto chat = app->fake().window("solo-42");
    EXPECT_EQ(chat->settings().init_script, main->settings().init_script);
    EXPECT_EQ(chat->settings().init_script, filled_bridge("linux", "1.0.10"));
    EXPECT_EQ(chat->settings().title, "yeltOS™");
    EXPECT_EQ(chat->settings().url, "https://www.yeltos.kr/s/a/chat/b?solo=1");
    EXPECT_TRUE(chat->settings().on_navigation && chat->settings().on_page_load &&
                chat->settings().on_download);
}

TEST(WindowFactory, SecondWindowWithTheSameLabelFails) {
    auto app = started_app();
    auto address = url::parse("https://www.yeltos.kr/");
    auto again = open_app_window(app->handle(), "main", *address, 1280, 840, 900, 600);
    EXPECT_FALSE(again);
    EXPECT_FALSE(again.error.message.empty());
    EXPECT_EQ(app->fake().windows().size(), 1u);
}

}  // namespace
}  // namespace yelt
