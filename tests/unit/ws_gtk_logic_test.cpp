// The GTK backend's own readers of outside input: the line a second launch
// sends, and the message a page posts for a command call.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "context/acl.h"
#include "json_print.h"
#include "src/window_shell/gtk/committed_page.h"
#include "src/window_shell/gtk/handoff.h"
#include "src/window_shell/gtk/invoke_message.h"

namespace ws::gtk {
namespace {

const std::string TOKEN(64, 'a');

TEST(SecondLaunchLine, ArgumentsAndFolderArriveAsSent) {
    const std::vector<Handoff> cases = {
        {{}, ""},
        {{"/usr/bin/yeltos"}, "/home/user"},
        {{"/usr/bin/yeltos", "--flag", "a b", "줄\n바꿈", "\"quoted\""}, "/tmp/폴더"},
    };
    for (const Handoff& h : cases) {
        const std::string line = encode_handoff(h);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
        EXPECT_EQ(parse_handoff(line), h);
    }
}

TEST(SecondLaunchLine, BytesThatAreNotUtf8StillMakeALine) {
    const Handoff h{{"/usr/bin/yeltos", "bad\xff\xfe"}, "/home/\xc3"};
    const auto back = parse_handoff(encode_handoff(h));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->args.size(), 2u);
    EXPECT_EQ(back->args[0], "/usr/bin/yeltos");
}

TEST(SecondLaunchLine, TooManyArgumentsAreCutFromTheEnd) {
    Handoff h{{"/usr/bin/yeltos"}, "/home/user"};
    for (int i = 0; i < 100; ++i) h.args.push_back(std::string(1000, 'x'));
    const std::string line = encode_handoff(h);
    EXPECT_LE(line.size(), HANDOFF_MAX_BYTES);
    const auto back = parse_handoff(line);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->cwd, "/home/user");
    EXPECT_EQ(back->args.front(), "/usr/bin/yeltos");
    EXPECT_LT(back->args.size(), h.args.size());
}

TEST(SecondLaunchLine, AnythingElseIsNoMessage) {
    struct Case {
        const char* name;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not JSON", "focus please\n"},
        {"a list", "[\"a\"]\n"},
        {"no args", R"({"cwd":"/"})"},
        {"no folder", R"({"args":[]})"},
        {"args not a list", R"({"args":"a","cwd":"/"})"},
        {"an argument that is not text", R"({"args":["a",1],"cwd":"/"})"},
        {"folder not text", R"({"args":[],"cwd":null})"},
        {"two messages on one line", R"({"args":[],"cwd":"/"}{"args":[],"cwd":"/"})"},
        {"longer than the limit",
         R"({"args":[")" + std::string(HANDOFF_MAX_BYTES, 'x') + R"("],"cwd":"/"})"},
    };
    for (const Case& c : cases) EXPECT_FALSE(parse_handoff(c.line).has_value()) << c.name;
}

TEST(SecondLaunchLine, UnknownFieldsAreIgnored) {
    const auto h = parse_handoff(R"({"args":["x"],"cwd":"/","env":{"A":"1"}})"
                                 "\n");
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->args, std::vector<std::string>{"x"});
}

std::string call_text(const std::string& token, const std::string& rest) {
    return R"({"t":")" + token + R"(","o":"https://app.example/",)" + rest + "}";
}

