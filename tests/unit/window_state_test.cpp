// The window-state file as users meet it: a window comes back where and how
// it was, and a damaged or foreign file never keeps a window from opening.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/window_shell/window_shell.h"
#include "src/window_shell/window_state.h"

namespace ws::window_state {
namespace {

constexpr uint32_t FLAGS = state_flags::ALL_BUT_DECORATIONS;
const std::vector<Rect> ONE_SCREEN{{0, 0, 1920, 1080}};
const Restore::Size DEFAULT_SIZE{1280, 840};

Record full_record() {
    Record r;
    r.width = 1000;
    r.height = 700;
    r.x = 100;
    r.y = 50;
    r.prev_x = 90;
    r.prev_y = 40;
    r.maximized = false;
    r.visible = true;
    r.decorated = true;
    r.fullscreen = false;
    return r;
}

TEST(WindowStateFile, ReadsBackWhatItWrote) {
    StateFile file;
    file["main"] = full_record();
    Record solo;
    solo.width = 420;
    solo.height = 680;
    solo.maximized = true;
    file["solo-1700000000000"] = solo;
    EXPECT_EQ(parse(serialize(file)), file);
}

TEST(WindowStateFile, WritesTheTenFieldsCompactAndSorted) {
    StateFile file;
    file["main"] = full_record();
    EXPECT_EQ(serialize(file),
              R"({"main":{"decorated":true,"fullscreen":false,"height":700,"maximized":false,)"
              R"("prev_x":90,"prev_y":40,"visible":true,"width":1000,"x":100,"y":50}})");
}

TEST(WindowStateFile, DamagedOrForeignFilesGiveNothingForThatPart) {
    struct Case {
        const char* name;
        std::string text;
        StateFile expected;
    };
    Record only_size;
    only_size.width = 800;
    only_size.height = 600;
    Record only_flags;
    only_flags.maximized = true;
    only_flags.visible = false;
    Record only_position;
    only_position.x = -40;
    only_position.y = 10;
    const std::vector<Case> cases = {
        {"empty file", "", {}},
        {"not JSON", "window state, please", {}},
        {"truncated by a crash", R"({"main":{"width":800,"height")", {}},
        {"JSON but an array", R"([{"width":800}])", {}},
        {"JSON but a number", "42", {}},
        {"a label whose value is not an object", R"({"main":[1,2],"solo-1":"x"})", {}},
        {"strings where numbers belong",
         R"({"main":{"width":"800","height":"600","maximized":true,"visible":false}})",
         {{"main", only_flags}}},
        {"numbers where flags belong",
         R"({"main":{"width":800,"height":600,"maximized":1,"visible":"no"}})",
         {{"main", only_size}}},
        {"an absurd size is dropped",
         R"({"main":{"width":100000,"height":600,"maximized":true,"visible":false}})",
         {{"main", only_flags}}},
        {"a zero or negative size is dropped",
         R"({"main":{"width":0,"height":600,"x":-40,"y":10}})",
         {{"main", only_position}}},
        {"a size needs both sides",
         R"({"main":{"width":800,"x":-40,"y":10}})",
         {{"main", only_position}}},
        {"a position needs both coordinates",
         R"({"main":{"width":800,"height":600,"x":5}})",
         {{"main", only_size}}},
        {"coordinates beyond the display system's range",
         R"({"main":{"width":800,"height":600,"x":99999999999,"y":0}})",
         {{"main", only_size}}},
        {"whole numbers written with a zero fraction count",
         R"({"main":{"width":800.0,"height":600.0}})",
         {{"main", only_size}}},
        {"fractional sizes do not", R"({"main":{"width":800.5,"height":600}})", {{"main", {}}}},
        {"unknown fields are ignored",
         R"({"main":{"width":800,"height":600,"monitor":"HDMI-1"}})",
         {{"main", only_size}}},
        {"null fields are missing fields",
         R"({"main":{"width":800,"height":600,"x":null,"y":null,"maximized":null}})",
         {{"main", only_size}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.text), c.expected) << c.name;
    }
}

TEST(WindowStateFile, AnOversizedFileIsNotRead) {
    std::string text = R"({"main":{"width":800,"height":600},"pad":")";
    text += std::string(FILE_MAX_BYTES, 'x');
    text += "\"}";
    EXPECT_TRUE(parse(text).empty());
}

// What an earlier build left after twenty thousand chat windows: an entry for
// each, which no window will ever take again.
StateFile grown_by_chat_windows(int chats) {
    StateFile file;
    file["main"] = full_record();
    for (int i = 0; i < chats; ++i) {
        Record chat = full_record();
        chat.width = 400 + i % 200;
        file["solo-" + std::to_string(1'700'000'000'000LL + i * 977LL)] = chat;
    }
    return file;
}

TEST(WindowStateFile, TwentyThousandChatWindowsStillLeaveTheMainWindow) {
    const std::string text = serialize(grown_by_chat_windows(20'000));
    ASSERT_GT(text.size(), 2u * 1024 * 1024);
    StateFile file = parse(text);
    ASSERT_EQ(file.count("main"), 1u) << "a file this size is still read";
    EXPECT_EQ(file.at("main"), full_record());

    // This run opens the main window again and writes the file.
    Uses uses{{"main", Use{true, true, 1}}};
    forget_unused(file, uses);
    EXPECT_EQ(file.at("main"), full_record());
    EXPECT_EQ(file.size(), 1 + SPARE_ENTRIES);
    EXPECT_LT(serialize(file).size(), 4096u);
}

TEST(WindowStateFile, OnlyEntriesThatCanComeBackAreKept) {
    struct Case {
        const char* what;
        std::vector<std::string> labels;  // in the file
        Uses uses;
        size_t spare;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"fewer than the spare places: all stay", {"a", "b"}, {}, 2, {"a", "b"}},
        {"open windows stay, whatever their number",
         {"main", "solo-1", "solo-2"},
         {{"main", {true, false, 1}}, {"solo-1", {true, false, 2}}, {"solo-2", {true, false, 3}}},
         0,
         {"main", "solo-1", "solo-2"}},
        {"a restored label stays after its window closed",
         {"main", "solo-1"},
         {{"main", {false, true, 1}}, {"solo-1", {false, false, 2}}},
         0,
         {"main"}},
        {"of closed ones the latest saved stay",
         {"solo-1", "solo-2", "solo-3"},
         {{"solo-1", {false, false, 3}},
          {"solo-2", {false, false, 1}},
          {"solo-3", {false, false, 2}}},
         2,
         {"solo-1", "solo-3"}},
        {"entries of earlier runs go before any of this run",
         {"old-a", "old-b", "solo-1"},
         {{"solo-1", {false, false, 1}}},
         1,
         {"solo-1"}},
        {"the main window, open since the start, outlives every chat window after it",
         {"main", "solo-1", "solo-2", "solo-3"},
         {{"main", {true, false, 1}},
          {"solo-1", {false, false, 2}},
          {"solo-2", {false, false, 3}},
          {"solo-3", {false, false, 4}}},
         1,
         {"main", "solo-3"}},
    };
    for (const Case& c : cases) {
        StateFile file;
        for (const auto& label : c.labels) file[label] = full_record();
        Uses uses = c.uses;
        forget_unused(file, uses, c.spare);
        std::vector<std::string> kept;
        for (const auto& [label, record] : file) kept.push_back(label);
        EXPECT_EQ(kept, c.kept) << c.what;
        for (const auto& [label, use] : uses) {
            if (!use.open && !use.restored) {
                EXPECT_EQ(file.count(label), 1u) << c.what << ": a use is kept only with its entry";
            }
        }
    }
}

TEST(WindowStateFile, DeepNestingDoesNotCrash) {
    std::string text = R"({"main":)";
    text += std::string(200000, '[');
    EXPECT_TRUE(parse(text).empty());
    std::string closed = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(parse(closed).empty());
}

TEST(WindowStateFile, LabelsThatAreNotUtf8StillWrite) {
    StateFile file;
    file[std::string("bad\xff")] = full_record();
    const std::string text = serialize(file);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(parse(text).size(), 1u);
}

TEST(WindowStateSave, WhatAMovedOrResizedWindowLeavesInTheFile) {
    struct Case {
        const char* name;
        uint32_t flags;
        Snapshot now;
        Record expected;
    };
    const Record saved = full_record();
    auto with = [&](auto change) {
        Record r = saved;
        change(r);
        return r;
    };
    const std::vector<Case> cases = {
        {"a resized and moved window in its normal state",
         FLAGS,
         {1100, 750, 300, 200, false, false, true, true, false},
         with([](Record& r) {
             r.width = 1100;
             r.height = 750;
             r.prev_x = 100;
             r.prev_y = 50;
             r.x = 300;
             r.y = 200;
         })},
        {"a maximized window keeps its normal size and place",
         FLAGS,
         {1920, 1050, 0, 0, true, false, true, true, false},
         with([](Record& r) { r.maximized = true; })},
        {"a minimized window keeps its normal size and place",
         FLAGS,
         {1100, 750, 300, 200, false, true, true, true, false},
         saved},
        {"a fullscreen window keeps its normal size and place",
         FLAGS,
         {1920, 1080, 0, 0, false, false, true, true, true},
         with([](Record& r) { r.fullscreen = true; })},
        {"a window with no area yet keeps the saved size",
         FLAGS,
         {0, 0, 300, 200, false, false, true, true, false},
         with([](Record& r) {
             r.prev_x = 100;
             r.prev_y = 50;
             r.x = 300;
             r.y = 200;
         })},
        {"a window that did not move keeps its previous place",
         FLAGS,
         {1000, 700, 100, 50, false, false, true, true, false},
         saved},
        {"a hidden window is saved as hidden",
         FLAGS,
         {1000, 700, 100, 50, false, false, false, true, false},
         with([](Record& r) { r.visible = false; })},
        {"decorations are not taken from the window under 0x2F",
         FLAGS,
         {1000, 700, 100, 50, false, false, true, false, false},
         saved},
        {"decorations are taken when their flag is on",
         FLAGS | state_flags::DECORATIONS,
         {1000, 700, 100, 50, false, false, true, false, false},
         with([](Record& r) { r.decorated = false; })},
        {"without the size flag the size stays as saved",
         FLAGS & ~state_flags::SIZE,
         {1100, 750, 100, 50, false, false, true, true, false},
         saved},
        {"without the position flag the place stays as saved",
         FLAGS & ~state_flags::POSITION,
         {1000, 700, 300, 200, false, false, true, true, false},
         saved},
        {"without the maximized flag the saved value stays",
         FLAGS & ~state_flags::MAXIMIZED,
         {1920, 1050, 0, 0, true, false, true, true, false},
         saved},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(merge(saved, c.now, c.flags), c.expected) << c.name;
    }
}

TEST(WindowStateSave, AFirstSaveFillsEveryField) {
    const Snapshot now{1280, 840, 20, 30, false, false, true, true, false};
    const Record r = merge(Record{}, now, FLAGS);
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.height, 840);
    EXPECT_EQ(r.x, 20);
    EXPECT_EQ(r.y, 30);
    EXPECT_FALSE(r.prev_x.has_value());  // no earlier place to remember
    EXPECT_EQ(r.maximized, false);
    EXPECT_EQ(r.visible, true);
    EXPECT_EQ(r.decorated, true);  // carried from the window though its flag is clear
    EXPECT_EQ(r.fullscreen, false);
}

TEST(WindowStateSave, AWindowFirstSeenMaximizedHasNoNormalGeometryYet) {
    const Snapshot now{1920, 1050, 0, 0, true, false, true, true, false};
    const Record r = merge(Record{}, now, FLAGS);
    EXPECT_FALSE(r.width.has_value());
    EXPECT_FALSE(r.x.has_value());
    EXPECT_EQ(r.maximized, true);
}

TEST(WindowStateRestore, AWindowComesBackAsItWasLeft) {
    struct Case {
        const char* name;
        Record saved;
        uint32_t flags;
        std::vector<Rect> screens;
        Restore expected;
    };
    auto saved_with = [](auto change) {
        Record r = full_record();
        change(r);
        return r;
    };
    Restore normal;
    normal.size = Restore::Size{1000, 700};
    normal.position = Restore::Point{100, 50};
    normal.maximized = false;
    normal.visible = true;
    normal.fullscreen = false;
    auto expect_with = [&](auto change) {
        Restore r = normal;
        change(r);
        return r;
    };
    const std::vector<Case> cases = {
        {"size, place and states under 0x2F", full_record(), FLAGS, ONE_SCREEN, normal},
        {"decorations are never restored under 0x2F",
         saved_with([](Record& r) { r.decorated = false; }), FLAGS, ONE_SCREEN, normal},
        {"decorations are restored when their flag is on",
         saved_with([](Record& r) { r.decorated = false; }), FLAGS | state_flags::DECORATIONS,
         ONE_SCREEN, expect_with([](Restore& r) { r.decorated = false; })},
        {"maximized again", saved_with([](Record& r) { r.maximized = true; }), FLAGS, ONE_SCREEN,
         expect_with([](Restore& r) { r.maximized = true; })},
        {"a place on a screen that is gone is not used", saved_with([](Record& r) {
             r.x = 2500;
             r.y = 100;
         }),
         FLAGS, ONE_SCREEN, expect_with([](Restore& r) { r.position.reset(); })},
        {"a place on a second screen is used",
         saved_with([](Record& r) {
             r.x = 2500;
             r.y = 100;
         }),
         FLAGS,
         {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}},
         expect_with([](Restore& r) {
             r.position = Restore::Point{2500, 100};
         })},
        {"a title bar above the screen is not reachable", saved_with([](Record& r) { r.y = -200; }),
         FLAGS, ONE_SCREEN, expect_with([](Restore& r) { r.position.reset(); })},
        {"a window hanging off the left edge with its title bar in reach",
         saved_with([](Record& r) { r.x = -900; }), FLAGS, ONE_SCREEN, expect_with([](Restore& r) {
             r.position = Restore::Point{-900, 50};
         })},
        {"a window left only as a sliver on the left is not",
         saved_with([](Record& r) { r.x = -990; }), FLAGS, ONE_SCREEN,
         expect_with([](Restore& r) { r.position.reset(); })},
        {"a size larger than every screen is cut to the largest", saved_with([](Record& r) {
             r.width = 5000;
             r.height = 3000;
             r.x = 0;
             r.y = 0;
         }),
         FLAGS, ONE_SCREEN, expect_with([](Restore& r) {
             r.size = Restore::Size{1920, 1080};
             r.position = Restore::Point{0, 0};
         })},
        {"no screens known: no place", full_record(), FLAGS, {}, expect_with([](Restore& r) {
             r.position.reset();
         })},
        {"nothing comes back without flags", full_record(), 0, ONE_SCREEN, Restore{}},
        {"an empty record restores nothing but says so", Record{}, FLAGS, ONE_SCREEN, Restore{}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan_restore(c.saved, c.flags, DEFAULT_SIZE, c.screens), c.expected) << c.name;
    }
}

