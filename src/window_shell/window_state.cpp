/*
 * Keeps each window's geometry and state in one JSON object keyed by window label, and turns it
 * back into a plan for a new window. parse reads a file leniently, dropping any field that is
 * missing, mistyped or out of range. merge folds a live Snapshot into the saved Record under the
 * state flags, and serialize writes the Records back, leaving out absent fields. plan_restore
 * decides which saved values to apply, checking them against the work areas so a window is not
 * placed out of reach. forget_unused trims entries of windows that are neither open nor restored,
 * keeping the most recently saved ones.
 */
#include "src/window_shell/window_state.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <nlohmann/json.hpp>

#include "context/json_text.h"
#include "src/window_shell/window_shell.h"

namespace ws::window_state {

namespace {

using Json = nlohmann::json;

// These are the on-disk key names; renaming one makes every existing file's value for it read as
// absent.
constexpr const char* K_WIDTH = "width";
constexpr const char* K_HEIGHT = "height";
constexpr const char* K_X = "x";
constexpr const char* K_Y = "y";
constexpr const char* K_PREV_X = "prev_x";
constexpr const char* K_PREV_Y = "prev_y";
constexpr const char* K_MAXIMIZED = "maximized";
constexpr const char* K_VISIBLE = "visible";
constexpr const char* K_DECORATED = "decorated";
constexpr const char* K_FULLSCREEN = "fullscreen";

// An integer in [lo, hi]; a number written with a fraction counts only when
// the fraction is zero (some tools write 800.0).
std::optional<int32_t> int_field(const Json& object, const char* key, int32_t lo, int32_t hi) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    int64_t value = 0;
    // Unsigned values are compared with hi before the cast, so a huge value such as 2^64-1 cannot
    // wrap into range as a negative number.
    if (it->is_number_unsigned()) {
        const auto u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(hi)) return std::nullopt;
        value = static_cast<int64_t>(u);
    } else if (it->is_number_integer()) {
        value = it->get<int64_t>();
    } else if (it->is_number_float()) {
        const double d = it->get<double>();
        // The range check comes before the cast because converting an out-of-range double to an
        // integer is undefined; 800.0 gives 800, while 800.5, NaN and infinity are rejected.
        if (!std::isfinite(d) || d != std::floor(d) || d < lo || d > hi) return std::nullopt;
        value = static_cast<int64_t>(d);
    } else {
        // Strings, booleans, null, arrays and objects all count as absent, so "800" as text is not
        // read.
        return std::nullopt;
    }
    if (value < lo || value > hi) return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<bool> bool_field(const Json& object, const char* key) {
    auto it = object.find(key);
    // Only real JSON booleans count; 0, 1 or "true" read as absent.
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Each field is read on its own, so one bad field loses only that field and its partner.
Record parse_record(const Json& object) {
    Record r;
    r.width = int_field(object, K_WIDTH, 1, EXTENT_MAX);
    r.height = int_field(object, K_HEIGHT, 1, EXTENT_MAX);
    r.x = int_field(object, K_X, -COORD_LIMIT, COORD_LIMIT);
    r.y = int_field(object, K_Y, -COORD_LIMIT, COORD_LIMIT);
    r.prev_x = int_field(object, K_PREV_X, -COORD_LIMIT, COORD_LIMIT);
    r.prev_y = int_field(object, K_PREV_Y, -COORD_LIMIT, COORD_LIMIT);
    r.maximized = bool_field(object, K_MAXIMIZED);
    r.visible = bool_field(object, K_VISIBLE);
    r.decorated = bool_field(object, K_DECORATED);
    r.fullscreen = bool_field(object, K_FULLSCREEN);
    // A size is only of use whole.
    if (!r.width || !r.height) r.width = r.height = std::nullopt;
    // A position needs both coordinates: {"x": 10} alone restores no position.
    if (!r.x || !r.y) r.x = r.y = std::nullopt;
    if (!r.prev_x || !r.prev_y) r.prev_x = r.prev_y = std::nullopt;
    return r;
}

template <class T>
void put(Json& object, const char* key, const std::optional<T>& value) {
    // An absent value is left out rather than written as null, so parse reads it back as absent.
    if (value) object[key] = *value;
}

bool has(uint32_t flags, uint32_t bit) { return (flags & bit) != 0; }

template <class T>
std::optional<T> carried(const std::optional<T>& saved, T current) {
    return saved ? saved : std::optional<T>(current);
}

int32_t overlap(int32_t a_start, int32_t a_len, int32_t b_start, int32_t b_len) {
    const int64_t start = std::max<int64_t>(a_start, b_start);
    // Computed in 64 bits so that start plus length cannot overflow near the int32 limits. For
    // example, 0+100 against 50+150 overlaps by 50, and touching or disjoint spans give 0.
    const int64_t end = std::min<int64_t>(int64_t{a_start} + a_len, int64_t{b_start} + b_len);
    return end > start ? static_cast<int32_t>(end - start) : 0;
}

// The window's top strip, REACHABLE_EXTENT/2 high, must overlap one single work area across at
// least min(REACHABLE_EXTENT, width) and down at least half that strip. With no work areas the
// answer is always false.
bool title_bar_reachable(Restore::Point at, Restore::Size size, const std::vector<Rect>& areas) {
    const int32_t need_across = std::min(REACHABLE_EXTENT, size.width);
    const int32_t strip = REACHABLE_EXTENT / 2;
    for (const Rect& area : areas) {
        if (overlap(at.x, size.width, area.x, area.width) >= need_across &&
            overlap(at.y, strip, area.y, area.height) >= strip / 2) {
            return true;
        }
    }
    return false;
}

}  // namespace

StateFile parse(std::string_view text) {
    StateFile file;
    // Oversized or non-object input yields an empty file rather than a partial one, and non-object
    // entries are skipped.
    if (text.size() > FILE_MAX_BYTES) return file;
    const Json root = ctx::parse_json(text);
    if (!root.is_object()) return file;
    for (const auto& [label, value] : root.items()) {
        if (!value.is_object()) continue;
        file[label] = parse_record(value);
    }
    return file;
}

std::string serialize(const StateFile& file) {
    Json root = Json::object();
    for (const auto& [label, r] : file) {
        Json object = Json::object();
        put(object, K_WIDTH, r.width);
        put(object, K_HEIGHT, r.height);
        put(object, K_X, r.x);
        put(object, K_Y, r.y);
        put(object, K_PREV_X, r.prev_x);
        put(object, K_PREV_Y, r.prev_y);
        put(object, K_MAXIMIZED, r.maximized);
        put(object, K_VISIBLE, r.visible);
        put(object, K_DECORATED, r.decorated);
        put(object, K_FULLSCREEN, r.fullscreen);
        root[label] = std::move(object);
    }
    // Labels come from the application, but a label that is not UTF-8 must
    // not stop the file from being written.
    return ctx::json_text(root);
}

Record merge(const Record& saved, const Snapshot& now, uint32_t flags) {
    Record r = saved;
    // Size and position are taken only from a normal window, so a maximized, minimized or
    // fullscreen geometry never overwrites the size and place to return to.
    const bool normal = !now.maximized && !now.minimized && !now.fullscreen;

    if (has(flags, state_flags::SIZE)) {
        if (normal && now.width > 0 && now.height > 0 && now.width <= EXTENT_MAX &&
            now.height <= EXTENT_MAX) {
            r.width = now.width;
            r.height = now.height;
        }
    }
    if (has(flags, state_flags::POSITION)) {
        const bool in_range = std::abs(now.x) <= COORD_LIMIT && std::abs(now.y) <= COORD_LIMIT;
        // Only an actual move updates the position, and only a complete saved position is shifted
        // into prev. Saved (10,20) then now (30,40) gives prev (10,20) and position (30,40).
        if (normal && in_range && (r.x != now.x || r.y != now.y)) {
            if (r.x && r.y) {
                r.prev_x = r.x;
                r.prev_y = r.y;
            }
            r.x = now.x;
            r.y = now.y;
        }
    }
    // Tracked flags take the live value; untracked ones keep what was saved.
    r.maximized = has(flags, state_flags::MAXIMIZED) ? now.maximized
                                                     : carried(saved.maximized, now.maximized);
    r.visible =
        has(flags, state_flags::VISIBLE) ? now.visible : carried(saved.visible, now.visible);
    r.decorated = has(flags, state_flags::DECORATIONS) ? now.decorated
                                                       : carried(saved.decorated, now.decorated);
    r.fullscreen = has(flags, state_flags::FULLSCREEN) ? now.fullscreen
                                                       : carried(saved.fullscreen, now.fullscreen);
    return r;
}

Restore plan_restore(const Record& saved, uint32_t flags, Restore::Size default_size,
                     const std::vector<Rect>& work_areas) {
    Restore plan;
    if (has(flags, state_flags::SIZE) && saved.width && saved.height && *saved.width > 0 &&
        *saved.height > 0 && *saved.width <= EXTENT_MAX && *saved.height <= EXTENT_MAX) {
        Restore::Size size{*saved.width, *saved.height};
        int32_t widest = 0, tallest = 0;
        // The width and height are clamped separately, to the widest and tallest area. Saved
        // 3000x1200 with areas of 1920x1080 and 2560x1440 gives 2560x1200; with no areas the saved
        // size stays.
        for (const Rect& area : work_areas) {
            widest = std::max(widest, area.width);
            tallest = std::max(tallest, area.height);
        }
        if (widest > 0) size.width = std::min(size.width, widest);
        if (tallest > 0) size.height = std::min(size.height, tallest);
        plan.size = size;
    }
    if (has(flags, state_flags::POSITION) && saved.x && saved.y) {
        const Restore::Point at{*saved.x, *saved.y};
        // The reachability test uses the size that will be restored, or default_size when the size
        // is not restored.
        const Restore::Size size = plan.size.value_or(default_size);
        if (size.width > 0 && size.height > 0 && title_bar_reachable(at, size, work_areas)) {
            plan.position = at;
        }
    }
    // These stay empty when nothing was saved, which leaves that setting to the window's own
    // settings.
    if (has(flags, state_flags::MAXIMIZED)) plan.maximized = saved.maximized;
    if (has(flags, state_flags::VISIBLE)) plan.visible = saved.visible;
    if (has(flags, state_flags::DECORATIONS)) plan.decorated = saved.decorated;
    if (has(flags, state_flags::FULLSCREEN)) plan.fullscreen = saved.fullscreen;
    return plan;
}

void forget_unused(StateFile& file, Uses& uses, size_t spare) {
    // The candidates for the spare places, latest saved first; entries of
    // earlier runs (saved 0) last, in label order so the choice is stable.
    std::vector<std::pair<uint64_t, std::string_view>> others;
    for (const auto& [label, record] : file) {
        const auto use = uses.find(label);
        // Open or restored windows are never removed and do not take a spare place.
        if (use != uses.end() && (use->second.open || use->second.restored)) continue;
        others.emplace_back(use == uses.end() ? 0 : use->second.saved, label);
    }
    // Nothing is removed while the candidates fit in the spare places.
    if (others.size() <= spare) return;
    std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) {
        // Newest saved first, then ascending label among ties. The entries (5,"b"), (5,"a") and
        // (0,"c") order as a, b, c, so spare 1 keeps only "a".
        return std::tie(b.first, a.second) < std::tie(a.first, b.second);
    });
    // The labels are copied first because others holds views into the file's keys, which erasing
    // them would leave dangling.
    std::vector<std::string> gone;
    for (size_t i = spare; i < others.size(); ++i) gone.emplace_back(others[i].second);
    for (const std::string& label : gone) {
        file.erase(label);
        uses.erase(label);
    }
}

}  // namespace ws::window_state
