// Write protection: a write to a protected medium gets DOS's critical-error
// prompt on the screen, and each answer does what DOS does. A disk reset that
// cannot make what was written durable gets it too.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/host/config.h"
#include "platform/machine.h"
#include "platform/media/host_calls.h"
#include "platform/media/media.h"
#include "tests/support/fat_tools.h"
#include "tests/support/test_machine.h"

namespace platformtest {
namespace {

using testsupport::ProgramExit;
using testsupport::ScriptTerminal;
using testsupport::VirtualScreen;

// DOS starts the prompt on a line of its own.
const char* kPrompt = "\nWrite protect error writing drive A\nAbort, Retry, Fail?";

// Drive A: a protected diskette holding README, then a writable one.
struct Protected {
  explicit Protected(std::string keys) : terminal(std::move(keys)), machine(terminal) {
    machine.set_exit_handler([](int code) { throw ProgramExit{code}; });
    auto disk = std::make_unique<platform::MemoryMedium>("LOCKED");
    disk->put_file("README", "hello");
    locked = disk.get();
    auto spare = std::make_unique<platform::MemoryMedium>("SPARE");
    writable = spare.get();
    std::vector<std::unique_ptr<platform::Medium>> media;
    media.push_back(platform::make_write_protected(std::move(disk)));
    media.push_back(std::move(spare));
    machine.mount(0, std::move(media));
  }
  std::string screen() const {
    VirtualScreen s;
    s.feed(terminal.output);
    return s.text();
  }
  ScriptTerminal terminal;
  platform::Machine machine;
  platform::MemoryMedium* locked = nullptr;
  platform::MemoryMedium* writable = nullptr;
};

TEST(WriteProtectTest, FailGivesTheErrorBackAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<int32_t(platform::Machine&)> call;
  };
  const Case cases[] = {
      {"create", [](platform::Machine& m) { return m.create("A:\\NEW.TXT"); }},
      {"mkdir", [](platform::Machine& m) { return m.mkdir("A:\\DIR"); }},
      {"delete", [](platform::Machine& m) { return m.unlink("A:\\README"); }},
      {"rename", [](platform::Machine& m) { return m.rename("A:\\README", "A:\\OTHER"); }},
      {"write",
       [](platform::Machine& m) {
         int32_t h = m.open("A:\\README", 2);
         return h < 0 ? h : m.write(h, "x", 1);
       }},
  };
  for (const Case& c : cases) {
    // A key that is no answer is ignored; lower case answers too.
    Protected p("xf");
    EXPECT_EQ(c.call(p.machine), -platform::kErrWriteProtect) << c.what;
    EXPECT_EQ(p.screen(), std::string(kPrompt) + "F") << c.what;
    std::string bytes;
    EXPECT_TRUE(p.locked->get_file("README", &bytes)) << c.what;
    EXPECT_EQ(bytes, "hello") << c.what;
    EXPECT_FALSE(p.locked->exists("NEW.TXT") || p.locked->exists("DIR") ||
                 p.locked->exists("OTHER"))
        << c.what;
  }
}

TEST(WriteProtectTest, RetryAfterChangingTheDiskette) {
  // R once more on the protected diskette, then the swap key and R.
  Protected p(
      "R\x1b"
      "aR");
  int32_t h = p.machine.create("A:\\NEW.TXT");
  ASSERT_GE(h, 5);
  EXPECT_EQ(p.machine.write(h, "data", 4), 4);
  EXPECT_EQ(p.machine.close(h), 0);
  EXPECT_EQ(p.screen(), std::string(kPrompt) + "R\n" + kPrompt + "R");
  std::string bytes;
  EXPECT_TRUE(p.writable->get_file("NEW.TXT", &bytes));
  EXPECT_EQ(bytes, "data");
  EXPECT_FALSE(p.locked->exists("NEW.TXT"));
}

TEST(WriteProtectTest, AbortEndsTheProgram) {
  Protected p("a");
  try {
    (void)p.machine.mkdir("A:\\DIR");  // ends the program
    FAIL() << "the program went on";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, platform::kExitCriticalAbort);
  }
  EXPECT_EQ(p.screen(), std::string(kPrompt) + "A");
  EXPECT_FALSE(p.locked->exists("DIR"));
}

// ":ro" protects a folder or an image.
TEST(WriteProtectTest, ReadOnlySettingAndReadOnlyImageFiles) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  testsupport::TempDir tmp;
  std::string folder = tmp.sub("d1"), img = tmp.path() + "/d.img";
  ASSERT_EQ(
      testsupport::sh("mformat -C -f 360 -i " + testsupport::shell_quoted(img) + " ::").status, 0);
  for (const std::string& value : {folder + ":ro", img + ":ro", folder + ":label=X:ro"}) {
    std::string env = "DOS_DRIVE_A=" + value;
    char* envp[] = {env.data(), nullptr};
    ScriptTerminal terminal;
    platform::Machine machine(terminal);
    std::string error;
    ASSERT_TRUE(platform::configure_from_environment(machine, envp, &error)) << value << error;
    std::unique_ptr<platform::MediumFile> f;
    EXPECT_EQ(machine.medium(0)->create({"NEW.TXT"}, &f), -platform::kErrWriteProtect) << value;
  }
  EXPECT_FALSE(platform::is_image_file(folder + "/NEW.TXT"));
}

