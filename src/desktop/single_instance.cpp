#include "desktop/single_instance.h"

#include "platform/instance_lock.h"
#include "platform/system_info.h"
#include "updates/version.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

namespace hopwatch
{

namespace
{

constexpr int WAIT_MS = 2000;
const QByteArray SHOW_REQUEST = "show\n";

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
    {
        const std::string key = user_key(platform::current_user_name());
        socket_path_ = QString::fromStdString((lock_->runtime_folder() / ("hopwatch-" + key + ".socket")).string());
    }
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::already_running() const
{
    return lock_->already_running();
}

void SingleInstance::ask_first_to_show()
{
    if (platform::bring_window_forward(std::string(APP_NAME)) || socket_path_.isEmpty())
        return;
    // A first instance that is still starting may not answer; this start ends quietly all the same.
    QLocalSocket socket;
    socket.connectToServer(socket_path_);
    if (!socket.waitForConnected(WAIT_MS))
        return;
    socket.write(SHOW_REQUEST);
    if (socket.waitForBytesWritten(WAIT_MS))
        socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(WAIT_MS);
}

void SingleInstance::listen()
{
    if (socket_path_.isEmpty() || server_ != nullptr)
        return;
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left there belongs to an instance that has ended.
    QLocalServer::removeServer(socket_path_);
    if (!server_->listen(socket_path_))
        return;
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection())
        {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // Only the one request is understood; anything else is dropped.
                if (socket->bytesAvailable() < SHOW_REQUEST.size() && !socket->canReadLine())
                    return;
                if (socket->readLine(64) == SHOW_REQUEST)
                    emit show_requested();
                socket->disconnectFromServer();
            });
        }
    });
}

} // namespace hopwatch
