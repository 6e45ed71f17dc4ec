// The GTK backend in the real engine, as pages and the application meet it:
// calls from a page and their answers, frames that try to call, hooks,
// downloads, window operations from other threads, geometry brought back,
// the hand-over from a second launch, the desktop services on the session
// bus, and the end of the event loop. Needs a display, a window manager and
// a session bus (tests/unit/ws_gtk_desktop.sh provides them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "json_print.h"
#include "src/url/url.h"
#include "src/window_shell/gtk/gtk_shell.h"
#include "src/window_shell/gtk/invoke_message.h"
#include "src/window_shell/gtk/random_token.h"
#include "src/window_shell/gtk/shell_window.h"
#include "src/window_shell/gtk/single_instance.h"
#include "src/window_shell/gtk/window_state_store.h"
#include "src/window_shell/window_shell.h"
#include "ws_gtk_fixtures.h"
#include "zombie_children.h"

using namespace yelt::testing;

namespace {

// Drives one page through a list of calls, each wrapped by attempt under a name, and reads every
// result back with outcome as an ok or err object. Each attempt is awaited before the next, and
// done is reported only after the last one settles, so every name is present once the wait below
// ends. The cases cover echoing, rejections by a handler, answers from a worker, dropped calls,
// names outside the tables, malformed calls, and the size and depth limits.
TEST(PageCalls, EachCallGetsItsOneAnswer) {
    // Hands the page the limits the backend is built with, so the page's size arithmetic follows
    // them if they change; the token field is counted as two characters per token byte, the same
    // count the empty_call template below uses.
    const std::string limits =
        "const MAX_UNITS = " + std::to_string(ws::gtk::INVOKE_MESSAGE_MAX_BYTES) +
        ", TOKEN_UNITS = " + std::to_string(2 * ws::gtk::TOKEN_BYTES) + ";\n";
    // filler(units) pads the s argument so that the whole message (token, page address, name and
    // arguments) measures MAX_UNITS plus units. With, say, a limit of 1000 and an empty-s message
    // of 150 characters, filler(0) is 850 x's and the message is exactly 1000, while filler(1)
    // gives 851 and 1001, one over.
    g_env.app_site->put("/calls.html", {.body = scenario_page(limits + R"(
(async () => {
  await attempt("echo", () => shell.invoke("win_state", {n: 1, s: "한글 \u2603", list: [1, 2]}));
  await attempt("no args", () => shell.invoke("win_state"));
  await attempt("rejected", () => shell.invoke("badge", {n: 5}));
  await attempt("answered from a worker", () => shell.invoke("dl_choose", {}));
  await attempt("dropped unanswered", () => shell.invoke("dl_has", {id: "x"}));
  await attempt("not handled", () => shell.invoke("update_now", {}));
  await attempt("not in the tables", () => shell.invoke("Badge", {n: 1}));
  await attempt("arguments not an object", () => shell.invoke("win_state", [1, 2]));
  await attempt("name not text", () => shell.invoke(5, {}));
  await attempt("a name with a NUL byte", () => shell.invoke("no\u0000tify", {}));
  await attempt("larger than any call", () => shell.invoke("win_state", {s: "x".repeat(300000)}));
  // The whole message as the invoke function writes it, at the largest size
  // a call may have and one unit over.
  const filler = (units) => "x".repeat(MAX_UNITS - ('{"t":"' + "0".repeat(TOKEN_UNITS) + '","o":' +
    JSON.stringify(location.href) + ',"c":"win_state","a":{"s":""}}').length + units);
  await attempt("exactly the largest call", () => shell.invoke("win_state", {s: filler(0)}).then((a) => a.s.length));
  await attempt("one unit larger", () => shell.invoke("win_state", {s: filler(1)}).then((a) => a.s.length));
  await attempt("nested deeper than any call", () => shell.invoke("win_state", {a: JSON.parse("[".repeat(20) + "]".repeat(20))}));
  await report("done", {});
})();
)")});
    // The page's address is part of every message, so the C++ side needs the same string to
    // rebuild the message size.
    const std::string address = g_env.app_site->origin() + "/calls.html";
    auto window = open_window("main", address);
    ASSERT_TRUE(pump_until([] { return g_rec.report("done").has_value(); }));
    // Rebuilds, byte for byte, the message the page's filler subtracts: a zero token, this page's
    // address, win_state and an empty s. Both sides count alike because every field here is ASCII,
    // where a JavaScript length in UTF-16 units equals the byte count, and JSON.stringify of an
    // address that needs no escaping adds just the two quotes written here.
    const std::string empty_call = "{\"t\":\"" + std::string(2 * ws::gtk::TOKEN_BYTES, '0') +
                                   "\",\"o\":\"" + address + "\",\"c\":\"win_state\",\"a\":{\"s\":\"\"}}";
    // The longest s that still fits; the largest-call case expects its echoed length to be exactly
    // this number, and one character more must be refused.
    const size_t largest_filler = ws::gtk::INVOKE_MESSAGE_MAX_BYTES - empty_call.size();

    // A call's name as the page gave it to attempt, and the whole outcome expected under that
    // name.
    struct Case {
        const char* name;
        Json expected;
    };
    // badge rejects with nope, dl_choose is answered from another thread, dl_has is dropped and
    // surfaces as not answered, and update_now passes the tables but has no handler. Badge differs
    // from badge only in case yet is refused, so names match exactly. Array arguments are refused
    // like a name outside the tables, while a non-text name, an oversized message and twenty
    // levels of nesting all give invalid command call. The NUL byte shows escaped in the refusal
    // text.
    const std::vector<Case> cases = {
        {"echo", {{"ok", {{"n", 1}, {"s", "한글 \u2603"}, {"list", {1, 2}}}}}},
        {"no args", {{"ok", Json::object()}}},
        {"rejected", {{"err", "nope"}}},
        {"answered from a worker", {{"ok", 42}}},
        {"dropped unanswered", {{"err", "command was not answered"}}},
        {"not handled", {{"err", "command update_now not found"}}},
        {"not in the tables", {{"err", "Command Badge not allowed by ACL"}}},
        {"arguments not an object", {{"err", "Command win_state not allowed by ACL"}}},
        {"name not text", {{"err", "invalid command call"}}},
        {"a name with a NUL byte", {{"err", "Command no\\u0000tify not allowed by ACL"}}},
        {"larger than any call", {{"err", "invalid command call"}}},
        {"exactly the largest call", {{"ok", largest_filler}}},
        {"one unit larger", {{"err", "invalid command call"}}},
        {"nested deeper than any call", {{"err", "invalid command call"}}},
    };
    // Streaming the case name into each failure tells which row broke; EXPECT keeps checking the
    // remaining rows after one mismatch.
    for (const Case& c : cases) EXPECT_EQ(outcome(c.name), c.expected) << c.name;
    close_window(window);
}

// The invoke function reuses the text of a call that repeats the one before;
// each call that differs in its name or arguments, even by a change to the
// same argument object, must carry its own.
TEST(PageCalls, CallsInARowEachCarryTheirOwnNameAndArguments) {
    // settle turns every call into an ok or err object, so one rejection does not end the
    // sequence. One object is mutated between two calls and a String object is passed as the name,
    // so a reused call text would show up as a wrong n. The list runs twice: once awaited in
    // order, once all in flight together.
    g_env.app_site->put("/in-a-row.html", {.body = scenario_page(R"(
(async () => {
  const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: String(e)}));
  const same = {};
  const calls = [
    () => shell.invoke("win_state", {n: 1}),
    () => shell.invoke("win_state", {n: 1}),
    () => shell.invoke("win_state", {n: 2}),
    () => shell.invoke("badge", {n: 2}),
    () => shell.invoke("win_state", {n: 2}),
    () => { same.n = 3; return shell.invoke("win_state", same); },
    () => { same.n = 4; return shell.invoke("win_state", same); },
    () => shell.invoke("win_state"),
    () => shell.invoke("win_state", {}),
    () => shell.invoke(new String("win_state"), {n: 5}),
    () => shell.invoke(new String("win_state"), {n: 6}),
  ];
  await attempt("awaited one by one", async () => {
    const answers = [];
    for (const call of calls) answers.push(await settle(call()));
    return answers;
  });
  await attempt("sent together", () => Promise.all(calls.map((call) => settle(call()))));
  await report("in a row: done", {});
})();
)")});
    // Counts only the handler runs this page causes; the counters also hold the calls of earlier
    // tests.
    const size_t before = g_rec.count("win_state") + g_rec.count("badge");
    auto window = open_window("main", g_env.app_site->origin() + "/in-a-row.html");
    ASSERT_TRUE(pump_until([] { return g_rec.report("in a row: done").has_value(); }));

    // answered(n) is the echo of {n: n}, since win_state hands its arguments back.
    const auto answered = [](int n) { return Json{{"ok", {{"n", n}}}}; };
    // The fourth call goes to badge, whose handler rejects with nope; both the absent arguments
    // and {} echo as an empty object, and the String-object names are served like the plain name.
    const Json expected = Json::array({answered(1), answered(1), answered(2), {{"err", "nope"}},
                                       answered(2), answered(3), answered(4),
                                       {{"ok", Json::object()}}, {{"ok", Json::object()}},
                                       answered(5), answered(6)});
    // Both runs must give the same list in call order, so answers that arrive while other calls
    // are pending still reach their own promise.
    for (const char* name : {"awaited one by one", "sent together"}) {
        const Json answers = {{"ok", expected}};
        EXPECT_EQ(outcome(name), answers) << name;
    }
    // Eleven calls run twice make 22 handler runs: each call reached its handler exactly once, the
    // rejected badge call included, and none was lost or doubled.
    EXPECT_EQ(g_rec.count("win_state") + g_rec.count("badge") - before, 22u);
    close_window(window);
}

// The same frame is loaded twice, once from the foreign site and once from the application's own
// origin, and each posts what it found to the parent, which reports the posts as frame 1 and frame
// 2 in arrival order. The forged messages try a zero token with the frame's own address, with the
// top page's address, no token, a bare name, empty fields, and a twenty-million-character message.
TEST(PageCalls, FramesCannotCall) {
    // The frame tries everything a frame can reach: the shell object, the
    // message handler with forged messages, and the parent's object.
    const std::string frame = R"(<!doctype html><script>
const results = {};
results.shell = typeof window.__yeltShell;
let parentShell = "blocked";
try { parentShell = typeof window.parent.__yeltShell; } catch (e) {}
results.parentShell = parentShell;
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.yeltShell;
results.handler = typeof handler;
const forged = [
  JSON.stringify({t: "0".repeat(64), o: location.href, c: "win_state", a: {}}),
  JSON.stringify({t: "0".repeat(64), o: window.top === window ? location.href : document.referrer, c: "win_state", a: {}}),
  JSON.stringify({c: "win_state", a: {}}),
  "win_state",
  JSON.stringify({t: "", o: "", c: "win_state"}),
  "[".repeat(20000000),
];
Promise.all(forged.map(m => handler ? handler.postMessage(m).then(v => "answered " + v, e => "refused " + (e.message || e)) : "no handler"))
  .then(outs => { results.forged = outs; parent.postMessage(JSON.stringify(results), "*"); });
</script>)";
    // One frame source for both origins, so any difference in the results comes from where the
    // frame is served, not from what it runs.
    g_env.foreign_site->put("/frame.html", {.body = frame});
    g_env.app_site->put("/same-origin-frame.html", {.body = frame});
    // The parent numbers the frames' posts as they arrive, so frame 1 is bound to neither origin;
    // the sender's origin is kept in from.
    g_env.app_site->put("/framed.html", {.body = scenario_page(R"(
let got = 0;
window.addEventListener("message", async (e) => {
  got += 1;
  await report("frame " + got, {ok: JSON.parse(e.data), from: e.origin});
});
)") + R"(<iframe src=")" + g_env.foreign_site->origin() +
                                                 R"(/frame.html"></iframe>
<iframe src="/same-origin-frame.html"></iframe>)"});
    // Handler runs before the page loads, to show afterwards that none of the forged messages got
    // through.
    const size_t before = g_rec.count("win_state");
    auto window = open_window("main", g_env.app_site->origin() + "/framed.html");
    // Waiting for frame 2 means both frames have posted, since got counts every message.
    ASSERT_TRUE(pump_until([] { return g_rec.report("frame 2").has_value(); }));
    for (const char* name : {"frame 1", "frame 2"}) {
        const Json r = outcome(name);
        SCOPED_TRACE(ctx::json_text(r));
        const Json& res = r["ok"];
        // Even the frame on the application's own origin gets no shell object.
        EXPECT_EQ(res["shell"], "undefined") << "frames do not get the shell object";
        // The message handler itself is reachable from frames, so the refusals checked next come
        // from the backend's own checks, not from a handler that is absent.
        EXPECT_EQ(res["handler"], "object");
        for (const Json& f : res["forged"]) {
            // rfind with position 0 is a starts-with test: every forged message, the oversized one
            // included, must be refused, never answered.
            EXPECT_TRUE(f.get<std::string>().rfind("refused ", 0) == 0) << ctx::json_text(f);
        }
        // Only the cross-origin frame is kept from reading its parent's properties; for the
        // same-origin frame parentShell is left unchecked.
        if (r["from"] == g_env.foreign_site->origin()) {
            EXPECT_EQ(res["parentShell"], "blocked");
        }
    }
    EXPECT_EQ(g_rec.count("win_state"), before) << "no forged call reached the handler";
    close_window(window);
}

TEST(PageCalls, PageScriptsCannotTakeTheToken) {
    g_env.app_site->put("/thief.html", {.body = scenario_page(R"(
// Everything the page can hook after the document started is hooked, and
// whatever passes through is kept as text.
const seen = [];
const realStringify = JSON.stringify;
const text = v => { try { return typeof v === "string" ? v : realStringify(v); } catch (e) { return String(v); } };
let hooking = true;
const keep = v => { if (hooking) { hooking = false; seen.push(text(v)); hooking = true; } };
JSON.stringify = function (v, ...rest) { keep(v); const s = realStringify(v, ...rest); keep(s); return s; };
const realParse = JSON.parse;
JSON.parse = function (s, ...rest) { keep(s); return realParse(s, ...rest); };
Object.defineProperty(Object.prototype, "toJSON", {configurable: true, writable: true,
  value: function () { keep(Object.keys(this).map(k => k + "=" + String(this[k])).join(",")); return this; }});
const realThen = Promise.prototype.then;
Promise.prototype.then = function (...a) { return realThen.apply(this, a); };
const realApply = Reflect.apply;
Reflect.apply = function (f, t, a) { keep(Array.from(a || [], String).join(",")); return realApply(f, t, a); };
const realConcat = String.prototype.concat;
String.prototype.concat = function (...a) { keep(String(this)); return realConcat.apply(this, a); };
const original = window.__yeltShell;
try { window.__yeltShell = {invoke: () => Promise.resolve("fake")}; } catch (e) {}
try { delete window.__yeltShell; } catch (e) {}
try { Object.defineProperty(window, "__yeltShell", {value: 1}); } catch (e) {}
try { original.invoke = () => "fake"; } catch (e) {}
(async () => {
  let answer;
  try { answer = await window.__yeltShell.invoke("win_state", {probe: 1}); } catch (e) { answer = "rejected " + e; }
  delete Object.prototype.toJSON;
  JSON.stringify = realStringify;
  JSON.parse = realParse;
  Promise.prototype.then = realThen;
  Reflect.apply = realApply;
  String.prototype.concat = realConcat;
  hooking = false;
  await report("thief", {ok: {same: window.__yeltShell === original, answer,
                              source: String(original.invoke), seen: seen.join("\n"),
                              hooked: seen.length}});
})();
)")});
    auto window = open_window("main", g_env.app_site->origin() + "/thief.html");
    ASSERT_TRUE(pump_until([] { return g_rec.report("thief").has_value(); }));
    // seen holds everything the hooks captured; source is the text of the shell's invoke function
    // as the page can print it.
    const Json r = outcome("thief")["ok"];
    EXPECT_EQ(r["same"], true) << "the shell object cannot be replaced";
    EXPECT_EQ(r["answer"], Json({{"probe", 1}})) << "the shell's own invoke still answers";
    // Without any captured traffic the checks that follow would pass trivially; this shows the
    // hooks were live during the call.
    EXPECT_GT(r["hooked"].get<int>(), 0) << "the hooks saw the page's own traffic";
    // Neither the captured traffic nor the printed source of invoke may hold what has_long_hex
    // detects, so the call's token is exposed neither to page hooks nor to reading the function.
    EXPECT_FALSE(has_long_hex(r["seen"].get<std::string>())) << ctx::json_text(r["seen"]);
    EXPECT_FALSE(has_long_hex(r["source"].get<std::string>())) << ctx::json_text(r["source"]);
    close_window(window);
}

// solo-1 runs the embedded placeholder page under the yelt scheme; its notify call carries the
// page's own address as the body, and g_rec gives that body back under the title local.
TEST(PageCalls, TheApplicationsOwnPagesAreLocal) {
    // The placeholder page of the embedded assets, in a window the tables
    // admit: its call passes as a local page's.
    auto window = open_window("solo-1", "yelt://localhost/index.html");
    // Waiting for the load first makes the eval run in the placeholder page and not in an empty
    // view.
    ASSERT_TRUE(wait_loaded(window, "yelt://localhost/index.html"));
    ASSERT_TRUE(window->eval(
        R"(window.__yeltShell.invoke("notify", {title: "local", body: location.href}))"));
    ASSERT_TRUE(pump_until([] { return g_rec.report("local").has_value(); }));
    EXPECT_EQ(*g_rec.report("local"), "yelt://localhost/index.html");
    close_window(window);
}

// helper is a label the tables do not admit, so even a page of the application's own origin is
// refused there. The page writes the rejection into its title, the one result the test reads from
// outside.
TEST(PageCalls, WindowsTheTablesDoNotNameAreRefused) {
    g_env.app_site->put("/other-label.html", {.body = scenario_page(R"(
shell.invoke("win_state", {}).then(v => document.title = "answered", e => document.title = e);
)")});
    const size_t before = g_rec.count("win_state");
    auto window = open_window("helper", g_env.app_site->origin() + "/other-label.html");
    auto* shell = static_cast<ws::gtk::ShellWindow*>(window.get());
    // Polls the title until it names ACL; the exact refusal text is compared once it appears.
    ASSERT_TRUE(pump_until([&] {
        const char* title = webkit_web_view_get_title(shell->web_view());
        return title && std::string(title).find("ACL") != std::string::npos;
    }));
    EXPECT_STREQ(webkit_web_view_get_title(shell->web_view()),
                 "Command win_state not allowed by ACL");
    // The handler count is unchanged: the refusal comes before any handler runs.
    EXPECT_EQ(g_rec.count("win_state"), before);
    close_window(window);
}

// Calls are judged against the page that committed last: a page of the
// application that follows a foreign one calls with the application's rights,
// and a foreign page that follows it has none of them.
TEST(PageCalls, CallsFollowThePageThatCommitted) {
    // The same caller page is served from both sites; it asks win_state to echo its origin and
    // shows the echo or the refusal in its title.
    const std::string caller = R"(<!doctype html><script>
window.__yeltShell.invoke("win_state", {from: location.origin})
  .then(v => document.title = "answered " + v.from, e => document.title = e);
</script>)";
    g_env.app_site->put("/caller.html", {.body = caller});
    g_env.foreign_site->put("/caller.html", {.body = caller});
    // An address that does not parse gives a default Origin instead of failing inside the lambda.
    const auto origin_of = [](const std::string& text) {
        const auto parsed = url::parse(text);
        return parsed ? parsed->origin() : url::Origin{};
    };
    const url::Origin app = origin_of(g_env.app_site->origin());
    const url::Origin foreign = origin_of(g_env.foreign_site->origin());

    // The window starts on the foreign site and the steps alternate between the sites, so each
    // change of rights is tried in both directions twice.
    auto window = open_window("main", g_env.foreign_site->origin() + "/caller.html");
    auto* shell = static_cast<ws::gtk::ShellWindow*>(window.get());
    struct Step {
        std::string site;
        std::string title;
        bool of_app;
    };
    const std::vector<Step> steps = {
        {g_env.foreign_site->origin(), "Command win_state not allowed by ACL", false},
        {g_env.app_site->origin(), "answered " + g_env.app_site->origin(), true},
        {g_env.foreign_site->origin(), "Command win_state not allowed by ACL", false},
        {g_env.app_site->origin(), "answered " + g_env.app_site->origin(), true},
    };
    // The first step is the page the window opened with; only the later steps navigate.
    bool first = true;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.site);
        if (!first) {
            ASSERT_TRUE(window->navigate(step.site + "/caller.html"));
        }
        first = false;
        // Waiting for this step's exact title matters because consecutive steps expect different
        // text, so the previous page's answer cannot pass for this one.
        ASSERT_TRUE(pump_until([&] {
            const char* title = webkit_web_view_get_title(shell->web_view());
            return title && std::string(title) == step.title;
        }));
        // shows_page_of follows the committed page: at each step it is true for exactly one of the
        // two origins.
        EXPECT_EQ(window->shows_page_of(app), step.of_app);
        EXPECT_EQ(window->shows_page_of(foreign), !step.of_app);
    }
    close_window(window);
}

// Requests under the yelt scheme are answered from the embedded asset table for the localhost host
// only: index.html and the root both give the placeholder with 200, while a missing path or
// another host gives 404.
TEST(LocalPages, OnlyTheAssetTableAnswers) {
    struct Case {
        const char* url;
        bool loads_placeholder;
    };
    const std::vector<Case> cases = {
        {"yelt://localhost/index.html", true},
        {"yelt://localhost/", true},
        {"yelt://localhost/missing.html", false},
        {"yelt://elsewhere/index.html", false},
    };
    // Each case opens a window under one label and closes it by that label at the end, so the
    // label is free again for the next case.
    for (const Case& c : cases) {
        auto* view = static_cast<ws::gtk::ShellWindow*>(open_window("solo-scheme", c.url).get());
        ASSERT_TRUE(view);
        WebKitURIResponse* response = nullptr;
        // A response is read only after loading stops, so the status belongs to the final load and
        // not to one still under way.
        ASSERT_TRUE(pump_until([&] {
            if (webkit_web_view_is_loading(view->web_view())) return false;
            WebKitWebResource* main = webkit_web_view_get_main_resource(view->web_view());
            response = main ? webkit_web_resource_get_response(main) : nullptr;
            return response != nullptr;
        })) << c.url;
        const guint status = webkit_uri_response_get_status_code(response);
        EXPECT_EQ(status, c.loads_placeholder ? 200u : 404u) << c.url;
        // Only the placeholder's type is checked; the 404 answers are judged by status alone.
        if (c.loads_placeholder) {
            EXPECT_STREQ(webkit_uri_response_get_mime_type(response), "text/html") << c.url;
        }
        close_window(g_env.app->get_window("solo-scheme"));
    }
}

// on_navigation records every address it is asked about and refuses any that contains blocked;
// on_page_load records the kind and address of each load event. The start page must load, the
// refused link must stay unloaded, and an allowed address must still load.
TEST(Hooks, NavigationAndPageLoadsReachTheWindowsHooks) {
    g_env.foreign_site->put("/embedded.html", {.body = "<p>embedded</p>"});
    g_env.app_site->put("/stay.html", {.body = "<p>stay</p>"});
    g_env.app_site->put("/start.html",
                        {.body = "<iframe src=\"" + g_env.foreign_site->origin() +
                                 "/embedded.html\"></iframe><a id=l href=\"/blocked.html\">x</a>"});
    std::vector<std::string> asked;
    std::vector<std::pair<int, std::string>> loads;
    ws::WindowSettings settings;
    settings.label = "solo-hooks";
    settings.url = g_env.app_site->origin() + "/start.html";
    settings.inner_size = {400, 300};
    settings.on_navigation = [&](const ws::NavigationRequest& request) {
        asked.push_back(request.url);
        return request.url.find("blocked") == std::string::npos;
    };
    settings.on_page_load = [&](ws::Window& w, const ws::PageLoadEvent& e) {
        EXPECT_EQ(w.label(), "solo-hooks");
        loads.emplace_back(static_cast<int>(e.kind), e.url);
    };
    auto made = g_env.app->create_window(std::move(settings));
    ASSERT_TRUE(made);
    auto window = *made.value;
    const std::string start = g_env.app_site->origin() + "/start.html";
    // Two events are enough here: the start page's Started and then its Finished.
    ASSERT_TRUE(pump_until([&] { return loads.size() >= 2; }));
    EXPECT_EQ(loads[0].first, static_cast<int>(ws::PageLoadEvent::Kind::Started));
    EXPECT_EQ(loads[1], std::make_pair(static_cast<int>(ws::PageLoadEvent::Kind::Finished), start));
    // Clicking the link asks the hook about blocked.html, which it refuses.
    ASSERT_TRUE(window->eval("document.getElementById('l').click()"));
    ASSERT_TRUE(pump_until([&] {
        return std::find(asked.begin(), asked.end(), g_env.app_site->origin() + "/blocked.html") !=
               asked.end();
    }));
    // Leaves time for a load that was wrongly let through to commit before the address is checked.
    pump_for(300ms);
    EXPECT_EQ(window->url(), start) << "a refused address is not loaded";
    // The hook is also asked about the window's first page and about the foreign frame inside it.
    EXPECT_NE(std::find(asked.begin(), asked.end(), start), asked.end());
    EXPECT_NE(
        std::find(asked.begin(), asked.end(), g_env.foreign_site->origin() + "/embedded.html"),
        asked.end())
        << "embedded frames are put to the hook too";
    // An address the hook allows still loads, so the hook refuses only what it was told to.
    ASSERT_TRUE(window->navigate(g_env.app_site->origin() + "/stay.html"));
    ASSERT_TRUE(
        pump_until([&] { return window->url() == g_env.app_site->origin() + "/stay.html"; }));
    close_window(window);
}

// report.bin is offered as ../report.bin with 100000 bytes, and the hook sends it to a chosen
// path; refused.bin is refused by the hook returning false. Each download yields a Requested event
// and then a Finished one.
TEST(Hooks, DownloadsAskTheHookAndReportTheirEnd) {
    const std::string payload(100000, 'd');
    g_env.app_site->put(
        "/report.bin",
        {.type = "application/octet-stream",
         .body = payload,
         .headers = "Content-Disposition: attachment; filename=\"../report.bin\"\r\n"});
    g_env.app_site->put(
        "/refused.bin",
        {.type = "application/octet-stream",
         .body = "no",
         .headers = "Content-Disposition: attachment; filename=\"refused.bin\"\r\n"});
    g_env.app_site->put("/dl.html", {.body = "<p>downloads</p>"});
    const fs::path chosen = g_env.root / "chosen" / "saved-report.bin";
    fs::create_directories(chosen.parent_path());
    std::vector<ws::DownloadEvent> events;
    ws::WindowSettings settings;
    settings.label = "solo-dl";
    settings.url = g_env.app_site->origin() + "/dl.html";
    settings.inner_size = {400, 300};
    settings.on_download = [&](ws::Window&, ws::DownloadEvent& e) {
        // The event is copied before the hook changes destination, so events[0] keeps the shell's
        // own proposal, which the check on the proposed name relies on.
        events.push_back(e);
        if (e.kind == ws::DownloadEvent::Kind::Requested) {
            // Returning false refuses the download; its Finished event then reports no success and
            // no path.
            if (e.url.find("refused") != std::string::npos) return false;
            e.destination = chosen;
        }
        return true;
    };
    auto window = *g_env.app->create_window(std::move(settings)).value;
    ASSERT_TRUE(wait_loaded(window, g_env.app_site->origin() + "/dl.html"));

    ASSERT_TRUE(window->eval("location.href = '/report.bin'"));
    ASSERT_TRUE(pump_until([&] { return events.size() >= 2; }));
    ASSERT_EQ(events[0].kind, ws::DownloadEvent::Kind::Requested);
    EXPECT_EQ(events[0].url, g_env.app_site->origin() + "/report.bin");
    const auto downloads = g_env.app->download_dir();
    ASSERT_TRUE(downloads);
    // The ../ of the server's file name is dropped: the proposal is the plain report.bin in the
    // download folder.
    EXPECT_EQ(events[0].destination, *downloads / "report.bin")
        << "the proposed name is one harmless component";
    ASSERT_EQ(events[1].kind, ws::DownloadEvent::Kind::Finished);
    EXPECT_TRUE(events[1].success);
    // The file lands at the hook's destination rather than the proposal, and holds the whole
    // payload.
    EXPECT_EQ(events[1].path, chosen);
    std::ifstream in(chosen, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), payload);

    // Cleared so the indices below count only the refused download's events.
    events.clear();
    ASSERT_TRUE(window->eval("location.href = '/refused.bin'"));
    ASSERT_TRUE(pump_until([&] { return events.size() >= 2; }));
    EXPECT_EQ(events[1].kind, ws::DownloadEvent::Kind::Finished);
    EXPECT_FALSE(events[1].success);
    EXPECT_FALSE(events[1].path.has_value());
    // Nothing is written under the proposed name either.
    EXPECT_FALSE(fs::exists(*downloads / "refused.bin"));
    close_window(window);
}

// The file chooser on screen (the toolkit's own dialog where no portal
// serves), once it is shown; none at the time limit.
GtkWidget* shown_file_chooser() {
    // Polls the toplevel windows until a visible file chooser dialog exists, and returns the last
    // one found in a pass, or nullptr once pump_until gives up. Only the list is freed each pass;
    // the windows in it are not referenced by it.
    GtkWidget* found = nullptr;
    pump_until([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) &&
                gtk_widget_get_visible(GTK_WIDGET(w->data))) {
                found = GTK_WIDGET(w->data);
            }
        }
        g_list_free(windows);
        return found != nullptr;
    });
    return found;
}

