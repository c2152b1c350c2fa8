// k47c1-remote's API against the controller on the simulated board: commands go through
// once each, and every request that breaks a rule is refused with its status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "remote_harness.h"

namespace {

using nlohmann::json;

RemoteSystemOptions withoutController() {
    RemoteSystemOptions options;
    options.withController = false;
    return options;
}

// Every test's remote keeps the token to itself.
class RemoteApiTest : public testing::Test {
  protected:
    void startSystem(RemoteSystem::Options options = RemoteSystem::Options()) {
        system_ = std::make_unique<RemoteSystem>(std::move(options));
        ASSERT_TRUE(system_->start()) << system_->remoteOutput();
    }
    void TearDown() override {
        if (system_ && !system_->token().empty()) {
            EXPECT_EQ(system_->remoteOutput().find(system_->token()), std::string::npos);
        }
    }
    RemoteSystem& sys() { return *system_; }

  private:
    std::unique_ptr<RemoteSystem> system_;
};

TEST_F(RemoteApiTest, ACommandGoesToTheControllerOnce) {
    startSystem();
    auto result = sys().postJson("/api/commands",
                                 R"({"motion":"forward","seconds":1,"camera":5,"headlight":3})");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 202);
    EXPECT_EQ(json::parse(result->body), (json{{"id", 1}, {"line", "xxxxxx002xx053"}}));

    ASSERT_TRUE(sys().waitForState([](const json& state) {
        return !state["history"].empty() && state["history"][0]["state"] == "done";
    }));
    EXPECT_EQ(countOf(sys().controller().stdoutText(), "commandsLine='xxxxxx002xx053\n'"), 1);
    EXPECT_GT(sys().controller().countCalls("mraa_pwm_pulsewidth_us 6 2000"), 0);
    EXPECT_GT(sys().controller().countCalls("mraa_pwm_pulsewidth_us 5 1000"), 0);

    // The state shows what the files say, once the remote has looked at them after the
    // command: the headlight's width and the busy indicator in the trace, and the log.
    ASSERT_TRUE(sys().waitForState([](const json& state) {
        return state["board"].is_object() &&
               state["board"]["channels"][3]["pulseWidthUs"] == 15000 &&
               state["board"]["busy"] == 0 &&
               state["log"].dump().find("Set headlight to 3") != std::string::npos;
    })) << sys().state().dump();
    json state = sys().state();
    EXPECT_EQ(state["controller"], "Free");
    EXPECT_EQ(state["queue"], json::array());
}

