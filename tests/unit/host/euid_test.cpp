// The effective uid the host keeps per thread: asked of the kernel once, asked again after the
// thread changes its ids, and never carried into a forked child that takes others.
#include "host/beneath/euid.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/reads_service.h"
#include "support/refused_calls.h"

namespace yavorn::host::euid {
namespace {

constexpr uid_t kNobody = 65534;

TEST(EffectiveUid, AskedOfTheKernelOncePerThread) {
  const uid_t real = ::geteuid();
  // The kernel refuses geteuid in the child after its first answer: the kept one is used.
  const int code = test::with_calls_refused(
      {SYS_geteuid}, EPERM, [&] { return get() == real && get() == real ? 0 : 1; },
      [] { (void)get(); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(get(), real);
}

TEST(EffectiveUid, AThreadThatChangesItsIdsIsAskedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can take another uid";
  std::thread([] {
    ASSERT_EQ(get(), 0u);
    EXPECT_EQ(test::as_uid(kNobody, [] { return get(); }), kNobody);
    EXPECT_EQ(get(), 0u);
  }).join();
  EXPECT_EQ(get(), 0u);
}

TEST(EffectiveUid, AForkedChildThatTakesAnotherUidIsNotTakenForItsParent) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can take another uid";
  ASSERT_EQ(get(), 0u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Raw, as the C library would change every thread: this child has one.
    if (::syscall(SYS_setresuid, -1, kNobody, -1) != 0) ::_exit(2);
    ::_exit(get() == kNobody ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace yavorn::host::euid
