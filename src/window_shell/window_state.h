// The window-state facility's own logic: what its geometry file holds for each
// window label, what a live window contributes to it under the state flags,
// and what of a saved record may be given back to a new window. The file is
// outside input (an older build, another program or a crash may have written
// it), so every field is taken on its own: a field that is missing, of the
// wrong type or out of range is dropped and the window keeps its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ws::window_state {

// Larger than any screen; a size beyond it is taken for damage.
inline constexpr int32_t EXTENT_MAX = 16384;
// X11 keeps window coordinates in 16 bits.
inline constexpr int32_t COORD_LIMIT = 32767;
// A geometry file this large was not written by the facility. Earlier builds
// kept every window's entry for ever, so a file of theirs may hold tens of
// thousands of chat windows' entries (some 120 bytes each); it is still read,
// so that the main window's entry is kept when the file is next written.
inline constexpr size_t FILE_MAX_BYTES = 8 * 1024 * 1024;
// Entries kept besides those of open windows and of labels restored in this
// run: the most recently saved ones.
inline constexpr size_t SPARE_ENTRIES = 16;
// How much of a window's top edge must lie on a screen's work area for the
// user to reach its title bar: this many pixels across, half as many down.
inline constexpr int32_t REACHABLE_EXTENT = 64;

// One window's saved values; a field the file lacks or got wrong is empty.
// prev_x / prev_y hold the place the window had before its latest move.
struct Record {
    std::optional<int32_t> width, height;
    std::optional<int32_t> x, y;
    std::optional<int32_t> prev_x, prev_y;
    std::optional<bool> maximized, visible, decorated, fullscreen;
    bool operator==(const Record&) const = default;
};

// The whole file: one record per window label.
using StateFile = std::map<std::string, Record, std::less<>>;

// Never fails: text that is not a JSON object gives an empty file, a value
// that is not an object drops its label, a bad field drops that field.
StateFile parse(std::string_view text);
// Compact JSON, labels and fields in ascending order, only fields that hold a
// value.
std::string serialize(const StateFile& file);

// What the live window shows at the moment of saving.
struct Snapshot {
    int32_t width = 0, height = 0;  // inner size, logical units
    int32_t x = 0, y = 0;           // outer position
    bool maximized = false;
    bool minimized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
};

// The record to write for a window: the saved one brought up to date from the
// live window under the flags. Size and position change only while the window
// is in its normal state (neither maximized, minimized nor fullscreen), the
// size only when both sides are above zero. A field whose flag is clear is
// not taken from the window; it keeps the saved value, or when there is none
// the window's current one, so the record stays complete.
Record merge(const Record& saved, const Snapshot& now, uint32_t flags);

struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// What a new window takes over from its saved record.
struct Restore {
    struct Size {
        int32_t width = 0, height = 0;
        bool operator==(const Size&) const = default;
    };
    struct Point {
        int32_t x = 0, y = 0;
        bool operator==(const Point&) const = default;
    };
    std::optional<Size> size;
    std::optional<Point> position;
    std::optional<bool> maximized;
    std::optional<bool> visible;
    std::optional<bool> decorated;
    std::optional<bool> fullscreen;
    bool operator==(const Restore&) const = default;
};

// Only fields whose flag is set come back. A size is cut down to the largest
// work area; a position comes back only when, at the size the window will
// have (the restored one, else default_size), its title bar lands on one of
// the work areas, so a window saved on a screen that is gone opens where the
// window manager puts it.
Restore plan_restore(const Record& saved, uint32_t flags, Restore::Size default_size,
                     const std::vector<Rect>& work_areas);

// What this run knows of a label's use.
struct Use {
    bool open = false;      // a window of the label is open now
    bool restored = false;  // a window of the label took its saved entry in this run
    uint64_t saved = 0;     // when the entry was last saved in this run (0: never)
};
using Uses = std::map<std::string, Use, std::less<>>;

// Drops the entries that will not be restored, so the file stays small
// whatever the number of windows: chat windows are named for the moment they
// open and never come back. Kept are the entries of open windows and of
// labels restored in this run (their windows demonstrably come back), and
// of the others the `spare` most recently saved, entries of earlier runs
// counting as older than any saved in this run. Uses of labels whose entry
// goes are dropped as well.
void forget_unused(StateFile& file, Uses& uses, size_t spare = SPARE_ENTRIES);

}  // namespace ws::window_state
