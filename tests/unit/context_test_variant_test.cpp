// The context of the loopback test build, which the end-to-end suite runs
// against its own stand-in of the hosted application and update server.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "context/context.h"
#include "src/url/url.h"

namespace {

TEST(TestBuild, PointsAtLoopback) {
    const auto origin = url::parse(ctx::app_origin_text());
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->hostname(), "127.0.0.1");
    EXPECT_EQ(origin->origin().serialize(), ctx::app_origin_text());
    EXPECT_TRUE(std::regex_match(
        std::string(ctx::update_endpoint()),
        std::regex(R"(https://127\.0\.0\.1:[0-9]+/[^/]+/\{\{target\}\}-\{\{arch\}\}/latest\.json)")))
        << ctx::update_endpoint();
    EXPECT_EQ(ctx::bundle_identifier().size(), 12u);
    EXPECT_EQ(ctx::update_pubkey().size(), 152u);
}

// The stand-in update server's certificate comes from a throwaway authority
// that only this build trusts; a release names none and uses the system's store.
TEST(TestBuild, TrustsItsOwnUpdateAuthority) {
    EXPECT_FALSE(ctx::update_ca_file().empty());
    EXPECT_EQ(ctx::update_ca_file().front(), '/') << ctx::update_ca_file();
}

// The stand-in's origin carries an explicit port: exactly that port is the
// hosted application, any other is a stranger.
TEST(TestBuild, PermissionsFollowTheStandInOrigin) {
    const auto tables = ctx::PermissionTables::build(ctx::app_origin_text());
    ASSERT_TRUE(tables);
    const auto origin = url::parse(ctx::app_origin_text());
    ASSERT_TRUE(origin && origin->port_number());
    const std::string port = std::to_string(*origin->port_number());
    const std::string other_port = std::to_string(*origin->port_number() + 1);
    struct Case {
        std::string address;
        bool admitted;
    };
    const Case cases[] = {
        {std::string(ctx::app_origin_text()) + "/", true},
        {std::string(ctx::app_origin_text()) + "/api/spaces/1/files/2/download?x=1", true},
        {"http://localhost:" + port + "/", false},
        {"https://127.0.0.1:" + port + "/", false},
        {"http://127.0.0.1:" + other_port + "/", false},
        {"http://127.0.0.1/", false},
    };
    for (const Case& c : cases)
        for (std::string_view command : ctx::COMMANDS)
            EXPECT_EQ(tables->allows(
                          command, ctx::CallSite{ctx::PageKind::Remote, c.address, "main", "main"}),
                      c.admitted)
                << c.address << " calling " << command;
}

TEST(TestBuild, DescriptionNamesTheStandInHost) {
    const auto package = ctx::package_info();
    ASSERT_TRUE(package);
    EXPECT_EQ(package->description, "yeltOS™ PC 앱 — 127.0.0.1 를 띄우는 껍데기");
}

}  // namespace