TEST_F(RemoteApiTest, RefusesEveryRequestThatBreaksARule) {
    RemoteSystemOptions options;
    options.remoteArguments = {"--allow-host", "robot.local"};
    startSystem(options);
    const std::string port = std::to_string(sys().port());
    const std::string command = R"({"motion":"turn-left","seconds":0.5})";
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        httplib::Headers headers;
        std::string body;
        const char* contentType;
        bool withBearer;
        int status;
        const char* errorPart;
    };
    const Case cases[] = {
        {"no credentials", "GET", "/api/state", {}, "", "", false, 401, "sign in"},
        {"no credentials, command",
         "POST",
         "/api/commands",
         {},
         command,
         "application/json",
         false,
         401,
         "sign in"},
        {"no credentials, events", "GET", "/api/events", {}, "", "", false, 401, ""},
        {"a session that is not",
         "GET",
         "/api/state",
         {{"Cookie", "k47c1_session=1234"}},
         "",
         "",
         false,
         401,
         ""},
        {"cross-origin",
         "POST",
         "/api/commands",
         {{"Origin", "http://evil.example"}},
         command,
         "application/json",
         true,
         403,
         "other sites"},
        {"opaque origin",
         "POST",
         "/api/commands",
         {{"Origin", "null"}},
         command,
         "application/json",
         true,
         403,
         "other sites"},
        {"cross-origin sign-in",
         "POST",
         "/api/login",
         {{"Origin", "http://evil.example"}},
         R"({"token":"x"})",
         "application/json",
         false,
         403,
         ""},
        {"same origin",
         "POST",
         "/api/commands",
         {{"Origin", "http://127.0.0.1:" + port}},
         command,
         "application/json",
         true,
         202,
         ""},
        {"foreign Host, page", "GET", "/", {{"Host", "evil.example"}}, "", "", false, 403, "host"},
        {"foreign Host, API",
         "GET",
         "/api/state",
         {{"Host", "evil.example:" + port}},
         "",
         "",
         true,
         403,
         "host"},
        {"a name that looks like ours",
         "GET",
         "/",
         {{"Host", "127.0.0.1.evil.example"}},
         "",
         "",
         false,
         403,
         ""},
        {"allowed name",
         "GET",
         "/api/state",
         {{"Host", "ROBOT.local:" + port}},
         "",
         "",
         true,
         200,
         ""},
        {"localhost", "GET", "/", {{"Host", "localhost:" + port}}, "", "", false, 200, ""},
        {"IPv6 address", "GET", "/", {{"Host", "[::1]:" + port}}, "", "", false, 200, ""},
        {"oversize body",
         "POST",
         "/api/commands",
         {},
         std::string(5000, ' '),
         "application/json",
         true,
         413,
         ""},
        {"malformed JSON",
         "POST",
         "/api/commands",
         {},
         R"({"motion":)",
         "application/json",
         true,
         400,
         "JSON"},
        {"not JSON", "POST", "/api/commands", {}, command, "text/plain", true, 415, "json"},
        {"form post",
         "POST",
         "/api/login",
         {},
         "token=x",
         "application/x-www-form-urlencoded",
         false,
         415,
         ""},
        {"bad motion",
         "POST",
         "/api/commands",
         {},
         R"({"motion":"fly"})",
         "application/json",
         true,
         400,
         "motion:"},
        {"bad seconds",
         "POST",
         "/api/commands",
         {},
         R"({"motion":"forward","seconds":50})",
         "application/json",
         true,
         400,
         "seconds:"},
        {"bad camera",
         "POST",
         "/api/commands",
         {},
         R"({"camera":5.5})",
         "application/json",
         true,
         400,
         "camera:"},
        {"bad headlight",
         "POST",
         "/api/commands",
         {},
         R"({"headlight":"9"})",
         "application/json",
         true,
         400,
         "headlight:"},
        {"shutdown with more",
         "POST",
         "/api/commands",
         {},
         R"({"shutdown":true,"headlight":1})",
         "application/json",
         true,
         400,
         "shutdown:"},
        {"unknown field",
         "POST",
         "/api/commands",
         {},
         R"({"speed":3})",
         "application/json",
         true,
         400,
         "speed:"},
        {"unknown path", "GET", "/api/nothing", {}, "", "", true, 404, ""},
        {"wrong method", "GET", "/api/commands", {}, "", "", true, 405, ""},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        httplib::Headers headers = testCase.headers;
        if (testCase.withBearer) headers.emplace("Authorization", "Bearer " + sys().token());
        auto client = sys().client();
        httplib::Result result =
            std::string(testCase.method) == "GET"
                ? client->Get(testCase.path.c_str(), headers)
                : client->Post(testCase.path.c_str(), headers, testCase.body, testCase.contentType);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, testCase.status) << result->body;
        EXPECT_NE(result->body.find(testCase.errorPart), std::string::npos) << result->body;
    }
}