// Reads a file whole in binary; a file that cannot be opened reads as an empty string, which the
// checks then compare against.
std::string file_contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens a window on a plain page whose download hook accepts everything, sets ask_user on each
// request, and appends every event to events, which must outlive the window because the hook holds
// it by reference. EXPECT is used instead of ASSERT because a gtest ASSERT can only return from a
// void function.
ws::WindowPtr download_window(const std::string& label, std::vector<ws::DownloadEvent>& events,
                              bool ask_user = false) {
    g_env.app_site->put("/dl.html", {.body = "<p>downloads</p>"});
    ws::WindowSettings settings;
    settings.label = label;
    settings.url = g_env.app_site->origin() + "/dl.html";
    settings.inner_size = {400, 300};
    settings.on_download = [&events, ask_user](ws::Window&, ws::DownloadEvent& e) {
        if (e.kind == ws::DownloadEvent::Kind::Requested) e.ask_user = ask_user;
        events.push_back(e);
        return true;
    };
    auto made = g_env.app->create_window(std::move(settings));
    EXPECT_TRUE(made);
    auto window = *made.value;
    EXPECT_TRUE(wait_loaded(window, g_env.app_site->origin() + "/dl.html"));
    return window;
}

// Serves body as a download named name at path.
void serve_attachment(const std::string& path, const std::string& name, const std::string& body) {
    g_env.app_site->put(
        path, {.type = "application/octet-stream",
               .body = body,
               .headers = "Content-Disposition: attachment; filename=\"" + name + "\"\r\n"});
}

