/*
 * Checks that the monitor turns differences between successive mount tables into handler calls,
 * one for each visible volume that appears or goes away. Tests edit a fake table, which wakes the
 * waiting monitor, and Calls collects what arrives on the serial queue. The table set before start
 * is the baseline and is not reported. The last two tests use the real watch, on the live table
 * and on a written file.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "platform/concurrency/SerialQueue.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage-locations/monitor/VolumeChangeMonitor.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A mount table the test edits; a wait ends when the table is changed or the monitor wakes it.
class EditedTable : public MountTableWatch {
public:
    std::vector<MountEntry> read() override {
        const std::lock_guard guard(lock);
        return table;
    }
    void wait(std::chrono::milliseconds timeout) override {
        std::unique_lock guard(lock);
        // The flag remembers a change made before the wait begins, so it is not missed, and the
        // predicate ignores spurious wakeups. Several changes before one wait merge into a single
        // wakeup.
        changed.wait_for(guard, timeout, [&] { return signalled; });
        signalled = false;
    }
    // Wakes the waiter with the table left as it was.
    void wake() override { set(std::nullopt); }
    void set(std::optional<std::vector<MountEntry>> next) {
        {
            const std::lock_guard guard(lock);
            if (next) table = std::move(*next);
            signalled = true;
        }
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
    std::vector<MountEntry> table;
};

MountEntry changeMonitorMount(std::uint64_t id, std::string point, std::string type = "ext4") {
    MountEntry entry;
    entry.mountId = id;
    entry.mountPoint = std::move(point);
    entry.fsType = std::move(type);
    return entry;
}

// Handler calls, with the queue they arrived on.
struct Calls {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::string> volumes;
    bool offQueue = false;

    // The handler keeps a pointer to this object, so Calls must outlive its deliveries. offQueue
    // stays true once a single call has arrived on another queue.
    VolumeChangeMonitor::Handler handler(const std::shared_ptr<SerialQueue>& queue) {
        return [this, queue](const std::optional<std::string>& volume) {
            const std::lock_guard guard(lock);
            offQueue |= !queue->isCurrent();
            volumes.push_back(volume.value_or("(none)"));
            arrived.notify_all();
        };
    }
    // Waits for a running total, not for new calls. After 5 seconds it returns whatever has
    // arrived, so a missing call shows as a failed comparison rather than a hang.
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock guard(lock);
        arrived.wait_for(guard, 5s, [&] { return volumes.size() >= count; });
        return volumes;
    }
};

struct Monitor : ::testing::Test {
    std::shared_ptr<EditedTable> table = std::make_shared<EditedTable>();
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("corvane.test.volumes");
    Calls calls;
    // Declared last, so it is destroyed first, while the calls and queue its handler uses still
    // exist.
    VolumeChangeMonitor monitor{table, 10s};
};

TEST_F(Monitor, ReportsMountsAndUnmountsOfVisibleVolumesOnTheNamedQueue) {
    table->set(std::vector<MountEntry>{changeMonitorMount(1, "/"), changeMonitorMount(2, "/media/me/A")});
    monitor.start(calls.handler(queue), queue);
    EXPECT_TRUE(monitor.isObserving());
    // A is gone and B is new, and the unmount is reported before the mount. The proc entry is
    // hidden and adds no call.
    table->set(std::vector<MountEntry>{changeMonitorMount(1, "/"), changeMonitorMount(3, "/media/me/B"),
                                       changeMonitorMount(4, "/proc", "proc")});
    EXPECT_EQ(calls.waitFor(2), (std::vector<std::string>{"/media/me/A", "/media/me/B"}));
    // The same point mounted again with another mount: one unmount and one mount.
    table->set(std::vector<MountEntry>{changeMonitorMount(1, "/"), changeMonitorMount(5, "/media/me/B")});
    // The mount id changed from 3 to 5 at the same path, so comparing paths alone would miss this.
    EXPECT_EQ(calls.waitFor(4), (std::vector<std::string>{"/media/me/A", "/media/me/B", "/media/me/B", "/media/me/B"}));
    EXPECT_FALSE(calls.offQueue);
}

TEST_F(Monitor, StartingAgainReplacesTheHandlerAndStopEndsDelivery) {
    Calls first;
    table->set(std::vector<MountEntry>{changeMonitorMount(1, "/")});
    monitor.start(first.handler(queue), queue);
    monitor.start(calls.handler(queue), queue);
    table->set(std::vector<MountEntry>{changeMonitorMount(1, "/"), changeMonitorMount(2, "/media/me/A")});
    EXPECT_EQ(calls.waitFor(1), std::vector<std::string>{"/media/me/A"});
    monitor.stop();
    EXPECT_FALSE(monitor.isObserving());
    table->set(std::vector<MountEntry>{changeMonitorMount(1, "/")});
    std::this_thread::sleep_for(50ms);
    // The sleep gives a late change time to reach the queue. The empty job then waits behind the
    // calls already queued, so they have run before the counts are read.
    queue->sync([] {});
    EXPECT_EQ(calls.volumes.size(), 1u);
    EXPECT_TRUE(first.volumes.empty());
}

TEST_F(Monitor, HiddenMountsAndAnUnchangedTableCallNothing) {
    table->set(std::vector<MountEntry>{changeMonitorMount(1, "/")});
    monitor.start(calls.handler(queue), queue);
    table->set(std::vector<MountEntry>{changeMonitorMount(1, "/"), changeMonitorMount(7, "/run/user/1000", "tmpfs"),
                                       changeMonitorMount(8, "/sys", "sysfs")});
    // A wakeup without a change to the table must not produce a call either.
    table->set(std::nullopt);
    std::this_thread::sleep_for(50ms);
    queue->sync([] {});
    EXPECT_TRUE(calls.volumes.empty());
}

TEST(MountInfoWatch, ReadsTheLiveTableAndWakesEarly) {
    MountInfoWatch watch;
    const auto table = watch.read();
    EXPECT_FALSE(table.empty());
    // The wake comes before the wait and must be remembered; otherwise the wait would last its
    // full 10 seconds and miss the 5-second bound.
    watch.wake();
    const auto before = std::chrono::steady_clock::now();
    watch.wait(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(MountInfoWatch, AnInjectedFileIsParsed) {
    TemporaryFolder folder;
    // mountinfo writes a space in a path as the octal escape \040, which the parser must decode to
    // get "My Disk". The temporary stream closes at the end of this statement, before the watch
    // reads the file.
    std::ofstream(folder.file("mountinfo")) << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                               "40 22 8:17 / /media/me/My\\040Disk rw - exfat /dev/sdb1 rw\n";
    MountInfoWatch watch(folder.file("mountinfo"));
    const auto table = watch.read();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].mountPoint, "/media/me/My Disk");
}

}  // namespace
}  // namespace corvane
