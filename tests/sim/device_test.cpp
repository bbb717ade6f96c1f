// The simulated device as the emulator and the loop drive it, over real
// socket pairs and without a process: a close is seen before the next open
// is judged, event bytes reach the client at their time, expiries wait for
// what the queue proves, and what is left open is ended at the finish.
#include "device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace sim = revozavoz::sim;
namespace emulator = revozavoz::emulator;

namespace {

using ms = std::chrono::milliseconds;
using testing::ElementsAre;

class Device : public testing::Test {
protected:
    void start(sim::model_config config = {}) {
        config.unit = ms(1);
        sim::log_style style;
        style.format = sim::log_format::json;
        log.emplace(out, style, t0, config.unit);
        device.emplace(config, sim::node_choice{}, *log, nullptr, t0);
        ASSERT_TRUE(device->made());
    }
    void TearDown() override {
        device.reset();
        for (const int fd : clients) ::close(fd);
        std::fclose(out);
    }
    sim::time_point at(int n) const { return t0 + ms(n); }
    // An accepted open at the start: the client's end.
    int open(sim::connection_id id, pid_t pid = 100) {
        EXPECT_EQ(device->accept_open(pid, pid, t0), 0);
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        device->connected(id, pid, ends[1], t0);
        clients.push_back(ends[0]);
        return ends[0];
    }
    int write(sim::connection_id id, std::string_view record, int n, pid_t tid = 100) {
        return device->write(id, tid, tid, sim::as_bytes(record), record.size(), at(n));
    }
    void close_client(int fd) {
        ::close(fd);
        std::erase(clients, fd);
    }
    // The events logged so far, by name. How long a call through the port
    // waited depends on this machine (the port reads the real clock), so
    // overload lines are left out.
    std::vector<std::string> events() {
        log->flush();
        std::vector<std::string> names;
        std::rewind(out);
        char line[4096];
        while (std::fgets(line, sizeof line, out) != nullptr) {
            const std::string name = nlohmann::json::parse(line)["event"];
            if (name != "overloaded") names.push_back(name);
        }
        std::fseek(out, 0, SEEK_END);  // the log writes on from here
        return names;
    }

    sim::time_point t0 = sim::clock::now();
    std::FILE *out = std::tmpfile();
    std::optional<sim::event_log> log;
    std::optional<sim::simulated_device> device;
    std::vector<int> clients;
};

TEST_F(Device, AClosedClientCountsBeforeTheNextOpenIsJudged) {
    sim::model_config config;
    config.exclusive = true;
    start(config);
    const int first = open(1);
    // Through the emulator's interface, at the real time.
    const emulator::open_request second{.tid = 101, .pid = 101, .flags = O_RDWR};
    EXPECT_EQ(device->port().accept_open(second), EBUSY);  // the first is still held
    EXPECT_THAT(device->take_ended(), ElementsAre());

    // Not yet settled by the loop: the open looks at the ends itself.
    close_client(first);
    EXPECT_EQ(device->port().accept_open(second), 0);
    EXPECT_THAT(events(), ElementsAre("open", "refused", "close"));
    EXPECT_THAT(device->take_ended(), ElementsAre(1u));  // for the host to forget
    EXPECT_THAT(device->take_ended(), ElementsAre());
    EXPECT_FALSE(device->has_ends());
}

TEST_F(Device, SendsTheEventByteWhenItFallsDueAndJudgesExpiriesOnlyUpToWhatTheQueueProves) {
    start();
    const int client = open(1);
    EXPECT_EQ(write(1, "timeout 100", 0), 0);
    char byte = 0;
    device->advance(at(49));
    EXPECT_EQ(recv(client, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    device->advance(at(50));  // half the timeout
    ASSERT_EQ(recv(client, &byte, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(byte, 'p');

    // Past the deadline, but a trigger made in time may still wait in the queue.
    device->advance(at(150));
    EXPECT_THAT(events(), ElementsAre("open", "timeout", "ping"));
    device->empty_at(at(140));
    device->advance(at(150));
    EXPECT_THAT(events(), ElementsAre("open", "timeout", "ping", "expired"));
}

TEST_F(Device, EndsWhatIsLeftOpenAtTheFinishAndSaysWhetherAClientExpired) {
    start();
    const int client = open(1);
    EXPECT_EQ(write(1, "register worker", 0), 0);
    EXPECT_EQ(write(1, "trigger", 1), 0);
    close_client(client);  // without release, and never settled by the loop
    EXPECT_TRUE(device->finish(100, 0, std::nullopt, at(5)));
    EXPECT_THAT(events(), ElementsAre("open", "register", "trigger", "close", "expired", "client", "exit"));
    EXPECT_FALSE(device->has_ends());
}

}  // namespace
