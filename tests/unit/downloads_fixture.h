// A started application on the fake whose data folder, Downloads folder and
// temporary folder are private folders of the test, with its main window on
// the hosted application.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "lib_fixture.h"
#include "temp_folder.h"

namespace yelt::testing {

namespace fs = std::filesystem;

// Gives each test its own TempFolder and points the fake's data, Downloads and temporary folders
// inside it. Only the Downloads and temporary folders are created here, so a test can put a file
// where the data folder would be.
class AppFolders : public ::testing::Test {
protected:
    void SetUp() override {
        data = root / "data" / "kr.yelt.app";
        downloads = root / "home" / "Downloads";
        fs::create_directories(downloads);
        fs::create_directories(root / "tmp");
        app = started_app();
        fake().data_dir = data;
        fake().downloads_dir = downloads;
        fake().tmp_dir = root / "tmp";
        main = fake().window("main");
        main->current_url = HOSTED_PAGE;
    }
    ws::fake::FakeApp& fake() { return app->fake(); }
    ws::App& handle() { return app->handle(); }

    // Creates any missing parent folders and overwrites a file already there.
    static void put(const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // Reads the file as raw bytes; a file that cannot be opened reads as the empty string.
    static std::string contents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void put_data(const std::string& name, const std::string& bytes) { put(data / name, bytes); }
    std::string data_file(const std::string& name) { return contents(data / name); }

    // temp_ is declared before root so it is built first, and root is then initialised from its
    // path in declaration order.
    TempFolder temp_;
    fs::path root = temp_.path();
    fs::path data, downloads;
    std::unique_ptr<ws::fake::FakeApplication> app;
    std::shared_ptr<ws::fake::FakeWindow> main;
};

}  // namespace yelt::testing
