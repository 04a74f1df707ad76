/*
 * Tests the thread manager: the thr_create and thr_confirm handshake, registration with thr_add
 * and thr_del, cancellation through the manager thread, and stopping and restarting the manager.
 * It also tests diagnostics and panics, which end the process. Several tests read the registry
 * back by capturing thr_dump's trace on stderr. Workers run the same routine, driven by a job that
 * the creating thread owns and keeps alive until it has joined them.
 */
#include <gtest/gtest.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "thr.h"
#include "trace.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// What a worker started through thr_create does after its handshake.
enum class act { refuse, wait, cancel_self, del_self_and_return };

// The test reads past_cancel_self only after join, but it is atomic because the worker writes it
// from another thread.
struct job {
  act what = act::wait;
  std::atomic<bool> past_cancel_self{false};
};

void *worker(void *startup) {
  // Confirming with 1 registers the worker before its creator wakes, so a thr_cancel issued right
  // after thr_create already finds it.
  auto *j = static_cast<job *>(thr_confirm(startup, 1));
  // thr_confirm hands back the user's argument; a refusing worker reads it from the same place.
  switch (j->what) {
    case act::refuse:
      break;
    case act::wait:
      thr_wait_for_cancel();
      break;
    case act::cancel_self:
      // Cancellation is off for the length of the call, so the call returns and the flag is set
      // before the cancellation takes effect.
      thr_cancel_self();
      j->past_cancel_self = true;
      thr_wait_for_cancel();  // the cancellation lands here at the latest
      break;
    case act::del_self_and_return:
      // Once it has taken itself out of the registry, the thread is never cancelled and returns
      // its job, which join then hands back.
      thr_del(pthread_self());
      return j;
  }
  return nullptr;
}

void *refusing_worker(void *startup) {
  // A refused handshake makes thr_create return 0 and registers nothing. The thread still runs to
  // its end and must be joined.
  thr_confirm(startup, 0);
  return reinterpret_cast<void *>(7);
}

void *join(pthread_t t) {
  void *r = nullptr;
  EXPECT_EQ(pthread_join(t, &r), 0);
  return r;
}

// Thread ids listed by thr_dump, in its order.
std::vector<std::string> registered() {
  CaptureStderr();
  thr_dump("title");
  std::istringstream out(GetCapturedStderr());
  const std::string prefix = "libthr:thr_dump: - ";
  std::vector<std::string> ids;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    std::string id;
    fields >> id;
    ids.push_back(id);
  }
  return ids;
}

// The same conversion to long that thr_dump prints with %ld, so the ids compare as text.
std::string id_text(pthread_t t) { return std::to_string(static_cast<long>(t)); }

class Thr : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(thr_manager(), 1); }
  // Stopping cancels every thread still registered, so no test leaves workers behind.
  void TearDown() override { thr_manager_stop(); }
};

TEST_F(Thr, HandshakeRegistersOnlyConfirmedThreads) {
  job j;
  pthread_t ok_thread, bad_thread;
  ASSERT_EQ(thr_create(&ok_thread, nullptr, worker, &j), 1);
  ASSERT_EQ(thr_create(&bad_thread, nullptr, refusing_worker, &j), 0);
  // Only the confirmed thread appears. The refusing one was never added.
  EXPECT_EQ(registered(), std::vector<std::string>{id_text(ok_thread)});
  EXPECT_EQ(join(bad_thread), reinterpret_cast<void *>(7));

  thr_cancel(ok_thread);
  EXPECT_EQ(join(ok_thread), PTHREAD_CANCELED);
  // Cancelling takes the thread out of the registry.
  EXPECT_TRUE(registered().empty());
}

TEST_F(Thr, AThreadCancelsItselfAfterTheCallReturns) {
  job j;
  j.what = act::cancel_self;
  pthread_t t;
  ASSERT_EQ(thr_create(&t, nullptr, worker, &j), 1);
  EXPECT_EQ(join(t), PTHREAD_CANCELED);
  EXPECT_TRUE(j.past_cancel_self);
  EXPECT_TRUE(registered().empty());
}