// Counts Finished events; tests wait on this rather than on the event total because Requested
// events come first.
size_t finished_count(const std::vector<ws::DownloadEvent>& events) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
        return e.kind == ws::DownloadEvent::Kind::Finished;
    }));
}

// A server of two attachment responses that sends both heads at once and
// holds the rest of both bodies back until released.
class HeldDownloads {
public:
    // Binds a loopback listener with a backlog of 4, which also fills port_, and starts the
    // serving thread at once so connections are taken as soon as the engine makes them.
    HeldDownloads(std::string name, std::string body)
        : name_(std::move(name)), body_(std::move(body)), fd_(listen_on_loopback(port_, 4)) {
        thread_ = std::thread([this] { serve(); });
    }
    // release ends the wait in serve, and shutting the listener down makes a pending accept fail,
    // so serve leaves its accept loop early if fewer than two clients came and join can return.
    ~HeldDownloads() {
        release();
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    // The address of the held file; whatever path is asked for, serve answers with the same file.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name_; }
    // Lets serve send the rest of both bodies; a second call only sets the flag again, as the
    // destructor does after a test's own release.
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    // Takes exactly two connections, ignoring what each request asks for, and sends each the full
    // head with Content-Length and the first FIRST_PART bytes of the body. Both clients then stay
    // open until release, when each gets the remainder and is closed.
    void serve() {
        std::vector<int> clients;
        for (int i = 0; i < 2; ++i) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            (void)read_head(c);  // every request gets the one file
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                "Content-Disposition: attachment; filename=\"" +
                name_ + "\"\r\nContent-Length: " + std::to_string(body_.size()) +
                "\r\nConnection: close\r\n\r\n";
            send(c, head.data(), head.size(), MSG_NOSIGNAL);
            // The engine looks at the first bytes before it asks for a
            // destination.
            send(c, body_.data(), FIRST_PART, MSG_NOSIGNAL);
            clients.push_back(c);
        }
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_; });
        for (int c : clients) {
            send(c, body_.data() + FIRST_PART, body_.size() - FIRST_PART, MSG_NOSIGNAL);
            close(c);
        }
    }

    // Size of the part sent before release; the unsigned subtraction in serve needs a body at
    // least this long, as the 200000-byte body used here is.
    static constexpr size_t FIRST_PART = 4096;
    std::string name_, body_;
    uint16_t port_ = 0;  // before fd_: set while fd_ is made
    int fd_ = -1;
    std::thread thread_;
    // mu_ guards released_; cv_ wakes serve when it turns true.
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

