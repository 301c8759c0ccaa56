// The window watching the netlab server: an outage (nftables drops every forwarded packet) reaches
// the desktop's notification service once when it starts and once when it ends. A private
// dbus-daemon is the session bus and a stand-in on it owns org.freedesktop.Notifications.
#include "../netlab/netlab.h"
#include "window_fixture.h"

#include "history/history_store.h"
#include "ping/ping_runner.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>

#include <signal.h>

#include <cstdio>
#include <fstream>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;
using netlab::Netlab;

// Answers Notify as a notification server would and keeps what it was asked to show.
class NotificationStandIn : public QDBusVirtualObject
{
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() != QLatin1String("Notify") || message.arguments().size() != 8)
            return false;
        summaries.push_back(message.arguments().at(3).toString());
        bodies.push_back(message.arguments().at(4).toString());
        connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(summaries.size()))));
        return true;
    }
    QStringList summaries;
    QStringList bodies;
};

class WatchWindowTest : public WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        const std::string reason = Netlab::unavailable_reason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        if (std::system("command -v dbus-daemon >/dev/null") != 0)
            GTEST_SKIP() << "needs dbus-daemon (run scripts/bootstrap)";
        lab_ = std::make_unique<Netlab>();
        start_bus();
    }

    void TearDown() override
    {
        WindowTest::TearDown();
        if (bus_pid_ > 0)
            ::kill(bus_pid_, SIGTERM);
        lab_.reset();
    }

    // A session bus of this test's own, on a socket file (abstract sockets stay in one network namespace).
    void start_bus()
    {
        const std::string command = "dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" +
                                    (root_ / "bus").string();
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char address[512] = {};
        char pid[64] = {};
        const bool read = std::fgets(address, sizeof address, pipe) != nullptr && std::fgets(pid, sizeof pid, pipe) != nullptr;
        pclose(pipe);
        ASSERT_TRUE(read) << "dbus-daemon did not start";
        bus_address_ = address;
        bus_address_.erase(bus_address_.find_last_not_of("\n") + 1);
        bus_pid_ = std::atoi(pid);
        env_.set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
    }

    std::unique_ptr<Netlab> lab_;
    std::string bus_address_;
    pid_t bus_pid_ = -1;
};

TEST_F(WatchWindowTest, AnOutageOfTheWatchedServerIsNotifiedOnceAtItsStartAndOnceAtItsEnd)
{
    QDBusConnection stand_in_bus = QDBusConnection::connectToBus(QString::fromStdString(bus_address_), "stand-in");
    ASSERT_TRUE(stand_in_bus.isConnected());
    NotificationStandIn stand_in;
    ASSERT_TRUE(stand_in_bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    ASSERT_TRUE(stand_in_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &stand_in));

    fs::create_directories(root_ / "Hopwatch by vorn");
    std::ofstream(root_ / "Hopwatch by vorn" / "settings.json")
        << Json{{"check_updates", false},
                {"watch", {{"enabled", true}, {"window", true}, {"targets", {netlab::SERVER_IPV4}}}}}
               .dump(2);
    AppOptions opts = options();
    // The probes' sockets belong to the client namespace, so the window pings through the lab.
    opts.probe_factory = [lab = lab_.get()](const std::string& address) {
        const Netlab::InClient inside(*lab);
        return native_probe_factory()(address);
    };
    opts.ping_interval = std::chrono::milliseconds(300);
    App& app = make(std::move(opts));

    const fs::path history = root_ / "Hopwatch by vorn" / "history.sqlite";
    ASSERT_TRUE(wait_for([&] { return fs::exists(history) && fs::file_size(history) > 0; }));
    const auto replies = [&] {
        HistoryOptions reading;
        reading.read_only = true;
        const HistoryStore store(history, reading);
        const HistoryRange range = store.read(0, 4'000'000'000'000, HistoryLevel::raw);
        std::size_t count = 0;
        if (const auto found = range.hosts.find(netlab::SERVER_IPV4); found != range.hosts.end())
            for (const HistoryBucket& sample : found->second)
                count += sample.lost == 0 ? 1 : 0;
        return count;
    };
    const auto replies_now = [&] { return replies(); };
    lab_->set_loss(100);
    ASSERT_TRUE(wait_for([&] { return stand_in.summaries.size() >= 1; }, 30000));
    lab_->set_loss(0);
    ASSERT_TRUE(wait_for([&] { return stand_in.summaries.size() >= 2; }, 30000))
        << app.status().toStdString() << " replies so far: " << replies_now();
    // The host answers a few more probes: nothing more is said.
    const std::size_t after_end = replies();
    ASSERT_TRUE(wait_for([&] { return replies() >= after_end + 4; }, 30000));
    ASSERT_EQ(stand_in.summaries.size(), 2) << stand_in.summaries.join("|").toStdString();
    EXPECT_EQ(stand_in.summaries.at(0).toStdString(), std::string("Outage started: ") + netlab::SERVER_IPV4);
    EXPECT_EQ(stand_in.summaries.at(1).toStdString(), std::string("Outage ended: ") + netlab::SERVER_IPV4);
    EXPECT_TRUE(stand_in.bodies.at(1).contains(QStringLiteral("probes lost")));
}

} // namespace
} // namespace hopwatch::test
