/*
 * Implements the HTTPS updater. check() walks the configured endpoints in order: it fetches and
 * parses each manifest and reports an update only when its version is newer than the running one.
 * download() accepts an archive only after its signature's trusted comment names this release, the
 * signature verifies, and check_replacement accepts the contents. install() verifies again before
 * swapping the program folder. make_updater builds the configuration from the settings record and
 * fails when the executable does not sit in an installed program folder that the user can replace.
 */
#include "src/window_shell/updater/updater.h"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

namespace ws::updater {

namespace {

class HttpsUpdater final : public Updater {
public:
    explicit HttpsUpdater(UpdaterConfig config) : config_(std::move(config)) {}

    Result<std::optional<Update>> check() override {
        using R = Result<std::optional<Update>>;
        std::string last_error = "no update endpoint";
        // Each failing endpoint overwrites last_error, so when every endpoint fails only the last
        // failure is reported. The first endpoint that yields a valid manifest decides the answer.
        for (const auto& endpoint : config_.endpoints) {
            const std::string address = fill_endpoint(endpoint, config_.target, config_.arch);
            auto body = https_get(address, config_.manifest_limits, config_.trust, user_agent());
            if (!body) {
                last_error = body.error.message;
                continue;
            }
            // The body's bytes are viewed as text in place for the manifest parser; the view lives
            // only as long as body.
            const std::string_view text(reinterpret_cast<const char*>(body.value->data()),
                                        body.value->size());
            auto update = parse_manifest(text);
            if (!update) {
                last_error = address + ": " + update.error.message;
                continue;
            }
            // A manifest that is not newer ends the search with no update, without asking the
            // remaining endpoints.
            if (!is_newer(update.value->version, config_.running_version)) {
                return R::ok(std::nullopt);
            }
            return R::ok(std::move(*update.value));
        }
        return R::fail(last_error);
    }

    // Hands back only an archive that the install would put in place: what
    // the install refuses is never announced.
    Result<std::vector<uint8_t>> download(const Update& update) override {
        using R = Result<std::vector<uint8_t>>;
        // A signature that cannot hold, or names another release, is found
        // before a large transfer.
        auto signature = release_signature(update);
        // The signature is checked before the archive is fetched, so a bad signature costs only
        // the manifest's transfer.
        if (!signature) return R::fail(signature.error.message);
        auto archive = https_get(update.url, config_.archive_limits, config_.trust, user_agent());
        // A failed fetch already has this function's result type and is passed on as it is.
        if (!archive) return archive;
        if (Status s = verify(config_.key, *signature.value, *archive.value); !s) {
            return R::fail(s.error.message);
        }
        // Contents the install would refuse are rejected here, before the archive is handed back
        // as an available update.
        if (Status s = check_replacement(config_.program_folder, *archive.value, config_.executable,
                                         config_.extract_limits);
            !s) {
            return R::fail(s.error.message);
        }
        return archive;
    }

    // Verifies again: the archive has waited in memory since its download.
    Status install(const Update& update, const std::vector<uint8_t>& archive) override {
        auto signature = release_signature(update);
        if (!signature) return Status::fail(signature.error.message);
        // Any change to the archive while it waited in memory fails here, before anything on disk
        // is touched.
        if (Status s = verify(config_.key, *signature.value, archive); !s) return s;
        return replace_program_folder(config_.program_folder, archive, config_.executable,
                                      config_.extract_limits);
    }

private:
    // The update's signature, when its trusted comment names exactly this
    // release for this machine; verify() then proves the comment intact.
    Result<Signature> release_signature(const Update& update) const {
        auto signature = parse_signature_base64(update.signature);
        if (!signature) return signature;
        // The comparison is exact. For example, version 1.0.11 on target linux with arch x86_64
        // must carry exactly "yeltOS 1.0.11 linux-x86_64", so a signature for another version or
        // machine is refused.
        if (signature.value->trusted_comment !=
            release_comment(update.version, config_.target, config_.arch)) {
            return Result<Signature>::fail("the signature's trusted comment does not name " +
                                           std::string(RELEASE_PRODUCT) + " " + update.version +
                                           " for " + config_.target + "-" + config_.arch);
        }
        return signature;
    }

    std::string user_agent() const {
        return "yeltOS/" + config_.running_version + " (" + config_.target + "; " + config_.arch +
               ")";
    }

    UpdaterConfig config_;
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // Searching resumes after the inserted text, so text that contains the placeholder is never
    // expanded again. For example, in "a/{{arch}}/b" with "aarch64", the placeholder is found at 2
    // and the next search starts at 9.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::string machine_arch() {
    struct utsname names {};
    // When uname fails the result is empty, and the configuring make_updater turns that into an
    // error.
    if (::uname(&names) != 0) return {};
    return names.machine;
}

std::string release_comment(std::string_view version, std::string_view target,
                            std::string_view arch) {
    std::string comment(RELEASE_PRODUCT);
    comment.append(" ").append(version).append(" ").append(target).append("-").append(arch);
    return comment;
}

std::string fill_endpoint(std::string endpoint, std::string_view target, std::string_view arch) {
    replace_all(endpoint, "{{target}}", target);
    replace_all(endpoint, "{{arch}}", arch);
    return endpoint;
}

UpdaterPtr make_updater(UpdaterConfig config) {
    return std::make_shared<HttpsUpdater>(std::move(config));
}

Result<UpdaterPtr> make_updater(const Json& settings, const std::string& running_version,
                                const std::filesystem::path& executable,
                                const std::string& ca_file) {
    using R = Result<UpdaterPtr>;
    UpdaterConfig config;
    const auto endpoints = settings.find("endpoints");
    if (!settings.is_object() || endpoints == settings.end() || !endpoints->is_array() ||
        endpoints->empty()) {
        return R::fail("the updater has no endpoint");
    }
    // A single non-text entry rejects the whole endpoint list.
    for (const auto& endpoint : *endpoints) {
        if (!endpoint.is_string()) return R::fail("an updater endpoint is not text");
        config.endpoints.push_back(endpoint.get<std::string>());
    }
    const auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end() || !pubkey->is_string()) return R::fail("the updater has no key");
    auto key = parse_public_key_base64(pubkey->get_ref<const std::string&>());
    if (!key) return R::fail(key.error.message);
    config.key = *key.value;

    const auto folder = program_folder_of(executable);
    if (!folder) {
        return R::fail("the program does not run from an installed program folder (" +
                       executable.string() + " is not FOLDER/bin/NAME beside FOLDER/" +
                       std::string(PROGRAM_FOLDER_MARKER) + ")");
    }
    // A folder the running user could not replace yields no updater, so updates are never offered
    // that could not be installed.
    if (Status s = can_replace(*folder); !s) return R::fail(s.error.message);
    config.program_folder = *folder;
    // For example, /opt/yeltos/bin/yeltos in folder /opt/yeltos gives bin/yeltos, the path the
    // archive must hold as a program file.
    config.executable = executable.lexically_relative(*folder);
    config.running_version = running_version;
    config.trust.ca_file = ca_file;
    config.arch = machine_arch();
    if (config.arch.empty()) return R::fail("the machine's architecture is unknown");
    return R::ok(make_updater(std::move(config)));
}

}  // namespace ws::updater