// A file already named taken.bin makes the shell propose taken (1).bin, and the old file keeps its
// content. Then two downloads of one name start together against a server that holds their bodies,
// so both destinations are settled while neither file is complete.
TEST(Hooks, TheShellsOwnProposalIsAFreeName) {
    const fs::path downloads = *g_env.app->download_dir();
    std::ofstream(downloads / "taken.bin") << "old";
    serve_attachment("/taken.bin", "taken.bin", "new");
    std::vector<ws::DownloadEvent> events;
    auto window = download_window("solo-free", events);

    ASSERT_TRUE(window->eval("location.href = '/taken.bin'"));
    ASSERT_TRUE(pump_until([&] { return finished_count(events) == 1; }));
    // events[0] is the Requested event, recorded without any change to destination, so it shows
    // the shell's own proposal.
    EXPECT_EQ(events[0].destination, downloads / "taken (1).bin");
    EXPECT_EQ(file_contents(downloads / "taken.bin"), "old") << "never replaced";
    EXPECT_EQ(file_contents(downloads / "taken (1).bin"), "new");

    // Two downloads of one name under way at once: the second must not take
    // the name the first is still writing under. The server holds both
    // bodies back until both destinations are settled.
    events.clear();
    HeldDownloads held("same.bin", std::string(200000, 's'));
    auto* view = static_cast<ws::gtk::ShellWindow*>(window.get())->web_view();
    // webkit_web_view_download_uri returns a reference the caller owns; it is released at once
    // because the test follows the download only through its events.
    g_object_unref(webkit_web_view_download_uri(view, held.url().c_str()));
    g_object_unref(webkit_web_view_download_uri(view, held.url().c_str()));
    // Two events means both downloads have been asked for a destination; neither can finish while
    // the server holds the bodies.
    const bool decided = pump_until([&] { return events.size() == 2; });
    // Released even when the wait failed, so the server thread is not left waiting.
    held.release();
    const bool both = decided && pump_until([&] { return finished_count(events) == 2; });
    // On failure the window is closed before ASSERT returns, so its label does not stay taken for
    // later tests.
    if (!both) close_window(window);
    ASSERT_TRUE(both);
    std::set<fs::path> saved;
    for (const auto& e : events) {
        if (e.kind != ws::DownloadEvent::Kind::Finished) continue;
        EXPECT_TRUE(e.success);
        if (e.path) saved.insert(*e.path);
    }
    // Each download got a name of its own: same.bin for one and same (1).bin for the other.
    EXPECT_EQ(saved, (std::set<fs::path>{downloads / "same.bin", downloads / "same (1).bin"}));
    for (const char* name : {"same.bin", "same (1).bin"}) {
        const std::string got = file_contents(downloads / name);
        // Comparing whole strings but printing only the size keeps a failure message short.
        EXPECT_TRUE(got == std::string(200000, 's')) << name << ": " << got.size() << " bytes";
    }
    close_window(window);
}