TEST(WindowStateRestore, APlaceIsCheckedAtTheDefaultSizeWhenNoSizeComesBack) {
    Record saved;
    saved.x = -1250;  // reachable only for a window wider than 1250 + 64
    saved.y = 0;
    EXPECT_TRUE(plan_restore(saved, FLAGS, {1400, 800}, ONE_SCREEN).position.has_value());
    EXPECT_FALSE(plan_restore(saved, FLAGS, {1200, 800}, ONE_SCREEN).position.has_value());
}

TEST(WindowStateRoundTrip, AMovedWindowReopensInTheSamePlaceAfterARestart) {
    StateFile file = parse("");
    const Snapshot at_quit{1111, 777, 222, 111, false, false, true, true, false};
    file["main"] = merge(file["main"], at_quit, FLAGS);
    const StateFile next_start = parse(serialize(file));
    const Restore plan = plan_restore(next_start.at("main"), FLAGS, DEFAULT_SIZE, ONE_SCREEN);
    ASSERT_TRUE(plan.size && plan.position);
    EXPECT_EQ(*plan.size, (Restore::Size{1111, 777}));
    EXPECT_EQ(*plan.position, (Restore::Point{222, 111}));
    EXPECT_EQ(plan.maximized, false);
}

}  // namespace
}  // namespace ws::window_state