// A thread outside the registry is never cancelled: not when it was never registered, not after
// it took itself out with thr_del. The trace level is changed only while no manager runs: the
// manager reads the module's status word without a lock.
TEST(ThrUnregistered, ThreadsOutsideTheRegistryAreLeftAlone) {
  ASSERT_EQ(trace_module("+libthr:2"), 0);
  ASSERT_EQ(thr_manager(), 1);
  sem_t go;
  sem_init(&go, 0, 0);
  auto waiter = [](void *s) -> void * {
    sem_wait(static_cast<sem_t *>(s));  // a cancellation point
    return reinterpret_cast<void *>(42);
  };
  pthread_t never, deleted;
  ASSERT_EQ(pthread_create(&never, nullptr, waiter, &go), 0);
  ASSERT_EQ(pthread_create(&deleted, nullptr, waiter, &go), 0);
  thr_add(deleted);
  // Thread ids are not duplicated in the registry.
  thr_add(deleted);  // adding twice keeps one entry
  EXPECT_EQ(registered(), std::vector<std::string>{id_text(deleted)});
  thr_del(deleted);

  CaptureStderr();
  thr_cancel(never);
  // thr_cancel returns as soon as the manager has taken the request. The "Canceled" trace is
  // written even when the manager then finds no entry, which is why "deleted" shows it.
  thr_cancel(deleted);
  thr_del(never);
  // Stopping waits for the manager to end, so its "Not found" trace is on stderr before the
  // capture is read.
  thr_manager_stop();
  std::string out = GetCapturedStderr();
  ASSERT_EQ(trace_module("+libthr:0"), 0);
  EXPECT_NE(out.find("libthr:_cancel: *** _cancel: Not found: " + id_text(never)), std::string::npos) << out;
  EXPECT_NE(out.find("libthr:thr_cancel: *** thr_cancel: Canceled " + id_text(deleted)), std::string::npos) << out;
  EXPECT_NE(out.find("libthr:thr_del: *** thr_del: Not found: " + id_text(never)), std::string::npos) << out;

  // Both threads are still blocked in sem_wait, and returning 42 shows that neither was cancelled.
  sem_post(&go);
  sem_post(&go);
  EXPECT_EQ(join(never), reinterpret_cast<void *>(42));
  EXPECT_EQ(join(deleted), reinterpret_cast<void *>(42));
  sem_destroy(&go);
}

TEST(ThrManager, StopCancelsEveryRegisteredThreadAndAllowsARestart) {
  ASSERT_EQ(thr_manager(), 1);
  CaptureStderr();
  EXPECT_EQ(thr_manager(), 0);
  thr_dump(nullptr);
  std::string out = GetCapturedStderr();
  EXPECT_NE(out.find("libthr:thr_manager: *** thr_manager: Only one manager possible\n"), std::string::npos) << out;
  // A null title prints the default " -  thr_dump:" line. With the registry empty, the closing
  // line follows it at once.
  EXPECT_NE(out.find("libthr:thr_dump:  -  thr_dump:\nlibthr:thr_dump: \n"), std::string::npos) << out;

  std::vector<job> jobs(5);
  std::vector<pthread_t> threads(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) ASSERT_EQ(thr_create(&threads[i], nullptr, worker, &jobs[i]), 1);
  pthread_t added;
  ASSERT_EQ(pthread_create(&added, nullptr, [](void *) -> void * {
              thr_wait_for_cancel();
              return nullptr;
            }, nullptr), 0);
  thr_add(added);
  threads.push_back(added);
  std::vector<std::string> ids;
  for (pthread_t t : threads) ids.push_back(id_text(t));
  // thr_add appends, so the added thread comes after the five workers.
  EXPECT_EQ(registered(), ids);  // registration order

  thr_manager_stop();
  for (pthread_t t : threads) EXPECT_EQ(join(t), PTHREAD_CANCELED);
  CaptureStderr();
  thr_dump(nullptr);
  // Once stopped, both calls only trace that no manager runs.
  thr_manager_stop();
  out = GetCapturedStderr();
  EXPECT_EQ(out,
            "libthr:thr_dump: *** thr_dump: Manager not running\n"
            "libthr:thr_manager_stop: *** thr_manager_stop: Manager not running\n");

  ASSERT_EQ(thr_manager(), 1);
  // A restarted manager starts with an empty registry and serves cancellations again.
  EXPECT_TRUE(registered().empty());
  job j;
  pthread_t t;
  ASSERT_EQ(thr_create(&t, nullptr, worker, &j), 1);
  thr_cancel(t);
  EXPECT_EQ(join(t), PTHREAD_CANCELED);
  thr_manager_stop();
}