// A destination the hook settles on can be taken by the time the engine
// creates it, or be no file name at all. Whatever then happens to the
// download, nothing that it did not create itself is removed.
TEST(Hooks, ADownloadRemovesNothingItDidNotCreate) {
    // Each case answers the hook with a place that is taken: an existing file, an existing empty
    // folder, or a path cut by a NUL byte after the folder's name. The first two are saved under
    // the next free name; the third fails.
    const fs::path folder = g_env.root / "taken-places";
    fs::create_directories(folder / "Empty");
    std::ofstream(folder / "kept.bin") << "old";
    serve_attachment("/taken-place.bin", "taken-place.bin", "new");
    struct Case {
        const char* name;
        fs::path destination;      // what the hook answers
        std::optional<fs::path> saved_as;  // none: the download fails
    };
    // The NUL case builds a path whose string holds a NUL right after Empty, so anything that
    // reads it as a C string sees only the folder.
    const Case cases[] = {
        {"a file", folder / "kept.bin", folder / "kept (1).bin"},
        {"an empty folder", folder / "Empty", folder / "Empty (1)"},
        {"a folder, then a NUL", fs::path((folder / "Empty").string() + std::string(1, '\0') + "/x.bin"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ws::DownloadEvent> events;
        ws::WindowSettings settings;
        settings.label = "solo-taken";
        settings.url = g_env.app_site->origin() + "/dl.html";
        settings.inner_size = {400, 300};
        // This hook records the event after setting destination, so the recorded Requested event
        // holds the test's answer.
        settings.on_download = [&](ws::Window&, ws::DownloadEvent& e) {
            if (e.kind == ws::DownloadEvent::Kind::Requested) e.destination = c.destination;
            events.push_back(e);
            return true;
        };
        g_env.app_site->put("/dl.html", {.body = "<p>downloads</p>"});
        auto window = *g_env.app->create_window(std::move(settings)).value;
        ASSERT_TRUE(wait_loaded(window, g_env.app_site->origin() + "/dl.html"));
        ASSERT_TRUE(window->eval("location.href = '/taken-place.bin'"));
        // The window is closed before the ASSERT so a failed wait does not leave solo-taken open
        // for the next case.
        const bool ended = pump_until([&] { return finished_count(events) == 1; });
        close_window(window);
        ASSERT_TRUE(ended);
        EXPECT_EQ(file_contents(folder / "kept.bin"), "old");
        EXPECT_TRUE(fs::is_directory(folder / "Empty"));
        EXPECT_TRUE(fs::is_empty(folder / "Empty"));
        // back() is the Finished event that pump_until waited for.
        const ws::DownloadEvent& end = events.back();
        EXPECT_EQ(end.success, c.saved_as.has_value());
        if (c.saved_as) {
            EXPECT_EQ(end.path, *c.saved_as);
            EXPECT_EQ(file_contents(*c.saved_as), "new");
            // Removed so the listing below sees only what was there before the case.
            fs::remove(*c.saved_as);
        }
        // The engine's partial file goes with a download that fails.
        std::set<std::string> left;
        // Any other entry, such as a partial file, would show up in this set.
        for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename());
        EXPECT_EQ(left, (std::set<std::string>{"Empty", "kept.bin"}));
    }

    // A download that fails before the engine writes anything leaves no
    // trace of the name that was taken for it.
    std::vector<ws::DownloadEvent> events;
    // A download of an address the server does not have: a name is still proposed on request, and
    // the check below shows that name was not left on disk after the failure.
    auto window = download_window("solo-missing", events);
    auto* view = static_cast<ws::gtk::ShellWindow*>(window.get())->web_view();
    const std::string missing = g_env.app_site->origin() + "/no-such-download.bin";
    g_object_unref(webkit_web_view_download_uri(view, missing.c_str()));
    const bool ended = pump_until([&] { return finished_count(events) == 1; });
    close_window(window);
    ASSERT_TRUE(ended);
    ASSERT_EQ(events.front().kind, ws::DownloadEvent::Kind::Requested);
    EXPECT_FALSE(events.back().success);
    EXPECT_FALSE(fs::exists(events.front().destination)) << events.front().destination;
}

// With ask_user set, the save dialog opens modal and transient for the window, with the proposal
// as its name. Accepting with another folder and name saves there and nowhere else; cancelling
// fails the download.
TEST(Hooks, AskingEachDownloadShowsTheSaveDialogAtTheProposal) {
    const fs::path downloads = *g_env.app->download_dir();
    serve_attachment("/asked.bin", "asked.bin", "asked");
    std::vector<ws::DownloadEvent> events;
    auto window = download_window("solo-ask", events, /*ask_user=*/true);
    auto* shell = static_cast<ws::gtk::ShellWindow*>(window.get());

    // Accepted under a name of the user's own choosing.
    ASSERT_TRUE(window->eval("location.href = '/asked.bin'"));
    // The dialog appears only after the request has reached the hook, so this waits for it rather
    // than looking at once.
    GtkWidget* dialog = shown_file_chooser();
    ASSERT_NE(dialog, nullptr) << "no save dialog was shown";
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), shell->gtk_window());
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    g_autofree gchar* proposed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
    EXPECT_STREQ(proposed, "asked.bin");
    const fs::path mine = g_env.root / "picked" / "mine.bin";
    fs::create_directories(mine.parent_path());
    // Folder and name are set separately, as a user would, before the response accepts them.
    ASSERT_TRUE(
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), mine.parent_path().c_str()));
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "mine.bin");
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return finished_count(events) == 1; }));
    EXPECT_TRUE(events.back().success);
    EXPECT_EQ(events.back().path, mine);
    EXPECT_EQ(file_contents(mine), "asked");
    // The proposal in the download folder is never created when the user picked elsewhere.
    EXPECT_FALSE(fs::exists(downloads / "asked.bin"));

    // Declined: that download is cancelled and nothing is saved.
    events.clear();
    ASSERT_TRUE(window->eval("location.href = '/asked.bin'"));
    dialog = shown_file_chooser();
    ASSERT_NE(dialog, nullptr);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return finished_count(events) == 1; }));
    EXPECT_FALSE(events.back().success);
    EXPECT_FALSE(fs::exists(downloads / "asked.bin"));
    close_window(window);
}

// pick_folder blocks its caller until the picker closes, so it runs on a worker while the main
// thread pumps. A second worker's run_on_main_within shows that the loop keeps serving other tasks
// while the picker is up. Both accepting and cancelling are tried.
TEST(Dialogs, TheFolderPickerIsModalToTheCallingWindowWhileTheLoopRuns) {
    const fs::path work = g_env.root / "home" / "Work";
    fs::create_directories(work);
    auto window = open_window("solo-pick", "yelt://localhost/index.html");
    auto* shell = static_cast<ws::gtk::ShellWindow*>(window.get());

    for (bool accept : {true, false}) {
        std::atomic<bool> done{false};
        std::optional<fs::path> picked;
        std::thread worker([&] {
            // Passing the window makes the picker transient for it; home is the folder it starts
            // in.
            picked = g_env.app->dialog().pick_folder(g_env.root / "home", window.get());
            done = true;
        });
        GtkWidget* dialog = shown_file_chooser();
        ASSERT_NE(dialog, nullptr) << "no folder picker was shown";
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), shell->gtk_window());
        g_autofree gchar* start = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        EXPECT_STREQ(start, (g_env.root / "home").c_str());
        // The event loop serves others while the picker waits.
        std::atomic<bool> served{false};
        std::thread other([&] { served = g_env.app->run_on_main_within([] {}, 5000ms); });
        EXPECT_TRUE(pump_until([&] { return served.load(); }));
        other.join();
        // The picker is still open, so its caller has not returned yet.
        EXPECT_FALSE(done.load());
        if (accept) {
            ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), work.c_str()));
            // Lets the chooser take the new selection in before the response reads it.
            pump_for(200ms);
        }
        gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        EXPECT_TRUE(pump_until([&] { return done.load(); }));
        worker.join();
        if (accept) {
            // Accept returns the selected folder; cancel returns no value.
            EXPECT_EQ(picked, work);
        } else {
            EXPECT_FALSE(picked.has_value());
        }
    }
    close_window(window);
}

// A second window under a taken label is refused with an error naming the label, and the first
// stays registered. After close, calls on the handle still return, but each query and operation
// fails.
TEST(Windows, LabelsAreUniqueAndClosedWindowsLeaveTheTable) {
    g_env.app_site->put("/plain.html", {.body = "<p>plain</p>"});
    auto first = open_window("solo-a", g_env.app_site->origin() + "/plain.html");
    ws::WindowSettings again;
    again.label = "solo-a";
    again.url = g_env.app_site->origin() + "/plain.html";
    auto second = g_env.app->create_window(std::move(again));
    EXPECT_FALSE(second);
    EXPECT_NE(second.error.message.find("solo-a"), std::string::npos);
    EXPECT_EQ(g_env.app->get_window("solo-a"), first);
    close_window(first);
    EXPECT_FALSE(first->url().has_value()) << "a closed window has no address";
    EXPECT_FALSE(first->maximize());
    EXPECT_FALSE(first->eval("1"));
    EXPECT_FALSE(first->is_maximized());
}