TEST(PageCallMessage, OnlyTheTopDocumentsTokenGetsThrough) {
    struct Case {
        const char* name;
        std::string text;
        std::string refusal;  // empty: the call passes
    };
    const std::string refused_badge = ctx::acl_refusal("badge");
    const std::vector<Case> cases = {
        {"the right token", call_text(TOKEN, R"("c":"badge","a":{"n":5})"), ""},
        {"a wrong token", call_text(std::string(64, 'b'), R"("c":"badge","a":{"n":5})"),
         refused_badge},
        {"a token one character short", call_text(TOKEN.substr(1), R"("c":"badge")"),
         refused_badge},
        {"a token with more after it", call_text(TOKEN + "0", R"("c":"badge")"), refused_badge},
        {"an empty token", call_text("", R"("c":"badge")"), refused_badge},
        {"no token", R"({"o":"https://app.example/","c":"badge","a":{}})", refused_badge},
        {"a token that is not text", R"({"t":1,"o":"https://app.example/","c":"badge","a":{}})",
         refused_badge},
        {"no sender address", R"({"t":")" + TOKEN + R"(","c":"badge"})", refused_badge},
        {"the name as sent, case and all", call_text(std::string(64, 'c'), R"("c":"Badge")"),
         ctx::acl_refusal("Badge")},
        {"arguments that are a list", call_text(TOKEN, R"("c":"badge","a":[5])"), refused_badge},
        {"arguments that are null", call_text(TOKEN, R"("c":"badge","a":null)"), refused_badge},
        {"no command name", call_text(TOKEN, R"("a":{})"), MALFORMED_CALL_TEXT},
        {"a command name that is not text", call_text(TOKEN, R"("c":5)"), MALFORMED_CALL_TEXT},
        {"not JSON", "badge(5)", MALFORMED_CALL_TEXT},
        {"JSON but not an object", "[1,2]", MALFORMED_CALL_TEXT},
        {"empty", "", MALFORMED_CALL_TEXT},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_page_call(c.text, TOKEN);
        if (c.refusal.empty()) {
            EXPECT_TRUE(std::holds_alternative<PageCall>(parsed)) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<CallRefused>(parsed)) << c.name;
            EXPECT_EQ(std::get<CallRefused>(parsed).message, c.refusal) << c.name;
        }
    }
}

TEST(PageCallMessage, ACallCarriesItsNameArgumentsAndSender) {
    const auto parsed = parse_page_call(
        call_text(TOKEN, R"("c":"notify","a":{"title":"안녕","body":"","extra":[1]})"), TOKEN);
    ASSERT_TRUE(std::holds_alternative<PageCall>(parsed));
    const auto& call = std::get<PageCall>(parsed);
    EXPECT_EQ(call.command, "notify");
    EXPECT_EQ(call.args.at("title"), "안녕");
    EXPECT_TRUE(call.args.contains("extra"));
    EXPECT_EQ(call.sender_url, "https://app.example/");
}

TEST(PageCallMessage, MissingArgumentsAreAnEmptyObject) {
    const auto parsed = parse_page_call(call_text(TOKEN, R"("c":"win_state")"), TOKEN);
    ASSERT_TRUE(std::holds_alternative<PageCall>(parsed));
    EXPECT_EQ(std::get<PageCall>(parsed).args, nlohmann::json::object());
}

TEST(PageCallMessage, AShellWithoutATokenLetsNothingThrough) {
    const auto parsed = parse_page_call(call_text("", R"("c":"badge")"), "");
    EXPECT_TRUE(std::holds_alternative<CallRefused>(parsed));
}

TEST(PageCallMessage, AnOversizedMessageIsRefusedUnread) {
    std::string text = call_text(TOKEN, R"("c":"notify","a":{"body":")");
    text += std::string(INVOKE_MESSAGE_MAX_BYTES, 'x');
    text += "\"}";
    const auto parsed = parse_page_call(text, TOKEN);
    ASSERT_TRUE(std::holds_alternative<CallRefused>(parsed));
    EXPECT_EQ(std::get<CallRefused>(parsed).message, MALFORMED_CALL_TEXT);
}

