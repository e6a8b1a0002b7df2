// Why a run has no network namespace of its own says what went wrong and what to
// do, in place of the raw errno of unshare.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "netns.h"

namespace {

TEST(UserNamespaceRefused, SaysWhyAndWhatToDo) {
    const std::string used_up = user_namespace_refused(ENOSPC);
    EXPECT_NE(used_up.find("/proc/sys/user/max_user_namespaces"), std::string::npos) << used_up;
    EXPECT_NE(used_up.find("run as root"), std::string::npos) << used_up;
    EXPECT_EQ(used_up.find("No space left on device"), std::string::npos) << used_up;
    const std::string denied = user_namespace_refused(EPERM);
    EXPECT_NE(denied.find("not allowed"), std::string::npos) << denied;
    EXPECT_NE(denied.find("run as root"), std::string::npos) << denied;
    EXPECT_NE(user_namespace_refused(EINVAL).find("Invalid argument"), std::string::npos);
}

}  // namespace
