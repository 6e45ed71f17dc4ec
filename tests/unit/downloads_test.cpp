// Downloads as the user and the hosted page meet them: the folder and the
// names files are saved under, the record of finished downloads, the page
// event, and the eight download commands, on the fake window shell with
// private folders.
#include <algorithm>
#include <regex>
#include <set>

#include "context/json_text.h"
#include "downloads_fixture.h"
#include "src/lib/app_data.h"
#include "src/lib/dispatcher.h"
#include "src/lib/downloads.h"
#include "src/base/download_names.h"

namespace yelt {
namespace {

using Json = nlohmann::json;
using testing::AppFolders;
using testing::HOSTED_PAGE;
namespace fs = std::filesystem;

// Two fixed lower-case UUIDs used as file ids; OTHER_ID serves wherever a second, different id is
// needed.
constexpr const char* ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* OTHER_ID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string ORIGIN = "https://www.yeltos.kr";

// Builds the download address of a file under space s1 on the hosted origin, the shape from which
// file_id reads an id.
std::string file_address(const std::string& id) {
    return ORIGIN + "/api/spaces/s1/files/" + id + "/download";
}

// is_lower_uuid accepts only the hyphenated 8-4-4-4-12 form with lower-case hex digits. Upper case
// anywhere fails, as do missing or moved hyphens, braces, a digit too few or too many, a letter
// past f, a two-byte character, an underscore and the empty text.
TEST(DownloadIds, LowerCaseUuidsOnly) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {ID, true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950E", false},
        {"0f8fad5bd9cb469fa16570867728950e", false},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"0f8fad5b-d9cb-469f-a165-7086772895\xc3\xa9", false},
        {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_lower_uuid(c.text), c.accepted) << c.text;
}

// file_id reads the id only from https on the hosted host and default port, where an explicit :443
// still counts, and from a path of /api/spaces/<segment>/files/<id>/download. The space segment
// may be empty or percent-encoded, and repeated slashes, a trailing slash, a query and a fragment
// are tolerated. Upper-case ids, an extra or missing segment, another case or spelling of the
// path, http, another host and port 8443 give no id.
TEST(DownloadIds, FromFileDownloadAddressesOfTheHostedApplication) {
    struct Case {
        std::string address;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {file_address(ID), ID},
        {file_address(ID) + "/", ID},
        {file_address(ID) + "?inline=1#top", ID},
        {ORIGIN + ":443/api/spaces/s1/files/" + ID + "/download", ID},
        {ORIGIN + "/api/spaces//files/" + ID + "/download", ID},
        {ORIGIN + "/api/spaces/%ED%8C%80/files/" + ID + "/download", ID},
        {ORIGIN + "//api/spaces/s1/files/" + ID + "/download//", ID},
        {file_address("0F8FAD5B-D9CB-469F-A165-70867728950E"), std::nullopt},
        {file_address(ID) + "/extra", std::nullopt},
        {ORIGIN + "/api/spaces/s1/files/" + ID, std::nullopt},
        {ORIGIN + "/API/spaces/s1/files/" + ID + "/download", std::nullopt},
        {ORIGIN + "/api/spaces/s1/file/" + ID + "/download", std::nullopt},
        {"http://www.yeltos.kr/api/spaces/s1/files/" + std::string(ID) + "/download", std::nullopt},
        {"https://files.yeltos.kr/api/spaces/s1/files/" + std::string(ID) + "/download",
         std::nullopt},
        {ORIGIN + ":8443/api/spaces/s1/files/" + ID + "/download", std::nullopt},
        {"not an address", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(file_id(c.address), c.id) << c.address;
}

// clean_name turns each of <>:"|?* and a tab into an underscore and keeps only the part after the
// last slash or backslash. It falls back to 파일 when what is left is empty, only blanks, . or ..,
// or not UTF-8. Blanks around other text, a DEL and three dots stay as they are. A lone tab
// becomes _ and so is no longer blank.
TEST(DownloadNames, CleanNames) {
    namespace names = base::download_names;
    struct Case {
        std::string raw;
        std::string clean;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"a:b?.txt", "a_b_.txt"},
        {"<>:\"|?*.txt", "_______.txt"},
        {"dir\\sub\\x.txt", "x.txt"},
        {"../../evil.sh", "evil.sh"},
        {"/etc/passwd", "passwd"},
        {"ends in\\", "파일"},
        {"ends in/", "파일"},
        {"", "파일"},
        {"   ", "파일"},
        {"\xe3\x80\x80\xc2\xa0", "파일"},  // ideographic and no-break spaces
        {" a b ", " a b "},
        {"tab\there", "tab_here"},
        {"\t", "_"},
        {"\x7f"
         "del",
         "\x7f"
         "del"},
        {".", "파일"},
        {"..", "파일"},
        {"x\\..", "파일"},
        {"...", "..."},
        {"보고서.pdf", "보고서.pdf"},
        {"bad\xff.txt", "파일"},
    };
    for (const auto& c : cases) EXPECT_EQ(names::clean_name(c.raw), c.clean) << c.raw;
}

// Adds the window's two download events to the folder fixture: a request, whose destination and
// ask_user the hook may change, and a finish, whose record and page event follow on a worker.
class Downloads : public AppFolders {
protected:
    // The destination the hook chooses for a proposal with this file name.
    fs::path requested(const fs::path& proposal) {
        ws::DownloadEvent event;
        event.kind = ws::DownloadEvent::Kind::Requested;
        event.url = file_address(ID);
        event.destination = proposal;
        // The hook edits the event in place: fire_download's result is kept in last_allowed, and
        // the destination and ask_user are read back from the event.
        last_allowed = main->fire_download(event);
        last_ask_user = event.ask_user;
        return event.destination;
    }
    fs::path requested_name(const std::string& name) { return requested(downloads / name); }

    void finished(const std::string& url, std::optional<fs::path> path, bool success = true) {
        ws::DownloadEvent event;
        event.kind = ws::DownloadEvent::Kind::Finished;
        event.url = url;
        event.path = std::move(path);
        event.success = success;
        last_allowed = main->fire_download(event);
        fake().run_tasks();  // the record and the page event follow on a worker
    }

    // The detail of every page event dispatched so far.
    std::vector<Json> announced() {
        // Matches the whole text of one event script and captures its detail object; any other
        // script run in the window is skipped.
        static const std::regex EVENT(
            R"(^window\.dispatchEvent\(new CustomEvent\('yelt-desktop-downloaded',\{detail:(.*)\}\)\)$)");
        std::vector<Json> details;
        for (const auto& script : main->scripts) {
            std::smatch m;
            if (std::regex_match(script, m, EVENT)) details.push_back(ctx::parse_json(m[1].str()));
        }
        return details;
    }

    // Reads the record of finished downloads, an object from file id to saved path.
    Json index() { return ctx::parse_json(data_file("downloads.json")); }

    // A file saved and recorded under the id, as a finished download leaves it.
    fs::path saved(const std::string& id, const std::string& name) {
        put(downloads / name, "contents");
        finished(file_address(id), downloads / name);
        return downloads / name;
    }

    // Results of the latest request or finish, read by the tests afterwards.
    bool last_allowed = false;
    bool last_ask_user = false;
};

// A taken name gets " (n)" before its last dot with the lowest free n, so with report.pdf and
// report (2).pdf present, report.pdf becomes report (1).pdf. A leading dot starts no extension,
// and an ending dot stays after the number. A folder takes a name just as a file does. Proposals
// are cleaned as in the CleanNames table before the check.
TEST_F(Downloads, SafeUniqueNames) {
    struct Case {
        const char* name;
        std::vector<std::string> present;  // already in the Downloads folder
        std::string proposal;              // the proposed destination's file name
        std::string saved_as;
    };
    const Case cases[] = {
        {"free", {}, "report.pdf", "report.pdf"},
        {"taken", {"report.pdf"}, "report.pdf", "report (1).pdf"},
        {"twice taken", {"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
        {"a gap is used", {"report.pdf", "report (2).pdf"}, "report.pdf", "report (1).pdf"},
        {"last point splits", {"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
        {"leading point is no extension", {".env"}, ".env", ".env (1)"},
        {"empty extension keeps its point", {"notes."}, "notes.", "notes (1)."},
        {"no extension", {"README"}, "README", "README (1)"},
        {"forbidden characters", {}, "a:b?.txt", "a_b_.txt"},
        {"after the last backslash", {}, "dir\\x.txt", "x.txt"},
        {"ending in a backslash", {}, "dir\\", "파일"},
        {"only blanks", {}, "   ", "파일"},
        {"blanks kept around text", {}, "  a b  ", "  a b  "},
        {"fallback taken", {"파일"}, "x\\", "파일 (1)"},
        {"a folder takes the name", {"Photos/"}, "Photos", "Photos (1)"},
        {"non-ASCII", {"보고서.pdf"}, "보고서.pdf", "보고서 (1).pdf"},
        {"names of the folder itself", {}, "x\\..", "파일"},
    };
    for (const auto& c : cases) {
        // The folder is emptied for each row so files of earlier rows take no name away.
        fs::remove_all(downloads);
        fs::create_directories(downloads);
        for (const auto& p : c.present) {
            // A trailing slash in the table marks a folder instead of a file.
            if (p.ends_with('/')) {
                fs::create_directories(downloads / p);
            } else {
                put(downloads / p, "old");
            }
        }
        EXPECT_EQ(requested_name(c.proposal), downloads / c.saved_as) << c.name;
        EXPECT_TRUE(last_allowed) << c.name;
        // With no ask in the preferences the user is never asked.
        EXPECT_FALSE(last_ask_user) << c.name;
        // Files already there must keep their old contents.
        for (const auto& p : c.present) {
            if (!p.ends_with('/')) {
                EXPECT_EQ(contents(downloads / p), "old") << c.name;
            }
        }
    }
}

// Whatever folder or bytes a proposal carries, the chosen file sits right in the Downloads folder.
// Its name fits NAME_MAX_BYTES, is neither . nor .., has no separator and does not exist yet.
TEST_F(Downloads, HostileProposalsStayInsideTheFolder) {
    const fs::path proposals[] = {
        downloads / "..",
        "/",
        "",
        downloads / "a\\..\\..\\evil.sh",
        fs::path("/etc/passwd"),
        downloads / std::string("bad\xff\xfe.bin"),
        downloads / std::string(300, 'x'),
        downloads / (std::string(300, 'y') + ".pdf"),
        downloads / (std::string(100, '\xea') + "x"),  // not UTF-8
        downloads / ("a." + std::string(300, 'e')),
        downloads / (std::string(100, ' ') + "\xea\xb0\x80" + std::string(200, 'z')),
    };
    // Each chosen name is written afterwards, so later proposals that clean to the same name must
    // avoid it.
    for (const auto& proposal : proposals) {
        const fs::path chosen = requested(proposal);
        EXPECT_EQ(chosen.parent_path(), downloads) << proposal;
        const std::string name = chosen.filename();
        EXPECT_LE(name.size(), base::download_names::NAME_MAX_BYTES) << proposal;
        EXPECT_NE(name, "..");
        EXPECT_NE(name, ".");
        EXPECT_EQ(name.find_first_of("/\\"), std::string::npos) << proposal;
        EXPECT_FALSE(fs::exists(chosen)) << proposal;
        // A name that is cut still ends with its extension and stays UTF-8.
        EXPECT_EQ(json_string(name).get<std::string>(), name) << proposal;
        put(chosen, "saved");  // the file system takes the name
    }
    // The 300-y name was written in the loop, so asking again needs a number, and the cut name
    // still ends with the number and the extension.
    EXPECT_TRUE(requested_name(std::string(300, 'y') + ".pdf").string().ends_with(").pdf"));
}

TEST_F(Downloads, LongNamesLeaveRoomForTheEnginesPartialFile) {
    // The web engine writes a download as "<name>.wkdownload" first and
    // renames it at the end: that name too must fit the file system's 255.
    const std::string partial = ".wkdownload";
    const std::string korean = "\xeb\xb3\xb4";  // 보, three bytes
    // Appends whole units while they fit, so a three-byte unit may stop up to two bytes short:
    // asked for 241 bytes it gives 80 characters, 240 bytes.
    auto repeat = [](const std::string& unit, size_t bytes) {
        std::string out;
        while (out.size() + unit.size() <= bytes) out += unit;
        return out;
    };
    struct Case {
        std::string name;
        bool taken;  // a file of that very name is there already
    };
    std::vector<Case> cases;
    // Each size gets three shapes: ASCII then .pdf, three-byte characters then .pdf, and
    // three-byte characters with no extension. A 244-byte name, 240 a then .pdf, plus the 11 bytes
    // of .wkdownload makes exactly 255 and stays; 245 bytes would make 256 and must be cut.
    for (size_t bytes : {240, 243, 244, 245, 250, 255, 256, 300, 1000}) {
        cases.push_back({repeat("a", bytes - 4) + ".pdf", false});
        cases.push_back({repeat(korean, bytes - 4) + ".pdf", false});
        cases.push_back({repeat(korean, bytes), false});
    }
    // These taken names fit on their own, but 244 bytes plus " (1)" is 248, and 259 with
    // .wkdownload, so the numbered name must also be shortened.
    cases.push_back({repeat("b", 240) + ".pdf", true});
    cases.push_back({repeat(korean, 240) + ".pdf", true});
    for (const auto& c : cases) {
        fs::remove_all(downloads);
        fs::create_directories(downloads);
        if (c.taken) put(downloads / c.name, "old");
        const fs::path chosen = requested_name(c.name);
        const std::string name = chosen.filename();
        const std::string what = std::to_string(c.name.size()) + " bytes: " + c.name.substr(0, 12);
        EXPECT_EQ(chosen.parent_path(), downloads) << what;
        EXPECT_LE((name + partial).size(), 255u) << what << " became " << name.size() << " bytes";
        EXPECT_EQ(json_string(name).get<std::string>(), name) << what << ": characters kept whole";
        // Cutting keeps the extension and never adds one to a name that had none.
        EXPECT_EQ(name.ends_with(".pdf"), c.name.ends_with(".pdf")) << what;
        // Only a free name that fits together with the partial-file suffix is kept byte for byte.
        if (c.name.size() + partial.size() <= 255 && !c.taken) {
            EXPECT_EQ(name, c.name) << what;
        }
        if (c.taken) {
            EXPECT_NE(name.find(" (1)"), std::string::npos) << what << ": " << name;
        }
        EXPECT_FALSE(fs::exists(chosen)) << what;
    }
}

TEST_F(Downloads, ALinkInTheWayIsNeverWrittenThrough) {
    // A link that points nowhere would have the engine create its target
    // wherever it points; the name counts as taken.
    fs::create_symlink(root / "outside" / "x.pdf", downloads / "x.pdf");
    EXPECT_EQ(requested_name("x.pdf"), downloads / "x (1).pdf");
    // The link's target folder was never created, so nothing was written through the link.
    EXPECT_FALSE(fs::exists(root / "outside"));
}

// With log.txt and every numbered name up to NAME_TRIES taken, the hook switches to eight hex
// digits inside the parentheses and still allows the download. Reading log (999).txt back expects
// NAME_TRIES to reach at least 999 and those files to be untouched.
TEST_F(Downloads, PastTheNumberedNamesAFreeNameIsStillFound) {
    put(downloads / "log.txt", "0");
    for (int i = 1; i <= base::download_names::NAME_TRIES; ++i) {
        put(downloads / ("log (" + std::to_string(i) + ").txt"), std::to_string(i));
    }
    const fs::path chosen = requested_name("log.txt");
    EXPECT_EQ(chosen.parent_path(), downloads);
    EXPECT_TRUE(
        std::regex_match(chosen.filename().string(), std::regex(R"(log \([0-9a-f]{8}\)\.txt)")))
        << chosen;
    EXPECT_FALSE(fs::exists(chosen));
    EXPECT_EQ(contents(downloads / "log (999).txt"), "999");
    EXPECT_TRUE(last_allowed);
}

// With a boolean true under ask in an object, ask_user is set and the destination stays exactly as
// proposed, though report.pdf is taken; a dir naming a missing folder does not stop the asking. A
// string, a number, an array, null or text that is not JSON counts as not asking, and the usual
// numbered name is chosen.
TEST_F(Downloads, AskEachDownloadKeepsTheProposalForTheUser) {
    put(downloads / "report.pdf", "old");
    // The name chosen when the user is not asked, since report.pdf already exists.
    const fs::path proposal = downloads / "report (1).pdf";
    struct Case {
        const char* prefs;
        bool asks;
    };
    const Case cases[] = {
        {R"({"ask":true})", true},
        {R"({"ask":true,"dir":"/nowhere"})", true},
        {R"({"ask":false})", false},
        {R"({"ask":"true"})", false},
        {R"({"ask":1})", false},
        {R"([{"ask":true}])", false},
        {"null", false},
        {"{ask:true}", false},
    };
    for (const auto& c : cases) {
        put_data("prefs.json", c.prefs);
        const fs::path chosen = requested(downloads / "report.pdf");
        EXPECT_EQ(last_ask_user, c.asks) << c.prefs;
        if (c.asks) {
            EXPECT_EQ(chosen, downloads / "report.pdf") << "the proposal stands exactly";
        } else {
            EXPECT_EQ(chosen, proposal) << c.prefs;
        }
    }
}

// download_dir uses the stored dir only when it names an existing folder by an absolute path, and
// then returns it as stored, trailing slash included. Anything else, from a missing folder or a
// file to a wrong JSON type, gives the Downloads folder.
TEST_F(Downloads, DownloadFolderInForce) {
    fs::create_directories(root / "Work");
    put(root / "a-file", "x");
    struct Case {
        const char* name;
        std::string prefs;  // empty: no prefs.json
        fs::path expected;
    };
    const Case cases[] = {
        {"no prefs.json", "", downloads},
        {"an existing folder, as stored", ctx::json_text(Json{{"dir", (root / "Work").string()}}),
         root / "Work"},
        {"stored with a trailing slash", ctx::json_text(Json{{"dir", (root / "Work/").string()}}),
         root / "Work/"},
        {"a folder that is gone", ctx::json_text(Json{{"dir", (root / "Gone").string()}}),
         downloads},
        {"a file", ctx::json_text(Json{{"dir", (root / "a-file").string()}}), downloads},
        {"an empty text", R"({"dir":""})", downloads},
        {"a relative path", R"({"dir":"."})", downloads},
        {"a number", R"({"dir":5})", downloads},
        {"null", "null", downloads},
        {"an array", R"(["/"])", downloads},
        {"a text", R"("/")", downloads},
        {"a number value", "7", downloads},
        {"not JSON", "{dir:/}", downloads},
        // The system reads a path only up to a NUL, so such a text would
        // name the folder before it; it names none.
        {"an existing folder, then a NUL",
         ctx::json_text(Json{{"dir", (root / "Work").string() + std::string(1, '\0') + "/x"}}),
         downloads},
        {"an existing folder, then a NUL and a name",
         ctx::json_text(Json{{"dir", (root / "Work").string() + std::string(1, '\0') + "Evil"}}),
         downloads},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // The error code keeps a missing prefs.json from throwing, for the row that wants no file.
        fs::remove(data / "prefs.json", ec);
        if (!c.prefs.empty()) put_data("prefs.json", c.prefs);
        EXPECT_EQ(download_dir(handle()), c.expected) << c.name;
    }
    // With no Downloads folder known and no preference, the temporary folder is the last choice.
    fake().downloads_dir.reset();
    fs::remove(data / "prefs.json");
    EXPECT_EQ(download_dir(handle()), root / "tmp") << "no Downloads folder known";
}

// A chosen folder gets the same numbering as Downloads; once that folder is removed, the Downloads
// folder is used again under the free name.
TEST_F(Downloads, TheChosenFolderReceivesDownloads) {
    fs::create_directories(root / "Work");
    put(root / "Work" / "plan.pdf", "old");
    put_data("prefs.json", ctx::json_text(Json{{"dir", (root / "Work").string()}}));
    EXPECT_EQ(requested_name("plan.pdf"), root / "Work" / "plan (1).pdf");
    fs::remove_all(root / "Work");
    EXPECT_EQ(requested_name("plan.pdf"), downloads / "plan.pdf") << "the folder is gone";
}

TEST_F(Downloads, ATextHoldingANulNamesNoFolderAndNoFile) {
    // The system reads a path only up to its first NUL: such a text would
    // name the folder or file before it, which it does not mean.
    const std::string nul(1, '\0');
    fs::create_directories(root / "Empty");
    const Json prefs{{"dir", (root / "Empty").string() + nul + "Evil"}};
    put_data("prefs.json", ctx::json_text(prefs));
    // The text with the NUL names no folder, so the download goes to the Downloads folder.
    EXPECT_EQ(requested_name("plan.pdf"), downloads / "plan.pdf");
    // custom is true because a dir is stored, yet folder reports Downloads since that dir is not
    // used.
    EXPECT_EQ(fake().call("main", "dl_prefs")->value,
              Json({{"ask", false}, {"custom", true}, {"folder", "Downloads"}}));
    EXPECT_TRUE(fs::is_directory(root / "Empty"));

    const fs::path file = saved(ID, "a.pdf");
    struct Case {
        const char* name;
        std::string recorded;
    };
    // A recorded path with a NUL after a real file or folder finds no download. dl_has answers
    // false, and dl_show_last opens the Downloads folder instead of revealing anything.
    const Case cases[] = {
        {"a file, then a NUL", file.string() + nul + "junk"},
        {"a folder, then a NUL", downloads.string() + nul + "/a.pdf"},
    };
    for (const auto& c : cases) {
        put_data("downloads.json", ctx::json_text(Json{{ID, c.recorded}}));
        EXPECT_FALSE(find_download(handle(), ID)) << c.name;
        EXPECT_EQ(fake().call("main", "dl_has", Json{{"id", ID}})->value, false) << c.name;
        fake().call("main", "dl_show_last", Json{{"id", ID}});
        ASSERT_FALSE(fake().opener_.opened_paths.empty()) << c.name;
        EXPECT_EQ(fake().opener_.opened_paths.back(), downloads.string()) << c.name;
    }
    EXPECT_TRUE(fake().opener_.revealed.empty());
}

// A finished file download is stored as a compact object from id to saved path. The page gets one
// dispatchEvent script whose detail holds the id and the bare file name, and the exact script text
// is checked as well.
TEST_F(Downloads, AFinishedFileDownloadIsRecordedAndAnnounced) {
    const fs::path file = saved(ID, "보고서.pdf");
    EXPECT_TRUE(last_allowed);
    EXPECT_EQ(data_file("downloads.json"),
              "{\"" + std::string(ID) + "\":\"" + file.string() + "\"}");
    ASSERT_EQ(announced().size(), 1u);
    EXPECT_EQ(announced()[0], Json({{"fileId", ID}, {"name", "보고서.pdf"}}));
    EXPECT_EQ(
        main->scripts.back(),
        "window.dispatchEvent(new CustomEvent('yelt-desktop-downloaded',{detail:{\"fileId\":\"" +
            std::string(ID) + "\",\"name\":\"보고서.pdf\"}}))");

    // The same id again takes the new path.
    const fs::path again = saved(ID, "보고서 (1).pdf");
    EXPECT_EQ(index(), Json({{ID, again.string()}}));
}

TEST_F(Downloads, ThePageHearsOfADownloadOnceItIsRecorded) {
    // The record is flushed to disk on a worker; the event loop goes on.
    ASSERT_TRUE(fake().create_window(ws::WindowSettings{.label = "solo-1", .url = HOSTED_PAGE}));
    auto solo = fake().window("solo-1");
    put(downloads / "a.pdf", "x");
    ws::DownloadEvent event;
    event.kind = ws::DownloadEvent::Kind::Finished;
    event.url = file_address(ID);
    event.path = downloads / "a.pdf";
    event.success = true;
    // The event is fired only at the main window; solo-1 sits on the same hosted page to show that
    // it hears nothing.
    ASSERT_TRUE(fake().window("main")->fire_download(event));
    // Right after the event nothing is written and no script has run: both wait for the worker
    // task.
    EXPECT_FALSE(fs::exists(data / "downloads.json"));
    EXPECT_TRUE(main->scripts.empty());
    fake().run_tasks();
    EXPECT_EQ(index(), Json({{ID, (downloads / "a.pdf").string()}}));
    EXPECT_EQ(announced().size(), 1u);
    EXPECT_TRUE(solo->scripts.empty()) << "only the web view that downloaded hears of it";
}

// Two finishes fired back to back queue two in-order tasks named download record. Once they run,
// the events come in firing order and both ids end up in the record.
TEST_F(Downloads, DownloadsThatFinishTogetherAreRecordedAndAnnouncedInThatOrder) {
    put(downloads / "first.pdf", "1");
    put(downloads / "second.pdf", "2");
    for (const auto& [id, name] : {std::pair{OTHER_ID, "first.pdf"}, std::pair{ID, "second.pdf"}}) {
        ws::DownloadEvent event;
        event.kind = ws::DownloadEvent::Kind::Finished;
        event.url = file_address(id);
        event.path = downloads / name;
        event.success = true;
        ASSERT_TRUE(main->fire_download(event));
    }
    // Workers may take tasks in any order; these keep theirs, and a quit
    // waits for them.
    EXPECT_EQ(fake().in_order_task_names,
              (std::vector<std::string>{"download record", "download record"}));
    fake().run_tasks();
    const auto details = announced();
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0]["fileId"], OTHER_ID);
    EXPECT_EQ(details[1]["fileId"], ID);
    EXPECT_EQ(index(), Json({{ID, (downloads / "second.pdf").string()},
                             {OTHER_ID, (downloads / "first.pdf").string()}}));
}

// Addresses that file_id refuses create no record file, yet each successful download is still
// announced, with a null fileId and the saved file's name.
TEST_F(Downloads, OnlyFileAddressesOfTheHostedApplicationAreRecorded) {
    put(downloads / "a.bin", "x");
    const std::string others[] = {
        file_address("0F8FAD5B-D9CB-469F-A165-70867728950E"),
        file_address(ID) + "/more",
        "http://www.yeltos.kr/api/spaces/s1/files/" + std::string(ID) + "/download",
        "https://elsewhere.example/api/spaces/s1/files/" + std::string(ID) + "/download",
        "https://elsewhere.example/a.bin",
    };
    for (const auto& address : others) finished(address, downloads / "a.bin");
    EXPECT_FALSE(fs::exists(data / "downloads.json"));
    const auto details = announced();
    ASSERT_EQ(details.size(), std::size(others)) << "every successful download is announced";
    for (const auto& d : details) EXPECT_EQ(d, Json({{"fileId", nullptr}, {"name", "a.bin"}}));
}

// A failed download is neither announced nor recorded. A finish without a path is announced with
// an empty name and recorded nowhere. A path holding a byte that is not UTF-8 is recorded and
// announced with the UTF-8 bytes of U+FFFD in place of that byte.
TEST_F(Downloads, FailedAndPathlessDownloads) {
    finished(file_address(ID), downloads / "a.bin", /*success=*/false);
    EXPECT_TRUE(last_allowed);
    EXPECT_TRUE(announced().empty()) << "a failed download is not announced";
    EXPECT_FALSE(fs::exists(data / "downloads.json"));

    finished(file_address(ID), std::nullopt);
    EXPECT_FALSE(fs::exists(data / "downloads.json")) << "nothing to record without a path";
    ASSERT_EQ(announced().size(), 1u);
    EXPECT_EQ(announced()[0], Json({{"fileId", ID}, {"name", ""}}));

    finished(file_address(ID), downloads / std::string("x\xff.bin"));
    EXPECT_EQ(index()[ID], (downloads / "x\xEF\xBF\xBD.bin").string());
    EXPECT_EQ(announced().back()["name"], "x\xEF\xBF\xBD.bin");
}

// A record that is valid JSON but not an object is left unchanged. Text that is not JSON is
// replaced by a new object holding just the new id. An object keeps entries of other types beside
// the new one. The download is announced in every case.
TEST_F(Downloads, ARecordOfAnotherKindIsLeftAsItIs) {
    struct Case {
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"[1,2]", "[1,2]"},
        {"null", "null"},
        {"\"x\"", "\"x\""},
        {"{broken", "{\"" + std::string(ID) + "\":\"" + (downloads / "a.bin").string() + "\"}"},
        {"{\"" + std::string(OTHER_ID) + "\":5}", "{\"" + std::string(ID) + "\":\"" +
                                                      (downloads / "a.bin").string() + "\",\"" +
                                                      OTHER_ID + "\":5}"},
    };
    for (const auto& c : cases) {
        put_data("downloads.json", c.before);
        const size_t events = announced().size();
        finished(file_address(ID), downloads / "a.bin");
        EXPECT_EQ(data_file("downloads.json"), c.after) << c.before;
        EXPECT_EQ(announced().size(), events + 1) << "announced all the same";
    }
}

// id_of(n) writes 2n+2 as eight hex digits before a fixed tail, so the 500 ids run over the even
// numbers from 2 to 1000, and their leading digits alone order them. Adding id 3 makes 501 entries
// and drops id 2, the smallest. Adding id 1 after that drops id 1 itself, leaving the record as it
// was while the download is still announced.
TEST_F(Downloads, TheRecordKeepsTheLargestFiveHundredIds) {
    auto id_of = [](int n) {
        char id[40];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", n * 2 + 2);
        return std::string(id);
    };
    Json full = Json::object();
    for (int i = 0; i < 500; ++i) full[id_of(i)] = "/d/" + std::to_string(i);
    put_data("downloads.json", ctx::json_text(full));

    // A 501st id larger than the smallest: the smallest goes.
    put(downloads / "new.bin", "x");
    finished(file_address("00000003-0000-4000-8000-000000000000"), downloads / "new.bin");
    Json now = index();
    EXPECT_EQ(now.size(), 500u);
    EXPECT_FALSE(now.contains(id_of(0)));
    EXPECT_TRUE(now.contains("00000003-0000-4000-8000-000000000000"));

    // A 501st id smaller than all: it is the one that goes, at once.
    finished(file_address("00000001-0000-4000-8000-000000000000"), downloads / "new.bin");
    EXPECT_EQ(index(), now);
    EXPECT_EQ(announced().back()["fileId"], "00000001-0000-4000-8000-000000000000");
}

// dl_has answers true only while the recorded file exists, and follows it as it is removed and
// written again; an upper-case id never matches. find_download finds nothing for an entry that is
// not text or a record that is not an object.
TEST_F(Downloads, DownloadedTellsWhetherTheFileIsStillThere) {
    EXPECT_EQ(fake().call("main", "dl_has", Json{{"id", ID}})->value, false);
    const fs::path file = saved(ID, "a.pdf");
    EXPECT_EQ(fake().call("main", "dl_has", Json{{"id", ID}})->value, true);
    fs::remove(file);
    EXPECT_EQ(fake().call("main", "dl_has", Json{{"id", ID}})->value, false);
    put(file, "back");
    EXPECT_EQ(fake().call("main", "dl_has", Json{{"id", ID}})->value, true);
    EXPECT_EQ(
        fake().call("main", "dl_has", Json{{"id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}})->value,
        false);

    put_data("downloads.json", ctx::json_text(Json{{OTHER_ID, 7}}));
    EXPECT_FALSE(find_download(handle(), OTHER_ID)) << "a record that is no text";
    put_data("downloads.json", "[\"" + file.string() + "\"]");
    EXPECT_FALSE(find_download(handle(), ID));
}

// dl_open reveals files whose extension is exe, sh, app, command, ps1 or dmg in any case, and
// opens all others. The extension must match whole, so x.shx opens, and a name that only begins
// with a dot, like .sh, has no extension.
TEST_F(Downloads, OpenShowsRiskyKindsAndOpensTheRest) {
    struct Case {
        std::string name;
        bool revealed;
    };
    const Case cases[] = {
        {"setup.EXE", true}, {"run.sh", true},  {"Tool.app", true},    {"script.command", true},
        {"x.Ps1", true},     {"a.dmg", true},   {"report.pdf", false}, {"archive.tar.gz", false},
        {".profile", false}, {"README", false}, {"notes.", false},     {"x.shx", false},
        {"x.SH", true},      {".sh", false},
    };
    for (const auto& c : cases) {
        fake().opener_.revealed.clear();
        fake().opener_.opened_paths.clear();
        // Every row saves under the same id, so the record always points at the newest file.
        const fs::path file = saved(ID, c.name);
        EXPECT_EQ(fake().call("main", "dl_open", Json{{"id", ID}})->value, nullptr);
        // The path the opener is expected to get, as json_string renders the native path.
        const std::vector<std::string> one{json_string(file.native()).get<std::string>()};
        if (c.revealed) {
            EXPECT_EQ(fake().opener_.revealed, std::vector<std::string>{file.string()}) << c.name;
            EXPECT_TRUE(fake().opener_.opened_paths.empty()) << c.name;
        } else {
            EXPECT_EQ(fake().opener_.opened_paths, one) << c.name;
            EXPECT_TRUE(fake().opener_.revealed.empty()) << c.name;
        }
    }
}

// With the opener failing, dl_show and dl_show_last still answer null, and both reveal the known
// file. For an unknown id, dl_show does nothing while dl_show_last opens the Downloads folder.
// dl_open with an id that is not a UUID adds no opened path.
TEST_F(Downloads, ShowAndShowLast) {
    const fs::path file = saved(ID, "a.pdf");
    fake().opener_.fail = true;  // an opener that fails changes no answer
    EXPECT_EQ(fake().call("main", "dl_show", Json{{"id", ID}})->value, nullptr);
    EXPECT_EQ(fake().call("main", "dl_show_last", Json{{"id", ID}})->value, nullptr);
    EXPECT_EQ(fake().opener_.revealed, (std::vector<std::string>{file.string(), file.string()}));

    EXPECT_EQ(fake().call("main", "dl_show", Json{{"id", OTHER_ID}})->value, nullptr);
    EXPECT_EQ(fake().opener_.revealed.size(), 2u) << "an unknown id shows nothing";
    EXPECT_EQ(fake().call("main", "dl_show_last", Json{{"id", OTHER_ID}})->value, nullptr);
    EXPECT_EQ(fake().opener_.opened_paths, std::vector<std::string>{downloads.string()})
        << "an unknown id opens the download folder";
    EXPECT_EQ(fake().call("main", "dl_open", Json{{"id", "x"}})->value, nullptr);
    EXPECT_EQ(fake().opener_.opened_paths.size(), 1u);
}

// dl_prefs reports ask, whether a text dir is stored, and the last name of the folder in force,
// and writes nothing. dl_ask stores the flag. dl_choose opens the picker at the download folder,
// modal to the calling window, then stores the pick under dir and answers its last name. A stored
// folder that disappears still counts as custom but reports Downloads. dl_reset drops only dir and
// keeps every other key, here theme.
TEST_F(Downloads, PreferencesThroughTheCommands) {
    auto prefs = [&] { return fake().call("main", "dl_prefs")->value; };
    EXPECT_EQ(ctx::json_text(prefs()), R"({"ask":false,"custom":false,"folder":"Downloads"})");
    EXPECT_FALSE(fs::exists(data / "prefs.json")) << "reading writes nothing";

    EXPECT_EQ(fake().call("main", "dl_ask", Json{{"on", true}})->value, true);
    EXPECT_EQ(data_file("prefs.json"), R"({"ask":true})");
    EXPECT_EQ(prefs(), Json({{"ask", true}, {"custom", false}, {"folder", "Downloads"}}));

    fs::create_directories(root / "Work");
    fake().dialog_.next_pick = root / "Work";
    auto chosen = fake().call("main", "dl_choose");
    fake().run_tasks();
    EXPECT_EQ(chosen->value, "Work");
    EXPECT_EQ(fake().dialog_.starts.back(), downloads) << "the picker opens in the download folder";
    EXPECT_EQ(fake().dialog_.parents.back(), "main") << "modal to the calling window";
    EXPECT_EQ(data_file("prefs.json"),
              ctx::json_text(Json({{"ask", true}, {"dir", (root / "Work").string()}})));
    EXPECT_EQ(prefs(), Json({{"ask", true}, {"custom", true}, {"folder", "Work"}}));

    fs::remove_all(root / "Work");
    EXPECT_EQ(prefs(), Json({{"ask", true}, {"custom", true}, {"folder", "Downloads"}}));

    put_data(
        "prefs.json",
        ctx::json_text(Json{{"dir", (root / "Work").string()}, {"ask", true}, {"theme", "dark"}}));
    EXPECT_EQ(fake().call("main", "dl_reset")->value, "Downloads");
    EXPECT_EQ(data_file("prefs.json"), R"({"ask":true,"theme":"dark"})");
}

// A cancelled pick answers null and leaves prefs.json byte for byte as it was, spacing included.
// Picking the root answers the empty text, since / has no last name, and rewrites the file
// compactly.
TEST_F(Downloads, ChooseCancelledOrTheRoot) {
    put_data("prefs.json", R"({"dir": "/x"})");
    fake().dialog_.next_pick.reset();
    auto cancelled = fake().call("main", "dl_choose");
    fake().run_tasks();
    EXPECT_EQ(cancelled->value, nullptr);
    EXPECT_EQ(data_file("prefs.json"), R"({"dir": "/x"})") << "not touched";

    fake().dialog_.next_pick = fs::path("/");
    auto root_folder = fake().call("main", "dl_choose");
    fake().run_tasks();
    EXPECT_EQ(root_folder->value, "");
    EXPECT_EQ(data_file("prefs.json"), R"({"dir":"/"})");
}

// Preferences that are JSON but not an object are kept as they are by every writing command,
// except null, which dl_ask and dl_choose replace with a new object while dl_reset leaves it. Text
// that is not JSON becomes a new object, which is empty after dl_reset. An object with values of
// the wrong type reports the defaults, and each command changes only its own key.
TEST_F(Downloads, PreferencesOfOtherKinds) {
    fs::create_directories(root / "Work");
    struct Case {
        std::string before;
        Json prefs;             // dl_prefs
        std::string after_ask;  // prefs.json after dl_ask(true)
        std::string after_reset;
        std::string after_choose;  // prefs.json after choosing Work
    };
    const std::string work = (root / "Work").string();
    const Case cases[] = {
        {"null", Json{{"ask", false}, {"custom", false}, {"folder", "Downloads"}},
         R"({"ask":true})", "null", "{\"dir\":\"" + work + "\"}"},
        {"[1,2]", Json{{"ask", false}, {"custom", false}, {"folder", "Downloads"}}, "[1,2]",
         "[1,2]", "[1,2]"},
        {"\"text\"", Json{{"ask", false}, {"custom", false}, {"folder", "Downloads"}}, "\"text\"",
         "\"text\"", "\"text\""},
        {"3.5", Json{{"ask", false}, {"custom", false}, {"folder", "Downloads"}}, "3.5", "3.5",
         "3.5"},
        {"not json", Json{{"ask", false}, {"custom", false}, {"folder", "Downloads"}},
         R"({"ask":true})", "{}", "{\"dir\":\"" + work + "\"}"},
        {R"({"dir":5,"ask":"yes"})",
         Json{{"ask", false}, {"custom", false}, {"folder", "Downloads"}},
         R"({"ask":true,"dir":5})", R"({"ask":"yes"})",
         "{\"ask\":\"yes\",\"dir\":\"" + work + "\"}"},
    };
    for (const auto& c : cases) {
        put_data("prefs.json", c.before);
        EXPECT_EQ(fake().call("main", "dl_prefs")->value, c.prefs) << c.before;
        EXPECT_EQ(fake().call("main", "dl_ask", Json{{"on", true}})->value, true) << c.before;
        EXPECT_EQ(data_file("prefs.json"), c.after_ask) << c.before;
        put_data("prefs.json", c.before);
        EXPECT_EQ(fake().call("main", "dl_reset")->value, "Downloads") << c.before;
        EXPECT_EQ(data_file("prefs.json"), c.after_reset) << c.before;
        put_data("prefs.json", c.before);
        fake().dialog_.next_pick = root / "Work";
        auto chosen = fake().call("main", "dl_choose");
        fake().run_tasks();
        EXPECT_EQ(chosen->value, "Work") << c.before;
        EXPECT_EQ(data_file("prefs.json"), c.after_choose) << c.before;
    }
}

// A file takes the data folder's path, so nothing can be stored. dl_ask and dl_reset still answer
// as if they had saved, dl_prefs reports the defaults, the download is still announced, and the
// blocking file keeps its contents.
TEST_F(Downloads, AnUnwritableDataFolderChangesNoAnswer) {
    put(data, "a file where the folder should be");
    EXPECT_EQ(fake().call("main", "dl_ask", Json{{"on", true}})->value, true);
    EXPECT_EQ(fake().call("main", "dl_reset")->value, "Downloads");
    EXPECT_EQ(fake().call("main", "dl_prefs")->value,
              Json({{"ask", false}, {"custom", false}, {"folder", "Downloads"}}));
    put(downloads / "a.bin", "x");
    finished(file_address(ID), downloads / "a.bin");
    EXPECT_EQ(announced().size(), 1u);
    EXPECT_EQ(contents(data), "a file where the folder should be");
}

// A recorded run.sh file, a stored preference and a ready pick are set up, then the page moves off
// the hosted origin; each download command must answer its empty value and touch none of them.
TEST_F(Downloads, APageOfAnotherOriginTouchesNoFile) {
    const fs::path file = saved(ID, "run.sh");
    put_data("prefs.json", R"({"ask":false})");
    const std::string prefs_before = data_file("prefs.json");
    const std::string index_before = data_file("downloads.json");
    fs::create_directories(root / "Work");
    fake().dialog_.next_pick = root / "Work";
    main->current_url = "https://elsewhere.example/";
    struct Case {
        const char* command;
        Json args;
        Json empty;
    };
    const Case cases[] = {
        {"dl_has", Json{{"id", ID}}, false},     {"dl_show", Json{{"id", ID}}, nullptr},
        {"dl_open", Json{{"id", ID}}, nullptr},  {"dl_show_last", Json{{"id", ID}}, nullptr},
        {"dl_prefs", Json::object(), nullptr},   {"dl_reset", Json::object(), nullptr},
        {"dl_ask", Json{{"on", true}}, nullptr}, {"dl_choose", Json::object(), nullptr},
    };
    for (const auto& c : cases) {
        // The permission tables would refuse this page; here the call comes
        // as if the address had changed after their check.
        ws::Invoke call{c.command, main, &handle(),
                        std::make_shared<ws::fake::RecordingResponder>()};
        auto answer = static_cast<ws::fake::RecordingResponder&>(*call.responder).answer;
        ASSERT_TRUE(dispatch_command(call, c.args));
        fake().run_tasks();
        // Here dl_prefs answers null, not its usual object.
        EXPECT_EQ(answer->value, c.empty) << c.command;
    }
    EXPECT_EQ(data_file("prefs.json"), prefs_before);
    EXPECT_EQ(data_file("downloads.json"), index_before);
    EXPECT_TRUE(fake().opener_.revealed.empty());
    EXPECT_TRUE(fake().opener_.opened_paths.empty());
    EXPECT_TRUE(fake().dialog_.starts.empty()) << "no picker shown";
    EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace yelt
