#include "desktop/single_instance.h"

#include "platform/instance_lock.h"
#include "platform/system_info.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QSocketNotifier>

#include <string_view>

namespace hopwatch
{

namespace
{

constexpr std::chrono::milliseconds WAIT{2000};
constexpr std::string_view SHOW_REQUEST = "show\n";

} // namespace

std::string user_key(const std::string& user_name)
{
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray(user_name.data(), static_cast<qsizetype>(user_name.size())), QCryptographicHash::Sha256);
    return digest.toHex().left(20).toStdString();
}

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent), lock_(std::make_unique<platform::InstanceLock>(user_key(platform::current_user_name())))
{
    if (!lock_->runtime_folder().empty())
        socket_path_ = lock_->runtime_folder() / ("hopwatch-" + user_key(platform::current_user_name()) + ".socket");
}

SingleInstance::~SingleInstance()
{
    if (listener_ == platform::NO_SOCKET)
        return;
    delete listen_notifier_; // before its socket closes
    platform::close_socket(listener_);
    // We hold the lock, so the socket file is ours to remove.
    std::error_code ignored;
    std::filesystem::remove(socket_path_, ignored);
}

bool SingleInstance::already_running() const
{
    return lock_->already_running();
}

void SingleInstance::ask_first_to_show()
{
    if (platform::bring_window_forward(user_key(platform::current_user_name()), WAIT) || socket_path_.empty())
        return;
    // A first instance that is still starting may not answer; this start ends quietly all the same.
    platform::send_local(socket_path_, SHOW_REQUEST, WAIT);
}

void SingleInstance::listen()
{
    if (!show_window_)
        show_window_ = std::make_unique<platform::ShowRequestWindow>(user_key(platform::current_user_name()),
                                                                     [this] { emit show_requested(); });
    if (socket_path_.empty() || listener_ != platform::NO_SOCKET)
        return;
    listener_ = platform::listen_local(socket_path_);
    if (listener_ == platform::NO_SOCKET)
        return;
    listen_notifier_ = new QSocketNotifier(static_cast<qintptr>(listener_), QSocketNotifier::Read, this);
    connect(listen_notifier_, &QSocketNotifier::activated, this, [this] { take_requests(); });
}

void SingleInstance::take_requests()
{
    for (;;)
    {
        const platform::Accepted accepted = platform::accept_connection(listener_);
        if (accepted.status == platform::IoStatus::interrupted)
            continue;
        if (accepted.status != platform::IoStatus::done)
            return;
        const platform::SocketHandle connection = accepted.socket;
        auto* reader = new QSocketNotifier(static_cast<qintptr>(connection), QSocketNotifier::Read, this);
        auto received = std::make_shared<std::string>();
        connect(reader, &QSocketNotifier::activated, this, [this, reader, connection, received] {
            char bytes[64];
            const platform::IoResult result = platform::receive(connection, bytes, sizeof bytes);
            if (result.status == platform::IoStatus::would_block || result.status == platform::IoStatus::interrupted)
                return;
            const bool more = result.status == platform::IoStatus::done && result.count > 0;
            if (more)
                received->append(bytes, result.count);
            // Only the one request is understood; anything else is dropped.
            if (more && received->find('\n') == std::string::npos && received->size() < SHOW_REQUEST.size())
                return;
            reader->setEnabled(false);
            reader->deleteLater();
            platform::close_socket(connection);
            if (received->substr(0, received->find('\n') + 1) == SHOW_REQUEST)
                emit show_requested();
        });
    }
}

} // namespace hopwatch