// What a frame of another origin posts to freeze the shell: one large,
// deeply nested message after another. Each is refused on its raw text.
TEST(PageCallMessage, AFloodMessageIsRefusedWithoutBeingParsed) {
    constexpr size_t DEPTH = 10'000'000;
    const std::string flood =
        R"({"c":"x","a":)" + std::string(DEPTH, '[') + std::string(DEPTH, ']') + "}";
    const std::string nested_under_the_limit =
        call_text(TOKEN, R"("c":"notify","a":{"icon":)" + std::string(100'000, '[') +
                             std::string(100'000, ']') + "}");
    ASSERT_LT(nested_under_the_limit.size(), INVOKE_MESSAGE_MAX_BYTES);
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"20 MB without a token", flood},
        {"20 MB with the right token", call_text(TOKEN, flood.substr(1, flood.size() - 2))},
        {"100,000 deep with the right token, under the size limit", nested_under_the_limit},
        {"100,000 deep without a token, under the size limit",
         call_text(std::string(64, 'b'), nested_under_the_limit.substr(72))},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const auto parsed = parse_page_call(c.text, TOKEN);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(std::holds_alternative<CallRefused>(parsed)) << c.name;
        EXPECT_EQ(std::get<CallRefused>(parsed).message, MALFORMED_CALL_TEXT) << c.name;
        // Parsing such a message takes seconds; refusing it, a pass over
        // at most the allowed size.
        EXPECT_LT(took, std::chrono::milliseconds(100)) << c.name;
    }
}

TEST(PageCallMessage, TheTokenCountsOnlyAtItsPlace) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"spaces around the keys",
         R"({ "t" : ")" + TOKEN + R"(", "o":"https://app.example/","c":"badge"})"},
        {"the sender first", R"({"o":"https://app.example/","t":")" + TOKEN + R"(","c":"badge"})"},
        {"the token twice, the first one wrong",
         R"({"t":")" + std::string(64, 'b') + R"(","t":")" + TOKEN + R"(","o":"x","c":"badge"})"},
        {"the token escaped", R"({"t":"\u0061)" + TOKEN.substr(1) + R"(","o":"x","c":"badge"})"},
        {"the token in upper case",
         R"({"t":")" + std::string(64, 'A') + R"(","o":"https://app.example/","c":"badge"})"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_page_call(c.text, TOKEN);
        ASSERT_TRUE(std::holds_alternative<CallRefused>(parsed)) << c.name;
        EXPECT_EQ(std::get<CallRefused>(parsed).message, ctx::acl_refusal("badge")) << c.name;
    }
}

TEST(PageCallMessage, TheLargestCallOfTheApplicationFits) {
    // A notification with the largest picture a 96 x 96 PNG can be, every byte
    // written as "255", and a long title and body.
    std::string icon = "[";
    for (int i = 0; i < 37'076; ++i) icon += i ? ",255" : "255";
    icon += "]";
    const std::string title(4096, 't');
    const std::string body = std::string(8192, 'b') + "안녕하세요";
    const std::string text =
        call_text(TOKEN, R"("c":"notify","a":{"title":")" + title + R"(","body":")" + body +
                             R"(","url":"/chat/1","icon":)" + icon + "}");
    ASSERT_LT(text.size(), INVOKE_MESSAGE_MAX_BYTES);
    const auto parsed = parse_page_call(text, TOKEN);
    ASSERT_TRUE(std::holds_alternative<PageCall>(parsed));
    const auto& call = std::get<PageCall>(parsed);
    EXPECT_EQ(call.args.at("icon").size(), 37'076u);
    EXPECT_EQ(call.args.at("body"), body);
}

TEST(SenderCheck, AgreesWithThePermissionTablesOnEverySpelling) {
    struct Case {
        const char* what;
        std::string app_origin;  // what the tables are built for
        std::string top;         // the window's page as the engine reports it
        std::string sender;      // the calling document's own address
        bool same;
    };
    const std::vector<Case> cases = {
        {"the page itself", "https://app.example", "https://app.example/chat",
         "https://app.example/", true},
        {"the default port written out", "https://app.example", "https://app.example/",
         "https://app.example:443/x", true},
        {"http's default port written out", "http://127.0.0.1", "http://127.0.0.1/",
         "http://127.0.0.1:80/", true},
        {"an upper-case host", "https://app.example", "https://app.example/",
         "https://APP.Example/", true},
        {"an upper-case scheme", "https://app.example", "https://app.example/",
         "HTTPS://app.example/", true},
        {"an IDN host in Unicode", "https://xn--bcher-kva.example",
         "https://xn--bcher-kva.example/", "https://bücher.example/", true},
        {"an IDN host in upper-case Unicode", "https://xn--bcher-kva.example",
         "https://xn--bcher-kva.example/", "https://BÜCHER.example/", true},
        {"user info", "https://app.example", "https://app.example/",
         "https://user:secret@app.example/", true},
        {"an IPv4 host in another notation", "http://127.0.0.1:47613", "http://127.0.0.1:47613/",
         "http://0x7f.0.0.1:47613/", true},
        {"a trailing dot", "https://app.example", "https://app.example/", "https://app.example./",
         false},
        {"another port", "https://app.example", "https://app.example/", "https://app.example:8443/",
         false},
        {"plain http", "https://app.example", "https://app.example/", "http://app.example/", false},
        {"a host that only ends like it", "https://app.example", "https://app.example/",
         "https://evilapp.example/", false},
        {"a subdomain", "https://app.example", "https://app.example/", "https://www.app.example/",
         false},
        {"not an address", "https://app.example", "https://app.example/", "app.example", false},
        {"an opaque origin", "https://app.example", "https://app.example/", "data:text/html,<p>",
         false},
    };
    for (const Case& c : cases) {
        const auto tables = ctx::PermissionTables::build(c.app_origin);
        ASSERT_TRUE(tables) << c.what;
        const ctx::CallSite at_sender{ctx::PageKind::Remote, c.sender, "main", "main"};
        EXPECT_EQ(same_document_origin(c.sender, c.top), c.same) << c.what;
        EXPECT_EQ(tables->allows("notify", at_sender), c.same) << c.what << ": the tables disagree";
    }
}

TEST(SenderCheck, LocalPagesCountOnlyUnderALocalPage) {
    struct Case {
        std::string sender, top;
        bool same;
    };
    const std::vector<Case> cases = {
        {"yelt://localhost/index.html", "yelt://localhost/index.html", true},
        {"yelt://localhost/other.html", "yelt://localhost/index.html", true},
        {"yelt://localhost/index.html", "https://app.example/", false},
        {"https://app.example/", "yelt://localhost/index.html", false},
        {"yelt://elsewhere/index.html", "yelt://localhost/index.html", false},
        {"other://localhost/index.html", "other://localhost/index.html", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_document_origin(c.sender, c.top), c.same) << c.sender << " under " << c.top;
    }
}

// The reader takes the invoke function's own shape in place and leaves the
// rest to the JSON parser; whichever way a message goes, the answer must be
// the parser's.
TEST(PageCallMessage, TheReaderAnswersAsTheParserDoes) {
    const std::string head = R"({"t":")" + TOKEN + R"(",)";
    const std::vector<std::string> cases = {
        head + R"("o":"https://app.example/","c":"win_state","a":{}})",
        head + R"("o":"https://app.example/","c":"win_state"})",
        head + R"("o":"https://app.example/chat?x=1#y","c":"badge","a":{"n":5}})",
        head + R"("o":"https://app.example/","c":"notify","a":{"title":"안녕","body":"\"q\""}})",
        // Escapes, which only the parser reads.
        head + R"("o":"https:\/\/app.example\/","c":"win_state","a":{}})",
        head + R"("o":"https://app.example/","c":"win\u005fstate","a":{}})",
        head + R"("o":"https://app.example/","c":"no\u0000tify","a":{}})",
        // Halves of surrogate pairs, alone or whole, where each text stands.
        head + R"("o":"https://app.example/","c":"notify","a":{"title":"\ud83d","body":"\ude00"}})",
        head + R"("o":"https://app.example/\ud83d\ude00","c":"win_state"})",
        head + R"("o":"https://app.example/","c":"win_state\udfff"})",
        head + R"("o":"https://app.example/","c":"notify","a":{"title":"\ud83d)",
        head + R"("o":"https://app.example/","c":"notify","a":{"title":"\ud83d\u"}})",
        head + R"("o":"https://app.example/","c":"notify","a":{"title":"\ud83d\ud"}})",
        head + R"("o":"https://app.example/","c":"notify","a":{"title":"\ud8"}})",
        head + R"("o":"https://app.example/","c":"notify","a":{"title":"\udg00"}})",
        head + R"("o":"https://app.example/","c":"notify","a":{\ud83d:1}})",
        // Texts the parser refuses: a raw control character, bad UTF-8.
        head + "\"o\":\"https://app.example/\",\"c\":\"win\tstate\",\"a\":{}}",
        head + "\"o\":\"https://app.example/\xff\",\"c\":\"win_state\",\"a\":{}}",
        head + "\"o\":\"https://app.example/\",\"c\":\"win_state\xc3\",\"a\":{}}",
        // Arguments that end early, run on or are not an object.
        head + R"("o":"https://app.example/","c":"win_state","a":{}},"x":1})",
        head + R"("o":"https://app.example/","c":"win_state","a":{}}})",
        head + R"("o":"https://app.example/","c":"win_state","a":})",
        head + R"("o":"https://app.example/","c":"win_state","a":[1]})",
        head + R"("o":"https://app.example/","c":"win_state","a":null})",
        head + R"("o":"https://app.example/","c":"win_state","a":"{}"})",
        head + R"("o":"https://app.example/","c":"win_state","a":{"a":1} })",
        head + R"("o":"https://app.example/","c":"win_state","a": {"a":1}})",
        head + R"("o":"https://app.example/","c":"win_state","a":{"a":1},"a":{"b":2}})",
        // What the parser reading the arguments alone would pass over.
        head + R"("o":"https://app.example/","c":"win_state","a":{"a":[1]})" +
            std::string(40, '\0') + "}",
        head + R"("o":"https://app.example/","c":"win_state","a":{})" + std::string(1, '\0') +
            "}",
        head + R"("o":"https://app.example/","c":"win_state","a":)" + "\xEF\xBB\xBF" + "{}}",
        // Keys again, in another order, or with room around them.
        head + R"("o":"https://app.example/","c":"win_state","o":"https://evil.example/"})",
        head + R"("o":"https://app.example/","c":"win_state","c":"badge"})",
        head + R"("c":"win_state","o":"https://app.example/"})",
        head + R"( "o":"https://app.example/","c":"win_state"})",
        head + R"("o":"https://app.example/","c":"win_state"} )",
        head + R"("o":"https://app.example/" ,"c":"win_state"})",
        // Not text where text belongs; pieces missing; nothing after the token.
        head + R"("o":5,"c":"win_state"})",
        head + R"("o":"https://app.example/","c":5})",
        head + R"("o":"https://app.example/","c":null,"a":{}})",
        head + R"("o":"https://app.example/")",
        head + R"("o":"https://app.example/","c":"win_state")",
        head + R"("o":"https://app.example/,"c":"win_state"})",
        head + "}",
        head,
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        const auto whole = parse_page_call_whole(text, TOKEN);
        PageCallReader reader;
        const auto read = reader.read(text, TOKEN);
        ASSERT_EQ(std::holds_alternative<CallRefused>(read),
                  std::holds_alternative<CallRefused>(whole));
        if (const auto* refused = std::get_if<CallRefused>(&whole)) {
            EXPECT_EQ(std::get<CallRefused>(read).message, refused->message);
            continue;
        }
        const auto& expected = std::get<PageCall>(whole);
        const auto& call = std::get<PageCallView>(read);
        EXPECT_EQ(call.command, expected.command);
        EXPECT_EQ(call.sender_url, expected.sender_url);
        EXPECT_EQ(call.args, expected.args);
    }
}

// A page's text may hold half of a surrogate pair (a title cut in the middle
// of an emoji); JSON.stringify writes each such half as an escape of its
// own. Both readers take it as U+FFFD, as the engine does when it turns such
// a text into UTF-8, and the call goes through.
TEST(PageCallMessage, AHalfOfASurrogatePairIsReadAsTheReplacementCharacter) {
    const std::string R = "\xEF\xBF\xBD";        // U+FFFD
    const std::string GRIN = "\xF0\x9F\x98\x80";  // U+1F600, a pair in UTF-16
    struct Case {
        const char* name;
        std::string escaped;   // the JSON string's content as the page sends it
        std::string expected;  // the text the call carries
    };
    const Case cases[] = {
        {"a lone high half", R"(a\ud83db)", "a" + R + "b"},
        {"a lone low half", R"(a\ude00b)", "a" + R + "b"},
        {"a reversed pair", R"(\ude00\ud83d)", R + R},
        {"a high half at the end", R"(새 메시지 \ud83d)", "새 메시지 " + R},
        {"a low half at the start", R"(\ude00 end)", R + " end"},
        {"a whole pair", R"(\ud83d\ude00)", GRIN},
        {"a whole pair in capitals", R"(\uD83D\uDE00)", GRIN},
        {"a high half before a whole pair", R"(\ud83d\ud83d\ude00)", R + GRIN},
        {"a whole pair before a low half", R"(\ud83d\ude00\ude00)", GRIN + R},
        {"a high half before another escape", R"(\ud83d\u0041\n)", R + "A\n"},
        {"a high half before a raw character", R"(\ud83d😀)", R + GRIN},
        {"the highest and lowest halves", R"(\udbff\udc00\udfff\ud800)", "\xF4\x8F\xB0\x80" + R + R},
        {"an escaped reverse solidus, then text", R"(\\ud83d)", "\\ud83d"},
        {"an escaped reverse solidus before a half", R"(\\\ud83d)", "\\" + R},
        {"no half at all", R"(plain \u00e9)", "plain \xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text =
            call_text(TOKEN, R"("c":"notify","a":{"title":")" + c.escaped + R"(","body":"b"})");
        const auto whole = parse_page_call_whole(text, TOKEN);
        ASSERT_TRUE(std::holds_alternative<PageCall>(whole))
            << std::get<CallRefused>(whole).message;
        EXPECT_EQ(std::get<PageCall>(whole).args.at("title"), c.expected);
        PageCallReader reader;
        const auto read = reader.read(text, TOKEN);
        ASSERT_TRUE(std::holds_alternative<PageCallView>(read));
        EXPECT_EQ(std::get<PageCallView>(read).args.at("title"), c.expected);
        EXPECT_EQ(std::get<PageCallView>(read).args.at("body"), "b");
    }
}

// A half in the name or the sender's address is read the same way: the name
// is then no command's, and the address no page's.
TEST(PageCallMessage, AHalfOfASurrogatePairInTheNameOrSenderIsReadTheSameWay) {
    const std::string R = "\xEF\xBF\xBD";
    const std::string head = R"({"t":")" + TOKEN + R"(",)";
    struct Case {
        std::string text;
        std::string command, sender;
    };
    const Case cases[] = {
        {head + R"("o":"https://app.example/","c":"notify\ud800","a":{}})", "notify" + R,
         "https://app.example/"},
        {head + R"("o":"https://app.example/\udfff","c":"badge"})", "badge",
         "https://app.example/" + R},
        {head + R"("o":"https://app.example/","c":"badge","a":{"n\udc00":1}})", "badge",
         "https://app.example/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto whole = parse_page_call_whole(c.text, TOKEN);
        ASSERT_TRUE(std::holds_alternative<PageCall>(whole));
        EXPECT_EQ(std::get<PageCall>(whole).command, c.command);
        EXPECT_EQ(std::get<PageCall>(whole).sender_url, c.sender);
        const auto read = parse_page_call(c.text, TOKEN);
        ASSERT_TRUE(std::holds_alternative<PageCall>(read));
        EXPECT_EQ(std::get<PageCall>(read).command, c.command);
        EXPECT_EQ(std::get<PageCall>(read).sender_url, c.sender);
        EXPECT_EQ(std::get<PageCall>(read).args, std::get<PageCall>(whole).args);
    }
    // Without the token, the refusal names the command as read.
    const auto stranger =
        parse_page_call(R"({"t":"x","o":"https://app.example/","c":"badge\ud800"})", TOKEN);
    ASSERT_TRUE(std::holds_alternative<CallRefused>(stranger));
    EXPECT_EQ(std::get<CallRefused>(stranger).message, ctx::acl_refusal("badge" + R));
}

TEST(PageCallMessage, AReaderReusedForManyCallsGivesEachItsOwn) {
    PageCallReader reader;
    struct Case {
        std::string text;
        std::string command, sender;
    };
    const std::vector<Case> cases = {
        {call_text(TOKEN, R"("c":"badge","a":{"n":1})"), "badge", "https://app.example/"},
        {R"({"t":")" + TOKEN + R"(","o":"https:\/\/app.example\/a","c":"dl_\u0068as"})", "dl_has",
         "https://app.example/a"},
        {R"({"t":")" + TOKEN + R"(","o":"https://app.example/b","c":"win_state"})", "win_state",
         "https://app.example/b"},
        {R"({"t":")" + TOKEN + R"(","o":"https:\/\/app.example\/","c":"notif\u0079"})", "notify",
         "https://app.example/"},
    };
    for (const Case& c : cases) {
        const auto read = reader.read(c.text, TOKEN);
        ASSERT_TRUE(std::holds_alternative<PageCallView>(read)) << c.text;
        EXPECT_EQ(std::get<PageCallView>(read).command, c.command);
        EXPECT_EQ(std::get<PageCallView>(read).sender_url, c.sender);
    }
}

// The usual call costs no copy of its name or its sender's address: both are
// read where they stand in the message.
TEST(PageCallMessage, TheUsualCallIsReadInPlace) {
    const std::vector<std::string> cases = {
        call_text(TOKEN, R"("c":"win_state","a":{})"),
        call_text(TOKEN, R"("c":"win_state")"),
        call_text(TOKEN, R"("c":"badge","a":{"n":3})"),
    };
    PageCallReader reader;
    for (const std::string& text : cases) {
        const auto read = reader.read(text, TOKEN);
        ASSERT_TRUE(std::holds_alternative<PageCallView>(read)) << text;
        const auto& call = std::get<PageCallView>(read);
        const auto within = [&](std::string_view part) {
            return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
        };
        EXPECT_TRUE(within(call.command)) << text;
        EXPECT_TRUE(within(call.sender_url)) << text;
    }
}

TEST(CommittedPage, CallsAreJudgedAgainstThePageThatCommittedLast) {
    CommittedPage page;
    EXPECT_FALSE(page.admits_sender("https://app.example/")) << "before any commit";
    url::Origin app;
    app.opaque = false;
    app.scheme = "https";
    app.host = "app.example";
    EXPECT_FALSE(page.is_of(app)) << "before any commit";

    struct Step {
        const char* what;
        std::string commit;  // empty: no commit at this step
        std::string sender;
        bool admitted;
        bool of_app;
    };
    const std::vector<Step> steps = {
        {"the page itself", "https://app.example/chat", "https://app.example/chat", true, true},
        {"after a change of its own address", "", "https://app.example/chat/2", true, true},
        {"again, from the kept answer", "", "https://app.example/chat/2", true, true},
        {"a document of another origin", "", "https://evil.example/", false, true},
        {"the same after the refusal", "", "https://app.example/chat/2", true, true},
        {"the old page's call once another origin committed", "https://evil.example/",
         "https://app.example/chat/2", false, false},
        {"the old page's own address, asked before", "", "https://app.example/chat", false,
         false},
        {"the new page itself", "", "https://evil.example/", true, false},
        {"back at the application", "https://app.example/", "https://evil.example/", false,
         true},
        {"a page of the application again", "", "https://app.example/chat", true, true},
        {"an address that is not one", "not an address", "not an address", false, false},
        {"an opaque origin", "data:text/html,<p>", "data:text/html,<p>", false, false},
        {"a local page", "yelt://localhost/index.html", "yelt://localhost/other.html", true,
         false},
        {"a local page of another host", "", "yelt://elsewhere/index.html", false, false},
        {"the local page itself", "", "yelt://localhost/index.html", true, false},
    };
    for (const Step& s : steps) {
        if (!s.commit.empty()) page.commit(s.commit, "main");
        EXPECT_EQ(page.admits_sender(s.sender), s.admitted) << s.what;
        EXPECT_EQ(page.is_of(app), s.of_app) << s.what;
        if (!s.commit.empty()) {
            // The same answer as the rule on the two texts.
            EXPECT_EQ(page.admits_sender(s.sender), same_document_origin(s.sender, s.commit))
                << s.what;
        }
    }
}

TEST(CommittedPage, ThePermissionTablesSeeTheCommittedPage) {
    const auto tables = ctx::PermissionTables::build("https://app.example");
    ASSERT_TRUE(tables);
    struct Case {
        std::string committed;
        std::string label;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://app.example/chat", "main", true},
        {"https://APP.example:443/", "solo-3", true},
        {"https://app.example/chat", "helper", false},
        {"https://evil.example/", "main", false},
        {"http://app.example/", "main", false},
        {"yelt://localhost/index.html", "main", true},
        {"not an address", "main", false},
    };
    for (const Case& c : cases) {
        CommittedPage page;
        page.commit(c.committed, c.label);
        EXPECT_EQ(page.site().url, c.committed);
        EXPECT_EQ(tables->allows("notify", page.site()), c.allowed) << c.committed;
        // The parsed page decides as the text would.
        ctx::CallSite by_text = page.site();
        by_text.page = nullptr;
        EXPECT_EQ(tables->allows("notify", by_text), c.allowed) << c.committed;
    }
}

TEST(PageCallMessage, SecretsCompareWhole) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"", "", true},       {"abc", "abc", true}, {"abc", "abd", false},
        {"abc", "ab", false}, {"ab", "abc", false}, {std::string("a\0b", 3), "a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(same_secret(c.a, c.b), c.same) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace ws::gtk