// Each operation runs on a worker while the main thread pumps: the worker finishes only after the
// main loop has carried out its call, so without pumping the wait would not end. Maximize state is
// polled for up to five seconds after each change, since it can show up after the call returns.
TEST(Windows, OperationsFromOtherThreadsAreCarriedToTheMainThread) {
    g_env.app_site->put("/ops.html", {.body = "<p>ops</p>"});
    auto window = open_window("solo-ops", g_env.app_site->origin() + "/ops.html");
    ASSERT_TRUE(wait_loaded(window, g_env.app_site->origin() + "/ops.html"));
    // Lets the window settle after loading before the first state change.
    pump_for(300ms);

    struct Step {
        const char* name;
        std::function<ws::Status()> op;
        // nullopt: only the call's status is checked, not the resulting state.
        std::optional<bool> maximized_after;
    };
    const std::vector<Step> steps = {
        {"maximize", [&] { return window->maximize(); }, true},
        {"unmaximize", [&] { return window->unmaximize(); }, false},
        {"maximize again", [&] { return window->maximize(); }, true},
        {"unmaximize again", [&] { return window->unmaximize(); }, false},
        {"minimize", [&] { return window->minimize(); }, std::nullopt},
        {"unminimize", [&] { return window->unminimize(); }, std::nullopt},
        {"show", [&] { return window->show(); }, std::nullopt},
        {"focus", [&] { return window->set_focus(); }, std::nullopt},
    };
    for (const Step& step : steps) {
        std::atomic<bool> finished{false};
        ws::Status status;
        std::thread worker([&] {
            status = step.op();
            finished = true;
        });
        ASSERT_TRUE(pump_until([&] { return finished.load(); })) << step.name;
        worker.join();
        EXPECT_TRUE(status) << step.name << ": " << status.error.message;
        if (step.maximized_after) {
            const bool want = *step.maximized_after;
            EXPECT_TRUE(pump_until(
                [&] {
                    auto m = window->is_maximized();
                    return m && *m.value == want;
                },
                5s))
                << step.name;
        }
    }

    std::optional<std::string> seen;
    std::atomic<bool> asked{false};
    // Reading the address from a worker is carried to the main thread as well.
    std::thread reader([&] {
        seen = window->url();
        asked = true;
    });
    ASSERT_TRUE(pump_until([&] { return asked.load(); }));
    reader.join();
    EXPECT_EQ(seen, g_env.app_site->origin() + "/ops.html");

    EXPECT_FALSE(window->start_dragging()) << "no button is held, so no move starts";
    close_window(window);
}

// The worker is joined without the main thread pumping, so its task cannot run and the wait must
// end by itself after 200 ms with false. The queued task is not dropped and runs at the next pump.
// With pumping, a 5000 ms wait succeeds, and on the main thread the task runs directly, so even a
// 0 ms limit succeeds.
TEST(MainThreadCalls, AWaitForTheMainThreadEndsAtItsLimit) {
    std::atomic<int> answer{-1};
    std::atomic<bool> ran{false};
    // The main thread is not pumping: the worker must give up on its own.
    std::thread stalled(
        [&] { answer = g_env.app->run_on_main_within([&] { ran = true; }, 200ms) ? 1 : 0; });
    stalled.join();
    EXPECT_EQ(answer.load(), 0);
    // The task still runs once the loop turns again.
    EXPECT_TRUE(pump_until([&] { return ran.load(); }));

    answer = -1;
    std::thread served([&] { answer = g_env.app->run_on_main_within([] {}, 5000ms) ? 1 : 0; });
    ASSERT_TRUE(pump_until([&] { return answer.load() != -1; }));
    served.join();
    EXPECT_EQ(answer.load(), 1);
    EXPECT_TRUE(g_env.app->run_on_main_within([] {}, 0ms)) << "on the main thread it runs at once";
}

// run waits for the program and describes how it ended as text; a start that fails gives an error
// instead, with the system's message for a missing program and its own message for an empty
// argument list.
TEST(Processes, WaitedProgramsReportHowTheyEnded) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> status;  // empty: the start fails
        std::string error;
    };
    const Case cases[] = {
        {{"sh", "-c", "exit 0"}, "exit status: 0", ""},
        {{"sh", "-c", "exit 3"}, "exit status: 3", ""},
        {{"sh", "-c", "kill -9 $$"}, "signal: 9 (SIGKILL)", ""},
        {{"yelt-no-such-program"}, std::nullopt, "No such file or directory (os error 2)"},
        {{}, std::nullopt, "no program to start"},
    };
    for (const Case& c : cases) {
        auto ended = g_env.app->processes().run(c.argv);
        if (c.status) {
            ASSERT_TRUE(ended) << ended.error.message;
            EXPECT_EQ(ended.value->text(), *c.status);
        } else {
            ASSERT_FALSE(ended);
            EXPECT_EQ(ended.error.message, c.error);
        }
    }
}

// The twenty spawned programs are never waited for by the test; pumping the loop must bring the
// count from zombie_children back to where it was, so the backend reaps them itself. A program
// that cannot start is reported as a failure.
TEST(Processes, StartedProgramsAreReapedWithoutWaiting) {
    const int before = zombie_children();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(g_env.app->processes().spawn({"true"}));
    EXPECT_FALSE(g_env.app->processes().spawn({"yelt-no-such-program"}));
    EXPECT_TRUE(pump_until([&] { return zombie_children() <= before; }, 10s))
        << zombie_children() << " children left as zombies";
}

// The store as the windows use it, on a folder of its own.
class StateStore : public ::testing::Test {
protected:
    // Each test gets a fresh folder, state-1, state-2 and so on, numbered by counter_, which every
    // test of this fixture shares.
    void SetUp() override {
        dir_ = g_env.root / ("state-" + std::to_string(++counter_));
        fs::create_directories(dir_);
    }
    fs::path file() const { return dir_ / ".window-state.json"; }

    // A snapshot at x, y with a default size of 800 by 600.
    static ws::window_state::Snapshot at(int x, int y, int width = 800, int height = 600) {
        ws::window_state::Snapshot s;
        s.x = x;
        s.y = y;
        s.width = width;
        s.height = height;
        return s;
    }

    fs::path dir_;
    static inline int counter_ = 0;
};

// Main's record is written first, then 20000 distinct chat labels are each opened, remembered and
// closed, with a write after every thousandth (i = 999, 1999 and so on). The file must end below 8
// KiB, so closed chat labels do not accumulate, while main's record still reads back.
TEST_F(StateStore, TwentyThousandChatWindowsLeaveTheMainWindowsEntry) {
    {
        ws::gtk::WindowStateStore store(file(), ws::state_flags::ALL_BUT_DECORATIONS);
        store.opened("main");
        store.remember("main", at(120, 90, 1000, 700));
        store.write();
        for (int i = 0; i < 20'000; ++i) {
            // Thirteen-digit numbers, one per window, make every label distinct.
            const std::string chat = "solo-" + std::to_string(1'700'000'000'000LL + i);
            store.opened(chat);
            store.remember(chat, at(i % 500, i % 300, 420, 640));
            if (i % 1000 == 999) store.write();
            store.closed(chat);
        }
        store.write();
    }
    const auto size = fs::file_size(file());
    EXPECT_LT(size, 8u * 1024) << "the file stays small";
    ws::gtk::WindowStateStore next(file(), ws::state_flags::ALL_BUT_DECORATIONS);
    const auto main = next.saved("main");
    EXPECT_EQ(main.width, 1000);
    EXPECT_EQ(main.x, 120);
}

// A FIFO sits where the state file goes; constructing the store reads that file, which must not
// wait for a writer. The store starts on a worker with a two-second limit.
TEST_F(StateStore, AFifoAtTheFileDoesNotHoldStartUp) {
    ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
    std::atomic<bool> read{false};
    std::unique_ptr<ws::gtk::WindowStateStore> store;
    std::thread starting([&] {
        store = std::make_unique<ws::gtk::WindowStateStore>(file(),
                                                            ws::state_flags::ALL_BUT_DECORATIONS);
        read = true;
    });
    const bool in_time = pump_until([&] { return read.load(); }, 2s);
    if (!in_time) {
        // Lets the blocked reader go, so the test can end.
        const int unblock = open(file().c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) close(unblock);
    }
    starting.join();
    ASSERT_TRUE(in_time) << "reading the window state waited for a writer of the FIFO";
    // Nothing is read from the FIFO, so main comes back as a default Record.
    EXPECT_EQ(store->saved("main"), ws::window_state::Record{});
    store->opened("main");
    store->remember("main", at(10, 20));
    store->write();
    EXPECT_TRUE(fs::is_regular_file(file())) << "the next write puts a file in its place";
}

