// The application state: the one record of shared mutable data. Each slot has
// its own lock, held only for a copy, a set or a take, never across a call out.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/window_shell/window_shell.h"

namespace yelt {

// One lock-guarded value.
template <class T>
class Slot {
public:
    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lock(mu_);
        value_ = std::move(v);
    }
    // Moves the value out and leaves the slot at its empty value.
    T take() {
        std::lock_guard lock(mu_);
        return std::exchange(value_, T{});
    }
    // For the one caller that must hold the lock across a short sequence.
    struct Locked {
        std::unique_lock<std::mutex> lock;
        T& value;
    };
    Locked lock() { return Locked{std::unique_lock(mu_), value_}; }

private:
    mutable std::mutex mu_;
    T value_{};
};

// A downloaded update, signature verified, waiting to be installed.
struct PendingUpdate {
    ws::Update update;             // as the updater's check offered it
    std::vector<uint8_t> archive;  // the whole archive
};

struct St {
    Slot<std::optional<std::string>> login_url;
    Slot<std::optional<PendingUpdate>> pending_update;
    Slot<bool> update_checking;
    Slot<std::optional<std::chrono::steady_clock::time_point>> in_app_login_at;
    Slot<bool> login_handed_off;
};

}  // namespace yelt
