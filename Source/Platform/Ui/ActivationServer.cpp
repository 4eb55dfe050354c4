// The first instance's activation socket in the runtime folder.
#include "Platform/Ui/ActivationServer.h"

#include <unistd.h>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "Platform/Ui/InstanceLock.h"

namespace Screen {
namespace {

constexpr qint64 kMaxMessage = 16;
const QByteArray kActivateText("activate");

// One connection: collects what arrives until the peer closes or the deadline passes,
// then judges it once. The callback is the server's: a deadline that outlives the server
// reaches nothing.
void Serve(QLocalSocket* socket, const std::weak_ptr<const std::function<void()>>& onActivate,
           std::chrono::milliseconds deadline) {
    auto received = std::make_shared<QByteArray>();
    auto done = std::make_shared<bool>(false);
    auto finish = [socket, received, done, onActivate](bool judge) {
        if (*done) return;
        *done = true;
        // Bytes that came with the close may not have been announced yet.
        if (judge) received->append(socket->read(kMaxMessage + 1 - received->size()));
        if (judge && *received == kActivateText) {
            if (auto callback = onActivate.lock()) (*callback)();
        }
        socket->abort();
        socket->deleteLater();
    };
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, received, finish] {
        // One byte past the limit is enough to know the message is too long.
        received->append(socket->read(kMaxMessage + 1 - received->size()));
        if (received->size() > kMaxMessage) finish(false);
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [finish] { finish(true); });
    QTimer::singleShot(static_cast<int>(deadline.count()), socket, [finish] { finish(true); });
}

}  // namespace

ActivationServer::ActivationServer(const InstanceLock& lock, std::function<void()> onActivate,
                                   std::chrono::milliseconds deadline)
    : onActivate_(std::make_shared<const std::function<void()>>(std::move(onActivate))),
      server_(std::make_unique<QLocalServer>()) {
    if (!lock.Held()) return;
    const std::string path = lock.SocketPath();
    ::unlink(path.c_str());
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(),
                     [server = server_.get(), callback = std::weak_ptr(onActivate_), deadline] {
                         while (QLocalSocket* socket = server->nextPendingConnection()) {
                             Serve(socket, callback, deadline);
                         }
                     });
    server_->listen(QString::fromStdString(path));
}

ActivationServer::~ActivationServer() = default;

bool ActivationServer::Listening() const { return server_->isListening(); }

std::string ActivationServer::Error() const {
    return server_->isListening() ? std::string() : server_->errorString().toStdString();
}

}  // namespace Screen

