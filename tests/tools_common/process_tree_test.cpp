#include "common/process_tree.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using revozavoz::tools::descendants_of;
using revozavoz::tools::own_zombies;
using revozavoz::tools::process;

// Where pid stands among the processes found; -1: not there.
long position(const std::vector<process> &found, pid_t pid) {
    const auto at = std::find_if(found.begin(), found.end(), [&](const process &p) { return p.pid == pid; });
    return at == found.end() ? -1 : at - found.begin();
}

char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close_paren = line.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= line.size() ? '?' : line[close_paren + 2];
}

// A child that starts a grandchild and leaves it unreaped, each ending when
// told: the walk down the tree and the zombie rule, with no timing involved.
TEST(ProcessTree, FindsParentsBeforeChildrenAndCountsOnlyOwnZombiesWhenAsked) {
    std::array<int, 2> report{}, end_grandchild{}, end_child{};
    ASSERT_EQ(pipe(report.data()), 0);
    ASSERT_EQ(pipe(end_grandchild.data()), 0);
    ASSERT_EQ(pipe(end_child.data()), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const pid_t grandchild = fork();
        char byte = 0;
        if (grandchild == 0) _exit(read(end_grandchild[0], &byte, 1) == 1 ? 0 : 1);
        if (write(report[1], &grandchild, sizeof grandchild) != sizeof grandchild) _exit(1);
        _exit(read(end_child[0], &byte, 1) == 1 ? 0 : 1);
    }
    pid_t grandchild = 0;
    ASSERT_EQ(read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));

    const std::vector<process> both = descendants_of(getpid());
    ASSERT_GE(position(both, child), 0);
    EXPECT_GT(position(both, grandchild), position(both, child));

    // A zombie of another parent is gone, whichever way it is asked.
    ASSERT_EQ(write(end_grandchild[1], "x", 1), 1);
    while (state_of(grandchild) != 'Z') usleep(1000);
    EXPECT_EQ(position(descendants_of(getpid(), own_zombies::included), grandchild), -1);
    EXPECT_GE(position(descendants_of(getpid(), own_zombies::included), child), 0);

    // Our own unreaped child counts only when asked for.
    ASSERT_EQ(write(end_child[1], "x", 1), 1);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_GE(position(descendants_of(getpid(), own_zombies::included), child), 0);
    EXPECT_EQ(position(descendants_of(getpid()), child), -1);

    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    for (const int fd : {report[0], report[1], end_grandchild[0], end_grandchild[1], end_child[0], end_child[1]})
        close(fd);
}

}  // namespace
