// router_test_support.h -- what the router's end-to-end tests add to the
// shared test support: a router that must stop cleanly, and a run of the
// router to its exit.
#ifndef SIM_ROUTER_TESTS_ROUTER_TEST_SUPPORT_H
#define SIM_ROUTER_TESTS_ROUTER_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <testsupport/process.h>
#include <testsupport/router.h>
#include <testsupport/tls.h>

#include <algorithm>
#include <string>
#include <vector>

#include "password_service.h"

namespace qova::router::testing {

// A requester that names only its application.
inline Requester fromApp(std::string app) {
    Requester who;
    who.app_name = std::move(app);
    return who;
}

// A router that must end cleanly: status 0 on SIGTERM and no sanitizer
// report in its log, whatever the test did to it (checked on destruction).
class RouterProcess : public testsupport::RouterProcess {
  public:
    using testsupport::RouterProcess::RouterProcess;
    ~RouterProcess() {
        const int status = stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        const std::string text = log();
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
        EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
    }
};

// Runs qova-router with `args` (and the test identity unless they name a
// certificate or key of their own) and `input` on standard input until it
// exits (20 s at most).
inline testsupport::RunResult runRouter(std::vector<std::string> args, const std::string& input) {
    if (std::find(args.begin(), args.end(), "--tls-cert") == args.end() &&
        std::find(args.begin(), args.end(), "--tls-key") == args.end()) {
        const std::vector<std::string> tls = testsupport::tlsArgs();
        args.insert(args.end(), tls.begin(), tls.end());
    }
    args.insert(args.begin(), testsupport::routerPath());
    return testsupport::run(args, input);
}

// How often `needle` occurs in `text` (a router's log).
inline std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size())
        ++n;
    return n;
}

}  // namespace qova::router::testing

#endif  // SIM_ROUTER_TESTS_ROUTER_TEST_SUPPORT_H