// Symbolic links to a victim file are planted at the temporary names a writer could use. write
// must leave the victim untouched and put a regular file at the state path rather than a link, and
// that file must read back the record.
TEST_F(StateStore, ALinkPlantedAtATemporaryNameIsNotFollowed) {
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep me";
    // The names an earlier writer used, with this process's number.
    for (const std::string& suffix :
         std::vector<std::string>{".tmp", ".tmp-" + std::to_string(getpid()), ".tmp-0"}) {
        fs::create_symlink(victim, dir_ / (".window-state.json" + suffix));
    }
    ws::gtk::WindowStateStore store(file(), ws::state_flags::ALL_BUT_DECORATIONS);
    store.opened("main");
    store.remember("main", at(10, 20));
    store.write();
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    // symlink_status looks at the path itself, so a link left at the state file would fail this.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
    EXPECT_EQ(
        ws::gtk::WindowStateStore(file(), ws::state_flags::ALL_BUT_DECORATIONS).saved("main").x,
        10);
}

// Each label must open with the size it should come back with; solo-restored must also return near
// 220, 160, while the others only have to open on the screen. Then a window is moved and resized,
// and the state file must show its new geometry beside the other labels' records.
TEST(WindowState, SavedGeometryComesBackAndBadFieldsAreIgnored) {
    g_env.app_site->put("/geo.html", {.body = "<p>geometry</p>"});
    struct Case {
        const char* label;
        int width, height;
        std::optional<std::pair<int, int>> near;  // where its frame should be
    };
    const std::vector<Case> cases = {
        {"solo-restored", 700, 500, std::make_pair(220, 160)},
        {"solo-lost", 640, 480, std::nullopt},
        {"solo-junk", 480, 360, std::nullopt},
        {"solo-new", 480, 360, std::nullopt},
    };
    for (const Case& c : cases) {
        auto window = open_window(c.label, g_env.app_site->origin() + "/geo.html");
        auto* shell = static_cast<ws::gtk::ShellWindow*>(window.get());
        // Size and position are read only after the window is mapped and has had time to settle.
        ASSERT_TRUE(
            pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->gtk_window())); }));
        pump_for(300ms);
        int w = 0, h = 0, x = 0, y = 0;
        gtk_window_get_size(shell->gtk_window(), &w, &h);
        gtk_window_get_position(shell->gtk_window(), &x, &y);
        EXPECT_EQ(w, c.width) << c.label;
        EXPECT_EQ(h, c.height) << c.label;
        if (c.near) {
            EXPECT_NEAR(x, c.near->first, 2) << c.label;
            EXPECT_NEAR(y, c.near->second, 40) << c.label;
        } else {
            // No position is expected for these; they only have to land within the first 1600 by
            // 1000 pixels.
            EXPECT_LT(x, 1600) << c.label << " opens on the screen";
            EXPECT_LT(y, 1000) << c.label << " opens on the screen";
        }
        close_window(window);
    }

    // A moved and resized window is found that way in the file.
    auto window = open_window("solo-moved", g_env.app_site->origin() + "/geo.html");
    auto* shell = static_cast<ws::gtk::ShellWindow*>(window.get());
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->gtk_window())); }));
    // Moved and resized directly through GTK, as a user's drag would change it.
    gtk_window_move(shell->gtk_window(), 300, 200);
    gtk_window_resize(shell->gtk_window(), 555, 444);
    ASSERT_TRUE(pump_until([&] {
        int w = 0, h = 0;
        gtk_window_get_size(shell->gtk_window(), &w, &h);
        return w == 555 && h == 444;
    }));
    // Gives the store time to take in the new geometry before the window closes.
    pump_for(800ms);
    close_window(window);
    // The state file lives under the config root in a folder named by the bundle identifier.
    const fs::path file =
        g_env.root / "config" / g_env.app->context().config.identifier / ".window-state.json";
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const Json saved = ctx::parse_json(text);
    ASSERT_TRUE(saved.contains("solo-moved")) << ctx::json_text(saved);
    EXPECT_EQ(saved["solo-moved"]["width"], 555);
    EXPECT_EQ(saved["solo-moved"]["height"], 444);
    EXPECT_NEAR(saved["solo-moved"]["x"].get<int>(), 300, 2);
    // A plain window saves as not maximized and decorated.
    EXPECT_EQ(saved["solo-moved"]["maximized"], false);
    EXPECT_EQ(saved["solo-moved"]["decorated"], true);
    EXPECT_EQ(saved["solo-restored"]["width"], 700) << "other windows' records stay";
}

// Shows a notification, sets and then clears a badge, and reveals one existing and one missing
// file. The services the environment puts on the bus record what arrives under g_services.mu; the
// test then checks every field of the notification, both badge updates and the revealed item's
// file URI.
TEST(DesktopServices, NotificationBadgeAndRevealReachTheSessionBus) {
    ASSERT_NE(g_services.bus, nullptr) << "no session bus";
    g_env.app->notifier().show("제목", "본문");
    auto window = open_window("solo-badge", "yelt://localhost/index.html");
    ASSERT_TRUE(window->set_badge_count(12));
    ASSERT_TRUE(window->set_badge_count(std::nullopt));
    const fs::path item = g_env.root / "home" / "Downloads" / "shown.txt";
    std::ofstream(item) << "x";
    ASSERT_TRUE(g_env.app->opener().reveal_item(item));
    EXPECT_FALSE(g_env.app->opener().reveal_item(g_env.root / "missing.txt"));
    // Polled under the lock, since the services fill their lists as the calls arrive.
    ASSERT_TRUE(pump_until([] {
        std::lock_guard lock(g_services.mu);
        return !g_services.notifications.empty() && g_services.badges.size() >= 2 &&
               !g_services.shown_items.empty();
    }));
    std::lock_guard lock(g_services.mu);
    // Grouped under the application's desktop entry, with its icon; the text as given.
    const std::string bundle_id = g_env.app->context().config.identifier;
    // The notification carries the bundle identifier as its icon and as the desktop-entry hint, no
    // actions, and an expire value of -1.
    EXPECT_EQ(g_services.notifications[0], Json({{"app", "yeltOS"},
                                                 {"replaces", 0},
                                                 {"icon", bundle_id},
                                                 {"summary", "제목"},
                                                 {"body", "본문"},
                                                 {"actions", 0},
                                                 {"hints", {{"desktop-entry", bundle_id}}},
                                                 {"expire", -1}}));
    const std::string app_uri =
        "application://" + g_env.app->context().config.identifier + ".desktop";
    EXPECT_EQ(g_services.badges[0]["app_uri"], app_uri);
    EXPECT_EQ(g_services.badges[0]["count"], 12);
    EXPECT_EQ(g_services.badges[0]["visible"], true);
    // Clearing the badge is sent as an update with visible false, on the same path as the count.
    EXPECT_EQ(g_services.badges[1]["visible"], false);
    EXPECT_EQ(g_services.badges[0]["path"], g_services.badges[1]["path"]) << "one stable entry";
    // The revealed item goes as a list with one file URI; g_filename_to_uri returns a newly
    // allocated string, freed below.
    gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
    EXPECT_EQ(g_services.shown_items[0], std::vector<std::string>{uri});
    g_free(uri);
    close_window(window);
}

