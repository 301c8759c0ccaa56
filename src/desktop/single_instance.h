#pragma once

#include "platform/socket_io.h"

#include <QObject>

#include <filesystem>
#include <memory>
#include <string>

class QSocketNotifier;

namespace hopwatch
{

namespace platform
{
class InstanceLock;
class ShowRequestWindow;
} // namespace platform

// The first 20 lower-case hexadecimal digits of the SHA-256 digest of the user name in UTF-8.
std::string user_key(const std::string& user_name);

// The single-instance rule of one user: the first start holds the lock and listens; a later start
// asks it to show its window and ends.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    bool already_running() const;

    // A later start: asks the running instance to show, restore and raise its window.
    void ask_first_to_show();

    // The first start: answers later starts with show_requested.
    void listen();

signals:
    void show_requested();

private:
    void take_requests();

    std::unique_ptr<platform::InstanceLock> lock_;
    std::unique_ptr<platform::ShowRequestWindow> show_window_;
    std::filesystem::path socket_path_;
    platform::SocketHandle listener_ = platform::NO_SOCKET;
    QSocketNotifier* listen_notifier_ = nullptr;
};

} // namespace hopwatch
