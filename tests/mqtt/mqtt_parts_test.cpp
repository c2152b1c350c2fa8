// k47c1-mqtt's parts: its settings, the messages it reads and writes, and how it tells a
// command that came twice from one that was sent twice.
#include <gtest/gtest.h>

#include "bridge_messages.h"
#include "bridge_settings.h"
#include "duplicate_filter.h"

namespace {

using namespace mqttbridge;
using nlohmann::json;

// The two columns differ in two ways: a prefix may span several topic levels, as lab/k47c1 does,
// and is not held to the 64 characters of an id. Both refuse empty levels, blanks, dots and the
// MQTT wildcards + and #, which have a meaning of their own in a subscription.
TEST(MqttSettingsTest, VehicleIdsAndPrefixesAreSingleSafeTopicLevels) {
    struct Case {
        std::string text;
        bool id;
        bool prefix;
    };
    const Case cases[] = {
        {"rover-1", true, true},
        {"Rover_2", true, true},
        {"lab/k47c1", false, true},
        {"a/b/c", false, true},
        {"", false, false},
        {"rover 1", false, false},
        {"rover+", false, false},
        {"#", false, false},
        {"/k47c1", false, false},
        {"k47c1/", false, false},
        {"lab//k47c1", false, false},
        {"rover.local", false, false},
        {std::string(64, 'a'), true, true},
        {std::string(65, 'a'), false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidVehicleId(c.text), c.id) << c.text;
        EXPECT_EQ(isValidPrefix(c.text), c.prefix) << c.text;
    }
    // The name is cut at its first dot. If what remains is no valid id, the result is empty and
    // not a repaired name.
    EXPECT_EQ(vehicleIdFromHostName("rover-7.lab.example"), "rover-7");
    EXPECT_EQ(vehicleIdFromHostName("rover 7"), "");
}

TEST(MqttSettingsTest, BrokerAddresses) {
    struct Case {
        std::string text;
        bool valid;
        std::string host;
        int port;
    };
    // Port 0 in a valid row means that the text named no port; written out, 0 is refused, as is
    // 65536. Brackets separate the colons of an IPv6 address from the one before the port, and are
    // not part of the host.
    const Case cases[] = {
        {"localhost", true, "localhost", 0}, {"broker.lab:1884", true, "broker.lab", 1884},
        {"10.0.0.2:1", true, "10.0.0.2", 1}, {"[::1]:8883", true, "::1", 8883},
        {"[fe80::1]", true, "fe80::1", 0},   {"localhost:0", false, "", 0},
        {"localhost:65536", false, "", 0},   {"localhost:", false, "", 0},
        {"localhost:18x3", false, "", 0},    {":1883", false, "", 0},
        {"[]:1883", false, "", 0},           {"[::1]1883", false, "", 0},
        {"a b:1883", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        // Starts at a value that no row expects, so a 0 afterwards shows that the parser wrote it.
        int port = -1;
        std::string error;
        ASSERT_EQ(parseBrokerAddress(c.text, host, port, error), c.valid) << c.text;
        if (!c.valid) {
            // rfind with position 0 tests for a beginning, so the wording after it may change
            // without breaking the test.
            EXPECT_EQ(error.rfind("broker:", 0), 0u) << c.text;
            continue;
        }
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    EXPECT_TRUE(isLoopbackHost("localhost"));
    EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(isLoopbackHost("::1"));
    // Beginning with 127. is not enough: this is a name that could resolve to any host.
    EXPECT_FALSE(isLoopbackHost("127.example.com"));
    EXPECT_FALSE(isLoopbackHost("10.0.0.2"));
    EXPECT_FALSE(isLoopbackHost("localhost.example.com"));
}

TEST(MqttSettingsTest, TheLoginFileNeverEchoesItsContent) {
    BrokerLogin login;
    std::string error;
    // One text covers several rules: comments and empty lines are skipped, blanks around = are
    // allowed, a CRLF ending is dropped, and the last line needs no line break. The split is at
    // the first =, so password=p=ss word gives "p=ss word".
    ASSERT_TRUE(parseLoginText("# ours\n\nuser = rover\r\npassword=p=ss word\ncafile=/etc/ca.pem",
                               login, error))
        << error;
    EXPECT_EQ(login.user, "rover");
    EXPECT_EQ(login.password, "p=ss word");
    EXPECT_EQ(login.caFile, "/etc/ca.pem");
    // A password is kept as written, its trailing blanks too; a CA file alone is a login.
    ASSERT_TRUE(parseLoginText("user=rover\npassword = s3cret  \r\n", login, error)) << error;
    EXPECT_EQ(login.password, "s3cret  ");
    ASSERT_TRUE(parseLoginText("cafile=/etc/ca.pem\n", login, error)) << error;

    struct Case {
        std::string text;
        std::string error;
    };
    // Line numbers count from 1. Faults of the file as a whole, such as a password without a user,
    // name no line. The last row is one byte over the limit of 1024.
    const Case cases[] = {
        {"user=rover\nhunter2\n", "line 2: expected NAME=VALUE"},
        {"user=rover\nhunter2=x\n", "line 2: unknown setting"},
        {"user=\n", "line 1: user must be"},
        {"user=rover\npassword=a\tb\n", "line 2: password must be"},
        {"password=hunter2\n", "a password needs a user"},
        {"", "sets nothing"},
        {"# hunter2\n\n  # more\n", "sets nothing"},
        {"user=rover\n", "the user has no password"},
        {"user=rover\npassword=" + std::string(1025, 'x') + "\n",
         "line 2: password must be 1 to 1024 bytes"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(parseLoginText(c.text, login, error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        // The word stands in the rows as a bare line, a setting's name, a password and a comment.
        // An error may give the line and the rule, but must not quote the file, since that could
        // put a password into a log.
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
}

TEST(MqttMessagesTest, ACommandBecomesItsLineWithTheSendersId) {
    std::string ue64;
    for (int i = 0; i < 64; ++i) ue64 += "\xc3\xbc";
    struct Case {
        std::string payload;
        // Kept as JSON so that the sender gets back the type it sent: 12 stays a number, "a-1" a
        // string, and a missing id is null.
        json senderId;
        std::string line;
    };
    // Fields that a command does not set stay x. A motion is a digit for the direction and two for
    // the time in half seconds: forward for 1 second gives 0 and 02, back-left for 49.5 seconds
    // gives 4 and 99. The camera's 05 and the headlight's 3 end the first line.
    const Case cases[] = {
        {R"({"motion":"forward","seconds":1,"camera":5,"headlight":3})", nullptr, "xxxxxx002xx053"},
        {R"({"id":"a-1","motion":"back-left","seconds":49.5})", "a-1", "xxxxxx499xxxxx"},
        {R"({"camera":"keep","headlight":0,"id":12})", 12, "xxxxxxxxxxxxx0"},
        {R"({"shutdown":true,"id":"end"})", "end", "xxxxxxxxxxxxxxShutDown"},
        // Up to 64 characters, whatever their bytes: 64 "ü" are 128 bytes.
        {R"({"headlight":1,"id":")" + ue64 + "\"}", ue64, "xxxxxxxxxxxxx1"},
    };
    for (const Case& c : cases) {
        CommandMessage message;
        ASSERT_TRUE(readCommandMessage(c.payload.data(), c.payload.size(), message))
            << c.payload << ": " << message.error;
        EXPECT_EQ(message.line, c.line);
        EXPECT_EQ(message.senderId, c.senderId);
        EXPECT_GT(message.carryOutUs, 0);
    }
    // The payload need not end in a NUL: only its length counts.
    const std::string padded = std::string(R"({"motion":"forward"})") + "garbage";
    CommandMessage message;
    // "garbage" is 7 bytes long, so this length ends right after the closing brace. With the full
    // length the same buffer is no longer valid JSON and is refused.
    ASSERT_TRUE(readCommandMessage(padded.data(), padded.size() - 7, message)) << message.error;
    EXPECT_FALSE(readCommandMessage(padded.data(), padded.size(), message));
    // One character more than the longest id accepted above.
    const std::string ue65 = R"({"headlight":1,"id":")" + ue64 + "\xc3\xbc\"}";
    EXPECT_FALSE(readCommandMessage(ue65.data(), ue65.size(), message));
    EXPECT_EQ(message.error.rfind("id: must be", 0), 0u) << message.error;
}

TEST(MqttMessagesTest, ARejectionKeepsTheSendersIdWhenItCouldBeRead) {
    const std::string payload = R"({"id":"x9","motion":"sideways"})";
    CommandMessage message;
    ASSERT_FALSE(readCommandMessage(payload.data(), payload.size(), message));
    // The id is reported although the motion is wrong, so the sender can tell which command was
    // rejected.
    EXPECT_EQ(message.senderId, "x9");
    EXPECT_EQ(message.line, "");
    EXPECT_EQ(message.error.rfind("motion:", 0), 0u);

    // A rejected command has no line; the result says so with null and does not leave the key out.
    EXPECT_EQ(
        resultJson("x9", "", "rejected", message.error, ""),
        (json{{"id", "x9"}, {"line", nullptr}, {"outcome", "rejected"}, {"error", message.error}}));
}

TEST(MqttMessagesTest, OutcomesAndState) {
    namespace cs = commandsource;
    EXPECT_STREQ(outcomeName(cs::HandOverOutcome::done), "done");
    EXPECT_STREQ(outcomeName(cs::HandOverOutcome::notTaken), "not taken");
    // Two outcomes share one name, so a reader of the results cannot tell them apart.
    EXPECT_STREQ(outcomeName(cs::HandOverOutcome::carriedOutNotFree), "not free");
    EXPECT_STREQ(outcomeName(cs::HandOverOutcome::carriedOutNotRemoved), "not free");

    VehicleState state;
    EXPECT_EQ(
        stateJson(state),
        (json{{"controller", "Free"}, {"battery", nullptr}, {"queue", 0}, {"last", nullptr}}));
    state.controller = "Not responding";
    state.batteryKnown = true;
    state.batteryReading = 612;
    state.batteryThreshold = 435;
    // One day plus 3661 seconds, which is 1 h 1 min 1 s, gives 01:01:01 on 2 January 1970. The
    // time is written in UTC, whatever the machine's time zone.
    state.batteryReadAt = 86400 + 3661;
    state.queueLength = 4;
    // A result without an error has no error key, as the expected JSON below shows.
    state.last = resultJson(3, "xxxxxx002xxxxx", "done", "", "");
    EXPECT_EQ(stateJson(state),
              (json{{"controller", "Not responding"},
                    {"battery",
                     {{"reading", 612}, {"threshold", 435}, {"readAt", "1970-01-02T01:01:01Z"}}},
                    {"queue", 4},
                    {"last", {{"id", 3}, {"line", "xxxxxx002xxxxx"}, {"outcome", "done"}}}}));
}

TEST(MqttDuplicatesTest, ARedeliveryIsTheSamePacketIdWithTheSamePayloadInOneSession) {
    DuplicateFilter filter;
    // Asking also records: the first call returns false and makes the same delivery known to the
    // next one.
    EXPECT_FALSE(filter.isRedelivery(1, "forward", 7));
    EXPECT_TRUE(filter.isRedelivery(1, "forward", 7));
    // The broker may use a packet id again once it was acknowledged: another payload.
    EXPECT_FALSE(filter.isRedelivery(1, "backward", 8));
    EXPECT_TRUE(filter.isRedelivery(1, "backward", 8));
    // For a packet id only its latest payload counts, so "forward" is new again after "backward".
    EXPECT_FALSE(filter.isRedelivery(1, "forward", 7));
    // The same payload under another packet id is a command sent twice, and both have to be
    // carried out.
    EXPECT_FALSE(filter.isRedelivery(2, "backward", 8));
    // A new session starts its packet ids afresh.
    filter.forgetDeliveries();
    EXPECT_FALSE(filter.isRedelivery(1, "forward", 7));
    EXPECT_FALSE(filter.isRedelivery(2, "backward", 8));

    // It is bounded: the oldest is forgotten first.
    for (int id = 3; id < 3 + int(DuplicateFilter::deliveriesKept); ++id) {
        EXPECT_FALSE(filter.isRedelivery(id, "x", 1));
    }
    EXPECT_FALSE(filter.isRedelivery(1, "forward", 7));
    // Checks the newest entry of the loop, because the question about id 1 just above was itself
    // recorded and may have displaced an old one.
    EXPECT_TRUE(filter.isRedelivery(int(DuplicateFilter::deliveriesKept) + 2, "x", 1));
}

TEST(MqttDuplicatesTest, AnIdIsRememberedForItsWindowAndABoundedNumber) {
    DuplicateFilter filter;
    auto start = DuplicateFilter::Clock::now();
    // Unlike isRedelivery, this question records nothing; an id becomes known through rememberId.
    // The ids are given as JSON text, so the string "1" and the number 1 would differ.
    EXPECT_FALSE(filter.isRepeatedId("\"a\"", start));
    filter.rememberId("\"a\"", start);
    // The time is passed in, so the test need not sleep: 9 minutes lie inside the window and 11
    // outside.
    EXPECT_TRUE(filter.isRepeatedId("\"a\"", start + std::chrono::minutes(9)));
    EXPECT_FALSE(filter.isRepeatedId("1", start));
    EXPECT_FALSE(filter.isRepeatedId("\"a\"", start + std::chrono::minutes(11)));

    filter.rememberId("\"b\"", start);
    // As many ids as the filter holds push "b" out, though no time has passed. The first of them,
    // "0", must still be known, so the limit is not smaller than idsKept.
    for (size_t i = 0; i < DuplicateFilter::idsKept; ++i)
        filter.rememberId(std::to_string(i), start);
    EXPECT_FALSE(filter.isRepeatedId("\"b\"", start));
    EXPECT_TRUE(filter.isRepeatedId("0", start));
}

}  // namespace
