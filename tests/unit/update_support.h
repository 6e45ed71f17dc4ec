// What the updater's tests make for themselves at test time: folders, minisign
// key pairs and signatures made with the real minisign tool, .tar.gz archives
// of any shape (hostile ones included), and the HTTPS stand-in of the update
// server with a certificate from a throwaway authority.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "src/window_shell/updater/program_folder.h"
#include "temp_folder.h"

namespace yelt::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Runs a shell command line; answers whether it exited 0. Its output goes to
// `log` when given.
inline bool run(const std::string& command, const fs::path& log = {}) {
    const std::string line = command + " </dev/null >" + (log.empty() ? "/dev/null" : quoted(log)) +
                             " 2>&1";
    return std::system(line.c_str()) == 0;
}

inline std::string base64(const std::string& bytes) {
    static constexpr char TABLE[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) |
                           uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += TABLE[(n >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        const uint32_t n = uint8_t(bytes[i]) << 16;
        out += TABLE[(n >> 18) & 63];
        out += TABLE[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += TABLE[(n >> 18) & 63];
        out += TABLE[(n >> 12) & 63];
        out += TABLE[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// A minisign key pair made with the minisign tool, without a password.
struct KeyPair {
    fs::path public_file, secret_file;
    std::string public_base64() const { return base64(read_file(public_file)); }
};

inline KeyPair make_key_pair(const fs::path& folder, const std::string& name) {
    KeyPair pair{folder / (name + ".pub"), folder / (name + ".key")};
    EXPECT_TRUE(run("minisign -G -f -W -p " + quoted(pair.public_file) + " -s " +
                    quoted(pair.secret_file)))
        << "minisign -G failed";
    return pair;
}

// The text of the minisign signature file of `file`, made with the tool.
inline std::string sign_file(const KeyPair& key, const fs::path& file, bool legacy = false,
                             const std::string& trusted_comment = "yeltOS test release") {
    const fs::path sig = file.string() + ".minisig";
    EXPECT_TRUE(run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " +
                    quoted(key.secret_file) + " -m " + quoted(file) + " -x " + quoted(sig) +
                    " -t " + quoted(trusted_comment)))
        << "minisign -S failed";
    return read_file(sig);
}

// One entry of a test archive.
struct ArchiveEntry {
    enum class Kind { File, Folder, Symlink, Hardlink, CharDevice, Fifo };
    std::string path;
    Kind kind = Kind::File;
    std::string content;  // File: bytes; Symlink and Hardlink: the target
    int mode = 0644;
};

inline ArchiveEntry file_entry(std::string path, std::string content, int mode = 0644) {
    return {std::move(path), ArchiveEntry::Kind::File, std::move(content), mode};
}

// A .tar.gz of exactly these entries, in this order, whatever they say.
inline std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* user, const void* data, size_t n) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.kind) {
            case ArchiveEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case ArchiveEntry::Kind::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case ArchiveEntry::Kind::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
            case ArchiveEntry::Kind::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdevmajor(entry, 1);
                archive_entry_set_rdevminor(entry, 3);
                break;
            case ArchiveEntry::Kind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == ArchiveEntry::Kind::File && !e.content.empty()) {
            archive_write_data(a, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// The program folder of one version of a small program: the marker, and
// bin/yeltos, a script that prints the version.
inline std::vector<ArchiveEntry> program_entries(const std::string& version,
                                                 const std::string& payload = "") {
    return {
        {"bin", ArchiveEntry::Kind::Folder, "", 0755},
        file_entry("bin/yeltos", "#!/bin/sh\necho " + version + "\n", 0755),
        {"share", ArchiveEntry::Kind::Folder, "", 0755},
        {"share/yeltos", ArchiveEntry::Kind::Folder, "", 0755},
        file_entry("share/yeltos/program-folder", "program folder\n"),
        file_entry("share/yeltos/version", version + "\n" + payload),
    };
}

// Unpacks an archive into an existing folder as an install would.
inline ws::Status extract_to(const fs::path& folder, const std::string& archive) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const ws::Status done = ws::updater::extract_tar_gz(
        {reinterpret_cast<const uint8_t*>(archive.data()), archive.size()}, fd, {});
    if (fd >= 0) close(fd);
    return done;
}

// Every file below a folder with its bytes (links as "-> target").
inline std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), folder).string();
        if (it->is_symlink()) {
            tree[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            tree[rel + "/"] = "";
        } else {
            tree[rel] = read_file(it->path());
        }
    }
    return tree;
}

// The HTTPS stand-in of the update server in a child process, serving a
// folder with a certificate from the given authority.
class UpdateServer {
public:
    UpdateServer(const fs::path& root, const fs::path& ca_cert, const fs::path& ca_key,
                 const fs::path& workdir) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            const std::string script = std::string(YELT_SOURCE_DIR) + "/tests/e2e/update_standin.py";
            execlp("python3", "python3", script.c_str(), "serve", "--root", root.c_str(),
                   "--ca-cert", ca_cert.c_str(), "--ca-key", ca_key.c_str(), "--workdir",
                   workdir.c_str(), "--log", (workdir / "requests.log").c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        FILE* from = fdopen(out[0], "r");
        char line[64] = {};
        if (from && fgets(line, sizeof line, from)) std::sscanf(line, "port %d", &port_);
        if (from) fclose(from);
    }
    ~UpdateServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;
    int port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Runs `body` in a child process without the rights of root, and answers
// its exit status (-1 when it did not exit, 126 when the rights could not be
// dropped). Root may write into any folder, so what a user may not write can
// only be tried as a user: as root the child becomes the nobody user, who
// owns nothing here; otherwise it stays the test's own user.
inline int as_unprivileged(const std::function<int()>& body) {
    constexpr uid_t NOBODY = 65534;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
            _exit(126);
        }
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A certificate authority made at test time with openssl.
struct Authority {
    fs::path cert, key;
};

inline Authority make_authority(const fs::path& folder) {
    const std::string script = std::string(YELT_SOURCE_DIR) + "/tests/e2e/update_standin.py";
    EXPECT_TRUE(run("python3 " + quoted(script) + " make-ca " + quoted(folder)))
        << "could not make a certificate authority";
    return {folder / "ca.pem", folder / "ca.key"};
}

}  // namespace yelt::testing
