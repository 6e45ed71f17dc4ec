/*
 * Checks idle_install_ok at the edges of its ten-minute threshold: 600000 ms or more passes,
 * 599999 and 0 fail, and a busy flag fails at any idle time.
 */
#include <gtest/gtest.h>

#include "src/lib/updates.h"

namespace {

TEST(IdleInstall, OnlyAfterTenQuietMinutesAndNotBusy) {
    struct Case {
        uint64_t idle_ms;
        bool busy;
        bool ok;
    };
    const Case cases[] = {
        {599999, false, false}, {600000, false, true},     {600001, false, true},
        {600000, true, false},  {UINT64_MAX, true, false}, {UINT64_MAX, false, true},
        {0, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(yelt::idle_install_ok(c.idle_ms, c.busy), c.ok) << c.idle_ms << " " << c.busy;
    }
}

}  // namespace
