#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvel::test {

// Drops the calling thread's effective capabilities while it lives, so that a test run as root
// meets file permissions as a user does. Capabilities belong to a thread: what other threads do
// keeps root's power.
class WithoutPrivilege {
public:
    WithoutPrivilege() {
        EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        dropped[0].effective = dropped[1].effective = 0;
        EXPECT_EQ(::syscall(SYS_capset, &header_, dropped), 0);
    }
    ~WithoutPrivilege() { ::syscall(SYS_capset, &header_, saved_); }
    WithoutPrivilege(const WithoutPrivilege&) = delete;
    WithoutPrivilege& operator=(const WithoutPrivilege&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
};

}  // namespace quorvel::test
