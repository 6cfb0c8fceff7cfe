// SIGTERM and SIGHUP end a run as a disk reset would: what a program wrote
// to an image, still held in memory (a growth's FAT links and entry, short
// writes gathered for the host), reaches the image before the signal ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/host/host_session.h"
#include "platform/machine.h"
#include "platform/media/media.h"
#include "tests/support/fat_tools.h"
#include "tests/support/test_machine.h"

namespace platformtest {
namespace {

using testsupport::TempDir;

TEST(ImageSignals, TermAndHangUpFlushTheImageBeforeTheyEndTheRun) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  const std::string bytes(5000, 'w');
  for (int sig : {SIGTERM, SIGHUP}) {
    TempDir tmp;
    const std::string img = tmp.path() + "/d.img";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testsupport::ScriptTerminal terminal("");
      platform::Machine m(terminal);
      std::string error;
      std::vector<std::unique_ptr<platform::Medium>> media;
      media.push_back(platform::make_new_image_medium(img, "360K", "", &error));
      if (!media[0]) ::_exit(3);
      m.mount(0, std::move(media));
      platform::install_signal_handlers(terminal);
      int32_t h = m.create("A:\\F.TXT");
      if (h < 0 || m.write(h, bytes.data(), 5000) != 5000) ::_exit(4);
      ::kill(::getpid(), sig);            // the file still open, its growth in memory
      (void)m.write(h, bytes.data(), 0);  // the next call: the run ends here
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(testsupport::fsck_complaints(img), "") << "signal " << sig;
    EXPECT_TRUE(testsupport::mtype(img, "F.TXT") == bytes) << "signal " << sig << ": F.TXT differs";
  }
}

}  // namespace
}  // namespace platformtest