// The hand-over between launches, over sockets in a folder of its own.
class SecondLaunch : public ::testing::Test {
protected:
    // Each test gets its own runtime folder by pointing XDG_RUNTIME_DIR at a new directory, where
    // the tests below then find the lock and socket files; TearDown restores the earlier value.
    void SetUp() override {
        dir_ = g_env.root / ("instance-" + std::to_string(++counter_));
        fs::create_directories(dir_);
        saved_runtime_ = getenv("XDG_RUNTIME_DIR");
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { setenv("XDG_RUNTIME_DIR", saved_runtime_.c_str(), 1); }

    // Starts a launch on a worker, as a separate process would.
    ws::gtk::SingleInstance::Outcome launch(
        const ws::gtk::Handoff& self,
        std::chrono::milliseconds give_up = ws::gtk::SingleInstance::HANDOFF_GIVE_UP) {
        // Runs start on a worker while the main thread pumps, since the running instance in this
        // same process hears hand-overs only while the loop turns. Only the outcome is returned.
        std::atomic<bool> done{false};
        ws::gtk::SingleInstance::Start start;
        std::thread worker([&] {
            start = ws::gtk::SingleInstance::start(BUNDLE, self, give_up);
            done = true;
        });
        EXPECT_TRUE(pump_until([&] { return done.load(); }));
        worker.join();
        return start.outcome;
    }

    static constexpr const char* BUNDLE = "kr.yelt.handover";
    fs::path dir_;
    std::string saved_runtime_;
    static inline int counter_ = 0;
};

// The first start becomes the primary instance and listens. A peer that connects and never sends
// is opened first; the hand-over after it must still arrive intact, including a space in an
// argument and a non-ASCII folder name.
TEST_F(SecondLaunch, HandsItsArgumentsToTheRunningInstance) {
    auto first = ws::gtk::SingleInstance::start(BUNDLE, {{"first"}, "/"});
    ASSERT_EQ(first.outcome, ws::gtk::SingleInstance::Outcome::Primary);
    std::vector<ws::gtk::Handoff> heard;
    first.instance->listen([&](ws::gtk::Handoff h) { heard.push_back(std::move(h)); });

    // A peer that says nothing does not hold the others up.
    const int silent = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = first.instance->socket_path();
    // Copies the path with its terminating NUL; the path must fit in sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const ws::gtk::Handoff second{{"/usr/bin/yeltos", "https://x.example/a b"}, "/home/u/작업"};
    EXPECT_EQ(launch(second), ws::gtk::SingleInstance::Outcome::HandedOver);
    ASSERT_TRUE(pump_until([&] { return !heard.empty(); }));
    EXPECT_EQ(heard[0], second);
    close(silent);
    first.instance->close();
    EXPECT_FALSE(fs::exists(path)) << "the socket goes with the instance";
}

// The socket is non-blocking, so a full accept queue makes connect fail at once instead of
// waiting. Gives -1 on any failure, after closing the socket.
int connect_to(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Up to 200 silent connections are opened, pumping a millisecond between them so the instance can
// take them, and at least 17 must succeed. A real launch must still be taken afterwards.
TEST_F(SecondLaunch, IdleConnectionsDoNotLockLaunchesOut) {
    auto first = ws::gtk::SingleInstance::start(BUNDLE, {{"first"}, "/"});
    ASSERT_EQ(first.outcome, ws::gtk::SingleInstance::Outcome::Primary);
    std::vector<ws::gtk::Handoff> heard;
    first.instance->listen([&](ws::gtk::Handoff h) { heard.push_back(std::move(h)); });
    // Another process of the user holds many connections and says nothing.
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_to(first.instance->socket_path());
        if (fd >= 0) idle.push_back(fd);
        pump_for(1ms);
    }
    ASSERT_GT(idle.size(), 16u);
    const ws::gtk::Handoff second{{"/usr/bin/yeltos", "--second"}, "/home/u"};
    EXPECT_EQ(launch(second), ws::gtk::SingleInstance::Outcome::HandedOver);
    ASSERT_TRUE(pump_until([&] { return !heard.empty(); })) << "the launch was taken, not dropped";
    EXPECT_EQ(heard[0], second);
    for (int fd : idle) close(fd);
}

// The test takes the lock with flock and plays a holder that never listens. A launch with a 1500
// ms limit must report NotAnswered, and only after the full limit. Then the lock is released 300
// ms into a launch with a 5000 ms limit, which must become Primary.
TEST_F(SecondLaunch, ALockHolderThatNeverAnswersGetsNoSecondInstance) {
    // The lock decides who runs: a process that holds it and does not listen
    // (busy starting, or stuck) is waited for, never started beside.
    const fs::path lock = dir_ / (std::string(BUNDLE) + ".lock");
    const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(launch({{"x"}, "/"}, 1500ms), ws::gtk::SingleInstance::Outcome::NotAnswered);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms) << "it tried for the whole time";

    // A lock that comes free while a launch waits makes that launch the
    // running instance.
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        close(held);
    });
    ws::gtk::SingleInstance::Start later;
    std::thread launcher([&] {
        later = ws::gtk::SingleInstance::start(BUNDLE, {{"y"}, "/"}, 5000ms);
    });
    release.join();
    launcher.join();
    EXPECT_EQ(later.outcome, ws::gtk::SingleInstance::Outcome::Primary);
}

// Three lines arrive on separate connections: text that is not JSON, JSON whose args is a number,
// and HANDOFF_MAX_BYTES + 10 bytes with no newline. None may reach the listener, and the instance
// must still take a proper hand-over afterwards.
TEST_F(SecondLaunch, GarbageAndOversizedLinesAreIgnored) {
    auto first = ws::gtk::SingleInstance::start(BUNDLE, {{"first"}, "/"});
    ASSERT_EQ(first.outcome, ws::gtk::SingleInstance::Outcome::Primary);
    int heard = 0;
    first.instance->listen([&](ws::gtk::Handoff) { ++heard; });
    const std::string path = first.instance->socket_path();
    const std::vector<std::string> lines = {
        "not json\n",
        "{\"args\":1,\"cwd\":\"/\"}\n",
        std::string(ws::gtk::HANDOFF_MAX_BYTES + 10, 'x'),
    };
    for (const std::string& line : lines) {
        // The sender runs on a worker while the main thread pumps, because after sending it waits
        // for the instance to close the connection.
        std::thread sender([&] {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL);
                // Closing the write side marks the end of input; the drain loop then lasts until
                // the instance closes its end.
                shutdown(fd, SHUT_WR);
                char b[8];
                while (recv(fd, b, sizeof b, 0) > 0) {
                }
            }
            close(fd);
        });
        pump_for(300ms);
        sender.join();
    }
    EXPECT_EQ(heard, 0);
    // The instance still takes a proper hand-over afterwards.
    EXPECT_EQ(launch({{"again"}, "/"}), ws::gtk::SingleInstance::Outcome::HandedOver);
    EXPECT_TRUE(pump_until([&] { return heard == 1; }));
}

// A socket file bound and closed without listen is left at the path; start must treat it as dead
// and become primary, not report a hand-over.
TEST_F(SecondLaunch, ASocketLeftByACrashDoesNotBlockStartUp) {
    const fs::path stale = dir_ / (std::string(BUNDLE) + ".sock");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, stale.c_str(), stale.native().size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);  // the file stays, nobody listens: what a crash leaves
    ASSERT_TRUE(fs::exists(stale));
    auto start = ws::gtk::SingleInstance::start(BUNDLE, {{"x"}, "/"});
    EXPECT_EQ(start.outcome, ws::gtk::SingleInstance::Outcome::Primary);
}

// Runs only as root. The folder and socket are opened to everyone so a child acting as uid and gid
// 65534 can connect and send a valid hand-over; its exit code tells how far it got (3 could not
// switch user, 4 could not connect, 0 sent). The instance must hear nothing from it.
TEST_F(SecondLaunch, PeersOfAnotherUserAreNotHeard) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto first = ws::gtk::SingleInstance::start(BUNDLE, {{"first"}, "/"});
    ASSERT_EQ(first.outcome, ws::gtk::SingleInstance::Outcome::Primary);
    int heard = 0;
    first.instance->listen([&](ws::gtk::Handoff) { ++heard; });
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(first.instance->socket_path(), fs::perms::all);
    const std::string path = first.instance->socket_path();
    const pid_t child = fork();
    if (child == 0) {
        // setgid comes before setuid because once the user is switched the group can no longer be
        // changed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
        const std::string line = ws::gtk::encode_handoff({{"intruder"}, "/"});
        (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        _exit(0);
    }
    int status = 0;
    // Polled with WNOHANG while pumping, so the instance keeps serving during the child's attempt.
    ASSERT_TRUE(pump_until([&] { return waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could connect";
    // Leaves time for a hand-over that was wrongly accepted to reach the listener.
    pump_for(500ms);
    EXPECT_EQ(heard, 0);
}

// Last: the event loop itself. Closing the last window raises the exit
// request before the loop ends, then the exit, and run answers the code.
TEST(EventLoop, ClosingTheLastWindowEndsTheLoop) {
    // Runs last because it ends the event loop; every earlier test must have closed its windows.
    ASSERT_TRUE(g_env.app->windows().empty());
    std::atomic<bool> worker_answered{false};
    std::atomic<bool> loop_ended{false};
    std::optional<std::string> late_url = "unset";
    std::thread late_reader;
    // g_setup is called during run; it opens a main window and queues that window's close, which
    // leaves no windows and so ends the loop.
    g_setup = [&](ws::App& app) {
        ws::WindowSettings settings;
        settings.label = "main";
        settings.url = "yelt://localhost/index.html";
        settings.inner_size = {300, 200};
        auto window = *app.create_window(std::move(settings)).value;
        // The close is queued rather than done at once, so it happens on the running loop.
        app.run_on_main([window] { (void)window->close(); });
        // A worker still asking after the loop has ended gets no answer
        // instead of waiting forever.
        late_reader = std::thread([window, &late_url, &worker_answered, &loop_ended] {
            while (!loop_ended) std::this_thread::sleep_for(2ms);
            // Called only after loop_ended is set, when the main thread takes no more work, so an
            // empty address is the expected answer.
            late_url = window->url();
            worker_answered = true;
        });
    };
    std::vector<ws::RunEvent> events;
    // Every run event is recorded in order; the loop must give Ready, then ExitRequested, then
    // Exit, and run must return 0.
    const int code = g_env.application->run([&](ws::App&, ws::RunEvent e) {
        events.push_back(e);
        // By the last event the main thread takes no more work.
        if (e == ws::RunEvent::Exit) loop_ended = true;
    });
    loop_ended = true;  // also when the events went wrong, so the reader ends
    EXPECT_EQ(code, 0);
    EXPECT_EQ(events, (std::vector<ws::RunEvent>{ws::RunEvent::Ready, ws::RunEvent::ExitRequested,
                                                 ws::RunEvent::Exit}));
    // joinable shows that setup ran and started the reader.
    ASSERT_TRUE(late_reader.joinable()) << "setup did not run";
    late_reader.join();
    EXPECT_TRUE(worker_answered);
    EXPECT_FALSE(late_url.has_value());
}

}  // namespace

// Listing tests returns before the environment starts, so it works without a display or a bus; a
// failed start ends with 1. The test root is removed after the run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    start_environment();
    if (!g_env.app) return 1;
    const int result = RUN_ALL_TESTS();
    fs::remove_all(g_env.root);
    return result;
}
