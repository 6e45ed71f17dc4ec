/*
 * Reads typed arguments from the page's JSON object and rejects the call through its responder at
 * the first bad key. Each public reader returns an empty optional only after it has rejected, so a
 * caller stops there and must not answer again. The optional readers nest a second optional for a
 * value that is missing or null. Both integer readers share one range check that accepts the
 * library's signed and unsigned integer kinds alike.
 */
#include "src/lib/call_args.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "context/json_text.h"

namespace yelt {

namespace {

using Json = nlohmann::json;

// Gives, for example, "invalid args `n` for command `badge`: missing required key n".
void reject_arg(ws::Invoke& call, std::string_view key, std::string_view why) {
    call.responder->reject("invalid args `" + std::string(key) + "` for command `" + call.command +
                           "`: " + std::string(why));
}

// The argument, or none after rejecting the call for its absence.
const Json* required(ws::Invoke& call, const CallArgs& args, std::string_view key) {
    auto it = args.find(key);
    if (it != args.end()) return &*it;
    reject_arg(call, key, "missing required key " + std::string(key));
    return nullptr;
}

const Json* optional(const CallArgs& args, std::string_view key) {
    auto it = args.find(key);
    // Null counts as absent only here: through required, a present null is found and then fails
    // its kind check.
    return it == args.end() || it->is_null() ? nullptr : &*it;
}

// Floats never pass, only the library's integer kinds. A signed -1 fails the n >= 0 test rather
// than wrapping to a huge unsigned value.
std::optional<uint64_t> unsigned_value(const Json& v, uint64_t max) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        if (n <= max) return n;
    } else if (v.is_number_integer()) {
        const auto n = v.get<int64_t>();
        if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<uint64_t> take_unsigned(ws::Invoke& call, const CallArgs& args, std::string_view key,
                                      uint64_t max, std::string_view kind) {
    const Json* v = required(call, args, key);
    if (!v) return std::nullopt;
    auto n = unsigned_value(*v, max);
    // The offending value is quoted back as JSON text, and n stays empty so the caller sees the
    // rejection.
    if (!n) reject_arg(call, key, "expected " + std::string(kind) + ", got " + ctx::json_text(*v));
    return n;
}

}  // namespace

std::optional<uint32_t> take_u32(ws::Invoke& call, const CallArgs& args, std::string_view key) {
    auto n = take_unsigned(call, args, key, std::numeric_limits<uint32_t>::max(), "u32");
    if (!n) return std::nullopt;
    // The range check already capped the value at the uint32 maximum, so this narrowing keeps it
    // unchanged.
    return static_cast<uint32_t>(*n);
}

std::optional<uint64_t> take_u64(ws::Invoke& call, const CallArgs& args, std::string_view key) {
    return take_unsigned(call, args, key, std::numeric_limits<uint64_t>::max(), "u64");
}

std::optional<bool> take_flag(ws::Invoke& call, const CallArgs& args, std::string_view key) {
    const Json* v = required(call, args, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) {
        reject_arg(call, key, "expected a boolean, got " + ctx::json_text(*v));
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<std::string> take_string(ws::Invoke& call, const CallArgs& args,
                                       std::string_view key) {
    const Json* v = required(call, args, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        reject_arg(call, key, "expected a string, got " + ctx::json_text(*v));
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<std::optional<std::string>> take_opt_string(ws::Invoke& call, const CallArgs& args,
                                                          std::string_view key) {
    const Json* v = optional(args, key);
    // Missing or null is a success with an empty inner value, and nothing is rejected.
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) {
        reject_arg(call, key, "expected a string or null, got " + ctx::json_text(*v));
        return std::nullopt;
    }
    return std::optional<std::string>{v->get<std::string>()};
}

std::optional<std::optional<std::vector<uint8_t>>> take_opt_bytes(ws::Invoke& call,
                                                                  const CallArgs& args,
                                                                  std::string_view key) {
    const Json* v = optional(args, key);
    if (!v) return std::optional<std::vector<uint8_t>>{};
    if (!v->is_array()) {
        reject_arg(call, key, "expected an array of bytes or null, got " + ctx::json_text(*v));
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    // One slot per element is reserved. The first element out of range rejects the whole argument:
    // [1, 256] fails on 256, and no partial bytes come back.
    bytes.reserve(v->size());
    for (const auto& e : *v) {
        auto b = unsigned_value(e, 255);
        if (!b) {
            reject_arg(call, key, "expected a byte (0 to 255), got " + ctx::json_text(e));
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(*b));
    }
    return std::optional<std::vector<uint8_t>>{std::move(bytes)};
}

}  // namespace yelt