// A chunked body has no length to check before it is read: a stranger could send one
// without end. It is refused whole, signed in or not.
TEST_F(RemoteApiTest, RefusesABodyThatComesWithoutItsLength) {
    startSystem();
    const std::string oversize(6000, ' ');
    const std::string command = R"({"motion":"forward","seconds":1})" + oversize;
    const std::pair<const char*, httplib::Headers> cases[] = {
        {"/api/login", {}},
        {"/api/commands", sys().bearer()},
    };
    for (const auto& [path, headers] : cases) {
        SCOPED_TRACE(path);
        auto result = sys().client()->Post(
            path, headers,
            [&](size_t, httplib::DataSink& sink) {
                sink.write(command.data(), command.size());
                sink.done();
                return true;
            },
            "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 411) << result->body;
    }
    json state = sys().state();
    EXPECT_EQ(state["queue"], json::array());
    EXPECT_EQ(state["history"], json::array());
}

TEST_F(RemoteApiTest, ThePageNeedsNoSignInAndSaysNothingOfTheVehicle) {
    startSystem();
    writeFile(sys().controller().path("Battery.txt"), "Battery =   612/   435\n\n");
    for (const char* path : {"/", "/remote.js", "/remote.css"}) {
        SCOPED_TRACE(path);
        auto result = sys().client()->Get(path);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->body.find("612"), std::string::npos);
        EXPECT_EQ(result->body.find(sys().controller().workDir()), std::string::npos);
        EXPECT_EQ(result->get_header_value("X-Frame-Options"), "DENY");
    }
    auto page = sys().client()->Get("/");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("Shut down the board"), std::string::npos);
}

TEST_F(RemoteApiTest, SignsInForASessionCookieAndSlowsDownWrongTokens) {
    startSystem();
    auto client = sys().client();
    auto login = [&](const std::string& token) {
        return client->Post("/api/login", json{{"token", token}}.dump(), "application/json");
    };

    auto wrong = login("not-the-token-at-all");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    // Straight after a wrong token, even the right one waits.
    auto tooSoon = login(sys().token());
    EXPECT_EQ(tooSoon->status, 429);
    int retryAfterS = std::stoi(tooSoon->get_header_value("Retry-After"));
    EXPECT_GE(retryAfterS, 1);
    std::this_thread::sleep_for(std::chrono::seconds(retryAfterS));

    auto right = login(sys().token());
    ASSERT_EQ(right->status, 204);
    std::string cookie = right->get_header_value("Set-Cookie");
    for (const char* part : {"k47c1_session=", "HttpOnly", "SameSite=Strict", "Path=/"}) {
        EXPECT_NE(cookie.find(part), std::string::npos) << cookie;
    }
    httplib::Headers session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    EXPECT_EQ(client->Get("/api/state", session)->status, 200);
    EXPECT_EQ(
        client->Post("/api/commands", session, R"({"headlight":2})", "application/json")->status,
        202);

    EXPECT_EQ(client->Post("/api/logout", session, "{}", "application/json")->status, 204);
    EXPECT_EQ(client->Get("/api/state", session)->status, 401);

    // A wrong bearer token counts as a guess too.
    auto guess = client->Get("/api/state", {{"Authorization", "Bearer guess-guess-guess-guess"}});
    EXPECT_EQ(guess->status, 401);
    EXPECT_EQ(client->Get("/api/state", sys().bearer())->status, 429);
}

// A store full of sessions unused for a while: the next sign-in pushes out the least
// recently used, but never the driver's, however long it has been idle; its Stop works.
TEST_F(RemoteApiTest, ASignInNeverPushesOutTheSessionThatHoldsTheWheel) {
    startSystem();
    auto client = sys().client();
    auto login = [&] {
        auto answer =
            client->Post("/api/login", json{{"token", sys().token()}}.dump(), "application/json");
        EXPECT_TRUE(answer && answer->status == 204);
        std::string cookie = answer ? answer->get_header_value("Set-Cookie") : "";
        return httplib::Headers{{"Cookie", cookie.substr(0, cookie.find(';'))}};
    };
    const httplib::Headers driver = login();
    ASSERT_EQ(
        client->Post("/api/commands", driver, R"({"headlight":2})", "application/json")->status,
        202);
    const httplib::Headers firstViewer = login();
    for (size_t n = 2; n < 512; ++n) login();
    // Every one of them past the moments that mark a session in use.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    const httplib::Headers latest = login();
    EXPECT_EQ(client->Get("/api/state", latest)->status, 200);
    EXPECT_EQ(client->Get("/api/state", firstViewer)->status, 401);
    auto seat = json::parse(client->Get("/api/state", driver)->body)["seat"];
    EXPECT_EQ(seat["mine"], true) << seat;
    EXPECT_EQ(client->Post("/api/stop", driver, "{}", "application/json")->status, 200);
}

