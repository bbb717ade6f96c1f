// The log's two forms: every JSON line is valid and carries its fields, every
// name survives escaping, and the human lines say what happened.
#include "event_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <sstream>

namespace {

using ms = std::chrono::milliseconds;
using testing::HasSubstr;

// Runs one small scenario through the model into a log and returns its lines.
std::vector<std::string> scenario(sim::log_format format, const std::string &name) {
    std::FILE *out = std::tmpfile();
    const sim::time_point t0 = sim::clock::now();
    sim::event_log log(out, format, t0, ms(1));
    sim::model_config config;
    config.unit = ms(1);
    config.exclusive = true;
    sim::driver_model model(config, [&](const sim::event &e) { log.write(e); });
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    auto write = [&](std::string_view record, int ms) {
        model.write(1, 42, sim::as_bytes(record), record.size(), at(ms));
    };
    model.admit(42, at(0));
    model.open(1, 42, at(0));
    model.admit(43, at(1));  // refused: exclusive
    write("register " + name, 1);
    write("timeout 100", 2);
    write("init-start 5", 3);
    write("init-done", 3);
    write("start other", 3);
    write("trigger", 4);
    write("bogus \"\x01", 5);
    model.advance(at(60));   // ping
    model.advance(at(250));  // expired
    model.close(1, at(300));
    model.finish(42, 128 + 9, 9, at(310));
    log.write_summary(model.counts(), model.clients());

    std::rewind(out);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out)) lines.emplace_back(buffer);
    std::fclose(out);
    return lines;
}

std::string unescape(const std::string &text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') bytes += text[i];
        else if (text[++i] == '\\') bytes += '\\';
        else bytes += static_cast<char>(std::stoi(text.substr(++i, 2), nullptr, 16)), ++i;
    }
    return bytes;
}

TEST(JsonLog, EveryLineIsAnObjectWithItsFieldsAndNamesRoundTrip) {
    std::string name;
    for (int b = 0; b < 64; ++b) name += static_cast<char>(b * 4 + 3);  // controls, quotes, high bytes
    const auto lines = scenario(sim::log_format::json, name);
    std::vector<std::string> events;
    for (const auto &line : lines) {
        const auto j = nlohmann::json::parse(line);  // throws on anything invalid
        ASSERT_TRUE(j.at("t").is_number());
        ASSERT_TRUE(j.at("pid").is_number());
        events.push_back(j.at("event"));
        const std::string event = j.at("event");
        if (event == "register") {
            EXPECT_EQ(unescape(j.at("name")), name);
        } else if (event == "timeout") {
            EXPECT_EQ(j.at("value"), 100);
        } else if (event == "init-start") {
            EXPECT_EQ(j.at("value"), 5);
        } else if (event == "refused") {
            EXPECT_EQ(j.at("error"), "EBUSY");
        } else if (event == "invalid") {
            EXPECT_EQ(unescape(j.at("command")), "bogus \"\x01");
            EXPECT_EQ(j.at("error"), "EINVAL");
        } else if (event == "expired" && j.at("cause") == "timeout") {
            EXPECT_NEAR(j.at("since_trigger").get<double>(), 0.246, 1e-9);
            EXPECT_NEAR(j.at("late").get<double>(), 0.146, 1e-9);
            EXPECT_EQ(j.at("triggers"), 1);
            EXPECT_EQ(unescape(j.at("name")), name);
        } else if (event == "exit") {
            EXPECT_EQ(j.at("status"), 137);
            EXPECT_EQ(j.at("signal"), 9);
            EXPECT_EQ(j.at("clients"), 1);
            EXPECT_EQ(j.at("triggers"), 1);
            EXPECT_EQ(j.at("expiries"), 1);
        }
    }
    EXPECT_THAT(events, testing::ElementsAre("open", "refused", "register", "timeout", "init-start", "init-done",
                                             "start", "trigger", "invalid", "ping", "expired", "close", "exit"));
}

TEST(HumanLog, SaysWhatHappenedWithTimePidAndName) {
    const auto lines = scenario(sim::log_format::human, "work\ner");
    std::ostringstream all;
    for (const auto &line : lines) all << line;
    const std::string text = all.str();
    EXPECT_THAT(lines.at(0), testing::MatchesRegex(" *0\\.000  pid 42  open\n"));
    EXPECT_THAT(text, HasSubstr("pid 43  open refused: EBUSY (Device or resource busy)"));
    EXPECT_THAT(text, HasSubstr("\"work\\x0aer\"  timeout 100 ms"));
    EXPECT_THAT(text, HasSubstr("trigger #1"));
    EXPECT_THAT(text, HasSubstr("invalid command \"bogus \\x22\\x01\" (8 bytes): unknown command"));
    EXPECT_THAT(text, HasSubstr("EXPIRED: no trigger for 0.246 s (timeout 100 ms, noticed 146.0 ms late), "
                                "after 1 trigger"));
    EXPECT_THAT(text, HasSubstr("close without release"));
    EXPECT_THAT(text, HasSubstr("exit: killed by signal 9 (SIGKILL), status 137"));
    EXPECT_THAT(text, HasSubstr("summary: 1 client, 1 trigger, 1 expiry\n  \"work\\x0aer\"  pid 42  1 trigger  1 expiry"));
}

TEST(HumanLog, AOneShotConnectionJustCloses) {
    std::FILE *out = std::tmpfile();
    const sim::time_point t0 = sim::clock::now();
    sim::event_log log(out, sim::log_format::human, t0, ms(1));
    sim::model_config config;
    config.unit = ms(1);
    sim::driver_model model(config, [&](const sim::event &e) { log.write(e); });
    model.admit(42, t0);
    model.open(1, 42, t0);
    model.write(1, 42, sim::as_bytes("init-start 5"), 12, t0);
    model.close(1, t0 + ms(1));
    std::rewind(out);
    char buffer[4096];
    std::string last;
    while (std::fgets(buffer, sizeof buffer, out)) last = buffer;
    std::fclose(out);
    EXPECT_THAT(last, testing::MatchesRegex(".*  close\n"));
}

}  // namespace

namespace {

TEST(HumanLog, AnOpenTheEmulatorCouldNotServeSaysSoWithItsErrno) {
    const sim::time_point t0 = sim::clock::now();
    sim::event_log log(stderr, sim::log_format::human, t0, ms(1));
    std::string line;
    sim::driver_model model({}, [&](const sim::event &e) { line = log.format(e); });
    model.open_failed(42, EMFILE, t0);
    EXPECT_THAT(line, HasSubstr("pid 42  open refused: EMFILE (Too many open files) (the emulator could not serve it)"));
}

}  // namespace