// What the child of as_plain_user reports: 0 when the image came up
// write-protected, otherwise the step that went wrong.
enum ChildReport { kProtected = 0, kCannotDrop, kMayWrite, kNotMounted, kWritable };

// Runs check in a child process in folder dir, as a user without the
// superuser's rights: as root, the child first becomes the unprivileged
// account 65534, for which no permission is waived. Gives the child's exit
// code, or -1 when it did not end normally.
int as_plain_user(const std::string& dir, int (*check)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only what is safe after fork and before _exit: no test macros here.
    if (::chdir(dir.c_str()) != 0) ::_exit(kCannotDrop);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(kCannotDrop);
    }
    ::_exit(check());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int mount_unwritable_image() {
  if (::access("d.img", W_OK) == 0) return kMayWrite;
  std::string error;
  auto m = platform::make_image_medium("d.img", &error);
  if (!m) return kNotMounted;
  std::unique_ptr<platform::MediumFile> f;
  if (m->make_dir({"DIR"}) != -platform::kErrWriteProtect ||
      m->create({"NEW.TXT"}, &f) != -platform::kErrWriteProtect) {
    return kWritable;
  }
  return kProtected;
}

// Also under root (as CI runs): the check runs as a user who may not write
// the file, so the image really is opened for reading only.
TEST(WriteProtectTest, AnImageFileTheUserMayNotWriteIsProtected) {
  ASSERT_TRUE(testsupport::have_fat_tools());
  testsupport::TempDir tmp;
  std::string img = tmp.path() + "/d.img";
  ASSERT_EQ(
      testsupport::sh("mformat -C -f 360 -i " + testsupport::shell_quoted(img) + " ::").status, 0);
  const std::string before = testsupport::TempDir::read_file(img);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(img.c_str(), 0444), 0);
  EXPECT_EQ(as_plain_user(tmp.path(), mount_unwritable_image), kProtected);
  EXPECT_EQ(testsupport::TempDir::read_file(img), before);
  EXPECT_EQ(testsupport::fsck_complaints(img), "");
}

// A host sync that fails at a disk reset: DOS's prompt for a write fault on
// the drive. What the host lost is not made good by asking again, so Retry
// asks again even once the host syncs again, and the medium's commit keeps
// saying so; Fail goes on, Abort ends the program. On a folder and on an image.
TEST(WriteFaultTest, ASyncThatFailsAtADiskResetGetsThePromptUntilFailOrAbort) {
  const char* kFault = "\nWrite fault error writing drive C\nAbort, Retry, Fail?";
  struct Case {
    const char* keys;
    int exit_code;  // -1: the reset comes back
    std::string screen;
  };
  const Case cases[] = {
      {"f", -1, std::string(kFault) + "F"},
      {"rF", -1, std::string(kFault) + "R\n" + kFault + "F"},
      {"a", platform::kExitCriticalAbort, std::string(kFault) + "A"},
  };
  for (bool image : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(image ? "image, " : "folder, ") + c.keys);
      testsupport::TempDir tmp;
      std::string error;
      std::unique_ptr<platform::Medium> disk =
          image ? platform::make_new_image_medium(tmp.path() + "/hd.img", "1M", "", &error)
                : platform::make_host_medium(tmp.sub("hd"), "", -1, &error);
      ASSERT_NE(disk, nullptr) << error;
      platform::Medium* medium = disk.get();
      ScriptTerminal terminal(c.keys);
      platform::Machine machine(terminal);
      machine.set_exit_handler([](int code) { throw ProgramExit{code}; });
      std::vector<std::unique_ptr<platform::Medium>> media;
      media.push_back(std::move(disk));
      machine.mount(2, std::move(media));
      const int32_t h = machine.create("C:\\DATA.TXT");
      ASSERT_GE(h, 0);
      ASSERT_EQ(machine.write(h, "data", 4), 4);
      ASSERT_EQ(machine.close(h), 0);
      int syncs = 0;
      auto fail_first = [&](int) {
        errno = EIO;
        return ++syncs == 1 ? -1 : 0;
      };
      platform::HostCallsOverride over({{}, fail_first, fail_first});
      int code = -1;
      try {
        machine.disk_reset();
      } catch (const ProgramExit& e) {
        code = e.code;
      }
      EXPECT_EQ(code, c.exit_code);
      VirtualScreen screen;
      screen.feed(terminal.output);
      EXPECT_EQ(screen.text(), c.screen);
      EXPECT_GE(syncs, 1);
      EXPECT_EQ(medium->commit(), -platform::kErrWriteFault);
    }
  }
}

}  // namespace
}  // namespace platformtest