TEST_F(RemoteApiTest, EightClientsAtOnceAreEachCarriedOutOnce) {
    RemoteSystemOptions options;
    options.simEnv["K47_SIM_SPEED"] = "20000";
    startSystem(options);
    const char* motions[] = {"forward",    "backward",    "turn-left", "turn-right",
                             "front-left", "front-right", "back-left", "back-right"};
    const char codes[] = {'0', '3', '6', '7', '1', '2', '4', '5'};
    std::vector<std::thread> clients;
    std::vector<std::vector<int>> statuses(8);
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            auto client = sys().client();
            for (int i = 0; i < 25; ++i) {
                json command = {{"motion", motions[c]}, {"seconds", i / 2.0}};
                auto result = client->Post("/api/commands", sys().bearer(), command.dump(),
                                           "application/json");
                statuses[size_t(c)].push_back(result ? result->status : -1);
            }
        });
    }
    for (auto& client : clients) client.join();
    for (const auto& clientStatuses : statuses) {
        EXPECT_EQ(clientStatuses, std::vector<int>(25, 202));
    }
    ASSERT_TRUE(sys().waitForState(
        [](const json& state) {
            return state["queue"].empty() && state["history"].size() == 20 &&
                   state["history"][0]["state"] == "done";
        },
        std::chrono::seconds(120)));

    std::string out = sys().controller().stdoutText();
    EXPECT_EQ(countOf(out, "commandsLine="), 200);
    for (int c = 0; c < 8; ++c) {
        for (int i = 0; i < 25; ++i) {
            char line[48];
            snprintf(line, sizeof line, "commandsLine='xxxxxx%c%02dxxxxx\n'", codes[c], i);
            EXPECT_EQ(countOf(out, line), 1) << line;
        }
    }
    EXPECT_EQ(countOf(sys().remoteOutput(), "': done\n"), 200);
}

// A command still in place after its own time plus the grace makes the controller "Not
// responding"; but a stalled controller may take it late and carry it out, so it is not
// withdrawn then, and shows as done once it has run.
TEST_F(RemoteApiTest, SaysNotRespondingWhileTheControllerStallsAndLosesNothing) {
    startSystem();
    sys().controller().sendSignal(SIGSTOP);
    ASSERT_EQ(sys().postJson("/api/commands", R"({"motion":"forward","seconds":0})")->status, 202);
    ASSERT_TRUE(
        sys().waitForState([](const json& state) { return state["controller"] == "Busy"; }));
    ASSERT_TRUE(sys().waitForState(
        [](const json& state) { return state["controller"] == "Not responding"; },
        std::chrono::seconds(30)));
    json state = sys().state();
    ASSERT_EQ(state["queue"].size(), 1u);
    EXPECT_EQ(state["queue"][0]["state"], "sent");
    EXPECT_EQ(readFile(sys().controller().path("Commands.txt")), "xxxxxx000xxxxx\n");

    sys().controller().sendSignal(SIGCONT);
    ASSERT_TRUE(sys().waitForState([](const json& state) {
        return !state["history"].empty() && state["history"][0]["state"] == "done" &&
               state["controller"] == "Free";
    }));
    EXPECT_EQ(countOf(sys().controller().stdoutText(), "commandsLine='xxxxxx000xxxxx\n'"), 1);
}

