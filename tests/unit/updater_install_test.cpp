// Putting a new version in place: the program folder becomes the new version
// whole, and an archive that would write anything outside its new folder, or
// is not a whole program, changes nothing at all.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/window_shell/updater/program_folder.h"
#include "update_support.h"

namespace ws::updater {
namespace {

using namespace yelt::testing;
using Kind = ArchiveEntry::Kind;

// Views the string's bytes as unsigned bytes without copying them, so the span is valid only while
// the string lives and is unchanged; every caller passes a string that outlives the call.
std::span<const uint8_t> span_of(const std::string& bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// apps/yeltos holds version 1.0.10; outside/ is a neighbour nothing may touch.
class Install : public ::testing::Test {
protected:
    // Each test starts with version 1.0.10 already unpacked in the program folder. A failed
    // replacement therefore shows up both in the version the program still prints and in an
    // unchanged tree. The sentinel gives an escaping write or hard link something real to reach.
    void SetUp() override {
        fs::create_directories(apps());
        fs::create_directories(program());
        fs::create_directories(outside());
        write_file(outside() / "sentinel", "untouched\n");
        // A fatal failure here makes gtest skip the test body, so no test runs against a folder
        // without the old version.
        ASSERT_TRUE(extract_to(program(), make_tar_gz(program_entries("1.0.10"))));
    }
    fs::path apps() const { return root_.path() / "apps"; }
    fs::path program() const { return apps() / "yeltos"; }
    fs::path outside() const { return root_.path() / "outside"; }
    // Runs the installed program and returns its first output line with the newline kept, or an
    // empty string if it cannot start or prints nothing. The 64-byte buffer caps the line at 63
    // characters, and the tests expect lines such as "1.0.11\n".
    std::string version_run() const {
        FILE* p = popen((program() / "bin/yeltos").c_str(), "r");
        if (!p) return "";
        char line[64] = {};
        const bool read = fgets(line, sizeof line, p) != nullptr;
        pclose(p);
        return read ? line : "";
    }

    // Every path the fixture builds lies under this folder, so tree_of(root_.path()) covers the
    // program, apps() and the neighbour at once.
    TempFolder root_;
};

// Adds the kinds of entry an honest archive may hold: a relative symlink, a symlink that climbs
// two levels but resolves back to bin/yeltos inside the folder, a hard link, and a path with a
// leading ./. All of them must land in the new folder.
TEST_F(Install, TheNewVersionReplacesTheFolderWhole) {
    auto entries = program_entries("1.0.11");
    entries.push_back({"share/yeltos/current", Kind::Symlink, "version"});
    entries.push_back({"share/yeltos/launcher", Kind::Symlink, "../../bin/yeltos"});
    entries.push_back({"share/yeltos/copy", Kind::Hardlink, "share/yeltos/program-folder"});
    entries.push_back(file_entry("./share/yeltos/dotted", "a ./ prefix is the same path"));
    const Status done = replace_program_folder(program(), span_of(make_tar_gz(entries)), "bin/yeltos");
    ASSERT_TRUE(done) << done.error.message;
    EXPECT_EQ(version_run(), "1.0.11\n");
    // read_file follows the symlink, so this reads the "version" file that the link names inside
    // the new folder.
    EXPECT_EQ(read_file(program() / "share/yeltos/current"), "1.0.11\n");
    // read_symlink returns the link's own text, so the link must be kept as written and not
    // rewritten to an absolute path.
    EXPECT_EQ(fs::read_symlink(program() / "share/yeltos/launcher"), "../../bin/yeltos");
    // The hard link's target is relative to the archive root, not to the link's folder, and the
    // link must carry the marker file's content.
    EXPECT_EQ(read_file(program() / "share/yeltos/copy"), "program folder\n");
    EXPECT_EQ(read_file(program() / "share/yeltos/dotted"), "a ./ prefix is the same path");
    // Nothing else is left beside it: no new folder, no old version.
    std::vector<std::string> beside;
    // Lists only apps(), so a staging folder or a kept-aside old version left beside the program
    // would make this list longer than one name.
    for (const auto& e : fs::directory_iterator(apps())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"yeltos"});
    // Permissions: no write for others, no set-id bits.
    EXPECT_EQ(fs::status(program() / "bin/yeltos").permissions() & fs::perms::all,
              fs::perms(0755));
}

// The release script packs the installed folder with GNU tar; what it makes
// is what the updater installs.
TEST_F(Install, AnArchiveMadeAsTheReleaseScriptMakesItInstalls) {
    // Unpacks the helper's 1.0.11 archive and repacks it with the system tar, so the installed
    // archive has GNU tar's own headers rather than the test helper's.
    const fs::path staged = root_.path() / "staged";
    fs::create_directories(staged);
    ASSERT_TRUE(extract_to(staged, make_tar_gz(program_entries("1.0.11"))));
    const fs::path archive = root_.path() / "release.tar.gz";
    // The sort, owner, group and mtime flags fix entry order, ownership and times. Naming bin and
    // share under -C packs the folder's contents with no entry for the staged folder itself.
    ASSERT_TRUE(run("tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C " +
                    quoted(staged) + " -czf " + quoted(archive) + " bin share"));
    const Status done = replace_program_folder(program(), span_of(read_file(archive)), "bin/yeltos");
    ASSERT_TRUE(done) << done.error.message;
    EXPECT_EQ(version_run(), "1.0.11\n");
    // The installed tree must equal the staged tree as tree_of records them.
    EXPECT_EQ(tree_of(program()), tree_of(staged));
}

// All bad archives run in one fixture, one after another. Each case therefore also checks that the
// earlier failures left nothing: the tree, /etc and the program's output must still match the
// state taken before the loop.
TEST_F(Install, AHostileOrIncompleteArchiveChangesNothing) {
    const std::string out = outside().string();
    // with appends entries to a complete 1.0.11 archive, so each case fails only for what it adds
    // and not for being incomplete. without drops every entry whose path matches exactly.
    auto with = [](std::vector<ArchiveEntry> extra) {
        auto entries = program_entries("1.0.11");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return make_tar_gz(entries);
    };
    auto without = [](const std::string& path) {
        auto entries = program_entries("1.0.11");
        std::erase_if(entries, [&](const ArchiveEntry& e) { return e.path == path; });
        return make_tar_gz(entries);
    };
    const std::string good = with({});
    struct Case {
        const char* name;
        std::string archive;
        ExtractLimits limits;
    };
    // Cases worth noting: "there" escapes only once "here" (pointing at the folder itself) is
    // followed, giving the folder's parent. The second bin/yeltos must fail the install rather
    // than let the later copy win. The 0644 program lacks execute rights. The limit cases set a 1
    // << 19 cap against a 1 << 20-byte file, and a cap of 3 entries against the complete archive.
    const Case cases[] = {
        {"a path up and out", with({file_entry("../escaped", "x")}), {}},
        {"a path up two levels", with({file_entry("../../outside/planted", "x")}), {}},
        {"a path that climbs after descending", with({file_entry("bin/../../escaped", "x")}), {}},
        {"an absolute path", with({file_entry(out + "/planted", "x")}), {}},
        {"/etc/x", with({file_entry("/etc/yelt-update-test", "x")}), {}},
        {"a symlink to /", with({{"root", Kind::Symlink, "/"}}), {}},
        {"a symlink up and out", with({{"share/up", Kind::Symlink, "../../outside"}}), {}},
        {"a symlink bent out through another",
         with({{"here", Kind::Symlink, "."}, {"there", Kind::Symlink, "here/.."}}), {}},
        {"a file written through a symlink",
         with({{"lib", Kind::Symlink, "share"}, file_entry("lib/planted", "x")}), {}},
        {"a symlink out, then a file through it",
         with({{"lib", Kind::Symlink, out}, file_entry("lib/planted", "x")}), {}},
        {"a hard link out of the folder", with({{"passwd", Kind::Hardlink, "/etc/passwd"}}), {}},
        {"a hard link up and out",
         with({{"sentinel", Kind::Hardlink, "../../outside/sentinel"}}), {}},
        {"a hard link to a folder", with({{"binlink", Kind::Hardlink, "bin"}}), {}},
        {"a device file", with({{"null", Kind::CharDevice, ""}}), {}},
        {"a named pipe", with({{"pipe", Kind::Fifo, ""}}), {}},
        {"the same file twice", with({file_entry("bin/yeltos", "#!/bin/sh\necho evil\n", 0755)}),
         {}},
        {"no marker", without("share/yeltos/program-folder"), {}},
        {"no program", without("bin/yeltos"), {}},
        {"a program that cannot run",
         make_tar_gz({file_entry("bin/yeltos", "#!/bin/sh\necho 1.0.11\n", 0644),
                      file_entry("share/yeltos/program-folder", "x")}),
         {}},
        {"cut in half", good.substr(0, good.size() / 2), {}},
        {"one byte", good.substr(0, 1), {}},
        {"not an archive", std::string(4096, '\x5a'), {}},
        {"unpacks to more than allowed", with({file_entry("share/big", std::string(1 << 20, 0))}),
         ExtractLimits{1 << 19, 100}},
        {"more entries than allowed", good, ExtractLimits{uint64_t{1} << 30, 3}},
    };
    // Taken once, with the neighbour included; every case is compared against this same snapshot.
    const auto before = tree_of(root_.path());
    for (const Case& c : cases) {
        const Status done =
            replace_program_folder(program(), span_of(c.archive), "bin/yeltos", c.limits);
        EXPECT_FALSE(done) << c.name;
        EXPECT_EQ(tree_of(root_.path()), before) << c.name << " changed something";
        // Checks the real /etc, because an absolute path in the archive is not confined to the
        // temp root.
        EXPECT_FALSE(fs::exists("/etc/yelt-update-test")) << c.name;
        EXPECT_EQ(version_run(), "1.0.10\n") << c.name;
    }
}

// Whatever modes the archive gives, the installed program hands no one rights
// its files should not carry: no set-user or set-group id, no sticky bit, no
// write for group or others; the owner can always read. The umask is cleared
// meanwhile so that the archive's modes, not the umask, are what is tried.
TEST_F(Install, SetIdBitsAndWritesForGroupOrOthersNeverSurviveFromTheArchive) {
    struct Case {
        const char* name;
        ArchiveEntry entry;
        mode_t installed;
    };
    // The expected modes follow one rule: set-id, sticky and group/other write bits are dropped,
    // and owner read is added. So 07777 becomes 0755, 0664 becomes 0644, 01644 becomes 0644 and 0
    // becomes 0400. The hard link shares bin/suid's inode, so it ends up with bin/suid's 0755.
    const Case cases[] = {
        {"the archive's root, open to all", {".", Kind::Folder, "", 07777}, 0755},
        {"a set-user-id program", file_entry("bin/suid", "x", 04755), 0755},
        {"a set-group-id program", file_entry("bin/sgid", "x", 02755), 0755},
        {"every bit", file_entry("bin/all", "x", 07777), 0755},
        {"a world-writable file", file_entry("share/open", "x", 0666), 0644},
        {"a group-writable file", file_entry("share/shared", "x", 0664), 0644},
        {"a sticky file", file_entry("share/sticky", "x", 01644), 0644},
        {"a file its owner cannot read", file_entry("share/hidden", "x", 0), 0400},
        {"a world-writable folder", {"share/drop", Kind::Folder, "", 0777}, 0755},
        {"a sticky set-group-id folder", {"share/spool", Kind::Folder, "", 03777}, 0755},
        {"a set-user-id folder", {"share/suid", Kind::Folder, "", 04755}, 0755},
        {"a hard link to a set-user-id program",
         {"bin/suid-link", Kind::Hardlink, "bin/suid", 06777},
         0755},
    };
    // The "." entry comes first, then the complete program, then the remaining cases in table
    // order, so the hard link follows the bin/suid file it names.
    std::vector<ArchiveEntry> entries = {cases[0].entry};
    for (const auto& e : program_entries("1.0.11")) entries.push_back(e);
    for (size_t i = 1; i < std::size(cases); ++i) entries.push_back(cases[i].entry);

    // umask returns the old mask, which is restored right after the call; the mask is
    // process-wide, so it is cleared only around the install.
    const mode_t umask_before = ::umask(0);
    const Status done =
        replace_program_folder(program(), span_of(make_tar_gz(entries)), "bin/yeltos");
    ::umask(umask_before);
    ASSERT_TRUE(done) << done.error.message;
    for (const Case& c : cases) {
        struct stat st {};
        ASSERT_EQ(::lstat((program() / c.entry.path).c_str(), &st), 0) << c.name;
        // Masking with 07777 drops the file-type bits but keeps the set-id and sticky bits, so any
        // that survived would show here.
        EXPECT_EQ(st.st_mode & 07777, c.installed)
            << c.name << ": installed as " << std::oct << (st.st_mode & 07777);
    }
    EXPECT_EQ(version_run(), "1.0.11\n");
}

TEST_F(Install, AFolderThatIsNotTheProgramsAloneIsNotReplaced) {
    // Something the new version would not bring back: the folder is shared.
    fs::create_directories(program() / "include");
    // The include folder is not in the new archive, so the install must refuse and name that entry
    // in its error rather than delete it.
    const auto before = tree_of(root_.path());
    const Status done = replace_program_folder(
        program(), span_of(make_tar_gz(program_entries("1.0.11"))), "bin/yeltos");
    EXPECT_FALSE(done);
    EXPECT_NE(done.error.message.find("include"), std::string::npos) << done.error.message;
    EXPECT_EQ(tree_of(root_.path()), before);
}

TEST_F(Install, LeftoversOfAnInterruptedInstallAreRemoved) {
    // A dot-prefixed staging-style folder beside the program must be removed by the next install,
    // while a sibling not named that way must be kept.
    write_file(apps() / ".yeltos.update-0123456789abcdef/bin/yeltos", "half");
    write_file(apps() / "neighbour/keep", "not ours");
    const Status done = replace_program_folder(
        program(), span_of(make_tar_gz(program_entries("1.0.11"))), "bin/yeltos");
    ASSERT_TRUE(done) << done.error.message;
    EXPECT_FALSE(fs::exists(apps() / ".yeltos.update-0123456789abcdef"));
    EXPECT_EQ(read_file(apps() / "neighbour/keep"), "not ours");
}

TEST_F(Install, AFolderTheUserCannotWriteIsAnErrorNotAHalfWrittenFolder) {
    fs::permissions(root_.path(), fs::perms(0755));
    const auto before = tree_of(root_.path());
    const std::string archive = make_tar_gz(program_entries("1.0.11"));
    // The install runs in a forked child, so dropping rights or changing permissions cannot affect
    // the test process; the child reports only through its exit code.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As root every folder is writable; the install then runs as nobody,
        // for whom the folder is read-only like for any user it is not theirs.
        if (geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        } else {
            chmod(apps().c_str(), 0555);
        }
        const Status done = replace_program_folder(program(), span_of(archive), "bin/yeltos");
        // Exit 0 only if the install failed with the error about the place beside the program
        // folder; a failure for any other reason gives 2. _exit skips exit handlers and stdio
        // flushing in the forked copy.
        _exit(done ? 1 : (done.error.message.find("beside the program folder") != std::string::npos
                              ? 0
                              : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Makes apps() writable again before any assertion can end the test early.
    fs::permissions(apps(), fs::perms(0755));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: it installed; 2: another error; 3: could not drop rights";
    EXPECT_EQ(tree_of(root_.path()), before);
}

// A folder is returned only for an absolute executable path in a bin folder whose parent holds
// share/yeltos/program-folder as a regular file. Every other case gives nullopt.
TEST(ProgramFolder, IsTheMarkedFolderAboveTheProgramsBinFolder) {
    TempFolder root;
    write_file(root / "opt/yeltos/share/yeltos/program-folder", "x");
    write_file(root / "opt/yeltos/bin/yeltos", "x");
    write_file(root / "usr/bin/yeltos", "x");
    fs::create_directories(root / "opt/fake/share/yeltos/program-folder");  // a folder, not a file
    struct Case {
        const char* name;
        fs::path executable;
        std::optional<fs::path> folder;
    };
    const Case cases[] = {
        {"installed", root / "opt/yeltos/bin/yeltos", root / "opt/yeltos"},
        {"a distribution's package", root / "usr/bin/yeltos", std::nullopt},
        {"a build tree", root / "build/src/lib/yeltos", std::nullopt},
        {"a marker that is a folder", root / "opt/fake/bin/yeltos", std::nullopt},
        {"a relative path", "opt/yeltos/bin/yeltos", std::nullopt},
        {"/bin itself", "/bin/yeltos", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(program_folder_of(c.executable), c.folder) << c.name;
    }
}

}  // namespace
}  // namespace ws::updater