// Many threads at once: creators start workers while others cancel them, workers cancel or
// unregister themselves, and dumps read the registry meanwhile. Every worker must end the way
// its job says and the registry must be empty afterwards. Also built for ThreadSanitizer.
TEST_F(Thr, ConcurrentCreateAndCancel) {
  int rounds = 1;
  // A value of zero, a negative number or text that is not a number still gives one round.
  if (const char *r = std::getenv("VELA_THR_STRESS_ROUNDS")) rounds = std::max(1, std::atoi(r));
  constexpr int kCreators = 6, kPerCreator = 30;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<bool> stop_dumping{false};
    std::thread dumper([&] {
      while (!stop_dumping) {
        CaptureStderr();
        thr_dump("busy");
        GetCapturedStderr();
      }
    });
    std::vector<std::thread> creators;
    for (int c = 0; c < kCreators; ++c) {
      creators.emplace_back([c] {
        std::vector<job> jobs(kPerCreator);
        std::vector<pthread_t> threads(kPerCreator);
        for (int i = 0; i < kPerCreator; ++i) {
          // With (i + c) % 3, each creator gets 10 jobs of each kind, spread differently per
          // creator.
          jobs[i].what = std::array{act::wait, act::cancel_self, act::del_self_and_return}[(i + c) % 3];
          ASSERT_EQ(thr_create(&threads[i], nullptr, worker, &jobs[i]), 1);
          // Even-indexed waiting workers are cancelled just after their thr_create; odd-indexed
          // ones are cancelled after all 30 have started.
          if (jobs[i].what == act::wait && i % 2 == 0) thr_cancel(threads[i]);  // cancel early
        }
        for (int i = 0; i < kPerCreator; ++i)
          if (jobs[i].what == act::wait && i % 2 == 1) thr_cancel(threads[i]);  // cancel late
        for (int i = 0; i < kPerCreator; ++i) {
          void *r = join(threads[i]);
          // Workers that unregistered themselves return their job. All others, waiting or
          // self-cancelled, end cancelled.
          if (jobs[i].what == act::del_self_and_return) EXPECT_EQ(r, &jobs[i]);
          else EXPECT_EQ(r, PTHREAD_CANCELED);
        }
      });
    }
    for (auto &t : creators) t.join();
    stop_dumping = true;
    dumper.join();
    EXPECT_TRUE(registered().empty());
  }
}

TEST(ThrDiagnostics, WarningTracesNamePidAndMessage) {
  CaptureStderr();
  // The count covers "W: <pid>: value 5\n" including the newline, but not the "libthr:thr_warning:
  // " prefix.
  int n = thr_warning("W", "value %d\n", 5);
  std::string out = GetCapturedStderr();
  std::string text = "W: " + std::to_string(getpid()) + ": value 5\n";
  EXPECT_EQ(out, "libthr:thr_warning: " + text);
  EXPECT_EQ(n, static_cast<int>(text.size()));
}

void confirm_without_manager() {
  // No manager runs, so thr_confirm panics before it posts this zeroed record's semaphore.
  thr_startup rec{};
  thr_confirm(&rec, 1);
}

TEST(ThrDeathTest, MisuseEndsTheProcess) {
  // The "threadsafe" style re-runs the test binary for each death test, so threads left by earlier
  // tests do not run in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct {
    const char *name;
    std::function<void()> call;
  } cases[] = {
      {"thr_add", [] { thr_add(pthread_self()); }},
      {"thr_del", [] { thr_del(pthread_self()); }},
      {"thr_cancel", [] { thr_cancel(pthread_self()); }},
      {"thr_confirm", confirm_without_manager},
  };
  for (auto &c : cases)
    EXPECT_EXIT(c.call(), testing::ExitedWithCode(1),
                std::string("libthr:thr_panic: THR_PANIC: [0-9]+: ") + c.name + ": Manager not running")
        << c.name;
  EXPECT_EXIT(thr_panic("P", "gone %s", "now"), testing::ExitedWithCode(1), "libthr:thr_panic: P: [0-9]+: gone now");
  // Misuse with a manager running ends the process just the same.
  EXPECT_EXIT(
      {
        thr_manager();
        thr_panic("P", "with manager");
      },
      testing::ExitedWithCode(1), "P: [0-9]+: with manager");
}

}  // namespace