TEST_F(RemoteApiTest, CancelsWhatWaitsAndNeverSendsIt) {
    startSystem(withoutController());
    // Another source's command that nobody takes: ours wait for their turn.
    writeFile(sys().controller().path("Commands.txt"), "xxxxxx3xxxx064\n");
    ASSERT_EQ(sys().postJson("/api/commands", R"({"motion":"forward"})")->status, 202);
    ASSERT_EQ(sys().postJson("/api/commands", R"({"headlight":4})")->status, 202);
    ASSERT_TRUE(sys().waitForState([](const json& state) { return state["queue"].size() == 2; }));

    auto cancel = sys().postJson("/api/commands/cancel", "{}");
    ASSERT_EQ(cancel->status, 200);
    EXPECT_EQ(json::parse(cancel->body)["cancelled"], 2);
    json state = sys().state();
    EXPECT_EQ(state["queue"], json::array());
    ASSERT_EQ(state["history"].size(), 2u);
    for (const auto& entry : state["history"]) EXPECT_EQ(entry["state"], "cancelled");

    // The next command is the one that waits now; the cancelled ones never went in.
    ASSERT_EQ(sys().postJson("/api/commands", R"({"camera":6})")->status, 202);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(readFile(sys().controller().path("Commands.txt")), "xxxxxx3xxxx064\n");
    state = sys().state();
    ASSERT_EQ(state["queue"].size(), 1u);
    EXPECT_EQ(state["queue"][0]["line"], "xxxxxxxxxxx06x");
    EXPECT_EQ(state["queue"][0]["state"], "queued");
    EXPECT_EQ(state["controller"], "Busy");
}

TEST_F(RemoteApiTest, ReadsNoFileThroughALink) {
    startSystem();
    // Files the remote's user may read, but a web user must not see.
    std::string secret = sys().controller().rootDir() + "/secret";
    writeFile(secret, "Battery =   123/   435\n\nshadow line\n");
    // Put in place by a rename: the controller may write Battery.txt at any moment.
    std::string link = sys().controller().path("Battery.link");
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    ASSERT_EQ(rename(link.c_str(), sys().controller().path("Battery.txt").c_str()), 0);
    // Followed, the link would show 123; refused, the reading goes.
    EXPECT_TRUE(sys().waitForState([](const json& state) { return state["battery"].is_null(); }))
        << sys().state()["battery"];
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few more looks
    json state = sys().state();
    EXPECT_TRUE(state["battery"].is_null()) << state["battery"];
    EXPECT_EQ(state.dump().find("shadow line"), std::string::npos);
}

TEST(RemoteStartTest, RefusesATokenFileOthersMayRead) {
    const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
        {"mode 0644",
         [](const std::string& path) {
             writeFile(path, "0123456789abcdef0123456789abcdef\n");
             chmod(path.c_str(), 0644);
         }},
        {"mode 0660",
         [](const std::string& path) {
             writeFile(path, "0123456789abcdef0123456789abcdef\n");
             chmod(path.c_str(), 0660);
         }},
        {"a link",
         [](const std::string& path) {
             writeFile(path + ".real", "0123456789abcdef0123456789abcdef\n");
             chmod((path + ".real").c_str(), 0600);
             symlink((path + ".real").c_str(), path.c_str());
         }},
        {"too short a token",
         [](const std::string& path) {
             writeFile(path, "short\n");
             chmod(path.c_str(), 0600);
         }},
    };
    for (const auto& [name, prepare] : cases) {
        SCOPED_TRACE(name);
        RemoteSystemOptions options = withoutController();
        options.prepareToken = prepare;
        RemoteSystem system(options);
        EXPECT_FALSE(system.start());
        EXPECT_EQ(system.remote().waitForExit(), 1 << 8);
        EXPECT_EQ(system.remoteOutput().find("0123456789abcdef"), std::string::npos);
        EXPECT_NE(system.remoteOutput().find(system.tokenPath()), std::string::npos);
        if (std::string(name).rfind("mode", 0) == 0) {
            EXPECT_NE(system.remoteOutput().find("chmod 600"), std::string::npos)
                << system.remoteOutput();
        }
    }
}

TEST(RemoteStartTest, CreatesAPrivateRandomTokenAndNeverShowsIt) {
    RemoteSystem system(withoutController());
    ASSERT_TRUE(system.start());
    struct stat status;
    ASSERT_EQ(stat(system.tokenPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::string token = system.token();
    EXPECT_GE(token.size(), 32u);  // 128 bits in hex at least
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(system.remoteOutput().find(token), std::string::npos);
    EXPECT_NE(system.remoteOutput().find(system.tokenPath()), std::string::npos);

    system.remote().sendSignal(SIGTERM);
    EXPECT_EQ(system.remote().waitForExit(), 0);
}

}  // namespace
