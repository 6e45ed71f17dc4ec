// File names and addresses as a server or a page could send them: the name a
// download is saved under, through the download hook, and the file id of a
// download address. Nothing may crash; the name is always one harmless
// component inside the download folder, and an id is always a lower-case UUID.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "../tests/unit/lib_fixture.h"  // the started application the unit tests use
#include "src/lib/downloads.h"
#include "src/lib/startup.h"
#include "src/url/url.h"
#include "src/base/download_names.h"
#include "src/window_shell/fake/fake_shell.h"

namespace {

namespace names = base::download_names;

struct Fixture {
    ws::fake::FakeApplication* app;
    std::filesystem::path downloads;
};

Fixture& fixture() {
    static Fixture f = [] {
        char tmpl[] = "/tmp/yelt-download-name-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        const std::filesystem::path root(tmpl);
        std::filesystem::create_directories(root / "Downloads");
        // A few names already taken, so numbered names are tried too.
        for (const char* taken : {"report.pdf", "파일", "a", ".env", "x (1).txt", "x.txt"}) {
            (void)std::filesystem::create_directory(root / "Downloads" / taken);
        }
        auto* a = yelt::testing::started_app().release();
        a->fake().data_dir = root / "data";
        a->fake().downloads_dir = root / "Downloads";
        return Fixture{a, root / "Downloads"};
    }();
    return f;
}

bool harmless(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || !url::is_valid_utf8(name)) return false;
    // The engine's partial file, the name and its suffix, must fit as well.
    if (name.size() + names::ENGINE_PARTIAL_SUFFIX.size() > names::FILE_NAME_MAX_BYTES) {
        return false;
    }
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto& f = fixture();

    const std::string clean = names::clean_name(text);
    if (!harmless(clean) && clean.size() <= names::NAME_MAX_BYTES) __builtin_trap();

    if (auto id = yelt::file_id(text); id && !yelt::is_lower_uuid(*id)) __builtin_trap();

    // The hook, with the text as the file name (or path) the window shell proposed.
    if (text.find('\0') == std::string::npos) {
        ws::DownloadEvent event;
        event.kind = ws::DownloadEvent::Kind::Requested;
        event.destination = f.downloads / text;
        auto main = f.app->fake().window("main");
        if (!main || !main->fire_download(event)) __builtin_trap();
        if (event.destination.parent_path() != f.downloads) __builtin_trap();
        if (!harmless(event.destination.filename().native())) __builtin_trap();
    }
    return 0;
}
